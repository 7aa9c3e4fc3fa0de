// The sheet of one language pack: its languages and size, the last failure
// (read out), then a progress mark while an operation runs, the mobile-data
// question, or the actions for an installed or a missing pack.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

BottomSheet {
    id: sheet
    objectName: "language-pack-sheet"
    required property LanguagePackSheetController controller
    property var routeResult

    Connections {
        target: sheet.controller
        function onCloseRequested() { sheet.close() }
    }

    contentItem: Flickable {
        id: scroll
        // A popup lives in the window's overlay, outside the root that
        // mirrors the layout for right-to-left languages.
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        implicitHeight: content.implicitHeight
        contentWidth: width
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        ColumnLayout {
            id: content
            width: scroll.width
            spacing: 12
            readonly property var texts: sheet.controller.texts

            Label {
                objectName: "pack-title"
                Layout.fillWidth: true
                text: sheet.controller.title
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(22 * AppTheme.textScale)
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Label {
                objectName: "pack-size"
                Layout.fillWidth: true
                text: sheet.controller.sizeText
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            Label {
                id: failure
                objectName: "pack-error"
                Layout.fillWidth: true
                visible: text.length > 0
                text: sheet.controller.errorText
                wrapMode: Text.Wrap
                color: AppTheme.error
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            LiveRegion {
                target: failure
                text: sheet.controller.errorText
            }
            ProgressRing {
                objectName: "pack-busy"
                Layout.alignment: Qt.AlignHCenter
                visible: sheet.controller.busy
            }
            // Asked when the download waits for Wi-Fi.
            ColumnLayout {
                Layout.fillWidth: true
                visible: !sheet.controller.busy && sheet.controller.needsWifi
                spacing: 8
                Label {
                    Layout.fillWidth: true
                    text: content.texts.needsWifi
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurface
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                KitButton {
                    objectName: "pack-mobile-data"
                    Layout.fillWidth: true
                    text: content.texts.useMobileData
                    onClicked: sheet.controller.download()
                }
                KitButton {
                    objectName: "pack-wifi-cancel"
                    Layout.fillWidth: true
                    variant: "text"
                    text: content.texts.cancel
                    onClicked: sheet.controller.cancelWifi()
                }
            }
            // An installed pack.
            ColumnLayout {
                Layout.fillWidth: true
                visible: !sheet.controller.busy && !sheet.controller.needsWifi && sheet.controller.installed
                spacing: 8
                KitButton {
                    objectName: "pack-share"
                    Layout.fillWidth: true
                    visible: sheet.controller.fits
                    text: content.texts.share
                    onClicked: sheet.controller.askOrShare()
                }
                Label {
                    Layout.fillWidth: true
                    visible: !sheet.controller.fits
                    text: content.texts.shareInApp
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                KitButton {
                    objectName: "pack-delete"
                    Layout.fillWidth: true
                    variant: "text"
                    text: content.texts.remove
                    onClicked: sheet.controller.remove()
                }
            }
            // A pack not installed here.
            ColumnLayout {
                Layout.fillWidth: true
                visible: !sheet.controller.busy && !sheet.controller.needsWifi && !sheet.controller.installed
                spacing: 8
                KitButton {
                    objectName: "pack-download"
                    Layout.fillWidth: true
                    text: content.texts.download
                    onClicked: sheet.controller.download()
                }
                Label {
                    Layout.fillWidth: true
                    text: sheet.controller.fits ? content.texts.friendHint : content.texts.shareInApp
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                KitButton {
                    objectName: "pack-ask"
                    Layout.fillWidth: true
                    visible: sheet.controller.fits
                    variant: "text"
                    text: content.texts.ask
                    onClicked: sheet.controller.askOrShare()
                }
            }
        }
    }
}
