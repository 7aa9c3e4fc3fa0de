// A finding screen that is not built yet: it names itself, and leaves.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

FindingPageScaffold {
    id: page
    property string pageName
    objectName: "findingPlaceholder-" + pageName
    title: pageName
    showBack: true
    backLabel: qsTranslate("QPlatformTheme", "Back")
    onBack: leaver.leave()

    RouteLeaver {
        id: leaver
    }
    Label {
        Layout.fillWidth: true
        text: page.pageName
        wrapMode: Text.Wrap
        Accessible.name: text
    }
}
