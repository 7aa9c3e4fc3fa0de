// The card of one pending connection request: its title row, the code of a
// verification, the explanation, the introducer and note, the failure and
// waiting lines and the answer area. Every text and which buttons show come
// from PairingCardController; the conversation actions stack into
// full-width buttons when their row no longer fits.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

Card {
    id: card
    objectName: "pairingCard"
    property alias request: pairing.request
    property alias scope: pairing.scope
    property alias showCode: pairing.showCode
    property alias showActions: pairing.showActions
    property alias showHeader: pairing.showHeader
    property alias explanation: pairing.explanation
    property alias introducer: pairing.introducer
    property alias introductionNote: pairing.introductionNote
    readonly property QtObject controller: pairing
    spacing: 0

    PairingCardController { id: pairing }

    RowLayout {
        visible: pairing.showHeader
        Layout.fillWidth: true
        spacing: 8
        SocialAvatar {
            visible: pairing.avatarShown
            name: pairing.name
            radiusSize: 20
            Accessible.ignored: true
        }
        Label {
            objectName: "pairingTitle"
            Layout.fillWidth: true
            text: pairing.title
            wrapMode: Text.Wrap
            maximumLineCount: pairing.titleLines > 0 ? pairing.titleLines : 1000
            elide: Text.ElideRight
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.Medium
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
    }
    Item { implicitHeight: 8 }
    TextEdit {
        objectName: "pairingCode"
        visible: pairing.codeShown
        Layout.fillWidth: true
        Layout.minimumHeight: 48
        readOnly: true
        selectByMouse: true
        text: pairing.codeText
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        font.pixelSize: Math.round(28 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: pairing.code
    }
    Item { implicitHeight: 8 }
    Label {
        objectName: "pairingExplanation"
        visible: pairing.explanationShown
        Layout.fillWidth: true
        text: pairing.explanationText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.onSurfaceVariant
    }
    Label {
        objectName: "pairingIntroducedBy"
        visible: text.length > 0
        Layout.fillWidth: true
        text: pairing.introducedText
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
    }
    Label {
        objectName: "pairingNote"
        visible: text.length > 0
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: pairing.noteText
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
    }
    Label {
        objectName: "pairingFailure"
        visible: pairing.failed
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: pairing.failureText
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Label {
        objectName: "pairingWaitingLine"
        visible: !pairing.showActions && pairing.busy
        Layout.fillWidth: true
        text: pairing.waitingText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    Item { implicitHeight: 12 }

    // The conversation actions: Block, Ignore (or Reject) and Chat (or
    // Accept), in a row at the end or stacked across the width.
    Grid {
        id: actions
        objectName: "conversationActions"
        visible: pairing.showActions && pairing.conversationActions
        // The labels are read first, so that the binding follows them too.
        readonly property bool stacked: (pairing.blockLabel, pairing.rejectLabel, pairing.acceptLabel,
                                         pairing.actionsStacked(card.width - 2 * card.padding, AppTheme.textScale))
        readonly property real fullWidth: card.width - 2 * card.padding
        // A row at the end, or a column across the width.
        Layout.fillWidth: stacked
        Layout.alignment: Qt.AlignRight
        columns: stacked ? 1 : 3
        spacing: 8
        KitButton {
            objectName: "conversation-block"
            visible: pairing.blockShown
            variant: "text"
            text: pairing.blockLabel
            width: actions.stacked ? actions.fullWidth : implicitWidth
            onClicked: pairing.run("block")
        }
        KitButton {
            objectName: "conversation-reject"
            variant: "text"
            text: pairing.rejectLabel
            width: actions.stacked ? actions.fullWidth : implicitWidth
            onClicked: pairing.run("reject")
        }
        ConsentAction {
            objectName: "conversation-accept"
            text: pairing.acceptLabel
            expanded: actions.stacked
            running: pairing.busy
            width: actions.stacked ? actions.fullWidth : Math.min(implicitWidth, 400)
            onClicked: pairing.run("accept")
        }
    }

    ColumnLayout {
        objectName: "pairingAnswers"
        visible: pairing.showActions && !pairing.conversationActions
        Layout.fillWidth: true
        spacing: 0
        Label {
            objectName: "pairingWaiting"
            visible: pairing.waiting
            Layout.fillWidth: true
            text: pairing.waitingText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        ConsentAction {
            objectName: "pairing-chat"
            visible: pairing.chat
            Layout.alignment: Qt.AlignHCenter
            text: pairing.chatLabel
            running: pairing.busy
            onClicked: pairing.run("accept")
        }
        Item { implicitHeight: 8 }
        Flow {
            Layout.fillWidth: true
            layoutDirection: Qt.RightToLeft
            spacing: 12
            Repeater {
                // Right to left, so the last button of the row ends it.
                model: pairing.rowButtons.slice().reverse()
                KitButton {
                    required property var modelData
                    objectName: modelData.key
                    variant: modelData.variant
                    text: modelData.label
                    onClicked: pairing.run(modelData.action)
                }
            }
        }
    }

    ExpansionTile {
        objectName: "pairingWhy"
        visible: pairing.whyShown
        Layout.fillWidth: true
        title: pairing.whyTitle
        Label {
            Layout.fillWidth: true
            text: pairing.explanationText
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
        }
    }
}
