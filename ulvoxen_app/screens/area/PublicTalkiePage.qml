// The public walkie-talkie: the shared talkie page of the people around,
// with the public area's introduction above its controls.
import QtQuick
import Ulvoxen.Area
import Ulvoxen.Talkie

TalkiePage {
    id: publicPage
    objectName: "publicTalkiePage"
    required property PublicVoiceNoticeController notice
    noticeContent: Component {
        PublicTalkieIntroduction { notice: publicPage.notice }
    }
}
