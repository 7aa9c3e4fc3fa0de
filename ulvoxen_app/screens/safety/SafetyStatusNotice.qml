// The emergency tab's safety notice: nothing while the safety status holds
// no notice; otherwise a card with an information icon, the expiry or the
// unreachable sentence (announced when it changes) and a button that opens
// the notice dialog. SafetyNoticeCardController decides what shows.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Safety

Card {
    id: card
    objectName: "safetyStatusNotice"
    required property SafetyNoticeCardController controller
    visible: controller.shown

    RowLayout {
        Layout.fillWidth: true
        spacing: 12
        Icon {
            name: "info"
            size: 24
            color: AppTheme.primary
            Accessible.ignored: true
        }
        Label {
            objectName: "safetyStatusNoticeText"
            Layout.fillWidth: true
            text: card.controller.text
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurface
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitIconButton {
            objectName: "safetyStatusNoticeReview"
            label: card.controller.texts.review
            iconName: "chevron_right"
            onClicked: card.controller.review()
        }
    }
}
