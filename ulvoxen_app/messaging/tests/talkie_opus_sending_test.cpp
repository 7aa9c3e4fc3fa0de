// The sending of a push-to-talk Opus clip through a scripted repair lease:
// the packets of each missing range in runs of four, a clip the listener
// already holds, a listener that stops making progress, and every refusal
// before and during the transfer with its exact error.
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_archive.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/private_files.h"
#include "ulvoxen_app/transport_service/ports/talkie_opus_repair.h"
#include "ulvoxen_app/storage/files/file_history_gate.h"

namespace ulvox {
namespace {

using test::expectError;
using test::kMe;
using test::kTextPeer;
using test::runTask;

// The same id names the stored message, the transfer in every offer, the entry in the cancellation
// set and the message looked up after a transfer.
const std::string kSentClipId = "sent-clip-aaaaaaaaaaaaaa";

// What the listener answers to one offer: missing ranges, nothing missing,
// or a failure.
struct ScriptedAnswer {
    // Empty ranges with no failure mean that nothing is missing, so a default answer ends a
    // transfer as complete.
    std::vector<TalkieOpusRange> ranges;
    // Checked before the ranges, which are ignored when this is set.
    std::exception_ptr failure;
};

// Packet i is filled with the byte value i, so the packets of a short clip all differ. The sample
// count is passed on as given and not derived from the packets, so the caller keeps the two in
// step: the ordinary clips here use 320 samples a packet, such as 6400 for 20 packets.
Bytes sentArchive(std::size_t count, std::size_t packetBytes, std::int64_t samples) {
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < count; ++i) packets.emplace_back(packetBytes, static_cast<std::uint8_t>(i));
    return archiveTalkieOpus(std::span<const Bytes>(packets), 0, samples);
}

class TalkieOpusSendingTest : public test::PrivateTextTest {
protected:
    // The ports capture the fixture and read its fields on each call. A test can therefore change
    // the peer's permission, the script or the batch hook after binding, even in the middle of a
    // transfer.
    void SetUp() override {
        PrivateTextTest::SetUp();
        start();
        TalkieOpusSendingPorts ports;
        ports.filePeerAllowed = [this](const std::string&) { return peerAllowed; };
        ports.addPendingFile = [this](Message message) { tracked.push_back(message.uniqueId); };
        ports.borrowTalkieOpusRepair = [this](const std::string& peer, std::function<bool()> current) {
            // Counted before the lease is granted or withheld, so a request that gets no lease
            // still shows as one.
            ++borrowed;
            // Kept so that a test can ask, after the transfer has ended, whether the service still
            // regards the lease as current.
            leaseCurrent = std::move(current);
            if (!lend) return std::shared_ptr<TalkieOpusRepair>();
            auto repair = std::make_shared<TalkieOpusRepair>();
            repair->request = [this, peer](TalkieOpusOffer made) -> QCoro::Task<std::optional<TalkieOpusMissing>> {
                // Recorded before the script is read, so an offer answered by a failure is counted
                // too.
                offers.push_back(made);
                // An offer beyond the script fails here instead of reading the front of an empty
                // vector.
                if (answers.empty()) throw StateError("script ended");
                // Copied, because the erase on the next line destroys the element at the front.
                const ScriptedAnswer answer = answers.front();
                answers.erase(answers.begin());
                if (answer.failure) std::rethrow_exception(answer.failure);
                if (answer.ranges.empty()) co_return std::nullopt;
                // The transfer id and digest are echoed from the offer, so the ranges are the only
                // part of an answer that can disagree with it.
                co_return TalkieOpusMissing(made.transferId(), made.digest(), answer.ranges);
            };
            repair->send = [this](TalkieOpusPackets packets) -> QCoro::Task<void> {
                // A batch is kept as its first packet number and its packet count. It is recorded
                // before the hook runs, so a stop triggered by the hook still leaves this batch in
                // the list.
                batches.emplace_back(packets.first(), static_cast<std::int64_t>(packets.packets().size()));
                if (onBatch) onBatch();
                co_return;
            };
            return repair;
        };
        service->bindTalkieSending(std::move(ports));
    }

    // Saves the outgoing clip in the sending state and returns the same message for the transfer.
    // Tests of a failed transfer look for that state again in the repository.
    Message storedClip(const Bytes& archive) {
        Message message;
        message.uniqueId = kSentClipId;
        message.sent = true;
        message.fromDeviceId = kMe;
        message.toDeviceId = kTextPeer;
        message.messageType = MessageType::file;
        message.fileName = "talkie.opus";
        message.fileSize = static_cast<std::int64_t>(archive.size());
        message.ptt = true;
        message.status = MessageStatus::sending;
        message.dateTime = wallClock;
        EXPECT_TRUE(runTask(repository->saveMessage(message)).has_value());
        return message;
    }

    // Runs the transfer inside the peer's file history gate, which supplies the operation that
    // transmitTalkieOpus needs. Without a given digest, the hex SHA-256 of the archive is
    // expected, so the bytes count as unchanged.
    Message transmit(const Message& message, const Bytes& archive, std::optional<std::string> digest = std::nullopt) {
        const std::string expected = digest.value_or(hexEncode(crypto::sha256(archive)));
        return runTask(service->fileHistoryGate().run(
            kTextPeer, [this, message, archive, expected](FileHistoryOperation& operation) {
                return service->talkieSending().transmitTalkieOpus(message, archive, expected, operation);
            }));
    }

    bool lend = true;
    bool peerAllowed = true;
    int borrowed = 0;
    std::function<bool()> leaseCurrent;
    std::vector<ScriptedAnswer> answers;
    std::vector<TalkieOpusOffer> offers;
    std::vector<std::pair<std::int64_t, std::int64_t>> batches;
    std::vector<std::string> tracked;
    std::function<void()> onBatch;
};

TEST_F(TalkieOpusSendingTest, SendsEachMissingRangeInRunsOfFour) {
    const Bytes archive = sentArchive(20, 12, 20 * 320);
    const Message message = storedClip(archive);
    // The range of 10 packets from 7 covers 7 to 16 and splits into runs of 4, 4 and 2. Packet 19
    // is a range of its own and starts a new run. The empty second answer confirms the clip.
    answers = {{{{7, 10}, {19, 1}}, nullptr}, {}};
    const Message sent = transmit(message, archive);
    EXPECT_EQ(batches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{7, 4}, {11, 4}, {15, 2}, {19, 1}}));
    ASSERT_EQ(offers.size(), 2U);
    const TalkieOpusOffer& first = offers.front();
    EXPECT_EQ(first.transferId(), kSentClipId);
    EXPECT_EQ(first.archiveBytes(), static_cast<std::int64_t>(archive.size()));
    EXPECT_EQ(first.packetCount(), 20);
    EXPECT_EQ(first.samples(), 20 * 320);
    EXPECT_EQ(first.digest(), crypto::sha256(archive));
    EXPECT_EQ(sent.status, MessageStatus::sent);
    EXPECT_EQ(stored(kSentClipId)->status, MessageStatus::sent);
    EXPECT_EQ(tracked, std::vector<std::string>{kSentClipId});
    EXPECT_EQ(updated, std::vector<std::string>{kSentClipId + " sent"});
}

TEST_F(TalkieOpusSendingTest, AClipTheListenerHoldsBecomesSentWithoutPackets) {
    const Bytes archive = sentArchive(5, 12, 5 * 320);
    const Message message = storedClip(archive);
    // One answer with nothing missing, which is not the same as an empty script: that would fail
    // the first offer.
    answers = {{}};
    EXPECT_EQ(transmit(message, archive).status, MessageStatus::sent);
    EXPECT_TRUE(batches.empty());
    EXPECT_EQ(offers.size(), 1U);
}

TEST_F(TalkieOpusSendingTest, EndsAfterOneRoundWithoutProgress) {
    const Bytes archive = sentArchive(10, 12, 10 * 320);
    const Message message = storedClip(archive);
    // The listener first lacks packets 3 and 4, then asks for 3 again after both were sent. Two
    // missing packets have become one, yet the transfer ends without a second batch.
    answers = {{{{3, 2}}, nullptr}, {{{3, 1}}, nullptr}};
    expectError<FilePeerUnavailable>([&] { transmit(message, archive); }, "FilePeerUnavailable");
    EXPECT_EQ(batches, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, 2}}));
    // The failure reaches the caller as an exception, while the stored message keeps its sending
    // state.
    EXPECT_EQ(stored(kSentClipId)->status, MessageStatus::sending);
}

TEST_F(TalkieOpusSendingTest, RefusesBeforeSendingAnything) {
    struct Case {
        const char* name;
        Bytes archive;
        std::optional<std::string> digest;
        bool lend;
        std::function<void()> expect;
    };
    const Bytes fine = sentArchive(5, 12, 5 * 320);
    // 530 packets run past the longest clip of 169024 samples; 529 packets
    // of 500 bytes are past the largest archive.
    const Bytes tooLong = sentArchive(530, 1, 169345);
    // The packets alone take 529 * 500 = 264500 bytes, above the 262144 checked below. The sample
    // count stays at the longest clip, so only the size limit is passed.
    const Bytes tooLarge = sentArchive(529, 500, 169024);
    ASSERT_GT(tooLarge.size(), 262144U);
    const Case cases[] = {
        {"a clip past the longest", tooLong, std::nullopt, true,
         [&] {
             expectError<FormatError>([&] { transmit(storedClip(tooLong), tooLong); },
                                      "Talkie recording exceeds its limit");
         }},
        {"an archive past the largest", tooLarge, std::nullopt, true,
         [&] {
             expectError<FormatError>([&] { transmit(storedClip(tooLarge), tooLarge); }, "Invalid Opus final offer");
         }},
        {"bytes other than prepared", fine, std::string(64, '0'), true,
         [&] {
             expectError<FormatError>([&] { transmit(storedClip(fine), fine, std::string(64, '0')); },
                                      "Prepared Opus attachment changed");
         }},
        {"no lease", fine, std::nullopt, false,
         [&] { expectError<FilePeerUnavailable>([&] { transmit(storedClip(fine), fine); }, "FilePeerUnavailable"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case stores its clip under the same id, so the one before is removed first.
        runTask(repository->deleteMessage(kSentClipId));
        borrowed = 0;
        lend = c.lend;
        c.expect();
        // The three refusals over the clip's content come before a lease is requested. Only the
        // last case gets as far as asking for one, once, and receives null.
        EXPECT_EQ(borrowed, c.lend ? 0 : 1);
        EXPECT_TRUE(offers.empty());
        // A clip is not registered as a pending file when the transfer is refused this early.
        EXPECT_TRUE(tracked.empty());
    }
}

TEST_F(TalkieOpusSendingTest, EndsWhenTheListenerOrTheUserStopsIt) {
    // Twelve packets, numbered 0 to 11, make three runs of four. A stop after the first run
    // therefore leaves work undone, and a range of 3 from packet 10 reaches one past the end.
    const Bytes archive = sentArchive(12, 12, 12 * 320);
    struct Case {
        const char* name;
        std::vector<ScriptedAnswer> answers;
        std::function<void()> onBatch;
        std::function<void(const Message&)> expect;
    };
    const Case cases[] = {
        {"a busy listener",
         {{{}, std::make_exception_ptr(FileReceiverBusy())}},
         nullptr,
         [&](const Message& message) {
             // A busy listener keeps its own error type, whereas the timeout in the next case is
             // turned into FilePeerUnavailable.
             expectError<FileReceiverBusy>([&] { transmit(message, archive); }, "FileReceiverBusy");
         }},
        {"an answer that does not come",
         {{{}, std::make_exception_ptr(TimeoutError("Transfer control timed out"))}},
         nullptr,
         [&](const Message& message) {
             expectError<FilePeerUnavailable>([&] { transmit(message, archive); }, "FilePeerUnavailable");
         }},
        {"ranges past the clip",
         {{{{10, 3}}, nullptr}},
         nullptr,
         [&](const Message& message) {
             expectError<FormatError>([&] { transmit(message, archive); }, "Opus repair response differs from offer");
         }},
        {"the file stopped from the conversation",
         {{{{0, 12}}, nullptr}, {}},
         [&] { service->files().cancellations().insert(kSentClipId); },
         [&](const Message& message) {
             expectError<FilePeerUnavailable>([&] { transmit(message, archive); }, "FilePeerUnavailable");
             // The cancellation is entered during the first of three batches, and the second is
             // never sent.
             EXPECT_EQ(batches.size(), 1U);
         }},
        {"a peer that lost file permission",
         {{{{0, 12}}, nullptr}, {}},
         [&] { peerAllowed = false; },
         [&](const Message& message) {
             expectError<FilePeerUnavailable>([&] { transmit(message, archive); }, "FilePeerUnavailable");
             // The lease's check follows the permission as it is now, not as it was when the lease
             // was borrowed.
             EXPECT_FALSE(leaseCurrent());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        runTask(repository->deleteMessage(kSentClipId));
        // The fourth case leaves the clip's id in this set, and the next case uses the same id.
        service->files().cancellations().clear();
        peerAllowed = true;
        batches.clear();
        answers = c.answers;
        onBatch = c.onBatch;
        const Message message = storedClip(archive);
        c.expect(message);
        EXPECT_EQ(stored(kSentClipId)->status, MessageStatus::sending);
    }
}

}  // namespace
}  // namespace ulvox
