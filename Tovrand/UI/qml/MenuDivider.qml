import QtQuick
import QtQuick.Layouts

Rectangle {
    Layout.fillWidth: true
    Layout.leftMargin: 14
    Layout.rightMargin: 14
    Layout.topMargin: 5
    Layout.bottomMargin: 5
    implicitHeight: 1
    color: Theme.separator
    Accessible.ignored: true
}
