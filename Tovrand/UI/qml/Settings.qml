import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import "."

// The settings window: the sign-in screen before sign-in, the form after.
ApplicationWindow {
    id: window
    title: "Ombrel"
    width: 520
    height: 820
    minimumWidth: 480
    minimumHeight: 560
    color: Theme.window
    Component.onCompleted: Theme.applyTo(palette)

    Loader {
        anchors.fill: parent
        sourceComponent: app.signedIn ? home : signIn
    }

    Component {
        id: signIn
        SignInView {}
    }
    Component {
        id: home
        HomeView {}
    }
}
