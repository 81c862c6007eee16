import QtQuick
import QtQuick.Layouts

// One group of the settings form: an optional header above a rounded box of rows, and an
// optional footer below it.
ColumnLayout {
    id: section
    property string header
    property string footer
    default property alias rows: box.data
    Layout.fillWidth: true
    spacing: 6

    Text {
        visible: section.header !== ""
        text: section.header
        color: Theme.primary
        font.pixelSize: 13
        font.weight: Font.DemiBold
        Layout.leftMargin: 4
    }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: box.implicitHeight + 20
        radius: 8
        color: Theme.group
        border.color: Theme.separator
        ColumnLayout {
            id: box
            anchors.fill: parent
            anchors.margins: 10
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            spacing: 10
        }
    }
    Text {
        visible: section.footer !== ""
        text: section.footer
        color: Theme.secondary
        font.pixelSize: 11
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
        Layout.leftMargin: 4
    }
}
