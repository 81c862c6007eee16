import QtQuick
import QtQuick.Layouts

// Secondary text under a title.
Text {
    color: Theme.secondary
    font.pixelSize: 12
    wrapMode: Text.WordWrap
    Layout.fillWidth: true
}
