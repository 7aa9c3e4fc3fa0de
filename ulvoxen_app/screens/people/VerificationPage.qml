// The verification page of a verification-only request: the pairing card
// with the explanation, the large code and the two answers. The answers stay
// at the bottom while the height holds them and one code line; otherwise
// the whole page scrolls as one column with the answers stacked.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.People

Page {
    id: page
    objectName: "verificationPage"
    required property QtObject request
    property QtObject scope: null
    readonly property QtObject controller: verification
    background: Rectangle { color: AppTheme.pageBackground }
    Accessible.role: Accessible.Pane
    Accessible.name: verification.title

    VerificationController {
        id: verification
        request: page.request
    }

    header: TopBar {
        title: verification.title
        showBack: true
        backLabel: qsTranslate("QPlatformTheme", "Back")
        onBack: verification.leave()
    }

    Item {
        id: body
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 640)
        // The labels are read first, so that the binding follows them too.
        readonly property var shape: (verification.matchLabel, verification.differLabel,
                                      verification.layout(width, height, AppTheme.textScale))
        readonly property bool scrolling: shape.scrolling

        Flickable {
            id: scroll
            objectName: body.scrolling ? "verification-page-scroll" : "verification-content-scroll"
            anchors.top: parent.top
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: body.scrolling ? parent.bottom : bottomSlot.top
            anchors.bottomMargin: body.scrolling ? 0 : 16
            clip: true
            contentWidth: width
            contentHeight: column.implicitHeight + 32
            boundsBehavior: Flickable.StopAtBounds
            ColumnLayout {
                id: column
                x: 16
                y: 16
                width: scroll.width - 32
                spacing: 0
                PairingCard {
                    id: pairingCard
                    Layout.fillWidth: true
                    request: page.request
                    scope: page.scope
                    showCode: false
                    showActions: false
                    showHeader: false
                    explanation: verification.explanation
                }
                Item { implicitHeight: 24 }
                VerificationCode {
                    Layout.fillWidth: true
                    controller: verification
                }
                Item {
                    id: scrollSlot
                    Layout.fillWidth: true
                    Layout.topMargin: body.scrolling ? 16 : 0
                    implicitHeight: body.scrolling ? answers.implicitHeight : 0
                }
            }
        }

        Item {
            id: bottomSlot
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.bottom: parent.bottom
            anchors.margins: 16
            height: body.scrolling ? 0 : answers.implicitHeight
        }

        // One set of answers: at the bottom, or at the end of the scrolling
        // column when the whole page scrolls.
        VerificationActions {
            id: answers
            parent: body.scrolling ? scrollSlot : bottomSlot
            width: parent ? parent.width : 0
            sideBySide: body.shape.sideBySide
            controller: verification
            card: pairingCard
        }
    }
}
