import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

Item {
    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 40
        anchors.rightMargin: 40
        anchors.bottomMargin: 40
        spacing: 12
        Item { Layout.fillHeight: true }
        Text {
            text: "Ombrel"
            color: Theme.primary
            font.pixelSize: 26
            font.weight: Font.DemiBold
            Layout.alignment: Qt.AlignHCenter
        }
        Text {
            text: "Reach this Mac from your iPhone or iPad, wherever you are."
            color: Theme.secondary
            font.pixelSize: 15
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            Layout.fillWidth: true
        }
        Item { Layout.fillHeight: true }
        ColumnLayout {
            spacing: 12
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: 320
            Layout.preferredWidth: 320
            Button {
                id: appleButton
                text: "Sign in with Apple"
                enabled: !app.busy
                Layout.fillWidth: true
                Layout.minimumHeight: 40
                onClicked: app.signIn()
                background: Rectangle {
                    radius: 8
                    color: "black"
                    border.color: "#48484a"
                    opacity: appleButton.enabled ? 1 : 0.5
                }
                contentItem: RowLayout {
                    spacing: 6
                    Item { Layout.fillWidth: true }
                    Symbol { name: "apple.logo"; tint: "white"; size: 16 }
                    Text {
                        text: appleButton.text
                        color: "white"
                        font.pixelSize: 15
                        font.weight: Font.Medium
                    }
                    Item { Layout.fillWidth: true }
                }
            }
            Text {
                visible: app.errorMessage !== ""
                text: app.errorMessage
                color: Theme.red
                font.pixelSize: 13
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
        }
    }
}
