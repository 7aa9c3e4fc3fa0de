// The legal documents: terms of use, privacy policy and legal notice, in
// French or English, with links between them and to the publisher's site.
// The documents are laid out left to right whatever the user's language.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Settings

Page {
    id: page
    objectName: "legalDocumentsPage"
    property string initialDocument: "terms"
    readonly property QtObject controller: legal
    title: legal.title
    Accessible.role: Accessible.Pane
    Accessible.name: legal.title
    background: Rectangle { color: AppTheme.pageBackground }

    LegalDocumentsController {
        id: legal
        initialDocument: page.initialDocument
    }
    RouteLeaver {
        id: route
    }

    header: TopBar {
        title: legal.title
        showBack: true
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: route.leave()
    }

    Label {
        objectName: "legal-error"
        visible: legal.failed
        anchors.centerIn: parent
        width: Math.min(parent.width - 32, 800)
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: legal.errorText
        Accessible.role: Accessible.AlertMessage
        Accessible.name: text
    }

    // A new list for each document and language, so it starts from the top.
    Repeater {
        model: legal.loaded ? [legal.listKey] : []
        delegate: ScrollView {
            id: scroll
            required property string modelData
            parent: page.contentItem
            anchors.fill: parent
            objectName: modelData
            contentWidth: availableWidth

            ColumnLayout {
                x: Math.max(0, (scroll.availableWidth - width) / 2)
                width: Math.min(scroll.availableWidth, 800)
                spacing: 12

                Item { Layout.preferredHeight: 4 }
                Flow {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    Repeater {
                        model: legal.documentChips
                        Chip {
                            required property var modelData
                            objectName: "legal-chip-" + modelData.key
                            text: modelData.label
                            selected: modelData.selected
                            onClicked: legal.selectDocument(modelData.key)
                        }
                    }
                }
                Label {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    text: legal.availableText
                    wrapMode: Text.Wrap
                    color: AppTheme.onSurfaceVariant
                }
                Label {
                    Layout.leftMargin: 16
                    text: legal.languageLabel
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                }
                Flow {
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 8
                    Repeater {
                        model: legal.languageChips
                        Chip {
                            required property var modelData
                            objectName: "legal-language-" + modelData.key
                            text: modelData.label
                            selected: modelData.selected
                            onClicked: legal.selectLanguage(modelData.key)
                        }
                    }
                }

                ColumnLayout {
                    objectName: "legal-document"
                    Layout.fillWidth: true
                    Layout.leftMargin: 16
                    Layout.rightMargin: 16
                    spacing: 12
                    LayoutMirroring.enabled: false
                    LayoutMirroring.childrenInherit: true

                    TextEdit {
                        objectName: "legal-document-title"
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        text: legal.document.title || ""
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: Math.round(24 * AppTheme.textScale)
                        color: AppTheme.onSurface
                        Accessible.role: Accessible.Heading
                        Accessible.name: text
                    }
                    TextEdit {
                        Layout.fillWidth: true
                        readOnly: true
                        selectByMouse: true
                        text: legal.document.intro || ""
                        wrapMode: Text.Wrap
                        horizontalAlignment: Text.AlignLeft
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        color: AppTheme.onSurface
                        Accessible.name: text
                    }
                    Repeater {
                        model: legal.document.sections || []
                        ColumnLayout {
                            required property var modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 8
                            TextEdit {
                                Layout.fillWidth: true
                                Layout.topMargin: 8
                                readOnly: true
                                selectByMouse: true
                                text: modelData.title
                                wrapMode: Text.Wrap
                                horizontalAlignment: Text.AlignLeft
                                font.pixelSize: Math.round(22 * AppTheme.textScale)
                                color: AppTheme.onSurface
                                Accessible.role: Accessible.Heading
                                Accessible.name: text
                            }
                            Repeater {
                                model: modelData.paragraphs
                                TextEdit {
                                    required property string modelData
                                    Layout.fillWidth: true
                                    readOnly: true
                                    selectByMouse: true
                                    text: modelData
                                    wrapMode: Text.Wrap
                                    horizontalAlignment: Text.AlignLeft
                                    font.pixelSize: Math.round(16 * AppTheme.textScale)
                                    color: AppTheme.onSurface
                                    Accessible.name: text
                                }
                            }
                            Repeater {
                                model: modelData.links
                                KitButton {
                                    required property var modelData
                                    objectName: "legal-link-" + modelData.url
                                    Layout.alignment: Qt.AlignLeft
                                    Layout.maximumWidth: scroll.availableWidth - 32
                                    variant: "text"
                                    text: modelData.label
                                    onClicked: legal.openLink(modelData.url)
                                }
                            }
                        }
                    }
                }

                KitButton {
                    objectName: "legal-website"
                    Layout.leftMargin: 16
                    Layout.maximumWidth: scroll.availableWidth - 32
                    variant: "text"
                    iconName: "open_in_new"
                    text: legal.websiteText
                    onClicked: legal.openWebsite()
                }
                Item { Layout.preferredHeight: 16 }
            }
        }
    }
}
