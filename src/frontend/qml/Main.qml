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

        // A passing notice, in the design's units: over the gap above the home's bottom row, so
        // that no control is covered while it shows.
        Rectangle {
            id: notice
            visible: backend.notice !== ""
            x: (stage.width - width) / 2
            y: 562
            width: noticeText.implicitWidth + 48
            height: 56
            radius: height / 2
            color: "#f0202838"
            border.width: 1.5
            border.color: "#ecdcb4"
            Text {
                id: noticeText
                anchors.centerIn: parent
                text: backend.notice
                color: "white"
                font.pixelSize: 24
            }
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

}
