// The own profile's editor: the avatar and nickname, "Optional profile",
// "What others see", one row per field (its summary, and under it the
// button with its visibility as shown), an optional notice block, a status
// line and "Save". It holds no state: the rows come prepared (see
// social_profile_editor_rows.h) and every action goes out as a signal.
// While busy every control is disabled.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

ColumnLayout {
    id: view
    objectName: "socialProfileEditor"
    property string nickname
    // What the avatar draws: its symbol and the position of its colour.
    property string avatarSymbol
    property int avatarColour: 0
    // [{field, name, icon, title, summary, visibility, visibilityLabel}]
    property var rows: []
    property bool busy: false
    property bool saving: false
    property string statusMessage
    property Component noticeBlock: null
    signal edit(int field)
    signal visibility(int field)
    signal preview()
    signal save()
    readonly property SocialSheets rules: SocialSheets {}
    readonly property var palette: rules.revision < 0 ? [] : rules.colours()
    spacing: 0

    SocialAvatar {
        objectName: "socialEditorAvatar"
        Layout.alignment: Qt.AlignHCenter
        radiusSize: 40
        name: view.nickname
        symbol: view.avatarSymbol
        background: view.palette.length > view.avatarColour ? view.palette[view.avatarColour].background : "#bbdefb"
        foreground: view.palette.length > view.avatarColour ? view.palette[view.avatarColour].foreground : "#0d47a1"
    }
    NicknameText {
        objectName: "socialEditorNickname"
        Layout.fillWidth: true
        Layout.topMargin: 8
        nickname: view.nickname
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        color: AppTheme.onSurface
    }
    Label {
        Layout.fillWidth: true
        Layout.topMargin: 8
        text: view.rules.optionalText
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    KitButton {
        objectName: "social-preview"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 16
        variant: "outlined"
        wraps: true
        text: view.rules.previewText
        enabled: !view.busy
        Accessible.name: text
        onClicked: view.preview()
    }
    Item { implicitHeight: 16 }
    Repeater {
        model: view.rows
        ColumnLayout {
            id: row
            required property var modelData
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 0
            ListTile {
                objectName: "social-field-" + row.modelData.name
                Layout.fillWidth: true
                leadingIcon: row.modelData.icon
                title: row.modelData.title
                subtitle: row.modelData.summary
                subtitleLines: 1
                enabled: !view.busy
                trailingWidth: KitLayout.trailingIcon
                trailing: Icon { name: "chevron_right"; color: AppTheme.onSurfaceVariant }
                onClicked: view.edit(row.modelData.field)
            }
            KitButton {
                objectName: "social-visibility-" + row.modelData.name
                Layout.alignment: Qt.AlignLeft
                Layout.leftMargin: 8
                variant: "text"
                iconName: "visibility"
                text: row.modelData.visibilityLabel
                enabled: !view.busy
                Accessible.name: row.modelData.title + ": " + text
                onClicked: view.visibility(row.modelData.field)
            }
        }
    }
    Loader {
        objectName: "socialEditorNotice"
        Layout.fillWidth: true
        Layout.bottomMargin: active ? 16 : 0
        active: view.noticeBlock !== null
        visible: active
        sourceComponent: view.noticeBlock
    }
    Label {
        objectName: "socialEditorStatus"
        Layout.fillWidth: true
        Layout.bottomMargin: 16
        visible: text.length > 0
        text: view.statusMessage
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "social-save"
        Layout.fillWidth: true
        text: view.saving ? view.rules.savingText : view.rules.saveText
        enabled: !view.busy
        Accessible.name: text
        onClicked: view.save()
    }
}
