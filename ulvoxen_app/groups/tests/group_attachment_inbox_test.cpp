// The inbox of incoming group attachments over the real group attachment
// store and an attachment store fake: its bounds on work in flight, the
// completion notice, a close whose roll-back fails, and the repair of voice
// clips from their Opus packets on virtual time.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvox_protocol/voice/talkie_opus_transfer.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace inbox_test {
namespace {

using test::runTask;

// The identity callbacks of both stores return this name, so the bindings built here name it as
// their recipient.
constexpr const char* kReceiver = "me";
constexpr const char* kSender = "alice";
// Thrown by the fake's failing discard and expected unchanged from the inbox's close, which shows
// that the close passes on the cause of a failed roll-back.
constexpr const char* kDiskGone = "disk gone";

// The byte at an index is index * 7 + seed, cut to eight bits: the default seed 3 gives 3, 10, 17
// and so on. Another seed gives other bytes of the same size, and with them another digest, which
// keeps the attachments of one test apart.
Bytes content(std::int64_t size, std::uint8_t seed = 3) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 7 + seed);
    return bytes;
}

// The digest and size come from the real bytes, so blocks cut from the same bytes pass the store's
// verification. The false marks an ordinary file, where voiceClipOf passes true.
GroupAttachment descriptorOf(const Bytes& bytes) {
    return GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string("application/octet-stream"), "a.bin", false,
                           static_cast<std::int64_t>(bytes.size()));
}

Bytes completion(const Value& value) { return CanonicalCbor::encode(value); }

// Holds the lock until released; the flag stays readable so that a test can tell whether a close
// gave the ownership up.
class FakeOwnership final : public StorageOwnership {
public:
    void release() override { released = true; }
    bool holdsLock() const override { return !released; }
    bool released = false;
};

// Paths from owner keys, writes kept in memory; the ownership and the
// writes can be held back, and discards made to fail.
class FakeAttachments final : public test::UnusedAttachmentStore {
public:
    // Static and free of state, so a test can work out the path the inbox will use: the owner key
    // is "group-media:" followed by the binding's id, and the file name is the descriptor's.
    static std::string pathOf(const std::string& ownerKey, const std::string& fileName) {
        return "/attachments/group/" + ownerKey + "/" + fileName;
    }

    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        // Waits on a copy of the gate. The copy shares its state with the member, so completing
        // the member releases this call, while assigning a new gate to the member leaves a call
        // already waiting on the gate it started with.
        const SharedResult<void> gate = ownershipGate;
        co_await gate;
        std::shared_ptr<StorageOwnership> held = ownership;
        co_return held;
    }
    // Only names the target. Nothing appears in files until the returned writer runs, and that
    // writer passes through writeGate, so an attachment can be held between its recorded intent
    // and its stored bytes.
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        const std::string path = pathOf(ownerKey, fileName);
        co_return OwnedAttachmentTarget{path, [this, path](Bytes bytes) { return write(path, std::move(bytes)); }};
    }
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override {
        // Counts down, so setting it to 1 fails just the next discard and lets a retry succeed.
        // The throw comes before the path is recorded, which is why a failed attempt leaves no
        // entry in discarded.
        if (failingDiscards > 0) {
            --failingDiscards;
            throw StateError(kDiskGone);
        }
        discarded.push_back(path);
        // The path is recorded above even when no file was written under it; erasing an absent key
        // from the map does nothing.
        if (!keep) files.erase(path);
        co_return;
    }

    QCoro::Task<void> write(std::string path, Bytes bytes) {
        // Signalled before the gate is awaited: a test that waits for it knows the write has begun
        // and its bytes are not yet in files.
        writeStarted.complete();
        const SharedResult<void> gate = writeGate;
        co_await gate;
        files[path] = std::move(bytes);
    }

    std::shared_ptr<FakeOwnership> ownership = std::make_shared<FakeOwnership>();
    // Both gates start completed, so calls run straight through unless a test assigns a fresh,
    // unsettled SharedResult to hold them.
    SharedResult<void> ownershipGate = SharedResult<void>::completed();
    SharedResult<void> writeGate = SharedResult<void>::completed();
    // Settled when a write reaches its gate.
    SharedResult<void> writeStarted;
    int failingDiscards = 0;
    std::vector<std::string> discarded;
    std::map<std::string, Bytes> files;
};

class GroupAttachmentInboxTest : public test::StorageTest {
protected:
    void SetUp() override {
        // Incoming file leases run on the test's clock too.
        m_service = std::make_unique<DatabaseService>(encryptedHistoryOptions(databasePath(), test::historyKey()),
                                                      m_clock.function(), m_clock.function());
        runTask(m_service->open());
        posts = std::make_unique<GroupDatabaseStore>(*m_service, [] { return std::string(kReceiver); });
        // The last callback answers true for every binding, so these tests never meet a refusal
        // from it.
        store = std::make_unique<GroupAttachmentStore>(
            *m_service, [] { return std::string(kReceiver); }, [](const GroupAttachmentBinding&) { return true; });
        inbox = std::make_unique<GroupAttachmentInbox>(attachments, guards, *store, timers);
    }

    // Runs after tests that closed the inbox themselves too, which works because a repeated close
    // simply completes.
    void TearDown() override {
        // Whatever the close throws is kept here and dropped, so that the guards are still closed
        // and the base fixture still torn down afterwards.
        std::exception_ptr ignored;
        try {
            runTask(inbox->close());
        } catch (...) {
            ignored = std::current_exception();
        }
        runTask(guards.close());
        test::StorageTest::TearDown();
    }

    // The sender and the group "g" are fixed; only the reference and the bytes vary. A test that
    // needs another group builds its binding by hand.
    GroupAttachmentBinding bindingOf(const std::string& reference, const Bytes& bytes) {
        return GroupAttachmentBinding(descriptorOf(bytes), kSender, "g", kReceiver, reference);
    }

    // The post row as the group store writes it when the post arrives.
    void announce(const GroupAttachmentBinding& binding) {
        ValueMap post{{"id", binding.reference()},
                      {"author", binding.author()},
                      {"text", ""},
                      {"time", std::int64_t{1'700'000'000'000}},
                      {"attachment", Value(binding.attachment().toJson())}};
        // The row key names group "g" outright, so this helper fits only bindings of that group.
        // The test that needs a post in group "h" commits its row itself.
        runTask(posts->commit({{"message|g|" + binding.reference(), toJsonText(Value(post))}}, {}, {}));
    }

    // Writes the blocks straight into the store, past the inbox. The inbox therefore opens no
    // reception for them and first meets the finished set when a later parcel arrives.
    void storeAll(const GroupAttachmentBinding& binding, const Bytes& bytes) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += GroupAttachmentBlock::kBlockBytes) {
            // The last block is cut at the end of the content: 7000 bytes become two blocks, 100
            // bytes a single short one.
            const std::size_t end = std::min(bytes.size(), offset + GroupAttachmentBlock::kBlockBytes);
            GroupAttachmentBlock block(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                       binding.attachment().fileHash(), static_cast<std::int64_t>(offset),
                                       binding.reference(), binding.attachment().fileSize());
            runTask(store->persistBlock(binding, std::move(block), {}));
        }
    }

    // A parcel starts out not reversed and without a route; tests that need either set the field
    // afterwards. The plaintext is captured by value in the callback that yields it, so the parcel
    // does not depend on the caller's bytes staying alive.
    static GroupInboxParcel parcelOf(const GroupAttachmentBinding& binding, std::string kind, Bytes plaintext) {
        return GroupInboxParcel{std::move(kind),
                                false,
                                binding.attachment(),
                                binding.author(),
                                binding.group(),
                                binding.recipient(),
                                binding.reference(),
                                std::nullopt,
                                [] { return true; },
                                [plaintext]() -> QCoro::Task<Bytes> { co_return plaintext; }};
    }

    // Carries the list [1], the one accepted notice. Besides testing the notice itself, it serves
    // as a prompt: with all blocks stored the inbox writes the file and answers its path,
    // otherwise it answers no path.
    static GroupInboxParcel completionOf(const GroupAttachmentBinding& binding) {
        return parcelOf(binding, "complete", completion(Value(Value::List{Value(std::int64_t{1})})));
    }

    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<GroupDatabaseStore> posts;
    std::unique_ptr<GroupAttachmentStore> store;
    VirtualTimerFactory timers;
    FakeAttachments attachments;
    MessageHistoryGuards guards;
    // Declared last and so destroyed first, since it was built over the attachments, guards, store
    // and timers above it.
    std::unique_ptr<GroupAttachmentInbox> inbox;
};

// An intent is recorded directly in the store, with no reception running, so the close has exactly
// one write to roll back. The first close fails on it, and the second has to finish the same work.
TEST_F(GroupAttachmentInboxTest, CloseWhoseRollBackFailsLeavesErasuresWorkingAndRollsBackWhenRetried) {
    // Awaited before the intent is recorded, so that the roll-back seen later belongs to the close
    // and not to anything done at start-up.
    runTask(inbox->ready());
    const Bytes bytes = content(7000);
    const auto binding = bindingOf("alice:t1", bytes);
    announce(binding);
    storeAll(binding, bytes);
    const VerifiedGroupAttachment verified = runTask(store->verify(binding, {}));
    const std::string path = FakeAttachments::pathOf("group-media:" + binding.id(), "a.bin");
    runTask(store->prepareWrite(binding, verified, path, {}));

    attachments.failingDiscards = 1;
    test::expectTaskError<StateError>(inbox->close(), kDiskGone);
    // The intent must outlive the failed discard: it is the record from which the retried close
    // knows which path to roll back.
    EXPECT_EQ(runTask(store->writeRecords()).size(), 1u);
    // A failed close still counts as closed for new work; only the roll-back remains to be done.
    test::expectTaskError<StateError>(inbox->ready(), GroupAttachmentInbox::kClosed);

    bool erased = false;
    // The flag is set inside the guarded action itself, so it proves that the erasure really ran,
    // not merely that the call returned.
    runTask(guards.run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased) << "an erasure covering groups runs past the closing inbox";

    EXPECT_TRUE(inbox->storageOwned()) << "kept so that the retried close can roll back";
    runTask(inbox->close());
    EXPECT_TRUE(runTask(store->writeRecords()).empty());
    // One entry, although two closes tried: the fake records nothing for the attempt that threw.
    EXPECT_EQ(attachments.discarded, std::vector<std::string>{path});
    EXPECT_TRUE(attachments.ownership->released);
    EXPECT_FALSE(inbox->storageOwned());
    // A third close has nothing left to do and must neither fail nor open the inbox again.
    runTask(inbox->close());
    test::expectTaskError<StateError>(inbox->ready(), GroupAttachmentInbox::kClosed);
}

TEST_F(GroupAttachmentInboxTest, RefusesTheSeventeenthReceptionInFlight) {
    // An unsettled gate stops each reception where it asks for the storage ownership, so none can
    // end and all of them count as in flight together.
    attachments.ownershipGate = SharedResult<void>();
    std::vector<GroupAttachmentBinding> bindings;
    std::vector<QCoro::Task<GroupAttachmentReception>> running;
    for (int index = 0; index < 17; ++index) {
        bindings.push_back(bindingOf("alice:p" + std::to_string(index), content(100, static_cast<std::uint8_t>(index))));
        announce(bindings.back());
    }
    // QCoro tasks start when called, so after this loop sixteen receptions are already waiting at
    // the gate although none has been awaited. The seventeenth call below then meets the bound.
    for (std::size_t index = 0; index < 16; ++index) running.push_back(inbox->receive(completionOf(bindings[index])));
    EXPECT_EQ(inbox->activeReceptions(), 16u);
    test::expectTaskError<IncomingFileCapacityReached>(inbox->receive(completionOf(bindings[16])),
                                                       "Incoming file capacity reached");

    attachments.ownershipGate.complete();
    for (auto& task : running) {
        const GroupAttachmentReception reception = runTask(std::move(task));
        // No blocks were stored for these posts, so the notice finds the attachment incomplete and
        // answers without a path.
        EXPECT_EQ(reception.path, std::nullopt);
    }
    EXPECT_EQ(inbox->activeReceptions(), 0u);
    EXPECT_EQ(runTask(inbox->receive(completionOf(bindings[16]))).path, std::nullopt)
        << "admitted once the others ended";
}

// Two attachments held at their file writes leave no room for a third: its
// blocks are kept, but once whole it is refused its write until the others
// have completed, and then completes on its next parcel.
TEST_F(GroupAttachmentInboxTest, RefusesAThirdOwnedWriteAndCompletesItLater) {
    std::vector<GroupAttachmentBinding> bindings;
    std::vector<Bytes> contents;
    for (int index = 0; index < 3; ++index) {
        contents.push_back(content(7000, static_cast<std::uint8_t>(index)));
        bindings.push_back(bindingOf("alice:w" + std::to_string(index), contents.back()));
        announce(bindings.back());
        // Only the first two are complete in advance. The third gets its blocks as parcels further
        // down, because the refusal has to come at the moment its last block arrives.
        if (index < 2) storeAll(bindings.back(), contents.back());
    }
    runTask(inbox->ready());
    attachments.writeGate = SharedResult<void>();
    // Each held at its file write, its intent recorded.
    auto first = inbox->receive(completionOf(bindings[0]));
    runTask(test::awaitResult(attachments.writeStarted));
    // The signal was settled by the first write and would satisfy the next wait at once. A fresh
    // one makes that wait mean the second write.
    attachments.writeStarted = SharedResult<void>();
    auto second = inbox->receive(completionOf(bindings[1]));
    runTask(test::awaitResult(attachments.writeStarted));
    EXPECT_EQ(inbox->ownedWrites(), 2u);
    EXPECT_EQ(runTask(store->writeRecords()).size(), 2u);

    const auto& third = bindings[2];
    const Bytes& bytes = contents[2];
    // Cuts the block at an offset and wraps it as a parcel, the way it would arrive from the
    // sender; storeAll would bypass the inbox and never touch its bound on writes.
    auto blockAt = [&third, &bytes](std::size_t offset) {
        const std::size_t end = std::min(bytes.size(), offset + GroupAttachmentBlock::kBlockBytes);
        return parcelOf(third, "block",
                        GroupAttachmentBlock(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                                   bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                             third.attachment().fileHash(), static_cast<std::int64_t>(offset),
                                             third.reference(), third.attachment().fileSize())
                            .encode());
    };
    EXPECT_EQ(runTask(inbox->receive(blockAt(0))).path, std::nullopt) << "one block of two";
    // This block makes the third attachment whole, and a whole attachment needs an owned write, of
    // which both are taken. The refusal concerns the write only: the completion notice below
    // finishes the file without any block being sent again.
    test::expectTaskError<IncomingFileCapacityReached>(inbox->receive(blockAt(GroupAttachmentBlock::kBlockBytes)),
                                                       "Incoming file capacity reached");
    // Still empty, which confirms that both writes are held at the gate and that the third never
    // reached its own.
    EXPECT_EQ(attachments.files.size(), 0u);

    attachments.writeGate.complete();
    for (std::size_t index = 0; index < 2; ++index) {
        // Each task is moved out once, in the order of its index, so that its result can be
        // matched with the binding and content of the same index.
        const GroupAttachmentReception reception = runTask(index == 0 ? std::move(first) : std::move(second));
        const std::string path = FakeAttachments::pathOf("group-media:" + bindings[index].id(), "a.bin");
        EXPECT_EQ(reception.path, std::optional<std::string>(path));
        EXPECT_TRUE(reception.completed);
        EXPECT_EQ(attachments.files.at(path), contents[index]);
        EXPECT_EQ(runTask(store->completedPath(bindings[index], {})), std::optional<std::string>(path));
    }
    EXPECT_EQ(inbox->ownedWrites(), 0u);
    // Intents exist only while a write is unfinished; a completed attachment is found through
    // completedPath instead.
    EXPECT_TRUE(runTask(store->writeRecords()).empty());

    // Both write places are free again, so the notice alone is enough to turn the kept blocks into
    // the file.
    const GroupAttachmentReception whole = runTask(inbox->receive(completionOf(third)));
    EXPECT_TRUE(whole.completed);
    ASSERT_TRUE(whole.path.has_value());
    EXPECT_EQ(attachments.files.at(*whole.path), bytes);

    const GroupAttachmentReception again = runTask(inbox->receive(completionOf(third)));
    EXPECT_EQ(again.path, whole.path) << "an attachment already complete answers its file";
    // The completed flag belongs to the one reception that finished the file. A repeat gets the
    // same path with the flag false, so a caller can act on the completion once.
    EXPECT_FALSE(again.completed);
}

TEST_F(GroupAttachmentInboxTest, AnErasureRollsBackOnlyTheWritesItCoversBeforeItRuns) {
    runTask(inbox->ready());
    std::vector<std::string> paths;
    std::vector<GroupAttachmentBinding> bindings;
    for (int index = 0; index < 2; ++index) {
        const Bytes bytes = content(100, static_cast<std::uint8_t>(index));
        bindings.push_back(bindingOf("alice:e" + std::to_string(index), bytes));
        announce(bindings.back());
        storeAll(bindings.back(), bytes);
        const VerifiedGroupAttachment verified = runTask(store->verify(bindings.back(), {}));
        paths.push_back(FakeAttachments::pathOf("group-media:" + bindings.back().id(), "a.bin"));
        // Recorded directly, so there are two open intents and no running reception; the erasure
        // has only the intents to deal with.
        runTask(store->prepareWrite(bindings.back(), verified, paths.back(), {}));
    }
    // Names a single message, the first post's row, and must have groups set, since a scope
    // without it never reaches group media.
    MessageHistoryScope scope;
    scope.groups = true;
    scope.messageId = bindings[0].id();
    std::size_t intentsDuringErasure = 0;
    // The records are counted inside the guarded action. One left at that point shows that the
    // roll-back came before the erasure; a count taken only afterwards could not tell the order.
    runTask(guards.run(scope, [this, &intentsDuringErasure]() -> QCoro::Task<void> {
        auto listing = store->writeRecords();
        const auto records = co_await listing;
        intentsDuringErasure = records.size();
    }));
    EXPECT_EQ(intentsDuringErasure, 1u);
    EXPECT_EQ(attachments.discarded, std::vector<std::string>{paths[0]});
    const auto left = runTask(store->writeRecords());
    ASSERT_EQ(left.size(), 1u);
    // The records are keyed by binding id, so the survivor can be identified as the second
    // attachment and not just counted.
    EXPECT_EQ(left.begin()->first, bindings[1].id());
}

// The erasure of one group's conversation while one of its attachments is
// being written: the write is retired and rolled back before the erasure
// runs, and another group's intent stays.
TEST_F(GroupAttachmentInboxTest, ErasingOneGroupConversationRetiresItsReceptionsAndIntentsFirst) {
    runTask(inbox->ready());
    const Bytes erasedBytes = content(7000, 1);
    const auto erased = bindingOf("alice:x0", erasedBytes);
    announce(erased);
    storeAll(erased, erasedBytes);
    const Bytes keptBytes = content(100, 2);
    // Differs from the erased one in its group, "h", which is what must keep it out of a scope for
    // the conversation "group:g".
    const GroupAttachmentBinding kept(descriptorOf(keptBytes), kSender, "h", kReceiver, "alice:x1");
    ValueMap post{{"id", kept.reference()},
                  {"author", kept.author()},
                  {"text", ""},
                  {"time", std::int64_t{1'700'000'000'000}},
                  {"attachment", Value(kept.attachment().toJson())}};
    runTask(posts->commit({{"message|h|" + kept.reference(), toJsonText(Value(post))}}, {}, {}));
    storeAll(kept, keptBytes);
    const std::string keptPath = FakeAttachments::pathOf("group-media:" + kept.id(), "a.bin");
    // This intent has no running write behind it, so the two records counted below are one held at
    // its file write and one at rest.
    runTask(store->prepareWrite(kept, runTask(store->verify(kept, {})), keptPath, {}));

    attachments.writeGate = SharedResult<void>();
    auto writing = inbox->receive(completionOf(erased));
    runTask(test::awaitResult(attachments.writeStarted));
    ASSERT_EQ(runTask(store->writeRecords()).size(), 2u);

    MessageHistoryScope scope = MessageHistoryScope::privateConversation(kReceiver, "group:g");
    scope.groups = true;
    // Unset until the erasure's action has run, which distinguishes an erasure still waiting from
    // one that found no intents.
    std::optional<std::size_t> intentsDuringErasure;
    // Starts at a value the action cannot plausibly produce, so the expected 0 can only come from
    // the action having run.
    std::size_t receptionsDuringErasure = 99;
    auto erasing = guards.run(scope, [&]() -> QCoro::Task<void> {
        receptionsDuringErasure = inbox->activeReceptions() + inbox->ownedWrites();
        auto listing = store->writeRecords();
        const auto records = co_await listing;
        intentsDuringErasure = records.size();
    });
    // Lets pending work go as far as it can. Without this, an unset count would show only that the
    // erasure had not had its turn yet.
    VirtualTimerFactory::settle();
    EXPECT_FALSE(intentsDuringErasure.has_value()) << "the erasure waits for the running write";
    attachments.writeGate.complete();
    // The file write itself is let through and succeeds, yet the reception fails: it was retired
    // while it waited, and must not report an attachment whose post is being erased.
    test::expectTaskError<StateError>(std::move(writing), GroupAttachmentInbox::kRetired);
    runTask(std::move(erasing));
    EXPECT_EQ(intentsDuringErasure, std::optional<std::size_t>(1u));
    EXPECT_EQ(receptionsDuringErasure, 0u);
    const std::string erasedPath = FakeAttachments::pathOf("group-media:" + erased.id(), "a.bin");
    EXPECT_EQ(attachments.discarded, std::vector<std::string>{erasedPath});
    // The opened gate lets the fake store the bytes, so their absence shows that the discard came
    // after the write and was asked not to keep the file.
    EXPECT_EQ(attachments.files.count(erasedPath), 0u);
    const auto left = runTask(store->writeRecords());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, kept.id());
}

TEST_F(GroupAttachmentInboxTest, AcceptsOnlyTheCompletionNoticeOne) {
    struct Case {
        const char* name;
        Bytes plaintext;
        bool valid;
    };
    // The first four plaintexts go through the canonical encoder and differ in value or shape. The
    // last is given as raw bytes, because the encoder could not produce a form that is not
    // canonical.
    const std::vector<Case> cases = {
        {"[1]", completion(Value(Value::List{Value(std::int64_t{1})})), true},
        {"[1, 1]", completion(Value(Value::List{Value(std::int64_t{1}), Value(std::int64_t{1})})), false},
        {"[2]", completion(Value(Value::List{Value(std::int64_t{2})})), false},
        {"1", completion(Value(std::int64_t{1})), false},
        {"not canonical", Bytes{0x81, 0x18, 0x01}, false},
    };
    int index = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const Bytes bytes = content(100, static_cast<std::uint8_t>(index));
        // A new reference for each case, so that nothing one case leaves in the store can affect
        // the next.
        const auto binding = bindingOf("alice:c" + std::to_string(index++), bytes);
        announce(binding);
        auto receiving = inbox->receive(parcelOf(binding, "complete", testCase.plaintext));
        // Even the accepted notice finds no blocks, hence no path and no completion; what is
        // tested is only whether the notice itself is taken.
        if (testCase.valid) {
            const GroupAttachmentReception reception = runTask(std::move(receiving));
            EXPECT_EQ(reception.path, std::nullopt);
            EXPECT_FALSE(reception.completed);
        } else {
            test::expectTaskError<FormatError>(std::move(receiving), GroupAttachmentInbox::kInvalidCompletion);
        }
    }
}

TEST_F(GroupAttachmentInboxTest, RefusesParcelsThatAreNotIncomingBlocks) {
    const Bytes bytes = content(100);
    const auto binding = bindingOf("alice:r", bytes);
    // A valid notice in everything but its direction, so the refusal can only come from the
    // reverse flag.
    auto reverse = completionOf(binding);
    reverse.reverse = true;
    test::expectTaskError<FormatError>(inbox->receive(reverse), GroupAttachmentInbox::kNotIncoming);
    // A query is meant for voice clips, which carry an Opus offer. This descriptor has none, so
    // the kind is refused like an unknown one.
    test::expectTaskError<FormatError>(inbox->receive(parcelOf(binding, "query", {})),
                                       GroupAttachmentInbox::kNotIncoming);
    test::expectTaskError<FormatError>(inbox->receive(parcelOf(binding, "stop", {})),
                                       GroupAttachmentInbox::kNotIncoming);
}

// A push-to-talk clip sent as an Ogg Opus archive: its packets, the
// archive they rebuild and the post that carries it.
struct VoiceClip {
    std::string transferId;
    std::vector<Bytes> packets;
    Bytes archive;
    GroupAttachmentBinding binding;

    // Dereferences the optional offer unchecked; voiceClipOf, which builds these clips, sets it
    // every time.
    TalkieOpusOffer offer() const { return *binding.attachment().talkieOpus(); }
};

// Builds the clip from its packets upwards: packets, archive, digest of the archive, then the
// offer and the descriptor that both state that digest. A repair can succeed only if the inbox
// rebuilds the same archive byte for byte from the packets.
VoiceClip voiceClipOf(const std::string& transferId, std::size_t count = 30, std::uint8_t seed = 1) {
    std::vector<Bytes> packets;
    for (std::size_t index = 0; index < count; ++index) {
        // The seed moves with the index, so neighbouring packets differ and a packet put in the
        // wrong place would change the archive.
        packets.push_back(content(300, static_cast<std::uint8_t>(seed + index)));
    }
    const int lookahead = 312;
    // Integer arithmetic: the default 30 packets give 30 * 320 = 9600, less 312 / 3 = 104, so 9496
    // samples. The offer repeats the figures given to the archive, as both must describe the same
    // clip.
    const auto samples = static_cast<std::int64_t>(count) * 320 - lookahead / 3;
    Bytes archive = archiveTalkieOpus(std::span<const Bytes>(packets), lookahead, samples);
    const Bytes digest = crypto::sha256(archive);
    TalkieOpusOffer offer(transferId, digest, static_cast<std::int64_t>(archive.size()),
                          static_cast<std::int64_t>(count), samples, lookahead);
    GroupAttachment attachment(hexEncode(digest), std::string("audio/ogg"), "talkie.opus", true,
                               static_cast<std::int64_t>(archive.size()), offer);
    GroupAttachmentBinding binding(attachment, kSender, "g", kReceiver, std::string(kSender) + ":" + transferId);
    // The archive and packets are moved only here, after their sizes and the digest have been
    // taken.
    return {transferId, std::move(packets), std::move(archive), std::move(binding)};
}

class GroupVoiceClipRepairTest : public GroupAttachmentInboxTest {
protected:
    // Has the same plaintext as a completion notice; the kind and the route make it a query. The
    // route may be left out, to test that such a query is refused.
    static GroupInboxParcel queryOf(const VoiceClip& clip, std::optional<std::string> route) {
        GroupInboxParcel parcel = parcelOf(clip.binding, "query", completion(Value(Value::List{Value(std::int64_t{1})})));
        parcel.route = std::move(route);
        return parcel;
    }
    // Takes count packets starting at first, so 24 and 6 give packets 24 to 29. The two together
    // must not exceed the clip's packet count, since the iterators are not checked.
    static GroupInboxParcel packetsOf(const VoiceClip& clip, std::string route, std::size_t first, std::size_t count) {
        std::vector<Bytes> run(clip.packets.begin() + static_cast<std::ptrdiff_t>(first),
                               clip.packets.begin() + static_cast<std::ptrdiff_t>(first + count));
        const TalkieOpusOffer offer = clip.offer();
        GroupInboxParcel parcel = parcelOf(
            clip.binding, "block",
            TalkieOpusPackets(offer.transferId(), offer.digest(), static_cast<std::int64_t>(first), std::move(run))
                .encode());
        parcel.route = std::move(route);
        return parcel;
    }
    static std::vector<TalkieOpusRange> rangesOf(const GroupAttachmentReception& reception) {
        // An answer without missing ranges becomes an empty list, so a wrong answer fails the
        // comparison instead of dereferencing an empty optional.
        return reception.missing ? reception.missing->ranges() : std::vector<TalkieOpusRange>{};
    }
};

TEST_F(GroupVoiceClipRepairTest, RepairsAClipQueriedFirstOnlyThroughTheRouteThatAsked) {
    const VoiceClip clip = voiceClipOf("AAAAAAAAAAAAAAAAAAAAAAA1");
    ASSERT_GT(clip.archive.size(), static_cast<std::size_t>(GroupAttachmentBlock::kBlockBytes)) << "two blocks";
    announce(clip.binding);

    const GroupAttachmentReception asked = runTask(inbox->receive(queryOf(clip, "route-1")));
    EXPECT_EQ(asked.path, std::nullopt);
    // A range is a first index and a count: {0, 30} asks for the whole clip, as no packet has
    // arrived yet.
    EXPECT_EQ(rangesOf(asked), (std::vector<TalkieOpusRange>{{0, 30}}));
    EXPECT_EQ(asked.missing->transferId(), clip.transferId);
    EXPECT_EQ(rangesOf(runTask(inbox->receive(queryOf(clip, "route-1")))), (std::vector<TalkieOpusRange>{{0, 30}}))
        << "the same route may ask again";

    // The clip is known by now, but only route-1 has queried it. Permission to send packets
    // belongs to the route and not to the clip.
    test::expectTaskError<FormatError>(inbox->receive(packetsOf(clip, "route-2", 0, 24)),
                                       GroupAttachmentInbox::kUnrequestedPackets);
    const GroupAttachmentReception part = runTask(inbox->receive(packetsOf(clip, "route-1", 0, 24)));
    EXPECT_EQ(part.path, std::nullopt);
    EXPECT_FALSE(part.missing.has_value()) << "packets are not answered with ranges";
    // Packets 0 to 23 have arrived, so the open range starts at 24 and holds the remaining 6.
    EXPECT_EQ(rangesOf(runTask(inbox->receive(queryOf(clip, "route-1")))), (std::vector<TalkieOpusRange>{{24, 6}}));

    const GroupAttachmentReception whole = runTask(inbox->receive(packetsOf(clip, "route-1", 24, 6)));
    EXPECT_TRUE(whole.completed);
    ASSERT_TRUE(whole.path.has_value());
    // Compared with the archive built by the sender's side, which shows that reassembly restores
    // the file itself and not just its packets.
    EXPECT_EQ(attachments.files.at(*whole.path), clip.archive);
    EXPECT_EQ(inbox->talkieReceptions(), 0u) << "the reassembly is gone once stored";
    EXPECT_EQ(runTask(store->completedPath(clip.binding, {})), whole.path);
}

TEST_F(GroupVoiceClipRepairTest, RefusesRepairsWithoutTheirRequest) {
    const VoiceClip clip = voiceClipOf("AAAAAAAAAAAAAAAAAAAAAAA2");
    announce(clip.binding);
    // A well-formed block of the clip's own file, with matching digest, size and reference. It is
    // refused because a clip is repaired by Opus packets and not by file blocks.
    const GroupAttachmentBlock ordinary(Bytes(clip.archive.begin(), clip.archive.begin() + 6144),
                                        clip.binding.attachment().fileHash(), 0, clip.binding.reference(),
                                        clip.binding.attachment().fileSize());
    const VoiceClip other = voiceClipOf("AAAAAAAAAAAAAAAAAAAAAAA3");
    struct Case {
        const char* name;
        GroupInboxParcel parcel;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"packets before any query", packetsOf(clip, "route-1", 0, 2), GroupAttachmentInbox::kNoOriginalRequest},
        {"a query without a route", queryOf(clip, std::nullopt), GroupAttachmentInbox::kUnboundOpusOffer},
        {"an ordinary block for a clip", parcelOf(clip.binding, "block", ordinary.encode()),
         GroupAttachmentInbox::kInvalidOpusBlock},
        {"packets of another clip",
         [&] {
             // The parcel is readdressed to the first clip while the encoded packets still name
             // the other one. No query has been accepted here, yet the error is the one for an
             // invalid block, so the mismatch is found before the missing request.
             GroupInboxParcel parcel = packetsOf(other, "route-1", 0, 2);
             parcel.attachment = clip.binding.attachment();
             parcel.reference = clip.binding.reference();
             return parcel;
         }(),
         GroupAttachmentInbox::kInvalidOpusBlock},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        test::expectTaskError<FormatError>(inbox->receive(testCase.parcel), testCase.error);
    }
    // None of the refusals may leave a reassembly behind, or refused parcels could use up the few
    // places there are.
    EXPECT_EQ(inbox->talkieReceptions(), 0u);
}

TEST_F(GroupVoiceClipRepairTest, BoundsClipsAndRoutesAndForgetsAClipAfterNinetySeconds) {
    std::vector<VoiceClip> clips;
    for (const char* id : {"AAAAAAAAAAAAAAAAAAAAAAB1", "AAAAAAAAAAAAAAAAAAAAAAB2", "AAAAAAAAAAAAAAAAAAAAAAB3"}) {
        clips.push_back(voiceClipOf(id));
        announce(clips.back().binding);
    }
    runTask(inbox->receive(queryOf(clips[0], "route-0")));
    // Puts the two clips' deadlines apart: the first lapses at 90 seconds and the second at 120.
    // This clock drives the reassemblies, while m_clock drives the database's file leases, and
    // moving one does not move the other.
    timers.advance(std::chrono::seconds(30));
    runTask(inbox->receive(queryOf(clips[1], "route-0")));
    // The two incoming file slots the clips hold lapse on the database's
    // clock, so that the third clip is refused by the reassembly bound.
    m_clock.time += std::chrono::seconds(91);
    test::expectTaskError<IncomingFileCapacityReached>(inbox->receive(queryOf(clips[2], "route-0")),
                                                       "Incoming file capacity reached");
    // Reads the slot table directly, because the refusal carries the same text whichever bound
    // caused it. A granted slot shows that the database let the clip in and the reassembly bound
    // turned it away.
    auto slot = m_service->database().prepare(
        "SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_file_slots' AND id = ?1");
    slot.bindAll(clips[2].binding.id());
    ASSERT_TRUE(slot.step());
    EXPECT_EQ(slot.integer(0), 1) << "its file slot was granted";
    EXPECT_EQ(inbox->talkieReceptions(), 2u);

    // Together with route-0 these make 24 routes for one clip, so route-24 is the twenty-fifth and
    // is refused.
    for (int route = 1; route < 24; ++route) runTask(inbox->receive(queryOf(clips[0], "route-" + std::to_string(route))));
    test::expectTaskError<IncomingFileCapacityReached>(inbox->receive(queryOf(clips[0], "route-24")),
                                                       "Incoming file capacity reached");
    EXPECT_TRUE(runTask(inbox->receive(queryOf(clips[0], "route-23"))).missing.has_value())
        << "a route already asking may ask again";

    // The first clip's 90 seconds run from its first query, however busy it is.
    timers.advance(std::chrono::seconds(60) - std::chrono::milliseconds(1));
    // At 89.999 seconds the clip still takes a packet. If activity extended its life, it would
    // outlast the next millisecond.
    runTask(inbox->receive(packetsOf(clips[0], "route-0", 0, 1)));
    timers.advance(std::chrono::milliseconds(1));
    // The first clip is gone at exactly 90 seconds; the second, first queried at 30, stays.
    EXPECT_EQ(inbox->talkieReceptions(), 1u);
    test::expectTaskError<FormatError>(inbox->receive(packetsOf(clips[0], "route-0", 1, 1)),
                                       GroupAttachmentInbox::kNoOriginalRequest);
    runTask(inbox->receive(queryOf(clips[2], "route-0")));
    EXPECT_EQ(inbox->talkieReceptions(), 2u) << "the freed slot takes another clip";

    // Drops all reassemblies of that sender at once, here the second and third clips, long before
    // their own deadlines.
    inbox->revokeTalkiePeer(kSender);
    EXPECT_EQ(inbox->talkieReceptions(), 0u);
    test::expectTaskError<FormatError>(inbox->receive(packetsOf(clips[2], "route-0", 0, 1)),
                                       GroupAttachmentInbox::kNoOriginalRequest);
    // Moves the clock to 180 seconds, past the deadlines the two revoked clips had, 120 and 180,
    // so a timer still pending would fire here on clips that no longer exist.
    timers.advance(std::chrono::seconds(90));
}

TEST_F(GroupVoiceClipRepairTest, AnErasureDropsTheClipsItCovers) {
    const VoiceClip clip = voiceClipOf("AAAAAAAAAAAAAAAAAAAAAAC1");
    announce(clip.binding);
    // Takes the scope by value and sets groups on the copy, because without it none of the scopes
    // would reach group media. The guarded action is empty: only what the guards do ahead of it
    // matters.
    const auto erase = [this](MessageHistoryScope scope) {
        scope.groups = true;
        runTask(guards.run(scope, []() -> QCoro::Task<void> { co_return; }));
    };
    struct Case {
        const char* name;
        MessageHistoryScope scope;
        bool dropped;
    };
    // The first two scopes miss narrowly, by the reference alone and by the group alone. The
    // conversation that does match is given with its ends in the opposite order to the one before
    // it, as either order must count.
    const std::vector<Case> cases = {
        {"another message of the group", MessageHistoryScope::message("group:g:alice:other"), false},
        {"another group", MessageHistoryScope::privateConversation(kReceiver, "group:h"), false},
        {"the clip's post", MessageHistoryScope::message(clip.binding.id()), true},
        {"the group's conversation", MessageHistoryScope::privateConversation("group:g", kReceiver), true},
        {"all history", MessageHistoryScope::allHistory(), true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Opens the reassembly anew for each case, and the check after it makes sure there is
        // something to drop.
        runTask(inbox->receive(queryOf(clip, "route-1")));
        ASSERT_EQ(inbox->talkieReceptions(), 1u);
        erase(testCase.scope);
        EXPECT_EQ(inbox->talkieReceptions(), testCase.dropped ? 0u : 1u);
        // Removes a clip that survived its case, so the next one starts from an empty inbox
        // whatever the result was.
        inbox->revokeTalkiePeer(kSender);
    }
}

}  // namespace
}  // namespace inbox_test
}  // namespace ulvox
