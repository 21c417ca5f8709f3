import QtQuick
import QtQuick.Window

// The app's window: the scene is drawn at its design size and scaled to fit, keeping its
// aspect ratio; the bands beside it show the ground colour.
Window {
    id: window
    width: 1280
    height: 720
    visible: true
    color: "#11151e"
    title: "Valskarn"

    Rectangle {
        anchors.fill: parent
        gradient: Gradient {
            GradientStop { position: 0; color: "#1d2230" }
            GradientStop { position: 1; color: "#11151e" }
        }
    }

    Item {
        id: stage
        width: backend.designWidth
        height: backend.designHeight
        anchors.centerIn: parent
        scale: Math.min(window.width / width, window.height / height)
        clip: true
        focus: true
        // Controls (drop-downs, switches, rows) follow the reading direction.
        LayoutMirroring.enabled: backend.rightToLeft
        LayoutMirroring.childrenInherit: true

        Keys.onPressed: (event) => {
            if (event.key === Qt.Key_Back || event.key === Qt.Key_Escape) {
                backend.setBackKeyHeld(true)
                event.accepted = true
            } else if (event.key === Qt.Key_QuoteLeft) {
                backend.consoleToggleKey()
                event.accepted = true
            }
        }
        Keys.onReleased: (event) => {
            if (event.key === Qt.Key_Back || event.key === Qt.Key_Escape) {
                backend.setBackKeyHeld(false)
                event.accepted = true
            }
        }

        ElementItem {
            element: backend.root
            mirrored: backend.rightToLeft
            visible: backend.root !== null && backend.root.active
        }
    }

    // The in-game log console, over the top half of the window.
    Rectangle {
        visible: backend.consoleOpen
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: parent.height / 2
        color: "#e0101418"
        Flickable {
            id: consoleView
            anchors.fill: parent
            anchors.margins: 12
            clip: true
            contentHeight: consoleLines.implicitHeight
            contentY: Math.max(0, contentHeight - height)
            Text {
                id: consoleLines
                width: consoleView.width
                text: backend.consoleText
                color: "#d0e0d0"
                font.family: "monospace"
                font.pixelSize: 14
                wrapMode: Text.WrapAnywhere
            }
        }
    }

    Rectangle {
        id: notice
        visible: backend.notice !== ""
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 40
        width: noticeText.implicitWidth + 48
        height: noticeText.implicitHeight + 24
        radius: height / 2
        color: "#e0202838"
        Text {
            id: noticeText
            anchors.centerIn: parent
            text: backend.notice
            color: "white"
            font.pixelSize: 22
        }
    }
}
