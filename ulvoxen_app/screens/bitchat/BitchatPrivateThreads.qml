// The private Bitchat conversations on the home conversation list: "Retry"
// after a failed load, one line per conversation (the nickname or
// "Bitchat", "Bitchat · Not verified", the newest message in at most two
// lines unless it is hidden on this device), then the paging controls. It
// shows nothing while Bitchat may not be read.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Ulvoxen.Kit
import Ulvoxen.Bitchat

ColumnLayout {
    id: threads
    objectName: "bitchatPrivateThreads"
    property alias active: threadsState.active
    property alias query: threadsState.query
    readonly property alias listState: threadsState
    visible: threadsState.shown
    spacing: 0

    BitchatPrivateThreadsState { id: threadsState }

    KitButton {
        objectName: "bitchatThreadsRetry"
        Layout.leftMargin: 16
        visible: threadsState.loadFailed
        variant: "text"
        text: threadsState.retryLabel
        Accessible.name: text
        onClicked: threadsState.retry()
    }

    Repeater {
        model: threadsState.lines
        delegate: AbstractButton {
            id: line
            required property var modelData
            // The generation the line was built under: a tap on a line of an
            // older generation does nothing.
            readonly property int builtGeneration: threadsState.generation
            objectName: modelData.key
            Layout.fillWidth: true
            leftPadding: 16
            rightPadding: 16
            topPadding: 8
            bottomPadding: 8
            implicitHeight: Math.max(56, row.implicitHeight + topPadding + bottomPadding)
            hoverEnabled: true
            focusPolicy: Qt.StrongFocus
            Accessible.role: Accessible.Button
            Accessible.name: modelData.accessibleName
            Accessible.onPressAction: line.clicked()
            Keys.onReturnPressed: line.clicked()
            Keys.onEnterPressed: line.clicked()
            background: Rectangle {
                color: AppTheme.onSurface
                opacity: line.pressed ? 0.12 : line.hovered ? 0.06 : 0
            }
            contentItem: RowLayout {
                id: row
                spacing: 16
                Icon {
                    name: "chat_bubble_outline"
                    color: AppTheme.onSurfaceVariant
                    Layout.alignment: Qt.AlignVCenter
                    Layout.minimumWidth: 40
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        objectName: line.modelData.key + "-title"
                        Layout.fillWidth: true
                        text: line.modelData.title
                        font.pixelSize: Math.round(16 * AppTheme.textScale)
                        color: AppTheme.onSurface
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    Text {
                        Layout.fillWidth: true
                        text: line.modelData.subtitle
                        font.pixelSize: Math.round(14 * AppTheme.textScale)
                        color: AppTheme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        Accessible.ignored: true
                    }
                    Text {
                        objectName: line.modelData.key + "-preview"
                        Layout.fillWidth: true
                        visible: line.modelData.preview.length > 0
                        text: line.modelData.preview
                        textFormat: Text.PlainText
                        font.pixelSize: Math.round(14 * AppTheme.textScale)
                        color: AppTheme.onSurfaceVariant
                        wrapMode: Text.Wrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                        LayoutMirroring.enabled: false
                        horizontalAlignment: line.modelData.previewRightToLeft ? Text.AlignRight : Text.AlignLeft
                        Accessible.ignored: true
                    }
                }
                Icon {
                    name: "chevron_right"
                    color: AppTheme.onSurfaceVariant
                    Layout.alignment: Qt.AlignVCenter
                }
            }
            onClicked: threadsState.open(modelData.key, builtGeneration)
        }
    }

    Flow {
        Layout.fillWidth: true
        Layout.leftMargin: 16
        Layout.rightMargin: 16
        visible: threadsState.nextPageOffered || threadsState.firstPageOffered
        spacing: 8
        KitButton {
            objectName: "bitchatThreadsNextPage"
            visible: threadsState.nextPageOffered
            variant: "text"
            text: threadsState.nextPageLabel
            Accessible.name: text
            onClicked: threadsState.nextPage()
        }
        KitButton {
            objectName: "bitchatThreadsFirstPage"
            visible: threadsState.firstPageOffered
            variant: "text"
            text: threadsState.firstPageLabel
            Accessible.name: text
            onClicked: threadsState.firstPage()
        }
    }
}
