// A view this build does not have yet, named: the author-update dialog, the
// mutual-aid composer, the pairing dialog of a request.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit

KitDialog {
    id: dialog
    property string viewName
    property string closeText
    objectName: "area-placeholder"
    title: viewName
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        objectName: "area-placeholder-name"
        text: dialog.viewName
        color: AppTheme.onSurfaceVariant
    }
    footer: KitButton {
        objectName: "area-placeholder-close"
        variant: "text"
        text: dialog.closeText
        onClicked: dialog.close()
    }
}
