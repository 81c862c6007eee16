import QtQuick
import QtQuick.Layouts

// A clickable row of the panel with a native menu's look: accent background while hovered.
Item {
    id: row
    property string shortcut
    // The row's text, when it has no content of its own; also its accessible name.
    property string text
    property bool hovering: hover.containsMouse
    readonly property bool highlighted: hovering && enabled
    readonly property color foreground: highlighted ? "white" : enabled ? Theme.primary : Theme.secondary
    default property alias content: contentRow.data
    signal activated()

    Layout.fillWidth: true
    implicitHeight: Math.max(24, contentRow.implicitHeight) + 2
    implicitWidth: 300

    Accessible.role: Accessible.MenuItem
    Accessible.name: text
    Accessible.onPressAction: if (enabled) activated()

    Rectangle {
        anchors.fill: parent
        anchors.leftMargin: 5
        anchors.rightMargin: 5
        anchors.topMargin: 1
        anchors.bottomMargin: 1
        radius: 6
        color: row.highlighted ? Theme.accent : "transparent"

        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 9
            anchors.rightMargin: 9
            spacing: 10
            RowLayout {
                id: contentRow
                spacing: 10
                Layout.alignment: Qt.AlignVCenter
                Text {
                    visible: row.text !== "" && contentRow.children.length === 1
                    text: row.text
                    color: row.foreground
                    font.pixelSize: Theme.font
                }
            }
            Item { Layout.fillWidth: true }
            Text {
                visible: row.shortcut !== ""
                text: row.shortcut
                color: row.highlighted ? Qt.rgba(1, 1, 1, 0.85) : Theme.secondary
                // Spelled-out shortcuts are wider than symbols; the row stays 300 wide.
                font.pixelSize: 11
            }
        }
    }
    MouseArea {
        id: hover
        anchors.fill: parent
        hoverEnabled: true
        onClicked: if (row.enabled) row.activated()
    }
}
