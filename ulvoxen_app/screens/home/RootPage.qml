// The root screen: the page the controller's decision names. The pages it
// chooses between belong to their own screens; until they exist, each is a
// placeholder naming itself, with the actions the root needs from it.
import QtQuick
import QtQuick.Controls

Item {
    id: root
    objectName: "rootPage"
    required property QtObject controller

    Loader {
        id: content
        objectName: "rootContent"
        anchors.fill: parent
        sourceComponent: root.controller.page === "spinner" ? spinner : placeholder
    }

    Component {
        id: spinner
        Page {
            objectName: "rootSpinner"
            BusyIndicator {
                anchors.centerIn: parent
                running: true
            }
        }
    }

    Component {
        id: placeholder
        PlaceholderPage {
            readonly property var pages: ({
                beaconHome: {name: "BeaconHomePage", actions: []},
                welcome: {name: "Welcome", actions: [{key: "welcomeStart", label: "Start", run: () => root.controller.acknowledgeWelcome()}]},
                ageGate: {name: "AgeGatePage", actions: []},
                community: {name: "CommunityPage", actions: []},
                profileMigration: {name: "ProfileMigrationPage", actions: []},
                home: {name: "Devices", actions: []},
                initialProfileFlow: {name: "InitialProfileFlow", actions: [
                    {key: "flowBack", label: "Back", run: () => root.controller.backFlow()},
                    {key: "flowAdvance", label: "Next", run: () => root.controller.advanceFlow()},
                    {key: "flowFinish", label: "Finish", run: () => root.controller.finishFlow()}]}
            })
            readonly property var entry: pages[root.controller.page] || {name: root.controller.page, actions: []}
            pageName: entry.name
            detail: root.controller.page === "initialProfileFlow"
                    ? (root.controller.flowAdvanced ? "step 2" : "step 1")
                    : (root.controller.page === "ageGate" && root.controller.onboarding ? "onboarding" : "")
            actions: entry.actions
        }
    }
}
