import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// A panel row with a title and a small switch.
RowLayout {
    id: row
    property string title
    property bool isOn
    signal toggled(bool on)
    Layout.fillWidth: true
    Layout.leftMargin: 14
    Layout.rightMargin: 14
    Layout.minimumHeight: 26
    Text {
        text: row.title
        color: Theme.primary
        font.pixelSize: Theme.font
    }
    Item { Layout.fillWidth: true }
    Switch {
        checked: row.isOn
        scale: 0.7
        Accessible.name: row.title
        onToggled: row.toggled(checked)
    }
}
