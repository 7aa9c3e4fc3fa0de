// The welcome screen: an icon, the welcome (or protected-mode) title and
// description, and "Get started", which runs `start`.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

OnboardingColumn {
    id: page
    objectName: "welcomePage"
    signal start()
    title: controller.title
    Accessible.role: Accessible.Pane
    Accessible.name: controller.title

    WelcomeController {
        id: controller
    }

    Icon {
        Layout.alignment: Qt.AlignHCenter
        name: "wifi_tethering"
        size: 72
        color: AppTheme.primary
    }
    Label {
        objectName: "welcomeTitle"
        Layout.topMargin: 24
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: controller.title
        font.pixelSize: Math.round(28 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    Label {
        objectName: "welcomeDescription"
        Layout.topMargin: 16
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: controller.description
        color: AppTheme.onSurfaceVariant
    }
    KitButton {
        objectName: "welcomeStart"
        Layout.topMargin: 32
        Layout.fillWidth: true
        text: controller.startText
        onClicked: page.start()
    }
}
