// The public area: the posts of the people around, the mutual-aid filter,
// and the composer through which the user publishes. A page of its own with
// a title bar when opened for a post (`postId`, scrolled into view once),
// or the "Messages" section of the around-me page (`embedded`).
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Area

Page {
    id: page
    objectName: "publicAreaPage"
    // Back leaves through the navigator, which then knows the page is gone
    // and makes the one under it current again.
    RouteLeaver { id: route }
    property bool embedded: false
    property bool compact: false
    property string postId
    // On screen: the around-me page clears it while another section shows.
    property bool active: true
    readonly property QtObject controller: area
    readonly property bool collapsedLayout: compact
    readonly property var t: area.texts
    title: t.title || ""
    Accessible.name: title
    background: Rectangle { color: AppTheme.pageBackground }

    PublicAreaController {
        id: area
        objectName: "publicAreaController"
        postId: page.postId
        active: page.active
        onPublished: (text) => { if (composer.text === text) composer.clear() }
        onScrollToEnd: Qt.callLater(() => list.positionViewAtEnd())
        onReveal: (row) => Qt.callLater(() => list.positionViewAtIndex(row, ListView.Contain))
        onConfirmationChanged: if (area.confirming) confirmDialog.open()
        onReportRequested: (content) => {
            reportDialog.content = content
            reportDialog.open()
        }
    }

    header: TopBar {
        visible: !page.embedded && !page.collapsedLayout
        height: visible ? implicitHeight : 0
        title: page.title
        showBack: true
        backLabel: page.t.back || ""
        onBack: route.leave()
        KitIconButton {
            objectName: "area-sos"
            label: page.t.sos || ""
            iconName: "sos"
            color: AppTheme.error
            onClicked: area.openSos()
        }
        KitIconButton {
            objectName: "area-community"
            label: page.t.community || ""
            iconName: "shield"
            onClicked: area.openCommunity()
        }
        KitIconButton {
            objectName: "area-always-translate"
            visible: area.showAlwaysTranslate
            label: page.t.translationAlways || ""
            iconName: "translate"
            onClicked: area.changeTranslation()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        ListView {
            id: list
            objectName: "area-posts"
            // At most 900 wide, centred.
            Layout.fillWidth: true
            Layout.maximumWidth: 932
            Layout.alignment: Qt.AlignHCenter
            Layout.fillHeight: true
            clip: true
            model: area.posts
            spacing: 8
            readonly property real sideMargin: 16
            header: ColumnLayout {
                x: list.sideMargin
                width: list.width - 2 * list.sideMargin
                spacing: 8
                Item { Layout.preferredHeight: 8 }
                // Without the title bar its "Always translate" is a tile.
                KitButton {
                    objectName: "area-always-translate-tile"
                    visible: area.showAlwaysTranslate && (page.embedded || page.collapsedLayout)
                    variant: "tonal"
                    iconName: "translate"
                    text: page.t.translationAlways || ""
                    onClicked: area.changeTranslation()
                }
                Chip {
                    objectName: "aid-filter"
                    visible: area.showAidFilter
                    text: page.t.aidFilter || ""
                    selected: area.aidOnly
                    onClicked: area.aidOnly = !area.aidOnly
                }
                KitButton {
                    objectName: "aid-create"
                    visible: area.showAidCreate
                    variant: "tonal"
                    iconName: "add"
                    text: page.t.aidCreate || ""
                    enabled: area.aidCreateEnabled
                    onClicked: area.openAidComposer()
                }
                Label {
                    objectName: "area-in-person-hint"
                    Layout.fillWidth: true
                    visible: area.showInPersonHint
                    text: page.t.inPersonHint || ""
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                }
                KitButton {
                    objectName: "area-invisible"
                    visible: area.showInvisible
                    variant: "text"
                    iconName: "visibility_off"
                    wraps: true
                    text: page.t.invisible || ""
                }
                ColumnLayout {
                    objectName: "area-empty"
                    Layout.fillWidth: true
                    visible: list.count === 0
                    Icon {
                        Layout.alignment: Qt.AlignHCenter
                        name: "radar"
                        color: AppTheme.onSurfaceVariant
                        Accessible.ignored: true
                    }
                    Label {
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        text: area.emptyText
                        wrapMode: Text.Wrap
                        color: AppTheme.onSurfaceVariant
                    }
                }
            }
            delegate: AreaPostCard {
                x: list.sideMargin
                width: list.width - 2 * list.sideMargin
                texts: page.t
                onShowAgain: area.showAgain(row.id)
                onChosen: (entry) => area.act(row.id, entry)
                onReply: area.reply(row.id)
                onVoice: area.openVoice(row.id)
            }
            footer: ColumnLayout {
                x: list.sideMargin
                width: list.width - 2 * list.sideMargin
                spacing: 8
                Item { Layout.preferredHeight: 4 }
                Label {
                    objectName: "area-audience"
                    Layout.fillWidth: true
                    visible: area.showAudience
                    text: area.audienceText
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    objectName: "area-error"
                    Layout.fillWidth: true
                    visible: area.errorText.length > 0
                    text: area.errorText
                    wrapMode: Text.Wrap
                    color: AppTheme.error
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Item { Layout.preferredHeight: 8 }
            }
        }

        KitButton {
            objectName: "area-reach"
            Layout.alignment: Qt.AlignHCenter
            // Read with the page's parts, so that it follows their changes.
            visible: area.showAudience && area.reachButtonShown(page.collapsedLayout, page.height)
            variant: "text"
            iconName: "expand_more"
            text: area.reachLabel
            enabled: !area.busy
            ToolTip.visible: hovered
            ToolTip.text: area.reachLabel
            onClicked: options.open()
        }
        RowLayout {
            objectName: "area-composer-row"
            Layout.fillWidth: true
            Layout.maximumWidth: 900
            Layout.alignment: Qt.AlignHCenter
            Layout.margins: 8
            visible: area.showComposer
            KitIconButton {
                objectName: "area-publish-options"
                label: page.t.options || ""
                iconName: "tune"
                enabled: !area.busy
                onClicked: options.open()
            }
            KitIconButton {
                objectName: "area-express"
                label: page.t.express || ""
                iconName: "bolt"
                enabled: area.sendEnabled
                onClicked: area.openExpress()
            }
            TextArea {
                id: composer
                objectName: "area-composer"
                Layout.fillWidth: true
                placeholderText: page.t.composerHint || ""
                wrapMode: TextEdit.Wrap
                Accessible.name: placeholderText
            }
            KitIconButton {
                objectName: "area-send"
                label: page.t.send || ""
                iconName: area.publishing ? "hourglass_empty" : "send"
                enabled: area.sendEnabled && composer.text.trim().length > 0
                onClicked: area.send(composer.text)
            }
        }
    }

    AreaConfirmDialog {
        id: confirmDialog
        title: area.confirmTitle
        body: area.confirmText
        cancelText: page.t.cancel || ""
        continueText: page.t["continue"] || ""
        onAnswer: (continued) => area.answerConfirmation(continued)
    }

    KitDialog {
        id: options
        objectName: "area-options"
        title: page.t.options || ""
        ColumnLayout {
            width: options.availableWidth
            spacing: 4
            Repeater {
                model: area.reachLabels
                RadioButton {
                    required property var modelData
                    required property int index
                    objectName: "area-reach-" + index
                    Layout.fillWidth: true
                    text: modelData
                    checked: area.reach === index
                    Accessible.name: text
                    onClicked: {
                        area.setReach(index)
                        options.close()
                    }
                }
            }
            Label {
                Layout.fillWidth: true
                text: area.audienceText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            KitButton {
                objectName: "area-options-aid"
                Layout.fillWidth: true
                variant: "text"
                iconName: "volunteer_activism"
                text: page.t.aidCreate || ""
                enabled: area.aidCreateEnabled
                onClicked: {
                    options.close()
                    area.openAidComposer()
                }
            }
            KitButton {
                objectName: "area-options-talkie"
                Layout.fillWidth: true
                visible: area.showTalkie
                variant: "text"
                iconName: "mic"
                text: page.t.talkie || ""
                onClicked: {
                    options.close()
                    area.openTalkie()
                }
            }
            KitButton {
                objectName: "area-options-alert"
                Layout.fillWidth: true
                variant: "errorText"
                iconName: "warning"
                text: page.t.sendAlert || ""
                enabled: area.sendEnabled && area.alertEnabled(composer.text)
                onClicked: {
                    options.close()
                    area.sendAlert(composer.text)
                }
            }
            ExpansionTile {
                objectName: "area-public-hint"
                Layout.fillWidth: true
                title: page.t.publicHint || ""
                Label {
                    Layout.fillWidth: true
                    text: page.t.intro || ""
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                }
            }
            // Last among the options, only while a public live video may start.
            KitButton {
                objectName: "area-options-live-video"
                Layout.fillWidth: true
                visible: area.showLiveVideoStart
                variant: "text"
                iconName: "videocam"
                text: page.t.liveVideoStart || ""
                onClicked: {
                    options.close()
                    area.openLiveVideo()
                }
            }
        }
    }

    ContentReportDialog { id: reportDialog }
}
