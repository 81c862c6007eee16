import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

RowLayout {
    id: row
    property string symbol
    property color fill
    property string title
    property string detail
    property bool granted
    signal allow()
    spacing: 12
    Layout.fillWidth: true
    SymbolPlatter { systemName: row.symbol; fill: row.fill; size: 26 }
    ColumnLayout {
        spacing: 2
        Layout.fillWidth: true
        Title { text: row.title }
        Caption { text: row.detail }
    }
    RowLayout {
        visible: row.granted
        spacing: 4
        Symbol { name: "checkmark.circle.fill"; tint: Theme.secondary; size: 14 }
        Text { text: "Allowed"; color: Theme.secondary; font.pixelSize: 13 }
    }
    Button {
        visible: !row.granted
        text: "Allow\u2026"
        Accessible.name: "Allow\u2026 " + row.title
        onClicked: row.allow()
    }
}
