// The end of the first run: the profile form (step 3 of 4), then the setup
// step (step 4 of 4) with its uses page and settings page. The owner keeps
// which step shows (`showSetup`) and hears `profileSaved`, `backRequested`
// and `finished`.
//
// The action area stays pinned below the list while it fits; when the text
// is so large that it would leave less than 48 for the list, the buttons
// scroll with the list and "Skip" moves into the app bar.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Onboarding

Item {
    id: flow
    objectName: "initialProfileFlow"
    property bool showSetup: false
    readonly property QtObject controller: setup
    signal profileSaved()
    signal backRequested()
    signal finished()

    InitialProfileFlowController {
        id: setup
        showSetup: flow.showSetup
        onBackRequested: flow.backRequested()
        onFlowFinished: flow.finished()
    }

    Loader {
        objectName: "flowProfileStep"
        anchors.fill: parent
        active: !flow.showSetup
        sourceComponent: ProfilePage {
            transferShown: setup.transferOffered
            onCompleted: if (setup.isCurrent) flow.profileSaved()
            onTransferRequested: setup.openTransfer()
        }
    }

    Loader {
        objectName: "flowSetupStep"
        anchors.fill: parent
        active: flow.showSetup
        sourceComponent: setupStep
    }

    Component {
        id: setupStep

        Page {
            id: step
            objectName: "setupStep"
            focus: true
            background: Rectangle { color: AppTheme.pageBackground }
            Accessible.role: Accessible.Pane
            Accessible.name: setup.title

            readonly property bool usesPage: !setup.settingsPage
            readonly property real columnWidth: Math.min(width, 640)
            readonly property font labelFont: Qt.font({pixelSize: Math.round(14 * AppTheme.textScale),
                                                       weight: Font.Medium})
            // The height a button needs for its label at a width.
            function buttonHeight(measure, width) {
                measure.width = Math.max(1, width)
                return Math.max(48, measure.implicitHeight + 32)
            }
            readonly property real actionHeight: buttonHeight(mainMeasure, columnWidth - 64) + 32
                + (usesPage ? buttonHeight(skipMeasure, columnWidth - 64) : 0)
            readonly property real roomHeight: height - 56
            readonly property bool pinned: roomHeight >= actionHeight + 48
            readonly property bool skipInBar: usesPage && !pinned

            Text {
                id: mainMeasure
                visible: false
                text: setup.mainText
                font: step.labelFont
                wrapMode: Text.Wrap
            }
            Text {
                id: skipMeasure
                visible: false
                text: setup.skipText
                font: step.labelFont
                wrapMode: Text.Wrap
            }

            Keys.onBackPressed: setup.back()

            header: ToolBar {
                objectName: "setupBar"
                implicitHeight: step.skipInBar
                    ? Math.max(56, step.buttonHeight(skipMeasure, step.width - 104)) : 56
                background: Rectangle { color: AppTheme.surface }
                RowLayout {
                    anchors.fill: parent
                    anchors.leftMargin: 4
                    anchors.rightMargin: 8
                    KitIconButton {
                        objectName: "setupBack"
                        iconName: "arrow_back"
                        label: setup.backText
                        color: AppTheme.onSurface
                        onClicked: setup.back()
                    }
                    Item { Layout.fillWidth: true }
                    KitButton {
                        objectName: "setupSkipInBar"
                        visible: step.skipInBar
                        Layout.maximumWidth: step.width - 72
                        variant: "text"
                        text: setup.skipText
                        enabled: setup.skipEnabled
                        onClicked: setup.skip()
                    }
                }
            }

            Flickable {
                id: scroll
                objectName: "setupScroll"
                anchors.top: parent.top
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.bottom: pinnedActions.active ? pinnedActions.top : parent.bottom
                contentWidth: width
                contentHeight: column.implicitHeight + 48
                boundsBehavior: Flickable.DragAndOvershootBounds
                boundsMovement: Flickable.StopAtBounds
                clip: true
                ScrollBar.vertical: ScrollBar {}

                // Each page shows from its top.
                property bool shownPage: setup.settingsPage
                onShownPageChanged: contentY = 0

                ColumnLayout {
                    id: column
                    anchors.horizontalCenter: parent.horizontalCenter
                    y: 24
                    width: step.columnWidth - 48
                    spacing: 8

                    OnboardingProgress {
                        objectName: "setupProgress"
                        Layout.fillWidth: true
                        text: setup.progressText
                    }
                    Label {
                        objectName: "setupTitle"
                        Layout.fillWidth: true
                        Layout.bottomMargin: 8
                        text: setup.title
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(22 * AppTheme.textScale)
                        color: AppTheme.onSurface
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }

                    // The uses page.
                    Repeater {
                        model: step.usesPage ? setup.uses : []
                        ListTile {
                            required property var modelData
                            objectName: "setup-use-" + modelData.key
                            Layout.fillWidth: true
                            title: modelData.label
                            subtitle: modelData.hint
                            // Screen readers hear the row's own checked state.
                            checkable: true
                            checked: modelData.ticked
                            Accessible.role: Accessible.CheckBox
                            Accessible.name: title
                            Accessible.description: subtitle
                            onClicked: {
                                checked = Qt.binding(() => modelData.ticked)
                                setup.toggle(modelData.key)
                            }
                            trailingWidth: KitLayout.trailingControl
                            trailing: CheckBox {
                                checked: modelData.ticked
                                focusPolicy: Qt.NoFocus
                                Accessible.ignored: true
                                onToggled: {
                                    checked = Qt.binding(() => modelData.ticked)
                                    setup.toggle(modelData.key)
                                }
                            }
                        }
                    }

                    // The settings page.
                    Label {
                        objectName: "setupIntro"
                        Layout.fillWidth: true
                        visible: !step.usesPage
                        text: setup.introText
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                    }
                    Repeater {
                        model: step.usesPage ? [] : setup.closeAdvice
                        Label {
                            required property string modelData
                            required property int index
                            objectName: "setupCloseAdvice-" + index
                            Layout.fillWidth: true
                            text: modelData
                            wrapMode: Text.Wrap
                            font.pixelSize: Math.round(16 * AppTheme.textScale)
                        }
                    }
                    Label {
                        objectName: "setupConflict"
                        Layout.fillWidth: true
                        visible: !step.usesPage && (setup.choiceShown || (setup.visibilityShown && setup.contradictionShown))
                        text: setup.conflictText
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                    }
                    Repeater {
                        model: !step.usesPage && setup.choiceShown
                            ? [{key: "around", label: setup.aroundText}, {key: "quiet", label: setup.quietText}] : []
                        ListTile {
                            required property var modelData
                            objectName: "setup-choice-" + modelData.key
                            Layout.fillWidth: true
                            title: modelData.label
                            checkable: true
                            checked: setup.visibilityChoice === modelData.key
                            Accessible.role: Accessible.RadioButton
                            Accessible.name: title
                            onClicked: {
                                checked = Qt.binding(() => setup.visibilityChoice === modelData.key)
                                setup.chooseVisibility(modelData.key)
                            }
                            trailingWidth: KitLayout.trailingControl
                            trailing: RadioButton {
                                checked: setup.visibilityChoice === modelData.key
                                focusPolicy: Qt.NoFocus
                                Accessible.ignored: true
                                onToggled: {
                                    checked = Qt.binding(() => setup.visibilityChoice === modelData.key)
                                    setup.chooseVisibility(modelData.key)
                                }
                            }
                        }
                    }
                    SwitchTile {
                        objectName: "setup-visibility"
                        Layout.fillWidth: true
                        visible: !step.usesPage && setup.visibilityShown
                        title: setup.visibilityLabel
                        switchedOn: setup.visibilityValue
                        changeable: setup.visibilityEnabled && !setup.visibilitySaving
                        onToggledTo: (value) => setup.saveVisibility(value)
                    }
                    ProgressBar {
                        objectName: "setupVisibilitySaving"
                        Layout.fillWidth: true
                        visible: !step.usesPage && setup.visibilitySaving
                        indeterminate: true
                        Accessible.name: setup.visibilityLabel
                    }
                    Label {
                        id: visibilityFailure
                        objectName: "setupVisibilityFailed"
                        Layout.fillWidth: true
                        visible: !step.usesPage && setup.visibilityFailed
                        text: setup.storageText
                        color: AppTheme.error
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    LiveRegion {
                        target: visibilityFailure
                        text: setup.visibilityFailed ? setup.storageText : ""
                    }
                    KitButton {
                        objectName: "setupVisibilityRetry"
                        visible: !step.usesPage && setup.visibilityFailed
                        variant: "text"
                        text: setup.retryText
                        enabled: setup.visibilityRetryEnabled
                        onClicked: setup.retryVisibility()
                    }
                    // For "Connect with people around me" the row only
                    // changes the proposal, which "Finish" applies; otherwise
                    // it saves the stored choice at once, so sociable mode
                    // can be switched off here.
                    SociableModeTile {
                        objectName: "setup-sociable"
                        Layout.fillWidth: true
                        visible: !step.usesPage && setup.sociableShown
                        active: !step.usesPage && setup.sociableShown
                        holds: setup.sociableEnabled
                        value: setup.visibilityChoice === "around" ? setup.sociableValue : undefined
                        ownChange: setup.visibilityChoice === "around"
                        ownRetry: setup.visibilityChoice === "around"
                        onChangeRequested: (value) => setup.changeSociable(value)
                        onRetryRequested: setup.retryApply()

                        ListTile {
                            objectName: "setupPublicPhoto"
                            Layout.fillWidth: true
                            visible: !step.usesPage && setup.photoChoiceShown
                            enabled: !setup.applying
                            title: setup.photoChoiceText
                            checkable: true
                            checked: setup.photoProposal
                            Accessible.role: Accessible.CheckBox
                            Accessible.name: title
                            onClicked: {
                                checked = Qt.binding(() => setup.photoProposal)
                                setup.changePhotoProposal(!setup.photoProposal)
                            }
                            trailingWidth: KitLayout.trailingControl
                            trailing: CheckBox {
                                checked: setup.photoProposal
                                enabled: !setup.applying
                                focusPolicy: Qt.NoFocus
                                Accessible.ignored: true
                                onToggled: {
                                    const wanted = checked
                                    checked = Qt.binding(() => setup.photoProposal)
                                    setup.changePhotoProposal(wanted)
                                }
                            }
                        }
                        Label {
                            objectName: "setupPublicPhotoNotice"
                            Layout.fillWidth: true
                            visible: !step.usesPage && setup.photoChoiceShown
                            text: setup.photoNoticeText
                            wrapMode: Text.Wrap
                            color: AppTheme.onSurfaceVariant
                        }
                    }
                    ProgressBar {
                        objectName: "setupApplying"
                        Layout.fillWidth: true
                        visible: !step.usesPage && setup.applying
                        indeterminate: true
                        Accessible.name: setup.savingText
                    }
                    Label {
                        id: applyFailure
                        objectName: "setupFailure"
                        Layout.fillWidth: true
                        visible: !step.usesPage && text.length > 0
                        text: setup.failureText
                        color: AppTheme.error
                        wrapMode: Text.Wrap
                        Accessible.role: Accessible.AlertMessage
                        Accessible.name: text
                    }
                    LiveRegion {
                        target: applyFailure
                        text: setup.failureText
                    }
                    KitButton {
                        objectName: "setupRetry"
                        visible: applyFailure.visible
                        variant: "text"
                        text: setup.retryText
                        enabled: setup.retryEnabled
                        onClicked: setup.retryApply()
                    }
                    Label {
                        objectName: "setupSosAdvice"
                        Layout.fillWidth: true
                        visible: !step.usesPage && setup.emergencyShown
                        text: setup.sosAdvice
                        wrapMode: Text.Wrap
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                    }

                    Loader {
                        objectName: "setupScrolledActions"
                        Layout.fillWidth: true
                        Layout.topMargin: 16
                        active: !step.pinned
                        visible: active
                        sourceComponent: actions
                    }
                }
            }
            ScrollGlow {
                objectName: "setupGlow"
                anchors.fill: scroll
                target: scroll
            }

            Loader {
                id: pinnedActions
                objectName: "setupPinnedActions"
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 16
                anchors.horizontalCenter: parent.horizontalCenter
                width: step.columnWidth - 48
                active: step.pinned
                visible: active
                sourceComponent: actions
            }

            Component {
                id: actions
                ColumnLayout {
                    spacing: 0
                    KitButton {
                        objectName: "setupMain"
                        Layout.fillWidth: true
                        Layout.topMargin: 8
                        Layout.minimumHeight: 48
                        text: setup.mainText
                        enabled: setup.mainEnabled
                        onClicked: setup.proceed()
                    }
                    KitButton {
                        objectName: "setupSkip"
                        Layout.fillWidth: true
                        Layout.minimumHeight: 48
                        visible: step.usesPage && !step.skipInBar
                        variant: "text"
                        text: setup.skipText
                        enabled: setup.skipEnabled
                        onClicked: setup.skip()
                    }
                }
            }
        }
    }
}
