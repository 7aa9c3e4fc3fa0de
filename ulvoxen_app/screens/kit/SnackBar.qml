// The root messenger's snack bar: a bold title over the text, at the bottom,
// at most 560 wide; announced as an alert. The messenger's timers hide it.
// With an action ("Show again") it carries the action's button and a close
// button instead, and stays until one of them is pressed.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

Rectangle {
    id: snackBar
    property string title
    property string text
    property color textColor: AppTheme.surface
    // Empty: a timed message without buttons.
    property string actionText
    signal actionClicked()
    signal dismissClicked()
    anchors.horizontalCenter: parent.horizontalCenter
    anchors.bottom: parent.bottom
    anchors.bottomMargin: 16
    width: Math.min(parent.width - 32, 560)
    height: snackColumn.implicitHeight + 24
    radius: 4
    visible: false
    color: AppTheme.onSurface
    Accessible.role: Accessible.AlertMessage
    Accessible.name: title.length > 0 ? title + ": " + text : text

    Column {
        id: snackColumn
        anchors.left: parent.left
        anchors.right: snackBar.actionText.length > 0 ? snackActions.left : parent.right
        anchors.verticalCenter: parent.verticalCenter
        anchors.margins: 12
        Label {
            objectName: "snackTitle"
            width: parent.width
            visible: text.length > 0
            text: snackBar.title
            font.weight: 700
            color: snackBar.textColor
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "snackText"
            width: parent.width
            text: snackBar.text
            color: snackBar.textColor
            wrapMode: Text.Wrap
        }
    }
    Row {
        id: snackActions
        objectName: "snackActions"
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter
        visible: snackBar.actionText.length > 0
        width: visible ? implicitWidth : 0
        KitButton {
            objectName: "snackAction"
            variant: "text"
            leftPadding: 12
            text: snackBar.actionText
            inkColor: snackBar.textColor
            Accessible.name: text
            onClicked: snackBar.actionClicked()
        }
        KitIconButton {
            objectName: "snackDismiss"
            label: qsTranslate("QPlatformTheme", "Close")
            iconName: "close"
            color: snackBar.textColor
            onClicked: snackBar.dismissClicked()
        }
    }
    LiveRegion {
        target: snackBar
        text: snackBar.visible ? snackBar.title + snackBar.text : ""
    }
}
