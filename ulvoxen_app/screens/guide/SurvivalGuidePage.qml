// The survival guide: the health notice, the article language, the search
// and either the theme listing or the search's answer. Every rule is
// SurvivalGuideController's.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Guide

Page {
    id: page
    objectName: "survivalGuidePage"
    required property SurvivalGuideController controller
    readonly property var t: controller.texts
    title: t.title
    Accessible.role: Accessible.Pane
    Accessible.name: t.title
    background: Rectangle { color: AppTheme.pageBackground }
    Component.onCompleted: page.controller.start()

    header: TopBar {
        title: page.t.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.closeRequested()
    }

    Flickable {
        id: body
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            x: (parent.width - width) / 2
            y: 16
            width: Math.min(body.width, 800) - 32
            spacing: 12

            GuideHealthNotice {
                objectName: "guideHealthNotice"
                Layout.fillWidth: true
                text: page.controller.notice
                pixelSize: Math.round(16 * AppTheme.textScale)
            }
            Label {
                objectName: "guideLoadFailed"
                visible: page.controller.loadFailed
                Layout.fillWidth: true
                text: page.t.error
                wrapMode: Text.Wrap
                color: AppTheme.error
                Accessible.role: Accessible.StaticText
                Accessible.name: text
            }
            KitButton {
                objectName: "guideRetryLoad"
                visible: page.controller.loadFailed
                text: page.t.retry
                Accessible.name: text
                onClicked: page.controller.retryLoad()
            }
            ColumnLayout {
                visible: !page.controller.loadFailed
                Layout.fillWidth: true
                spacing: 12
                Label {
                    text: page.t.language
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Row {
                    spacing: 8
                    Chip {
                        objectName: "guide-language-fr"
                        text: "Français"
                        selected: page.controller.language === "fr"
                        Accessible.name: text
                        onClicked: page.controller.chooseLanguage("fr")
                    }
                    Chip {
                        objectName: "guide-language-en"
                        text: "English"
                        selected: page.controller.language === "en"
                        Accessible.name: text
                        onClicked: page.controller.chooseLanguage("en")
                    }
                }
                OutlinedTextField {
                    id: searchField
                    objectName: "guide-search"
                    Layout.fillWidth: true
                    label: page.t.search
                    leadingIcon: "search"
                    inputMethodHints: Qt.ImhNoPredictiveText
                    input.EnterKey.type: Qt.EnterKeySearch
                    onTextChanged: page.controller.setQuery(text)
                }
                KitButton {
                    objectName: "guide-search-clear"
                    visible: page.controller.showClear
                    variant: "text"
                    iconName: "close"
                    text: page.t.clear
                    ToolTip.text: page.t.clear
                    Accessible.name: page.t.clear
                    onClicked: {
                        searchField.text = ""
                        page.controller.clearQuery()
                    }
                }
                Label {
                    objectName: "guideSearchUnavailable"
                    visible: page.controller.searchUnavailable
                    Layout.fillWidth: true
                    text: page.t.unavailable
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                KitButton {
                    objectName: "guideRetrySearch"
                    visible: page.controller.searchUnavailable
                    variant: "text"
                    text: page.t.retry
                    Accessible.name: text
                    onClicked: page.controller.retrySearch()
                }
                Label {
                    objectName: "guideNoMatches"
                    visible: page.controller.noMatches
                    Layout.fillWidth: true
                    text: page.t.noMatches
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                Repeater {
                    model: page.controller.rows
                    delegate: Loader {
                        id: rowLoader
                        required property var modelData
                        Layout.fillWidth: true
                        sourceComponent: modelData.kind === "heading" ? headingRow : articleRow
                        Component {
                            id: headingRow
                            Label {
                                objectName: "guide-theme-" + rowLoader.modelData.id
                                topPadding: 12
                                text: rowLoader.modelData.title
                                font.pixelSize: Math.round(18 * AppTheme.textScale)
                                font.weight: Font.DemiBold
                                color: AppTheme.primary
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                        }
                        Component {
                            id: articleRow
                            ListTile {
                                objectName: "guide-article-" + rowLoader.modelData.id
                                title: rowLoader.modelData.title
                                trailingWidth: KitLayout.trailingIcon
                                trailing: Icon {
                                    name: Qt.application.layoutDirection === Qt.RightToLeft ? "chevron_left"
                                                                                            : "chevron_right"
                                    color: AppTheme.onSurfaceVariant
                                }
                                Accessible.role: Accessible.Button
                                Accessible.name: rowLoader.modelData.title
                                onClicked: page.controller.openArticle(rowLoader.modelData.id)
                            }
                        }
                    }
                }
            }
        }
    }
}
