import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

FormSection {
    header: "Pair a Device"

    RowLayout {
        visible: app.codeShown
        spacing: 20
        Layout.topMargin: 6
        Layout.bottomMargin: 6
        Rectangle {
            color: "white"
            radius: 10
            implicitWidth: 176
            implicitHeight: 176
            Layout.alignment: Qt.AlignTop
            Image {
                anchors.centerIn: parent
                width: 160
                height: 160
                source: app.qrSource
                smooth: false
                cache: false
                Accessible.role: Accessible.Graphic
                Accessible.name: "Pairing code"
            }
        }
        ColumnLayout {
            spacing: 8
            Layout.alignment: Qt.AlignTop
            Layout.fillWidth: true
            Title {
                text: "Scan with Ombrel on your iPhone or iPad."
                wrapMode: Text.WordWrap
                Layout.fillWidth: true
            }
            Row {
                visible: app.countdownText !== ""
                Accessible.role: Accessible.StaticText
                Accessible.name: app.countdownText
                Text {
                    text: "Works once. Expires in "
                    color: Theme.secondary
                    font.pixelSize: 12
                    Accessible.ignored: true
                }
                TabularText {
                    objectName: "countdown"
                    text: app.countdown
                    color: Theme.secondary
                    pixelSize: 12
                }
            }
            RowLayout {
                Button { text: "Copy Link"; onClicked: app.copyLink() }
                Button { text: "Cancel"; onClicked: app.cancelCode() }
            }
        }
    }

    RowLayout {
        visible: !app.codeShown && app.lastPairedText !== ""
        spacing: 6
        Symbol { name: "checkmark.circle.fill"; tint: Theme.green; size: 16 }
        Title { text: app.lastPairedText; wrapMode: Text.WordWrap; Layout.fillWidth: true }
    }
    RowLayout {
        visible: !app.codeShown
        ColumnLayout {
            spacing: 2
            Layout.fillWidth: true
            Title { text: "Pair an iPhone or iPad" }
            Caption { text: app.codeHint }
        }
        Button {
            text: "Show Code\u2026"
            highlighted: true
            enabled: app.pairEnabled
            onClicked: app.showCode()
        }
    }
}
