// The public walkie-talkie's introduction: what "Around me" is, the public
// reach and privacy of voice clips behind an expandable tile, the accept
// button of the public notice for a discoverable profile that has not
// accepted it yet, and the failure of that acceptance.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Area

ColumnLayout {
    id: intro
    required property PublicVoiceNoticeController notice
    readonly property var t: notice.texts
    spacing: 12

    Label {
        objectName: "publicTalkieSummary"
        Layout.fillWidth: true
        text: intro.t.summary
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    ExpansionTile {
        objectName: "publicTalkieHint"
        Layout.fillWidth: true
        title: intro.t.hintTitle
        Label {
            objectName: "publicTalkieHintText"
            Layout.fillWidth: true
            text: intro.t.hint + "\n\n" + intro.t.privacy
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    KitButton {
        objectName: "publicTalkieAgree"
        Layout.fillWidth: true
        visible: intro.notice.acceptShown
        text: intro.t.agree
        enabled: !intro.notice.busy
        onClicked: intro.notice.accept()
    }
    Label {
        objectName: "publicTalkieError"
        Layout.fillWidth: true
        visible: text.length > 0
        text: intro.notice.errorText
        wrapMode: Text.Wrap
        color: AppTheme.error
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
}
