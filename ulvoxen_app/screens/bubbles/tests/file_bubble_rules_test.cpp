// The file bubble's tables: which preview a file gets (the 32 MiB limit,
// unknown sizes, talkie clips without a digest), what the progress
// indicator shows first (large-file consent on both sides, 256 KiB waiting
// for a direct link, the progress view, a stopped transfer), and how the
// remaining time and the progress read.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/bubbles/file_bubble_rules.h"

namespace ulvox {
namespace {

// Hand-built messages and transfer states go through the file bubble's decision functions, and the
// kinds, flags and texts that come back are compared with tables, without a screen. One builder
// makes the file message and the other the transfer state, both under the id "file-1", so the two
// describe the same file. Table rows carry a label that is printed with a failed expectation. The
// texts are checked in English, so a reworded translation breaks these tests as well.
AppLocalizations fileRulesEnglish() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

// An empty size means that the file's size is unknown. No media type is set, so the file name's
// extension is what tells one kind of file from another in the preview table.
Message rulesFileMessage(std::optional<std::int64_t> size, std::string name = "photo.jpg") {
    Message message;
    message.messageType = MessageType::file;
    message.uniqueId = "file-1";
    message.fileName = name;
    message.filePath = "/files/" + name;
    message.fileSize = size;
    return message;
}

// The limit is inclusive: 32 × 1024 × 1024 = 33,554,432 bytes still gives an image preview, and
// one byte more gives none. A missing size does not count as too large.
TEST(FileBubbleRulesTest, PreviewKindByTypeSizeAndClip) {
    struct Case {
        const char* label;
        std::optional<std::int64_t> size;
        std::string name;
        bool ptt;
        // A missing digest matters for a ptt clip: song.mp3 without one still plays, while
        // talkie.opus without one becomes talkieUnavailable.
        std::optional<std::string> hash;
        FilePreviewKind expected;
    };
    const std::vector<Case> cases{
        {"image at the limit", 33'554'432, "photo.jpg", false, std::nullopt, FilePreviewKind::image},
        {"image one byte above", 33'554'433, "photo.jpg", false, std::nullopt, FilePreviewKind::none},
        {"image of unknown size", std::nullopt, "photo.png", false, std::nullopt, FilePreviewKind::image},
        {"audio", 1000, "song.mp3", false, std::nullopt, FilePreviewKind::audio},
        // The name the voice recorder gives its notes plays in the bubble.
        {"recorded voice note", 41'000, "audio_1767011111111.m4a", false, std::nullopt, FilePreviewKind::audio},
        {"talkie clip with digest", 1000, "talkie.opus", true, std::string(64, 'a'), FilePreviewKind::audio},
        {"talkie clip without digest", 1000, "talkie.opus", true, std::nullopt, FilePreviewKind::talkieUnavailable},
        {"video", 1000, "clip.mp4", false, std::nullopt, FilePreviewKind::video},
        {"pdf", 1000, "paper.pdf", false, std::nullopt, FilePreviewKind::none},
        {"unknown type", 1000, "blob.zzqx", false, std::nullopt, FilePreviewKind::none},
    };
    for (const auto& c : cases) {
        Message message = rulesFileMessage(c.size, c.name);
        message.ptt = c.ptt;
        message.fileHash = c.hash;
        EXPECT_EQ(filePreviewKind(message, fileMediaType(message), true), c.expected) << c.label;
    }
    // Without native media only images are previewed.
    const Message clip = rulesFileMessage(1000, "song.mp3");
    // Name and size equal those of the audio row, so the third argument alone turns audio into
    // none.
    EXPECT_EQ(filePreviewKind(clip, fileMediaType(clip), false), FilePreviewKind::none);
}

// An empty media type falls through to the generic file icon, as a type that matches no other rule
// would, so the bubble still gets an icon name.
TEST(FileBubbleRulesTest, IconByMediaType) {
    EXPECT_EQ(fileIconName("image/png"), QStringLiteral("image"));
    EXPECT_EQ(fileIconName("audio/ogg"), QStringLiteral("audiotrack"));
    EXPECT_EQ(fileIconName("video/mp4"), QStringLiteral("movie"));
    EXPECT_EQ(fileIconName("application/pdf"), QStringLiteral("picture_as_pdf"));
    EXPECT_EQ(fileIconName(""), QStringLiteral("insert_drive_file"));
}

// Progress, phase, remaining time and the direct flag keep their defaults; a test that needs them
// sets them on the returned state.
FileTransferState rulesTransferOf(MessageStatus status) {
    FileTransferState state;
    state.uniqueId = "file-1";
    state.status = status;
    return state;
}

// The waiting hint starts one byte above 256 × 1024 = 262,144 bytes, whether the file is sent or
// received, but connect is expected for the sender alone. The large-file rows use 33,554,433
// bytes, one above the consent limit, and show that consent is asked before the ordinary progress
// rules apply.
TEST(FileBubbleRulesTest, ProgressIndicatorFirstMatchWins) {
    struct Case {
        const char* label;
        bool sent;
        std::int64_t size;
        MessageStatus status;
        FileTransferFacts facts;
        FileProgressKind kind;
        bool waitingFast;
        bool connect;
        // Expected while a transfer waits or runs, and not once it has failed, been cancelled or
        // been delivered.
        bool stop;
    };
    FileTransferFacts none;
    FileTransferFacts integrity;
    integrity.integrityFailed = true;
    // Acceptance and a running transfer are set together: the first gets the file past the consent
    // question, the second supplies the state that the progress view shows.
    FileTransferFacts accepted;
    accepted.acceptedLarge = true;
    accepted.transfer = rulesTransferOf(MessageStatus::downloading);
    FileTransferFacts waiting;
    waiting.awaitingAcceptance = true;
    FileTransferFacts sending;
    sending.transfer = rulesTransferOf(MessageStatus::sending);
    const std::vector<Case> cases{
        {"integrity failure", true, 1000, MessageStatus::failed, integrity, FileProgressKind::integrityFailed, false,
         false, false},
        {"large received, not accepted", false, 33'554'433, MessageStatus::waitingForFile, none,
         FileProgressKind::largeReceive, false, false, true},
        {"large received, accepted", false, 33'554'433, MessageStatus::downloading, accepted,
         FileProgressKind::progress, false, false, true},
        {"large sent, waiting for consent", true, 33'554'433, MessageStatus::pending, waiting,
         FileProgressKind::waitingConsent, false, false, true},
        {"sent 262145 bytes pending", true, 262'145, MessageStatus::pending, none, FileProgressKind::activeRow, true,
         true, true},
        {"sent 262144 bytes pending", true, 262'144, MessageStatus::pending, none, FileProgressKind::activeRow, false,
         false, true},
        {"received 262145 bytes waiting", false, 262'145, MessageStatus::waitingForFile, none,
         FileProgressKind::activeRow, true, false, true},
        {"sending with a state", true, 262'145, MessageStatus::sending, sending, FileProgressKind::progress, false,
         false, true},
        {"received and stopped", false, 1000, MessageStatus::cancelled, none, FileProgressKind::stopped, false, false,
         false},
        {"sent and stopped", true, 1000, MessageStatus::cancelled, none, FileProgressKind::nothing, false, false,
         false},
        {"delivered", true, 1000, MessageStatus::delivered, none, FileProgressKind::nothing, false, false, false},
    };
    for (const auto& c : cases) {
        Message message = rulesFileMessage(c.size);
        message.sent = c.sent;
        message.status = c.status;
        // Delivery is a flag of its own beside the status, so it is derived from the row to keep
        // the two in agreement.
        message.isDelivered = c.status == MessageStatus::delivered;
        const auto decision = decideFileProgress(message, c.facts);
        EXPECT_EQ(decision.kind, c.kind) << c.label;
        EXPECT_EQ(decision.waitingFast, c.waitingFast) << c.label;
        EXPECT_EQ(decision.connect, c.connect) << c.label;
        EXPECT_EQ(decision.stop, c.stop) << c.label;
    }
    // The integrity facts gave integrityFailed in the table's first row; here they give nothing,
    // so a message kept only as history is sorted out before the failure is looked at.
    Message history = rulesFileMessage(1000);
    history.historyOnly = true;
    EXPECT_EQ(decideFileProgress(history, integrity).kind, FileProgressKind::nothing);
}

// There is no hours field: 3725 s = 62 × 60 + 5 reads 62:05. Any started second counts in full, so
// 1 µs reads 00:01 and 59.001 s becomes 60 s, which carries over to 01:00. U+2066 and U+2069
// isolate the digits so that they keep their order inside right-to-left text.
TEST(FileBubbleRulesTest, RemainingTimeIsRoundedUpMinutesAndSecondsLeftToRight) {
    const auto texts = fileRulesEnglish();
    struct Case {
        // Microseconds are the finest unit in the table, so the seconds and milliseconds of the
        // rows convert implicitly and without loss.
        std::chrono::microseconds remaining;
        const char16_t* expected;
    };
    const std::vector<Case> cases{
        {std::chrono::seconds(3725), u"\u206662:05\u2069"},
        {std::chrono::microseconds(1), u"\u206600:01\u2069"},
        {std::chrono::milliseconds(59'001), u"\u206601:00\u2069"},
        {std::chrono::seconds(0), u"\u206600:00\u2069"},
    };
    for (const auto& c : cases) EXPECT_EQ(remainingTimeText(c.remaining, texts), QString::fromUtf16(c.expected));
}

// One state is changed step by step, so direct, once set, still holds in the later expectations.
TEST(FileBubbleRulesTest, ProgressViewTexts) {
    const auto texts = fileRulesEnglish();
    FileTransferState state = rulesTransferOf(MessageStatus::sending);
    // 42.6 percent is rounded to the nearest whole number, 43, not cut to 42.
    state.progress = 0.426;
    state.remaining = std::chrono::seconds(3725);
    auto view = fileProgressTexts(state, texts);
    EXPECT_FALSE(view.indeterminate);
    EXPECT_EQ(view.status, QStringLiteral("43%"));
    EXPECT_EQ(view.remaining, QString::fromUtf16(u"Estimated time left: \u206662:05\u2069"));
    state.direct = true;
    EXPECT_EQ(fileProgressTexts(state, texts).status, QStringLiteral("Sending over a direct connection 43%"));
    // Progress and remaining time are still set here; the connecting phase hides both and makes
    // the bar indeterminate.
    state.phase = FileTransferPhase::connecting;
    view = fileProgressTexts(state, texts);
    EXPECT_TRUE(view.indeterminate);
    EXPECT_EQ(view.status, QStringLiteral("Preparing a direct connection…"));
    EXPECT_TRUE(view.remaining.isEmpty());
    state.phase = FileTransferPhase::sending;
    // Progress is a fraction of 1, so 7 would read 700%; the text is capped at 100%.
    state.progress = 7;
    // Zero remaining time drops the whole line, although remainingTimeText itself can format zero
    // as 00:00.
    state.remaining = std::chrono::milliseconds(0);
    view = fileProgressTexts(state, texts);
    EXPECT_EQ(view.status, QStringLiteral("Sending over a direct connection 100%"));
    EXPECT_TRUE(view.remaining.isEmpty());
}

}  // namespace
}  // namespace ulvox
