// The store of incoming group attachments: blocks kept as chunks of an
// incoming file in the group domain, the assembly in place or on the
// worker, the write intents and their bound, the completion that removes
// every partial record, the flags, and the refusals of each operation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/groups/group_attachment_store.h"
#include "ulvoxen_app/groups/group_database_store.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

using test::runTask;

// Both stores get this id through a callback as the local device. Posts here carry kSender as
// author, so they count as incoming.
constexpr const char* kReceiver = "me";
constexpr const char* kSender = "alice";

// Fills the buffer with a fixed pattern, byte i being (i * 7 + 3) modulo 256, so it starts 3, 10,
// 17 and repeats every 256 bytes. Equal sizes give equal bytes and so equal hashes; tests that
// need distinct files pass different sizes.
Bytes content(std::int64_t size) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t index = 0; index < bytes.size(); ++index) bytes[index] = static_cast<std::uint8_t>(index * 7 + 3);
    return bytes;
}

// The descriptor's hash and size are computed from the given bytes, so a binding describes exactly
// that content. A test makes a corrupt transfer by keeping the binding and sending other bytes
// under it.
GroupAttachmentBinding bindingOf(const std::string& reference, const Bytes& bytes) {
    return GroupAttachmentBinding(
        GroupAttachment(hexEncode(crypto::sha256(bytes)), std::string("application/octet-stream"), "a.bin", false,
                        static_cast<std::int64_t>(bytes.size())),
        kSender, "g", kReceiver, reference);
}

// Two stores share one database: posts writes the message row that store then reads to decide
// whether an attachment may be received. A test therefore announces a binding before it sends
// blocks, unless the missing post is its subject.
class GroupAttachmentStoreTest : public test::StorageTest {
protected:
    void SetUp() override {
        m_service = openService();
        posts = std::make_unique<GroupDatabaseStore>(*m_service, [] { return std::string(kReceiver); });
        // The permission callback reads mayReceive at the moment it is called, so a test can
        // withdraw the permission after SetUp and see the next operation refused.
        store = std::make_unique<GroupAttachmentStore>(
            *m_service, [] { return std::string(kReceiver); }, [this](const GroupAttachmentBinding&) { return mayReceive; });
    }

    // The post row as the group store writes it when the post arrives.
    void announce(const GroupAttachmentBinding& binding, const std::function<void(ValueMap&)>& edit = {}) {
        // The key carries the group id g, the same one bindingOf puts in the binding. With another
        // group here, the post would land on a row the binding does not name.
        ValueMap post{{"id", binding.reference()},
                      {"author", binding.author()},
                      {"text", ""},
                      {"time", std::int64_t{1'700'000'000'000}},
                      {"attachment", Value(binding.attachment().toJson())}};
        // The edit runs before the post is serialised, so a case can add a field such as sos or
        // attachmentStopped and have it stored as if it had arrived that way.
        if (edit) edit(post);
        runTask(posts->commit({{"message|g|" + binding.reference(), toJsonText(Value(post))}}, {}, {}));
    }

    // Cuts the bytes at multiples of kBlockBytes, the last block taking what is left: 6145 bytes
    // give one block of 6144 at offset 0 and one of a single byte at 6144. Empty input sends
    // nothing.
    void receiveAll(const GroupAttachmentBinding& binding, const Bytes& bytes) {
        for (std::size_t offset = 0; offset < bytes.size(); offset += GroupAttachmentBlock::kBlockBytes) {
            const std::size_t end = std::min(bytes.size(), offset + GroupAttachmentBlock::kBlockBytes);
            // Hash, reference and total size come from the binding and not from the bytes sent.
            // Altered bytes thus travel under the right description, and the mismatch shows when
            // the whole file is verified.
            GroupAttachmentBlock block(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(end)),
                                       binding.attachment().fileHash(), static_cast<std::int64_t>(offset),
                                       binding.reference(), binding.attachment().fileSize());
            runTask(store->persistBlock(binding, std::move(block), {}));
        }
    }

    // Reads the first column of the first row. The result of step is not looked at, so the query
    // must yield a row, as SELECT COUNT(*) does even over an empty table.
    std::int64_t count(const std::string& sql) {
        auto statement = m_service->database().prepare(sql);
        statement.step();
        return statement.integer(0);
    }

    // Declared before the two stores because members are destroyed in reverse order: the stores go
    // first, then the service they were built on.
    std::unique_ptr<DatabaseService> m_service;
    std::unique_ptr<GroupDatabaseStore> posts;
    std::unique_ptr<GroupAttachmentStore> store;
    bool mayReceive = true;
};

// Follows one file through its whole life in the required order: announce, receive, verify,
// prepare the write, complete. The size of 6145 is one byte more than a block, so the last block
// is as short as it can be.
TEST_F(GroupAttachmentStoreTest, ReceivesVerifiesRecordsAndCompletesInOneTransaction) {
    const Bytes bytes = content(6145);
    const auto binding = bindingOf("alice:t1", bytes);
    announce(binding);
    EXPECT_EQ(runTask(store->completedPath(binding, {})), std::nullopt);
    receiveAll(binding, bytes);
    const VerifiedGroupAttachment verified = runTask(store->verify(binding, {}));
    EXPECT_EQ(Bytes(verified.bytes().begin(), verified.bytes().end()), bytes);

    // Preparing is repeatable for the same path and hands back the stored intent, while a second
    // path for the same file is refused. One record remains after the three calls, as the next
    // count shows.
    const GroupAttachmentWrite write = runTask(store->prepareWrite(binding, verified, "/files/a.bin", {}));
    EXPECT_EQ(runTask(store->prepareWrite(binding, verified, "/files/a.bin", {})).data(), write.data())
        << "the same path gives the stored intent";
    test::expectTaskError<StateError>(store->prepareWrite(binding, verified, "/files/b.bin", {}),
                                      "Conflicting group write intent");
    EXPECT_EQ(runTask(store->writeRecords()).size(), 1u);

    // The result tells whether this call did the completing. A repeat with the same path is no
    // error; it answers false and leaves the path as it was.
    EXPECT_TRUE(runTask(store->complete(binding, verified, "/files/a.bin", {})));
    EXPECT_FALSE(runTask(store->complete(binding, verified, "/files/a.bin", {}))) << "already complete";
    EXPECT_EQ(runTask(store->completedPath(binding, {})), std::optional<std::string>("/files/a.bin"));
    // Completion clears the chunks, the partial file, the write intent and the file slot. What
    // remains of the reception is the state kept with the message.
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_chunks"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_files"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM feature_records WHERE namespace IN "
                    "('group_attachment_writes', 'private_file_slots')"),
              0);
    // The write intent is gone by now, so it is the completed post that keeps the path in use.
    EXPECT_TRUE(runTask(store->retainsPath("/files/a.bin")));
    // The chunks were just counted as zero, yet both offsets are reported as held: for a completed
    // file the inventory covers the whole size, here 6145 bytes in blocks at 0 and 6144.
    const FileChunkInventory inventory = runTask(store->inventory(binding, {}));
    EXPECT_TRUE(inventory.complete());
    std::vector<std::int64_t> held;
    for (const auto offset : inventory.heldOffsets()) held.push_back(offset);
    EXPECT_EQ(held, (std::vector<std::int64_t>{0, 6144}));

    // The engine's rewrite of the post keeps the completed file.
    announce(binding);
    // The post announced a second time carries no attachmentComplete field, so finding it in
    // groupData shows that the commit took it over from the stored row.
    auto statement = m_service->database().prepare(
        "SELECT messageType, groupData FROM messages WHERE uniqueId = ?1");
    statement.bindAll(binding.id());
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "file");
    EXPECT_TRUE(parseJson(statement.text(1))["attachmentComplete"].isTrue());

    // The block is a correct one, the first 6144 of 6145 bytes, so the refusal rests on the file
    // being complete and not on the content.
    test::expectTaskError<StateError>(
        store->persistBlock(binding, GroupAttachmentBlock(Bytes(bytes.begin(), bytes.begin() + 6144),
                                                          binding.attachment().fileHash(), 0, binding.reference(), 6145),
                            {}),
        "Group attachment already finalized");
    // Completion alone leaves a post unread, as the next test checks. The read flag in the result
    // therefore goes with the last argument, true, of this call.
    const auto history = runTask(store->completedHistory(binding, {}, true));
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->filePath, "/files/a.bin");
    EXPECT_TRUE(history->read);
}

// Walks one file from nothing held to complete, read and stopped, asking for the local state after
// each step. 13000 bytes make three blocks, at 0, 6144 and 12288, the last of 712 bytes.
TEST_F(GroupAttachmentStoreTest, AnswersTheLocalStateAtEachStageOfReception) {
    const Bytes bytes = content(13000);
    const auto binding = bindingOf("alice:l", bytes);
    announce(binding);
    // Dereferences the optional inventory without a check, so callers must first make sure that it
    // is there, as expectState does.
    const auto heldOf = [](const GroupMediaLocalState& state) {
        std::vector<std::int64_t> held;
        for (const auto offset : state.inventory->heldOffsets()) held.push_back(offset);
        return held;
    };
    // The field order is the order of the values in the calls below: held offsets, then complete,
    // read and stopped.
    struct Expected {
        std::vector<std::int64_t> held;
        bool complete;
        bool read;
        bool stopped;
    };
    // The ASSERT inside returns from the lambda alone. A stage without an inventory is reported
    // under its name and the test goes on to the next step.
    const auto expectState = [&](const char* stage, const Expected& expected) {
        SCOPED_TRACE(stage);
        const GroupMediaLocalState state = runTask(store->localState(binding, {}));
        ASSERT_TRUE(state.inventory.has_value());
        EXPECT_EQ(heldOf(state), expected.held);
        EXPECT_EQ(state.complete, expected.complete);
        EXPECT_EQ(state.read, expected.read);
        EXPECT_EQ(state.stopped, expected.stopped);
        EXPECT_FALSE(state.opusCommand.has_value());
    };

    expectState("before any block", {{}, false, false, false});
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_files"), 0) << "asking creates no partial file";
    // The middle block comes first, so blocks need not arrive in order. receiveAll later sends the
    // same block again with the same bytes, which is accepted as well.
    runTask(store->persistBlock(
        binding, GroupAttachmentBlock(Bytes(bytes.begin() + 6144, bytes.begin() + 12288),
                                      binding.attachment().fileHash(), 6144, binding.reference(), 13000),
        {}));
    expectState("one block", {{6144}, false, false, false});
    receiveAll(binding, bytes);
    const VerifiedGroupAttachment verified = runTask(store->verify(binding, {}));
    runTask(store->prepareWrite(binding, verified, "/files/l.bin", {}));
    ASSERT_TRUE(runTask(store->complete(binding, verified, "/files/l.bin", {})));
    expectState("complete, unread", {{0, 6144, 12288}, true, false, false});
    runTask(store->setLocalState(binding, {}, true));
    expectState("complete, read", {{0, 6144, 12288}, true, true, false});
    // Passes false for read after it was set to true. The state keeps read and adds stopped, so a
    // false argument means no change and not a reset.
    runTask(store->setLocalState(binding, {}, false, true));
    expectState("flags only ever turn on", {{0, 6144, 12288}, true, true, true});

    // Stopping needs no received block and no complete file, unlike marking as read, which is
    // refused until the file is complete.
    const auto partialBinding = bindingOf("alice:lp", content(100));
    announce(partialBinding);
    runTask(store->setLocalState(partialBinding, {}, false, true));
    const GroupMediaLocalState stopped = runTask(store->localState(partialBinding, {}));
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.read);
    EXPECT_FALSE(stopped.complete);

    // Replaces the stored flags with a record naming bob as author where the binding says alice;
    // digest and size differ too. A record that does not match its binding gives an error and is
    // not read as flags.
    m_service->database()
        .prepare("UPDATE feature_records SET data = ?1 WHERE namespace = 'group_attachment_local_state' AND id = ?2")
        .bindAll(std::string(R"({"version":1,"author":"bob","recipient":"me","digest":"x","size":1,"read":true,"stopped":false})"),
                 binding.id())
        .run();
    test::expectTaskError<StateError>(store->localState(binding, {}), "Group attachment local state unavailable");
    // Uses the second binding, whose flag record is untouched, so the refusal can come from the
    // withdrawn permission alone.
    mayReceive = false;
    test::expectTaskError<StateError>(store->localState(partialBinding, {}), "Group attachment authorization changed");
}

TEST_F(GroupAttachmentStoreTest, AssemblesUpTo262144BytesInPlaceAndLargerOnTheWorker) {
    // The two sizes sit on either side of the bound: 262144 bytes are still assembled in place,
    // one byte more goes to the worker. Both take 43 blocks, so the block count does not make the
    // difference.
    for (const std::int64_t size : {std::int64_t{262'144}, std::int64_t{262'145}}) {
        const Bytes bytes = content(size);
        const auto binding = bindingOf("alice:s" + std::to_string(size), bytes);
        announce(binding);
        receiveAll(binding, bytes);
        // The counter runs on across both sizes, so the test compares the difference around one
        // verify and not the total.
        const std::int64_t before = store->backgroundAssemblies();
        const VerifiedGroupAttachment verified = runTask(store->verify(binding, {}));
        EXPECT_EQ(static_cast<std::int64_t>(verified.bytes().size()), size);
        EXPECT_EQ(store->backgroundAssemblies() - before, size > 262'144 ? 1 : 0) << size;
    }
}

// The three files are received and verified alike; the bound applies to pending write intents. The
// third fails in prepareWrite, and the two earlier intents stay as they were.
TEST_F(GroupAttachmentStoreTest, AThirdIntentIsRefusedWhileTwoArePending) {
    std::vector<GroupAttachmentBinding> bindings;
    for (int index = 0; index < 3; ++index) {
        // Sizes 100, 101 and 102 give each file its own hash, beside its own reference.
        const Bytes bytes = content(100 + index);
        bindings.push_back(bindingOf("alice:w" + std::to_string(index), bytes));
        announce(bindings.back());
        receiveAll(bindings.back(), bytes);
    }
    for (int index = 0; index < 3; ++index) {
        const auto& binding = bindings[static_cast<std::size_t>(index)];
        const VerifiedGroupAttachment verified = runTask(store->verify(binding, {}));
        const std::string path = "/files/" + std::to_string(index);
        if (index < 2) {
            runTask(store->prepareWrite(binding, verified, path, {}));
        } else {
            test::expectTaskError<IncomingFileCapacityReached>(store->prepareWrite(binding, verified, path, {}),
                                                               "Incoming file capacity reached");
        }
    }
    const auto records = runTask(store->writeRecords());
    ASSERT_EQ(records.size(), 2u);
    // Rebuilds the intent from its id and stored text, as a caller holding nothing but the records
    // would. Removing it works once; the second attempt finds no record that belongs to it and is
    // refused.
    const auto first = GroupAttachmentWrite::restore(bindings[0].id(), records.at(bindings[0].id()));
    runTask(store->removeWrite(first));
    test::expectTaskError<StateError>(store->removeWrite(first), "Group write ownership changed");
}

TEST_F(GroupAttachmentStoreTest, RefusesEachOperationWithItsOwnError) {
    const Bytes bytes = content(10);
    const auto binding = bindingOf("alice:r", bytes);
    // Matches the binding in hash, offset, reference and size, so a refused persist is due to what
    // the case set up.
    const GroupAttachmentBlock block(bytes, binding.attachment().fileHash(), 0, binding.reference(), 10);
    // The operation is a function that makes the task, so nothing of it runs while the table is
    // built; it starts inside the try block below.
    struct Case {
        const char* name;
        std::function<void()> setUp;
        std::function<QCoro::Task<void>()> operation;
        std::string error;
    };
    // A coroutine lambda keeps its captures in the closure and not in the coroutine frame, so the
    // closure must outlive the task. The copies held in the case table do.
    const auto persist = [&]() -> QCoro::Task<void> { co_await store->persistBlock(binding, block, {}); };
    const Case cases[] = {
        {"no post", [] {}, persist, "Missing group attachment post"},
        {"not allowed to receive", [&] { announce(binding); mayReceive = false; }, persist,
         "Group attachment authorization changed"},
        {"caller no longer current", [&] { announce(binding); },
         [&]() -> QCoro::Task<void> { co_await store->persistBlock(binding, block, [] { return false; }); },
         "Group attachment authorization changed"},
        {"a safety post", [&] { announce(binding, [](ValueMap& p) { p.set("sos", true); }); }, persist,
         "Conflicting group attachment content"},
        {"a poll", [&] { announce(binding, [](ValueMap& p) { p.set("contentType", "poll"); }); }, persist,
         "Conflicting group attachment content"},
        {"a stopped post", [&] { announce(binding, [](ValueMap& p) { p.set("attachmentStopped", true); }); }, persist,
         "Group attachment stopped"},
        {"another reference", [&] { announce(binding); },
         [&]() -> QCoro::Task<void> {
             // The block names alice:other while the binding names alice:r; hash, size and content
             // agree.
             co_await store->persistBlock(
                 binding, GroupAttachmentBlock(bytes, binding.attachment().fileHash(), 0, "alice:other", 10), {});
         },
         "Group attachment reference changed"},
        {"read before complete", [&] { announce(binding); },
         [&]() -> QCoro::Task<void> { co_await store->setLocalState(binding, {}, true); },
         "Group attachment is not available to open"},
        {"releasing a slot not stopped", [&] { announce(binding); },
         [&]() -> QCoro::Task<void> { co_await store->releaseStoppedSlot(binding, {}); }, "Group attachment is not stopped"},
        {"a block after the stop", [&] {
             // This stop is a local flag set after the post arrived, whereas the earlier case has
             // it in the post itself. The two are refused with different messages.
             announce(binding);
             runTask(store->setLocalState(binding, {}, false, true));
         },
         persist, "Group attachment reception stopped"},
        {"chunks without a partial file", [&] { announce(binding); },
         [&]() -> QCoro::Task<void> { co_await store->readChunks(binding, {}); }, "Group attachment partial unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case may have withdrawn the permission, and posts and flags of the previous case are
        // still stored. Resetting them keeps the cases independent of their order.
        mayReceive = true;
        m_service->database().execute("DELETE FROM messages");
        m_service->database().execute("DELETE FROM feature_records");
        // Runs outside the try block, so an error in the preparation ends the test and cannot pass
        // for the expected refusal.
        c.setUp();
        try {
            runTask(c.operation());
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            EXPECT_EQ(std::string(error.what()), c.error);
        }
        EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_chunks"), 0) << "nothing written";
    }
}

TEST_F(GroupAttachmentStoreTest, ACorruptAssemblyIsDiscardedAndReceptionStartsOver) {
    const Bytes bytes = content(7000);
    Bytes wrong = bytes;
    // Flips the lowest bit of the first byte, 3 becoming 2, and leaves the length of 7000 alone.
    // Only the hash can tell the two apart.
    wrong[0] ^= 1;
    const auto binding = bindingOf("alice:c", bytes);
    announce(binding);
    // Both blocks are accepted although the first is wrong, because a block is described by the
    // hash of the whole file. The damage is found by verify.
    receiveAll(binding, wrong);
    test::expectTaskError<FormatError>(store->verify(binding, {}), "Incomplete or corrupted file");
    // Drops the received chunks but keeps the partial file record, so the same offsets can be sent
    // again and the second verify succeeds without announcing the post anew.
    runTask(store->discardCorruptChunks(binding, {}));
    EXPECT_FALSE(runTask(store->inventory(binding, {})).complete());
    EXPECT_EQ(count("SELECT COUNT(*) FROM incoming_files"), 1) << "the partial file stays";
    receiveAll(binding, bytes);
    EXPECT_EQ(runTask(store->verify(binding, {})).bytes().size(), bytes.size());
}

}  // namespace
}  // namespace ulvox
