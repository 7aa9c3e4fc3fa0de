// Reactions, quotes and translation packs of private conversations: one
// reaction send per message at a time, the targets a reaction may not
// reach, erasures that wait for a reaction and cancel it, the quote targets
// of a conversation, and how a received translation pack is read.
#include "ulvoxen_app/messaging/private_side_records.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/files/byte_stream.h"
#include "ulvoxen_app/storage/history/message_rows.h"

namespace ulvox {
namespace {

using test::kMe;
using test::kTextPeer;

// The text expected with each refusal. The callers learn that the work was refused, but not for
// which of the reasons.
const char* const kRefused = "MessageAdmissionCancelled";

// Sends reactions and, while a hold is set, waits for it; a cancellable
// send ends at once when its work is cancelled.
class FakeReactionChannel final : public PrivateReactionChannel {
public:
    bool isOpen() const override { return open; }
    // A refused admission throws before anything is recorded, so sent lists only reactions that
    // reached the wire. delivered is raised after the wait and therefore leaves out sends that
    // were cancelled on it.
    QCoro::Task<void> send(PrivateReaction reaction, AdmissionCheck admission, CancellationToken cancelled) override {
        if (!admission()) throw MessageAdmissionCancelled();
        sent.push_back(reaction);
        if (hold) {
            // The send waits on its own copy, so a test can reset hold for later sends while this
            // one is still held.
            const SharedResult<void> gate = *hold;
            if (cancellable) {
                // When the token is cancelled, this wait ends with an exception and the count
                // below is skipped. The other branch ignores the token and waits for the gate
                // regardless.
                co_await gate.wait(cancelled);
            } else {
                co_await gate;
            }
        }
        ++delivered;
    }

    bool open = true;
    bool cancellable = true;
    std::optional<SharedResult<void>> hold;
    std::vector<PrivateReaction> sent;
    int delivered = 0;
};

// The transport's answers about deferred texts.
class DeferredAnswers final : public MessageTransportEntries {
public:
    QCoro::Task<bool> isDeferredTextExpired(std::string uniqueId) override { co_return expired.contains(uniqueId); }
    // Counts how often a lifetime is captured. The returned check looks into lapsed when it is
    // asked, not when it is captured, and it points back to this object, which has to outlive it.
    QCoro::Task<std::function<bool()>> captureDeferredTextLifetime(std::string uniqueId) override {
        ++captures;
        co_return std::function<bool()>([this, uniqueId] { return !lapsed.contains(uniqueId); });
    }

    std::set<std::string> expired;
    std::set<std::string> lapsed;
    int captures = 0;
};

// A stored pack of a given size, read at once or through a reader that may
// come up short at one piece.
class PackAttachments final : public test::UnusedAttachmentStore {
public:
    class Reader final : public AttachmentReader {
    public:
        explicit Reader(PackAttachments& store) : m_store(store) {}
        QCoro::Task<Bytes> read(std::int64_t start, std::int64_t end) override {
            // The piece is recorded before the test for a short one, so pieces.size() is the
            // number of the current piece counted from one. With shortPiece at 3, the third read
            // returns one byte fewer than asked for.
            m_store.pieces.push_back(end - start);
            const bool shortened = m_store.shortPiece && m_store.pieces.size() == *m_store.shortPiece;
            co_return Bytes(static_cast<std::size_t>(end - start - (shortened ? 1 : 0)), 0x5a);
        }
        QCoro::Task<void> close() override {
            ++m_store.closedReaders;
            co_return;
        }

    private:
        PackAttachments& m_store;
    };

    // Both ways of reading record the path first, so an empty paths list proves that the store was
    // not asked for content at all.
    QCoro::Task<Bytes> read(std::string path) override {
        paths.push_back(path);
        ++wholeReads;
        co_return Bytes(static_cast<std::size_t>(size), 0x5a);
    }
    QCoro::Task<std::shared_ptr<AttachmentReader>> openReader(std::string path) override {
        paths.push_back(path);
        // The reader keeps a reference to this store and reports its pieces and its closing there,
        // so the store has to outlive it.
        co_return std::make_shared<Reader>(*this);
    }

    std::int64_t size = 0;
    std::optional<std::size_t> shortPiece;
    std::vector<std::string> paths;
    std::vector<std::int64_t> pieces;
    int wholeReads = 0;
    int closedReaders = 0;
};

class PrivateSideRecordsTest : public test::PrivateTextTest {
protected:
    void SetUp() override {
        PrivateTextTest::SetUp();
        preferences = std::make_shared<test::MemoryPreferencesStore>();
        // Stored before reload(), which brings it into the preferences, and before the community
        // service is created on them and becomes ready.
        preferences->stored[kCommunityTermsKey] = std::int64_t{3};
        run(preferences->reload());
        community = services.registerService(std::make_shared<CommunityPolicyService>(*preferences, nullptr));
        run(test::awaitResult(community->ready()));
        blacklist = services.registerService(std::make_shared<BlacklistService>(services));
        // Set before start(), so the transport is in place once the service runs. The lambda holds
        // its own shared pointer, and the tests change the answers through the member deferred.
        prepareDependencies = [this](PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [answers = deferred] { return answers; };
        };
        translationPeers = true;
        start();
        PrivateSideRecordPorts ports;
        // A null pointer is the answer for a peer without a channel. withChannel is read on each
        // call, so a test can take the channel away after the binding.
        ports.privateReactionChannel = [this](const std::string& peer) {
            return peer == kTextPeer && withChannel ? channel : nullptr;
        };
        ports.isAuthorizedContact = [this](const std::string& peer) { return authorized.contains(peer); };
        ports.attachments = attachments;
        service->bindSideRecords(std::move(ports));
    }

    // A text between this device and the peer, stored as given.
    Message storeText(const std::string& uniqueId, bool sent, bool delivered = false) {
        Message message;
        message.sent = sent;
        message.fromDeviceId = sent ? kMe : kTextPeer;
        message.toDeviceId = sent ? kTextPeer : kMe;
        message.fromDisplayName = sent ? "Me" : "Peer";
        message.toDisplayName = sent ? "Peer" : "Me";
        message.message = "hello " + uniqueId;
        message.uniqueId = uniqueId;
        message.messageType = MessageType::text;
        // A received text is decrypted, an own one sent or delivered. The difference between the
        // last two decides whether its deferred lifetime is captured.
        message.status = sent ? (delivered ? MessageStatus::delivered : MessageStatus::sent) : MessageStatus::decrypted;
        message.isDelivered = delivered;
        message.dateTime = wallClock;
        // Normalized before the insert, so the message returned to the test and the stored row
        // agree.
        message.normalize();
        run(MessageRows(*database).insertMessage(message, {}));
        return message;
    }

    // A translation pack the peer sent to this device.
    Message storePack(const std::string& uniqueId, std::int64_t size, MessageStatus status = MessageStatus::delivered) {
        Message message;
        message.fromDeviceId = kTextPeer;
        message.toDeviceId = kMe;
        message.fromDisplayName = "Peer";
        message.toDisplayName = "Me";
        message.uniqueId = uniqueId;
        message.messageType = MessageType::file;
        message.status = status;
        message.fileName = "de.ulvpack";
        message.filePath = "/attachments/" + uniqueId + ".ulvpack";
        message.fileSize = size;
        message.fileHash = "1f2e3d";
        message.dateTime = wallClock;
        message.normalize();
        run(MessageRows(*database).insertMessage(message, {}));
        // The fake store has a single size for all paths, so the pack stored last decides how many
        // bytes are read. It matches the fileSize of that message.
        attachments->size = size;
        return message;
    }

    // The chunk sizes a consumer of the pack saw.
    std::vector<std::size_t> readPack(const Message& message) {
        std::vector<std::size_t> chunks;
        // The consumer reads until next() gives no chunk, which marks the end of the stream. It
        // writes to the local vector by reference, which holds because run() below waits for the
        // whole reading and passes an error on to the caller.
        TranslationPackConsumer consume = [&chunks](ByteStream& stream, AdmissionCheck mayRead) -> QCoro::Task<void> {
            EXPECT_TRUE(mayRead());
            while (true) {
                auto next = stream.next();
                const auto chunk = co_await std::move(next);
                if (!chunk) break;
                chunks.push_back(chunk->size());
            }
        };
        run(service->withReceivedTranslationPack(
            message, [] { return true; }, consume));
        return chunks;
    }

    // A plain function that hands the arguments on and returns the task of the service, so its
    // reference parameters are not kept across a suspension here.
    QCoro::Task<void> react(
        const std::string& target, PrivateReactionChoice choice = PrivateReactionChoice::heart,
        AdmissionCheck canAdmit = [] { return true; }) {
        return service->sendPrivateReaction(kTextPeer, target, choice, std::move(canAdmit));
    }

    // value() throws when the message is not stored, so a missing row fails the test and cannot
    // pass as a message without reactions.
    PrivateReactionChoices reactionsOf(const std::string& uniqueId) {
        return stored(uniqueId).value().privateReactions;
    }

    // Turns the event loop until `done` holds; the limit only catches a hang.
    static void spinUntil(const std::function<bool()>& done) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!done() && elapsed.elapsed() < 10000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        ASSERT_TRUE(done());
    }

    std::shared_ptr<test::MemoryPreferencesStore> preferences;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<DeferredAnswers> deferred = std::make_shared<DeferredAnswers>();
    std::shared_ptr<FakeReactionChannel> channel = std::make_shared<FakeReactionChannel>();
    std::shared_ptr<PackAttachments> attachments = std::make_shared<PackAttachments>();
    bool withChannel = true;
    std::set<std::string> authorized;
};

// The revision goes up by one for each reaction to the same message, 1 and then 2. The stored
// choices hold one entry per device, so the laugh replaces the thumbs up.
TEST_F(PrivateSideRecordsTest, ASentReactionIsStoredWithItsReservedRevision) {
    storeText("m1", false);
    run(react("m1", PrivateReactionChoice::thumbsUp));
    run(react("m1", PrivateReactionChoice::laugh));
    ASSERT_EQ(channel->sent.size(), 2u);
    EXPECT_EQ(channel->sent[0], (PrivateReaction{"m1", 1, PrivateReactionChoice::thumbsUp}));
    EXPECT_EQ(channel->sent[1], (PrivateReaction{"m1", 2, PrivateReactionChoice::laugh}));
    EXPECT_EQ(reactionsOf("m1"), (PrivateReactionChoices{{kMe, PrivateReactionChoice::laugh}}));
    EXPECT_EQ(service->sideRecords().reactionWorksInFlight(), 0u);
}

TEST_F(PrivateSideRecordsTest, ASecondSendForTheSameMessageInFlightIsRefused) {
    storeText("m1", false);
    storeText("m2", false);
    SharedResult<void> wire;
    channel->hold = wire;
    const auto first = SharedResult<void>::fromTask(react("m1", PrivateReactionChoice::thumbsUp));
    // The second send must not start before the first has reached the wire, or the test would not
    // show a conflict.
    ASSERT_NO_FATAL_FAILURE(spinUntil([&] { return channel->sent.size() == 1; }));
    test::expectTaskError<MessageAdmissionCancelled>(react("m1", PrivateReactionChoice::sad), kRefused);
    // The refused reaction never reached the channel: the count is still the one of the first
    // send.
    EXPECT_EQ(channel->sent.size(), 1u);
    // Another message of the same conversation is not held back.
    channel->hold.reset();
    run(react("m2"));
    wire.complete();
    run(test::awaitResult(first));
    EXPECT_EQ(reactionsOf("m1"), (PrivateReactionChoices{{kMe, PrivateReactionChoice::thumbsUp}}));
    // Once the first ended, the next goes through.
    run(react("m1", PrivateReactionChoice::sad));
    EXPECT_EQ(reactionsOf("m1"), (PrivateReactionChoices{{kMe, PrivateReactionChoice::sad}}));
}

// Each case stores a message of its own and spoils one condition. The refusal is the same in all
// of them, and nothing may have reached the channel.
TEST_F(PrivateSideRecordsTest, ReactionsToTargetsThatMayNotBeReachedAreRefused) {
    struct Case {
        const char* name;
        std::function<std::string()> arrange;
    };
    const std::vector<Case> cases = {
        {"hidden by the community policy",
         [this] {
             storeText("hidden", false);
             community->hiddenContent = std::vector<std::string>{"hidden"};
             return std::string("hidden");
         }},
        {"from a blocked sender",
         [this] {
             storeText("blocked", false);
             blacklist->blockedIds = std::vector<std::string>{kTextPeer};
             return std::string("blocked");
         }},
        {"an own deferred text whose lifetime ran out",
         [this] {
             storeText("lapsed", true);
             // Only the captured lifetime check fails here, since the text is not listed as
             // expired. The next case is the reverse: the transport reports the text as expired.
             deferred->lapsed.insert("lapsed");
             return std::string("lapsed");
         }},
        {"an expired deferred text",
         [this] {
             storeText("expired", true);
             deferred->expired.insert("expired");
             return std::string("expired");
         }},
        {"a message not stored", [] { return std::string("missing"); }},
        {"without a reaction channel",
         [this] {
             storeText("unreachable", false);
             withChannel = false;
             return std::string("unreachable");
         }},
        {"over a closed channel",
         [this] {
             storeText("closed", false);
             channel->open = false;
             return std::string("closed");
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string target = item.arrange();
        test::expectTaskError<MessageAdmissionCancelled>(react(target), kRefused);
        EXPECT_TRUE(channel->sent.empty());
        // Puts back what a case may have changed, so the next one is refused for its own reason.
        // The deferred sets can stay as they are, because each case uses another message id.
        community->hiddenContent = std::vector<std::string>{};
        blacklist->blockedIds = std::vector<std::string>{};
        withChannel = true;
        channel->open = true;
    }
    // The caller's own refusal, and a refusal of a received reaction.
    storeText("refused", false);
    test::expectTaskError<MessageAdmissionCancelled>(
        react("refused", PrivateReactionChoice::heart, [] { return false; }), kRefused);
    // The block also holds for reactions that arrive: the stored message must not gain one from
    // the blocked peer.
    blacklist->blockedIds = std::vector<std::string>{kTextPeer};
    test::expectTaskError<MessageAdmissionCancelled>(
        service->receivePrivateReaction(kTextPeer, PrivateReaction{"refused", 1, PrivateReactionChoice::heart},
                                        [] { return true; }),
        kRefused);
    EXPECT_TRUE(channel->sent.empty());
    EXPECT_TRUE(reactionsOf("refused").empty());
}

// Three reactions go out but only one lifetime is captured. A delivered text has left the deferred
// state, and a received one was never waiting to be sent from here.
TEST_F(PrivateSideRecordsTest, AnOwnUndeliveredTextHasItsDeferredLifetimeCapturedOnly) {
    storeText("undelivered", true);
    storeText("delivered", true, true);
    storeText("received", false);
    for (const char* target : {"undelivered", "delivered", "received"}) run(react(target));
    EXPECT_EQ(deferred->captures, 1);
    EXPECT_EQ(channel->sent.size(), 3u);
}

// The reaction is stored under the peer's id, and the first one seen may carry a revision above 1.
// Receiving it sends nothing back.
TEST_F(PrivateSideRecordsTest, AReceivedReactionIsStoredAsThePeers) {
    storeText("mine", true, true);
    run(service->receivePrivateReaction(kTextPeer, PrivateReaction{"mine", 4, PrivateReactionChoice::thanks},
                                        [] { return true; }));
    EXPECT_EQ(reactionsOf("mine"), (PrivateReactionChoices{{kTextPeer, PrivateReactionChoice::thanks}}));
    EXPECT_TRUE(channel->sent.empty());
}

// The channel ignores the cancellation, so the send can end only when the wire completes. The
// erasure must neither overtake it nor let its result be stored.
TEST_F(PrivateSideRecordsTest, AnErasureWaitsForTheSendItTouchesAndCancelsIt) {
    storeText("m1", false);
    SharedResult<void> wire;
    channel->hold = wire;
    channel->cancellable = false;
    const auto sending = SharedResult<void>::fromTask(react("m1"));
    ASSERT_NO_FATAL_FAILURE(spinUntil([&] { return channel->sent.size() == 1; }));
    const auto erasing = SharedResult<void>::fromTask(repository->deleteConversation(kMe, kTextPeer));
    // The send cannot be stopped on the wire: the erasure waits for it.
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < 100) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    EXPECT_FALSE(erasing.isFinished());
    EXPECT_FALSE(sending.isFinished());
    wire.complete();
    bool sendEndedFirst = false;
    // One coroutine waits for both in turn, so the state of the erasure is read right after the
    // send has ended. The lambda is a temporary, but run() completes its task within the same
    // expression, so the captures stay valid.
    run([&]() -> QCoro::Task<void> {
        const auto outcome = co_await test::captureOutcome(sending);
        EXPECT_EQ(outcome, test::errorOutcome<MessageAdmissionCancelled>(kRefused));
        sendEndedFirst = !erasing.isFinished();
        co_await erasing;
    }());
    EXPECT_TRUE(sendEndedFirst);
    // The wire did finish the send, and yet the caller was told it was cancelled, because the
    // message was erased meanwhile.
    EXPECT_EQ(channel->delivered, 1);
    EXPECT_FALSE(stored("m1"));
    EXPECT_EQ(service->sideRecords().reactionWorksInFlight(), 0u);
}

// Here the channel obeys the cancellation. The wire is never completed, so the erasure of m1 can
// finish only because it cancels the send.
TEST_F(PrivateSideRecordsTest, AnErasureCancelsASendWaitingOnTheWire) {
    storeText("m1", false);
    storeText("m2", false);
    SharedResult<void> wire;
    channel->hold = wire;
    const auto sending = SharedResult<void>::fromTask(react("m1"));
    ASSERT_NO_FATAL_FAILURE(spinUntil([&] { return channel->sent.size() == 1; }));
    // An erasure of another message leaves the send alone.
    run(repository->deleteMessage("m2"));
    EXPECT_FALSE(sending.isFinished());
    run(repository->deleteMessage("m1"));
    test::expectTaskError<MessageAdmissionCancelled>(test::awaitResult(sending), kRefused);
    EXPECT_EQ(channel->delivered, 0);
}

TEST_F(PrivateSideRecordsTest, ClosingCancelsAReactionInFlight) {
    storeText("m1", false);
    SharedResult<void> wire;
    channel->hold = wire;
    const auto sending = SharedResult<void>::fromTask(react("m1"));
    ASSERT_NO_FATAL_FAILURE(spinUntil([&] { return channel->sent.size() == 1; }));
    // The wire stays open, so this returns only because closing cancels the send. A reaction
    // started afterwards is refused in the same way, and neither leaves one on the message.
    run(service->onClose());
    test::expectTaskError<MessageAdmissionCancelled>(test::awaitResult(sending), kRefused);
    test::expectTaskError<MessageAdmissionCancelled>(react("m1"), kRefused);
    EXPECT_TRUE(reactionsOf("m1").empty());
}

// Storing the same card twice leaves a single announcement. A received card shows up in incoming,
// an own one in updated.
TEST_F(PrivateSideRecordsTest, AContactCardIsAnnouncedOnlyWhenNewlyStored) {
    PeerProfile peer;
    peer.id = kTextPeer;
    peer.name = "Peer";
    const auto received =
        ContactCard::create(ContactDetails({.displayName = "Ann"}), {ContactDetailField::displayName});
    const auto sent = ContactCard::create(ContactDetails({.displayName = "Me"}), {ContactDetailField::displayName});
    // The last argument gives the direction. The card ids checked below are built from the device
    // that sent the card, the peer or this one, together with the uid of the card.
    const auto store = [&](const ContactCard& card, bool outgoing) {
        run(service->storePrivateContactCard(
            peer, card, [] { return true; }, outgoing));
    };
    store(received, false);
    store(received, false);
    EXPECT_EQ(incoming, std::vector<std::string>{privateContactCardId(kTextPeer, received.uid())});
    store(sent, true);
    store(sent, true);
    ASSERT_EQ(updated.size(), 1u);
    // rfind() with position 0 looks only at the beginning, so this tests that the entry starts
    // with the card id.
    EXPECT_EQ(updated[0].rfind(privateContactCardId(kMe, sent.uid()), 0), 0u);
    // A refusal stores nothing.
    const auto refused = ContactCard::create(ContactDetails({.displayName = "Bo"}), {ContactDetailField::displayName});
    test::expectTaskError<MessageAdmissionCancelled>(service->storePrivateContactCard(
                                                         peer, refused, [] { return false; }, false),
                                                     kRefused);
    EXPECT_FALSE(stored(privateContactCardId(kTextPeer, refused.uid())));
}

// The check given to the operation follows the caller's condition live: true at first, and false
// as soon as the operation itself has withdrawn it.
TEST_F(PrivateSideRecordsTest, AContactCardOperationMayCommitOnlyWhileNothingChanged) {
    bool authorizedNow = true;
    std::vector<bool> answers;
    ContactCardHistoryOperation operation = [&](AdmissionCheck mayCommit) -> QCoro::Task<void> {
        answers.push_back(mayCommit());
        authorizedNow = false;
        answers.push_back(mayCommit());
        co_return;
    };
    run(service->withPrivateContactCardHistory(kTextPeer, operation, [&] { return authorizedNow; }));
    EXPECT_EQ(answers, (std::vector<bool>{true, false}));
    // Refused at the start: the operation does not run.
    test::expectTaskError<MessageAdmissionCancelled>(
        service->withPrivateContactCardHistory(kTextPeer, operation, [] { return false; }), kRefused);
    // Still the two answers of the first run, which shows that the refused operation was never
    // entered.
    EXPECT_EQ(answers.size(), 2u);
}

TEST_F(PrivateSideRecordsTest, QuoteTargetsOfTheConversationOnly) {
    storeText("q1", false);
    storeText("expired", true);
    deferred->expired.insert("expired");
    const auto quote = [this](const std::string& peer, const std::string& target) {
        return run(service->getPrivateQuoteTarget(peer, target));
    };
    // Asserted first, because the next line reads through the optional.
    ASSERT_TRUE(quote(kTextPeer, "q1"));
    EXPECT_EQ(quote(kTextPeer, "q1")->uniqueId, "q1");
    // The message q1 exists throughout, so these refusals come from the peer given: this device
    // itself, an empty id, and a peer of another conversation. The two after them fail for the
    // target.
    EXPECT_FALSE(quote(kMe, "q1"));
    EXPECT_FALSE(quote("", "q1"));
    EXPECT_FALSE(quote(test::kOther, "q1"));
    EXPECT_FALSE(quote(kTextPeer, "expired"));
    EXPECT_FALSE(quote(kTextPeer, ""));
    // Under the contact access restriction only an authorized contact's.
    restricted = true;
    EXPECT_FALSE(quote(kTextPeer, "q1"));
    authorized.insert(kTextPeer);
    EXPECT_TRUE(quote(kTextPeer, "q1"));
}

TEST_F(PrivateSideRecordsTest, ATranslationPackUpToTheLimitIsReadInOnePiece) {
    const auto pack = storePack("pack", PrivateSideRecords::kWholeTranslationPackBytes);
    // The braces make a list with one element, a single chunk of 33,554,432 bytes, which is
    // exactly the limit and still read whole.
    EXPECT_EQ(readPack(pack), std::vector<std::size_t>{33'554'432});
    EXPECT_EQ(attachments->wholeReads, 1);
    EXPECT_EQ(attachments->paths, std::vector<std::string>{"/attachments/pack.ulvpack"});
}

TEST_F(PrivateSideRecordsTest, ALargerTranslationPackIsReadInPieces) {
    const auto pack = storePack("pack", PrivateSideRecords::kWholeTranslationPackBytes + 1);
    const auto chunks = readPack(pack);
    // One byte over the limit changes the way of reading: 33,554,433 bytes are 2048 pieces of
    // 16,384 and a last one of a single byte, 2049 in all.
    ASSERT_EQ(chunks.size(), 2049u);
    EXPECT_EQ(chunks.back(), 1u);
    // Writing index + 1 on the left avoids subtracting from an unsigned size. The assertion stops
    // at the first wrong chunk and so does not report up to 2048 of them.
    for (std::size_t index = 0; index + 1 < chunks.size(); ++index) ASSERT_EQ(chunks[index], 16384u);
    EXPECT_EQ(attachments->wholeReads, 0);
    EXPECT_EQ(attachments->closedReaders, 1);
}

TEST_F(PrivateSideRecordsTest, APackThatShrinksWhileReadFailsAndClosesItsReader) {
    const auto pack = storePack("pack", PrivateSideRecords::kWholeTranslationPackBytes + 1);
    // The third piece comes back with 16,383 bytes where 16,384 were asked for. The reading ends
    // there, so only three pieces are requested, and the reader is closed although the reading
    // failed.
    attachments->shortPiece = 3;
    test::expectError<StateError>([&] { readPack(pack); }, "Attachment size changed");
    EXPECT_EQ(attachments->pieces.size(), 3u);
    EXPECT_EQ(attachments->closedReaders, 1);
}

// The message handed in is only a claim; the stored row decides. Most cases store a proper pack
// and then change one field of the copy, so the claim and the row differ in exactly that point.
TEST_F(PrivateSideRecordsTest, APackTheStoredMessageDoesNotVouchForIsRefused) {
    struct Case {
        const char* name;
        std::function<Message()> arrange;
    };
    const std::vector<Case> cases = {
        {"another hash",
         [this] {
             auto pack = storePack("hash", 10);
             pack.fileHash = "abcdef";
             return pack;
         }},
        {"a cancelled message", [this] { return storePack("cancelled", 10, MessageStatus::cancelled); }},
        {"another path",
         [this] {
             auto pack = storePack("path", 10);
             pack.filePath = "/elsewhere/path.ulvpack";
             return pack;
         }},
        {"another size",
         [this] {
             auto pack = storePack("size", 10);
             // The row says 10 bytes. The sizes are compared before the content is touched, as the
             // empty paths list at the end shows.
             pack.fileSize = 11;
             return pack;
         }},
        {"not stored",
         [this] {
             auto pack = storePack("stored", 10);
             pack.uniqueId = "unknown";
             return pack;
         }},
        {"sent by this device",
         [this] {
             auto pack = storePack("own", 10);
             pack.sent = true;
             return pack;
         }},
        {"a peer that may not exchange packs",
         [this] {
             // The pack itself is in order, and only the permission of the peer is missing. The
             // loop grants it again after each case.
             translationPeers = false;
             return storePack("unpermitted", 10);
         }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const Message pack = item.arrange();
        bool consumed = false;
        TranslationPackConsumer consume = [&consumed](ByteStream&, AdmissionCheck) -> QCoro::Task<void> {
            consumed = true;
            co_return;
        };
        test::expectTaskError<MessageAdmissionCancelled>(service->withReceivedTranslationPack(
                                                             pack, [] { return true; }, consume),
                                                         kRefused);
        EXPECT_FALSE(consumed);
        translationPeers = true;
    }
    // Checked once for all cases: none of them read a pack or opened a reader, so the refusal
    // comes before the attachment is touched.
    EXPECT_TRUE(attachments->paths.empty());
}

}  // namespace
}  // namespace ulvox
