// The inbox of incoming group attachments over the real group attachment
// store and an attachment store fake: its bounds on work in flight, the
// completion notice, and a close whose roll-back fails.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/groups/group_attachment_inbox.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"
#include "ulvoxen_app/testing/storage_test_support.h"
#include "ulvoxen_app/testing/unused_attachment_store.h"

namespace ulvox {
namespace inbox_test {
namespace {

using test::runTask;

constexpr const char* kReceiver = "me";
constexpr const char* kSender = "alice";
constexpr const char* kDiskGone = "disk gone";

Bytes content(std::int64_t size, std::uint8_t seed = 3) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 7 + seed);
    return bytes;
}

GroupAttachment descriptorOf(const Bytes& bytes) {
    return GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string("application/octet-stream"), "a.bin", false,
                           static_cast<std::int64_t>(bytes.size()));
}

Bytes completion(const Value& value) { return CanonicalCbor::encode(value); }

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
    static std::string pathOf(const std::string& ownerKey, const std::string& fileName) {
        return "/attachments/group/" + ownerKey + "/" + fileName;
    }

    QCoro::Task<std::shared_ptr<StorageOwnership>> acquireOwnership() override {
        const SharedResult<void> gate = ownershipGate;
        co_await gate;
        std::shared_ptr<StorageOwnership> held = ownership;
        co_return held;
    }
    QCoro::Task<OwnedAttachmentTarget> prepare(std::string ownerKey, std::string fileName,
                                               AttachmentStorageDomain) override {
        const std::string path = pathOf(ownerKey, fileName);
        co_return OwnedAttachmentTarget{path, [this, path](Bytes bytes) { return write(path, std::move(bytes)); }};
    }
    QCoro::Task<void> discardPrepared(std::string path, bool keep) override {
        if (failingDiscards > 0) {
            --failingDiscards;
            throw StateError(kDiskGone);
        }
        discarded.push_back(path);
        if (!keep) files.erase(path);
        co_return;
    }

    QCoro::Task<void> write(std::string path, Bytes bytes) {
        writeStarted.complete();
        const SharedResult<void> gate = writeGate;
        co_await gate;
        files[path] = std::move(bytes);
    }

    std::shared_ptr<FakeOwnership> ownership = std::make_shared<FakeOwnership>();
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
        m_service = openService();
        posts = std::make_unique<GroupDatabaseStore>(*m_service, [] { return std::string(kReceiver); });
        store = std::make_unique<GroupAttachmentStore>(
            *m_service, [] { return std::string(kReceiver); }, [](const GroupAttachmentBinding&) { return true; });
        inbox = std::make_unique<GroupAttachmentInbox>(attachments, guards, *store);
    }

    void TearDown() override {
        std::exception_ptr ignored;
        try {
            runTask(inbox->close());
        } catch (...) {
            ignored = std::current_exception();
        }
        runTask(guards.close());
        test::StorageTest::TearDown();
    }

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
        runTask(posts->commit({{"message|g|" + binding.reference(), toJsonText(Value(post))}}, {}, {}));
    }

    void storeAll(const GroupAttachmentBinding& binding, const Bytes& bytes) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += GroupAttachmentBlock::kBlockBytes) {
            const std::size_t end = std::min(bytes.size(), offset + GroupAttachmentBlock::kBlockBytes);
            GroupAttachmentBlock block(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                       binding.attachment().fileHash(), static_cast<std::int64_t>(offset),
                                       binding.reference(), binding.attachment().fileSize());
            runTask(store->persistBlock(binding, std::move(block), {}));
        }
    }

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

    static GroupInboxParcel completionOf(const GroupAttachmentBinding& binding) {
        return parcelOf(binding, "complete", completion(Value(Value::List{Value(std::int64_t{1})})));
    }

    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<GroupDatabaseStore> posts;
    std::unique_ptr<GroupAttachmentStore> store;
    FakeAttachments attachments;
    MessageHistoryGuards guards;
    std::unique_ptr<GroupAttachmentInbox> inbox;
};

TEST_F(GroupAttachmentInboxTest, CloseWhoseRollBackFailsLeavesErasuresWorkingAndRollsBackWhenRetried) {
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
    EXPECT_EQ(runTask(store->writeRecords()).size(), 1u);
    test::expectTaskError<StateError>(inbox->ready(), GroupAttachmentInbox::kClosed);

    bool erased = false;
    runTask(guards.run(MessageHistoryScope::allHistory(), [&erased]() -> QCoro::Task<void> {
        erased = true;
        co_return;
    }));
    EXPECT_TRUE(erased) << "an erasure covering groups runs past the closing inbox";

    EXPECT_TRUE(inbox->storageOwned()) << "kept so that the retried close can roll back";
    runTask(inbox->close());
    EXPECT_TRUE(runTask(store->writeRecords()).empty());
    EXPECT_EQ(attachments.discarded, std::vector<std::string>{path});
    EXPECT_TRUE(attachments.ownership->released);
    EXPECT_FALSE(inbox->storageOwned());
    runTask(inbox->close());
    test::expectTaskError<StateError>(inbox->ready(), GroupAttachmentInbox::kClosed);
}

TEST_F(GroupAttachmentInboxTest, RefusesTheSeventeenthReceptionInFlight) {
    attachments.ownershipGate = SharedResult<void>();
    std::vector<GroupAttachmentBinding> bindings;
    std::vector<QCoro::Task<GroupAttachmentReception>> running;
    for (int index = 0; index < 17; ++index) {
        bindings.push_back(bindingOf("alice:p" + std::to_string(index), content(100, static_cast<std::uint8_t>(index))));
        announce(bindings.back());
    }
    for (std::size_t index = 0; index < 16; ++index) running.push_back(inbox->receive(completionOf(bindings[index])));
    EXPECT_EQ(inbox->activeReceptions(), 16u);
    test::expectTaskError<IncomingFileCapacityReached>(inbox->receive(completionOf(bindings[16])),
                                                       "Incoming file capacity reached");

    attachments.ownershipGate.complete();
    for (auto& task : running) {
        const GroupAttachmentReception reception = runTask(std::move(task));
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
        if (index < 2) storeAll(bindings.back(), contents.back());
    }
    runTask(inbox->ready());
    attachments.writeGate = SharedResult<void>();
    // Each held at its file write, its intent recorded.
    auto first = inbox->receive(completionOf(bindings[0]));
    runTask(test::awaitResult(attachments.writeStarted));
    attachments.writeStarted = SharedResult<void>();
    auto second = inbox->receive(completionOf(bindings[1]));
    runTask(test::awaitResult(attachments.writeStarted));
    EXPECT_EQ(inbox->ownedWrites(), 2u);
    EXPECT_EQ(runTask(store->writeRecords()).size(), 2u);

    const auto& third = bindings[2];
    const Bytes& bytes = contents[2];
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
    test::expectTaskError<IncomingFileCapacityReached>(inbox->receive(blockAt(GroupAttachmentBlock::kBlockBytes)),
                                                       "Incoming file capacity reached");
    EXPECT_EQ(attachments.files.size(), 0u);

    attachments.writeGate.complete();
    for (std::size_t index = 0; index < 2; ++index) {
        const GroupAttachmentReception reception = runTask(index == 0 ? std::move(first) : std::move(second));
        const std::string path = FakeAttachments::pathOf("group-media:" + bindings[index].id(), "a.bin");
        EXPECT_EQ(reception.path, std::optional<std::string>(path));
        EXPECT_TRUE(reception.completed);
        EXPECT_EQ(attachments.files.at(path), contents[index]);
        EXPECT_EQ(runTask(store->completedPath(bindings[index], {})), std::optional<std::string>(path));
    }
    EXPECT_EQ(inbox->ownedWrites(), 0u);
    EXPECT_TRUE(runTask(store->writeRecords()).empty());

    const GroupAttachmentReception whole = runTask(inbox->receive(completionOf(third)));
    EXPECT_TRUE(whole.completed);
    ASSERT_TRUE(whole.path.has_value());
    EXPECT_EQ(attachments.files.at(*whole.path), bytes);

    const GroupAttachmentReception again = runTask(inbox->receive(completionOf(third)));
    EXPECT_EQ(again.path, whole.path) << "an attachment already complete answers its file";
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
        runTask(store->prepareWrite(bindings.back(), verified, paths.back(), {}));
    }
    MessageHistoryScope scope;
    scope.groups = true;
    scope.messageId = bindings[0].id();
    std::size_t intentsDuringErasure = 0;
    runTask(guards.run(scope, [this, &intentsDuringErasure]() -> QCoro::Task<void> {
        auto listing = store->writeRecords();
        const auto records = co_await listing;
        intentsDuringErasure = records.size();
    }));
    EXPECT_EQ(intentsDuringErasure, 1u);
    EXPECT_EQ(attachments.discarded, std::vector<std::string>{paths[0]});
    const auto left = runTask(store->writeRecords());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.begin()->first, bindings[1].id());
}

TEST_F(GroupAttachmentInboxTest, AcceptsOnlyTheCompletionNoticeOne) {
    struct Case {
        const char* name;
        Bytes plaintext;
        bool valid;
    };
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
        const auto binding = bindingOf("alice:c" + std::to_string(index++), bytes);
        announce(binding);
        auto receiving = inbox->receive(parcelOf(binding, "complete", testCase.plaintext));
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
    auto reverse = completionOf(binding);
    reverse.reverse = true;
    test::expectTaskError<FormatError>(inbox->receive(reverse), GroupAttachmentInbox::kNotIncoming);
    test::expectTaskError<FormatError>(inbox->receive(parcelOf(binding, "query", {})),
                                       GroupAttachmentInbox::kNotIncoming);
    test::expectTaskError<FormatError>(inbox->receive(parcelOf(binding, "stop", {})),
                                       GroupAttachmentInbox::kNotIncoming);
}

}  // namespace
}  // namespace inbox_test
}  // namespace ulvox
