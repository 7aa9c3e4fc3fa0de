// The application root: the content (the root navigator's pages in a
// StackView, its dialogs and sheets in the popup host) under the lock
// surface, the snack-bar messenger, and the back actions. While the beacon
// surface shows (a beacon record is held), the beacon's home is the only
// screen: no lock surface, no SOS, arrival or contact-policy banner over
// it, and no short messages.
import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Ulvoxen.Arrival
import Ulvoxen.Kit
import Ulvoxen.Lock
import Ulvoxen.People
import Ulvoxen.Safety

Item {
    id: root
    required property QtObject navigator
    required property QtObject messenger
    property QtObject theme: AppTheme
    property QtObject lockSurface: null
    // The application state of the mounted graph; none: no beacon surface.
    property QtObject applicationState: null
    readonly property bool beaconSurface: applicationState !== null && applicationState.beaconSurface
    // Pages slide in and out; page tests turn it off, since the slide runs
    // on the wall clock.
    property bool animated: true

    readonly property bool locked: !beaconSurface && lockSurface !== null && lockSurface.hidden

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
        visible: root.beaconSurface || root.lockSurface === null || root.lockSurface.contentShown
        enabled: visible

        // An overdue or due arrival check-in shows its banner above
        // everything, the emergency shell included.
        ArrivalAttention {
            id: arrivalAttention
            anchors.fill: parent
            suspended: root.beaconSurface
            // An incoming SOS shows its banner above every page.
            EmergencyShell {
                id: emergencyShell
                anchors.fill: parent
                suspended: root.beaconSurface
                StackView {
                    id: stack
                    objectName: "rootStack"
                    anchors.fill: parent
                    enabled: root.beaconSurface || !policyAttention.controller.covered
                    // The pages' texts follow the theme's text scale.
                    font.pixelSize: Math.round(14 * root.theme.textScale)
                    // Qt's StackView drops every press while a transition of its own
                    // runs, so a tap just after Back or into a page just opened did
                    // nothing. Pages change at once in the StackView, and the slide
                    // below moves the new page itself, which takes presses all along.
                    // Qt 6.4's Accessible has no busy state, so the pages' pane says
                    // so in its description while a page slides, as aria-busy would
                    // (the "live" mark's way).
                    Accessible.description: slide.running ? "busy" : ""
                    onCurrentItemChanged: {
                        root.closeToolTip()
                        if (!currentItem)
                            return
                        root.focusPage(currentItem)
                    }
                }
            }
        }

        NumberAnimation {
            id: slide
            property: "x"
            duration: 200
            easing.type: Easing.OutCubic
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
            visible: !root.beaconSurface
        }
    }

    // The toolkit shows one tooltip at a time, for the control under the
    // pointer; a page or dialog that opens over that control left it shown
    // over the new one until the pointer moved off a control it no longer
    // saw.
    function closeToolTip() {
        stack.ToolTip.toolTip.close()
    }

    // A new page slides in from the end edge, under the pointer and the
    // keyboard from its first frame.
    function slideIn(page) {
        slide.complete()
        const mirrored = root.LayoutMirroring.enabled
        slide.target = page
        slide.from = (mirrored ? -1 : 1) * stack.width / 4
        slide.to = 0
        page.x = slide.from
        slide.start()
    }

    // Each page the stack shows takes the keyboard at its first control,
    // unless one of its own fields already holds it, so Tab goes on from
    // there and not from a page that has gone. The stack gives the page
    // itself the focus as it pushes it: that is no control of the page.
    function focusPage(page) {
        Qt.callLater(() => {
            if (stack.currentItem !== page)
                return
            const active = page.Window.activeFocusItem
            if (active !== page && root.within(active, page))
                return
            root.focusFirst(page)
        })
    }
    function focusFirst(page) {
        page.forceActiveFocus(Qt.OtherFocusReason)
        const first = page.nextItemInFocusChain(true)
        if (first && first !== page && root.within(first, page))
            first.forceActiveFocus(Qt.TabFocusReason)
    }
    function within(item, ancestor) {
        for (let at = item; at; at = at.parent)
            if (at === ancestor)
                return true
        return false
    }

    // The focused control is kept in view: the first scrolling area around
    // it scrolls it in when it takes focus, and again when the content
    // around it grows (a text opened above a focused button pushed the
    // button under the window's edge).
    property Item focusedItem: root.Window.activeFocusItem
    property Item focusedFlickable: null
    onFocusedItemChanged: {
        focusedFlickable = root.flickableAround(focusedItem)
        Qt.callLater(root.revealFocus)
        const item = focusedItem
        if (item && item.activeFocusOnTab)
            root.focusedName = item.visualFocus === true ? item.objectName : ""
        else if (root.focusedName.length > 0)
            Qt.callLater(root.refocusRebuilt, root.focusedName)
    }
    // A list that rebuilds its rows when one is ticked (its model is a new
    // list) destroys the row that had the keyboard, which fell back to the
    // page, and the next Tab started over at the top: the row of the same
    // name in the rebuilt list takes the keyboard again. Only a control
    // reached by the keyboard: one a click focused is let go, or it would
    // hold a list that follows its newest rows where the click left it.
    property string focusedName: ""
    function refocusRebuilt(name) {
        const page = stack.currentItem
        const now = root.Window.activeFocusItem
        const dropped = !now || now === root.Window.contentItem || (!now.activeFocusOnTab && root.within(now, page))
        if (!page || !dropped || root.popupShown())
            return
        const again = root.namedIn(page, name)
        if (again && again.visible && again.enabled && again.activeFocusOnTab)
            again.forceActiveFocus(Qt.TabFocusReason)
    }
    function namedIn(item, name) {
        const children = item.children
        for (let i = 0; i < children.length; ++i) {
            const child = children[i]
            if (child.objectName === name && child.visible)
                return child
            const found = root.namedIn(child, name)
            if (found)
                return found
        }
        return null
    }
    Connections {
        target: root.focusedFlickable
        function onContentHeightChanged() { root.revealFocus() }
        function onHeightChanged() { root.revealFocus() }
    }
    function flickableAround(item) {
        for (let at = item ? item.parent : null; at; at = at.parent)
            if (at instanceof Flickable)
                return at
        return null
    }
    function revealFocus() {
        const item = root.focusedItem
        const area = root.focusedFlickable
        if (!item || !area || !item.visible)
            return
        const margin = 8
        const top = item.mapToItem(area.contentItem, 0, 0).y
        const bottom = top + item.height
        let y = area.contentY
        if (bottom + margin > y + area.height)
            y = bottom + margin - area.height
        if (top - margin < y)
            y = top - margin
        const highest = area.originY + Math.max(0, area.contentHeight - area.height)
        y = Math.max(area.originY, Math.min(y, highest))
        if (y !== area.contentY)
            area.contentY = y
    }

    property var routes: ({})
    property var removedPages: []
    // What had the keyboard when each dialog or sheet opened: it takes the
    // keyboard back when the popup goes (nothing had it after a notice
    // closed, so Tab started over from nowhere).
    property var focusBeforePopup: ({})

    EnterPresses {
        window: root.Window.window
    }

    function rememberFocus(id) {
        const item = root.Window.activeFocusItem
        root.focusBeforePopup[id] = {item: item, keys: !!item && item.visualFocus === true}
    }
    function restoreFocus(id) {
        const before = root.focusBeforePopup[id] || {item: null, keys: false}
        delete root.focusBeforePopup[id]
        Qt.callLater(() => {
            const page = stack.currentItem
            if (!page || root.popupShown())
                return
            const now = page.Window.activeFocusItem
            if (now && now !== page && root.within(now, page))
                return
            const item = before.item
            const control = item && item.activeFocusOnTab && item.visible && item.enabled && root.within(item, page)
            // A control the keyboard had takes it back; one a click focused
            // is left (held, it would keep a list that follows its newest
            // rows where the click was); a scope that held it (the content
            // a page loads) gives it to the page's first control.
            if (control && before.keys)
                item.forceActiveFocus(Qt.TabFocusReason)
            else if (!control)
                root.focusFirst(page)
        })
    }
    function popupShown() {
        for (const key in root.routes)
            if (root.routes[key] && root.routes[key].parent === popupHost)
                return true
        return false
    }

    Connections {
        target: root.navigator
        function onPushed(id, kind, source, properties) {
            if (kind === 0) {
                // The first page is there at once, as StackView puts it.
                const animate = root.animated && stack.depth > 0
                root.routes[id] = stack.push(source, properties, StackView.Immediate)
                if (animate && root.routes[id])
                    root.slideIn(root.routes[id])
                // A page's controller stays until the page itself goes.
                root.navigator.setRouteView(id, root.routes[id])
                return
            }
            root.rememberFocus(id)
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
            root.closeToolTip()
            // A popup that closes itself removes its route, wherever it lies.
            if (popup.closed)
                popup.closed.connect(() => {
                    if (root.routes[id] !== popup)
                        return
                    delete root.routes[id]
                    root.navigator.removeRoute(id, popup.routeResult)
                    popup.destroy()
                    root.restoreFocus(id)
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
                    slide.complete()
                    stack.pop(target, StackView.Immediate)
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
            root.restoreFocus(id)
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
        // A message with an action: the messenger tells its owner which
        // button closed it.
        onActionClicked: root.messenger.pressAction()
        onDismissClicked: root.messenger.dismissAction()
    }

    // The beacon home has no short messages: one shown goes with the
    // ordinary content, and none shows over the beacon.
    onBeaconSurfaceChanged: {
        if (!beaconSurface)
            return
        // A message waiting for its action is dismissed, not left waiting.
        if (snackBar.visible && snackBar.actionText.length > 0)
            root.messenger.dismissAction()
        snackBar.visible = false
    }
    Connections {
        target: root.messenger
        function onMessageRequested(title, text, background, textColor, milliseconds) {
            if (root.beaconSurface)
                return
            snackBar.title = title
            snackBar.text = text
            snackBar.color = background !== undefined ? Qt.rgba(((background >>> 16) & 255) / 255, ((background >>> 8) & 255) / 255, (background & 255) / 255, ((background >>> 24) & 255) / 255) : root.theme.onSurface
            snackBar.textColor = textColor !== undefined ? Qt.rgba(((textColor >>> 16) & 255) / 255, ((textColor >>> 8) & 255) / 255, (textColor & 255) / 255, ((textColor >>> 24) & 255) / 255) : root.theme.surface
            snackBar.actionText = ""
            snackBar.visible = true
        }
        function onActionMessageRequested(text, action) {
            if (root.beaconSurface) {
                root.messenger.dismissAction()
                return
            }
            snackBar.title = ""
            snackBar.text = text
            snackBar.actionText = action
            snackBar.color = root.theme.onSurface
            snackBar.textColor = root.theme.surface
            snackBar.visible = true
        }
        function onMessageDismissed() {
            snackBar.visible = false
        }
    }

    Loader {
        anchors.fill: parent
        active: root.lockSurface !== null && !root.beaconSurface
        sourceComponent: LockPage {
            controller: root.lockSurface
            theme: root.theme
        }
    }
}
