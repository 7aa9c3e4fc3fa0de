// The transport's file entries over fake hooks: the disk segment checks and
// frame, who may receive segments, segments of a file for an absent contact
// sealed by its writer and guarded by it, the capability cache and the inventory
// answer rules, the cancel notice, consent notices, receipt holds, the
// revocation count and the profile-migration identity.
#include "ulvoxen_app/transport_service/feature/transport_file_entries.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_transport/mesh/transmission_priority.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/testing/fake_send_routes.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_stores.h"

namespace ulvox {
namespace {

using transport::DeferredFileState;
using transport::TransportFileEntries;

// Sixty-four hexadecimal digits, the written length of a 32-byte hash. The tests put it in
// requests and answers alike, so an answer built with another letter counts as one about another
// file.
const std::string kEntryHash(64, 'a');
constexpr const char* kEntryPeer = "peer";

// A wait that the test ends.
QCoro::Task<void> entryHeldUntil(SharedResult<void> gate) { co_await gate; }

// A writer of a file for an absent contact that records what it seals and
// answers a marker of the part in place of the sealed packet.
class RecordingFileWriter final : public transport::DeferredFileWriter {
public:
    // One call to seal, kept so that a test can compare the frame handed over with the packet that
    // later leaves.
    struct Seal {
        Bytes frame;
        std::int64_t index = 0;
        DeferredMediaPart part = DeferredMediaPart::finish;
        bool direct = false;
    };

    // Names the index, so sealedMarker(32768) is the bytes of "sealed 32768". A test can thus tell
    // a sealed packet from the raw frame and see which segment it belongs to.
    static Bytes sealedMarker(std::int64_t index) { return toBytes("sealed " + std::to_string(index)); }

    const transport::DeferredFileReservation& reservation() const override { return m_reservation; }
    bool current() const override { return isCurrent; }
    QCoro::Task<Bytes> seal(Bytes frame, std::int64_t index, DeferredMediaPart part, bool direct) override {
        // The check comes before the record, so a refused call leaves the seals unchanged. As seal
        // is a coroutine, the error is kept in its task and reaches the caller on co_await.
        if (!isCurrent) throw FeatureAdmissionCancelled();
        seals.push_back({std::move(frame), index, part, direct});
        co_return sealedMarker(index);
    }
    QCoro::Task<void> close() override { co_return; }

    // Read by both current() and seal(), so one flip ends the write guard of packets already
    // sealed and refuses further sealing.
    bool isCurrent = true;
    std::vector<Seal> seals;

private:
    transport::DeferredFileReservation m_reservation;
};

// What the direct session's committed channel was given to write.
struct EntryWrite {
    Bytes bytes;
    TransmissionPriority priority = TransmissionPriority::message;
    // Stays empty for a write that came without a guard. For a guarded one it is kept uncalled, so
    // a test can ask it again after changing the state it depends on.
    std::function<bool()> current;
};

class TransportFileEntriesTest : public test::AsyncTest {
protected:
    // Builds the object under test on first use and returns the same one afterwards, which lets a
    // test see what is remembered between calls. The hooks capture the fixture and read its fields
    // when called, so a field changed later still counts without a rebuild.
    TransportFileEntries& entries() {
        if (m_entries) return *m_entries;
        TransportFileEntries::Hooks hooks;
        hooks.closed = [this] { return closed; };
        hooks.canCommunicate = [this] { return canCommunicate; };
        hooks.consented = [this](const std::string& peer) { return consented.contains(peer); };
        hooks.permitted = [this](const std::string& peer) { return permitted.contains(peer); };
        hooks.request = [this](std::string peer, std::string method,
                               ValueMap body) -> QCoro::Task<std::optional<ValueMap>> {
            // Recorded before the failure and the lookup below, so a request that fails or gets no
            // answer still appears in the list.
            requests.push_back(method + " " + peer);
            if (method == "fileCancel" && cancelFails) throw StateError("link gone");
            // Answers are found by method alone, so contacts share them. The explicit ValueMap
            // makes a copy, and the stored answer stays whole for the next request.
            if (const auto found = answers.find(method); found != answers.end()) co_return ValueMap(found->second);
            static_cast<void>(body);
            co_return std::nullopt;
        };
        hooks.forgetFileApprovals = [this](const std::string& peer, const std::string& id) {
            calls.push_back("forget " + peer + " " + id);
        };
        hooks.cancelLaneFile = [this](std::string peer, std::string id) -> QCoro::Task<void> {
            calls.push_back("lane " + peer + " " + id);
            co_return;
        };
        hooks.revokeGroupMedia = [this](std::string peer) -> QCoro::Task<void> {
            calls.push_back("group " + peer);
            // With the default gate, which is already completed, this passes at once. A test that
            // puts a fresh SharedResult in groupGate parks the revocation here until it completes
            // the gate, and only then can the failure below occur.
            co_await entryHeldUntil(groupGate);
            if (groupFails) throw StateError("group media stuck");
        };
        hooks.revokeIncomingFiles = [this](std::string peer) -> QCoro::Task<void> {
            calls.push_back("incoming " + peer);
            co_return;
        };
        // An id without a stored state answers nullopt, which stands for a file that has no
        // deferred copy.
        hooks.boundDeferredFileState = [this](std::string id) -> QCoro::Task<std::optional<DeferredFileState>> {
            const auto found = deferredStates.find(id);
            if (found == deferredStates.end()) co_return std::nullopt;
            co_return found->second;
        };
        hooks.identityPersisted = [this] { return persisted; };
        hooks.hasKnownIdentity = [this](const std::string& peer) { return knownIdentities.contains(peer); };
        hooks.reserveFileOffer = [this](std::string peer,
                                        std::string) -> QCoro::Task<std::optional<TransportFileEntries::ProtectedSend>> {
            calls.push_back("reserve " + peer);
            // A copy: QCoro's co_return moves out of a non-const lvalue.
            co_return std::optional<TransportFileEntries::ProtectedSend>(sealedOffer);
        };
        // Offers wait for the receipt; a sealed one goes as its bytes.
        routes.envelope = [this](std::string peer, std::string text,
                                 transport::EnvelopeOptions options) -> QCoro::Task<void> {
            EXPECT_TRUE(options.waitForReceipt);
            const std::string large = options.large ? " large" : "";
            // The recorded text tells the two ways apart. Bytes 0a 0b sent for "peer" with text
            // "{}" as a large offer read "protected peer {} 0a0b offer large", while an unsealed
            // one reads "envelope peer {} large".
            if (options.protectedBytes) {
                calls.push_back("protected " + peer + " " + text + " " + hexEncode(*options.protectedBytes) +
                                (options.protectedOffer ? " offer" : "") + large);
            } else {
                calls.push_back("envelope " + peer + " " + text + large);
            }
            co_return;
        };
        // No channel exists until openChannel() has run, and then only for kEntryPeer. The second
        // member reads channelLive at the time it is asked, so a test can end the channel's life
        // after a write was already handed over.
        hooks.directChannel = [this](const std::string& peer) -> std::optional<TransportFileEntries::DirectChannel> {
            if (!channel || peer != kEntryPeer) return std::nullopt;
            return TransportFileEntries::DirectChannel{channel, [this] { return channelLive; }};
        };
        // The entries keep a pointer to routes. The fixture declares routes before m_entries, so
        // members are destroyed in the order that keeps the pointer valid.
        m_entries = std::make_unique<TransportFileEntries>(std::move(hooks), &routes);
        return *m_entries;
    }

    // The direct session's committed channel, whose writes are kept.
    void openChannel() {
        CommittedChannelOptions options;
        options.writePrioritized = [this](Bytes bytes, TransmissionPriority priority) -> std::optional<QCoro::Task<void>> {
            // The empty last member marks a write that came without a guard.
            writes.push_back({std::move(bytes), priority, {}});
            return nothing();
        };
        options.writeGuarded = [this](Bytes bytes, TransmissionPriority priority,
                                      std::function<bool()> current) -> QCoro::Task<void> {
            // The guard is stored and not called here, so the write is recorded whatever the guard
            // would say.
            writes.push_back({std::move(bytes), priority, std::move(current)});
            co_return;
        };
        // Given for both plain writers of the channel. The co_return after the throw is never
        // reached, but it makes the lambda a coroutine, so the error arrives through the task
        // instead of leaving the call itself. A segment that took a plain path would fail its test
        // with this message.
        auto refuse = [](Bytes) -> QCoro::Task<void> {
            throw StateError("unexpected plain write");
            co_return;
        };
        channel = std::make_shared<CommittedChannel>(timers, refuse, refuse, std::move(options));
    }
    static QCoro::Task<void> nothing() { co_return; }

    bool closed = false;
    bool canCommunicate = true;
    bool channelLive = true;
    std::shared_ptr<CommittedChannel> channel;
    std::vector<EntryWrite> writes;
    bool cancelFails = false;
    bool groupFails = false;
    bool persisted = true;
    // Completed from the start, so revocations run through unless a test replaces it.
    SharedResult<void> groupGate = SharedResult<void>::completed();
    std::set<std::string> consented{kEntryPeer};
    std::set<std::string> permitted{kEntryPeer};
    // Keyed by method name. A method without an entry gets nullopt, the same as a contact that did
    // not answer.
    std::map<std::string, ValueMap> answers;
    std::map<std::string, DeferredFileState> deferredStates;
    std::set<std::string> knownIdentities;
    std::optional<TransportFileEntries::ProtectedSend> sealedOffer;
    std::vector<std::string> requests;
    std::vector<std::string> calls;
    test::FakeSendRoutes routes;
    // Declared last and so destroyed first, while the fields its hooks read are still there.
    std::unique_ptr<TransportFileEntries> m_entries;
};

// No channel is opened here, so valid segments fail too, only later and with another error. The
// two messages show how far each call came.
TEST_F(TransportFileEntriesTest, DiskSegmentsAreCheckedBeforeAnyRoute) {
    struct Case {
        const char* name;
        std::string uniqueId;
        std::int64_t offset;
        std::size_t bytes;
        bool valid;
    };
    // Most rows sit on one side of a limit. 1,999,994,880 is 122,070 times 16384 and so on the
    // grid; adding 5120 bytes gives exactly 2,000,000,000, which passes, and 5121 goes one byte
    // over. The offset -16384 is also a multiple of 16384, so only its sign can refuse it.
    const std::vector<Case> cases{
        {"whole segment at 16384", "file", 16384, 16384, true},
        {"short last segment", "file", 0, 1, true},
        {"offset off the grid", "file", 100, 16384, false},
        {"no bytes", "file", 0, 0, false},
        {"one byte too many", "file", 0, 16385, false},
        {"past 2000000000 bytes", "file", 1'999'994'880, 5121, false},
        {"ends exactly at 2000000000 bytes", "file", 1'999'994'880, 5120, true},
        {"negative offset", "file", -16384, 16, false},
        {"id of 129 characters", std::string(129, 'x'), 0, 16, false},
        {"id of 128 characters", std::string(128, 'x'), 0, 16, true},
        {"empty id", "", 0, 16, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        auto sending = entries().sendFileSegment(kEntryPeer, item.uniqueId, item.offset, Bytes(item.bytes, 7), true);
        // A valid segment reaches the route choice, and no route exists.
        if (item.valid) {
            test::expectTaskError<StateError>(std::move(sending), "Direct fast link required for disk segments");
        } else {
            test::expectTaskError<ArgumentError>(std::move(sending), "Invalid disk segment");
        }
    }
}

// Each row takes away one condition and leaves the other three in place, so each condition is
// shown to refuse on its own.
TEST_F(TransportFileEntriesTest, SegmentsGoOnlyToAnApprovedRecipient) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"closed", [this] { closed = true; }},
        {"may not communicate", [this] { canCommunicate = false; }},
        {"no consent", [this] { consented.clear(); }},
        {"not permitted or blocked", [this] { permitted.clear(); }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The rows share one fixture, so all four conditions are put back before the row changes
        // its own. Otherwise a later row could pass because of an earlier one.
        closed = false;
        canCommunicate = true;
        consented = {kEntryPeer};
        permitted = {kEntryPeer};
        item.change();
        // Offset 0 with 16 bytes is a valid segment, and no channel is open. Getting this message
        // rather than the one about the missing fast link shows that the recipient is checked
        // before a route is chosen.
        test::expectTaskError<StateError>(entries().sendFileSegment(kEntryPeer, "file", 0, Bytes(16, 1), false),
                                          "Unapproved disk recipient");
    }
}

TEST_F(TransportFileEntriesTest, TheSegmentFrameCarriesATaggedByteString) {
    const Bytes segment(300, 9);
    const Bytes frame = TransportFileEntries::fileSegmentFrame("file", 32768, segment);
    // Reads the frame back through the protocol's own decoder, so the test holds to what a
    // receiver would get and not to an exact byte layout.
    const ValueMap decoded = decodeApplicationFrame(frame, true);
    EXPECT_EQ(*decoded.get("type").text(), "file");
    const ValueMap* payload = decoded.get("payload").map();
    ASSERT_NE(payload, nullptr);
    // Exactly three fields, so anything added to the segment payload has to be added here as well.
    EXPECT_EQ(payload->size(), 3u);
    EXPECT_EQ(*payload->get("uniqueId").text(), "file");
    EXPECT_EQ(*payload->get("offset").integer(), 32768);
    // Only a segment sent as tagged bytes comes back as bytes.
    ASSERT_NE(payload->get("fileSegment").bytes(), nullptr);
    EXPECT_EQ(*payload->get("fileSegment").bytes(), segment);
}

TEST_F(TransportFileEntriesTest, ASegmentOfAFileForAnAbsentContactGoesSealedWhileItsWriterIsCurrent) {
    openChannel();
    const Bytes segment(300, 9);
    const Bytes frame = TransportFileEntries::fileSegmentFrame("file", 32768, segment);

    // Without a writer the frame itself goes, unguarded.
    run(entries().sendFileSegment(kEntryPeer, "file", 32768, segment, false));
    // An assertion and not an expectation, because the next lines read writes[0].
    ASSERT_EQ(writes.size(), 1U);
    EXPECT_EQ(writes[0].bytes, frame);
    EXPECT_EQ(writes[0].priority, TransmissionPriority::media);
    // An empty function, since this write came through the channel's unguarded path.
    EXPECT_FALSE(writes[0].current);

    // With one, the writer seals the frame as a direct block at its offset,
    // and only the sealed packet leaves.
    const auto writer = std::make_shared<RecordingFileWriter>();
    // The same segment as before, now with a writer. The list of writes goes on, so its packet is
    // the second entry.
    run(entries().sendFileSegment(kEntryPeer, "file", 32768, segment, false, writer));
    ASSERT_EQ(writer->seals.size(), 1U);
    // The writer gets the same complete frame that goes out when there is no writer, not the bare
    // segment bytes.
    EXPECT_EQ(writer->seals[0].frame, frame);
    // The index is the byte offset itself, 32768, and not the segment's number, which would be 2
    // with segments of 16384 bytes.
    EXPECT_EQ(writer->seals[0].index, 32768);
    EXPECT_EQ(writer->seals[0].part, DeferredMediaPart::block);
    EXPECT_TRUE(writer->seals[0].direct);
    ASSERT_EQ(writes.size(), 2U);
    EXPECT_EQ(writes[1].bytes, RecordingFileWriter::sealedMarker(32768));
    EXPECT_EQ(writes[1].priority, TransmissionPriority::media);

    // The write is guarded by the writer and by the channel still being the
    // contact's live one.
    ASSERT_TRUE(writes[1].current);
    // Each row changes the state after the packet was handed over and then asks the stored guard
    // again. A guard that had fixed its answer when the write was made would fail the last two
    // rows.
    struct Case {
        const char* name;
        bool writerCurrent;
        bool live;
        bool goes;
    };
    const Case cases[] = {
        {"both current", true, true, true},
        {"the writer no longer current", false, true, false},
        {"the channel no longer live", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writer->isCurrent = c.writerCurrent;
        channelLive = c.live;
        EXPECT_EQ(writes[1].current(), c.goes);
    }

    // A writer no longer current seals nothing, and nothing is written.
    writer->isCurrent = false;
    // The channel is live again, so the writer is the only reason left for the refusal below.
    channelLive = true;
    // 49152 is three times 16384, so the offset passes the segment check and the call gets as far
    // as the writer.
    test::expectTaskError<FeatureAdmissionCancelled>(
        entries().sendFileSegment(kEntryPeer, "file", 49152, segment, false, writer),
        FeatureAdmissionCancelled().what());
    // Still the one seal and the two writes from before. The frame must not go out unsealed when
    // sealing is refused.
    EXPECT_EQ(writer->seals.size(), 1U);
    EXPECT_EQ(writes.size(), 2U);
}

// Follows the list of requests through several calls, since a second question to the same contact
// would show only there.
TEST_F(TransportFileEntriesTest, CapabilitiesAreAskedOncePerContact) {
    // Resume is offered but disk resume is not. Large files are therefore refused, while the small
    // inventory below is still allowed.
    answers["capabilities"] = ValueMap{{"fileResume", 1}, {"fileDiskResume", 0}};
    EXPECT_FALSE(run(entries().supportsLargeFileTransfers(kEntryPeer)));
    EXPECT_FALSE(run(entries().supportsLargeFileTransfers(kEntryPeer)));
    // The inventory reads the resume flag stored by the same answer.
    answers["fileInventory"] = ValueMap{
        {"uniqueId", "f"}, {"fileSize", 10}, {"fileHash", kEntryHash}, {"receivedChunks", base64Encode(Bytes{0x80})}};
    // Ten bytes fit in one chunk of 6144, so the bitmap of received chunks is a single byte.
    EXPECT_TRUE(run(entries().requestFileInventory(kEntryPeer, "f", 10, kEntryHash)).has_value());
    // Three calls made two requests: the second capability call and the inventory both used the
    // first answer.
    EXPECT_EQ(requests, (std::vector<std::string>{"capabilities peer", "fileInventory peer"}));

    // A contact without an answer supports nothing.
    consented.insert("quiet");
    permitted.insert("quiet");
    // Answers are kept by method and not by contact, so without this "quiet" would get the answer
    // meant for the first peer.
    answers.erase("capabilities");
    EXPECT_FALSE(run(entries().supportsLargeFileTransfers("quiet")));
    EXPECT_FALSE(run(entries().requestFileInventory("quiet", "f", 10, kEntryHash)).has_value());
    // A contact that may not take files is not asked.
    EXPECT_FALSE(run(entries().supportsLargeFileTransfers("stranger")));
    // The third request is the capability question to "quiet". Its inventory call asked nothing
    // more, so a missing answer is remembered too, and "stranger", who has no consent, added none.
    EXPECT_EQ(requests.size(), 3u);
}

// At 40 MiB the file is above the 32 MiB limit, and the answer lacks fileDiskResume. The call ends
// with no value and not with an error.
TEST_F(TransportFileEntriesTest, ALargeInventoryNeedsDiskResume) {
    answers["capabilities"] = ValueMap{{"fileResume", 1}};
    const std::int64_t fortyMiB = 40 * 1024 * 1024;
    EXPECT_FALSE(run(entries().requestFileInventory(kEntryPeer, "f", fortyMiB, kEntryHash)).has_value());
    // The inventory question was never sent; the capability answer alone settled it.
    EXPECT_EQ(requests, (std::vector<std::string>{"capabilities peer"}));
}

TEST_F(TransportFileEntriesTest, InventoryAnswersAreReadByTheirRules) {
    answers["capabilities"] = ValueMap{{"fileResume", 1}, {"fileDiskResume", 1}};
    const std::int64_t mebibyte = 1024 * 1024;
    // Builds the three fields that tie an answer to the file asked about. Each case below appends
    // its own fields or changes the hash.
    const auto echo = [](std::int64_t size, std::string hash = kEntryHash) {
        return ValueMap{{"uniqueId", "f"}, {"fileSize", size}, {"fileHash", std::move(hash)}};
    };

    // A busy receiver.
    auto busy = echo(mebibyte);
    // This answer has no bitmap, so the busy flag must be handled before the bitmap is required.
    busy.append("fileBusy", true);
    answers["fileInventory"] = busy;
    test::expectTaskError<FileReceiverBusy>(entries().requestFileInventory(kEntryPeer, "f", mebibyte, kEntryHash),
                                            "FileReceiverBusy");

    // An answer about another file is refused, even when it says busy.
    auto other = echo(mebibyte, std::string(64, 'b'));
    // The busy flag is there on purpose. If it were read before the hash was compared, this would
    // end in FileReceiverBusy instead of the error expected below.
    other.append("fileBusy", true);
    answers["fileInventory"] = other;
    test::expectTaskError<StateError>(entries().requestFileInventory(kEntryPeer, "f", mebibyte, kEntryHash),
                                      "Attachment inventory unavailable");
    // The file matches, but neither a busy flag nor a bitmap is present, and that is refused as
    // well.
    answers["fileInventory"] = echo(mebibyte);
    test::expectTaskError<StateError>(entries().requestFileInventory(kEntryPeer, "f", mebibyte, kEntryHash),
                                      "Attachment inventory unavailable");

    // Up to 32 MiB the unit is a chunk, whatever the answer says.
    const std::int64_t chunks = (mebibyte + 6143) / 6144;
    auto small = echo(mebibyte);
    // One bit for each chunk, rounded up to whole bytes. 1,048,576 bytes make 170 full chunks of
    // 6144 and a rest of 4096, so 171 chunks and a bitmap of 22 bytes. All bits are zero: nothing
    // received yet.
    small.append("receivedChunks", base64Encode(Bytes(static_cast<std::size_t>((chunks + 7) / 8), 0)));
    small.append("fileChunkBatch", 1);
    // A block size that must be ignored for a file this small; blockBytes() below is still 6144.
    small.append("fileBlockBytes", 131072);
    small.append("filePending", true);
    answers["fileInventory"] = small;
    const auto inventory = run(entries().requestFileInventory(kEntryPeer, "f", mebibyte, kEntryHash));
    ASSERT_TRUE(inventory.has_value());
    EXPECT_EQ(inventory->blockBytes(), 6144);
    EXPECT_TRUE(inventory->supportsChunkBatches());
    EXPECT_TRUE(inventory->awaitingAcceptance());
    // The answer has no fileStopped field, and a missing flag reads as false.
    EXPECT_FALSE(inventory->stopped());

    // Above 32 MiB the answer names the block.
    const std::int64_t large = 40 * mebibyte;
    // The block size and count come from the protocol's layout for 40 MiB, so the test follows
    // that class and does not repeat its numbers.
    const FileTransferLayout layout(large);
    auto disk = echo(large);
    // Here a bit stands for a block and not for a 6144-byte chunk, so the length is taken from the
    // layout's block count.
    disk.append("receivedChunks", base64Encode(Bytes(static_cast<std::size_t>((layout.blockCount() + 7) / 8), 0)));
    disk.append("fileBlockBytes", layout.blockSize());
    disk.append("fileStopped", true);
    disk.append("fileFailed", true);
    answers["fileInventory"] = disk;
    const auto blocks = run(entries().requestFileInventory(kEntryPeer, "f", large, kEntryHash));
    ASSERT_TRUE(blocks.has_value());
    EXPECT_EQ(blocks->blockBytes(), layout.blockSize());
    // Stopped and failed are read from separate fields, and an answer may carry both.
    EXPECT_TRUE(blocks->stopped());
    EXPECT_TRUE(blocks->failed());
}

TEST_F(TransportFileEntriesTest, ACancelNoticeFailureIsIgnoredAndTheLaneAttemptEnds) {
    struct Case {
        const char* name;
        bool consent;
        bool fails;
        std::vector<std::string> requests;
    };
    // The request is sent only with consent. The local work is the same in all rows, which is why
    // the expected calls are not part of the table.
    const std::vector<Case> cases{
        {"consent", true, false, {"fileCancel peer"}},
        {"notice fails", true, true, {"fileCancel peer"}},
        {"no consent", false, false, {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Both lists grow over the fixture's life, so they are emptied for each row.
        requests.clear();
        calls.clear();
        consented = item.consent ? std::set<std::string>{kEntryPeer} : std::set<std::string>{};
        cancelFails = item.fails;
        // run would pass on an error from the task, so the row with the failing notice also shows
        // that the failure stays inside.
        run(entries().cancelFileTransfer(kEntryPeer, "f"));
        EXPECT_EQ(requests, item.requests);
        // Approvals are forgotten and the lane attempt is ended, in this order, even if the
        // contact could not be told or was not asked.
        EXPECT_EQ(calls, (std::vector<std::string>{"forget peer f", "lane peer f"}));
    }
}

TEST_F(TransportFileEntriesTest, AReadyNoticeFailurePropagates) {
    // No answer is set for fileReady, so the request gives nullopt. The notice succeeds all the
    // same: only an error counts as failure.
    run(entries().notifyLargeFileReady(kEntryPeer, "f"));
    EXPECT_EQ(requests, (std::vector<std::string>{"fileReady peer"}));
    m_entries.reset();
    TransportFileEntries::Hooks hooks;
    // The only hook that is set. As above, the unreachable co_return makes the lambda a coroutine,
    // so its error travels through the task.
    hooks.request = [](std::string, std::string, ValueMap) -> QCoro::Task<std::optional<ValueMap>> {
        throw StateError("no answer");
        co_return std::nullopt;
    };
    TransportFileEntries failing(std::move(hooks));
    test::expectTaskError<StateError>(failing.notifyLargeFileReady(kEntryPeer, "f"), "no answer");
}

TEST_F(TransportFileEntriesTest, AFileReceiptWaitsForItsDeferredFile) {
    deferredStates["active"] = DeferredFileState::active;
    deferredStates["done"] = DeferredFileState::finished;
    // An id with no deferred state has nothing to wait for, so its receipt may go at once.
    EXPECT_TRUE(run(entries().canAcknowledgeFileReceipt("plain")));
    EXPECT_FALSE(run(entries().canAcknowledgeFileReceipt("active")));
    EXPECT_TRUE(run(entries().canAcknowledgeFileReceipt("done")));
}

TEST_F(TransportFileEntriesTest, AFileOfferGoesSealedOnlyWhenTheOutboxReservedIt) {
    struct Case {
        const char* name;
        bool known;
        bool reserved;
        std::vector<std::string> calls;
    };
    // The first row has a reservation ready but no known identity. Its calls hold no "reserve", so
    // the outbox is not even asked for such a contact.
    const Case cases[] = {
        {"no identity keys", false, true, {"envelope peer {} large"}},
        {"no reservation", true, false, {"reserve peer", "envelope peer {} large"}},
        {"reserved", true, true, {"reserve peer", "protected peer {} 0a0b offer large"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        knownIdentities.clear();
        if (c.known) knownIdentities.insert(kEntryPeer);
        sealedOffer.reset();
        // The bytes 10 and 11 appear as 0a0b in the recorded call, which shows that the reserved
        // packet itself was sent.
        if (c.reserved) sealedOffer = TransportFileEntries::ProtectedSend{Bytes{10, 11}, {}, {}, true};
        run(entries().sendFileOffer(kEntryPeer, "{}", true));
        EXPECT_EQ(calls, c.calls);
    }
}

// Entries built without send routes (a bare transport) refuse an offer.
TEST_F(TransportFileEntriesTest, AnOfferWithoutSendRoutesFindsTheTransportUnavailable) {
    // The braces matter: with parentheses after Hooks, C++ would read this line as the declaration
    // of a function.
    TransportFileEntries bare(TransportFileEntries::Hooks{});
    test::expectTaskError<StateError>(bare.sendFileOffer(kEntryPeer, "{}", false), "Transport unavailable");
}

TEST_F(TransportFileEntriesTest, TheRevocationCountReturnsAfterAFailingGroupHook) {
    // A gate not yet completed, which holds both revocations inside the group hook so that they
    // overlap.
    groupGate = SharedResult<void>();
    groupFails = true;
    // Held as a SharedResult, so the failure can be looked at later while the test goes on.
    auto first = SharedResult<void>::fromTask(entries().revokeFileAccess(kEntryPeer));
    auto second = SharedResult<void>::fromTask(entries().revokeFileAccess(kEntryPeer));
    settle();
    // Both hooks of each revocation run at once.
    EXPECT_EQ(calls, (std::vector<std::string>{"group peer", "incoming peer", "group peer", "incoming peer"}));
    // Both revocations are still parked at the gate, so the contact counts as being revoked.
    EXPECT_TRUE(entries().revokingFileAccess(kEntryPeer));
    groupGate.complete();
    settle();
    ASSERT_TRUE(first.isFailed());
    ASSERT_TRUE(second.isFailed());
    // Each revocation has to take back its own count even though its group hook threw. A count
    // left behind would keep the contact marked as being revoked.
    EXPECT_FALSE(entries().revokingFileAccess(kEntryPeer));
}

TEST_F(TransportFileEntriesTest, TheMigrationAccountNeedsAPersistedOwnIdentity) {
    persisted = false;
    // This method throws from the call itself and not through a task, so it uses expectError with
    // a function.
    test::expectError<StateError>([this] { entries().profileMigrationAccount(); },
                                  "Original profile could not be read");
}

}  // namespace
}  // namespace ulvox
