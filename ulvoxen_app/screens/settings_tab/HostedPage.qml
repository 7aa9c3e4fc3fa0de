// A page of another module opened from the settings, whose back action is
// left to its host: the host leaves the route. A page without a bar of its
// own gets one with `title`.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit
import Ulvoxen.SettingsTab

Page {
    id: host
    property url source
    property var pageProperties: ({})
    readonly property Item hosted: loader.item
    objectName: "hostedPage"
    Accessible.role: Accessible.Pane
    Accessible.name: loader.item && loader.item.Accessible.name ? loader.item.Accessible.name : title
    background: Rectangle { color: AppTheme.pageBackground }

    RouteLeaver {
        id: route
    }

    header: TopBar {
        visible: host.title.length > 0
        height: visible ? implicitHeight : 0
        title: host.title
        showBack: true
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: route.leave()
    }

    Loader {
        id: loader
        anchors.fill: parent
        Component.onCompleted: setSource(host.source, host.pageProperties)
        onLoaded: {
            if (item.back)
                item.back.connect(route.leave)
        }
    }
}
