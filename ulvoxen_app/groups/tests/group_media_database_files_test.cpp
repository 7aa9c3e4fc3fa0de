// The group media transfer's file side on the history database: the block
// ranges of an own attachment, the row and file checks behind every block,
// voice-clip packets served for a repair, a clip's query taken as part of
// its reception, the erasure rule of group posts, and the close. And the
// work journal, whose refused commit leaves nothing.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/groups/group_media_database_files.h"
#include "ulvoxen_app/groups/group_media_database_journal.h"
#include "ulvoxen_app/groups/tests/group_source_fixture.h"
#include "ulvoxen_app/history/message_history_scope.h"

namespace ulvox {
namespace media_files_test {
namespace {

using namespace group_source_fixture;
using test::expectTaskError;

// Posts by this device and by Bob. Tests send blocks of the first and ask for the state of the
// second, so the two must stay different posts.
const std::string kPhoto = ownPost("OwnPhotoOwnPhotoOwnPhoto");
const std::string kBobsPhoto = bobPost("BobPhotoBobPhotoBobPhoto");
constexpr const char* kPhotoPath = "/attachments/group/own/photo.png";
// Not a multiple of the 6144-byte block on purpose: the file splits into 0..6144, 6144..12288 and
// a short last block 12288..13000 of 712 bytes.
constexpr std::int64_t kPhotoSize = 13'000;
constexpr const char* kClipToken = "OwnClipOwnClipOwnClipOwn";
constexpr const char* kBobClipToken = "BobClipBobClipBobClipBob";
// Eight packets give indexes 0 to 7, twice the four that one reply may carry, so both the cap and
// the end of the clip can be tested.
constexpr std::size_t kClipPackets = 8;
constexpr const char* kClipPath = "/attachments/group/own/talkie.opus";

// Keeps the archive bytes beside the attachment that describes them, so a test can store one and
// seed the other without the two drifting apart.
struct Clip {
    Bytes archive;
    GroupAttachment attachment;
};

// Builds a clip whose digest and size are taken from the archive itself, so the attachment and its
// offer agree with the bytes. The token must be the one used in the post's id, as SetUp does for
// both clips.
Clip clipOf(const std::string& token) {
    std::vector<Bytes> packets;
    // Each packet is made from its own index, so a test can tell from the content alone which
    // packet came back.
    for (std::size_t index = 0; index < kClipPackets; ++index) packets.push_back(bytesOf(40, static_cast<std::uint8_t>(index)));
    // The last packet holds the end: 2400 samples and the 312-unit delay fill 7512 of 7680 units.
    const std::int64_t samples = 2400;
    // 2400 samples at three units each give 7200, and the delay brings that to 7512. Seven packets
    // of 960 units would cover only 6720, so the eighth is needed.
    Bytes archive = archiveTalkieOpus(packets, 312, samples);
    const Bytes digest = crypto::sha256(archive);
    const auto size = static_cast<std::int64_t>(archive.size());
    TalkieOpusOffer offer(token, digest, size, static_cast<std::int64_t>(kClipPackets), samples, 312);
    // The same digest appears twice, as raw bytes in the offer and as hex text in the attachment,
    // which is the form the row's fileHash takes.
    return {archive, GroupAttachment(hexEncode(digest), std::string("audio/ogg"), "talkie.opus", true, size, offer)};
}

// Sets up two own attachments that are fully stored and two of Bob's that exist only as posts. The
// own ones can be served, while Bob's stand for files still to be received.
class GroupMediaDatabaseFilesTest : public GroupSourceTest {
protected:
    void SetUp() override {
        GroupSourceTest::SetUp();
        photo = bytesOf(kPhotoSize);
        photoAttachment.emplace(hexEncode(crypto::sha256(photo)), std::string("image/png"), "photo.png", false,
                                kPhotoSize);
        seedPost(postEntry(kPhoto, kOwnDevice, *photoAttachment));
        // This post gets no completed row and no stored bytes, and its hash is a filler. It can be
        // asked about but not served.
        seedPost(postEntry(kBobsPhoto, "bob", GroupAttachment(std::string(64, 'b'), std::string("image/png"),
                                                             "bob.png", false, 7000)));
        // An own attachment needs both halves: the row naming path, size and hash, and the bytes
        // under that same path.
        completeRow(kPhoto, kPhotoPath, *photoAttachment);
        attachments.files[kPhotoPath] = photo;
        seedPost(postEntry(ownPost(kClipToken), kOwnDevice, ownClip.attachment));
        completeRow(ownPost(kClipToken), kClipPath, ownClip.attachment);
        attachments.files[kClipPath] = ownClip.archive;
        // Bob's clip is left without a path and without bytes, so its reception starts with every
        // packet missing.
        seedPost(postEntry(bobPost(kBobClipToken), "bob", bobsClip.attachment));
        startEngine();
        // Built last because it takes references to the source, engine and inbox. The callbacks
        // record announcements and send range reads to the fixture's in-memory files, where they
        // can be counted or altered.
        files = std::make_unique<GroupMediaDatabaseFiles>(
            *source, *engine, *inbox,
            [this](const GroupAttachmentBinding& binding, const std::string& path) {
                announced.emplace_back(binding.id(), path);
            },
            [this](std::string path, std::int64_t start, std::int64_t end) {
                return attachments.readRange(std::move(path), start, end);
            });
    }

    // The files object is closed before the base fixture goes down, since it refers to that
    // fixture's parts. The null check covers a SetUp that stopped before building it.
    void TearDown() override {
        if (files) runTask(files->close());
        GroupSourceTest::TearDown();
    }

    // The row as the source's adoption leaves it.
    void completeRow(const std::string& postId, const std::string& path, const GroupAttachment& attachment) {
        // Finds the row by its full id, "group:", the group, ":" and the post id, so seedPost must
        // have inserted the post first; otherwise the update matches no row.
        auto statement = m_service->database().prepare(
            "UPDATE messages SET messageType = 'file', filePath = ?1, fileSize = ?2, fileHash = ?3 WHERE uniqueId = ?4");
        statement.bindAll(path, attachment.fileSize(), attachment.fileHash(),
                          "group:" + std::string(kGroup) + ":" + postId);
        statement.run();
    }

    // Asks the engine for permission to send from this device to Bob. The kind matters: a scope
    // for "query" does not allow reading a block.
    GroupMediaSendScope sendScope(const std::string& postId, const std::string& kind = "block") {
        auto scope = engine->mediaSendScope(header(kOwnDevice, "bob", postId, kind), GroupEngineBed::bobProfile(), true);
        EXPECT_TRUE(scope.has_value());
        return *scope;
    }

    // The opposite direction to sendScope: Bob is the sender and this device the receiver, and the
    // payload travels in the parcel.
    GroupMediaScope receiveScope(const std::string& postId, const std::string& kind, ByteView payload) {
        auto scope = engine->mediaScope(parcel(header("bob", kOwnDevice, postId, kind), payload),
                                        GroupEngineBed::bobProfile(), true);
        EXPECT_TRUE(scope.has_value());
        return *scope;
    }

    Bytes photo;
    // Empty until SetUp, because its hash is computed from the photo bytes.
    std::optional<GroupAttachment> photoAttachment;
    // Member initializers run before SetUp, so both clips are ready when their posts are seeded.
    const Clip ownClip = clipOf(kClipToken);
    const Clip bobsClip = clipOf(kBobClipToken);
    std::unique_ptr<GroupMediaDatabaseFiles> files;
    std::vector<std::pair<std::string, std::string>> announced;
};

// A block must start on a multiple of 6144 and end at the next multiple or, for the last one, at
// the file's end. So 12288..13000 is served, but 12288..18432 and 6144..12000 are not.
TEST_F(GroupMediaDatabaseFilesTest, ServesExactlyTheBlocksOfAThirteenThousandByteFile) {
    const struct {
        std::int64_t start;
        std::int64_t end;
        bool served;
    } ranges[] = {
        {0, 6144, true},         {6144, 12288, true},     {12288, 13000, true},  {12288, 18432, false},
        {0, 13000, false},       {13000, 13000, false},   {13000, 19144, false}, {100, 6244, false},
        {-6144, 0, false},       {6144, 12000, false},
    };
    const GroupMediaSendScope scope = sendScope(kPhoto);
    for (const auto& range : ranges) {
        SCOPED_TRACE(std::to_string(range.start) + ".." + std::to_string(range.end));
        if (range.served) {
            const Bytes block = runTask(files->source(scope, range.start, range.end));
            EXPECT_EQ(block, Bytes(photo.begin() + range.start, photo.begin() + range.end));
        } else {
            expectTaskError<FormatError>(files->source(scope, range.start, range.end),
                                         GroupMediaDatabaseFiles::kInvalidRange);
        }
    }
    // The range itself is a valid first block; only the scope's kind is wrong, and it is refused
    // with the same message.
    expectTaskError<FormatError>(files->source(sendScope(kPhoto, "query"), 0, 6144),
                                 GroupMediaDatabaseFiles::kInvalidRange);
    // Refused calls must be taken off the count just like served ones.
    EXPECT_EQ(files->pendingOperations(), 0u);
}

// The scope is obtained once, before any change, so each refusal shows that the row and file are
// checked again at the time of the read. Wrong content gives StateError, whereas a wrong range
// gives FormatError.
TEST_F(GroupMediaDatabaseFilesTest, RefusesBlocksWhoseRowDescriptorOrBytesChanged) {
    const std::string uniqueId = "group:" + std::string(kGroup) + ":" + kPhoto;
    const struct {
        const char* name;
        std::function<void()> change;
        const char* message;
    } cases[] = {
        {"another file hash",
         [&] { sql("UPDATE messages SET fileHash = '" + std::string(64, '0') + "' WHERE uniqueId = '" + uniqueId + "'"); },
         GroupMediaDatabaseFiles::kBindingChanged},
        {"not sent by this device", [&] { sql("UPDATE messages SET sent = 0 WHERE uniqueId = '" + uniqueId + "'"); },
         GroupMediaDatabaseFiles::kBindingChanged},
        {"no file path", [&] { sql("UPDATE messages SET filePath = '' WHERE uniqueId = '" + uniqueId + "'"); },
         GroupMediaDatabaseFiles::kBindingChanged},
        {"another author in the post",
         [&] {
             sql("UPDATE messages SET groupData = json_set(groupData, '$.author', 'bob') WHERE uniqueId = '" +
                 uniqueId + "'");
         },
         GroupMediaDatabaseFiles::kDescriptorChanged},
        {"another file name in the descriptor",
         [&] {
             sql("UPDATE messages SET groupData = json_set(groupData, '$.attachment.fileName', 'other.png') "
                 "WHERE uniqueId = '" + uniqueId + "'");
         },
         GroupMediaDatabaseFiles::kDescriptorChanged},
        {"a file cut short", [&] { attachments.files[kPhotoPath].resize(12'500); },
         GroupMediaDatabaseFiles::kBytesChanged},
        {"no row", [&] { sql("DELETE FROM messages WHERE uniqueId = '" + uniqueId + "'"); },
         GroupMediaDatabaseFiles::kSourceUnavailable},
    };
    const GroupMediaSendScope scope = sendScope(kPhoto);
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Each case must start from the intact row. The savepoint covers the database only, so the
        // file bytes are copied and put back separately.
        sql("SAVEPOINT before_change");
        const Bytes kept = attachments.files[kPhotoPath];
        entry.change();
        expectTaskError<StateError>(files->source(scope, 12'288, 13'000), entry.message);
        sql("ROLLBACK TO before_change");
        // ROLLBACK TO undoes the change but leaves the savepoint open; RELEASE ends it before the
        // next round opens one of the same name.
        sql("RELEASE before_change");
        attachments.files[kPhotoPath] = kept;
    }
    // The same request succeeds once everything is restored, so the refusals above came from the
    // changes and not from the range or scope.
    EXPECT_EQ(runTask(files->source(scope, 12'288, 13'000)).size(), 712u);
}

TEST_F(GroupMediaDatabaseFilesTest, ServesAtMostFourPacketsOfAnOwnClipAndOnlyWithinTheOffer) {
    const std::string path = kClipPath;
    const GroupMediaSendScope scope = sendScope(ownPost(kClipToken));

    const auto packetsOf = [&](std::int64_t first, std::int64_t count) {
        // The reply is decoded as a receiver would do it. std::get throws if the command is of
        // another type, so a wrong reply fails the test.
        const TalkieOpusCommand command = TalkieOpusTransfer::decode(runTask(files->sourceOpus(scope, first, count)));
        return std::get<TalkieOpusPackets>(command);
    };
    // Packets 1 to 7 lie within the clip, so the request is valid, but the reply is cut to 1, 2, 3
    // and 4.
    const TalkieOpusPackets four = packetsOf(1, 7);
    EXPECT_EQ(four.first(), 1);
    ASSERT_EQ(four.packets().size(), 4u);
    EXPECT_EQ(four.packets()[0], bytesOf(40, 1));
    // 6 + 2 ends exactly at the packet count of 8, which is still allowed.
    EXPECT_EQ(packetsOf(6, 2).packets().size(), 2u);
    EXPECT_EQ(packetsOf(7, 1).packets(), std::vector<Bytes>{bytesOf(40, 7)});

    // In turn: 2 + 7 = 9 runs past the eight packets, 8 is one beyond the last index, a count of
    // zero selects nothing, and a start may not be negative.
    for (const auto& [first, count] : std::vector<std::pair<std::int64_t, std::int64_t>>{{2, 7}, {8, 1}, {0, 0}, {-1, 2}}) {
        SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(count));
        expectTaskError<FormatError>(files->sourceOpus(scope, first, count),
                                     GroupMediaDatabaseFiles::kInvalidOpusSelection);
    }
    // A photo has no voice offer to select packets from, so even packet 0 is refused.
    expectTaskError<FormatError>(files->sourceOpus(sendScope(kPhoto), 0, 1),
                                 GroupMediaDatabaseFiles::kInvalidOpusSelection);

    // One bit flips at the archive's very end while packet 0 is requested, so the check must cover
    // more than the packet being served.
    attachments.files[path].back() ^= 0x01;
    expectTaskError<FormatError>(files->sourceOpus(scope, 0, 1), GroupMediaDatabaseFiles::kOpusBytesChanged);
}

TEST_F(GroupMediaDatabaseFilesTest, AClipsQueryRunsItsReceptionAndAPlainQueryOnlyReadsTheState) {
    const std::string post = bobPost(kBobClipToken);
    const Bytes query = CanonicalCbor::encode(Value(Value::List{Value(std::int64_t{1})}));

    // Bob's photo is not stored yet, so the state is incomplete, and without a clip there is no
    // command to send back.
    const GroupMediaLocalState plain = runTask(files->inventory(receiveScope(kBobsPhoto, "query", query)));
    EXPECT_FALSE(plain.complete);
    EXPECT_FALSE(plain.opusCommand.has_value());

    const GroupMediaLocalState asked = runTask(files->inventory(receiveScope(post, "query", query)));
    ASSERT_TRUE(asked.opusCommand.has_value()) << "the query went through the clip's reception";
    const TalkieOpusCommand command = TalkieOpusTransfer::decode(*asked.opusCommand);
    const auto& missing = std::get<TalkieOpusMissing>(command);
    // No packet has arrived, so what is missing forms a single range starting at packet 0.
    ASSERT_EQ(missing.ranges().size(), 1u);
    EXPECT_EQ(missing.ranges()[0].first, 0);
    // Counted after both queries: the clip opened one reception and the photo's query added none.
    EXPECT_EQ(inbox->talkieReceptions(), 1u);
    EXPECT_TRUE(announced.empty());
}

// Each case is put to both entry points, once with a bare group and post id and once with a media
// header, and the two must agree.
TEST_F(GroupMediaDatabaseFilesTest, ScopesReachGroupPostsByTheOneRule) {
    // Despite its name, this is the full id of the very post the cases ask about.
    const std::string other = std::string("group:") + kGroup + ":" + kPhoto;
    const struct {
        const char* name;
        MessageHistoryScope scope;
        std::string group;
        bool affected;
    } cases[] = {
        {"all history, this group", MessageHistoryScope::allHistory(), kGroup, true},
        {"all history, any group", MessageHistoryScope::allHistory(), "another", true},
        {"private history only", [] {
             // Private history alone does not reach group posts, even though a group conversation
             // is addressed through privateConversation below.
             MessageHistoryScope scope;
             scope.allPrivate = true;
             return scope;
         }(), kGroup, false},
        {"public history only", MessageHistoryScope::publicHistoryOnly(), kGroup, false},
        {"the post as a message", [&] {
             MessageHistoryScope scope = MessageHistoryScope::message(other);
             scope.groups = true;
             return scope;
         }(), kGroup, true},
        {"the same reference in another group", [&] {
             // The scope is the same as in the case before. Only the group asked about differs, so
             // the id becomes "group:another:" plus the post and no longer matches.
             MessageHistoryScope scope = MessageHistoryScope::message(other);
             scope.groups = true;
             return scope;
         }(), "another", false},
        {"another message of the group", [&] {
             MessageHistoryScope scope = MessageHistoryScope::message(std::string("group:") + kGroup + ":x");
             scope.groups = true;
             return scope;
         }(), kGroup, false},
        {"the group conversation", [] {
             MessageHistoryScope scope = MessageHistoryScope::privateConversation(kOwnDevice, std::string("group:") + kGroup);
             scope.groups = true;
             return scope;
         }(), kGroup, true},
        {"the group conversation of another device", [] {
             // The conversation name matches but the device does not; both have to.
             MessageHistoryScope scope = MessageHistoryScope::privateConversation("bob", std::string("group:") + kGroup);
             scope.groups = true;
             return scope;
         }(), kGroup, false},
        {"another group's conversation", [] {
             MessageHistoryScope scope = MessageHistoryScope::privateConversation(kOwnDevice, "group:another");
             scope.groups = true;
             return scope;
         }(), kGroup, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(GroupMediaDatabaseFiles::affectedReference(entry.scope, entry.group, kPhoto, kOwnDevice), entry.affected);
        const GroupMediaHeader media(GroupMediaHeader::Fields{1, entry.group, 1, kOwnDevice, "bob", kPhoto, "block",
                                                              std::nullopt, std::nullopt, 0});
        EXPECT_EQ(GroupMediaDatabaseFiles::affected(entry.scope, media, kOwnDevice), entry.affected);
    }
}

TEST_F(GroupMediaDatabaseFilesTest, AfterCloseEveryOperationIsRefusedAtOnce) {
    const GroupMediaSendScope scope = sendScope(kPhoto);
    // A first successful read shows that the scope is good, so the later refusal can only come
    // from the close.
    runTask(files->source(scope, 0, 6144));
    const int reads = attachments.rangeReads;
    // TearDown closes the same object again, so close has to accept a second call.
    runTask(files->close());
    EXPECT_THROW(runTask(files->source(scope, 0, 6144)), GroupAdmissionCancelled);
    EXPECT_THROW(runTask(files->receive(receiveScope(kBobsPhoto, "block", {}))), GroupAdmissionCancelled);
    EXPECT_EQ(attachments.rangeReads, reads) << "nothing read after the close";
    EXPECT_EQ(files->pendingOperations(), 0u);
    // An inbox other than the fixture's is refused on construction when paired with the fixture's
    // source and engine. TearDown does not know this one, so the test closes it itself.
    GroupAttachmentInbox other(attachments, guards, *store, timers);
    test::expectError<ArgumentError>([&] { GroupMediaDatabaseFiles(*source, *engine, other, {}, {}); },
                                     GroupMediaDatabaseFiles::kSharedOwnership);
    runTask(other.close());
}

TEST_F(GroupMediaDatabaseFilesTest, AnErasureOfThePostMakesItsBlocksUnavailable) {
    const GroupMediaSendScope scope = sendScope(kPhoto);
    bool checked = false;
    // The callback runs while the erasure is in progress, and the read is tried from inside it
    // with a scope granted beforehand. Use EXPECT here, not ASSERT, whose plain return is not
    // allowed in a coroutine.
    runTask(guards.run(MessageHistoryScope::allHistory(), [&]() -> QCoro::Task<void> {
        EXPECT_THROW(runTask(files->source(scope, 0, 6144)), GroupAdmissionCancelled);
        checked = true;
        co_return;
    }));
    // Without this flag the test would also pass if the callback were never run.
    EXPECT_TRUE(checked);
}

class GroupMediaDatabaseJournalTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        journal = std::make_unique<GroupMediaDatabaseJournal>(*m_service);
    }

    // Loads through the journal into a sorted map, so comparisons do not depend on the order in
    // which rows come back.
    std::map<std::string, std::string> rows() {
        const auto loaded = runTask(journal->load());
        return {loaded.begin(), loaded.end()};
    }

    // Declared before the journal, which refers to it, so that it is destroyed after it.
    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<GroupMediaDatabaseJournal> journal;
};

TEST_F(GroupMediaDatabaseJournalTest, StoresTextsUnchangedAndACommitRefusedBetweenWritesLeavesNothing) {
    const std::string a(64, 'a');
    const std::string b(64, 'b');
    const std::string c(64, 'c');
    // The uneven spacing in the JSON is deliberate: a journal that parsed and rewrote the text
    // would fail the comparison. An empty function as the last argument commits without asking.
    runTask(journal->commit({{a, R"({"kind":"block", "x":1})"}, {b, "{}"}}, {}, {}));
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{a, R"({"kind":"block", "x":1})"}, {b, "{}"}}));

    // True before the deletes and before the first write, false before the second.
    int asked = 0;
    EXPECT_THROW(runTask(journal->commit({{b, R"({"changed":true})"}, {c, "{}"}}, {a}, [&asked] { return ++asked <= 2; })),
                 GroupAdmissionCancelled);
    // The third answer is the refusal, and nothing is asked after it. By then the delete of a and
    // the write to b had passed, so both must be undone.
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{a, R"({"kind":"block", "x":1})"}, {b, "{}"}}))
        << "neither the delete nor the first write remains";

    // Refused at the first question, so c is not stored. The commit after it shows that earlier
    // refusals do not block later work.
    EXPECT_THROW(runTask(journal->commit({{c, "{}"}}, {}, [] { return false; })), GroupAdmissionCancelled);
    runTask(journal->commit({{c, "[1]"}}, {a}, [] { return true; }));
    EXPECT_EQ(rows(), (std::map<std::string, std::string>{{b, "{}"}, {c, "[1]"}}));
}

}  // namespace
}  // namespace media_files_test
}  // namespace ulvox
