import QtQuick
import QtQuick.Window

Window {
    title: "Ombrel"
    modality: Qt.ApplicationModal
    width: 420
    height: 200
    color: "#1e1e1e"
}
