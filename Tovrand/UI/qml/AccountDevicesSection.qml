import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// Every device signed in to the account; loads each time it comes on screen.
FormSection {
    id: section
    header: "Signed-In Devices"
    footer: "Every device signed in to your Ombrel account. Removing one signs it out."
    property string confirmingId

    // The section's window, not the Connections object's (which has none).
    readonly property var window: section.Window.window
    Component.onCompleted: accountDevices.load()
    Connections {
        target: section.window
        function onVisibleChanged() { if (section.window.visible) accountDevices.load() }
    }

    Text {
        visible: accountDevices.removeError !== ""
        text: accountDevices.removeError
        color: Theme.red
        font.pixelSize: 13
        wrapMode: Text.WordWrap
        Layout.fillWidth: true
    }
    Repeater {
        model: accountDevices.devices
        RowLayout {
            id: deviceRow
            required property var modelData
            spacing: 12
            Layout.fillWidth: true
            Symbol {
                name: deviceRow.modelData.symbol
                tint: Theme.secondary
                size: 28
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Title { text: deviceRow.modelData.name; elide: Text.ElideRight; Layout.fillWidth: true }
                Text { text: deviceRow.modelData.status; color: Theme.secondary; font.pixelSize: 11 }
            }
            Button {
                visible: deviceRow.modelData.removable
                text: "Remove\u2026"
                Accessible.name: "Remove\u2026 " + deviceRow.modelData.name
                onClicked: {
                    section.confirmingId = deviceRow.modelData.id
                    confirm.title = accountDevices.removeTitle(deviceRow.modelData.id)
                    confirm.open()
                }
            }
        }
    }
    Caption {
        visible: accountDevices.state === "failure"
        text: accountDevices.failure
    }
    BusyIndicator {
        visible: accountDevices.state === "loading"
        running: visible
        Layout.alignment: Qt.AlignHCenter
        implicitWidth: 28
        implicitHeight: 28
        Accessible.name: "Loading"
    }

    ConfirmDialog {
        id: confirm
        parent: Overlay.overlay
        message: "It\u2019s signed out of your account and can\u2019t connect until it signs in again."
        destructiveText: "Remove"
        onConfirmed: accountDevices.remove(section.confirmingId)
        onClosed: section.confirmingId = ""
    }
}
