import QtQuick

Text {
    color: Theme.primary
    font.pixelSize: 13
}
