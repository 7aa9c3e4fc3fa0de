// The area tab: People, Messages and Board behind a section switcher. The
// sections are built once and keep their state; a restricted profile has
// no board. The switcher leaves while the keyboard is up.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People
import Ulvoxen.Area

Item {
    id: aroundMe
    objectName: "aroundMePage"
    property bool keyboardVisible: false
    property bool active: true
    property string renewalName
    // The Bitchat people heard nearby, given by the host: they are the
    // Bitchat screens'.
    property Component bitchatPeople: null
    // 0 people, 1 messages, 2 board.
    property int section: 0
    readonly property QtObject area: messages.controller
    readonly property bool restricted: area.restricted
    readonly property int shownSection: restricted && section === 2 ? 0 : section
    readonly property var t: area.texts
    readonly property var sectionLabels: {
        const labels = [{ label: t.people || "", tooltip: "" }, { label: t.messages || "", tooltip: "" }]
        if (!restricted) labels.push({ label: t.board || "", tooltip: "" })
        return labels
    }
    // The widest label at the text scale (the large label style held at 32
    // pixels), with its padding, once per segment.
    readonly property real labelScale: Math.min(AppTheme.textScale, 32 / 14)
    // The people filters follow the switcher while People is shown.
    readonly property bool filtersShown: !restricted && shownSection === 0
    readonly property bool filtersActive: peopleFilters.status !== "all" || peopleFilters.type !== "all"
                                          || peopleFilters.genders.length > 0
    readonly property real neededWidth: {
        let widest = 0
        for (const entry of sectionLabels)
            widest = Math.max(widest, metrics.advanceWidth(entry.label))
        return (widest + 24) * sectionLabels.length + (filtersShown ? 96 : 0)
    }
    readonly property bool wideLandscape: width >= 600 && width > height
    readonly property bool vertical: !wideLandscape && width - 16 < neededWidth
    function choose(index) {
        // The keyboard closes before the section changes.
        aroundMe.forceActiveFocus()
        aroundMe.section = index
    }
    FilterModalController { id: peopleFilters }
    FilterModal { id: filterSheet }
    component PeopleFilters: Row {
        visible: aroundMe.filtersShown
        KitIconButton {
            objectName: "area-people-reset"
            visible: aroundMe.filtersActive
            label: peopleFilters.texts.reset || ""
            iconName: "filter_alt_off"
            onClicked: peopleFilters.reset()
        }
        KitIconButton {
            objectName: "area-people-filters"
            label: peopleFilters.texts.title || ""
            iconName: "tune"
            onClicked: filterSheet.open()
        }
    }
    FontMetrics {
        id: metrics
        font.pixelSize: Math.round(14 * aroundMe.labelScale)
    }
    Accessible.name: t.title || ""

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        RowLayout {
            Layout.fillWidth: true
            // The segments at most 600 pixels wide, centred with the filters.
            Layout.maximumWidth: 600 + (aroundMe.filtersShown ? filterRow.implicitWidth + spacing : 0)
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 8
            visible: !aroundMe.keyboardVisible && !aroundMe.vertical
            SegmentedButton {
                id: sections
                objectName: "area-sections"
                Layout.fillWidth: true
                current: aroundMe.shownSection
                model: aroundMe.sectionLabels
                onChosen: (index) => aroundMe.choose(index)
            }
            PeopleFilters {
                id: filterRow
                objectName: "area-people-filter-row"
            }
        }
        // Narrow with large text: the segments stack.
        Column {
            objectName: "area-sections-vertical"
            Layout.fillWidth: true
            Layout.margins: 8
            visible: !aroundMe.keyboardVisible && aroundMe.vertical
            Repeater {
                model: aroundMe.sectionLabels
                KitButton {
                    required property var modelData
                    required property int index
                    width: parent.width
                    variant: aroundMe.shownSection === index ? "tonal" : "text"
                    text: modelData.label
                    checkable: true
                    checked: aroundMe.shownSection === index
                    onToggled: checked = Qt.binding(() => aroundMe.shownSection === index)
                    onClicked: aroundMe.choose(index)
                }
            }
            // Below the stacked segments, at the end.
            PeopleFilters {
                objectName: "area-people-filter-column"
                anchors.right: LayoutMirroring.enabled ? undefined : parent.right
                anchors.left: LayoutMirroring.enabled ? parent.left : undefined
            }
        }
        Label {
            objectName: "area-choose-nearby"
            Layout.fillWidth: true
            visible: aroundMe.active && !aroundMe.restricted && aroundMe.shownSection === 0
                     && aroundMe.renewalName.length > 0 && !aroundMe.keyboardVisible
            text: visible ? aroundMe.area.chooseNearbyText(aroundMe.renewalName) : ""
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        StackLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            currentIndex: aroundMe.shownSection
            Item {
                Label {
                    anchors.centerIn: parent
                    width: Math.min(parent.width - 32, 600)
                    visible: aroundMe.restricted
                    text: aroundMe.t.inPersonHint || ""
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.onSurfaceVariant
                }
                ConversationList {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: Math.min(parent.width, 900)
                    height: parent.height
                    visible: !aroundMe.restricted
                    peopleMode: true
                    active: aroundMe.active && aroundMe.shownSection === 0
                    bitchatPeople: aroundMe.bitchatPeople
                }
            }
            PublicAreaPage {
                id: messages
                embedded: true
                compact: aroundMe.keyboardVisible
                active: aroundMe.active && aroundMe.shownSection === 1
            }
            NoticeBoardPage {
                active: aroundMe.active && aroundMe.shownSection === 2
            }
        }
    }
}
