// The offline translation page: while the engine's answer is pending a
// progress mark, then the language packs (after the note that the interface
// language has none, where that holds), or why translation is unavailable.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

Page {
    id: page
    objectName: "offlineTranslationPage"
    required property OfflineTranslationController controller
    title: controller.title
    Accessible.role: Accessible.Pane
    Accessible.name: controller.title
    background: Rectangle { color: AppTheme.pageBackground }

    RouteLeaver {
        id: route
    }

    header: TopBar {
        title: page.controller.title
        showBack: true
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: route.leave()
    }

    ProgressRing {
        objectName: "translation-pending"
        anchors.centerIn: parent
        visible: !page.controller.availabilityKnown
    }

    Label {
        objectName: "translation-unavailable"
        visible: page.controller.availabilityKnown && !page.controller.available
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 760)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: page.controller.unavailableText
        font.pixelSize: Math.round(16 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    ListView {
        id: list
        objectName: "translation-packs"
        visible: page.controller.available
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 760)
        clip: true
        model: page.controller.packs
        delegate: ListTile {
            id: row
            required property var model
            objectName: row.model.key
            width: list.width
            leadingIcon: row.model.note ? "" : row.model.installed ? "check_circle" : "translate"
            iconColor: row.model.installed ? AppTheme.primary : AppTheme.onSurfaceVariant
            title: row.model.title
            subtitle: row.model.subtitle
            tappable: row.model.tappable
            onClicked: if (row.model.tappable) page.controller.open(row.model.key)
        }
    }
}
