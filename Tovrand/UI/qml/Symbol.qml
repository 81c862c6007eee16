import QtQuick

// One of our symbols (icons/<name>.svg) drawn in a colour; decorative.
Image {
    property string name
    property color tint: Theme.primary
    property real size: 16
    width: size
    height: size
    sourceSize: Qt.size(Math.ceil(size * 2), Math.ceil(size * 2))
    source: name ? "image://ombrel/symbol/" + name + "/" + String(tint).replace("#", "") : ""
    fillMode: Image.PreserveAspectFit
    smooth: true
    Accessible.ignored: true
}
