// A page whose screen is not built yet: it names itself and offers the
// actions its caller needs of it. Pushed over another page it has a back
// action that leaves it; as a tab of the home or the first page, none.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit

Page {
    id: page
    property string pageName
    property string detail
    // [{key, label, run}]
    property var actions: []
    objectName: "placeholder-" + pageName
    title: pageName
    Accessible.name: pageName

    RouteLeaver {
        id: route
    }

    // Made only for a page pushed over another: a tab, or the first page,
    // has nothing to go back to and holds no bar at all.
    header: Loader {
        objectName: "placeholderBar"
        active: page.StackView.view !== null && page.StackView.index > 0
        visible: active
        sourceComponent: TopBar {
            title: page.pageName
            showBack: true
            backLabel: qsTranslate("QPlatformTheme", "Back")
            onBack: route.leave()
        }
    }

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 16

        Label {
            objectName: "placeholderName"
            Layout.alignment: Qt.AlignHCenter
            text: page.pageName
            font.pixelSize: 22
            Accessible.role: Accessible.Heading
        }
        Label {
            objectName: "placeholderDetail"
            Layout.alignment: Qt.AlignHCenter
            visible: text.length > 0
            text: page.detail
        }
        RowLayout {
            Layout.alignment: Qt.AlignHCenter
            Repeater {
                model: page.actions
                Button {
                    required property var modelData
                    objectName: modelData.key
                    text: modelData.label
                    onClicked: modelData.run()
                }
            }
        }
    }
}
