import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    spacing: 14
    Layout.fillWidth: true
    Layout.topMargin: 4
    Layout.bottomMargin: 4
    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        Text {
            text: "Ombrel"
            color: Theme.primary
            font.pixelSize: 17
            font.weight: Font.DemiBold
        }
        RowLayout {
            spacing: 6
            StatusDot { presence: app.presence; size: 8 }
            Text {
                text: app.statusTitle
                color: Theme.secondary
                font.pixelSize: 13
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
    }
    Switch {
        visible: !app.hasConnectedPeer
        checked: !app.paused
        Accessible.name: "Online"
        Accessible.description: app.onlineHelp
        ToolTip.visible: hovered
        ToolTip.text: app.onlineHelp
        onToggled: app.setOnline(checked)
    }
    Button {
        visible: app.hasConnectedPeer
        text: "Disconnect"
        onClicked: app.disconnect()
    }
}
