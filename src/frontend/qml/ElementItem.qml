import QtQuick
import QtQuick.Controls.Basic
import "Theme.js" as Theme

// One element of the scene, drawn by its kind, with its children inside it. Animation flags
// arrive as target opacity and offsets; the behaviours ease towards them.
Item {
    id: node
    property QtObject element: null
    property bool inLayout: false
    // Set for the rows of a free scroll view: stacked top to bottom, but at their own x, not
    // mirrored (a ticker moves its line by its x).
    property bool keepsX: false
    // True inside a right-to-left layout: free children take mirrored places.
    property bool mirrored: false
    readonly property bool mirrorsChildren: mirrored && !(element && element.keepPlace)
    // The size of the box this element sits in, for elements that fill their parent.
    property real hostWidth: parent ? parent.width : 0
    property real hostHeight: parent ? parent.height : 0
    readonly property int animationMs: 400

    x: !element ? 0
       : keepsX ? element.frameX
       : inLayout ? 0
       : mirrorsChildren ? hostWidth - element.frameX - width : element.frameX
    y: inLayout || !element ? 0 : element.frameY
    width: element && element.frameWidth > 0 ? element.frameWidth : hostWidth
    // A stacked panel without a height of its own is as tall as its stacked children.
    // A fitted text is as tall as its lines.
    height: element && element.frameHeight > 0 ? element.frameHeight
          : element && element.fitText ? (contentLoader.item ? contentLoader.item.implicitHeight : 0)
          : !inLayout ? hostHeight
          : childrenLoader.item ? childrenLoader.item.implicitHeight : 0
    visible: element ? element.active : false
    opacity: element ? element.animOpacity : 1
    // What is fading out (or has faded) takes no taps: they reach what the player sees below.
    enabled: !element || element.animOpacity > 0
    Behavior on opacity { NumberAnimation { duration: node.animationMs; easing.type: Easing.InOutQuad } }
    transform: Translate {
        x: node.element ? node.element.animOffsetX : 0
        y: node.element ? node.element.animOffsetY : 0
        Behavior on x { NumberAnimation { duration: node.animationMs; easing.type: Easing.OutCubic } }
        Behavior on y { NumberAnimation { duration: node.animationMs; easing.type: Easing.OutCubic } }
    }

    Loader {
        id: contentLoader
        // A fitted text keeps its own height, which the element follows; sizing the text from
        // the element as well would loop.
        anchors.fill: node.element && node.element.fitText ? undefined : parent
        width: parent.width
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
        id: childrenLoader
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
                mirrored: Qt.binding(() => node.mirrorsChildren),
                hostWidth: Qt.binding(() => node.width),
                hostHeight: Qt.binding(() => node.height)
            })
        }
    }
    Component {
        id: childInLayoutLoader
        Loader {
            required property QtObject modelData
            // The element's own state: an item's visible also counts its parents'.
            visible: item && item.element ? item.element.active : false
            Component.onCompleted: setSource("ElementItem.qml", {
                element: modelData,
                inLayout: true,
                mirrored: Qt.binding(() => node.mirrorsChildren),
                hostWidth: Qt.binding(() => node.width)
            })
        }
    }

    // A scroll view's rows: a free scroll view leaves each row at its own x, a column one
    // lines them up at the left.
    Component {
        id: scrollChildLoader
        Loader {
            required property QtObject modelData
            visible: item && item.element ? item.element.active : false
            Component.onCompleted: setSource("ElementItem.qml", {
                element: modelData,
                inLayout: true,
                keepsX: node.element.layout === "free",
                mirrored: Qt.binding(() => node.mirrorsChildren),
                hostWidth: Qt.binding(() => node.width)
            })
        }
    }

    Component {
        id: freeChildren
        Item {
            id: freeBox
            // Stacked without a height of its own, the panel reaches down to its lowest shown
            // child (a bubble around a fitted text).
            implicitHeight: {
                if (!node.inLayout || node.element.frameHeight > 0) return 0
                var bottom = 0
                for (var i = 0; i < freeBox.children.length; ++i) {
                    var child = freeBox.children[i].item
                    if (child && child.element && child.element.active)
                        bottom = Math.max(bottom, child.y + child.height)
                }
                return bottom
            }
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
            LayoutMirroring.enabled: node.mirrorsChildren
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
            // Texts come from players too: never read as markup.
            textFormat: Text.PlainText
            color: node.element.textColor
            font.pixelSize: node.element.fontSize
            // The display face, set once: the flag comes from the layout and never changes, and
            // the other texts keep the application's families with their fallbacks.
            Component.onCompleted: {
                if (node.element.serif) {
                    font.family = Theme.serifFamily
                    font.bold = true
                }
            }
            // Long translations shrink to fit before anything is cut; fitted texts grow instead.
            fontSizeMode: node.element.fitText ? Text.FixedSize : Text.Fit
            minimumPixelSize: Math.min(Theme.minimumText, node.element.fontSize)
            // The mirrored layout flips left and right, which is the start for AlignStart; a
            // fitted text sits on its own direction's side whatever the layout's direction.
            horizontalAlignment: node.element.fitText
                                 ? (node.element.textRightToLeft !== LayoutMirroring.enabled
                                    ? Text.AlignRight : Text.AlignLeft)
                               : node.element.alignStart ? Text.AlignLeft
                               : Text.AlignHCenter
            verticalAlignment: node.element.fitText ? Text.AlignTop : Text.AlignVCenter
            wrapMode: node.element.fitText ? Text.Wrap : Text.WordWrap
            elide: node.element.fitText ? Text.ElideNone : Text.ElideRight
            bottomPadding: node.element.fitText ? 10 : 0
        }
    }

    Component {
        id: imageView
        Item {
            Rectangle {
                anchors.fill: parent
                visible: node.element.picture.toString() === ""
                color: node.element.tint
                radius: node.element.rounded ? Theme.radius : 0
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

    // A focus ring drawn round whatever holds the keyboard focus.
    component FocusRing: Rectangle {
        anchors.fill: parent
        anchors.margins: -4
        radius: Theme.radius + 4
        color: "transparent"
        border.width: 3
        border.color: Theme.focusRing
    }

    Component {
        id: buttonView
        FocusScope {
            id: buttonRoot
            opacity: node.element.interactable ? 1 : Theme.disabledOpacity
            // The tap catchers behind popups take no keyboard focus.
            activeFocusOnTab: node.element.interactable
                              && node.element.picture.toString().indexOf("/clear.") < 0
            Keys.onReturnPressed: node.element.click()
            Keys.onEnterPressed: node.element.click()
            Keys.onSpacePressed: node.element.click()
            Rectangle {
                anchors.fill: parent
                visible: node.element.picture.toString() === ""
                radius: Theme.radius
                color: area.pressed ? Qt.darker(node.element.tint, 1.3)
                     : area.containsMouse ? Qt.lighter(node.element.tint, 1.12) : node.element.tint
            }
            Image {
                anchors.fill: parent
                visible: node.element.picture.toString() !== ""
                source: node.element.picture
                opacity: node.element.tint.a
                sourceSize.width: width
                sourceSize.height: height
                mirror: node.mirrored && node.element.name.indexOf("Arrow") >= 0
            }
            Text {
                anchors.fill: parent
                anchors.leftMargin: 10
                anchors.rightMargin: 10
                visible: node.element.text !== ""
                text: node.element.text
                textFormat: Text.PlainText
                color: node.element.textColor
                font.pixelSize: node.element.fontSize
                fontSizeMode: Text.Fit
                minimumPixelSize: Math.min(Theme.minimumText, node.element.fontSize)
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            FocusRing { visible: buttonRoot.activeFocus }
            MouseArea {
                id: area
                anchors.fill: parent
                enabled: node.element.interactable
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: node.element.click()
            }
        }
    }

    Component {
        id: inputView
        TextField {
            id: field
            // Found by name by the tests that type into it as a player does.
            objectName: node.element.name
            text: node.element.text
            placeholderText: node.element.placeholder
            placeholderTextColor: node.element.placeholderColor
            color: node.element.textColor
            font.pixelSize: node.element.fontSize
            enabled: node.element.interactable
            horizontalAlignment: TextInput.AlignHCenter
            verticalAlignment: TextInput.AlignVCenter
            selectByMouse: true
            selectionColor: Theme.gold
            selectedTextColor: Theme.ground
            background: Rectangle {
                radius: Theme.radius
                color: Theme.field
                border.width: field.activeFocus ? 3 : 1.5
                border.color: field.activeFocus ? Theme.focusRing : Theme.gold
                opacity: node.element.interactable ? 1 : Theme.disabledOpacity
            }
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
            id: toggle
            checked: node.element.isOn
            enabled: node.element.interactable
            opacity: node.element.interactable ? 1 : Theme.disabledOpacity
            onToggled: node.element.toggle(checked)
            padding: 0
            indicator: Rectangle {
                implicitWidth: 88
                implicitHeight: 46
                x: toggle.leftPadding
                y: (toggle.height - height) / 2
                width: toggle.width
                height: Math.min(46, toggle.height)
                radius: height / 2
                color: toggle.checked ? Theme.gold : Theme.field
                border.width: toggle.activeFocus ? 3 : 1.5
                border.color: toggle.activeFocus ? Theme.focusRing : Theme.gold
                Rectangle {
                    width: parent.height - 10
                    height: width
                    radius: width / 2
                    y: 5
                    x: toggle.checked !== toggle.mirrored ? parent.width - width - 5 : 5
                    color: toggle.checked ? Theme.ground : Theme.secondary
                    Behavior on x { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
                }
            }
            contentItem: Item {}
        }
    }

    Component {
        id: dropdownView
        ComboBox {
            id: combo
            model: node.element.options
            currentIndex: node.element.value
            enabled: node.element.interactable
            font.pixelSize: node.element.fontSize
            onActivated: (index) => node.element.choose(index)
            opacity: node.element.interactable ? 1 : Theme.disabledOpacity
            background: Rectangle {
                radius: Theme.radius
                color: combo.pressed ? Qt.lighter(Theme.panel, 1.2) : Theme.panel
                border.width: combo.activeFocus ? 3 : 1.5
                border.color: combo.activeFocus ? Theme.focusRing : Theme.gold
            }
            contentItem: Text {
                leftPadding: combo.mirrored ? combo.indicator.width + 8 : 16
                rightPadding: combo.mirrored ? 16 : combo.indicator.width + 8
                text: combo.displayText
                font: combo.font
                color: Theme.text
                fontSizeMode: Text.Fit
                minimumPixelSize: Theme.minimumText
                verticalAlignment: Text.AlignVCenter
                horizontalAlignment: Text.AlignLeft
                elide: Text.ElideRight
            }
            // A chevron of two strokes: no font needs to have the glyph.
            indicator: Item {
                x: combo.mirrored ? 14 : combo.width - width - 14
                y: (combo.height - height) / 2
                width: 20
                height: 12
                Rectangle { width: 13; height: 3; radius: 1.5; color: Theme.gold; x: 0; y: 4; rotation: 40 }
                Rectangle { width: 13; height: 3; radius: 1.5; color: Theme.gold; x: 7; y: 4; rotation: -40 }
            }
            delegate: ItemDelegate {
                id: entry
                required property int index
                required property string modelData
                width: combo.width
                height: Math.max(48, combo.font.pixelSize * 2)
                highlighted: combo.highlightedIndex === index
                contentItem: Text {
                    text: entry.modelData
                    font: combo.font
                    color: entry.index === combo.currentIndex ? Theme.gold : Theme.text
                    verticalAlignment: Text.AlignVCenter
                    horizontalAlignment: Text.AlignLeft
                    leftPadding: 8
                    rightPadding: 8
                }
                background: Rectangle {
                    radius: Theme.radius - 4
                    color: entry.highlighted || entry.hovered ? Qt.lighter(Theme.panel, 1.35)
                                                              : "transparent"
                    border.width: entry.visualFocus ? 2 : 0
                    border.color: Theme.focusRing
                }
            }
            popup: Popup {
                y: combo.height + 4
                width: combo.width
                implicitHeight: Math.min(contentItem.implicitHeight + 16, 520)
                padding: 8
                contentItem: ListView {
                    // The list opens in the window's overlay, outside the mirrored stage.
                    LayoutMirroring.enabled: combo.mirrored
                    LayoutMirroring.childrenInherit: true
                    clip: true
                    implicitHeight: contentHeight
                    model: combo.popup.visible ? combo.delegateModel : null
                    currentIndex: combo.highlightedIndex
                    ScrollIndicator.vertical: ScrollIndicator {}
                }
                background: Rectangle {
                    radius: Theme.radius
                    color: Theme.panel
                    border.width: 1.5
                    border.color: Theme.gold
                }
            }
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
            boundsBehavior: Flickable.StopAtBounds
            readonly property double range: Math.max(0, contentHeight - height)
            function placeFromElement() { contentY = (1 - node.element.verticalScroll) * range }
            onRangeChanged: placeFromElement()
            onMovementEnded: node.element.userScroll(range > 0 ? 1 - contentY / range : 1)
            Connections {
                target: node.element
                function onStateChanged() { flick.placeFromElement() }
            }
            ScrollBar.vertical: ScrollBar { policy: flick.range > 0 ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
            Column {
                id: rows
                width: flick.width
                spacing: node.element.spacing
                Repeater {
                    model: node.element.children
                    delegate: scrollChildLoader
                }
            }
        }
    }
}
