// Who sees one field: everyone (where the field, the age and the contact
// rules allow it), my contacts or nobody, with the age and photo notices.
// Positions of ProfileVisibility travel in and out.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialSheet {
    id: sheet
    objectName: "socialVisibilitySheet"
    property int field: 0
    property int current: 0
    property int age: -1
    property bool restricted: false
    property bool publicPhotoAllowed: false
    property string photoHint
    property bool publicPhotoOffered: false
    readonly property var model: rules.revision < 0 ? ({}) : rules.visibilitySheet(field, current, age, restricted, publicPhotoAllowed, photoHint,
                                                       publicPhotoOffered)
    title: model.title || ""

    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        objectName: "socialAgeNotice"
        Layout.fillWidth: true
        Layout.bottomMargin: 16
        visible: text.length > 0
        text: sheet.model.ageNotice || ""
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        objectName: "socialPhotoNotice"
        Layout.fillWidth: true
        visible: text.length > 0
        text: sheet.model.photoNotice || ""
        wrapMode: Text.Wrap
        color: sheet.publicPhotoOffered ? AppTheme.onSurfaceVariant : AppTheme.onSurface
        font.weight: sheet.publicPhotoOffered ? AppTheme.hintWeight : Font.Normal
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        objectName: "socialPhotoHint"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: text.length > 0
        text: sheet.model.photoHint || ""
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        font.weight: AppTheme.hintWeight
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Item {
        visible: (sheet.model.photoNotice || "").length > 0
        implicitHeight: 16
    }
    Repeater {
        model: sheet.model.options || []
        ListTile {
            required property var modelData
            objectName: "visibility-" + modelData.name
            Layout.fillWidth: true
            title: modelData.label
            titleColor: modelData.enabled ? AppTheme.onSurface : AppTheme.outline
            trailingWidth: KitLayout.trailingIcon
            trailing: Icon {
                name: "check"
                color: AppTheme.primary
                visible: modelData.marked
            }
            Accessible.checkable: true
            Accessible.checked: modelData.marked
            onClicked: if (modelData.enabled) sheet.finish(modelData.value)
        }
    }
}
