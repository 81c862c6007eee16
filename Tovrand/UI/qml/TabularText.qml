import QtQuick

// A line whose digits each take the width of the font's widest digit, so a figure that changes
// every second (a countdown) neither moves nor changes width, whatever the font's own digits are.
Row {
    id: line
    property string text
    property color color: Theme.primary
    property int pixelSize: Theme.font

    FontMetrics {
        id: metrics
        font.pixelSize: line.pixelSize
    }
    readonly property real digitWidth: Math.max(...Array.from("0123456789", d => metrics.advanceWidth(d)))

    Repeater {
        model: line.text.split("")
        Text {
            required property string modelData
            text: modelData
            color: line.color
            font.pixelSize: line.pixelSize
            width: modelData >= "0" && modelData <= "9" ? line.digitWidth : implicitWidth
            horizontalAlignment: Text.AlignHCenter
            Accessible.ignored: true
        }
    }
}
