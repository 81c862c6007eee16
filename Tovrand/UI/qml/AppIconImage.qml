import QtQuick

// The application's own icon, framed to `size` × `size`; decorative, the text beside it carries
// the meaning.
Item {
    id: icon
    property real size: 64
    readonly property alias status: image.status
    width: size
    height: size
    implicitWidth: size
    implicitHeight: size
    Accessible.ignored: true
    Image {
        id: image
        anchors.fill: parent
        sourceSize: Qt.size(Math.ceil(icon.size * 2), Math.ceil(icon.size * 2))
        source: "image://ombrel/appicon"
        fillMode: Image.Stretch
        smooth: true
    }
}
