// The group media service over a real group engine on the history database,
// the real attachment store and inbox, and small fakes of the attachment
// source and the database files: retirement records across restarts, the
// presentation of an attachment, read marks, stops, revocation in the
// middle of a reception, and a close that runs every step.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_attachment_binding.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/media/group_media_transfer.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_files.h"
#include "ulvox_transport/groups/testing/in_memory_group_media_journal.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/groups/group_media_service.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/history/message_history_scope.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace group_media_service_test {
namespace {

using test::GroupEngineBed;
using test::runTask;

// Drives one media service at a time, built by the fixture over a real engine and history
// database, while the fakes for source and files count calls, hold a start or fail on demand. A
// test seeds the group first, then starts the engine, then builds the service, since the engine
// pointer is handed over at construction. The fixture's callbacks read its fields when they are
// called, so a test changes the clock, the blocked peers or the right to communicate by assigning
// a field. Results are checked through the service's answers and its revision counter, and where
// rows matter by reading the tables directly.
constexpr const char* kGroup = "g";
constexpr const char* kDiskGone = "disk gone";
constexpr std::int64_t kNowMs = 1'000'000;

// The bytes depend on the size alone, starting 5, 18, 31 and wrapping at 256, so two calls with
// one size give equal content and an equal hash. That lets a test describe a file in one place and
// store its blocks in another.
Bytes content(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 13 + 5);
    return bytes;
}

// Hash and size are computed from the bytes, so a descriptor always fits the content it was made
// from. With ptt set, type and name change to those of a clip while the hash stays the same: the
// same 300 bytes can stand for a clip and for a plain file.
GroupAttachment descriptorOf(const Bytes& bytes, bool ptt = false) {
    return GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string(ptt ? "audio/mp4" : "application/octet-stream"),
                           ptt ? "clip.m4a" : "a.bin", ptt, static_cast<std::int64_t>(bytes.size()));
}

// Ownership that is held from construction until release is called; nothing sets the flag back
// afterwards.
class HeldOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// Ownership and the owned writes of completed attachments, in memory.
class Attachments final : public test::UnusedAttachmentStore {
public:
    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        // Callers share this one object, so a release through one handle shows in the others and
        // in the fixture.
        std::shared_ptr<StorageOwnership> held = ownership;
        co_return held;
    }
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        const std::string path = "/attachments/group/" + ownerKey + "/" + fileName;
        // Preparing stores nothing. The bytes reach the map when the returned writer is run, and
        // that writer refers back to this object, which therefore has to outlive it.
        co_return OwnedAttachmentTarget{path, [this, path](Bytes bytes) -> QCoro::Task<void> {
                                            files[path] = std::move(bytes);
                                            co_return;
                                        }};
    }
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override {
        // With keep set the file stays in the map; otherwise it is erased, and erasing a path that
        // was never written does nothing.
        if (!keep) files.erase(path);
        co_return;
    }

    std::shared_ptr<HeldOwnership> ownership = std::make_shared<HeldOwnership>();
    std::map<std::string, Bytes> files;
};

// The attachment source as the service sees it: a start that can be held
// or failed, the transport close it runs when the inbox closes it, and the
// gestures it was handed.
class FakeSource final : public GroupMediaSourceSide {
public:
    // One call of post as it reached the source, kept so that a test can compare what the service
    // filled in with what the caller gave.
    struct Gesture {
        std::string token;
        std::string group;
        bool noFastRoute = false;
        bool ptt = false;
        std::string text;
    };

    explicit FakeSource(GroupAttachmentInbox& inbox) {
        // The close callback refers to this object and looks up the transport close when it runs,
        // so a transport attached after construction is still the one that gets closed.
        detachInbox = inbox.attachSource([this] { return closeThrough(); });
    }
    // Without an attached transport there is nothing to close and the task ends at once. That is
    // the state before attachTransport and again after its detach function has run.
    QCoro::Task<void> closeThrough() {
        if (!closeTransport) co_return;
        // The task is kept in a local variable, so it lives until the await is over, whatever
        // happens to the stored function meanwhile.
        auto closing = closeTransport();
        co_await closing;
    }
    QCoro::Task<void> ready() override {
        // Counted before the gate, so an attempt that is still waiting or that fails later is
        // included.
        ++starts;
        // The gate is copied when the start begins. A test that wants to hold a start has to
        // replace readyGate before calling ready; a later replacement does not reach a start
        // already waiting.
        const SharedResult<void> gate = readyGate;
        co_await gate;
        // The failure is looked at after the gate, and it stays set until a test resets it, so
        // repeated starts go on failing until then.
        if (failure) throw StateError(*failure);
    }
    std::function<void()> attachTransport(std::function<QCoro::Task<void>()> close) override {
        closeTransport = std::move(close);
        // The returned function is the detach: it counts the call and drops the stored close,
        // after which closeThrough has nothing to run.
        return [this] {
            ++detaches;
            closeTransport = {};
        };
    }
    // Records the gesture and answers at once. The admission callback is not consulted here, so
    // when a test sees a post refused, the refusal came from the service before the source was
    // reached. The answer begins with alice whoever the local member is.
    QCoro::Task<std::string> post(std::string actionToken, std::function<bool()>, std::shared_ptr<PrivateGroupEngine>,
                                  std::shared_ptr<const AttachmentSource>, std::string groupId, bool noFastRoute,
                                  bool ptt, std::string text) override {
        gestures.push_back({actionToken, groupId, noFastRoute, ptt, text});
        co_return "alice:" + actionToken;
    }

    std::function<QCoro::Task<void>()> closeTransport;
    std::function<void()> detachInbox;
    SharedResult<void> readyGate = SharedResult<void>::completed();
    std::optional<std::string> failure;
    std::vector<Gesture> gestures;
    int starts = 0;
    int detaches = 0;
};

// The in-memory files with the drain and close the service asks for.
class FakeFiles final : public GroupMediaFilesSide {
public:
    // Transfers work on the in-memory files directly. Draining and closing are handled here
    // instead, because the tests need to count them and make the close fail.
    QCoro::Task<GroupMediaLocalState> inventory(GroupMediaScope scope) override { return inner.inventory(scope); }
    QCoro::Task<GroupMediaLocalState> receive(GroupMediaScope scope) override { return inner.receive(scope); }
    QCoro::Task<void> markRead(GroupMediaScope scope) override { return inner.markRead(scope); }
    QCoro::Task<void> stop(GroupMediaScope scope) override { return inner.stop(scope); }
    QCoro::Task<void> cancelReceiving(GroupMediaSendScope scope) override { return inner.cancelReceiving(scope); }
    QCoro::Task<Bytes> source(GroupMediaSendScope scope, std::int64_t start, std::int64_t end) override {
        return inner.source(scope, start, end);
    }
    QCoro::Task<Bytes> sourceOpus(GroupMediaSendScope scope, std::int64_t first, std::int64_t count) override {
        return inner.sourceOpus(scope, first, count);
    }
    QCoro::Task<void> drainWhere(GroupMediaHeaderTest) override {
        // Counts the request without looking at the header test it was given, so a test learns how
        // often a drain was asked for, not which media it covered.
        ++drains;
        co_return;
    }
    QCoro::Task<void> close() override {
        ++closes;
        // The close is counted before it may throw, and the failure stays set, so a further call
        // would throw again.
        if (closeFailure) throw StateError(*closeFailure);
        co_return;
    }

    test::InMemoryGroupMediaFiles inner;
    std::optional<std::string> closeFailure;
    int drains = 0;
    int closes = 0;
};

// Holds the pieces that outlive a service, such as database, guards, journal and clock, apart from
// the service and the engine. A test can therefore close those two and build them again over the
// same data to play a restart.
class GroupMediaServiceTest : public test::StorageTest {
protected:
    void SetUp() override {
        database = std::shared_ptr<DatabaseService>(openService());
        guards = std::make_shared<MessageHistoryGuards>();
    }

    void TearDown() override {
        // The service goes first because it uses the engine, the guards and the database; the
        // engine follows because its store works on that database. The database is closed once
        // nothing above it is running any more.
        closeService();
        closeEngine();
        runTask(guards->close());
        runTask(database->closeAndWait());
        test::StorageTest::TearDown();
    }

    // The engine of the local member over the history database.
    void startEngine(const std::string& local) {
        localId = local;
        // The store asks for the local id through a callback, which is why localId is set on the
        // line before.
        store = std::make_shared<GroupDatabaseStore>(*database, [this] { return localId; });
        PrivateGroupEngineInputs inputs;
        // Two members are known here: any name other than alice gets Bob's identity, and the
        // profile below is chosen by the same test so that both belong together.
        const MeshIdentity& identity = local == "alice" ? GroupEngineBed::alice() : GroupEngineBed::bob();
        inputs.identity = std::shared_ptr<const MeshIdentity>(new MeshIdentity(identity.copy()));
        const PeerProfile profile = local == "alice" ? GroupEngineBed::aliceProfile() : GroupEngineBed::bobProfile();
        inputs.localProfile = [profile] { return profile; };
        inputs.store = store;
        // Reads the fixture's set at the time of the question, so inserting a peer blocks it
        // without a new engine.
        inputs.blocked = [this](const std::string& peer) { return blocked.contains(peer); };
        inputs.permitted = [](const PrivateGroup&) { return true; };
        inputs.groupContacts = [] { return std::vector<PeerProfile>(); };
        inputs.reachableGroupContacts = [] { return std::vector<PeerProfile>(); };
        inputs.contactAccessRestricted = [] { return false; };
        inputs.isAuthorizedContact = [](const std::string&) { return true; };
        inputs.contactRevision = [](const std::string&) { return std::int64_t{0}; };
        inputs.policyGeneration = [] { return std::int64_t{0}; };
        // The engine's clock is the fixture's nowMs. Assigning that field moves time at once, and
        // without an assignment time stands still.
        inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(nowMs)); };
        engine = std::make_shared<PrivateGroupEngine>(std::move(inputs));
        runTask(engine->start());
    }

    void closeEngine() {
        // Safe to call without an engine, as happens at the end of a test that never started one;
        // resetting the pointer also makes a second call do nothing.
        if (engine) runTask(engine->close());
        engine.reset();
    }

    // Alice's group with Bob, and posts in it.
    void seedGroup(const std::vector<ValueMap>& posts) {
        // Keys follow the store's record form, the group as group|g and a post as message|g|
        // followed by its id. The group record is put first and the posts after it, all in one
        // commit.
        GroupRecordList records{{"group|" + std::string(kGroup),
                                 GroupEngineBed::groupText(GroupEngineBed::group(kGroup))}};
        for (const auto& post : posts) {
            records.emplace_back("message|" + std::string(kGroup) + "|" + post.get("id").asText(),
                                 toJsonText(Value(post)));
        }
        // Seeding uses a store of its own, so it works before any engine exists. The local id is
        // read through the fixture, so a test that plays Alice has to assign localId before it
        // seeds.
        GroupDatabaseStore seeding(*database, [this] { return localId; });
        runTask(seeding.commit(records, {}, {}));
    }

    static ValueMap postOf(const std::string& id, const std::string& author, const GroupAttachment& attachment,
                           std::int64_t expires = GroupEngineBed::kFar, bool stopRequested = false) {
        ValueMap post{{"id", id},
                      {"author", author},
                      {"text", "file"},
                      {"time", kNowMs - 10},
                      {"expires", expires},
                      {"status", Value(ValueMap{})},
                      {"attachment", Value(attachment.toJson())}};
        // The key is added only for a stopped post. Otherwise it is absent rather than false.
        if (stopRequested) post.append("attachmentStopRequested", true);
        return post;
    }

    // Creates a service over the current engine and replaces the source and files fakes. The sides
    // callback runs during construction, so source, files and received can be used as soon as this
    // returns, and sourceFailure or attachFailure have to be set before the call. If construction
    // throws, the service pointer keeps its former value.
    void buildService() {
        GroupMediaServiceInputs inputs;
        inputs.canCommunicate = [this] { return communicating; };
        inputs.localId = [this] { return localId; };
        inputs.attachments = attachments;
        inputs.engine = engine;
        inputs.guards = guards;
        inputs.database = database;
        inputs.timers = &timers;
        inputs.attach = [this](std::shared_ptr<GroupMediaTransfer>, std::function<QCoro::Task<void>(std::string)>) {
            // Thrown before a detach function exists, so a refused attach leaves transportDetaches
            // at zero.
            if (attachFailure) throw StateError(*attachFailure);
            ++attaches;
            return std::function<void()>([this] { ++transportDetaches; });
        };
        inputs.warn = [this](const std::string& text) { warnings.push_back(text); };
        inputs.readRange = [](std::string, std::int64_t, std::int64_t) -> QCoro::Task<Bytes> { co_return Bytes(); };
        // Fixed bytes in place of random ones make a generated post token predictable, so a test
        // can compute the token it expects.
        inputs.random = [](std::size_t count) { return Bytes(count, 0xfb); };
        inputs.sides = [this](GroupMediaSideInputs sideInputs) {
            auto made = std::make_shared<FakeSource>(sideInputs.inbox);
            if (sourceFailure) made->failure = sourceFailure;
            source = made;
            files = std::make_shared<FakeFiles>();
            // Kept so that a test can play the arrival of a finished file by calling it directly,
            // without running a transfer.
            received = sideInputs.received;
            // The journal belongs to the fixture and is handed to each service built, while source
            // and files are new each time and their counters begin at zero.
            return GroupMediaSides{made, files, journal};
        };
        service = std::make_shared<GroupMediaService>(std::move(inputs));
    }

    // Used for the restart inside a test and at teardown, and harmless when no service was built.
    void closeService() {
        if (!service) return;
        try {
            runTask(service->onClose());
        } catch (const std::exception&) {
        }
        service.reset();
    }

    // A header that differs from another by post, sender or recipient alone, which is what the
    // checks of live media vary. Without further arguments it describes Alice sending to Bob.
    GroupMediaHeader headerOf(const std::string& postId, const std::string& sender = "alice",
                              const std::string& recipient = "bob") const {
        GroupMediaHeader::Fields fields;
        fields.groupId = kGroup;
        fields.epoch = 1;
        fields.sender = sender;
        fields.recipient = recipient;
        fields.postId = postId;
        fields.kind = "block";
        return GroupMediaHeader(fields);
    }

    // Reads the table itself instead of asking the service, so what it shows was really stored.
    // Sorting by id gives the rows a fixed order for comparison.
    std::vector<std::pair<std::string, std::string>> records(const std::string& space) {
        auto raw = openRaw();
        auto statement = raw->prepare("SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY id");
        statement.bindAll(space);
        std::vector<std::pair<std::string, std::string>> rows;
        while (statement.step()) rows.emplace_back(statement.text(0), statement.text(1));
        return rows;
    }

    void writeRecord(const std::string& space, const std::string& id, const std::string& data) {
        auto raw = openRaw();
        raw->prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
            .bindAll(space, id, data)
            .run();
    }

    // The row of a post the local source completed.
    void completeOwnRow(const std::string& postId, const GroupAttachment& attachment, const std::string& path) {
        auto raw = openRaw();
        // The row is found by the unique id group:g: plus the post id, with the group name spelled
        // out, so it has to stay in step with kGroup. The post must have been seeded before: an
        // update that matches no row changes nothing and reports no error.
        raw->prepare("UPDATE messages SET messageType = 'file', filePath = ?1, fileHash = ?2, fileSize = ?3 "
                     "WHERE uniqueId = ?4")
            .bindAll(path, attachment.fileHash(), attachment.fileSize(), "group:g:" + postId)
            .run();
    }

    // Stores chosen blocks, so a caller can leave gaps. Offsets are byte positions at block
    // boundaries, and the last block is cut at the end of the content: of 13,000 bytes the block
    // at 12,288 holds 712.
    void storeBlocks(const GroupAttachmentBinding& binding, const Bytes& bytes, const std::vector<std::size_t>& offsets) {
        for (const std::size_t offset : offsets) {
            const std::size_t end = std::min(bytes.size(), offset + GroupAttachmentBlock::kBlockBytes);
            GroupAttachmentBlock block(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                       binding.attachment().fileHash(), static_cast<std::int64_t>(offset),
                                       binding.reference(), binding.attachment().fileSize());
            runTask(service->attachmentStore().persistBlock(binding, std::move(block), {}));
        }
    }

    void completeReceived(const GroupAttachmentBinding& binding, const Bytes& bytes) {
        std::vector<std::size_t> offsets;
        // Covers the whole content: 500 bytes give the single offset 0, while 13,000 bytes would
        // give 0, 6,144 and 12,288.
        for (std::size_t offset = 0; offset < bytes.size(); offset += GroupAttachmentBlock::kBlockBytes) {
            offsets.push_back(offset);
        }
        storeBlocks(binding, bytes, offsets);
        GroupAttachmentStore& attachmentStore = service->attachmentStore();
        // The steps build on each other. Verification needs all blocks in place, its result is
        // required to announce the write, and completion then takes the same binding, result and
        // path.
        const VerifiedGroupAttachment verified = runTask(attachmentStore.verify(binding, {}));
        // Only a path that the completion records. Nothing is written to the attachments map,
        // because these tests look at the presentation and not at the file.
        const std::string path = "/attachments/group/received/" + binding.attachment().fileName();
        runTask(attachmentStore.prepareWrite(binding, verified, path, {}));
        EXPECT_TRUE(runTask(attachmentStore.complete(binding, verified, path, {})));
    }

    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<MessageHistoryGuards> guards;
    std::shared_ptr<GroupDatabaseStore> store;
    std::shared_ptr<PrivateGroupEngine> engine;
    std::shared_ptr<Attachments> attachments = std::make_shared<Attachments>();
    std::shared_ptr<test::InMemoryGroupMediaJournal> journal = std::make_shared<test::InMemoryGroupMediaJournal>();
    // Passed to the service by address, and declared before it so that the timers are destroyed
    // later than the service.
    VirtualTimerFactory timers;
    std::shared_ptr<GroupMediaService> service;
    std::shared_ptr<FakeSource> source;
    std::shared_ptr<FakeFiles> files;
    std::function<void(const GroupAttachmentBinding&, const std::string&)> received;
    std::string localId = "bob";
    std::int64_t nowMs = kNowMs;
    std::set<std::string> blocked;
    bool communicating = true;
    std::optional<std::string> attachFailure;
    std::optional<std::string> sourceFailure;
    std::vector<std::string> warnings;
    int attaches = 0;
    int transportDetaches = 0;
};

const std::string kPost = GroupEngineBed::messageId("p1");

TEST_F(GroupMediaServiceTest, RetirementRecordsSurviveARestartAndKeepRefusingUntilThePostExpires) {
    // The expiry is 1,000,000 + 60,000 = 1,060,000, the number that has to come back in the stored
    // record.
    const std::int64_t expires = kNowMs + 60'000;
    seedGroup({postOf(kPost, "alice", descriptorOf(content(100)), expires)});
    // A read mark from before the erasure, written directly so that its removal can be seen below.
    writeRecord(GroupMediaService::kLocalStateNamespace, "group:g:" + kPost, R"({"read":true})");
    startEngine("bob");
    buildService();
    runTask(service->ready());
    EXPECT_TRUE(service->started());
    EXPECT_TRUE(service->transfer().live(headerOf(kPost)));

    // The erasure body does nothing itself. What changes afterwards comes from the guard that the
    // service registered for erasures covering groups.
    runTask(guards->run(MessageHistoryScope::allHistory(), []() -> QCoro::Task<void> { co_return; }));
    EXPECT_FALSE(service->transfer().live(headerOf(kPost)));
    const auto retired = records(GroupMediaService::kRetiredNamespace);
    ASSERT_EQ(retired.size(), 1u);
    EXPECT_EQ(retired[0].first, "g|" + kPost);
    EXPECT_EQ(retired[0].second, R"({"v":1,"expires":)" + std::to_string(expires) + "}");
    EXPECT_TRUE(records(GroupMediaService::kLocalStateNamespace).empty()) << "the read and stop flags go";
    EXPECT_EQ(files->drains, 1);

    // A restart reads the records again.
    closeService();
    closeEngine();
    startEngine("bob");
    buildService();
    runTask(service->ready());
    EXPECT_FALSE(service->transfer().live(headerOf(kPost)));
    // The refusal names one post: another post of the same sender in the same group goes through
    // after the restart.
    EXPECT_TRUE(service->transfer().live(headerOf("alice:other")));
    // The clock is set to the expiry exactly. At 1,060,000 the refusal is already over, so the
    // expiry itself no longer belongs to the refused time.
    nowMs = expires;
    EXPECT_TRUE(service->transfer().live(headerOf(kPost))) << "refused only until the post's own expiry";
}

TEST_F(GroupMediaServiceTest, AMalformedRetirementRecordFailsEveryStart) {
    // One deviation per entry: another version, an expiry given as text, a missing expiry, a list
    // instead of an object, and text that is not JSON. Each has to stop the start instead of being
    // skipped.
    const std::vector<std::string> malformed = {R"({"v":2,"expires":5})", R"({"v":1,"expires":"5"})",
                                                R"({"v":1})", R"([1,5])", "not json"};
    startEngine("bob");
    for (const auto& data : malformed) {
        SCOPED_TRACE(data);
        writeRecord(GroupMediaService::kRetiredNamespace, "g|x", data);
        buildService();
        test::expectTaskError<StateError>(service->ready(), GroupMediaService::kRecordNeedsRecovery);
        // The second call shows that the failed start is not remembered as done: the record is
        // still there and gives the same error.
        test::expectTaskError<StateError>(service->ready(), GroupMediaService::kRecordNeedsRecovery);
        EXPECT_FALSE(service->started());
        // Asking for a presentation runs into the failed start as well, so no attachment is shown
        // while the retirement records cannot be read.
        test::expectTaskError<StateError>(service->presentation(kGroup, kPost),
                                          GroupMediaService::kRecordNeedsRecovery);
        closeService();
        auto raw = openRaw();
        // The bad row is removed before the next round, which writes under the same id and must
        // fail for its own data. The literal has to name the namespace used by writeRecord above.
        raw->prepare("DELETE FROM feature_records WHERE namespace = ?1").bindAll(std::string("group_media_retired")).run();
    }
}

TEST_F(GroupMediaServiceTest, PresentsOwnAndOtherMembersAttachments) {
    const Bytes large = content(13'000);
    const Bytes small = content(500);
    const std::string own = GroupEngineBed::messageId("own");
    const std::string ownStopped = GroupEngineBed::messageId("stopped");
    const std::string ownComplete = GroupEngineBed::messageId("complete");
    // Assigned ahead of the seeding, so that the store files Alice's posts as those of the local
    // member.
    localId = "alice";
    seedGroup({postOf(own, "alice", descriptorOf(small)),
               postOf(ownStopped, "alice", descriptorOf(small), GroupEngineBed::kFar, true),
               postOf(ownComplete, "alice", descriptorOf(small))});
    startEngine("alice");
    // Needs the row that the seeding created, and comes before the service is built, so the
    // service finds a post whose file is already complete.
    completeOwnRow(ownComplete, descriptorOf(small), "/attachments/group/own/a.bin");
    buildService();
    runTask(service->ready());

    struct Case {
        std::string post;
        std::optional<std::string> path;
        std::int64_t bytes;
        bool stopped;
    };
    // An own post without a finished file shows no path and 0 bytes, although its descriptor says
    // 500; the size appears with the path. The stop flag comes from the post itself.
    const std::vector<Case> ownCases = {
        {own, std::nullopt, 0, false},
        {ownStopped, std::nullopt, 0, true},
        {ownComplete, "/attachments/group/own/a.bin", 500, false},
    };
    for (const auto& expected : ownCases) {
        SCOPED_TRACE(expected.post);
        const auto shown = runTask(service->presentation(kGroup, expected.post));
        ASSERT_TRUE(shown.has_value());
        EXPECT_EQ(shown->filePath, expected.path);
        EXPECT_EQ(shown->bytesHeld, expected.bytes);
        EXPECT_EQ(shown->stopped, expected.stopped);
        EXPECT_FALSE(shown->read);
    }
    // An unknown post and an unknown group both answer with nothing rather than an error.
    EXPECT_EQ(runTask(service->presentation(kGroup, "alice:none")), std::nullopt);
    EXPECT_EQ(runTask(service->presentation("other", own)), std::nullopt);
}

TEST_F(GroupMediaServiceTest, PresentsWhatArrivedOfAnotherMembersAttachment) {
    const Bytes large = content(13'000);
    const Bytes small = content(500);
    const std::string partial = GroupEngineBed::messageId("partial");
    const std::string expired = GroupEngineBed::messageId("expired");
    const std::string whole = GroupEngineBed::messageId("whole");
    // The second post expires at kNowMs, which is the current time of the engine's clock. It
    // therefore counts as expired at the very moment of its expiry.
    seedGroup({postOf(partial, "alice", descriptorOf(large)), postOf(expired, "alice", descriptorOf(small), kNowMs),
               postOf(whole, "alice", descriptorOf(small))});
    startEngine("bob");
    buildService();
    runTask(service->ready());

    // Blocks at 0 and 12288: 6144 + 712 bytes.
    storeBlocks(GroupAttachmentBinding(descriptorOf(large), "alice", kGroup, "bob", partial), large, {0, 12'288});
    completeReceived(GroupAttachmentBinding(descriptorOf(small), "alice", kGroup, "bob", whole), small);

    const auto held = runTask(service->presentation(kGroup, partial));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->filePath, std::nullopt);
    // 6,144 + 712 = 6,856 of the 13,000 bytes; no path is given while a block is missing.
    EXPECT_EQ(held->bytesHeld, 6'856);
    EXPECT_FALSE(held->stopped);

    const auto gone = runTask(service->presentation(kGroup, expired));
    ASSERT_TRUE(gone.has_value());
    EXPECT_EQ(gone->filePath, std::nullopt);
    EXPECT_EQ(gone->bytesHeld, 0);
    EXPECT_TRUE(gone->stopped) << "an expired incomplete post is unavailable";

    const auto complete = runTask(service->presentation(kGroup, whole));
    ASSERT_TRUE(complete.has_value());
    EXPECT_EQ(complete->filePath, "/attachments/group/received/a.bin");
    EXPECT_EQ(complete->bytesHeld, 500);
    EXPECT_FALSE(complete->read);

    // Reading it marks it read; an incomplete file cannot be marked.
    const int before = service->revision();
    runTask(service->markRead(kGroup, whole, [] { return true; }));
    EXPECT_EQ(service->revision(), before + 1);
    EXPECT_TRUE(runTask(service->presentation(kGroup, whole))->read);
    test::expectTaskError<StateError>(service->markRead(kGroup, partial, [] { return true; }),
                                      GroupMediaService::kFileUnavailable);

    // Once the user may not communicate nothing is presented.
    communicating = false;
    EXPECT_EQ(runTask(service->presentation(kGroup, whole)), std::nullopt);
}

TEST_F(GroupMediaServiceTest, OwnReadMarkDoesNothing) {
    localId = "alice";
    seedGroup({postOf(kPost, "alice", descriptorOf(content(100)))});
    startEngine("alice");
    buildService();
    runTask(service->ready());
    runTask(service->markRead(kGroup, kPost, [] { return true; }));
    // A mark on the member's own post succeeds without effect, and the unchanged revision shows
    // that no change was announced. A post that does not exist is treated the same way.
    EXPECT_EQ(service->revision(), 0);
    runTask(service->markRead(kGroup, "alice:absent", [] { return true; }));
    EXPECT_EQ(service->revision(), 0);
}

TEST_F(GroupMediaServiceTest, StopsOnlyWhatMayStillBeStopped) {
    const Bytes small = content(500);
    const std::string theirsWhole = "bob:whole";
    const std::string own = GroupEngineBed::messageId("own");
    const std::string ownStopped = GroupEngineBed::messageId("stopped");
    localId = "alice";
    seedGroup({postOf(theirsWhole, "bob", descriptorOf(small)), postOf(own, "alice", descriptorOf(small)),
               postOf(ownStopped, "alice", descriptorOf(small), GroupEngineBed::kFar, true)});
    startEngine("alice");
    buildService();
    runTask(service->ready());
    // Here the roles are turned round: Bob is the author and Alice, the local member, receives.
    // All blocks are stored and completed, so no reception is left to stop.
    completeReceived(GroupAttachmentBinding(descriptorOf(small), "bob", kGroup, "alice", theirsWhole), small);

    // A received complete file and an own stopped post: nothing to stop.
    runTask(service->stopFile(kGroup, theirsWhole));
    runTask(service->stopFile(kGroup, ownStopped));
    runTask(service->stopFile(kGroup, "alice:absent"));
    EXPECT_EQ(service->revision(), 0);

    // An own post is always stopped unless it already was.
    runTask(service->stopFile(kGroup, own));
    // The three calls before left the revision at 0, so this single step belongs to the own post
    // that was still running.
    EXPECT_EQ(service->revision(), 1);

    communicating = false;
    // Losing the right to communicate gives an error, unlike the silent return for a post that is
    // absent or finished.
    test::expectTaskError<GroupAdmissionCancelled>(service->stopFile(kGroup, own), "GroupAdmissionCancelled");
}

TEST_F(GroupMediaServiceTest, RevokingAPeerMidReceptionRefusesItsMediaUntilTheRevocationEnds) {
    seedGroup({postOf(kPost, "alice", descriptorOf(content(100)))});
    startEngine("bob");
    buildService();
    runTask(service->ready());

    SharedResult<void> receiving;
    // The gate is passed as an argument and not captured. The lambda is a temporary that is gone
    // after this statement, while a coroutine's parameters are copied into its frame and stay
    // valid as long as it waits.
    const SharedResult<void> reception = service->transfer().trackReception(
        headerOf(kPost), [](SharedResult<void> gate) -> QCoro::Task<void> { co_await gate; }(receiving));
    // The task starts running when it is created, so the refusal already holds on the next line,
    // although the revocation cannot end before the tracked reception does.
    auto revoking = service->revokePeer("alice");
    EXPECT_FALSE(service->transfer().live(headerOf(kPost)));
    // The refusal covers both directions, media from Alice as well as media to her.
    EXPECT_FALSE(service->transfer().live(headerOf(kPost, "bob", "alice")));
    EXPECT_TRUE(service->transfer().live(headerOf(kPost, "carol", "bob"))) << "another peer's media goes on";
    // Finishing the reception is what lets the revocation end. Awaiting the revocation before this
    // line would wait for a gate that nobody opens.
    receiving.complete();
    runTask(std::move(revoking));
    EXPECT_TRUE(reception.isFinished());
    // With the revocation over, the same header is accepted again, and the whole process raised
    // the revision once.
    EXPECT_TRUE(service->transfer().live(headerOf(kPost)));
    EXPECT_EQ(service->revision(), 1);
}

TEST_F(GroupMediaServiceTest, PostsWithAFreshTokenAndTheFileNameAndRefusesWhatIsNotAdmitted) {
    // No group is seeded, since the fake source answers without looking one up; the test is about
    // what the service hands over.
    startEngine("alice");
    buildService();
    const auto file = std::make_shared<NamedMemoryFile>(content(10), "photo.jpg");
    // Eighteen bytes encode to 24 characters without padding. Three bytes of 0xfb give -_v7, so
    // the token is that group six times, and it contains both characters in which the URL alphabet
    // differs from plain base64.
    EXPECT_EQ(runTask(service->post(kGroup, file, [] { return true; })), "alice:" + base64UrlEncode(Bytes(18, 0xfb)));
    // Token, ptt and text are given by the caller this time, and they replace the fresh token and
    // the file name used as text.
    runTask(service->post(kGroup, file, [] { return true; }, {std::string(24, 'A'), true, std::string("hello")}));
    ASSERT_EQ(source->gestures.size(), 2u);
    EXPECT_EQ(source->gestures[0].token.size(), 24u);
    EXPECT_EQ(source->gestures[0].text, "photo.jpg");
    EXPECT_TRUE(source->gestures[0].noFastRoute) << "no link at all";
    EXPECT_EQ(source->gestures[1].token, std::string(24, 'A'));
    EXPECT_EQ(source->gestures[1].text, "hello");
    EXPECT_TRUE(source->gestures[1].ptt);
    // One step for each of the two accepted posts.
    EXPECT_EQ(service->revision(), 2);

    test::expectTaskError<GroupAdmissionCancelled>(service->post(kGroup, file, [] { return false; }),
                                                   "GroupAdmissionCancelled");
    communicating = false;
    test::expectTaskError<GroupAdmissionCancelled>(service->post(kGroup, file, [] { return true; }),
                                                   "GroupAdmissionCancelled");
    // Both refusals, the one by the caller's own check and the one by the lost right to
    // communicate, happened before the source was called.
    EXPECT_EQ(source->gestures.size(), 2u);
}

TEST_F(GroupMediaServiceTest, AnnouncesReceivedClipsWithoutAnOpusOfferFromOtherMembers) {
    const Bytes clip = content(300);
    const std::string theirs = GroupEngineBed::messageId("clip");
    const std::string theirsFile = GroupEngineBed::messageId("file");
    seedGroup({postOf(theirs, "alice", descriptorOf(clip, true)), postOf(theirsFile, "alice", descriptorOf(clip))});
    startEngine("bob");
    buildService();
    runTask(service->ready());
    std::vector<Message> announced;
    // Connected before the first arrival. The signal is delivered within the emitting call on the
    // same thread, so the list can be checked without waiting.
    QObject::connect(service.get(), &GroupMediaService::readyTalkies,
                     [&announced](const Message& message) { announced.push_back(message); });

    // Three arrivals: a clip, a plain file with the same bytes, and the clip again with its author
    // blocked. The first is the one that may be announced.
    received(GroupAttachmentBinding(descriptorOf(clip, true), "alice", kGroup, "bob", theirs), "/clip.m4a");
    received(GroupAttachmentBinding(descriptorOf(clip), "alice", kGroup, "bob", theirsFile), "/a.bin");
    blocked.insert("alice");
    received(GroupAttachmentBinding(descriptorOf(clip, true), "alice", kGroup, "bob", theirs), "/clip.m4a");
    ASSERT_EQ(announced.size(), 1u) << "only the clip, and only while its author may send";
    const Message& message = announced[0];
    // The message carries the id of the history row, group:g: plus the post id, and names the
    // group as its recipient instead of the local member.
    EXPECT_EQ(message.uniqueId, "group:g:" + theirs);
    EXPECT_EQ(message.fromDeviceId, "alice");
    EXPECT_EQ(message.fromDisplayName, "Alice");
    EXPECT_EQ(message.toDeviceId, "group:g");
    EXPECT_EQ(message.toDisplayName, "Group g");
    EXPECT_EQ(message.filePath, "/clip.m4a");
    EXPECT_TRUE(message.ptt);
    EXPECT_EQ(message.status, MessageStatus::delivered);

    // The block is lifted first, so the silence after the close is due to the close and not to the
    // blocked author.
    blocked.clear();
    runTask(service->onClose());
    received(GroupAttachmentBinding(descriptorOf(clip, true), "alice", kGroup, "bob", theirs), "/clip.m4a");
    EXPECT_EQ(announced.size(), 1u);
}

TEST_F(GroupMediaServiceTest, AnErasureOutsideGroupHistoryDoesNotWaitForTheStart) {
    startEngine("bob");
    buildService();
    // Replaced after the build, because the source is created there, and before ready, which
    // copies the gate. The start then stays open until the gate is completed below.
    source->readyGate = SharedResult<void>();
    auto starting = service->ready();
    bool erased = false;
    // The scope is a conversation of two people without any group. Were the service to hold this
    // erasure until its start, runTask could not return, as the gate is opened further down.
    runTask(guards->run(MessageHistoryScope::privateConversation("bob", "carol"), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased);
    EXPECT_FALSE(service->started());
    source->readyGate.complete();
    runTask(std::move(starting));
    EXPECT_TRUE(service->started());
}

TEST_F(GroupMediaServiceTest, AFailedStartIsTriedAgain) {
    startEngine("bob");
    // Set before the build, which copies it into the new source. Later the failure is lifted on
    // the source itself, since changing this field would no longer reach it.
    sourceFailure = "source down";
    buildService();
    test::expectTaskError<StateError>(service->ready(), "source down");
    EXPECT_FALSE(service->started());
    source->failure.reset();
    runTask(service->ready());
    EXPECT_TRUE(service->started());
    // One failed attempt and one successful one: the second call really asked the source again.
    EXPECT_EQ(source->starts, 2);
}

// A close whose files fail to close still detaches the transfer from the
// transport, removes the erasure guard and ends the clip announcements, and
// raises the failure at the end; a second close answers the same.
TEST_F(GroupMediaServiceTest, TheCloseRunsEveryStepAndRaisesTheFirstFailure) {
    startEngine("bob");
    buildService();
    runTask(service->ready());
    // The files exist once the service is built, so the failure is placed on this very instance
    // after a normal start.
    files->closeFailure = kDiskGone;
    test::expectTaskError<StateError>(service->onClose(), kDiskGone);
    EXPECT_FALSE(service->started());
    EXPECT_TRUE(service->isClosed());
    // Both detaches are counted in spite of the failed files, so neither step depends on the files
    // closing well.
    EXPECT_EQ(transportDetaches, 1);
    EXPECT_EQ(source->detaches, 1);
    bool erased = false;
    // All history includes the groups, so a guard left behind by the service would take part in
    // this run.
    runTask(guards->run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased) << "an erasure covering groups is not held by the closed service";

    test::expectTaskError<StateError>(service->onClose(), kDiskGone);
    EXPECT_EQ(transportDetaches, 1) << "the close ran once";
    // The post is refused although its own check says yes and the right to communicate is there;
    // being closed is enough.
    test::expectTaskError<GroupAdmissionCancelled>(
        service->post(kGroup, std::make_shared<NamedMemoryFile>(content(10), "a.bin"), [] { return true; }),
        "GroupAdmissionCancelled");
}

TEST_F(GroupMediaServiceTest, AConstructionTheTransportRefusesLeavesNoGuardBehind) {
    startEngine("bob");
    // Set before the build, as the attach happens inside the constructor and makes it throw.
    attachFailure = "Group media already attached or transport closed";
    EXPECT_THROW(buildService(), StateError);
    bool erased = false;
    runTask(guards->run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased);
    // The source was created and attached before the transport refused, so it has to be detached
    // again during the failed construction. The fixture holds its own pointer to the source, which
    // is why the counter can still be read.
    EXPECT_EQ(source->detaches, 1);
}

}  // namespace
}  // namespace group_media_service_test
}  // namespace ulvox
