// Joining a gathering: the hint, the protected users' hint while contacts
// are restricted, the invitation field, the picture buttons, the invalid or
// move-closer line, the waiting line and the join button. What is enabled
// and shown is GatheringJoinController's; the top bar grows to 72 and wraps
// its title to two lines at a large text scale.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

Page {
    id: page
    objectName: "gatheringJoinPage"
    // Back leaves through the navigator, which then knows the page is gone
    // and makes the one under it current again.
    RouteLeaver { id: route }
    required property GatheringJoinController controller
    readonly property var t: controller.texts
    title: t.title
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.name: title

    header: ToolBar {
        id: bar
        objectName: "gatheringFormBar"
        readonly property int tallHeight: page.controller.barHeight(AppTheme.textScale)
        implicitHeight: tallHeight > 0 ? tallHeight : Math.max(64, heading.implicitHeight + 16)
        background: Rectangle {
            color: AppTheme.surface
            Rectangle {
                anchors.bottom: parent.bottom
                width: parent.width
                height: 1
                color: AppTheme.outlineVariant
            }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 4
            KitIconButton {
                objectName: "topBarBack"
                iconName: "arrow_back"
                label: page.t.back
                color: AppTheme.onSurface
                onClicked: route.leave()
            }
            Label {
                id: heading
                objectName: "gatheringFormTitle"
                Layout.fillWidth: true
                Layout.fillHeight: bar.tallHeight > 0
                verticalAlignment: Text.AlignVCenter
                text: page.title
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                // At most two lines: the tall bar shrinks the title to fit
                // them, and what still does not fit ends in an ellipsis.
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                fontSizeMode: bar.tallHeight > 0 ? Text.VerticalFit : Text.FixedSize
                minimumPixelSize: 12
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
        }
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.DragAndOvershootBounds
        boundsMovement: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (body.width - width) / 2
            y: 16
            width: Math.min(body.width, 760) - 32
            spacing: 12

            Label {
                objectName: "gatheringJoinHint"
                Layout.fillWidth: true
                text: page.t.hint
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                objectName: "gatheringProtectedJoin"
                Layout.fillWidth: true
                visible: page.controller.restricted
                text: page.t.protectedJoin
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                Layout.fillWidth: true
                text: page.t.label
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: Font.Medium
                color: AppTheme.onSurface
                // The field carries it as its accessible name.
                Accessible.ignored: true
            }
            OutlinedTextField {
                id: field
                objectName: "gathering-invitation-input"
                Layout.fillWidth: true
                accessibleName: page.t.label
                text: page.controller.input
                enabled: !page.controller.busy
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                LayoutMirroring.enabled: false
                onEdited: page.controller.setInput(field.text)
            }
            Flow {
                Layout.fillWidth: true
                visible: page.controller.readsCamera || page.controller.readsGallery
                spacing: 8
                KitButton {
                    objectName: "gatheringJoinCamera"
                    visible: page.controller.readsCamera
                    variant: "outlined"
                    iconName: "photo_camera"
                    text: page.t.camera
                    enabled: !page.controller.busy
                    onClicked: page.controller.pickCamera()
                }
                KitButton {
                    objectName: "gatheringJoinGallery"
                    visible: page.controller.readsGallery
                    variant: "outlined"
                    iconName: "image"
                    text: page.t.gallery
                    enabled: !page.controller.busy
                    onClicked: page.controller.pickGallery()
                }
            }
            Label {
                id: notice
                objectName: "gatheringJoinNotice"
                Layout.fillWidth: true
                visible: text.length > 0
                text: page.controller.notice
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: notice
                text: page.controller.notice
            }
            Label {
                id: waiting
                objectName: "gatheringJoinPending"
                Layout.fillWidth: true
                visible: page.controller.pending
                text: page.t.pending
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: waiting
                text: page.controller.pending ? page.t.pending : ""
            }
            KitButton {
                objectName: "gatheringJoinSubmit"
                Layout.fillWidth: true
                Layout.topMargin: 4
                text: page.t.join
                busy: page.controller.busy
                enabled: page.controller.joinEnabled
                onClicked: page.controller.join()
            }
        }
    }
}
