import QtQuick

// One of our symbols (icons/<name>.svg) drawn in a colour; decorative.
Item {
    id: symbol
    property string name
    property color tint: Theme.primary
    property real size: 16
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true
    Image {
        anchors.fill: parent
        sourceSize: Qt.size(Math.ceil(symbol.size * 2), Math.ceil(symbol.size * 2))
        source: symbol.name ? "image://ombrel/symbol/" + symbol.name + "/" + String(symbol.tint).replace("#", "") : ""
        fillMode: Image.PreserveAspectFit
        smooth: true
    }
}
