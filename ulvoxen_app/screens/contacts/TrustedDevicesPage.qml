// The saved contacts: the recognition lifetime hint (or the empty state),
// then per contact its name, its verification state, for a verified contact
// the recognition switch, and "Untrust" or "Reset pairing". Rows and texts
// are TrustedDevicesController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Contacts

SocialProfileScaffold {
    id: page
    objectName: "trustedDevicesPage"
    required property TrustedDevicesController controller
    readonly property var t: controller.texts
    title: t.title
    showBack: true
    backLabel: t.back
    onBack: page.controller.closeRequested()

    Label {
        objectName: "recognitionLifetimeHint"
        Layout.fillWidth: true
        Layout.bottomMargin: 16
        visible: !page.controller.empty
        text: page.t.lifetimeHint
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ColumnLayout {
        objectName: "contactsEmpty"
        Layout.fillWidth: true
        Layout.topMargin: 32
        visible: page.controller.empty
        spacing: 8
        Icon {
            Layout.alignment: Qt.AlignHCenter
            name: "people"
            size: 56
            color: AppTheme.onSurfaceVariant
        }
        Label {
            objectName: "contactsEmptyTitle"
            Layout.fillWidth: true
            text: page.t.emptyTitle
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: Math.round(22 * AppTheme.textScale)
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            objectName: "contactsEmptyHint"
            Layout.fillWidth: true
            text: page.t.emptyHint
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    Repeater {
        model: page.controller.rows
        delegate: ColumnLayout {
            id: contact
            required property var modelData
            required property int index
            objectName: "trusted-" + modelData.id
            Layout.fillWidth: true
            Layout.topMargin: index === 0 ? 0 : 16
            spacing: 4
            NicknameText {
                objectName: "trustedName-" + contact.modelData.id
                Layout.fillWidth: true
                nickname: contact.modelData.nickname
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(16 * AppTheme.textScale)
                font.weight: Font.Medium
                color: AppTheme.onSurface
            }
            Label {
                objectName: "trustedStatus-" + contact.modelData.id
                Layout.fillWidth: true
                text: contact.modelData.status
                wrapMode: Text.Wrap
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
            SwitchTile {
                objectName: "recognition-" + contact.modelData.id
                Layout.fillWidth: true
                visible: contact.modelData.verified
                title: page.t.recognition
                switchedOn: contact.modelData.switchOn
                changeable: !contact.modelData.busy
                onToggledTo: (value) => page.controller.setRecognition(contact.modelData.id, value)
            }
            KitButton {
                objectName: "reset-" + contact.modelData.id
                variant: "text"
                text: contact.modelData.resetText
                enabled: !contact.modelData.busy
                Accessible.description: contact.modelData.nickname
                onClicked: page.controller.reset(contact.modelData.id)
            }
        }
    }
}
