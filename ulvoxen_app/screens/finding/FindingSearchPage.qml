// Searching for one trusted contact's phone: the name, the error with Retry,
// the status, the Bluetooth signal's band and trend, the distance when
// ultra-wideband ranges, the main button (search or stop), the sound on the
// contact's phone, "Leave beacon mode" for the owner's beacon, the sound and
// vibration that follow the signal, and the outdoor-use warning. What shows
// and what is enabled is FindingSearchController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Finding

FindingPageScaffold {
    id: page
    objectName: "findingSearchPage"
    property string peer
    property string displayName
    readonly property var t: search.texts
    title: t.title
    showBack: true
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    FindingSearchController {
        id: search
        objectName: "findingSearchController"
        view: page
        peer: page.peer
        displayName: page.displayName
    }
    RouteLeaver {
        id: leaver
    }
    Component.onDestruction: search.closing()

    Label {
        objectName: "findingSearchName"
        Layout.fillWidth: true
        text: Nicknames.clean(search.name)
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        font.weight: Font.Medium
        wrapMode: Text.Wrap
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        id: failure
        objectName: "findingSearchError"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: text.length > 0
        text: search.error
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    LiveRegion {
        target: failure
        text: search.error
    }
    KitButton {
        objectName: "finding-search-retry"
        variant: "text"
        iconName: "refresh"
        wraps: true
        visible: search.canRetry
        text: page.t.retry
        onClicked: search.retry()
    }
    Label {
        id: statusLine
        objectName: "findingSearchStatus"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: text.length > 0
        text: search.status
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: statusLine
        text: search.status
    }
    ColumnLayout {
        id: signalGroup
        objectName: "findingSearchSignal"
        Layout.fillWidth: true
        Layout.topMargin: 16
        visible: search.signalShown
        Accessible.role: Accessible.Grouping
        Accessible.name: page.t.signalLabel + " " + (search.band.length > 0 ? search.band + " " + search.trend
                                                                          : page.t.waiting)
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            Label {
                id: signalLabel
                text: page.t.signalLabel
                Accessible.ignored: true
            }
            Label {
                objectName: "findingSearchBand"
                Layout.fillWidth: true
                text: search.band.length > 0 ? search.band : page.t.waiting
                font.pixelSize: search.band.length > 0 ? Math.round(28 * AppTheme.textScale) : signalLabel.font.pixelSize
                font.weight: search.band.length > 0 ? Font.Medium : Font.Normal
                wrapMode: Text.Wrap
                Accessible.ignored: true
            }
        }
        Label {
            objectName: "findingSearchTrend"
            Layout.fillWidth: true
            visible: search.trend.length > 0
            text: search.trend
            wrapMode: Text.Wrap
            Accessible.ignored: true
        }
    }
    LiveRegion {
        target: signalGroup
        text: signalGroup.Accessible.name
    }
    ColumnLayout {
        objectName: "findingSearchPrecise"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: search.distance.length > 0
        Label {
            Layout.fillWidth: true
            text: page.t.preciseTitle
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Label {
            Layout.fillWidth: true
            text: page.t.experimental
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        Label {
            objectName: "findingSearchDistance"
            text: search.distance
            font.pixelSize: Math.round(28 * AppTheme.textScale)
            Accessible.name: text
        }
    }
    KitButton {
        objectName: search.searching ? "finding-stop" : "finding-start"
        Layout.fillWidth: true
        Layout.topMargin: 16
        wraps: true
        iconName: search.searching ? "stop" : "search"
        busy: search.busy
        enabled: search.searching ? search.canStop : search.canStart
        text: search.searching ? page.t.stop : page.t.start
        onClicked: search.searching ? search.stop() : search.start()
    }
    KitButton {
        objectName: "finding-ring"
        Layout.fillWidth: true
        Layout.topMargin: 8
        wraps: true
        variant: "outlined"
        iconName: search.ringRemembered ? "stop" : "notifications"
        visible: search.ringShown
        enabled: search.canRing
        text: search.ringRemembered ? page.t.stopRing : page.t.ring
        onClicked: search.ringRemembered ? search.stopRing() : search.ring()
    }
    Label {
        objectName: "findingSearchKeepOpen"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: search.searching
        text: page.t.keepOpen
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    KitButton {
        objectName: "finding-search-beacon-exit"
        variant: "text"
        wraps: true
        iconName: "power_settings_new"
        visible: search.beacon
        text: page.t.beaconExit
        onClicked: search.openBeaconExit()
    }
    ExpansionTile {
        objectName: "findingSearchFeedback"
        Layout.fillWidth: true
        visible: search.searching
        title: page.t.feedbackTitle
        leadingIcon: "audiotrack"
        Label {
            Layout.fillWidth: true
            text: page.t.feedbackHint
            wrapMode: Text.Wrap
            Accessible.name: text
        }
        SwitchTile {
            objectName: "finding-feedback-sound"
            Layout.fillWidth: true
            title: page.t.sound
            switchedOn: search.sound
            changeable: search.feedbackEnabled
            onToggledTo: (value) => search.chooseSound(value)
        }
        SwitchTile {
            objectName: "finding-feedback-haptic"
            Layout.fillWidth: true
            title: page.t.haptic
            switchedOn: search.haptic
            changeable: search.feedbackEnabled
            onToggledTo: (value) => search.chooseHaptic(value)
        }
    }
    Label {
        objectName: "findingSearchOutdoorSummary"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: page.t.outdoorSummary
        wrapMode: Text.Wrap
        Accessible.name: text
    }
    ExpansionTile {
        objectName: "findingSearchOutdoor"
        Layout.fillWidth: true
        title: page.t.outdoorTitle
        leadingIcon: "landscape"
        Label {
            Layout.fillWidth: true
            text: page.t.outdoorDetails
            wrapMode: Text.Wrap
            Accessible.name: text
        }
    }
}
