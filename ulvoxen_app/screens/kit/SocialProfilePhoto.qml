// A social profile photo: a 48-point progress ring named "Photo" while it
// decodes, "Unable to open this file." when it cannot be decoded, else the
// photo fitted whole and centred, an image named "Photo". `presented` hands
// a view that opens from it a way to the photo's place on the screen.
import QtQuick
import QtQuick.Controls
import Ulvoxen.Kit

Item {
    id: view
    property alias photo: image.photo
    property alias reportsPresented: image.reportsPresented
    readonly property int status: image.status
    // `rect()` gives the photo's rectangle on the screen, or null once it
    // is no longer the one shown.
    signal presented(var rect)
    implicitWidth: 160
    implicitHeight: 160

    SocialProfilePhotoImage {
        id: image
        objectName: "socialProfilePhotoImage"
        anchors.fill: parent
        visible: status === SocialProfilePhotoImage.Ready
        Accessible.role: Accessible.Graphic
        Accessible.name: label
        onPresented: (generation) => view.presented(() => image.presentedRect(generation))
    }
    Item {
        objectName: "socialProfilePhotoLoading"
        anchors.centerIn: parent
        width: 48
        height: 48
        visible: image.status === SocialProfilePhotoImage.Loading
        Accessible.role: Accessible.ProgressBar
        Accessible.name: image.label
        ProgressRing {
            anchors.fill: parent
            running: parent.visible
        }
    }
    Label {
        objectName: "socialProfilePhotoFailed"
        anchors.centerIn: parent
        width: Math.min(implicitWidth, parent.width)
        visible: image.status === SocialProfilePhotoImage.Failed
        text: image.failureText
        wrapMode: Text.Wrap
        horizontalAlignment: Text.AlignHCenter
        color: AppTheme.onSurfaceVariant
    }
}
