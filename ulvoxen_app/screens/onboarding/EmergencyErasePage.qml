// The emergency erase page: one red button pressed three times opens the
// confirmation of erasing everything this device keeps. The title stays in
// the app bar while it fits there on one line (its text scale held at 1.34
// at most); otherwise it opens the body.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

Page {
    id: page
    objectName: "emergencyErasePage"
    property bool showBack: true
    signal back()
    readonly property QtObject controller: erase
    readonly property real titleScale: Math.min(AppTheme.textScale, 1.34)
    readonly property bool titleInBar: titleMetrics.advanceWidth <= Math.max(1, width - 32 - (showBack ? 56 : 0))
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.role: Accessible.Pane
    Accessible.name: erase.title

    EmergencyEraseController {
        id: erase
        viewFocused: page.Window.active || !page.Window.window
    }

    TextMetrics {
        id: titleMetrics
        font.pixelSize: Math.round(22 * page.titleScale)
        text: erase.title
    }

    header: TopBar {
        objectName: "emergencyEraseBar"
        title: page.titleInBar ? erase.title : ""
        titleTextScale: page.titleScale
        showBack: page.showBack
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: page.back()
    }

    ColumnLayout {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 16
        width: Math.min(parent.width, 560) - 32
        height: parent.height - 32
        spacing: 16

        Label {
            objectName: "emergencyEraseBodyTitle"
            Layout.fillWidth: true
            visible: !page.titleInBar
            text: erase.title
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(16 * AppTheme.textScale)
            font.weight: Font.Medium
            Accessible.role: Accessible.Heading
            Accessible.name: text
        }
        Flickable {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: width
            contentHeight: prompt.implicitHeight
            boundsBehavior: Flickable.DragAndOvershootBounds
            boundsMovement: Flickable.StopAtBounds
            clip: true
            Label {
                id: prompt
                objectName: "emergencyErasePrompt"
                width: scroll.width
                text: erase.prompt
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
            }
            ScrollGlow {
                parent: scroll
                anchors.fill: parent
                target: scroll
            }
        }
        KitButton {
            id: pressButton
            objectName: "emergency-erase-press"
            Layout.fillWidth: true
            Layout.bottomMargin: 16
            variant: "error"
            text: erase.buttonText
            onClicked: erase.press()
        }
    }
}
