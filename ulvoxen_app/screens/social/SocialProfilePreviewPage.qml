// "What others see": two chips, "Everyone" and "My contacts", and the own
// draft as that audience would see it in the profile display. Choosing a
// chip hides a photo that was revealed.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "socialProfilePreviewPage"
    required property SocialProfilePreviewController controller
    readonly property var v: controller.view
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()

    Flow {
        objectName: "socialPreviewAudience"
        Layout.fillWidth: true
        Layout.bottomMargin: 24
        spacing: 8
        Chip {
            objectName: "socialPreviewEveryone"
            text: page.v.everyoneText
            selected: !page.v.contactsView
            onClicked: page.controller.showContacts(false)
        }
        Chip {
            objectName: "socialPreviewContacts"
            text: page.v.contactsText
            selected: page.v.contactsView
            onClicked: page.controller.showContacts(true)
        }
    }
    SocialProfileDisplayView {
        Layout.fillWidth: true
        nickname: page.v.nickname
        about: page.v.about
        age: page.v.age
        hasAvatar: page.v.hasAvatar
        avatarSymbol: page.v.avatarSymbol
        avatarColour: page.v.avatarColour
        availability: page.v.availability
        interests: page.v.interests
        photoOffered: page.v.photoOffered
        detailsVisible: page.v.detailsVisible
        photoLoading: false
        photo: page.v.photo === undefined ? null : page.v.photo
        onShowPhoto: page.controller.revealPhoto()
    }
}
