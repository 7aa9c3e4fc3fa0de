// An incoming hello's content: the sender's avatar and name, "Show photo"
// (then the photo, at most 448 wide), the message, the wait while an answer
// or the photo runs, and the answers (Accept, Ignore, Block and report), or
// only "Retry" while a report is still owed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Item {
    id: view
    property string name
    property string blockText
    property bool photoAvailable: false
    property bool photoLoading: false
    property bool busy: false
    property bool actionable: false
    property bool foreground: false
    property var photo: null
    property string message
    property bool retryShown: false
    property string showPhotoText
    property string waitingText
    property string acceptText
    property string ignoreText
    property string retryText
    signal showPhoto()
    signal accept()
    signal ignore()
    signal blockAndReport()
    signal retryReport()
    // The column stands in a plain item: nested straight in the page's own
    // column, it kept its old arrangement when the photo took the place of
    // "Show photo".
    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight

    ColumnLayout {
        id: column
        width: view.width
        spacing: 12

        SocialAvatar {
            objectName: "incoming-wave-avatar"
            Layout.alignment: Qt.AlignHCenter
            radiusSize: 40
            name: view.name
        }
        NicknameText {
            objectName: "incoming-wave-name"
            Layout.fillWidth: true
            nickname: view.name
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(22 * AppTheme.textScale)
            color: AppTheme.onSurface
        }
        KitButton {
            objectName: "incoming-wave-photo"
            Layout.alignment: Qt.AlignHCenter
            visible: view.photoAvailable && view.actionable && view.photo === null
            variant: "outlined"
            text: view.showPhotoText
            enabled: !view.busy && !view.photoLoading && view.foreground
            Accessible.name: text
            onClicked: view.showPhoto()
        }
        SocialProfilePhoto {
            objectName: "incoming-wave-photo-view"
            Layout.alignment: Qt.AlignHCenter
            Layout.preferredWidth: Math.min(448, view.width)
            Layout.preferredHeight: Math.min(448, view.width)
            visible: view.photoAvailable && view.actionable && view.photo !== null
            photo: view.photo !== null ? view.photo : new ArrayBuffer(0)
        }
        Label {
            objectName: "incoming-wave-message"
            Layout.fillWidth: true
            visible: text.length > 0
            text: view.message
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        Label {
            objectName: "incoming-wave-waiting"
            Layout.fillWidth: true
            visible: view.busy || view.photoLoading
            text: view.waitingText
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
        KitButton {
            objectName: "incoming-wave-accept"
            Layout.fillWidth: true
            visible: view.actionable
            text: view.acceptText
            enabled: !view.busy && view.foreground
            Accessible.name: text
            onClicked: view.accept()
        }
        KitButton {
            objectName: "incoming-wave-ignore"
            Layout.fillWidth: true
            visible: view.actionable
            variant: "outlined"
            text: view.ignoreText
            enabled: !view.busy && view.foreground
            Accessible.name: text
            onClicked: view.ignore()
        }
        KitButton {
            objectName: "incoming-wave-block-report"
            Layout.alignment: Qt.AlignHCenter
            visible: view.actionable
            variant: "text"
            text: view.blockText
            enabled: !view.busy && view.foreground
            Accessible.name: text
            onClicked: view.blockAndReport()
        }
        KitButton {
            objectName: "incoming-wave-report-retry"
            Layout.fillWidth: true
            visible: !view.actionable && view.retryShown
            text: view.retryText
            enabled: !view.busy && view.foreground
            Accessible.name: text
            onClicked: view.retryReport()
        }
    }
}
