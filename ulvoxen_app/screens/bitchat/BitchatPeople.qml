// The Bitchat users heard nearby, each line opening a private conversation,
// and, when the discovery failed, its notice with "Try Bluetooth again".
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

ColumnLayout {
    id: people
    objectName: "bitchatPeople"
    property alias active: peopleState.active
    property alias listPeople: peopleState.listPeople
    property alias query: peopleState.query
    visible: peopleState.shown
    spacing: 4

    BitchatPeopleState { id: peopleState }

    Label {
        objectName: "bitchatPeopleFailure"
        visible: peopleState.failureShown
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        text: peopleState.failureText
        color: AppTheme.error
        wrapMode: Text.Wrap
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "bitchatPeopleRetry"
        visible: peopleState.failureShown
        Layout.leftMargin: 16
        variant: "outlined"
        iconName: "bluetooth"
        text: peopleState.retryText
        enabled: peopleState.retryEnabled
        Accessible.name: text
        onClicked: peopleState.retryDiscovery()
    }
    Repeater {
        model: peopleState.people
        delegate: ListTile {
            required property var modelData
            objectName: "bitchat-person-" + modelData.peer
            Layout.fillWidth: true
            title: modelData.nickname
            subtitle: "Bitchat"
            leadingIcon: "person"
            trailingWidth: KitLayout.trailingIcon
            Accessible.role: Accessible.Button
            // Told apart from the same person's mesh line.
            Accessible.name: modelData.nickname + ", Bitchat"
            trailing: Icon {
                name: "chevron_right"
                color: AppTheme.onSurfaceVariant
            }
            onClicked: peopleState.openPerson(modelData.peer)
        }
    }
}
