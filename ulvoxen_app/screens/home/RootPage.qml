// The root screen: the page the controller's decision names. The first
// run's pages (welcome, age gate, community rules, the profile transfer page
// of a receiving device, the initial profile flow with its profile form and
// setup step) are the real ones; those not built yet are
// placeholders naming themselves, with the actions the root needs of them.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.Onboarding
import Ulvoxen.Community
import Ulvoxen.Transfer

Item {
    id: root
    objectName: "rootPage"
    required property QtObject controller

    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        sourceComponent: {
            switch (root.controller.page) {
            case "spinner": return spinner
            case "welcome": return welcome
            case "ageGate": return ageGate
            case "community": return community
            case "initialProfileFlow": return initialProfileFlow
            case "profileMigration": return profileMigration
            case "home": return homeShell
            default: return placeholder
            }
        }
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
        id: placeholder
        PlaceholderPage {
            readonly property var pages: ({
                beaconHome: {name: "BeaconHomePage", actions: []}
            })
            readonly property var entry: pages[root.controller.page] || {name: root.controller.page, actions: []}
            pageName: entry.name
            actions: entry.actions
        }
    }
}
