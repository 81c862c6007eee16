import QtQuick
import QtQuick.Window

Window {
    flags: Qt.Popup | Qt.FramelessWindowHint
    width: 300
    height: 200
    color: "#1e1e1e"
}
