// One try at delivering an outgoing file: one attempt per file and per
// peer, the schedule and the retry limits, the checks of the stored
// attachment, the roads for an absent peer, a large file and a file that
// needs a fast lane, the deferrals that keep the retry count, stops and
// erasures at a wait, and resume passes that go past a failing file.
#include <gtest/gtest.h>

#include "portable_file_test_support.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/tokens.h"

namespace ulvox::test {
namespace {

using std::chrono::seconds;

// Each test puts a message and its attachment in place with storeFile or storeLargeFile, edits the
// outbox record to set the stage, and then runs an attempt. The peer's answers come from fixture
// hooks such as streamFailure and inventory, and the results are read from the streamed list, the
// stored message and the record.
class PortableFileAttemptTest : public PortableFileTest {
protected:
    void SetUp() override {
        PortableFileTest::SetUp();
        startFiles();
    }
    // A file above 32 MiB whose copy the store only describes.
    Message storeLargeFile(const std::string& uniqueId, std::int64_t size) {
        // The id is part of the path, so several large files can lie in the store together.
        const std::string path = "/attachments/" + uniqueId + "/big.bin";
        // The entry has a size and a hash but no bytes, which avoids holding 32 MiB in memory. The
        // same hash goes into the saved message, so the recorded and the stored facts agree.
        store->files[path] = MemoryFileStore::Held{{}, size, std::string(64, 'c')};
        return saveFile(uniqueId, "big.bin", path, size, std::string(64, 'c'), std::nullopt);
    }
    // Moves the next attempt one second into the past of the protocol clock. A file whose time has
    // not come is left alone by an attempt, so tests call this before they try a scheduled file
    // again.
    void dueNow(const std::string& uniqueId) {
        editRecord(uniqueId, [this](ValueMap& members) {
            file_keys::setTime(members, file_keys::kFileNextAttempt, protocolClock->now() - seconds(1));
        });
    }
    // Reads the stored count, which can differ from the count in the streamed message. The message
    // must exist, since the result is dereferenced unchecked.
    std::int64_t retryCountOf(const std::string& uniqueId) { return stored(uniqueId)->retryCount; }
    PortableFileAttempt& attempts() { return service->fileSending().attempts(); }
    PrivateFiles& files() { return service->files(); }
    // An attempt that has ended, in whatever way, may leave no peer, operation, file or board
    // state behind.
    void expectReleased() {
        EXPECT_TRUE(files().attemptingPeers().empty());
        EXPECT_TRUE(files().fileOperations().empty());
        EXPECT_TRUE(service->attemptingFiles().empty());
        EXPECT_TRUE(files().board().states().empty());
    }
};

TEST_F(PortableFileAttemptTest, OneAttemptRunsPerFileAndPerPeerAndAGestureOpensThePromptWindow) {
    const auto first = storeFile("file-a", documentBytes(100));
    const auto second = storeFile("file-b", documentBytes(200));
    // With a hold set, the stream waits until the hold is completed, which keeps the first attempt
    // running while others are tried.
    streamHold = SharedResult<void>();
    auto running = attempts().attemptPortableFile(first);
    // Waiting for the stream to be reached makes sure that the first attempt already holds its
    // file and its peer before the next ones start.
    run(awaitResult(streamReached));

    // The same file again is turned away at once and still reads pending.
    EXPECT_EQ(attempt(first).status, MessageStatus::pending);
    PortableFileAttempt::Options gesture;
    gesture.mayPrompt = true;
    // This is another file for the same peer, so it too is turned away, as the single stream
    // shows. The gesture is remembered all the same, for the attempt that can use it.
    EXPECT_EQ(attempt(second, gesture).uniqueId, second.uniqueId);
    EXPECT_EQ(streamed.size(), 1u);
    const auto now = protocolClock->now();
    // Both the deadline and the prompt end 120 seconds after the gesture. The comparison can be
    // exact because the test does not advance the protocol clock in between.
    EXPECT_EQ(files().gestureDeadlines().at(second.uniqueId), now + seconds(120));
    EXPECT_TRUE(isToken(files().networkPrompts().at(second.uniqueId).id));
    EXPECT_EQ(files().networkPrompts().at(second.uniqueId).until, now + seconds(120));

    streamHold->complete();
    EXPECT_EQ(run(std::move(running)).status, MessageStatus::sent);
    expectReleased();
    // With the first attempt finished the peer is free, and the same file that was turned away now
    // goes out.
    EXPECT_EQ(attempt(second).status, MessageStatus::sent);
}

TEST_F(PortableFileAttemptTest, AnAttemptBeforeItsTimeDoesNothingAndAFastLaneFileRearmsTheTimer) {
    const auto file = storeFile("file-a", documentBytes(100));
    for (const bool fastLane : {false, true}) {
        SCOPED_TRACE(fastLane);
        // Stopping the schedule clears the timer, so a value in fileRetryAt afterwards comes from
        // this attempt.
        service->fileSending().schedule().stop();
        const auto due = protocolClock->now() + seconds(50);
        editRecord(file.uniqueId, [&](ValueMap& members) {
            file_keys::setTime(members, file_keys::kFileNextAttempt, due);
            members.set(Value(file_keys::kFastLaneAttempt), Value(fastLane));
        });
        EXPECT_EQ(attempt(file).status, MessageStatus::pending);
        EXPECT_TRUE(streamed.empty());
        // Only the fast lane file sets the timer, and to the recorded time 50 seconds ahead, not
        // to a new one.
        EXPECT_EQ(files().fileRetryAt(), fastLane ? std::optional(due) : std::nullopt);
    }
}

TEST_F(PortableFileAttemptTest, RetryLimitsFailAFileInsteadOfSendingIt) {
    struct Row {
        bool fastLane;
        std::int64_t retryCount;
        bool sent;
    };
    // The pairs sit on both sides of the limits. An ordinary file with count 1 still goes out, as
    // number 2, and with count 2 it fails. A fast lane file goes out with count 6, as number 7,
    // and fails with 7.
    const Row rows[] = {{false, 1, true}, {false, 2, false}, {true, 6, true}, {true, 7, false}};
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(index);
        const auto file = storeFile("file-" + std::to_string(index++), documentBytes(100));
        setRetryCount(file.uniqueId, row.retryCount);
        dueNow(file.uniqueId);
        editRecord(file.uniqueId,
                   [&](ValueMap& members) { members.set(Value(file_keys::kFastLaneAttempt), Value(row.fastLane)); });
        // The message is read again because the copy in file was taken before the count was
        // changed.
        const auto result = attempt(*stored(file.uniqueId));
        EXPECT_EQ(result.status, row.sent ? MessageStatus::sent : MessageStatus::failed);
        if (row.sent) {
            // The count is raised before streaming, so the message on its way already carries the
            // new number.
            EXPECT_EQ(streamed.back().message.retryCount, row.retryCount + 1);
        }
    }
}

TEST_F(PortableFileAttemptTest, AUserRetryOfAFailedFileStartsOverAndSends) {
    const auto file = storeFile("file-a", documentBytes(100));
    // A count of 2 is the limit for an ordinary file, so the next attempt fails it and sets up the
    // user's retry.
    setRetryCount(file.uniqueId, 2);
    dueNow(file.uniqueId);
    EXPECT_EQ(attempt(*stored(file.uniqueId)).status, MessageStatus::failed);
    PortableFileAttempt::Options retry;
    retry.userInitiated = true;
    EXPECT_EQ(attempt(*stored(file.uniqueId), retry).status, MessageStatus::sent);
    // A user's retry goes out with 0, not with a raised count, and the stored count is 0 as well,
    // so the file has its full number of attempts again.
    EXPECT_EQ(streamed.back().message.retryCount, 0);
    EXPECT_EQ(retryCountOf(file.uniqueId), 0);
}

TEST_F(PortableFileAttemptTest, PicturesAndVideosAreCheckedAgainstWhatWasPrepared) {
    const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
    // For videoSafe, no value means that the video was never prepared, and false that it was
    // prepared and found unsafe. The mediaPolicy member is the mark expected on the stream and is
    // compared only when the file is sent.
    struct Row {
        const char* name;
        const char* fileName;
        bool withHash;
        std::optional<bool> videoSafe;
        bool restricted;
        bool sent;
        bool mediaPolicy;
    };
    // The same bytes are stored under both names, so the rows differ only in name and recorded
    // facts. An unsafe video is refused for restricted contacts, and otherwise sent with
    // mediaPolicy set. A missing hash or a missing video preparation fails the file.
    const Row rows[] = {
        {"picture with its prepared hash", "photo.jpg", true, std::nullopt, false, true, false},
        {"picture without its prepared hash", "photo.jpg", false, std::nullopt, false, false, false},
        {"video without its preparation", "clip.mp4", true, std::nullopt, false, false, false},
        {"unsafe video to restricted contacts", "clip.mp4", true, false, true, false, false},
        {"unsafe video otherwise", "clip.mp4", true, false, false, true, true},
        {"safe video to restricted contacts", "clip.mp4", true, true, true, true, false},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        restricted = row.restricted;
        const auto file = storeFile("file-" + std::to_string(index++), jpeg, row.fileName, row.videoSafe, row.withHash);
        const auto before = streamed.size();
        EXPECT_EQ(attempt(file).status, row.sent ? MessageStatus::sent : MessageStatus::failed);
        // The streamed list grows over all rows, so its length is compared with the one before
        // this attempt. The assertion also keeps back() from reading the entry of an earlier row.
        ASSERT_EQ(streamed.size(), before + (row.sent ? 1 : 0));
        if (row.sent) {
            EXPECT_EQ(streamed.back().mediaPolicy, row.mediaPolicy);
        }
    }
    // A digest other than the prepared one fails the file.
    const auto changed = storeFile("file-changed", documentBytes(300));
    // The record is changed and the stored bytes are not; the attempt has to compare the two to
    // notice.
    editRecord(changed.uniqueId, [](ValueMap& members) {
        members.set(Value(file_keys::kPreparedFileHash), Value(std::string(64, 'e')));
    });
    EXPECT_EQ(attempt(changed).status, MessageStatus::failed);
}

TEST_F(PortableFileAttemptTest, AnAbsentPeerGetsASealedOfferOnlyWhenItHoldsALot) {
    transport->secureReady = false;
    for (const bool lot : {false, true}) {
        SCOPED_TRACE(lot);
        holdsLot = lot;
        fileSends.clear();
        const auto file = storeFile(lot ? "file-lot" : "file-none", documentBytes(100));
        // Count 1 is the last that still allows an ordinary attempt, so an offer that used up a
        // retry would show as 2 below.
        setRetryCount(file.uniqueId, 1);
        EXPECT_EQ(attempt(*stored(file.uniqueId)).status, MessageStatus::pending);
        EXPECT_TRUE(streamed.empty());
        ASSERT_EQ(fileSends.size(), lot ? 1u : 0u);
        // The offer counts as a step forward but not as a try: the file is looked at again after 3
        // seconds and keeps its count.
        if (lot) {
            EXPECT_TRUE(fileSends.front().offer);
            EXPECT_EQ(secondsToNextAttempt(file.uniqueId), 3);
            EXPECT_EQ(retryCountOf(file.uniqueId), 1);
        } else {
            // Without a lot nothing is sent and no time is set, so the file is not put off and
            // remains due.
            EXPECT_FALSE(nextAttempt(file.uniqueId).has_value());
        }
    }
}

TEST_F(PortableFileAttemptTest, APeerThatCannotTakeTheFileNowDoesNotUseUpARetry) {
    // The availability member is the separate counter expected in the record for a busy or
    // unavailable peer. No value means that the counter must be absent, as after throttling.
    struct Row {
        const char* name;
        std::exception_ptr error;
        std::int64_t delay;
        std::optional<std::int64_t> availability;
        // The error comes from the consent inventory of a large file
        // rather than from the stream.
        bool atConsent = false;
    };
    // Busy and unavailable peers are tried again after 3 seconds, while a throttled control brings
    // its own delay, here 10 seconds.
    const Row rows[] = {
        {"busy receiver", std::make_exception_ptr(FileReceiverBusy()), 3, 1},
        {"peer unavailable", std::make_exception_ptr(FilePeerUnavailable()), 3, 1},
        {"throttled control", std::make_exception_ptr(PrivateTransferControlThrottled(seconds(10))), 10, std::nullopt},
        {"busy receiver at the consent check", std::make_exception_ptr(FileReceiverBusy()), 3, 1, true},
    };
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto uniqueId = "file-" + std::to_string(index++);
        // One byte above 32 MiB sends the file through the consent inventory, where the error then
        // strikes before anything is streamed.
        const auto file = row.atConsent ? storeLargeFile(uniqueId, 33554433) : storeFile(uniqueId, documentBytes(100));
        setRetryCount(file.uniqueId, 1);
        dueNow(file.uniqueId);
        streamed.clear();
        // Both hooks carry the row's error, and the size of the file decides which one is met
        // first.
        streamFailure = [&row](const Message&) { return row.error; };
        inventory = [&row](const std::string&, std::int64_t, const std::string&) -> std::optional<FileChunkInventory> {
            std::rethrow_exception(row.error);
        };
        EXPECT_EQ(attempt(*stored(file.uniqueId)).status, MessageStatus::pending);
        if (row.atConsent) {
            EXPECT_TRUE(streamed.empty());
        } else {
            ASSERT_FALSE(streamed.empty());
            EXPECT_EQ(streamed.back().message.retryCount, 2);
        }
        // The message was streamed with count 2, but the stored count is back at 1. Had the 2
        // remained, the next attempt would have failed the file merely because the peer was busy.
        EXPECT_EQ(retryCountOf(file.uniqueId), 1);
        EXPECT_EQ(secondsToNextAttempt(file.uniqueId), row.delay);
        EXPECT_EQ(file_keys::integer(*outboxRecord(file.uniqueId), file_keys::kFileAvailabilityRetries),
                  row.availability);
        expectReleased();
    }
}

TEST_F(PortableFileAttemptTest, AFastLaneThatDoesNotConnectReschedulesTheFile) {
    // With both routes off, a file of 300000 bytes is above the 262144 limit and needs a fast
    // lane.
    fastRoute = false;
    directRoute = false;
    const auto file = storeFile("file-a", documentBytes(300000));
    PortableFileAttempt::Options gesture;
    gesture.mayPrompt = true;
    EXPECT_EQ(attempt(file, gesture).status, MessageStatus::pending);
    EXPECT_TRUE(streamed.empty());
    ASSERT_EQ(laneRequests.size(), 1u);
    EXPECT_TRUE(laneRequests.front().userInitiated);
    EXPECT_TRUE(laneRequests.front().networkPromptId.has_value());
    // The gesture allowed one prompt.
    EXPECT_FALSE(files().gestureDeadlines().contains(file.uniqueId));
    // This mark moves the file to the higher retry limit and makes an early attempt set the timer
    // again.
    EXPECT_TRUE(file_keys::flag(*outboxRecord(file.uniqueId), file_keys::kFastLaneAttempt));
    EXPECT_EQ(secondsToNextAttempt(file.uniqueId), 3);
    EXPECT_EQ(files().fileRetryAt(), nextAttempt(file.uniqueId));
    ASSERT_EQ(fileSends.size(), 1u);
    EXPECT_TRUE(fileSends.front().offer);
    // The offer is marked large although 300000 bytes is far below 32 MiB: the mark here goes with
    // the need for a fast lane, not with the size that requires consent.
    EXPECT_TRUE(fileSends.front().large);

    // While a file network operation runs, a file without a route waits.
    laneBusy = true;
    dueNow(file.uniqueId);
    // Attempts still under way are allowed to finish first, so that the missing lane request below
    // is due to the busy lane and not to a file or peer still being held.
    run(service->work().waitForAttempts());
    attempt(file);
    EXPECT_EQ(laneRequests.size(), 1u);
}

TEST_F(PortableFileAttemptTest, AStopOrAnErasureAtAWaitEndsTheAttemptCleanly) {
    // The waits of an attempt on a peer: the stream, the fast lane's opening,
    // the sealed offer to an absent peer and the consent inventory of a
    // large file.
    enum class Wait { stream, lane, sealedOffer, consentInventory };
    struct Row {
        const char* name;
        Wait wait;
        bool erase;
    };
    const Row rows[] = {{"stop at the stream", Wait::stream, false},
                        {"stop at the lane", Wait::lane, false},
                        {"erasure at the stream", Wait::stream, true},
                        {"erasure at the lane", Wait::lane, true},
                        {"stop at the sealed offer", Wait::sealedOffer, false},
                        {"erasure at the sealed offer", Wait::sealedOffer, true},
                        {"stop at the consent inventory", Wait::consentInventory, false},
                        {"erasure at the consent inventory", Wait::consentInventory, true}};
    int index = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // These four settings steer the attempt to the wait under test. No routes lead to the
        // lane, and an absent peer with a lot leads to the sealed offer. The stream and the
        // consent inventory need a present peer with routes, and the file's size tells them apart.
        fastRoute = row.wait != Wait::lane;
        directRoute = row.wait != Wait::lane;
        transport->secureReady = row.wait != Wait::sealedOffer;
        holdsLot = row.wait == Wait::sealedOffer;
        // The signals are renewed for each row, since one completed by an earlier row would let
        // the test go on before this attempt has reached its wait.
        streamReached = SharedResult<void>();
        laneReached = SharedResult<void>();
        offerReached = SharedResult<void>();
        inventoryReached = SharedResult<void>();
        // The fixture's hook gets a copy of this result, and completing it here at the end of the
        // row releases that copy too.
        SharedResult<void> hold;
        SharedResult<void> reached;
        const std::string uniqueId = "file-" + std::to_string(index++);
        Message file;
        switch (row.wait) {
            case Wait::stream:
                streamHold = hold;
                reached = streamReached;
                file = storeFile(uniqueId, documentBytes(100));
                break;
            case Wait::lane:
                laneHold = hold;
                reached = laneReached;
                file = storeFile(uniqueId, documentBytes(300000));
                break;
            case Wait::sealedOffer:
                offerHold = hold;
                reached = offerReached;
                file = storeFile(uniqueId, documentBytes(100));
                break;
            case Wait::consentInventory:
                inventoryHold = hold;
                reached = inventoryReached;
                file = storeLargeFile(uniqueId, 33554433);
                break;
        }
        const auto streamedBefore = streamed.size();
        auto running = attempts().attemptPortableFile(file);
        run(awaitResult(reached));
        // Read while the attempt is waiting, so it includes any time the attempt set on its way
        // there. The ending is then checked against this value.
        const auto scheduled = nextAttempt(file.uniqueId);
        if (row.erase) {
            // The erasure is started but not awaited yet: the attempt has to end first, with the
            // erasure's own exception. Its two callbacks do nothing, because only the effect on
            // the running attempt matters here.
            auto erasing = service->fileHistoryGate().erase([]() -> QCoro::Task<void> { co_return; },
                                                            []() -> QCoro::Task<void> { co_return; });
            expectTaskError<FileHistoryErasedException>(std::move(running), "FileHistoryErasedException");
            run(std::move(erasing));
        } else {
            // A stop has two parts, the mark in cancellations and the cancelled operation. The
            // attempt takes its mark away when it ends, as the empty set below shows; a mark left
            // behind would outlast the stop it was made for.
            files().cancellations().insert(file.uniqueId);
            // at() throws when the file has no operation, so this line also requires that the
            // attempt registered one before it began to wait.
            files().fileOperations().at(file.uniqueId)->cancel(std::make_exception_ptr(FileTransferStoppedException()));
            expectTaskError<FileTransferStoppedException>(std::move(running), "FileTransferStoppedException");
        }
        expectReleased();
        EXPECT_TRUE(files().cancellations().empty());
        // The ending reschedules nothing, and nothing is streamed after it.
        EXPECT_EQ(nextAttempt(file.uniqueId), scheduled);
        // Only the rows that wait at the stream have reached it, so they add one entry and the
        // others none.
        EXPECT_EQ(streamed.size(), streamedBefore + (row.wait == Wait::stream ? 1 : 0));
        // The hold is completed only after the checks, which proves that the attempt ended without
        // its wait being answered. The hooks are then cleared so that the next row stops only at
        // its own wait.
        hold.complete();
        laneHold.reset();
        streamHold.reset();
        offerHold.reset();
        inventoryHold.reset();
    }
    transport->secureReady = true;
    holdsLot = false;
}

TEST_F(PortableFileAttemptTest, ALargeFileWaitsForTheReceiversConsent) {
    const std::int64_t size = 33554433;
    const FileTransferLayout layout(size);
    // Both divisions round up: first to whole blocks, then to whole bytes with one bit for each
    // block. Ten blocks, for example, need (10 + 7) / 8 = 2 bytes. A bitmap of another length
    // would not fit the file's size.
    const auto units = (size + layout.blockSize() - 1) / layout.blockSize();
    const Bytes bitmap(static_cast<std::size_t>((units + 7) / 8), 0);
    // Makes an inventory hook that gives the receiver's answer with the chosen flags. The hook
    // keeps its own copies of the bitmap and the flags, so it stays valid after this call returns,
    // and it decodes them against the size and hash that the attempt asks about.
    const auto answer = [&](InventoryDecodeOptions flags) {
        flags.blockBytes = layout.blockSize();
        return [bitmap, flags](const std::string&, std::int64_t fileSize, const std::string& hash) {
            return std::optional(FileChunkInventory::decode(hash, bitmap, fileSize, flags));
        };
    };
    std::vector<std::string> cancelled;
    // The transfer control's stop, recorded.
    {
        auto sending = &service->fileSending();
        // The present collaborators are copied and only cancelFile is replaced before they are
        // bound again, so every other road keeps working as the fixture set it up.
        auto current = sending->collaborators();
        current.road.cancelFile = [&cancelled](std::string uniqueId, bool notifyRemote) -> QCoro::Task<void> {
            cancelled.push_back(uniqueId + (notifyRemote ? " remote" : " local"));
            co_return;
        };
        service->bindFiles(std::move(current));
    }

    const auto unsupported = storeLargeFile("large-none", size);
    // With no inventory hook the attempt ends with an exception, but the message stays pending and
    // can be tried again later.
    inventory = nullptr;
    expectTaskError<LargeFileUnsupportedException>(attempts().attemptPortableFile(unsupported),
                                                   "LargeFileUnsupportedException");
    EXPECT_EQ(statusOf(unsupported.uniqueId), MessageStatus::pending);

    const auto waiting = storeLargeFile("large-waiting", size);
    // The receiver has not decided yet. The wait is noted on the board and in the outbox record,
    // and the question is asked again after 3 seconds.
    inventory = answer(InventoryDecodeOptions{.awaitingAcceptance = true});
    EXPECT_EQ(attempt(waiting).status, MessageStatus::pending);
    EXPECT_TRUE(files().board().awaitingAcceptance(waiting.uniqueId));
    EXPECT_TRUE(file_keys::flag(*outboxRecord(waiting.uniqueId), file_keys::kFileAwaitingAcceptance));
    EXPECT_EQ(secondsToNextAttempt(waiting.uniqueId), 3);

    inventory = answer(InventoryDecodeOptions{});
    // The wait above put the next attempt 3 seconds ahead, so it has to be made due before the new
    // answer can be seen.
    dueNow(waiting.uniqueId);
    EXPECT_EQ(attempt(waiting).status, MessageStatus::sent);
    EXPECT_FALSE(files().board().awaitingAcceptance(waiting.uniqueId));
    // Once accepted, the mark is removed from the record, not set to false.
    EXPECT_FALSE(outboxRecord(waiting.uniqueId)->members().contains(file_keys::kFileAwaitingAcceptance));
    ASSERT_FALSE(streamed.empty());
    // A large file is streamed as a resume with the receiver's inventory, and its bytes are not
    // passed along in memory.
    EXPECT_TRUE(streamed.back().resumeVerified);
    EXPECT_TRUE(streamed.back().inventory.has_value());
    EXPECT_FALSE(streamed.back().bytes.has_value());

    const auto corrupt = storeLargeFile("large-corrupt", size);
    // An answer marked failed ends the file for good, and the board keeps the reason as an
    // integrity failure.
    inventory = answer(InventoryDecodeOptions{.failed = true});
    EXPECT_EQ(attempt(corrupt).status, MessageStatus::failed);
    EXPECT_TRUE(files().board().integrityFailed(corrupt.uniqueId));

    const auto stoppedFile = storeLargeFile("large-stopped", size);
    inventory = answer(InventoryDecodeOptions{.stopped = true});
    attempt(stoppedFile);
    // A file the receiver has stopped is cancelled on this side only: notifyRemote is false, so
    // the other side is not told what it already knows.
    EXPECT_EQ(cancelled, std::vector<std::string>{"large-stopped local"});

    // Known lack of support fails the message, unlike the absent inventory at the start of this
    // test, which left it pending.
    largeSupported = false;
    const auto refused = storeLargeFile("large-refused", size);
    EXPECT_EQ(attempt(refused).status, MessageStatus::failed);
}

TEST_F(PortableFileAttemptTest, AFileThatAlwaysFailsDoesNotHoldBackTheRestOfThePass) {
    const auto failing = storeFile("file-failing", documentBytes(100));
    // The step in time makes the failing file the older one, and the pass takes the older file
    // first. In the other order the test would show nothing about going on after a failure.
    advance(seconds(1));
    const auto later = storeFile("file-later", documentBytes(100));
    streamFailure = [&failing](const Message& message) -> std::exception_ptr {
        if (message.uniqueId == failing.uniqueId) return std::make_exception_ptr(DatabaseException("disk I/O error"));
        return nullptr;
    };
    run(service->resumeFileTransfers());
    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_EQ(streamed[0].message.uniqueId, failing.uniqueId);
    EXPECT_EQ(streamed[1].message.uniqueId, later.uniqueId);
    EXPECT_EQ(statusOf(later.uniqueId), MessageStatus::sent);
    // The log line has the file's id and the type of the exception, but not the exception's text.
    EXPECT_TRUE(logs.contains({LogLevel::warning, "File attempt failed for file-failing (DatabaseException)"}));
    // The next pass tries the failing file again; it does not stop there either.
    dueNow(failing.uniqueId);
    run(service->resumeFileTransfers());
    // The total rises from 2 to 3 because only the failing file was made due; the file already
    // sent is not streamed again.
    EXPECT_EQ(streamed.size(), 3u);
}

TEST_F(PortableFileAttemptTest, ALargeFileThatCannotBeResumedDoesNotHoldBackTheRestOfThePass) {
    // Refused at the consent check, before anything is scheduled: the file
    // stays due and is the oldest of every pass.
    inventory = nullptr;
    // Stored before the other file, so that each pass meets it first.
    const auto refused = storeLargeFile("large-refused", 33554433);
    advance(seconds(1));
    const auto later = storeFile("file-later", documentBytes(100));
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        streamed.clear();
        run(service->resumeFileTransfers());
        // The refused file never reaches the stream, so one entry for each pass means that the
        // pass went on to the later file.
        ASSERT_EQ(streamed.size(), 1u);
        EXPECT_EQ(streamed.front().message.uniqueId, later.uniqueId);
        EXPECT_EQ(statusOf(refused.uniqueId), MessageStatus::pending);
        // Nothing is scheduled for the refused file, so it is due again in the second pass, which
        // is the case that could hold the others back every time.
        EXPECT_FALSE(nextAttempt(refused.uniqueId).has_value());
        // The sent file's next attempt comes when it is still unacknowledged.
        dueNow(later.uniqueId);
        // Sent becomes pending again and the time is moved back, so the second pass also has a
        // file to deliver after the refused one.
        run(MessageRows(*database).updateMessageByUniqueId(later.uniqueId, MessageStatus::pending));
    }
    EXPECT_TRUE(
        logs.contains({LogLevel::warning, "File attempt failed for large-refused (LargeFileUnsupportedException)"}));
}

}  // namespace
}  // namespace ulvox::test
