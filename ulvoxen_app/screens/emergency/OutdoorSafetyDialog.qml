// The outdoor-use warning: what the application is not, and what range to
// expect; one action closes it. The texts come from showOutdoorSafety.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

KitDialog {
    id: dialog
    objectName: "outdoorSafetyDialog"
    required property var texts
    title: texts.title

    ColumnLayout {
        objectName: "outdoorSafetyContent"
        width: parent.width
        spacing: 12
        Label {
            objectName: "outdoorSafetySummary"
            Layout.fillWidth: true
            text: dialog.texts.summary
            wrapMode: Text.Wrap
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
        Label {
            objectName: "outdoorSafetyDetails"
            Layout.fillWidth: true
            text: dialog.texts.details
            wrapMode: Text.Wrap
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }

    footer: Item {
        implicitHeight: close.implicitHeight + 24
        KitButton {
            id: close
            objectName: "outdoorSafetyClose"
            anchors.right: parent.right
            anchors.rightMargin: 24
            anchors.top: parent.top
            variant: "text"
            text: dialog.texts.close
            Accessible.name: text
            onClicked: dialog.close()
        }
    }
}
