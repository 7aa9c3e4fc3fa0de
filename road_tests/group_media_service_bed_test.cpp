// The group media service on whole devices of the bed: each of A, B and C
// runs the service over its transport's group engine and member links, with
// the in-memory attachment files and work journal in place of the ones on
// the history database. A posts a file through the service; B and C end
// with byte-identical copies; B's read mark reaches A; C stops a second
// file halfway and gets no more of its blocks; and once A erased the
// group's history and restarted, the media of both posts stays refused.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvoxen_app/app/group_media_installation.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "road_tests/group_media_bed_fixture.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// An ownership that locks nothing: it counts as held from its creation until release() flips the
// flag, and a second release() changes nothing.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// The inbox's storage ownership; nothing is written through it here.
class OwnedAttachments final : public test::UnusedAttachmentStore {
public:
    // Each call hands out a fresh, independent ownership, so two callers never shut each other out
    // and the task never waits for a lock.
    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        std::shared_ptr<StorageOwnership> held = std::make_shared<HeldOwnership>();
        co_return held;
    }
};

// The files of one device, kept across its restarts.
class BedFiles final : public GroupMediaFilesSide {
public:
    // Holds the device's files jointly with ServiceDevice and passes each request straight on. A
    // later BedFiles over the same object therefore finds the blocks and marks that an earlier one
    // left there.
    explicit BedFiles(std::shared_ptr<test::InMemoryGroupMediaFiles> inner) : m_inner(std::move(inner)) {}
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) override { return m_inner->inventory(scope); }
    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) override { return m_inner->receive(scope); }
    QCoro::Task<void> markRead(GroupMediaScope scope) override { return m_inner->markRead(scope); }
    QCoro::Task<void> stop(GroupMediaScope scope) override { return m_inner->stop(scope); }
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) override { return m_inner->cancelReceiving(scope); }
    QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) override {
        return m_inner->source(scope, start, end);
    }
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) override {
        return m_inner->sourceOpus(scope, first, count);
    }
    // Completes at once without looking at the header test, so a caller that drains before it goes
    // on is never held up here.
    QCoro::Task<void> drainWhere(GroupMediaHeaderTest) override { co_return; }
    // Leaves the inner files as they are. Emptying them here would take away what the next service
    // of this device is meant to start from.
    QCoro::Task<void> close() override { co_return; }

private:
    std::shared_ptr<test::InMemoryGroupMediaFiles> m_inner;
};

// Posts the picked file through the engine and keeps its bytes as the
// author's sent file; closes the transport when the inbox closes it.
class BedSource final : public GroupMediaSourceSide {
public:
    // Registers with the inbox right away, so the inbox's close runs closeThrough(). The callback
    // captures this object, which has to be alive whenever the inbox calls it.
    BedSource(GroupAttachmentInbox& inbox, std::shared_ptr<test::InMemoryGroupMediaFiles> files)
        : m_files(std::move(files)) {
        m_detachInbox = inbox.attachSource([this] { return closeThrough(); });
    }
    QCoro::Task<void> ready() override { co_return; }
    // Keeps a single close callback: attaching again replaces the former one. The returned
    // function empties the slot, after which closeThrough() finds nothing to do.
    std::function<void()> attachTransport(std::function<QCoro::Task<void>()> close) override {
        m_close = std::move(close);
        return [this] { m_close = {}; };
    }
    // Reads the whole file first, because the attachment's hash and size go into the request
    // before the engine sees it. The type is fixed as image/jpeg whatever the file is, and the
    // unnamed flag is ignored.
    QCoro::Task<std::string> post(std::string actionToken, std::function<bool()> foreground,
                                  std::shared_ptr<PrivateGroupEngine> engine,
                                  std::shared_ptr<const AttachmentSource> file, std::string groupId, bool, bool ptt,
                                  std::string text) override {
        auto reading = file->readAsBytes();
        const Bytes bytes = co_await reading;
        GroupPostRequest request;
        request.groupId = groupId;
        request.text = text;
        request.actionToken = actionToken;
        // The caller's foreground test goes into the request as a function, not as an answer taken
        // now, so the engine can ask it at the time of admission.
        request.canAdmit = foreground;
        request.attachment = GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string("image/jpeg"),
                                             file->name(), ptt, static_cast<std::int64_t>(bytes.size()));
        auto posting = engine->post(std::move(request));
        std::string postId = co_await posting;
        // The bytes can be filed only now, since the key needs the id that the engine returns:
        // group "G" and post "P" give "G|P". If the post throws, no sent file is left behind.
        m_files->sentFiles[groupId + "|" + postId] = bytes;
        co_return postId;
    }

private:
    // With no transport attached this ends at once; calling an empty std::function would throw
    // instead.
    QCoro::Task<void> closeThrough() {
        if (!m_close) co_return;
        auto closing = m_close();
        co_await closing;
    }

    std::shared_ptr<test::InMemoryGroupMediaFiles> m_files;
    std::function<QCoro::Task<void>()> m_close;
    std::function<void()> m_detachInbox;
};

// What one device keeps beside its bed device. startService() replaces only the service; files,
// journal, guards and warnings carry over, which is what lets a restarted service meet its earlier
// state.
struct ServiceDevice {
    std::shared_ptr<test::InMemoryGroupMediaFiles> files = std::make_shared<test::InMemoryGroupMediaFiles>();
    std::shared_ptr<test::InMemoryGroupMediaJournal> journal = std::make_shared<test::InMemoryGroupMediaJournal>();
    std::shared_ptr<MessageHistoryGuards> guards = std::make_shared<MessageHistoryGuards>();
    std::shared_ptr<OwnedAttachments> attachments = std::make_shared<OwnedAttachments>();
    std::shared_ptr<GroupMediaService> service;
    std::vector<std::string> warnings;
};

// A repeatable pattern that differs by position. i * 31 alone repeats every 256 bytes, so blocks
// of 6144 bytes would all look alike and a swapped pair would go unnoticed; i / 7 breaks that.
// With seed 1, byte 0 is 1 and byte 6144 is (190464 + 877 + 1) & 0xff = 110.
Bytes photo(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 7 + seed) & 0xff);
    return bytes;
}

class GroupMediaServiceBedTest : public test::GroupMediaBedFixture<ServiceDevice> {
protected:
    // Builds the service from the device's current transport and engine, so after a restart it has
    // to run again. Several inputs keep references to the transport, the login and this device's
    // entry, so these must outlive the service's use of them.
    void startService(std::size_t index) override {
        ServiceDevice& side = devices[index];
        TestbedDevice& device = bed.device(names[index]);
        transport::TransportService& transport = device.transport();
        LoginController* login = &device.login();
        GroupMediaServiceInputs inputs;
        inputs.canCommunicate = [&transport] { return transport.groupState().groupsReady(); };
        inputs.localId = [login] { return login->userId.value().toStdString(); };
        inputs.attachments = side.attachments;
        inputs.engine = transport.groupState().sharedEngine();
        inputs.guards = side.guards;
        // The device owns its database. The empty deleter lets the service share the pointer
        // without destroying the database when the last copy goes.
        inputs.database = std::shared_ptr<DatabaseService>(&device.database(), [](DatabaseService*) {});
        inputs.timers = &bed.timers();
        inputs.attach = groupMediaAttach(transport.groupEntries());
        inputs.links = [&transport] { return transport.groupEntries().groupMediaLinks(); };
        inputs.warn = [&side](const std::string& text) { side.warnings.push_back(text); };
        inputs.readRange = [](std::string, std::int64_t, std::int64_t) -> QCoro::Task<Bytes> {
            throw StateError("No stored files on the bed");
            // Never reached, but it makes the lambda a coroutine: the error then travels in the
            // task to whoever awaits it, instead of leaving the call itself.
            co_return Bytes();
        };
        std::shared_ptr<test::InMemoryGroupMediaFiles> files = side.files;
        std::shared_ptr<test::InMemoryGroupMediaJournal> journal = side.journal;
        // The service supplies its own inbox, and each call makes a new source and files side
        // around the same stored files and journal. The shared pointers are captured by value, so
        // the storage lives as long as this function does.
        inputs.sides = [files, journal](GroupMediaSideInputs sideInputs) {
            return GroupMediaSides{std::make_shared<BedSource>(sideInputs.inbox, files),
                                   std::make_shared<BedFiles>(files), journal};
        };
        side.service = std::make_shared<GroupMediaService>(std::move(inputs));
        awaitOn(side.service->ready());
    }

    // A post with no entry yet counts as 0 blocks, so this can be asked before the first block
    // arrives.
    std::size_t heldChunks(std::size_t member, const std::string& postId) {
        const auto& received = devices[member].files->receivedChunks;
        const auto found = received.find(groupId + "|" + postId);
        return found == received.end() ? 0 : found->second.size();
    }

    // Gives nothing until the post is marked complete, so a partial copy is never compared. The
    // blocks are joined in the order the container yields them, which has to be by rising offset
    // for the bytes to match.
    std::optional<Bytes> copyAt(std::size_t member, const std::string& postId) {
        const auto& files = *devices[member].files;
        const std::string key = groupId + "|" + postId;
        if (!files.complete.contains(key)) return std::nullopt;
        Bytes whole;
        for (const auto& [offset, chunk] : files.receivedChunks.at(key)) whole.insert(whole.end(), chunk.begin(), chunk.end());
        return whole;
    }

    // Posts from A with a foreground test that always agrees. It returns once A has its post id,
    // which says nothing yet about the members' copies.
    std::string post(const Bytes& bytes, const std::string& name) {
        return awaitOn(service(0).post(groupId, std::make_shared<NamedMemoryFile>(bytes, name), [] { return true; }));
    }

};

TEST_F(GroupMediaServiceBedTest, APostReachesTheMembersAndStaysRefusedAfterTheAuthorErasesItsHistory) {
    formGroup();
    // A fatal assertion inside formGroup() leaves only that helper, so the test has to stop here
    // itself.
    if (HasFatalFailure()) return;
    for (std::size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(service(i).started()) << names[i];

    const Bytes first = photo(196'608, 1);
    const std::string firstPost = post(first, "photo.jpg");
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            // The copies alone are not enough: A's delivered marks are a separate condition,
            // because they need a further trip back from each member.
            return copyAt(1, firstPost) && copyAt(2, firstPost) && attachmentStatus(firstPost, 1) == "delivered" &&
                   attachmentStatus(firstPost, 2) == "delivered";
        },
        10min));
    EXPECT_EQ(copyAt(1, firstPost), first);
    EXPECT_EQ(copyAt(2, firstPost), first);

    // B reads its copy: the read mark travels back to A.
    awaitOn(service(1).transfer().markRead(groupId, firstPost));
    EXPECT_TRUE(bed.advanceUntil([&] { return attachmentStatus(firstPost, 1) == "read"; }, 2min));
    // The read mark belongs to one member: B's reading must not move C's state.
    EXPECT_EQ(attachmentStatus(firstPost, 2), "delivered");

    // C stops the second file once part of it arrived.
    const Bytes second = photo(98'304, 2);
    // Empty until the stop is started. The hook tests this first, so later blocks do not start a
    // second stop.
    std::optional<SharedResult<void>> stopping;
    // Set before the post is made, because blocks may arrive before the id is known here. The hook
    // therefore takes the id from C's newest message, which relies on the second post already
    // being in C's list when its blocks come.
    devices[2].files->onBlock = [&] {
        if (!stopping && heldChunks(2, groupOn(2)->messages.back()->get("id").asText()) >= 4) {
            stopping = SharedResult<void>::fromTask(
                service(2).stopFile(groupId, groupOn(2)->messages.back()->get("id").asText()));
        }
    };
    const std::string secondPost = post(second, "second.jpg");
    ASSERT_TRUE(bed.advanceUntil([&] { return stopping && stopping->isFinished(); }, 10min));
    // The hook refers to locals of this test, so it is removed as soon as the stop is done.
    devices[2].files->onBlock = {};
    stopping->value();
    // Counted after the stop has finished, so blocks that landed while it was running are part of
    // the baseline.
    const std::size_t heldAtStop = heldChunks(2, secondPost);
    ASSERT_TRUE(bed.advanceUntil([&] { return copyAt(1, secondPost).has_value(); }, 10min));
    EXPECT_EQ(copyAt(1, secondPost), second);
    // B's finished copy shows that A kept sending; these further ten seconds give any late block
    // for C time to show up.
    bed.advance(10s);
    EXPECT_EQ(heldChunks(2, secondPost), heldAtStop) << "no block after the stop";
    // The file's block count rounded up: (98304 + 6143) / 6144 = 16. C must hold fewer, or the
    // stop came too late to prove anything.
    EXPECT_LT(heldAtStop, (second.size() + 6143) / 6144);
    EXPECT_FALSE(copyAt(2, secondPost));

    // A erases every history, then restarts: its service reads the
    // retirements back and keeps refusing the media of both posts.
    EXPECT_TRUE(service(0).transfer().live(blockHeader(firstPost, 2)));
    // Runs under the very guards object the service was given, so the erase is coordinated with
    // the service's own history work.
    awaitOn(devices[0].guards->run(MessageHistoryScope::allHistory(), [this] { return engine(0).clearHistory(); }));
    EXPECT_FALSE(service(0).transfer().live(blockHeader(firstPost, 2)));
    // The service goes first, since it holds references into the transport and a database pointer
    // that owns nothing. The new one starts only after the device is up again.
    closeService(0);
    bed.restart(bed.device(names[0]));
    bed.start(bed.device(names[0]));
    startService(0);
    ASSERT_TRUE(service(0).started());
    EXPECT_FALSE(service(0).transfer().live(blockHeader(firstPost, 1)));
    EXPECT_FALSE(service(0).transfer().live(blockHeader(secondPost, 2)));
    // An empty list passes. The list is never cleared, so it covers A's service both before and
    // after the restart.
    for (const auto& warning : devices[0].warnings) EXPECT_EQ(warning, "Group media work cancelled");
}

}  // namespace
}  // namespace ulvox
