import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// The tray's panel: reachability, the connected and paired devices, a missing permission and the
// everyday commands, over the app model's adapter. Holds no state of its own.
ApplicationWindow {
    id: panel
    title: "Ombrel"
    flags: Qt.Popup | Qt.FramelessWindowHint
    width: 300
    height: column.implicitHeight
    color: Theme.panel
    Component.onCompleted: Theme.applyTo(palette)

    // A popup closes when it loses focus, as a menu does.
    onActiveChanged: if (!active) visible = false

    Shortcut { sequence: "Ctrl+D"; enabled: panel.visible && app.hasConnectedPeer; onActivated: app.disconnect() }
    Shortcut { sequence: "Ctrl+P"; enabled: panel.visible && app.signedIn && app.pairEnabled; onActivated: app.pairDevice() }
    Shortcut { sequence: "Ctrl+,"; enabled: panel.visible; onActivated: app.openSettings() }
    Shortcut { sequence: "Ctrl+Q"; enabled: panel.visible; onActivated: app.quit() }
    Shortcut { sequence: "Escape"; enabled: panel.visible; onActivated: panel.visible = false }

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 0

        // Header
        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 10
            Layout.bottomMargin: 8
            spacing: 8
            ColumnLayout {
                spacing: 1
                Layout.fillWidth: true
                Text {
                    text: "Ombrel"
                    color: Theme.primary
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                }
                Text {
                    text: app.panelStatus
                    color: Theme.secondary
                    font.pixelSize: 11
                    wrapMode: Text.WordWrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
            }
            Switch {
                visible: app.signedIn
                checked: !app.paused
                Accessible.name: "Online"
                onToggled: app.setOnline(checked)
            }
        }

        // Connected
        MenuDivider { visible: app.hasConnectedPeer }
        SectionHeader { title: "Connected"; visible: app.hasConnectedPeer }
        RowLayout {
            visible: app.hasConnectedPeer
            Layout.fillWidth: true
            Layout.leftMargin: 14
            Layout.rightMargin: 14
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 10
            SymbolPlatter {
                systemName: app.connectedSymbol
                fill: Theme.accent
                size: 26
                shape: "circle"
            }
            ColumnLayout {
                spacing: 0
                Layout.fillWidth: true
                Text {
                    text: app.connectedName
                    color: Theme.primary
                    font.pixelSize: Theme.font
                    elide: Text.ElideRight
                    Layout.fillWidth: true
                }
                Text {
                    text: app.connectedDetail
                    color: Theme.secondary
                    font.pixelSize: 11
                }
            }
            Item { Layout.minimumWidth: 8 }
            Button {
                text: "Disconnect"
                font.pixelSize: 11
                padding: 4
                onClicked: app.disconnect()
            }
        }

        // Devices
        MenuDivider { visible: app.signedIn && app.pairedDevices.length > 0 }
        SectionHeader { title: "Devices"; visible: app.signedIn && app.pairedDevices.length > 0 }
        Repeater {
            model: app.signedIn ? app.pairedDevices : []
            MenuRow {
                id: deviceRow
                required property var modelData
                text: modelData.name
                onActivated: app.openSettings()
                SymbolPlatter {
                    systemName: modelData.symbol
                    fill: modelData.active ? Theme.accent : Theme.tertiary
                    size: 26
                    shape: "circle"
                }
                ColumnLayout {
                    spacing: 0
                    Text {
                        text: modelData.name
                        color: deviceRow.foreground
                        font.pixelSize: Theme.font
                        elide: Text.ElideRight
                        Layout.maximumWidth: 200
                    }
                    Text {
                        text: modelData.panelStatus
                        color: Theme.secondary
                        font.pixelSize: 11
                    }
                }
            }
        }

        // Permission warning
        MenuDivider { visible: app.signedIn && app.permissionsMissing }
        MenuRow {
            id: warning
            visible: app.signedIn && app.permissionsMissing
            text: app.permissionWarning
            onActivated: app.openSettings()
            Item {
                implicitWidth: 16
                implicitHeight: 16
                Symbol { anchors.centerIn: parent; name: "exclamationmark.triangle.fill"; tint: Theme.orange; size: 14 }
            }
            Text { text: app.permissionWarning; color: warning.foreground; font.pixelSize: Theme.font }
        }

        // Commands
        MenuDivider {}
        MenuRow {
            visible: app.signedIn
            enabled: app.pairEnabled
            text: "Pair a Device\u2026"
            shortcut: "Ctrl+P"
            onActivated: app.pairDevice()
        }
        MenuToggleRow {
            visible: app.signedIn
            title: "Keep Mac Awake"
            isOn: app.stayAwake
            onToggled: (on) => app.setStayAwake(on)
        }
        MenuRow {
            visible: app.signedIn && !app.paused
            text: app.goOfflineText
            shortcut: "Ctrl+Alt+Super+L"
            onActivated: app.setOnline(false)
        }
        MenuRow {
            visible: !app.signedIn
            text: "Sign In\u2026"
            onActivated: app.openSettings()
        }

        MenuDivider {}
        MenuRow {
            text: "Ombrel Settings\u2026"
            shortcut: "Ctrl+,"
            onActivated: app.openSettings()
        }
        MenuRow {
            text: "Quit Ombrel"
            shortcut: "Ctrl+Q"
            onActivated: app.quit()
        }
        Item { implicitHeight: 5 }
    }
}
