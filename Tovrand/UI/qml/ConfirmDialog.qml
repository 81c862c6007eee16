import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A confirmation with one destructive button besides Cancel; dismissing it does nothing.
Dialog {
    id: dialog
    property string message
    property string destructiveText
    signal confirmed()
    modal: true
    anchors.centerIn: Overlay.overlay
    width: 360
    padding: 16

    contentItem: Label {
        text: dialog.message
        wrapMode: Text.WordWrap
        color: Theme.secondary
    }
    footer: DialogButtonBox {
        Button {
            text: "Cancel"
            DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
        }
        Button {
            text: dialog.destructiveText
            palette.buttonText: Theme.red
            DialogButtonBox.buttonRole: DialogButtonBox.AcceptRole
        }
    }
    onAccepted: confirmed()
}
