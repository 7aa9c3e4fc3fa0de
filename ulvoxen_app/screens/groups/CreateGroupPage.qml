// Creating a fixed group or a gathering: the name field with its counter,
// for a gathering who may join, the contacts to choose while members are
// required, what joining shares, the gathering's missing-input line and the
// submit button. What is enabled and shown is CreateGroupController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Groups

FindingPageScaffold {
    id: page
    objectName: "createGroupPage"
    // Back leaves through the navigator, which then knows the page is gone
    // and makes the one under it current again.
    RouteLeaver { id: route }
    required property CreateGroupController controller
    readonly property var t: controller.texts
    title: controller.title
    showBack: true
    backLabel: t.back
    onBack: route.leave()

    Label {
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        visible: page.controller.gathering
        text: page.t.groupName
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurface
        // The field carries it as its accessible name.
        Accessible.ignored: true
    }
    OutlinedTextField {
        id: field
        objectName: "group-name"
        Layout.fillWidth: true
        label: page.controller.gathering ? "" : page.t.groupName
        accessibleName: page.t.groupName
        text: page.controller.name
        helperText: field.text.length + "/" + page.controller.maximumLength
        maximumLength: page.controller.maximumLength
        enabled: !page.controller.creating
        onEdited: page.controller.setName(field.text)
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        visible: page.controller.gathering
        spacing: 0
        Label {
            Layout.fillWidth: true
            text: page.t.admission
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.Medium
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        RadioButton {
            id: gatheringOpenChoice
            objectName: "gatheringOpen"
            Layout.fillWidth: true
            // A choice too long for the row takes more lines, never an ellipsis.
            contentItem: Text {
                text: gatheringOpenChoice.text
                font: gatheringOpenChoice.font
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
                color: gatheringOpenChoice.enabled ? AppTheme.onSurface : AppTheme.onSurfaceVariant
                leftPadding: gatheringOpenChoice.indicator && !gatheringOpenChoice.mirrored ? gatheringOpenChoice.indicator.width + gatheringOpenChoice.spacing : 0
                rightPadding: gatheringOpenChoice.indicator && gatheringOpenChoice.mirrored ? gatheringOpenChoice.indicator.width + gatheringOpenChoice.spacing : 0
                Accessible.ignored: true
            }
            text: page.t.open
            checked: !page.controller.effectivelyClosed
            enabled: !page.controller.creating && !page.controller.restricted
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            Accessible.name: text
            onClicked: page.controller.setClosed(false)
        }
        RadioButton {
            id: gatheringClosedChoice
            objectName: "gatheringClosed"
            Layout.fillWidth: true
            // A choice too long for the row takes more lines, never an ellipsis.
            contentItem: Text {
                text: gatheringClosedChoice.text
                font: gatheringClosedChoice.font
                wrapMode: Text.Wrap
                verticalAlignment: Text.AlignVCenter
                color: gatheringClosedChoice.enabled ? AppTheme.onSurface : AppTheme.onSurfaceVariant
                leftPadding: gatheringClosedChoice.indicator && !gatheringClosedChoice.mirrored ? gatheringClosedChoice.indicator.width + gatheringClosedChoice.spacing : 0
                rightPadding: gatheringClosedChoice.indicator && gatheringClosedChoice.mirrored ? gatheringClosedChoice.indicator.width + gatheringClosedChoice.spacing : 0
                Accessible.ignored: true
            }
            text: page.t.closed
            checked: page.controller.effectivelyClosed
            enabled: !page.controller.creating
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            Accessible.name: text
            onClicked: page.controller.setClosed(true)
        }
        ExpansionTile {
            objectName: "gatheringLearnMore"
            Layout.fillWidth: true
            title: page.t.learnMore
            Label {
                Layout.fillWidth: true
                text: page.t.protectedHelp
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                color: AppTheme.onSurfaceVariant
                Accessible.name: text
            }
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        Layout.topMargin: 12
        visible: page.controller.membersRequired
        spacing: 0
        Label {
            Layout.fillWidth: true
            text: page.t.chooseMembers
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.Medium
            color: AppTheme.onSurface
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Label {
            objectName: "groupNoContacts"
            Layout.fillWidth: true
            Layout.topMargin: 8
            visible: page.controller.showsNoContacts
            text: page.t.noContacts
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.name: text
        }
        Repeater {
            model: page.controller.candidates
            delegate: CheckDelegate {
                required property var modelData
                objectName: "group-member-" + modelData.id
                Layout.fillWidth: true
                text: Nicknames.clean(modelData.name)
                checked: modelData.checked
                enabled: modelData.enabled
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                Accessible.name: text
                onClicked: page.controller.toggle(modelData.id)
            }
        }
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 12
        text: page.t.consent
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(13 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }
    Label {
        objectName: "gatheringHint"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: page.controller.hint.length > 0
        text: page.controller.hint
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(13 * AppTheme.textScale)
        // What the form still needs, shown from the start: a guide, not an
        // error, so it is not drawn in the error colour.
        color: AppTheme.onSurfaceVariant
        Accessible.name: text
    }
    KitButton {
        objectName: "groupCreateSubmit"
        Layout.fillWidth: true
        wraps: true
        Layout.topMargin: 16
        text: page.controller.title
        busy: page.controller.creating
        enabled: page.controller.submitEnabled
        onClicked: page.controller.create()
    }
}
