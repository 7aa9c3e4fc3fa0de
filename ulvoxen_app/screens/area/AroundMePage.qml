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
    // 0 people, 1 messages, 2 board.
    property int section: 0
    readonly property QtObject area: messages.controller
    readonly property bool restricted: area.restricted
    readonly property int shownSection: restricted && section === 2 ? 0 : section
    readonly property var t: area.texts
    Accessible.name: t.title || ""

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        SegmentedButton {
            objectName: "area-sections"
            Layout.fillWidth: true
            Layout.maximumWidth: 600
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 8
            visible: !aroundMe.keyboardVisible
            current: aroundMe.shownSection
            model: {
                const labels = [{ label: aroundMe.t.people || "", tooltip: "" },
                                { label: aroundMe.t.messages || "", tooltip: "" }]
                if (!aroundMe.restricted) labels.push({ label: aroundMe.t.board || "", tooltip: "" })
                return labels
            }
            onChosen: (index) => {
                aroundMe.forceActiveFocus()
                aroundMe.section = index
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
                }
            }
            PublicAreaPage {
                id: messages
                embedded: true
                compact: aroundMe.keyboardVisible
            }
            NoticeBoardPage {
                active: aroundMe.active && aroundMe.shownSection === 2
            }
        }
    }
}
