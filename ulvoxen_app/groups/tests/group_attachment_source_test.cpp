// The attachment source turning gestures into group posts with their files:
// a double tap posts once, the admission bounds, the push-to-talk limit at
// its edge, voice clips of both kinds, a file that grows while read, video
// location removal, retirement by erasure and by time with the intent
// discarded, the recovery of a left intent, and a close whose steps fail.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/groups/tests/group_source_fixture.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {
namespace source_test {
namespace {

using namespace group_source_fixture;
using test::expectTaskError;

// Drives a `GroupAttachmentSource` through the fixture's in-memory attachment store, clock and
// database, and checks what each gesture leaves behind: the message row, the file and the write
// intent. Tests that need a gesture in flight replace `writeGate` with a pending result, act while
// the write is held, then complete the gate and await the post. A gesture that succeeds leaves a
// row and a file but no intent; one that is refused or retired leaves none of the three.
// `leaveIntent` plants the remains of an unfinished post, which `ready()` or `close()` then has to
// clear.
constexpr const char* kTokenA = "TapTapTapTapTapTapTapTa1";
constexpr const char* kTokenB = "TapTapTapTapTapTapTapTa2";
constexpr const char* kTokenC = "TapTapTapTapTapTapTapTa3";

std::shared_ptr<const AttachmentSource> fileOf(Bytes bytes, std::string name) {
    return std::make_shared<NamedMemoryFile>(std::move(bytes), std::move(name));
}

// Wraps a shared result in a task so that `runTask` can wait for it. The parameter is taken by
// value and so lives in the coroutine's frame for the whole wait.
QCoro::Task<void> settled(SharedResult<void> result) { co_await result; }

std::string storageIdOf(const std::string& id) {
    // Hashing gives a key of fixed length, 13 characters of prefix and 64 of hex, free of whatever
    // characters the id holds.
    return "group-source:" + hexEncode(crypto::sha256(toBytes(id)));
}

// Must equal the `uniqueId` the source stores, since `row()` looks messages up by it.
std::string idOf(const std::string& token) { return "group:" + std::string(kGroup) + ":" + ownPost(token); }

// A voice clip archive of exactly `target` bytes, found by varying the
// length of its last packet.
Bytes talkieArchiveOf(std::int64_t target) {
    // The packet count sets the rough size and the last packet's length the fine one. Several
    // counts are tried because one count may be unable to hit the target exactly.
    for (std::int64_t count = 190; count <= 230; ++count) {
        const auto build = [count](std::size_t last) {
            std::vector<Bytes> packets(static_cast<std::size_t>(count - 1), Bytes(1240, 0x2a));
            packets.push_back(Bytes(last, 0x2b));
            return archiveTalkieOpus(packets, 312, count * 320 - 104);
        };
        const auto sizeOf = [&build](std::size_t last) { return static_cast<std::int64_t>(build(last).size()); };
        // Skips a count whose smallest archive is already too big or whose largest is still too
        // small, so the search below starts with the target inside its range.
        if (sizeOf(1) > target || sizeOf(1276) < target) continue;
        // The size grows with the last packet's length.
        std::size_t low = 1;
        std::size_t high = 1276;
        // Finds the shortest last packet whose archive reaches the target. The first probe is (1 +
        // 1276) / 2 = 638; if that archive is too small the range becomes 639 to 1276, otherwise 1
        // to 638.
        while (low < high) {
            const std::size_t middle = (low + high) / 2;
            if (sizeOf(middle) < target) {
                low = middle + 1;
            } else {
                high = middle;
            }
        }
        // The search can end on a size just above the target when framing bytes make the size
        // jump. Then the next count is tried.
        if (sizeOf(low) == target) return build(low);
    }
    throw StateError("no archive of that size");
}

// Answers a length, then reads from a larger file: it grew meanwhile.
class GrowingFile final : public AttachmentSource {
public:
    std::string name() const override { return "growing.bin"; }
    QCoro::Task<std::int64_t> length() const override { co_return 10'000; }
    QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) const override {
        const Bytes all = bytesOf(20'000);
        // Clamps to the grown size, not to the announced length, so a read from 10,000 to 10,001
        // returns one byte where a stable file would return none.
        const std::int64_t stop = std::min<std::int64_t>(end, 20'000);
        co_return start >= stop ? Bytes{} : Bytes(all.begin() + start, all.begin() + stop);
    }
    QCoro::Task<Bytes> readAsBytes() const override { co_return bytesOf(20'000); }
};

struct StoredRow {
    std::string messageType;
    std::string filePath;
    std::int64_t fileSize = 0;
    std::string fileHash;
    std::int64_t ptt = 0;
    GroupAttachment attachment;
};

// The engine is started in `SetUp`, because `post` passes it to the source on every call.
class GroupAttachmentSourceTest : public GroupSourceTest {
protected:
    void SetUp() override {
        GroupSourceTest::SetUp();
        startEngine();
    }

    QCoro::Task<std::string> post(const std::string& token, std::shared_ptr<const AttachmentSource> file,
                                  std::string text = "hello", bool ptt = false) {
        // The admission check given here accepts every time, so each refusal in these tests comes
        // from the source's own rules.
        return source->post(token, [] { return true; }, *engine, std::move(file), kGroup, false, ptt, std::move(text));
    }

    std::optional<StoredRow> row(const std::string& token) {
        auto statement = m_service->database().prepare(
            "SELECT messageType, filePath, fileSize, fileHash, ptt, groupData FROM messages WHERE uniqueId = ?1");
        statement.bindAll(idOf(token));
        // Returns before any column is read: a missing row is an expected result, used to show
        // that nothing was posted.
        if (!statement.step()) return std::nullopt;
        const Value post = parseJson(statement.text(5));
        // The column numbers follow the order of the SELECT list, so the two must change together.
        // The attachment is parsed from the `groupData` JSON and expects an `attachment` object in
        // it.
        return StoredRow{statement.text(0),    statement.text(1), statement.integer(2),
                         statement.text(3),    statement.integer(4),
                         GroupAttachment::fromJson(*post.map()->get("attachment").map())};
    }

    // An intent left behind by a poster that did not finish, with its file.
    std::string leaveIntent(const std::string& token) {
        const Bytes bytes = bytesOf(3000);
        // Size and hash match the bytes planted below, so the intent describes a file that really
        // is in the store.
        GroupAttachmentBinding binding(GroupAttachment(hexEncode(crypto::sha256(bytes)), std::nullopt, "left.bin", false, 3000),
                                       kOwnDevice, kGroup, kOwnDevice, ownPost(token));
        // Intent and stored file must name the same path, otherwise the cleanup would discard a
        // path without removing the planted file.
        const std::string path = MemoryAttachments::pathOf(storageIdOf(binding.id()), "left.bin");
        m_service->database()
            .prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 1)")
            .bindAll(std::string(GroupAttachmentSource::kNamespace), binding.id(), binding.writeIntentData(path))
            .run();
        attachments.files[path] = bytes;
        return path;
    }
};

TEST_F(GroupAttachmentSourceTest, ADoubleTapPostsOnceAndOtherContentUnderTheTokenIsRefused) {
    const Bytes bytes = bytesOf(7000);
    const auto file = fileOf(bytes, "notes.bin");
    // Holding the write keeps the first gesture in flight while the others arrive under the same
    // token.
    attachments.writeGate = SharedResult<void>();
    auto first = post(kTokenA, file);
    auto second = post(kTokenA, file);
    expectTaskError<StateError>(post(kTokenA, file, "other"), GroupAttachmentSource::kDifferentContent);
    // Same bytes and same name, but another file object, which is refused while the gesture runs.
    // After completion the same content in a new object is accepted further down, as it can then
    // be compared with what was stored.
    expectTaskError<StateError>(post(kTokenA, fileOf(bytes, "notes.bin")), GroupAttachmentSource::kDifferentContent);
    expectTaskError<StateError>(post(kTokenA, file, "hello", true), GroupAttachmentSource::kDifferentContent);
    attachments.writeGate.complete();
    const std::string reference = runTask(std::move(first));
    EXPECT_EQ(reference, ownPost(kTokenA));
    // The second tap joins the running gesture and gets its reference. The single write counted
    // below proves that it did not post by itself.
    EXPECT_EQ(runTask(std::move(second)), reference);

    const auto stored = row(kTokenA);
    ASSERT_TRUE(stored.has_value());
    const std::string path = MemoryAttachments::pathOf(storageIdOf(idOf(kTokenA)), "notes.bin");
    EXPECT_EQ(stored->messageType, "file");
    EXPECT_EQ(stored->filePath, path);
    EXPECT_EQ(stored->fileSize, 7000);
    EXPECT_EQ(stored->fileHash, hexEncode(crypto::sha256(bytes)));
    EXPECT_EQ(attachments.files.at(path), bytes);
    EXPECT_EQ(attachments.writes, 1);
    EXPECT_EQ(intents(), 0);
    EXPECT_EQ(source->worksInFlight(), 0u);

    // The gesture repeated after a restart of the screen: answered, nothing written.
    EXPECT_EQ(runTask(post(kTokenA, fileOf(bytes, "notes.bin"))), reference);
    EXPECT_EQ(attachments.writes, 1);
    // Answering it leaves the gesture's record whole, so it leaves the gestures
    // in flight and frees its slot.
    EXPECT_EQ(source->worksInFlight(), 0u);
    expectTaskError<StateError>(post(kTokenA, file, "changed"), GroupAttachmentSource::kDifferentContent);
}

TEST_F(GroupAttachmentSourceTest, AdmitsWellFormedTokensAndAtMostTwoGesturesAtOnce) {
    const auto file = fileOf(bytesOf(500), "a.bin");
    // Valid tokens have 24 characters. The first two here have 23 and 25, the next three have the
    // right length but hold `+`, `/` or `=`, and the last is empty.
    for (const std::string token : {"TapTapTapTapTapTapTapTa", "TapTapTapTapTapTapTapTap1", "TapTapTapTapTapTapTap+T1",
                                    "TapTapTapTapTapTapTap/T1", "TapTapTapTapTapTapTap=T1", ""}) {
        SCOPED_TRACE(token);
        expectTaskError<StateError>(post(token, file), GroupAttachmentSource::kInvalidAdmission);
    }
    attachments.writeGate = SharedResult<void>();
    auto first = post(kTokenA, file);
    auto second = post(kTokenB, fileOf(bytesOf(600), "b.bin"));
    // The first two gestures are held at the gate and fill both slots. The refusal does not use up
    // the token: the same one posts once the others are done.
    expectTaskError<IncomingFileCapacityReached>(post(kTokenC, fileOf(bytesOf(700), "c.bin")),
                                                 "Incoming file capacity reached");
    attachments.writeGate.complete();
    EXPECT_EQ(runTask(std::move(first)), ownPost(kTokenA));
    EXPECT_EQ(runTask(std::move(second)), ownPost(kTokenB));
    EXPECT_EQ(runTask(post(kTokenC, fileOf(bytesOf(700), "c.bin"))), ownPost(kTokenC));
}

TEST_F(GroupAttachmentSourceTest, PushToTalkTakesClipsOfUpTo262144BytesOfBothKinds) {
    const Bytes limit = talkieArchiveOf(262'144);
    // One byte more than the limit, 262,145 in all. The size error is expected although the added
    // byte also alters the archive itself.
    Bytes over = limit;
    over.push_back(0);
    expectTaskError<ArgumentError>(post(kTokenA, fileOf(over, "talkie.opus"), "talkie.opus", true),
                                   GroupAttachmentSource::kFileTooLarge);
    EXPECT_EQ(intents(), 0);

    // Exactly 262,144 bytes is still accepted, so the bound is inclusive.
    runTask(post(kTokenB, fileOf(limit, "talkie.opus"), "talkie.opus", true));
    const auto opus = row(kTokenB);
    ASSERT_TRUE(opus.has_value());
    EXPECT_EQ(opus->ptt, 1);
    EXPECT_EQ(opus->fileSize, 262'144);
    EXPECT_EQ(opus->attachment.mimeType(), std::optional<std::string>("audio/ogg"));
    ASSERT_TRUE(opus->attachment.talkieOpus().has_value());
    // The transfer id is the gesture's token, which ties the clip to its post.
    EXPECT_EQ(opus->attachment.talkieOpus()->transferId(), kTokenB);
    EXPECT_EQ(opus->attachment.talkieOpus()->archiveBytes(), 262'144);

    runTask(post(kTokenC, fileOf(test::readAacClip("mono_16000_16_frames.m4a"), "voice.m4a"), "voice.m4a", true));
    const auto aac = row(kTokenC);
    ASSERT_TRUE(aac.has_value());
    EXPECT_EQ(aac->attachment.mimeType(), std::optional<std::string>("audio/mp4"));
    // An AAC clip is push-to-talk as well but carries no Opus description, so `ptt` alone does not
    // tell the two kinds apart.
    EXPECT_FALSE(aac->attachment.talkieOpus().has_value());
    EXPECT_TRUE(aac->attachment.ptt());
}

TEST_F(GroupAttachmentSourceTest, AFileThatGrowsWhileReadIsRefusedBeforeAnythingIsRecorded) {
    // The announced length is 10,000 while the reads can deliver 20,000. The refusal has to come
    // before the intent, hence no intent, no write and no row.
    expectTaskError<StateError>(post(kTokenA, std::make_shared<GrowingFile>()),
                                GroupAttachmentSource::kChangedDuringPreparation);
    EXPECT_EQ(intents(), 0);
    EXPECT_EQ(attachments.writes, 0);
    EXPECT_FALSE(row(kTokenA).has_value());
}

TEST_F(GroupAttachmentSourceTest, AVideoLosesItsLocationBeforeItIsStored) {
    // Builds one MP4 box: a big-endian 32-bit size that counts its own 8-byte header, the
    // four-character type, then the payload. A payload of 24 bytes gives size 32, written as 00 00
    // 00 20.
    const auto box = [](const std::string& type, const Bytes& payload) {
        Bytes out(4);
        const auto size = static_cast<std::uint32_t>(8 + payload.size());
        for (int index = 0; index < 4; ++index) out[static_cast<std::size_t>(index)] = static_cast<std::uint8_t>(size >> (24 - 8 * index));
        out.insert(out.end(), type.begin(), type.end());
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    };
    const auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    const Bytes place = toBytes("+52.5200+013.4050/");
    Bytes brand = toBytes("3gp4");
    brand.insert(brand.end(), {0, 0, 0, 0});
    // The location sits in a `\xA9xyz` box inside `udta` inside `moov`. The hex escape ends after
    // A9 because `x` is not a hex digit, so the type is four bytes long.
    const Bytes clip = concat({box("ftyp", concat({brand, toBytes("3gp4isom")})),
                               box("moov", concat({box("mvhd", Bytes(24, 2)), box("udta", box("\xA9xyz", place))})),
                               box("mdat", bytesOf(400))});
    runTask(post(kTokenA, fileOf(clip, "clip.3gp")));
    const auto stored = row(kTokenA);
    ASSERT_TRUE(stored.has_value());
    const Bytes& kept = attachments.files.at(stored->filePath);
    // The size stays the same, so the location is removed without shifting the media data that
    // follows `moov`.
    EXPECT_EQ(kept.size(), clip.size());
    EXPECT_EQ(std::search(kept.begin(), kept.end(), place.begin(), place.end()), kept.end());
    // The recorded hash is that of the stored bytes, not of the picked file; receivers would
    // otherwise fail to verify it.
    EXPECT_EQ(stored->fileHash, hexEncode(crypto::sha256(kept)));
}

TEST_F(GroupAttachmentSourceTest, AnErasureOfAllHistoryRetiresARunningGestureAndDeletesItsIntent) {
    attachments.writeGate = SharedResult<void>();
    auto posting = post(kTokenA, fileOf(bytesOf(9000), "a.bin"));
    // Waits until the write has begun, when the intent is recorded. An erasure started earlier
    // might find nothing to clean up.
    runTask(settled(attachments.writeStarted));
    EXPECT_EQ(intents(), 1);
    bool erased = false;
    // Started while the gesture is still held, and awaited only after the gate opens, so that the
    // erasure meets a running post.
    auto erasing = guards.run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    });
    attachments.writeGate.complete();
    // The write itself could finish, yet the post must fail, and its file and intent must be gone
    // by the end.
    EXPECT_THROW(runTask(std::move(posting)), GroupAdmissionCancelled);
    runTask(std::move(erasing));
    EXPECT_TRUE(erased);
    EXPECT_EQ(intents(), 0);
    EXPECT_TRUE(attachments.files.empty());
    EXPECT_FALSE(row(kTokenA).has_value());
}

TEST_F(GroupAttachmentSourceTest, AGestureIsRetiredADayAfterItsAdmissionAndWhenTimeGoesBack) {
    const struct {
        const char* name;
        std::int64_t shiftMs;
    } cases[] = {{"24 hours later", 86'400'000}, {"a millisecond earlier", -1}};
    const std::string tokens[] = {kTokenA, kTokenB};
    std::size_t index = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::int64_t admitted = bed.nowMs;
        attachments.writeGate = SharedResult<void>();
        // Both results were completed by the previous round. Without new ones the second gesture
        // would not be held, and the wait below would return at once.
        attachments.writeStarted = SharedResult<void>();
        auto posting = post(tokens[index++], fileOf(bytesOf(800), "a.bin"));
        runTask(settled(attachments.writeStarted));
        bed.nowMs = admitted + entry.shiftMs;
        attachments.writeGate.complete();
        EXPECT_THROW(runTask(std::move(posting)), GroupAdmissionCancelled);
        EXPECT_EQ(intents(), 0);
        EXPECT_TRUE(attachments.files.empty());
        // Puts the clock back so that the next case starts from the same admission time.
        bed.nowMs = admitted;
    }
}

TEST_F(GroupAttachmentSourceTest, TheFirstStartDiscardsAnIntentLeftBehindWithItsFile) {
    const std::string path = leaveIntent(kTokenA);
    // Recovery is part of `ready()`, so intent and file are gone once it returns.
    runTask(source->ready());
    EXPECT_EQ(intents(), 0);
    EXPECT_FALSE(attachments.files.contains(path));
    EXPECT_EQ(attachments.discarded, std::vector<std::string>{path});
}

TEST_F(GroupAttachmentSourceTest, AFailedCloseRunsEveryStepLeavesErasuresWorkingAndCleansUpWhenRunAgain) {
    // The start's recovery has to be over before the intent is planted, so that clearing it falls
    // to `close()`.
    runTask(source->ready());
    const std::string path = leaveIntent(kTokenA);
    int transportCloses = 0;
    source->attachTransport([&transportCloses]() -> QCoro::Task<void> {
        ++transportCloses;
        if (transportCloses == 1) throw StateError("transfer would not stop");
        co_return;
    });
    // Makes the cleanup of the planted file fail too, so two steps of the same close go wrong.
    attachments.failingDiscards = 1;
    // The transport's error is the one reported, although the later cleanup failed as well.
    expectTaskError<StateError>(source->close(), "transfer would not stop");
    EXPECT_FALSE(source->isClosed());
    EXPECT_EQ(intents(), 1) << "the cleanup failed as well";
    // A failed close does not reopen the source: new work is refused even while `isClosed()` is
    // still false.
    expectTaskError<StateError>(source->ready(), GroupAttachmentSource::kClosed);

    bool erased = false;
    runTask(guards.run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased) << "an erasure covering groups runs past the closing source";

    // The second run repeats the transport step and the cleanup. The intent kept by the first
    // attempt is what lets this one find the file.
    runTask(source->close());
    EXPECT_TRUE(source->isClosed());
    EXPECT_EQ(transportCloses, 2);
    EXPECT_EQ(intents(), 0);
    EXPECT_FALSE(attachments.files.contains(path));
}

}  // namespace
}  // namespace source_test
}  // namespace ulvox
