// One message of a private group: the quote, the author, the SOS or safety
// heading, the express marker, the meeting-point title, the body (an
// attachment, a poll or the text with its bold mentions and translation),
// the reactions, the SOS author updates, the delayed note, the location and
// the footer with the time, the delivery state among the members and on
// desktop the actions button. Everything shown comes from one presentation
// worked out in C++; the host opens the actions sheet on actionsRequested.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Conversation
import Ulvoxen.Bubbles

Item {
    id: bubble
    objectName: "group-message-" + p.id
    required property var presentation
    // The poll card's and the attachment tile's models, the translation
    // controller: given by the host for the messages that have them.
    property var pollCard: null
    property var attachmentTile: null
    // The attachment row's model (GroupAttachmentRowModel): the picture of
    // a complete image file above the tile.
    property var attachmentPreview: null
    property var translation: null
    // The text item of the body: a gathering announcement's conversation
    // finds, scrolls to and marks read by it.
    readonly property Item anchorItem: bodyText
    signal actionsRequested()

    readonly property var p: presentation
    readonly property color background: p.colour === "own" ? AppTheme.primary
                                        : p.colour === "alert" ? AppTheme.errorContainer
                                        : AppTheme.surfaceContainerHigh
    readonly property color ink: p.colour === "own" ? AppTheme.onPrimary
                                 : p.colour === "alert" ? AppTheme.onErrorContainer
                                 : AppTheme.onSurface
    readonly property real maxWidth: Math.min(Math.max(width - 16, 0) * 0.85, 560)
    implicitWidth: parent ? parent.width : 360
    implicitHeight: body.implicitHeight + 8

    Rectangle {
        id: body
        objectName: "group-bubble-body"
        y: 4
        x: bubble.p.mine ? (bubble.mirrored ? 8 : bubble.width - width - 8)
                         : (bubble.mirrored ? bubble.width - width - 8 : 8)
        // A location's buttons are cut to the card: the bubble widens for
        // them first.
        width: Math.min(bubble.maxWidth, Math.max(content.implicitWidth, 140,
                                                  locationSurface.visible ? locationCard.actionsWidth + 2 * locationCard.x : 0)
                                         + 24)
        implicitHeight: content.implicitHeight + 20
        radius: 16
        color: bubble.background
        border.color: AppTheme.outlineVariant
        border.width: 1

        // Named by its message, so that each bubble (and its actions button,
        // which carries the same label in every bubble) is told apart.
        Accessible.role: Accessible.Grouping
        Accessible.name: bubble.p.summary
        Accessible.description: bubble.p.actionsLabel
        Accessible.onPressAction: bubble.actionsRequested()

        TapHandler {
            acceptedButtons: Qt.RightButton
            onTapped: bubble.actionsRequested()
        }
        TapHandler {
            onLongPressed: bubble.actionsRequested()
        }

        ColumnLayout {
            id: content
            x: 12
            y: 10
            width: body.width - 24
            spacing: 4

            QuotedMessage {
                objectName: "group-bubble-quote"
                Layout.fillWidth: true
                visible: bubble.p.hasQuote
                // An empty quote is no longer quotable: the preview then
                // says so.
                text: bubble.p.hasQuote && bubble.p.quote.length > 0 ? bubble.p.quote : undefined
            }
            NicknameText {
                objectName: "group-bubble-author"
                Layout.fillWidth: true
                visible: bubble.p.showsAuthor
                nickname: bubble.p.author
                color: bubble.p.authorInForeground ? bubble.ink : AppTheme.primary
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                font.weight: Font.DemiBold
            }
            RowLayout {
                objectName: "group-bubble-heading"
                visible: bubble.p.heading !== ""
                spacing: 6
                Icon {
                    name: bubble.p.heading === "sos" ? "warning" : "health_and_safety"
                    color: bubble.ink
                    size: Math.round(18 * AppTheme.textScale)
                }
                Label {
                    objectName: "group-bubble-heading-text"
                    text: bubble.p.headingText
                    color: bubble.ink
                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                    font.bold: true
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
            }
            ExpressMarker {
                objectName: "group-bubble-express"
                visible: bubble.p.express
                labelText: bubble.p.expressText
                markerColor: bubble.ink
            }
            Label {
                objectName: "group-bubble-meeting"
                visible: bubble.p.meeting
                text: bubble.p.meetingText
                color: bubble.ink
                font.bold: true
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Loader {
                objectName: "group-bubble-attachment"
                Layout.fillWidth: true
                active: bubble.p.body === "attachment" && bubble.attachmentTile !== null
                visible: active
                sourceComponent: ColumnLayout {
                    spacing: 6
                    PreviewImageItem {
                        objectName: "group-attachment-preview"
                        readonly property bool shown: bubble.attachmentPreview !== null
                                                      && bubble.attachmentPreview.hasPreview
                        visible: shown
                        Layout.fillWidth: true
                        Layout.preferredHeight: shown ? Math.min(320, width * bubble.attachmentPreview.previewAspect) : 0
                        image: shown ? bubble.attachmentPreview.previewImage : undefined
                        radius: 10
                        Accessible.role: Accessible.Graphic
                        Accessible.name: shown ? bubble.attachmentPreview.previewLabel : ""
                    }
                    GroupAttachmentTile {
                        Layout.fillWidth: true
                        model: bubble.attachmentTile
                        foreground: bubble.ink
                    }
                }
            }
            // The card's vote counts are text buttons in the primary colour:
            // on the user's own (primary) bubble the card stands on a
            // surface of its own.
            // As wide as the card asks, so that the bubble widens for it.
            Rectangle {
                Layout.fillWidth: true
                visible: poll.active
                implicitWidth: poll.implicitWidth + 2 * poll.x
                implicitHeight: poll.implicitHeight + (bubble.p.mine ? 16 : 0)
                radius: 12
                color: bubble.p.mine ? AppTheme.surfaceContainerLowest : "transparent"
                Loader {
                    id: poll
                    objectName: "group-bubble-poll"
                    x: bubble.p.mine ? 8 : 0
                    y: bubble.p.mine ? 8 : 0
                    width: parent.width - 2 * x
                    active: bubble.p.body === "poll" && bubble.pollCard !== null
                    visible: active
                    sourceComponent: GroupPollCard {
                        model: bubble.pollCard
                        foreground: bubble.p.mine ? AppTheme.onSurface : bubble.ink
                    }
                }
            }
            Loader {
                id: translated
                objectName: "group-bubble-translation"
                Layout.fillWidth: true
                active: bubble.p.body === "text" && bubble.p.translatable && bubble.translation !== null
                        && bubble.translation.mode !== "original"
                visible: active
                sourceComponent: TranslatedMessage {
                    controller: bubble.translation
                    text: bubble.p.bodyText
                    color: bubble.ink
                }
            }
            TextEdit {
                id: bodyText
                objectName: "group-bubble-text"
                Layout.fillWidth: true
                visible: bubble.p.body === "text" && !translated.active && bubble.p.bodyText.length > 0
                // An announcement's text is plain, so the conversation can
                // find and scroll to it as it stands.
                textFormat: bubble.p.plainAnnouncement ? TextEdit.PlainText : TextEdit.RichText
                text: bubble.p.plainAnnouncement ? bubble.p.bodyText : bubble.p.richText
                readOnly: true
                selectByMouse: bubble.p.selectable
                activeFocusOnPress: bubble.p.selectable
                wrapMode: TextEdit.Wrap
                color: bubble.ink
                selectionColor: AppTheme.outline
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: bubble.p.bodyText
            }
            MessageReactions {
                objectName: "group-bubble-reactions"
                Layout.fillWidth: true
                choices: bubble.p.reactions
                pending: bubble.p.reactionPending
                textColor: bubble.ink
            }
            Repeater {
                model: bubble.p.updates
                delegate: AuthorUpdateView {
                    required property var modelData
                    required property int index
                    objectName: "group-bubble-update-" + index
                    Layout.fillWidth: true
                    status: modelData.status
                    at: modelData.at
                    text: modelData.text
                    tint: bubble.ink
                }
            }
            Label {
                objectName: "group-bubble-delayed"
                Layout.fillWidth: true
                visible: bubble.p.delayedNote.length > 0
                text: bubble.p.delayedNote
                wrapMode: Text.Wrap
                color: bubble.ink
                font.pixelSize: Math.round(12 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            // Its open and copy buttons are text buttons in the primary
            // colour: on the user's own (primary) bubble the card stands on
            // a surface of its own, as the poll card does.
            Rectangle {
                id: locationSurface
                objectName: "group-bubble-location-surface"
                Layout.fillWidth: true
                visible: bubble.p.location.latitudeE7 !== undefined
                implicitHeight: locationCard.implicitHeight + (bubble.p.mine ? 16 : 0)
                radius: 12
                color: bubble.p.mine ? AppTheme.surfaceContainerLowest : "transparent"
                LocationPointCard {
                    id: locationCard
                    objectName: "group-bubble-location"
                    x: bubble.p.mine ? 8 : 0
                    y: bubble.p.mine ? 8 : 0
                    width: parent.width - 2 * x
                    maximumWidth: width
                    location: bubble.p.location
                    tint: bubble.p.mine ? AppTheme.onSurface : bubble.ink
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                // The delivery state goes under the time when both do not
                // fit on one line (large text, long labels).
                Flow {
                    id: footer
                    Layout.fillWidth: true
                    // As wide as both on one line: the bubble widens for the
                    // state before it wraps.
                    Layout.preferredWidth: time.implicitWidth
                                           + (status.visible ? spacing + status.implicitWidth : 0)
                    Layout.alignment: Qt.AlignVCenter
                    spacing: 6
                    Label {
                        id: time
                        objectName: "group-bubble-time"
                        text: bubble.p.timeText
                        color: bubble.ink
                        opacity: 0.8
                        font.pixelSize: Math.round(12 * AppTheme.textScale)
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                    Label {
                        id: status
                        objectName: "group-bubble-status"
                        visible: bubble.p.statusText.length > 0
                        width: Math.min(implicitWidth, footer.width)
                        text: bubble.p.statusText
                        wrapMode: Text.Wrap
                        color: bubble.ink
                        opacity: 0.8
                        font.pixelSize: Math.round(12 * AppTheme.textScale)
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                    }
                }
                KitIconButton {
                    objectName: "group-bubble-actions"
                    visible: bubble.p.actionButton
                    label: bubble.p.actionsLabel
                    Accessible.description: bubble.p.summary
                    iconName: "more_vert"
                    color: bubble.ink
                    onClicked: bubble.actionsRequested()
                }
            }
        }
    }

    readonly property bool mirrored: LayoutMirroring.enabled
}
