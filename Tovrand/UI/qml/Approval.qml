import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// The pairing question: a modal window over the application, "Allow" first.
ApplicationWindow {
    id: window
    title: "Ombrel"
    modality: Qt.ApplicationModal
    flags: Qt.Dialog
    width: 420
    height: column.implicitHeight + 40
    color: Theme.panel
    Component.onCompleted: Theme.applyTo(palette)

    // Any ending but "Allow" is a denial.
    onClosing: approval.answer(false)

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 20
        spacing: 12
        // An alert carries the icon of the application that asks.
        AppIconImage {
            objectName: "appIcon"
            size: 48
        }
        Text {
            text: approval.message
            color: Theme.primary
            font.pixelSize: 14
            font.weight: Font.DemiBold
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Text {
            text: approval.informativeText
            color: Theme.secondary
            font.pixelSize: 12
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        RowLayout {
            Layout.fillWidth: true
            Button {
                text: approval.allowText
                highlighted: true
                onClicked: approval.answer(true)
            }
            Button {
                text: approval.denyText
                onClicked: approval.answer(false)
            }
            Item { Layout.fillWidth: true }
        }
    }
}
