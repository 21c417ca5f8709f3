import QtQuick
import QtQuick.Controls.Basic

// One element of the scene, drawn by its kind, with its children inside it. Animation flags
// arrive as target opacity and offsets; the behaviours ease towards them.
Item {
    id: node
    property QtObject element: null
    property bool inLayout: false
    // The size of the box this element sits in, for elements that fill their parent.
    property real hostWidth: parent ? parent.width : 0
    property real hostHeight: parent ? parent.height : 0
    readonly property int animationMs: 400

    x: inLayout || !element ? 0 : element.frameX
    y: inLayout || !element ? 0 : element.frameY
    width: element && element.frameWidth > 0 ? element.frameWidth : hostWidth
    height: element && element.frameHeight > 0 ? element.frameHeight : (inLayout ? 0 : hostHeight)
    visible: element ? element.active : false
    opacity: element ? element.animOpacity : 1
    Behavior on opacity { NumberAnimation { duration: node.animationMs; easing.type: Easing.InOutQuad } }
    transform: Translate {
        x: node.element ? node.element.animOffsetX : 0
        y: node.element ? node.element.animOffsetY : 0
        Behavior on x { NumberAnimation { duration: node.animationMs; easing.type: Easing.OutCubic } }
        Behavior on y { NumberAnimation { duration: node.animationMs; easing.type: Easing.OutCubic } }
    }

    Loader {
        anchors.fill: parent
        sourceComponent: {
            if (!node.element) return null
            switch (node.element.kind) {
            case "text": return textView
            case "image": return imageView
            case "button": return buttonView
            case "input": return inputView
            case "toggle": return toggleView
            case "dropdown": return dropdownView
            case "scroll": return scrollView
            default: return null
            }
        }
    }

    // Children of every kind but the scroll view, which holds its own.
    Loader {
        anchors.fill: parent
        active: node.element !== null && node.element.kind !== "scroll" && node.element.children.length > 0
        sourceComponent: !node.element ? null
                       : node.element.layout === "column" ? columnChildren
                       : node.element.layout === "row" ? rowChildren : freeChildren
    }

    // Children load this same file by address: QML refuses a type that names itself.
    Component {
        id: childLoader
        Loader {
            required property QtObject modelData
            Component.onCompleted: setSource("ElementItem.qml", {
                element: modelData,
                hostWidth: Qt.binding(() => node.width),
                hostHeight: Qt.binding(() => node.height)
            })
        }
    }
    Component {
        id: childInLayoutLoader
        Loader {
            required property QtObject modelData
            Component.onCompleted: setSource("ElementItem.qml", {
                element: modelData,
                inLayout: true,
                hostWidth: Qt.binding(() => node.width)
            })
        }
    }

    Component {
        id: freeChildren
        Item {
            Repeater {
                model: node.element.children
                delegate: childLoader
            }
        }
    }
    Component {
        id: columnChildren
        Column {
            spacing: node.element.spacing
            Repeater {
                model: node.element.children
                delegate: childInLayoutLoader
            }
        }
    }
    Component {
        id: rowChildren
        Row {
            spacing: node.element.spacing
            Repeater {
                model: node.element.children
                delegate: childInLayoutLoader
            }
        }
    }

    Component {
        id: textView
        Text {
            text: node.element.text
            color: node.element.textColor
            font.pixelSize: node.element.fontSize
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.WordWrap
            elide: Text.ElideRight
        }
    }

    Component {
        id: imageView
        Item {
            Rectangle {
                anchors.fill: parent
                visible: node.element.picture.toString() === ""
                color: node.element.tint
            }
            Image {
                anchors.fill: parent
                visible: node.element.picture.toString() !== ""
                source: node.element.picture
                opacity: node.element.tint.a
                sourceSize.width: width
                sourceSize.height: height
                smooth: true
            }
        }
    }

    Component {
        id: buttonView
        Item {
            opacity: node.element.interactable ? 1 : 0.55
            Rectangle {
                anchors.fill: parent
                visible: node.element.picture.toString() === ""
                radius: 14
                color: area.pressed ? Qt.darker(node.element.tint, 1.3) : node.element.tint
            }
            Image {
                anchors.fill: parent
                visible: node.element.picture.toString() !== ""
                source: node.element.picture
                opacity: node.element.tint.a
                sourceSize.width: width
                sourceSize.height: height
            }
            Text {
                anchors.fill: parent
                visible: node.element.text !== ""
                text: node.element.text
                color: node.element.textColor
                font.pixelSize: node.element.fontSize
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            MouseArea {
                id: area
                anchors.fill: parent
                enabled: node.element.interactable
                onClicked: node.element.click()
            }
        }
    }

    Component {
        id: inputView
        TextField {
            id: field
            text: node.element.text
            placeholderText: node.element.placeholder
            placeholderTextColor: node.element.placeholderColor
            color: node.element.textColor
            font.pixelSize: node.element.fontSize
            enabled: node.element.interactable
            horizontalAlignment: TextInput.AlignHCenter
            onTextEdited: node.element.typeText(text)
            onAccepted: node.element.submit()
            Connections {
                target: node.element
                function onStateChanged() {
                    if (field.text !== node.element.text) field.text = node.element.text
                }
            }
        }
    }

    Component {
        id: toggleView
        Switch {
            checked: node.element.isOn
            enabled: node.element.interactable
            onToggled: node.element.toggle(checked)
        }
    }

    Component {
        id: dropdownView
        ComboBox {
            model: node.element.options
            currentIndex: node.element.value
            enabled: node.element.interactable
            font.pixelSize: node.element.fontSize
            onActivated: (index) => node.element.choose(index)
        }
    }

    Component {
        id: scrollView
        Flickable {
            id: flick
            clip: true
            contentWidth: width
            contentHeight: rows.height
            interactive: node.element.interactable
            readonly property double range: Math.max(0, contentHeight - height)
            function placeFromElement() { contentY = (1 - node.element.verticalScroll) * range }
            onRangeChanged: placeFromElement()
            onMovementEnded: node.element.userScroll(range > 0 ? 1 - contentY / range : 1)
            Connections {
                target: node.element
                function onStateChanged() { flick.placeFromElement() }
            }
            Column {
                id: rows
                width: flick.width
                spacing: node.element.spacing
                Repeater {
                    model: node.element.children
                    delegate: childInLayoutLoader
                }
            }
        }
    }
}
