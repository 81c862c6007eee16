import QtQuick

// A presence as a coloured dot; decorative.
Rectangle {
    // "online", "connected", "connecting", "offline" or "attention"
    property string presence: "offline"
    property real size: 8
    width: size
    height: size
    radius: size / 2
    color: presence === "online" || presence === "connected" ? Theme.green
         : presence === "connecting" || presence === "attention" ? Theme.orange
         : Theme.secondary
    Accessible.ignored: true
}
