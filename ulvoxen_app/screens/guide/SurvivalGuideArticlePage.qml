// One guide article: title, health notice for a medical article, byline,
// date, licence, paragraphs and the folded source section; every text laid
// out by the direction of its first strong character.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Guide

Page {
    id: page
    objectName: "survivalGuideArticlePage"
    required property SurvivalGuideArticleController controller
    readonly property var t: controller.texts
    readonly property var lines: controller.lines
    title: t.title
    Accessible.role: Accessible.Pane
    Accessible.name: t.title
    background: Rectangle { color: AppTheme.pageBackground }

    header: TopBar {
        title: page.t.title
        showBack: true
        backLabel: page.t.back
        onBack: page.controller.closeRequested()
    }

    component DirectedText: TextEdit {
        property var line: ({text: "", rightToLeft: false})
        property int size: 14
        Layout.fillWidth: true
        readOnly: true
        selectByMouse: true
        text: line.text
        wrapMode: Text.Wrap
        color: AppTheme.onSurface
        font.pixelSize: Math.round(size * AppTheme.textScale)
        // Laid out by the text's own direction, not the application's.
        horizontalAlignment: line.rightToLeft ? Text.AlignRight : Text.AlignLeft
        LayoutMirroring.enabled: false
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Label {
        objectName: "guideUnavailable"
        visible: !page.controller.available
        anchors.centerIn: parent
        width: Math.min(parent.width, 800) - 32
        text: page.t.unavailable
        wrapMode: Text.Wrap
        horizontalAlignment: page.t.unavailableRightToLeft ? Text.AlignRight : Text.AlignLeft
        color: AppTheme.onSurface
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }

    Flickable {
        id: body
        visible: page.controller.available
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

            DirectedText {
                objectName: "guide-article-title"
                line: page.lines.title || ({text: "", rightToLeft: false})
                size: 24
                font.weight: Font.DemiBold
                Accessible.role: Accessible.Heading
            }
            GuideHealthNotice {
                objectName: "guideArticleNotice"
                visible: page.controller.medical
                Layout.fillWidth: true
                text: page.controller.notice
            }
            DirectedText {
                objectName: "guideByline"
                line: page.lines.byline || ({text: "", rightToLeft: false})
                color: AppTheme.onSurfaceVariant
            }
            DirectedText {
                objectName: "guideDateLine"
                line: page.lines.dateLine || ({text: "", rightToLeft: false})
                color: AppTheme.onSurfaceVariant
            }
            DirectedText {
                objectName: "guideLicense"
                line: page.lines.license || ({text: "", rightToLeft: false})
                color: AppTheme.onSurfaceVariant
            }
            Repeater {
                model: page.controller.paragraphs
                delegate: DirectedText {
                    required property var modelData
                    required property int index
                    objectName: "guide-paragraph-" + index
                    line: modelData
                    size: 16
                }
            }
            ExpansionTile {
                objectName: "guide-source"
                Layout.fillWidth: true
                title: page.t.sourceAndLicense
                Accessible.description: expanded ? "expanded" : "collapsed"
                Repeater {
                    model: page.controller.sourceLines
                    delegate: DirectedText {
                        required property var modelData
                        required property int index
                        objectName: "guide-source-line-" + index
                        line: modelData
                        size: modelData.heading ? 16 : 14
                        font.weight: modelData.heading ? Font.DemiBold : Font.Normal
                    }
                }
            }
        }
    }
}
