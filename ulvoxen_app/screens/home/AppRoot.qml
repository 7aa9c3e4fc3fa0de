// The application root: the content (the root navigator's pages in a
// StackView, its dialogs and sheets in the popup host) under the lock
// surface, the snack-bar messenger, and the back actions.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Ulvoxen.Kit
import Ulvoxen.Lock
import Ulvoxen.People

Item {
    id: root
    required property QtObject navigator
    required property QtObject messenger
    property QtObject theme: AppTheme
    property QtObject lockSurface: null
    // Pages slide in and out; page tests turn it off, since the slide runs
    // on the wall clock.
    property bool animated: true

    readonly property bool locked: lockSurface !== null && lockSurface.hidden

    // Right-to-left locales mirror the whole layout here, once.
    LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
    LayoutMirroring.childrenInherit: true

    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.primary
    Material.background: theme.pageBackground
    Material.foreground: theme.onSurface

    Rectangle {
        anchors.fill: parent
        color: root.theme.pageBackground
    }

    Item {
        id: content
        objectName: "content"
        anchors.fill: parent
        // Kept mounted while locked so that its state survives.
        visible: root.lockSurface === null || root.lockSurface.contentShown
        enabled: visible

        StackView {
            id: stack
            objectName: "rootStack"
            anchors.fill: parent
            enabled: !policyAttention.controller.covered
            // The pages' texts follow the theme's text scale.
            font.pixelSize: Math.round(14 * root.theme.textScale)
            // While a page slides in or out the StackView takes no press, and
            // both pages are in the accessibility tree. Qt 6.4's Accessible
            // has no busy state, so the pages' pane says so in its
            // description, as aria-busy would (the "live" mark's way).
            Accessible.description: busy ? "busy" : ""
        }

        Item {
            id: popupHost
            objectName: "popupHost"
            anchors.fill: parent
        }

        // Covers the pages while the contact access policy cannot be read
        // or saved.
        ContactPolicyAttention {
            id: policyAttention
            anchors.fill: parent
        }
    }

    property var routes: ({})
    property var removedPages: []

    Connections {
        target: root.navigator
        function onPushed(id, kind, source, properties) {
            if (kind === 0) {
                // The first page is there at once, as StackView puts it.
                const animate = root.animated && stack.depth > 0
                root.routes[id] = stack.push(source, properties, animate ? StackView.Transition : StackView.Immediate)
                // A page's controller stays until the page itself goes.
                root.navigator.setRouteView(id, root.routes[id])
                return
            }
            const component = Qt.createComponent(source)
            // The host is the popup's parent from its first binding on, not
            // only once it completes: its size is known to its first layout.
            const popup = component.createObject(popupHost, Object.assign({parent: popupHost}, properties))
            if (!popup) {
                console.warn("Route", source, "could not be created:", component.errorString())
                root.navigator.removeRoute(id)
                return
            }
            root.routes[id] = popup
            root.navigator.setRouteView(id, popup)
            // A popup that closes itself removes its route, wherever it lies.
            if (popup.closed)
                popup.closed.connect(() => {
                    if (root.routes[id] !== popup)
                        return
                    delete root.routes[id]
                    root.navigator.removeRoute(id, popup.routeResult)
                    popup.destroy()
                })
            if (popup.open)
                popup.open()
        }
        function onPopped(id, kind) {
            const item = root.routes[id]
            delete root.routes[id]
            if (kind === 0) {
                if (stack.currentItem === item) {
                    // Down to the first page below that is still a route,
                    // past those removed from under others.
                    let target = null
                    for (let i = stack.depth - 2; i >= 0; --i) {
                        const below = stack.get(i, StackView.DontLoad)
                        const at = root.removedPages.indexOf(below)
                        if (at < 0) {
                            target = below
                            break
                        }
                        root.removedPages.splice(at, 1)
                    }
                    stack.pop(target, root.animated ? StackView.Transition : StackView.Immediate)
                } else if (item) {
                    // Qt 6.4's StackView cannot take out a page from under
                    // others: it stays hidden and goes once it is on top.
                    item.visible = false
                    root.removedPages.push(item)
                }
                return
            }
            if (item) {
                if (item.close)
                    item.close()
                item.destroy()
            }
        }
    }

    Component.onCompleted: {
        navigator.setMounted(true)
        messenger.setMounted(true)
    }
    Component.onDestruction: {
        navigator.setMounted(false)
        messenger.setMounted(false)
    }

    // Escape, Alt+Left and the mouse back button go to the current route;
    // the lock surface swallows them.
    Shortcut {
        sequences: ["Esc", "Alt+Left", StandardKey.Back]
        enabled: !root.locked
        onActivated: root.navigator.handleBack()
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.BackButton
        enabled: !root.locked
        onClicked: root.navigator.handleBack()
    }

    SnackBar {
        id: snackBar
        objectName: "snackBar"
    }

    Connections {
        target: root.messenger
        function onMessageRequested(title, text, background, textColor, milliseconds) {
            snackBar.title = title
            snackBar.text = text
            snackBar.color = background !== undefined ? Qt.rgba(((background >>> 16) & 255) / 255, ((background >>> 8) & 255) / 255, (background & 255) / 255, ((background >>> 24) & 255) / 255) : root.theme.onSurface
            snackBar.textColor = textColor !== undefined ? Qt.rgba(((textColor >>> 16) & 255) / 255, ((textColor >>> 8) & 255) / 255, (textColor & 255) / 255, ((textColor >>> 24) & 255) / 255) : root.theme.surface
            snackBar.visible = true
        }
        function onMessageDismissed() {
            snackBar.visible = false
        }
    }

    Loader {
        anchors.fill: parent
        active: root.lockSurface !== null
        sourceComponent: LockPage {
            controller: root.lockSurface
            theme: root.theme
        }
    }
}
