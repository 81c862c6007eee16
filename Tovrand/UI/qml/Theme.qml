pragma Singleton
import QtQuick

// The dark appearance every window uses.
QtObject {
    readonly property color window: "#1f1f21"
    readonly property color panel: "#2b2b2e"
    readonly property color group: "#2c2c2f"
    readonly property color primary: "#f2f2f7"
    readonly property color secondary: "#98989f"
    readonly property color tertiary: "#5b5b60"
    readonly property color separator: "#3d3d41"
    readonly property color accent: "#0a84ff"
    readonly property color red: "#ff453a"
    readonly property color orange: "#ff9f0a"
    readonly property color green: "#30d158"
    readonly property color purple: "#bf5af2"
    readonly property color blue: "#0a84ff"
    readonly property color grey: "#8e8e93"
    readonly property int font: 13

    function applyTo(palette) {
        palette.window = window
        palette.windowText = primary
        palette.base = group
        palette.alternateBase = panel
        palette.text = primary
        palette.button = "#46464a"
        palette.buttonText = primary
        palette.brightText = "#ffffff"
        palette.highlight = accent
        palette.highlightedText = "#ffffff"
        palette.placeholderText = secondary
        palette.mid = separator
        palette.dark = "#151517"
        palette.light = "#5a5a5e"
        palette.midlight = "#4a4a4e"
        palette.shadow = "#000000"
        palette.toolTipBase = panel
        palette.toolTipText = primary
    }
}
