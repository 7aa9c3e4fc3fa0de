// "My profile": the own social profile over its controller. A progress bar
// while the stored profile is read; the read failure with "Retry"; else the
// editor view, whose rows open the sheets. An open sheet covers the page:
// the page tells its controller so, and hands the sheet's result over only
// once the sheet has closed and the page is the current route again.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Social

SocialProfileScaffold {
    id: page
    objectName: "socialOwnProfilePage"
    required property SocialOwnProfileController controller
    readonly property var v: controller.view
    title: v.title
    showBack: true
    backLabel: v.backText
    onBack: page.controller.closeRequested()
    Component.onCompleted: {
        page.controller.setRouteCurrent(true)
        Qt.callLater(() => { if (page.controller) page.controller.pageShown() })
    }
    StackView.onStatusChanged: if (page.controller)
        page.controller.setRouteCurrent(StackView.status === StackView.Active || StackView.status === StackView.Activating)

    // Opens `component` as the sheet of `field`; `apply(value)` runs with
    // what it closed with, after it closed.
    function openSheet(component, properties, apply) {
        const sheet = component.createObject(page, properties)
        if (!sheet) return
        let chosen
        let taken = false
        sheet.chosen.connect((value) => { chosen = value; taken = true })
        sheet.closed.connect(() => {
            page.controller.setRouteCurrent(true)
            if (taken) apply(chosen)
            sheet.destroy()
        })
        page.controller.setRouteCurrent(false)
        sheet.open()
    }
    function edit(field) {
        const request = page.controller.edit(field)
        const apply = (value) => page.controller.applyEdit(field, value)
        switch (request.sheet) {
        case "avatar":
            openSheet(avatarSheet, {currentSymbol: request.symbol, currentColour: request.colour,
                                    nickname: request.nickname}, apply)
            break
        case "photo":
            openSheet(photoMenu, {hint: request.hint, chooseText: request.chooseText,
                                  removeText: request.removeText, removable: request.removable}, apply)
            break
        case "about":
            openSheet(aboutSheet, {current: request.about}, apply)
            break
        case "status":
            openSheet(statusSheet, {current: request.availability}, apply)
            break
        case "interests":
            openSheet(interestsSheet, {current: request.interests}, apply)
            break
        case "visibility":
            showVisibility(request)
            break
        }
    }
    function showVisibility(request) {
        if (request.sheet !== "visibility") return
        openSheet(visibilitySheet, {field: request.field, current: request.current, age: request.age,
                                    restricted: request.restricted, publicPhotoAllowed: request.publicAllowed,
                                    photoHint: request.photoHint, publicPhotoOffered: request.publicOffered},
                  (value) => page.controller.applyVisibility(request.field, value))
    }

    Component { id: avatarSheet; SocialAvatarSheet {} }
    Component { id: aboutSheet; SocialAboutSheet {} }
    Component { id: statusSheet; SocialStatusSheet {} }
    Component { id: interestsSheet; SocialInterestsSheet {} }
    Component { id: visibilitySheet; SocialVisibilitySheet {} }
    Component {
        id: photoMenu
        SocialSheet {
            id: menu
            objectName: "socialPhotoMenu"
            property string hint
            property string chooseText
            property string removeText
            property bool removable: false
            title: menu.rules.revision < 0 ? "" : menu.rules.fieldLabel(1)
            Label {
                objectName: "socialPhotoMenuHint"
                Layout.fillWidth: true
                Layout.bottomMargin: 16
                text: menu.hint
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: AppTheme.hintWeight
                color: AppTheme.onSurfaceVariant
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KitButton {
                objectName: "socialPhotoChoose"
                Layout.fillWidth: true
                variant: "outlined"
                text: menu.chooseText
                Accessible.name: text
                onClicked: menu.finish("photo")
            }
            KitButton {
                objectName: "socialPhotoRemove"
                Layout.fillWidth: true
                Layout.topMargin: 8
                visible: menu.removable
                variant: "text"
                text: menu.removeText
                Accessible.name: text
                onClicked: menu.finish("remove")
            }
        }
    }
    Component {
        id: notice
        ColumnLayout {
            objectName: "socialProfileNotice"
            spacing: 4
            Label {
                objectName: "socialProfileNoticeText"
                Layout.fillWidth: true
                text: page.v.noticeText
                wrapMode: Text.Wrap
                font.pixelSize: Math.round(14 * AppTheme.textScale)
                font.weight: page.v.noticeIsPublic ? AppTheme.hintWeight : Font.Normal
                color: page.v.noticeIsPublic ? AppTheme.onSurfaceVariant : AppTheme.error
                Accessible.role: Accessible.AlertMessage
                Accessible.name: text
            }
            KitButton {
                objectName: page.v.noticeIsPublic ? "public-photo-retry" : "socialProfileStaleRetry"
                Layout.alignment: Qt.AlignLeft
                variant: "text"
                text: page.v.retryText
                enabled: page.v.noticeRetryEnabled
                Accessible.name: text
                onClicked: page.controller.noticeRetry()
            }
        }
    }

    ProgressBar {
        objectName: "socialOwnLoading"
        Layout.fillWidth: true
        visible: page.v.loading
        indeterminate: true
        Accessible.name: page.v.title
    }
    Label {
        objectName: "socialOwnReadFailure"
        Layout.fillWidth: true
        visible: !page.v.loading && !page.v.hasDraft
        text: page.v.readFailure
        wrapMode: Text.Wrap
        font.pixelSize: Math.round(14 * AppTheme.textScale)
        color: AppTheme.onSurface
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }
    KitButton {
        objectName: "socialOwnRetry"
        Layout.alignment: Qt.AlignLeft
        visible: !page.v.loading && !page.v.hasDraft
        variant: "text"
        text: page.v.retryText
        Accessible.name: text
        onClicked: page.controller.retryLoad()
    }
    SocialProfileEditorView {
        Layout.fillWidth: true
        visible: !page.v.loading && page.v.hasDraft
        nickname: page.v.nickname
        avatarSymbol: page.v.avatarSymbol
        avatarColour: page.v.avatarColour
        rows: page.v.rows
        busy: page.v.busy
        saving: page.v.saving
        statusMessage: page.v.status
        noticeBlock: page.v.noticeShown ? notice : null
        onEdit: (field) => page.edit(field)
        onVisibility: (field) => page.showVisibility(page.controller.visibility(field))
        onPreview: page.controller.preview()
        onSave: page.controller.save()
    }
}
