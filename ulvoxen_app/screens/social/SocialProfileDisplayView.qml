// A person's profile as shown: the avatar, nickname and age, then the about
// text, availability and interests under their titles, the photo (or
// "Show photo" while it is only offered) and "No other details shared." when
// there is nothing else. With details hidden only that line and a
// visibility-off icon show. It holds no state.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

ColumnLayout {
    id: view
    objectName: "socialProfileDisplay"
    property string nickname
    property string about
    property int age: -1
    // The avatar: none draws a person outline.
    property bool hasAvatar: false
    property string avatarSymbol
    property int avatarColour: 0
    property int availability: 0
    property var interests: []
    property bool photoOffered: false
    property bool detailsVisible: true
    property bool photoLoading: false
    property var photo: null
    signal showPhoto()
    readonly property SocialSheets rules: SocialSheets {}
    readonly property var sections: rules.revision < 0 ? ({})
        : rules.displaySections(about, age, availability, interests, photoOffered)
    readonly property var palette: rules.revision < 0 ? [] : rules.colours()
    readonly property bool hasPhoto: photo !== null && photo !== undefined && photo.byteLength !== 0
    readonly property font sectionFont: Qt.font({pixelSize: Math.round(16 * AppTheme.textScale), weight: Font.Medium})
    spacing: 8

    RowLayout {
        objectName: "socialProfileHidden"
        Layout.fillWidth: true
        visible: !view.detailsVisible
        spacing: 12
        Icon { name: "visibility_off"; color: AppTheme.onSurfaceVariant }
        Label {
            Layout.fillWidth: true
            text: view.sections.emptyText || ""
            wrapMode: Text.Wrap
            font.pixelSize: Math.round(14 * AppTheme.textScale)
            color: AppTheme.onSurfaceVariant
            Accessible.role: Accessible.StaticText
            Accessible.name: text
        }
    }
    SocialAvatar {
        objectName: "socialDisplayAvatar"
        Layout.alignment: Qt.AlignHCenter
        visible: view.detailsVisible
        radiusSize: 40
        name: view.nickname
        symbol: view.avatarSymbol
        personSymbol: !view.hasAvatar
        background: view.palette.length > view.avatarColour ? view.palette[view.avatarColour].background : "#bbdefb"
        foreground: view.palette.length > view.avatarColour ? view.palette[view.avatarColour].foreground : "#0d47a1"
    }
    NicknameText {
        objectName: "socialDisplayNickname"
        Layout.fillWidth: true
        visible: view.detailsVisible
        nickname: view.nickname
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(22 * AppTheme.textScale)
        color: AppTheme.onSurface
    }
    Label {
        objectName: "socialDisplayAge"
        Layout.fillWidth: true
        visible: view.detailsVisible && text.length > 0
        text: view.sections.age || ""
        horizontalAlignment: Text.AlignHCenter
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    Repeater {
        // The titled sections, in order: about, availability, interests.
        model: !view.detailsVisible ? [] : [
            {name: "about", title: view.sections.aboutTitle, lines: view.sections.about ? [view.sections.about] : []},
            {name: "availability", title: view.sections.availabilityTitle,
             lines: view.sections.availability ? [view.sections.availability] : []},
            {name: "interests", title: view.sections.interestsTitle, lines: view.sections.interests || []}
        ].filter((section) => section.lines.length > 0)
        ColumnLayout {
            id: section
            required property var modelData
            objectName: "socialDisplay-" + modelData.name
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 4
            Label {
                Layout.fillWidth: true
                text: section.modelData.title
                font: view.sectionFont
                wrapMode: Text.Wrap
                color: AppTheme.onSurface
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            Repeater {
                model: section.modelData.lines
                Label {
                    required property var modelData
                    Layout.fillWidth: true
                    text: modelData
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: Math.round(14 * AppTheme.textScale)
                    color: AppTheme.onSurface
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
            }
        }
    }
    KitButton {
        objectName: "socialShowPhoto"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        visible: view.detailsVisible && view.photoOffered && !view.hasPhoto
        variant: "outlined"
        busy: view.photoLoading
        enabled: !view.photoLoading
        text: view.sections.showPhotoText || ""
        Accessible.name: text
        onClicked: view.showPhoto()
    }
    SocialProfilePhoto {
        objectName: "socialDisplayPhoto"
        Layout.alignment: Qt.AlignHCenter
        Layout.topMargin: 8
        visible: view.detailsVisible && view.photoOffered && view.hasPhoto
        Layout.preferredWidth: Math.min(448, view.width)
        Layout.preferredHeight: Layout.preferredWidth
        photo: view.hasPhoto ? view.photo : new ArrayBuffer(0)
    }
    Label {
        objectName: "socialDisplayEmpty"
        Layout.fillWidth: true
        visible: view.detailsVisible && view.sections.empty === true
        text: view.sections.emptyText || ""
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurfaceVariant
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
