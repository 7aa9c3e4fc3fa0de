// A page of the settings whose screen is not built yet: it names itself, and
// its back action leaves it.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

Page {
    id: page
    property string pageName
    objectName: "placeholder-" + pageName
    title: pageName
    Accessible.role: Accessible.Pane
    Accessible.name: pageName
    background: Rectangle { color: AppTheme.pageBackground }

    RouteLeaver {
        id: route
    }

    header: TopBar {
        title: page.pageName
        showBack: true
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: route.leave()
    }

    Label {
        objectName: "placeholderName"
        anchors.centerIn: parent
        text: page.pageName
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
}
