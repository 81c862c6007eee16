import QtQuick
import QtQuick.Layouts

Text {
    property string title
    text: title
    color: Theme.secondary
    font.pixelSize: 11
    font.weight: Font.DemiBold
    Layout.leftMargin: 14
    Layout.rightMargin: 14
    Layout.bottomMargin: 3
}
