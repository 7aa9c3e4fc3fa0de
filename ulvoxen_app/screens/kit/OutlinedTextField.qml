// An outlined text field with a floating label, an optional leading icon and
// a line under it for the helper text or, in the error colour, the error.
// Its accessible name is its label; a field whose label stands apart above
// it leaves `label` empty, so no floating label repeats it, and names itself
// through `accessibleName`. `edited` tells the page of each edit by the
// user, with the text before it.
import QtQuick
import Ulvoxen.Kit
import QtQuick.Controls

FocusScope {
    id: field
    property string label
    property string accessibleName: label
    property string helperText
    property string errorText
    property string leadingIcon
    property string suffix
    property alias text: input.text
    property alias input: input
    property alias inputMethodHints: input.inputMethodHints
    property int maximumLength: 32767
    readonly property bool hasError: errorText.length > 0
    readonly property bool floated: input.activeFocus || input.text.length > 0 || input.preeditText.length > 0
    signal edited(string before)
    signal accepted()

    implicitWidth: 280
    implicitHeight: box.height + (lineText.visible ? lineText.implicitHeight + 4 : 0)
    Accessible.ignored: true

    Rectangle {
        id: box
        width: parent.width
        height: Math.max(56, input.implicitHeight + 32)
        radius: 4
        color: "transparent"
        border.width: input.activeFocus ? 2 : 1
        border.color: field.hasError ? AppTheme.error : input.activeFocus ? AppTheme.primary : AppTheme.outline

        Icon {
            id: lead
            visible: field.leadingIcon.length > 0
            name: field.leadingIcon
            color: AppTheme.onSurfaceVariant
            anchors.left: parent.left
            anchors.leftMargin: 12
            anchors.verticalCenter: parent.verticalCenter
        }

        TextInput {
            id: input
            property string previous: text
            anchors.left: lead.visible ? lead.right : parent.left
            anchors.leftMargin: lead.visible ? 12 : 16
            anchors.right: suffixText.visible ? suffixText.left : parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            color: AppTheme.onSurface
            selectionColor: AppTheme.primary
            selectedTextColor: AppTheme.onPrimary
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            maximumLength: field.maximumLength
            focus: true
            // A TextInput is left out of the Tab chain by default, which
            // leaves a form that cannot be filled in without a pointer.
            activeFocusOnTab: true
            clip: true
            Accessible.role: Accessible.EditableText
            Accessible.name: field.accessibleName
            Accessible.description: field.hasError ? field.errorText : field.helperText
            onTextEdited: {
                const before = previous
                previous = text
                field.edited(before)
            }
            onTextChanged: previous = text
            onAccepted: field.accepted()
        }

        Text {
            id: suffixText
            visible: field.suffix.length > 0
            text: field.suffix
            color: AppTheme.onSurfaceVariant
            font.pixelSize: input.font.pixelSize
            anchors.right: parent.right
            anchors.rightMargin: 16
            anchors.verticalCenter: parent.verticalCenter
            Accessible.ignored: true
        }

        // The label sits in the field while it is empty and unfocused, and
        // floats onto the outline otherwise, at the start edge: a plain x is
        // not mirrored with the anchors in a right-to-left layout.
        Rectangle {
            objectName: field.objectName.length > 0 ? field.objectName + "-label" : ""
            visible: field.label.length > 0
            x: !LayoutMirroring.enabled ? (field.floated ? 12 : input.x - 4)
               : field.floated ? box.width - width - 12 : input.x + input.width - width + 4
            y: field.floated ? -height / 2 : (box.height - height) / 2
            width: floating.width + 8
            height: floating.implicitHeight
            color: field.floated ? AppTheme.pageBackground : "transparent"
            Text {
                id: floating
                anchors.centerIn: parent
                width: Math.min(implicitWidth, box.width - 32 - (field.floated ? 0 : input.x))
                elide: Text.ElideRight
                text: field.label
                color: field.hasError ? AppTheme.error : input.activeFocus ? AppTheme.primary : AppTheme.onSurfaceVariant
                font.pixelSize: Math.round((field.floated ? 12 : 16) * AppTheme.textScale)
                Accessible.ignored: true
            }
        }
        MouseArea {
            anchors.fill: parent
            cursorShape: Qt.IBeamCursor
            propagateComposedEvents: true
            onPressed: (mouse) => { input.forceActiveFocus(); mouse.accepted = false }
        }
    }

    Text {
        id: lineText
        objectName: field.objectName.length > 0 ? field.objectName + "-line" : ""
        anchors.top: box.bottom
        anchors.topMargin: 4
        x: 16
        width: parent.width - 32
        visible: text.length > 0
        text: field.hasError ? field.errorText : field.helperText
        color: field.hasError ? AppTheme.error : AppTheme.onSurfaceVariant
        font.pixelSize: Math.round(12 * AppTheme.textScale)
        wrapMode: Text.Wrap
        Accessible.role: field.hasError ? Accessible.AlertMessage : Accessible.StaticText
        Accessible.name: text
    }
    LiveRegion {
        target: lineText
        text: field.errorText
    }
}
