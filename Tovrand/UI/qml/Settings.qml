import QtQuick
import QtQuick.Window

Window {
    title: "Ombrel"
    width: 520
    height: 820
    color: "#1e1e1e"
}
