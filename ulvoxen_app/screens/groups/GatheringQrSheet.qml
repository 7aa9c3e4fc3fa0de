// A gathering's QR sheet: the title, the code while its invitation is
// current with the hint under it, "Approve each arrival", the people
// waiting (Accept and Ignore, or only Ignore with the waiting line for one
// the owner admits), the failure line and "Reset QR code". What shows is
// GatheringQrController's; the offer opens after the sheet's first frame.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

BottomSheet {
    id: sheet
    objectName: "gatheringQrSheet"
    required property GatheringQrController controller
    property var routeResult
    readonly property var t: controller.texts
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    Component.onCompleted: Qt.callLater(() => { if (sheet.controller) sheet.controller.start() })

    contentItem: Flickable {
        id: scroll
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: column.implicitHeight
        contentWidth: width
        contentHeight: column.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: scroll.width
            spacing: 8
            Label {
                objectName: "gatheringQrTitle"
                Layout.fillWidth: true
                text: sheet.t.title
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            PortableQrView {
                objectName: "gatheringQrCode"
                Layout.alignment: Qt.AlignHCenter
                readonly property real available: (sheet.parent ? sheet.parent.height * 0.9 : 640) - 32
                Layout.preferredWidth: Math.min(scroll.width, available, 320)
                Layout.preferredHeight: Layout.preferredWidth
                visible: sheet.controller.showsQr
                text: sheet.controller.qrText
                description: sheet.t.qrDescription
            }
            Label {
                objectName: "gatheringQrHint"
                Layout.fillWidth: true
                visible: sheet.controller.showsQr
                text: sheet.t.hint
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            SwitchTile {
                objectName: "gatheringApproveArrivals"
                Layout.fillWidth: true
                title: sheet.t.approve
                switchedOn: sheet.controller.approve
                changeable: !sheet.controller.busy
                onToggledTo: (value) => sheet.controller.setApprove(value)
            }
            ExpansionTile {
                objectName: "gatheringArrivals"
                Layout.fillWidth: true
                visible: sheet.controller.arrivals.length > 0
                title: sheet.controller.arrivalsTitle
                expanded: true
                Repeater {
                    model: sheet.controller.arrivals
                    delegate: ColumnLayout {
                        required property var modelData
                        objectName: "gathering-arrival-" + modelData.id
                        Layout.fillWidth: true
                        spacing: 4
                        NicknameText {
                            Layout.fillWidth: true
                            nickname: modelData.name
                            elide: Text.ElideRight
                            font.pixelSize: Math.round(16 * AppTheme.textScale)
                            color: AppTheme.onSurface
                        }
                        Label {
                            objectName: "gathering-arrival-pending-" + modelData.id
                            Layout.fillWidth: true
                            visible: modelData.delegated
                            text: sheet.t.pending
                            wrapMode: Text.Wrap
                            font.pixelSize: Math.round(14 * AppTheme.textScale)
                            color: AppTheme.onSurfaceVariant
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                        }
                        Flow {
                            Layout.fillWidth: true
                            spacing: 8
                            KitButton {
                                objectName: "gathering-arrival-ignore-" + modelData.id
                                variant: "text"
                                text: sheet.t.ignore
                                onClicked: sheet.controller.answer(modelData.id, false)
                            }
                            KitButton {
                                objectName: "gathering-arrival-accept-" + modelData.id
                                visible: !modelData.delegated
                                text: sheet.t.accept
                                onClicked: sheet.controller.answer(modelData.id, true)
                            }
                        }
                    }
                }
            }
            Label {
                id: failure
                objectName: "gatheringQrFailure"
                Layout.fillWidth: true
                visible: text.length > 0
                text: sheet.controller.failure
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: failure
                text: sheet.controller.failure
            }
            KitButton {
                objectName: "gatheringResetCode"
                Layout.fillWidth: true
                text: sheet.t.reset
                busy: sheet.controller.busy
                enabled: !sheet.controller.busy
                onClicked: sheet.controller.reset()
            }
        }
    }
}
