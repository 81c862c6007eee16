import QtQuick

// A symbol on a coloured disc or rounded tile; decorative, the text beside it carries the meaning.
Rectangle {
    id: platter
    property string systemName
    property color fill: Theme.accent
    property color foreground: "white"
    property real size: 26
    // "roundedSquare" or "circle"
    property string shape: "roundedSquare"
    width: size
    height: size
    radius: shape === "circle" ? size / 2 : 0.23 * size
    gradient: Gradient {
        GradientStop { position: 0; color: Qt.lighter(platter.fill, 1.15) }
        GradientStop { position: 1; color: platter.fill }
    }
    Accessible.ignored: true
    Symbol {
        anchors.centerIn: parent
        name: platter.systemName
        tint: platter.foreground
        size: platter.size * 0.5
    }
}
