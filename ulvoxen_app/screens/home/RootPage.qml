// The root screen: the page the controller's decision names. The first
// run's pages (welcome, age gate, community rules, the profile transfer page
// of a receiving device, the initial profile flow with its profile form and
// setup step) and the beacon home are the real ones; a page not built yet
// is a placeholder naming itself.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Onboarding
import Ulvoxen.Community
import Ulvoxen.Transfer
import Ulvoxen.Finding

Item {
    id: root
    objectName: "rootPage"
    required property QtObject controller
    // The first page loads while the window still shows the start-up
    // screen: it takes the keyboard once it is shown.
    onVisibleChanged: if (visible) Qt.callLater(root.focusShown)

    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        // Each page the root shows takes the keyboard at its first control,
        // as each page of the stack does: the control that had it went with
        // the page before, and Tab began from nowhere.
        onLoaded: Qt.callLater(root.focusShown)
        sourceComponent: {
            switch (root.controller.page) {
            case "spinner": return spinner
            case "welcome": return welcome
            case "ageGate": return ageGate
            case "community": return community
            case "initialProfileFlow": return initialProfileFlow
            case "profileMigration": return profileMigration
            case "home": return homeShell
            case "beaconHome": return beaconHome
            default: return placeholder
            }
        }
    }

    function focusShown() {
        const page = content.item
        const now = page ? page.Window.activeFocusItem : null
        // Not from a field of the page, nor from a dialog open over it.
        if (!page || !page.visible || root.holds(now, page)
                || (now && now !== page.Window.contentItem && !root.holds(now, root)))
            return
        page.forceActiveFocus(Qt.OtherFocusReason)
        const first = page.nextItemInFocusChain(true)
        if (first && first !== page && root.holds(first, page))
            first.forceActiveFocus(Qt.TabFocusReason)
    }
    function holds(item, ancestor) {
        for (let at = item; at; at = at.parent)
            if (at === ancestor)
                return true
        return false
    }

    Component {
        id: spinner
        Page {
            objectName: "rootSpinner"
            background: Rectangle { color: AppTheme.pageBackground }
            ProgressRing {
                anchors.centerIn: parent
            }
        }
    }

    Component {
        id: welcome
        WelcomePage {
            onStart: root.controller.acknowledgeWelcome()
        }
    }

    Component {
        id: ageGate
        AgeGatePage {
            onboarding: root.controller.onboarding
        }
    }

    Component {
        id: community
        CommunityPage {
            onboarding: true
        }
    }

    Component {
        id: initialProfileFlow
        InitialProfileFlow {
            showSetup: root.controller.flowAdvanced
            onProfileSaved: root.controller.advanceFlow()
            onBackRequested: root.controller.backFlow()
            onFinished: root.controller.finishFlow()
        }
    }

    Component {
        id: profileMigration
        ProfileMigrationPage {
            isReceiver: true
            showBack: false
        }
    }

    Component {
        id: homeShell
        HomeShell {}
    }

    Component {
        id: beaconHome
        BeaconHomePage {}
    }

    Component {
        id: placeholder
        PlaceholderPage {
            pageName: root.controller.page
        }
    }
}
