// The contact card exchange: the user's filled contact details, each with a
// check box, a preview of the selection, the notice that the person can
// keep it, and the send button. The states and texts come from
// ContactCardSheetController; it asks to close once the card was sent.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bubbles

BottomSheet {
    id: sheet
    objectName: "contactCardSheet"
    required property ContactCardSheetController controller
    property var routeResult
    readonly property var t: controller.texts
    width: Math.min(parent ? parent.width : 560, 560)
    // Popups stay above pages: while the details page stands over the
    // sheet, the sheet steps aside and lets the page take the input.
    modal: !controller.covered
    opacity: controller.covered ? 0 : 1
    y: controller.covered ? (parent ? parent.height * 2 : 10000) : (parent ? parent.height - height : 0)
    enabled: !controller.covered
    closePolicy: controller.covered ? Popup.NoAutoClose : Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Component.onCompleted: Qt.callLater(() => { if (sheet.controller) sheet.controller.load() })

    Connections {
        target: sheet.controller
        function onCloseRequested() {
            sheet.routeResult = true
            sheet.close()
        }
    }

    contentItem: Flickable {
        id: scroll
        // A popup lives in the window's overlay, outside the root that
        // mirrors the layout for right-to-left languages.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: sheet.t.title
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(22 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.Heading
                    Accessible.name: text
                }
                KitIconButton {
                    objectName: "contactCardClose"
                    label: sheet.t.close
                    iconName: "close"
                    onClicked: sheet.close()
                }
            }
            ProgressRing {
                Layout.alignment: Qt.AlignHCenter
                visible: sheet.controller.state === "loading"
            }
            Label {
                objectName: "contactCardUnavailable"
                Layout.fillWidth: true
                visible: sheet.controller.state === "unavailable"
                text: sheet.t.unavailable
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "contactCardStorageError"
                Layout.fillWidth: true
                visible: sheet.controller.state === "storageError"
                text: sheet.t.storageError
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KitButton {
                objectName: "contactCardRetry"
                visible: sheet.controller.state === "storageError"
                text: sheet.t.retry
                onClicked: sheet.controller.load()
            }
            KitButton {
                objectName: "contactCardEdit"
                visible: sheet.controller.state === "empty"
                text: sheet.t.edit
                onClicked: sheet.controller.edit()
            }
            ColumnLayout {
                Layout.fillWidth: true
                visible: sheet.controller.state === "choosing"
                spacing: 8
                Repeater {
                    model: sheet.controller.fields
                    // A check delegate, whose own role is the check box: Qt
                    // 6.4 gives a control its own role once a screen reader
                    // connects, over the role a page sets.
                    delegate: CheckDelegate {
                        id: choice
                        required property var modelData
                        objectName: "contact-card-choice-" + modelData.key
                        Layout.fillWidth: true
                        enabled: !sheet.controller.sending
                        checked: modelData.selected
                        text: modelData.label
                        Accessible.name: modelData.label + ", " + modelData.value
                        onToggled: sheet.controller.select(modelData.key, checked)
                        // The texts beside the check box, which the style
                        // draws at the row's end edge.
                        contentItem: Item {
                            readonly property real indicatorSpace: choice.indicator ? choice.indicator.width + choice.spacing : 0
                            implicitHeight: texts.implicitHeight
                            ColumnLayout {
                                id: texts
                                x: choice.mirrored ? parent.indicatorSpace : 0
                                width: parent.width - parent.indicatorSpace
                                spacing: 2
                                Label {
                                    Layout.fillWidth: true
                                    text: choice.modelData.label
                                    color: AppTheme.onSurface
                                    wrapMode: Text.Wrap
                                    Accessible.ignored: true
                                }
                                Label {
                                    Layout.fillWidth: true
                                    text: choice.modelData.value
                                    color: AppTheme.onSurfaceVariant
                                    wrapMode: Text.Wrap
                                    LayoutMirroring.enabled: choice.modelData.leftToRight ? false : undefined
                                    horizontalAlignment: choice.modelData.leftToRight ? Text.AlignLeft : Text.AlignLeading
                                    Accessible.ignored: true
                                }
                            }
                        }
                    }
                }
                Card {
                    objectName: "contactCardPreview"
                    Layout.fillWidth: true
                    visible: sheet.controller.preview.length > 0
                    padding: 16
                    Label {
                        text: sheet.t.preview
                        font.weight: Font.Medium
                        color: AppTheme.onSurface
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    ContactCardDetails {
                        Layout.fillWidth: true
                        fields: sheet.controller.preview
                    }
                }
                Label {
                    Layout.fillWidth: true
                    text: sheet.t.hold
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Label {
                    id: announcement
                    objectName: "contactCardAnnouncement"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: sheet.controller.announcement
                    wrapMode: Text.Wrap
                    color: sheet.controller.failed ? AppTheme.error : AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                    LiveRegion {
                        target: announcement
                        text: announcement.text
                    }
                }
                KitButton {
                    objectName: "send-contact-card"
                    Layout.minimumWidth: 48
                    Layout.minimumHeight: 48
                    text: sheet.controller.sendLabel
                    enabled: sheet.controller.canSend
                    onClicked: sheet.controller.send()
                }
            }
        }
    }
}
