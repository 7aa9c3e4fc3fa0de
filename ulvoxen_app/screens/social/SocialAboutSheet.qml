// The about text: a growing field whose input rule runs on each edit (not
// while an input method composes), the counter of characters out of 140,
// the notice once the rule changed the text, and "Apply".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialSheet {
    id: sheet
    objectName: "socialAboutSheet"
    property string current
    property bool adjusted: false
    title: rules.aboutTitle

    TextArea {
        id: about
        objectName: "socialAboutField"
        property bool applying: false
        Layout.fillWidth: true
        Layout.minimumHeight: implicitHeight
        text: sheet.current
        wrapMode: TextEdit.Wrap
        // At least two lines, growing with the text.
        implicitHeight: Math.max(contentHeight, 2 * font.pixelSize * 1.4) + topPadding + bottomPadding
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        inputMethodHints: Qt.ImhMultiLine
        placeholderText: sheet.rules.aboutTitle
        Accessible.name: sheet.rules.aboutTitle
        Accessible.description: counter.text
        // Typing goes on at the end of what is there.
        Component.onCompleted: cursorPosition = length
        onTextChanged: {
            if (applying || preeditText.length > 0) return
            const result = sheet.rules.aboutEdit(text, cursorPosition, false)
            if (result.adjusted) sheet.adjusted = true
            if (result.text !== text) {
                applying = true
                text = result.text
                cursorPosition = result.cursor
                applying = false
            }
        }
    }
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        id: counter
        objectName: "socialAboutCounter"
        Layout.alignment: Qt.AlignRight
        text: sheet.rules.revision < 0 ? "" : sheet.rules.aboutCounter(about.text)
        color: AppTheme.onSurfaceVariant
        Accessible.ignored: true
    }
    Label {
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        objectName: "socialAboutAdjusted"
        Layout.fillWidth: true
        Layout.topMargin: 8
        visible: sheet.adjusted
        text: sheet.rules.adjustedText
        wrapMode: Text.Wrap
        color: AppTheme.onSurfaceVariant
        font.weight: AppTheme.hintWeight
        // Announced as it appears.
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "socialAboutApply"
        Layout.fillWidth: true
        Layout.topMargin: 16
        text: sheet.rules.applyText
        Accessible.name: text
        onClicked: sheet.finish(sheet.rules.aboutResult(about.text))
    }
}
