// The stored talkie clip loaders: the WAVE file of an archive at the sample
// ceiling and one sample past it, and the received AAC clip read back from
// a store that counts and scripts its reads.
#include "ulvoxen_app/media/playback/talkie_wave.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_opus/testing/talkie_audio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {
namespace {

// Reads up to four bytes, lowest first: 0x80 then 0x3e gives 0x3e80, which is 16000. The caller
// must keep the offset and size within the buffer.
std::uint32_t little(const Bytes& bytes, std::size_t at, int size) {
    std::uint32_t value = 0;
    for (int i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[at + static_cast<std::size_t>(i)]) << (8 * i);
    return value;
}

TEST(DecodeTalkieWaveTest, WritesEveryHeaderFieldAtTheSampleCeilingAndRefusesOneMore) {
    test::TalkieToneEncoder encoder{ULVOX_OPUS_LIBRARY};
    // Stops here with the loader's own message if the codec library can't be loaded, since nothing
    // below could work.
    ASSERT_EQ(encoder.loadFailure(), "");
    // Encodes one sample more than the ceiling, so that the same packets can serve both archives
    // and the recorded duration alone differs.
    const auto tone = encoder.encode(169025);
    // Stored clips are accepted up to 169,024 samples: those must play.
    const auto atCeiling = archiveTalkieOpus(tone.packets, tone.lookahead48k, 169024);
    const Bytes wave = decodeTalkieWave(atCeiling, ULVOX_OPUS_LIBRARY);
    const std::uint32_t n = 169024;
    // Two bytes for each of the 169,024 samples and the 44-byte header make 338,092 bytes.
    ASSERT_EQ(wave.size(), 44u + 2u * n);
    struct Field {
        std::size_t offset;
        int size;
        std::uint32_t value;
    };
    // The sizes follow from the samples: the RIFF size leaves out its own first eight bytes, so it
    // is 36 + 338,048, and the data size is 338,048. One channel of 16-bit samples takes 2 bytes
    // per frame, and at 16,000 frames a second that is 32,000 bytes a second.
    for (const auto& field : std::vector<Field>{{4, 4, 36 + 2 * n},
                                                {16, 4, 16},
                                                {20, 2, 1},
                                                {22, 2, 1},
                                                {24, 4, 16000},
                                                {28, 4, 32000},
                                                {32, 2, 2},
                                                {34, 2, 16},
                                                {40, 4, 2 * n}}) {
        EXPECT_EQ(little(wave, field.offset, field.size), field.value) << "offset " << field.offset;
    }
    EXPECT_EQ(std::memcmp(wave.data(), "RIFF", 4), 0);
    // Covers two neighbouring fields at once, the form type at offset 8 and the first chunk's name
    // at 12.
    EXPECT_EQ(std::memcmp(wave.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(std::memcmp(wave.data() + 36, "data", 4), 0);

    const auto past = archiveTalkieOpus(tone.packets, tone.lookahead48k, 169025);
    // The same packets: only the recorded duration passes the ceiling.
    test::expectError<FormatError>([&] { (void)decodeTalkieWave(past, ULVOX_OPUS_LIBRARY); },
                                   "Invalid talkie recording duration");
}

// A store whose one file is the recorded clip, counting its calls.
class ClipStore final : public test::UnusedAttachmentStore {
public:
    explicit ClipStore(Bytes file) : bytes(std::move(file)) {}

    // The reported length can be made to differ from the real one through lengthOffset, while the
    // bytes themselves stay unchanged.
    QCoro::Task<std::int64_t> length(std::string path) override {
        calls.push_back("length " + path);
        co_return static_cast<std::int64_t>(bytes.size()) + lengthOffset;
    }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) override {
        class Reader final : public AttachmentReader {
        public:
            explicit Reader(ClipStore& store) : m_store(store) {}
            QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
                // Logged before the scripted failure, so a failed read shows up among the calls as
                // well.
                m_store.calls.push_back("read " + std::to_string(start) + ".." + std::to_string(end));
                if (m_store.failReads) throw StateError("Attachment store closed");
                // With shortBy set, the reader returns fewer bytes than asked for without
                // reporting an error, as a file cut short would.
                const auto to = std::min<std::int64_t>(end - m_store.shortBy, static_cast<std::int64_t>(m_store.bytes.size()));
                co_return Bytes(m_store.bytes.begin() + start, m_store.bytes.begin() + to);
            }
            QCoro::Task<void> close() override {
                m_store.calls.push_back("close");
                co_return;
            }

        private:
            ClipStore& m_store;
        };
        calls.push_back("open " + path);
        co_return std::make_shared<Reader>(*this);
    }

    Bytes bytes;
    std::int64_t lengthOffset = 0;
    std::int64_t shortBy = 0;
    bool failReads = false;
    // The calls in the order they were made, with their arguments. Tests compare the whole list or
    // its last entry, so an added or reordered store call shows up.
    std::vector<std::string> calls;
};

using Calls = std::vector<std::string>;

// Meets every condition for loading, with the size and digest taken from the bytes themselves, so
// a test can break one condition at a time and know which one caused the result.
Message receivedClip(const Bytes& bytes) {
    Message message;
    message.ptt = true;
    message.sent = false;
    message.isDelivered = true;
    message.status = MessageStatus::delivered;
    message.filePath = "/attachments/clip.m4a";
    message.fileSize = static_cast<std::int64_t>(bytes.size());
    message.fileHash = hexEncode(crypto::sha256(bytes));
    return message;
}

class LoadTalkieAttachmentTest : public test::AsyncTest {
protected:
    std::optional<LocalAacClip> load(const Message& message) { return run(loadTalkieAttachment(store, message)); }

    // Declared before the store, which is initialised from a copy of it; members are set up in the
    // order of their declaration.
    Bytes clip = test::readAacClip("mono_16000_16_frames.m4a");
    ClipStore store{clip};
};

// Delivered and read clips are both loaded, and the result must hold the stored bytes unchanged.
TEST_F(LoadTalkieAttachmentTest, AReceivedClipIsReadCheckedAndInspected) {
    auto message = receivedClip(clip);
    for (const auto status : {MessageStatus::delivered, MessageStatus::read}) {
        message.status = status;
        const auto loaded = load(message);
        ASSERT_TRUE(loaded);
        EXPECT_TRUE(std::equal(loaded->bytes().begin(), loaded->bytes().end(), clip.begin(), clip.end()));
    }
}

TEST_F(LoadTalkieAttachmentTest, MessagesThatAreNoPlayableReceivedClipYieldNothingWithoutTouchingTheStore) {
    // Each change spoils one field of a message that would otherwise load. The sizes sit just
    // outside the accepted range of 1 to 262144.
    const std::vector<std::pair<const char*, std::function<void(Message&)>>> cases{
        {"no push-to-talk clip", [](Message& m) { m.ptt = false; }},
        {"sent by this device", [](Message& m) { m.sent = true; }},
        {"not delivered", [](Message& m) { m.isDelivered = false; }},
        {"still pending", [](Message& m) { m.status = MessageStatus::pending; }},
        {"failed", [](Message& m) { m.status = MessageStatus::failed; }},
        {"no path", [](Message& m) { m.filePath.reset(); }},
        {"empty path", [](Message& m) { m.filePath = ""; }},
        {"no size", [](Message& m) { m.fileSize.reset(); }},
        {"empty", [](Message& m) { m.fileSize = 0; }},
        {"over the budget", [](Message& m) { m.fileSize = 262145; }},
        {"no digest", [](Message& m) { m.fileHash.reset(); }},
        {"upper-case digest", [](Message& m) {
             // The cast is needed because toupper() is undefined for negative values of a plain
             // char. Digits stay as they are, so the row relies on the digest holding at least one
             // letter.
             for (auto& c : *m.fileHash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         }},
        {"short digest", [](Message& m) { m.fileHash->pop_back(); }},
    };
    for (const auto& [name, change] : cases) {
        auto message = receivedClip(clip);
        change(message);
        EXPECT_EQ(load(message).has_value(), false) << name;
    }
    // Not even the length was asked for in any of the cases.
    EXPECT_EQ(store.calls, Calls{});
}

// One byte past the block size needs a second read, and that read ends at the file size, 16385,
// not at the next block boundary.
TEST_F(LoadTalkieAttachmentTest, ReadsInRangesOf16384Bytes) {
    // Only the reading is counted here: these bytes are no AAC clip.
    for (const auto& [size, reads] : std::vector<std::pair<std::size_t, Calls>>{
             {16384, {"read 0..16384"}}, {16385, {"read 0..16384", "read 16384..16385"}}}) {
        store.bytes = Bytes(size, 0x5a);
        store.calls.clear();
        Calls expected{"length /attachments/clip.m4a", "open /attachments/clip.m4a"};
        expected.insert(expected.end(), reads.begin(), reads.end());
        expected.push_back("close");
        // The size and digest match the message, so the error comes from the AAC inspection, after
        // the whole file has been read.
        EXPECT_THROW((void)load(receivedClip(store.bytes)), FormatError);
        EXPECT_EQ(store.calls, expected) << size;
    }
}

TEST_F(LoadTalkieAttachmentTest, RefusesAChangedFile) {
    {
        // The store now reports one byte more than the message recorded, which must be noticed
        // before a reader is opened.
        store.lengthOffset = 1;
        test::expectTaskError<FormatError>(loadTalkieAttachment(store, receivedClip(clip)),
                                           "Talkie attachment size changed");
        EXPECT_EQ(store.calls, Calls{"length /attachments/clip.m4a"}) << "nothing read";
        store.lengthOffset = 0;
    }
    {
        store.calls.clear();
        store.shortBy = 1;
        test::expectTaskError<FormatError>(loadTalkieAttachment(store, receivedClip(clip)),
                                           "Talkie attachment truncated");
        // The reader is closed although the read fell short.
        EXPECT_EQ(store.calls.back(), "close");
        store.shortBy = 0;
    }
    {
        auto message = receivedClip(clip);
        // The digest of other bytes: its form is valid and the size still agrees, so just the
        // comparison with the bytes read can fail.
        message.fileHash = hexEncode(crypto::sha256(Bytes{1, 2, 3}));
        test::expectTaskError<FormatError>(loadTalkieAttachment(store, message), "Talkie attachment digest changed");
    }
    {
        store.calls.clear();
        // The store's own StateError must reach the caller unchanged, not turned into a
        // FormatError about the clip.
        store.failReads = true;
        test::expectTaskError<StateError>(loadTalkieAttachment(store, receivedClip(clip)), "Attachment store closed");
        EXPECT_EQ(store.calls.back(), "close") << "the reader is closed after a failed read";
    }
}

}  // namespace
}  // namespace ulvox
