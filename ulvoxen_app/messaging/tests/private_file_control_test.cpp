// The control side of private files on the message service, over the real
// history, attachment store and large-file inbox, with the transport's file
// entries and the sibling file companions faked: cancels in both
// directions, the peer's stop, large-file consent on both ends and the
// inventories of incoming files.
#include "ulvoxen_app/messaging/files/private_file_control.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "private_file_road_fixture.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/file_control_binding.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/private_outbox.h"
#include "ulvoxen_app/files/transfer/incoming/large_file_inbox.h"
#include "ulvoxen_app/files/transfer/incoming/private_incoming_files.h"
#include "ulvoxen_app/transport_service/core/transport_transfer_control.h"

namespace ulvox {
namespace {

using test::kLarge;
using test::kOwn;
using test::kSender;
using test::PrivateFileRoadTest;

using FileControlTest = PrivateFileRoadTest;

// Cancelling takes just an id, so whether a file may still be cancelled has to be read from the
// stored message. Each row changes one property of an otherwise cancellable file. The refusal is
// silent: run() would pass an error on, and none is expected here.
TEST_F(FileControlTest, FilesPastSendingOrNotFilesAreNeverCancelled) {
    struct Case {
        const char* name;
        std::function<void(Message&)> change;
    };
    const std::vector<Case> cases{
        {"delivered", [](Message& message) { message.isDelivered = true; }},
        {"read", [](Message& message) { message.isRead = true; }},
        {"a text", [](Message& message) { message.messageType = MessageType::text; }},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The counter gives the cases the ids out1, out2 and out3, because they share one history
        // and must not touch each other's rows.
        auto message = outgoingFile("out" + std::to_string(++index), 1000);
        item.change(message);
        store(message);
        run(service->cancelFile(message.uniqueId));
        EXPECT_NE(statusOf(message.uniqueId), MessageStatus::cancelled);
    }
    // History kept after a contact went is never cancelled either.
    store(outgoingFile("kept", 1000));
    // The flag is set in the row after storing, so this file is an ordinary outgoing one apart
    // from historyOnly.
    m_database->database().prepare("UPDATE messages SET historyOnly = 1 WHERE uniqueId = 'kept'").run();
    run(service->cancelFile("kept"));
    EXPECT_NE(statusOf("kept"), MessageStatus::cancelled);
    // Checked once for all four files: a notice sent for any of them would still be in this list.
    EXPECT_TRUE(transportCalls.empty());
}

// The first cancel is held inside its transport notice while a second one arrives for the same id.
// The second has to join the running cancel instead of sending its own notice, and both end
// together.
TEST_F(FileControlTest, TwoCancelsOfOneFileSendOneNotice) {
    const auto message = outgoingFile("out", 1000);
    store(message);
    service->files().board().begin("out", MessageStatus::sending);
    // A new result is incomplete, so the faked notice hangs on it until complete() is called
    // below. It has to be in place before the first cancel starts.
    cancelGate = SharedResult<void>();
    // Both cancels are started without being waited for. Running the first to its end here would
    // block, since the gate opens only further down.
    auto first = SharedResult<void>::fromTask(service->cancelFile("out"));
    auto second = SharedResult<void>::fromTask(service->cancelFile("out"));
    run(waitFor(cancelStarted));
    // Reads queue behind the second cancel's, which then waits for the first.
    static_cast<void>(statusOf("out"));
    // Gives the second cancel the chance to get as far as it can. Without this, it could look
    // unfinished merely because it had not begun.
    settle();
    EXPECT_FALSE(first.isFinished());
    EXPECT_FALSE(second.isFinished());
    cancelGate.complete();
    run(waitFor(first));
    run(waitFor(second));
    EXPECT_EQ(transportCalls, (std::vector<std::string>{"cancel device-peer out"}));
    EXPECT_EQ(statusOf("out"), MessageStatus::cancelled);
    // A cancelled outgoing file keeps its board entry with the new status, unlike an incoming one,
    // whose entry is removed.
    EXPECT_EQ(service->files().board().find("out")->status, MessageStatus::cancelled);
    // The entry that lets a second cancel find the first must go once the work ends.
    EXPECT_EQ(service->fileControl().cancellationsInProgress(), 0u);
    // The exact list checks order and number: the running attempt is cancelled before the file is
    // retired, and the joined cancel repeats neither step.
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"cancelAttempt out", "retire out"}));
}

// The local cancel does not depend on the peer hearing of it. The error is passed to the caller,
// yet the message is already marked and the in-progress entry is released on this path too.
TEST_F(FileControlTest, AFailedNoticeStillCancelsLocallyAndReachesTheCaller) {
    store(outgoingFile("out", 1000));
    cancelFails = true;
    test::expectTaskError<StateError>(service->cancelFile("out"), "link gone");
    EXPECT_EQ(statusOf("out"), MessageStatus::cancelled);
    EXPECT_EQ(service->fileControl().cancellationsInProgress(), 0u);
}

TEST_F(FileControlTest, CancellingAnIncomingFileDropsItsRowAndTellsTheSender) {
    const auto message = incomingFile("in", 20000);
    store(message);
    // A partly received file has a row of its own beside the message. The cancel must remove that
    // row and keep the message, marked as cancelled.
    run(incoming().beginIncomingFile("in", kSender, 20000));
    service->files().board().begin("in", MessageStatus::downloading);
    run(service->cancelFile("in"));
    EXPECT_EQ(statusOf("in"), MessageStatus::cancelled);
    EXPECT_FALSE(run(incoming().incomingFile("in")).has_value());
    EXPECT_EQ(service->files().board().find("in"), nullptr);
    EXPECT_EQ(transportCalls, (std::vector<std::string>{"cancel device-sender in"}));
    // The order is part of the expectation: the assembler is dropped first, then the sender's
    // talkie is closed and its deferred work stopped.
    EXPECT_EQ(hookCalls, (std::vector<std::string>{"dropAssembler in", "closeTalkie in device-sender",
                                                   "stopDeferred device-sender in"}));
    // Without notifying, nothing is sent.
    store(incomingFile("quiet", 20000));
    // The first cancel's notice is still in the list and would make the empty check below fail.
    transportCalls.clear();
    // This file has neither a receiving row nor a board entry, so the cancel must also manage with
    // the message alone.
    run(service->cancelFile("quiet", false));
    EXPECT_EQ(statusOf("quiet"), MessageStatus::cancelled);
    EXPECT_TRUE(transportCalls.empty());
}

// For a file sent from here, the peer asking for the stop must be the one it is addressed to. Here
// kSender names a file that goes to device-other, which is an error and leaves the file as it was.
TEST_F(FileControlTest, APeerStopsOnlyWhatItSendsOrReceives) {
    store(outgoingFile("toOther", 1000, "device-other"));
    test::expectTaskError<StateError>(service->fileControl().stopFileFromPeer(kSender, "toOther"),
                                      "Invalid file stop peer");
    EXPECT_NE(statusOf("toOther"), MessageStatus::cancelled);

    // An id that names nothing yet is remembered as stopped for this peer.
    run(service->fileControl().stopFileFromPeer(kSender, "unknown"));
    // The mark is looked up by id, peer and time together, so the stop is tied to the peer that
    // asked for it.
    EXPECT_TRUE(run(incoming().wasIncomingFileStopped("unknown", kSender, protocolNow)));

    // The addressee's stop cancels the sent file without a notice back.
    store(outgoingFile("toSender", 1000, kSender));
    run(service->fileControl().stopFileFromPeer(kSender, "toSender"));
    EXPECT_EQ(statusOf("toSender"), MessageStatus::cancelled);
    // Covers all three stops so far: the refused one, the unknown id and the accepted one.
    EXPECT_TRUE(transportCalls.empty());

    // A stale caller changes nothing.
    store(outgoingFile("stale", 1000, kSender));
    // The peer is the right addressee here, so the callback returning false is the sole reason for
    // refusal. It has its own error type, distinct from the wrong peer's StateError.
    test::expectTaskError<MessageAdmissionCancelled>(
        service->fileControl().stopFileFromPeer(kSender, "stale", [] { return false; }), "MessageAdmissionCancelled");
    EXPECT_NE(statusOf("stale"), MessageStatus::cancelled);
}

// The notice means the receiver has agreed to take a large file. Where it applies, the wait is
// lifted in the outbox record and on the board, and sending to that peer resumes. Otherwise both
// stay as they were and no error is raised.
TEST_F(FileControlTest, AReadyNoticeResumesOnlyAnOpenLargeFileToThatPeer) {
    struct Case {
        const char* name;
        std::int64_t size;
        std::function<void(Message&)> change;
        bool resumes;
    };
    // The limit itself does not count as large: 33,554,432 bytes is 32 * 1024 * 1024, and a file
    // of that size is not resumed. The next three rows each break one other condition, and the
    // last breaks none.
    const std::vector<Case> cases{
        {"exactly 32 MiB", 33'554'432, [](Message&) {}, false},
        {"delivered", kLarge, [](Message& message) { message.isDelivered = true; }, false},
        {"cancelled", kLarge, [](Message& message) { message.status = MessageStatus::cancelled; }, false},
        {"to another peer", kLarge, [](Message& message) { message.toDeviceId = "device-other"; }, false},
        {"open", kLarge, [](Message&) {}, true},
    };
    int index = 0;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Hook calls pile up over the loop, and the check at its end compares the whole list.
        hookCalls.clear();
        auto message = outgoingFile("large" + std::to_string(++index), item.size, kSender);
        item.change(message);
        store(message);
        // Two fields describe the wait and must go on a resume. The third is unrelated and must
        // survive, which shows that fields are removed one by one and the record is not thrown
        // away.
        PrivateOutboxRecord record;
        record.setFlag("fileAwaitingAcceptance", true);
        record.setText("fileNextAttempt", "2024-05-01T12:31:00.000Z");
        record.setText("keep", "yes");
        run(outbox().write(message.uniqueId, record));
        // The wait is held in two places, the stored record and the board, so both are set up and
        // both are checked.
        service->files().board().setAwaitingAcceptance(message.uniqueId, true);

        run(service->fileControl().largeFileReadyFromPeer(kSender, message.uniqueId, [] { return true; }));
        const auto stored = run(outbox().record(message.uniqueId));
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->members().contains("fileAwaitingAcceptance"), !item.resumes);
        EXPECT_EQ(stored->members().contains("fileNextAttempt"), !item.resumes);
        EXPECT_TRUE(stored->members().contains("keep"));
        EXPECT_EQ(service->files().board().awaitingAcceptance(message.uniqueId), !item.resumes);
        EXPECT_EQ(hookCalls,
                  item.resumes ? std::vector<std::string>{"resume device-sender"} : std::vector<std::string>{});
    }
}

TEST_F(FileControlTest, TheIncomingSideReceivesThroughTheFileControlsLargeFileInbox) {
    // One inbox, so an acceptance here is what the incoming side sees.
    EXPECT_EQ(&service->incomingFiles().largeInbox(), &inbox());
    const auto message = incomingFile("shared", kLarge);
    store(message);
    // The offer goes in through the incoming side and is accepted through the service. With two
    // separate inboxes the acceptance would not find it.
    run(service->incomingFiles().largeInbox().offer(message));
    // at() throws for an id that is not listed, so this tells an open offer, listed as false, from
    // no offer at all.
    EXPECT_FALSE(service->files().acceptedLargeFiles().at("shared")) << "an open offer is listed as not accepted";
    run(service->acceptLargeFile("shared"));
    EXPECT_TRUE(service->files().acceptedLargeFiles().at("shared"));
}

TEST_F(FileControlTest, TheUserAcceptsOnlyAnOpenOfferFromAnAllowedPeer) {
    const auto message = incomingFile("big", kLarge);
    store(message);
    run(inbox().offer(message));

    // With no peer allowed, a real offer fails with the same error as an unknown id, so the caller
    // cannot tell the two apart.
    allowedPeers.clear();
    test::expectTaskError<StateError>(service->acceptLargeFile("big"), "Disk offer unavailable");
    test::expectTaskError<StateError>(service->acceptLargeFile("missing"), "Disk offer unavailable");
    // The refusal leaves the offer open, which is why the same offer can be accepted below once
    // the peer is allowed.
    EXPECT_FALSE(service->files().acceptedLargeFiles().at("big"));

    allowedPeers.insert(kSender);
    // Unlike a failed cancel notice, a failed ready notice is not passed to the caller: run()
    // would throw here if it were.
    readyFails = true;
    run(service->acceptLargeFile("big"));
    EXPECT_TRUE(service->files().acceptedLargeFiles().at("big"));
    // The notice failed; the consent stands, and the inventory says so.
    EXPECT_EQ(transportCalls, (std::vector<std::string>{"ready device-sender big"}));
    const auto inventory =
        run(service->fileControl().incomingFileInventory(*message.fileHash, "big", kOwn, kSender, kLarge));
    EXPECT_FALSE(inventory.awaitingAcceptance());
}

// Each call changes one argument from the valid one at the end: hash, id, addressee, sender, size.
// The peer and addressee errors share one text, and the hash and size errors another.
TEST_F(FileControlTest, LargeInventoriesCheckThePeerTheAddresseeAndTheOffer) {
    const auto message = incomingFile("big", kLarge);
    store(message);
    run(inbox().offer(message));
    auto& control = service->fileControl();
    const std::string hash = *message.fileHash;

    allowedPeers.clear();
    test::expectTaskError<StateError>(control.incomingFileInventory(hash, "big", kOwn, kSender, kLarge),
                                      "Disk transfers unavailable");
    allowedPeers.insert(kSender);
    test::expectTaskError<StateError>(control.incomingFileInventory(hash, "big", "device-other", kSender, kLarge),
                                      "Disk transfers unavailable");
    // The hash has the usual 64 hex digits, so it is refused for not matching the offer and not
    // for its form.
    test::expectTaskError<StateError>(control.incomingFileInventory(std::string(64, 'f'), "big", kOwn, kSender, kLarge),
                                      "Disk offer unavailable");
    test::expectTaskError<StateError>(control.incomingFileInventory(hash, "big", kOwn, kSender, kLarge + 1),
                                      "Disk offer unavailable");

    // An offer not yet accepted answers pending from the inbox.
    const auto pending = run(control.incomingFileInventory(hash, "big", kOwn, kSender, kLarge));
    EXPECT_TRUE(pending.awaitingAcceptance());
    // The block size follows from the file size alone, so it can be answered before consent and
    // before any data has come in.
    EXPECT_EQ(pending.blockBytes(), FileTransferLayout(kLarge).blockSize());
}

// Neither file is offered to the inbox, so the answers can come only from the stored messages.
TEST_F(FileControlTest, FinishedAndCancelledLargeFilesAnswerFromTheirMessage) {
    const FileTransferLayout layout(kLarge);
    auto done = incomingFile("done", kLarge);
    // Nothing here creates this path. The full inventory rests on the message's path and status,
    // not on reading the file.
    done.filePath = "/somewhere/done.bin";
    done.status = MessageStatus::delivered;
    store(done);
    auto stopped = incomingFile("stopped", kLarge);
    stopped.status = MessageStatus::cancelled;
    store(stopped);

    const auto full = run(service->fileControl().incomingFileInventory(*done.fileHash, "done", kOwn, kSender, kLarge));
    EXPECT_TRUE(full.complete());
    EXPECT_FALSE(full.stopped());
    EXPECT_EQ(full.blockBytes(), layout.blockSize());
    EXPECT_EQ(full.unitCount(), layout.blockCount());

    const auto none =
        run(service->fileControl().incomingFileInventory(*stopped.fileHash, "stopped", kOwn, kSender, kLarge));
    EXPECT_TRUE(none.stopped());
    // Equal begin and end mean that no offsets are listed: a stopped file reports nothing as held.
    EXPECT_EQ(none.heldOffsets().begin(), none.heldOffsets().end());
}

// This is the largest size still treated as small. Such a file is counted in chunks of
// kFileChunkBytes instead of the layout's blocks.
TEST_F(FileControlTest, ASmallInventoryComesFromTheHistory) {
    const auto message = incomingFile("small", 33'554'432);
    store(message);
    run(incoming().beginIncomingFile("small", kSender, 33'554'432, *message.fileHash));
    // The list of allowed peers guards large files; a small inventory must be answered without it.
    allowedPeers.clear();
    const auto inventory =
        run(service->fileControl().incomingFileInventory(*message.fileHash, "small", kOwn, kSender, 33'554'432));
    EXPECT_EQ(inventory.blockBytes(), kFileChunkBytes);
    EXPECT_FALSE(inventory.complete());
}

TEST_F(FileControlTest, FileStepsRefuseBadIdentifiers) {
    for (const std::string& uniqueId : {std::string(), std::string(129, 'x')}) {
        // The error has to come from the call itself. The returned task is discarded, so an error
        // kept inside it would go unnoticed and the check would fail.
        test::expectError<FormatError>(
            [&] { static_cast<void>(service->fileControl().serializeFile(uniqueId, [] { return noWork(); })); },
            "Invalid attachment identifier");
    }
}

// Both the id and the file name come with the message, so neither may steer a deletion to a path
// outside the attachment folder.
TEST_F(FileControlTest, HostileNamesNeverReachOutsideTheOwnedFolder) {
    // A file beside the attachment folder that a name could point at.
    const std::string outside = (std::filesystem::path(directory()).parent_path() / "victim.bin").string();
    // Also creates the parent folder, without which the file beside it could not be written.
    std::filesystem::create_directories(directory());
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // first case runs.
    std::ofstream(outside) << "keep";
    struct Case {
        const char* name;
        std::string uniqueId;
        std::string fileName;
    };
    // In the last row the length of 15 counts 10 characters, the NUL and 4 more. Without it the
    // string would end at the NUL. A C file call given the whole name would stop there and see
    // victim.bin.
    const std::vector<Case> cases{
        {"climbing name", "hostile1", "../victim.bin"},
        {"absolute name", "hostile2", outside},
        {"climbing id", "../victim.bin", "plain.bin"},
        {"name with NUL", "hostile3", std::string("victim.bin\0tail", 15)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The size makes it a large file, so that the inbox handles the name first and the cancel
        // follows.
        auto message = incomingFile(item.uniqueId, kLarge);
        message.fileName = item.fileName;
        store(message);
        // The offer may refuse such a name; a cancel must not follow it.
        try {
            run(inbox().offer(message));
        } catch (const std::exception&) {
        }
        // An error is as acceptable as a quiet cancel; what counts is that the outside file is
        // still there after each case.
        try {
            run(service->cancelFile(item.uniqueId));
        } catch (const std::exception&) {
        }
        EXPECT_TRUE(std::filesystem::exists(outside));
    }
}

// Requests go in as the peer would send them, by command name and value map, and pass through the
// transfer control and the file side to the real service.
TEST_F(FileControlTest, TheTransferControlAsksThisServiceAboutFiles) {
    transport::TransportTransferControl::Hooks hooks;
    hooks.closed = [] { return false; };
    hooks.accountId = [] { return std::string(kOwn); };
    // The service is fetched through a callback when it is needed, not handed over once.
    const auto side = std::make_shared<MessageServiceFileSide>([this] { return service; });
    hooks.files = [side]() -> std::shared_ptr<transport::TransportFileSide> { return side; };
    // The hooks are moved in, so they must all be set before this line. The side stays usable
    // afterwards because the hook holds its own shared pointer.
    transport::TransportTransferControl control(std::move(hooks));

    // The peer stops the file it sends.
    store(incomingFile("in", 20000));
    run(incoming().beginIncomingFile("in", kSender, 20000));
    // A successful stop is answered with an empty map, which is not the same as no answer.
    EXPECT_EQ(run(control.handle(kSender, "fileCancel", ValueMap{{"uniqueId", "in"}}, {})), ValueMap{});
    EXPECT_EQ(statusOf("in"), MessageStatus::cancelled);

    // The sender of a large offer learns that it waits for consent.
    const auto large = incomingFile("big", kLarge);
    store(large);
    run(inbox().offer(large));
    const auto answer =
        run(control.handle(kSender, "fileInventory",
                           ValueMap{{"uniqueId", "big"}, {"fileSize", kLarge}, {"fileHash", *large.fileHash}}, {}));
    ASSERT_TRUE(answer.has_value());
    // The sender gets a normal answer marked as pending, with the block size already in it, and
    // not an error.
    EXPECT_TRUE(answer->get("filePending").isTrue());
    EXPECT_EQ(*answer->get("fileBlockBytes").integer(), FileTransferLayout(kLarge).blockSize());

    // A peer that may not exchange files is told nothing.
    allowedPeers.clear();
    // The offer is still open and the request is unchanged; just the permission is gone. The error
    // that a direct inventory call raises becomes an empty map here, so the peer does not learn
    // that the offer exists.
    EXPECT_EQ(
        run(control.handle(kSender, "fileInventory",
                           ValueMap{{"uniqueId", "big"}, {"fileSize", kLarge}, {"fileHash", *large.fileHash}}, {})),
        ValueMap{});
    EXPECT_FALSE(side->erasingFileHistory());
    run(control.close());
}

}  // namespace
}  // namespace ulvox
