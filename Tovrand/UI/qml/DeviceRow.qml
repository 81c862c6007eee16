import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    id: row
    required property var modelData
    spacing: 12
    Layout.fillWidth: true
    SymbolPlatter {
        systemName: row.modelData.symbol
        fill: row.modelData.active ? Theme.accent : Theme.grey
        size: 26
    }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Title { text: row.modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
        Caption { text: row.modelData.settingsStatus }
    }
    Button {
        text: "Remove\u2026"
        ToolTip.visible: hovered
        ToolTip.text: "Stops this device from reaching your Mac and signs it out of your account."
        onClicked: confirm.open()
    }
    ConfirmDialog {
        id: confirm
        parent: Overlay.overlay
        title: row.modelData.removeTitle
        message: "It can\u2019t reach this Mac anymore and is signed out of your account."
        destructiveText: "Remove"
        onConfirmed: app.removePairedPeer(row.modelData.deviceId)
    }
}
