// The sociable mode card: the switch, the state of the stored choice
// (saving, failed, not possible yet) with "Retry", and a short explanation.
// It shows nothing without a current sociable runtime or while contacts are
// restricted.
//
// An owner that keeps the choice itself sets `value`, `ownChange` and
// `ownRetry` and hears `changeRequested` and `retryRequested`; children
// given to the tile are placed right under the switch.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

Item {
    id: tile
    property alias active: tileState.active
    // The owner's own currency check; the tile acts only while it holds.
    property alias holds: tileState.holds
    // Shown on the switch instead of the stored choice when given.
    property alias value: tileState.value
    property alias ownChange: tileState.ownChange
    property alias ownRetry: tileState.ownRetry
    readonly property QtObject controller: tileState
    default property alias extra: extraColumn.data
    signal changeRequested(bool value)
    signal retryRequested()

    implicitWidth: card.implicitWidth + 16
    // Nothing at all while there is nothing to show.
    implicitHeight: tileState.shown ? card.implicitHeight + 16 : 0

    SociableModeTileState {
        id: tileState
        onChangeRequested: (value) => tile.changeRequested(value)
        onRetryRequested: tile.retryRequested()
    }

    Card {
        id: card
        visible: tileState.shown
        x: 8
        y: 8
        width: tile.width - 16
        padding: 0
        spacing: 0

        SwitchTile {
            objectName: tile.objectName.length > 0 ? tile.objectName + "-switch" : "sociableModeSwitch"
            Layout.fillWidth: true
            title: tileState.titleText
            subtitle: tileState.hintText
            switchedOn: tileState.switchValue
            changeable: tileState.switchEnabled
            onToggledTo: (value) => tileState.change(value)
        }
        ColumnLayout {
            id: extraColumn
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: visibleChildren.length > 0
            spacing: 8
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 8

            Label {
                objectName: "sociableRecipientHint"
                Layout.fillWidth: true
                text: tileState.recipientText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
            ProgressBar {
                objectName: "sociableModeBusy"
                Layout.fillWidth: true
                visible: tileState.busy
                indeterminate: true
                Accessible.name: tileState.titleText
            }
            Label {
                id: savingLabel
                objectName: "sociableModeSaving"
                Layout.fillWidth: true
                visible: tileState.saving
                text: tileState.savingText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: savingLabel
                text: tileState.saving ? tileState.savingText : ""
            }
            Label {
                id: noticeLabel
                objectName: "sociableModeNotice"
                Layout.fillWidth: true
                visible: text.length > 0
                text: tileState.failed ? tileState.failureText : (tileState.unavailable ? tileState.unavailableText : "")
                color: tileState.failed ? AppTheme.error : AppTheme.onSurfaceVariant
                wrapMode: Text.Wrap
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            LiveRegion {
                target: noticeLabel
                text: noticeLabel.text
            }
            KitButton {
                objectName: "sociableModeRetry"
                visible: tileState.retryShown
                variant: "text"
                text: tileState.retryText
                enabled: tileState.retryEnabled
                onClicked: tileState.retry()
            }
        }
        ExpansionTile {
            objectName: "sociableModeLearnMore"
            Layout.fillWidth: true
            title: tileState.learnMoreText

            Label {
                objectName: "sociablePhotoHint"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                text: tileState.photoHintText
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
