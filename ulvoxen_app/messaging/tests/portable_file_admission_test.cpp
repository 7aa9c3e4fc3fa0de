// Admission of outgoing files: the size thresholds with their routes and
// paths, the preparation retried without the slow route, replays of a
// prepared copy, and failures between storing the bytes and storing the
// message, none of which may leave the copy behind.
#include <gtest/gtest.h>

#include "portable_file_test_support.h"
#include "test_support/expect_error.h"

namespace ulvox::test {
namespace {

// The peer counts as absent from the start: secureReady goes false after the base SetUp, so an
// admitted file ends as pending instead of being streamed. The tests then judge an admission by
// its exception, by what the store holds and by the outbox record.
class PortableFileAdmissionTest : public PortableFileTest {
protected:
    void SetUp() override {
        PortableFileTest::SetUp();
        transport->secureReady = false;
    }
    // Runs the whole send and hands back whatever it threw, or null when the file was admitted.
    // Catching everything keeps the exact type, so a table row can rethrow it and check for the
    // error it expects.
    std::exception_ptr sendError(std::shared_ptr<const AttachmentSource> source, PortableFileOptions options = {}) {
        try {
            runTask(service->sendPortableFile(std::move(source), kTextPeer, "Peer", std::move(options)));
        } catch (...) {
            return std::current_exception();
        }
        return nullptr;
    }
    // For sends that must succeed: an exception is not caught here and fails the test.
    Message send(std::shared_ptr<const AttachmentSource> source, PortableFileOptions options = {}) {
        return runTask(service->sendPortableFile(std::move(source), kTextPeer, "Peer", std::move(options)));
    }
    // The first attempt ends at once: the peer is absent and holds no lot.
    static PortableFileOptions absentPeer() { return PortableFileOptions{}; }
};

TEST_F(PortableFileAdmissionTest, SizeThresholdsChooseTheRouteAndThePath) {
    // Only stored may add a file to the store; the three refusals must leave its file count
    // unchanged.
    enum class Outcome { stored, fastRouteRequired, largeUnsupported, tooLarge };
    // The four flags are copied into the fixture before the send. The imported member tells
    // whether the store's import counter must rise by one, and is compared only for a stored file.
    struct Row {
        const char* name;
        std::int64_t size;
        bool fastRoute;
        bool directRoute;
        bool lane;
        bool largeSupported;
        Outcome outcome;
        bool imported;
    };
    // Sizes sit on both sides of each limit: 262144 and 262145, 33554432 (32 times 1048576) and
    // 33554433, 2000000000 and 2000000001. A comparison that is off by one therefore breaks a row.
    // The last row has every route and the peer's support switched on, so only its size can be the
    // reason for the refusal.
    const Row rows[] = {
        {"slow-route limit needs no route", 262144, false, false, false, true, Outcome::stored, false},
        {"one byte more needs a route", 262145, false, false, false, true, Outcome::fastRouteRequired, false},
        {"one byte more takes a lane", 262145, false, false, true, true, Outcome::stored, false},
        {"32 MiB stays in memory on a fast route", 33554432, true, false, false, true, Outcome::stored, false},
        {"one byte more needs a direct route", 33554433, true, false, false, true, Outcome::fastRouteRequired, false},
        {"one byte more needs the peer's support", 33554433, true, true, false, false, Outcome::largeUnsupported,
         false},
        {"one byte more is imported", 33554433, true, true, false, true, Outcome::stored, true},
        {"largest file is imported", 2000000000, true, true, false, true, Outcome::stored, true},
        {"one byte more is too large", 2000000001, true, true, true, true, Outcome::tooLarge, false},
    };
    startFiles();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share one fixture and one service, so each row sets all four flags and inherits
        // none from the row before.
        fastRoute = row.fastRoute;
        directRoute = row.directRoute;
        canPrepareLane = row.lane;
        largeSupported = row.largeSupported;
        preparations.clear();
        // Files admitted by earlier rows stay in the store, so this row is measured by the
        // difference from these two counts, not by totals.
        const int importsBefore = store->imports;
        const auto filesBefore = store->files.size();
        transport->secureReady = false;
        const auto error = sendError(std::make_shared<SizedSource>(row.size), absentPeer());
        switch (row.outcome) {
            case Outcome::stored:
                // A failed assertion here leaves the test, and the rows after it do not run.
                ASSERT_EQ(error, nullptr);
                EXPECT_EQ(store->files.size(), filesBefore + 1);
                EXPECT_EQ(store->imports - importsBefore, row.imported ? 1 : 0);
                break;
            case Outcome::fastRouteRequired: try { std::rethrow_exception(error);
                } catch (const FastRouteRequiredException& required) {
                    // The error names the size of the file at hand, but the limit is 262144 in
                    // both rows that end here. That includes the 33554433 row, which has a fast
                    // route and is refused for want of a direct one.
                    EXPECT_EQ(required.size(), row.size);
                    EXPECT_EQ(required.sizeLimit(), 262144);
                } catch (...) {
                    ADD_FAILURE() << "another error";
                }
                break;
            case Outcome::largeUnsupported:
                expectError<LargeFileUnsupportedException>([&] { std::rethrow_exception(error); },
                                                           "LargeFileUnsupportedException");
                break;
            case Outcome::tooLarge:
                expectError<ArgumentError>([&] { std::rethrow_exception(error); }, "File too large");
                // Size is judged before preparation, so an oversized file must not have reached
                // the prepare step at all.
                EXPECT_TRUE(preparations.empty());
                break;
        }
        if (row.outcome != Outcome::stored) {
            EXPECT_EQ(store->files.size(), filesBefore);
        }
    }
}

TEST_F(PortableFileAdmissionTest, PreparationIsRetriedOnceWithoutTheSlowRouteWhenALaneCanBePrepared) {
    startFiles();
    fastRoute = false;
    directRoute = false;
    // Refuses only while the flag is true, so the outcome depends on whether admission calls again
    // with false. The two numbers are the file's size and the limit, as size() and sizeLimit()
    // report them. Both parameters are taken by value, so the coroutine keeps the source alive
    // itself.
    prepare = [](std::shared_ptr<const AttachmentSource> source,
                 bool withoutFileRoute) -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
        if (withoutFileRoute) throw FastRouteRequiredException(1048576, 262144);
        co_return source;
    };
    // Without a lane there is nothing to retry for: the first refusal reaches the caller, and the
    // list shows a single call, made with true.
    canPrepareLane = false;
    expectTaskError<FastRouteRequiredException>(
        service->sendPortableFile(std::make_shared<SizedSource>(1048576), kTextPeer, "Peer", absentPeer()),
        "FastRouteRequiredException");
    EXPECT_EQ(preparations, std::vector<bool>{true});

    // The refused send has already left its marks in both records, so they are emptied before the
    // second send is counted.
    preparations.clear();
    laneQuestions = 0;
    canPrepareLane = true;
    const auto message = send(std::make_shared<SizedSource>(1048576), absentPeer());
    // The order matters: first the call with true, which is refused, then one with false, which
    // passes. The outer parentheses keep the macro from splitting the list at its comma.
    EXPECT_EQ(preparations, (std::vector<bool>{true, false}));
    // The lane is asked about once per admission.
    EXPECT_EQ(laneQuestions, 1);
    EXPECT_EQ(message.status, MessageStatus::pending);
}

TEST_F(PortableFileAdmissionTest, ReplaysRefuseAnotherSizeOtherBytesAndAnUnsafeVideo) {
    startFiles();
    const Bytes bytes = documentBytes(5000);
    // Each refusal has its own type or text, so a row carries its own check of the error.
    struct Row {
        const char* name;
        const char* fileName;
        PortableFileReplay replay;
        std::function<void(std::exception_ptr)> expect;
    };
    // A replay lists the hash, the size and the optional video flag. Each row spoils one of them
    // and keeps the others right: 4999 for 5000 bytes, another hash, or a video flag of false. The
    // error can then come only from the spoiled fact.
    const Row rows[] = {
        {"another size",
         "notes.txt",
         {sha256Hex(bytes), 4999, std::nullopt},
         [](std::exception_ptr error) {
             expectError<StateError>([&] { std::rethrow_exception(error); }, "Prepared attachment size changed");
         }},
        {"other bytes",
         "notes.txt",
         {std::string(64, '0'), 5000, std::nullopt},
         [](std::exception_ptr error) {
             expectError<StateError>([&] { std::rethrow_exception(error); }, "Prepared attachment bytes changed");
         }},
        {"an unsafe video",
         "clip.mp4",
         {sha256Hex(bytes), 5000, false},
         [](std::exception_ptr error) {
             expectError<VideoPreparationException>([&] { std::rethrow_exception(error); },
                                                    "VideoPreparationException");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto options = absentPeer();
        options.replay = row.replay;
        row.expect(sendError(std::make_shared<NamedMemoryFile>(bytes, row.fileName), options));
        // No row may store anything, so a plain check for an empty store works here without a
        // count taken beforehand.
        EXPECT_TRUE(store->files.empty());
        // A replay is the prepared copy: it is not prepared again.
        EXPECT_TRUE(preparations.empty());
    }
    // The counterpart to the rows: the same bytes with a matching hash and size are admitted,
    // which shows that the refusals came from the altered facts and not from replaying as such.
    auto options = absentPeer();
    options.replay = PortableFileReplay{sha256Hex(bytes), 5000, std::nullopt};
    EXPECT_EQ(send(std::make_shared<NamedMemoryFile>(bytes, "notes.txt"), options).fileHash, sha256Hex(bytes));
}

TEST_F(PortableFileAdmissionTest, NoFailureBeforeTheMessageIsStoredLeavesTheStoredCopy) {
    startFiles();
    // Holds the close that the last row starts in the middle of a send. It lives outside the loop
    // because that task is finished only after the rows are done.
    std::optional<QCoro::Task<void>> closing;
    bool admitted = true;
    // The arrange function changes the options or the fixture before the send. The expect function
    // checks the error and, in the history row, also takes the arrangement back.
    struct Row {
        const char* name;
        std::function<void(PortableFileOptions&)> arrange;
        std::function<void(std::exception_ptr)> expect;
    };
    // The closing row has to stay last. The service remains closed after it, and a later send
    // would be refused as closed before reaching the failure its row is about.
    const Row rows[] = {
        {"the caller withdraws while the bytes are stored",
         [&](PortableFileOptions& options) {
             // Admission is allowed until the store's hook runs, so the withdrawal falls after the
             // bytes are written. It is noticed only if canAdmit is asked again after storing.
             options.canAdmit = [&] { return admitted; };
             store->afterStore = [&] { admitted = false; };
         },
         [](std::exception_ptr error) {
             expectError<MessageAdmissionCancelled>([&] { std::rethrow_exception(error); },
                                                    "MessageAdmissionCancelled");
         }},
        {"a meeting point under restricted contacts",
         [&](PortableFileOptions& options) {
             restricted = true;
             Message draft;
             draft.location = SharedLocation(488584000, 22945000);
             draft.fromDeviceId = kMe;
             draft.toDeviceId = kTextPeer;
             draft.sent = true;
             draft.messageType = MessageType::file;
             draft.dateTime = wallClock;
             draft.status = MessageStatus::sending;
             options.draft = Message::create(draft);
         },
         [](std::exception_ptr error) {
             expectError<RestrictedLocationException>([&] { std::rethrow_exception(error); },
                                                      "Meeting points are unavailable with restricted contacts");
         }},
        {"the history refuses the message",
         [&](PortableFileOptions&) {
             // The trigger aborts every insert into messages, so the history write fails while the
             // attachment store keeps working.
             database->database().execute(
                 "CREATE TRIGGER refuse_messages BEFORE INSERT ON messages BEGIN "
                 "SELECT RAISE(ABORT, 'disk I/O error'); END");
         },
         [&](std::exception_ptr error) {
             // The trigger belongs to the database that all rows share, so it goes before the next
             // row.
             database->database().execute("DROP TRIGGER refuse_messages");
             expectError<StateError>([&] { std::rethrow_exception(error); }, "Could not persist outgoing message");
         }},
        {"the service closes while the bytes are stored",
         [&](PortableFileOptions&) { store->afterStore = [&] { closing = service->onClose(); }; },
         [](std::exception_ptr error) {
             expectError<StateError>([&] { std::rethrow_exception(error); },
                                     "Messaging closed during attachment storage");
         }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // These three outlive a row because they are not part of its options; a leftover hook or
        // flag would add a second cause of failure to the next row.
        store->afterStore = nullptr;
        restricted = false;
        admitted = true;
        auto options = absentPeer();
        bool released = false;
        // Declared per row and captured by reference, released shows that the source is let go on
        // a failed send too.
        options.releaseSource = [&released]() -> QCoro::Task<void> {
            released = true;
            co_return;
        };
        row.arrange(options);
        row.expect(sendError(std::make_shared<SizedSource>(5000), std::move(options)));
        EXPECT_TRUE(store->files.empty());
        EXPECT_TRUE(released);
    }
    // The close is run to its end while the fixture still exists.
    if (closing) run(std::move(*closing));
}

TEST_F(PortableFileAdmissionTest, AStoredFileIsPendingInTheOutboxWithItsPreparedFacts) {
    startFiles();
    transport->secureReady = false;
    const Bytes bytes = documentBytes(7000);
    const auto message = send(std::make_shared<NamedMemoryFile>(bytes, "notes.txt"), absentPeer());
    EXPECT_EQ(message.status, MessageStatus::pending);
    EXPECT_EQ(message.fileSize, 7000);
    const auto record = outboxRecord(message.uniqueId);
    ASSERT_TRUE(record.has_value());
    // The recorded hash is that of the source bytes; an attempt later compares the stored copy
    // with it and fails the file on a difference.
    EXPECT_EQ(file_keys::text(*record, file_keys::kPreparedFileHash), sha256Hex(bytes));
    // For a file that is no video the member has no value, which is not the same as false: false
    // marks a video found unsafe.
    EXPECT_FALSE(file_keys::boolean(*record, file_keys::kPreparedVideoSafe).has_value());
    EXPECT_EQ(transport->activity, std::vector<std::string>{kTextPeer});
}

// A draft that carries no id of its own (a recorded talkie clip) is stored
// under one the admission gives it, a new one each time; a draft's own id is
// kept.
TEST_F(PortableFileAdmissionTest, ADraftWithoutAnIdIsStoredUnderOneOfItsOwn) {
    startFiles();
    transport->secureReady = false;
    // Sends a new draft with the given id and returns the message as admitted. The drafts are
    // alike apart from the id, so the ids alone can keep the three messages apart.
    const auto draftFile = [this](std::string uniqueId) {
        Message draft;
        draft.uniqueId = std::move(uniqueId);
        draft.fromDeviceId = kMe;
        draft.toDeviceId = kTextPeer;
        draft.sent = true;
        draft.messageType = MessageType::file;
        draft.fileName = "talkie.m4a";
        draft.ptt = true;
        PortableFileOptions options;
        options.draft = draft;
        options.waitForTransmission = false;
        return send(std::make_shared<NamedMemoryFile>(documentBytes(3000), "talkie.m4a"), std::move(options));
    };
    const Message first = draftFile("");
    const Message second = draftFile("");
    const Message named = draftFile("abcdefghijklmnopqrstuvwx");
    EXPECT_FALSE(first.uniqueId.empty());
    EXPECT_FALSE(second.uniqueId.empty());
    EXPECT_NE(first.uniqueId, second.uniqueId);
    EXPECT_EQ(named.uniqueId, "abcdefghijklmnopqrstuvwx");
    // Looking up the outbox by the returned id shows that the id given to the caller is the one
    // stored, and ptt shows that the draft's own members survive.
    for (const Message* stored : {&first, &second, &named}) {
        EXPECT_TRUE(outboxRecord(stored->uniqueId).has_value()) << stored->uniqueId;
        EXPECT_TRUE(stored->ptt);
    }
}

TEST_F(PortableFileAdmissionTest, AClosedServiceRefusesAndReleasesTheSource) {
    startFiles();
    // The close is finished before the send begins, so this is the refusal at the door. A close
    // that arrives during storage gives a different message.
    run(service->onClose());
    bool released = false;
    PortableFileOptions options;
    options.releaseSource = [&released]() -> QCoro::Task<void> {
        released = true;
        co_return;
    };
    expectTaskError<StateError>(
        service->sendPortableFile(std::make_shared<SizedSource>(10), kTextPeer, "Peer", std::move(options)),
        "Messaging is closed");
    EXPECT_TRUE(released);
}

}  // namespace
}  // namespace ulvox::test
