import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings form after sign-in.
ScrollView {
    id: view
    contentWidth: availableWidth
    clip: true

    ColumnLayout {
        width: view.availableWidth
        spacing: 18

        Item { implicitHeight: 2 }

        FormSection {
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            StatusRow {}
            RowLayout {
                visible: app.errorMessage !== ""
                spacing: 6
                Symbol { name: "exclamationmark.triangle.fill"; tint: Theme.red; size: 14 }
                Text {
                    text: app.errorMessage
                    color: Theme.red
                    font.pixelSize: 13
                    wrapMode: Text.WordWrap
                    Layout.fillWidth: true
                }
            }
        }

        FormSection {
            visible: app.permissionsMissing
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            header: "Permissions"
            footer: "If macOS asks you to quit and reopen Ombrel after allowing Screen Recording, do that."
            PermissionRow {
                symbol: "rectangle.inset.filled.and.person.filled"
                fill: Theme.purple
                title: "Screen Recording"
                detail: "Shows this Mac\u2019s screen on your iPhone."
                granted: app.screenRecordingGranted
                onAllow: app.allowScreenRecording()
            }
            PermissionRow {
                symbol: "accessibility"
                fill: Theme.blue
                title: "Accessibility"
                detail: "Lets your iPhone use the mouse and keyboard."
                granted: app.accessibilityGranted
                onAllow: app.allowAccessibility()
            }
        }

        PairingSection {
            Layout.leftMargin: 20
            Layout.rightMargin: 20
        }

        FormSection {
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            header: "Devices"
            footer: "Removing a device stops it from reaching this Mac and signs it out of your account."
            Caption {
                visible: app.pairedDevices.length === 0
                text: "No devices yet."
            }
            Repeater {
                model: app.pairedDevices
                DeviceRow {}
            }
        }

        AccountDevicesSection {
            Layout.leftMargin: 20
            Layout.rightMargin: 20
        }

        FormSection {
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            header: "General"
            RowLayout {
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Title { text: "Keep Mac awake while online" }
                    Caption { text: "This Mac won\u2019t sleep or lock on its own, so it stays reachable. Anyone nearby can use it too." }
                }
                Switch {
                    checked: app.stayAwake
                    Accessible.name: "Keep Mac awake while online"
                    onToggled: app.setStayAwake(checked)
                }
            }
            RowLayout {
                Title { text: "Open Ombrel at login"; Layout.fillWidth: true }
                Switch {
                    checked: app.launchAtLogin
                    Accessible.name: "Open Ombrel at login"
                    onToggled: {
                        app.setLaunchAtLogin(checked)
                        // The switch shows what the model holds, also after a failure.
                        checked = Qt.binding(() => app.launchAtLogin)
                    }
                }
            }
            RowLayout {
                ColumnLayout {
                    spacing: 2
                    Layout.fillWidth: true
                    Title { text: "Disconnect and go offline" }
                    Caption { text: "Works from any app." }
                }
                Text { text: "Ctrl+Alt+Super+L"; color: Theme.secondary; font.pixelSize: 13 }
            }
        }

        FormSection {
            Layout.leftMargin: 20
            Layout.rightMargin: 20
            header: "Account"
            RowLayout {
                Title { text: "This Mac"; Layout.fillWidth: true }
                Text { text: app.macName; color: Theme.secondary; font.pixelSize: 13 }
            }
            RowLayout {
                Item { Layout.fillWidth: true }
                Button {
                    text: "Sign Out\u2026"
                    onClicked: confirmSignOut.open()
                }
            }
        }

        Item { implicitHeight: 12 }
    }

    ConfirmDialog {
        id: confirmSignOut
        title: "Sign out of Ombrel?"
        message: "This Mac goes offline until you sign in again."
        destructiveText: "Sign Out"
        onConfirmed: app.signOut()
    }

    Dialog {
        id: permissionHelp
        visible: app.permissionHelp !== ""
        modal: true
        anchors.centerIn: Overlay.overlay
        width: 380
        title: "Ombrel"
        contentItem: Label {
            text: app.permissionHelp
            wrapMode: Text.WordWrap
        }
        standardButtons: Dialog.Ok
        onClosed: app.dismissPermissionHelp()
    }
}
