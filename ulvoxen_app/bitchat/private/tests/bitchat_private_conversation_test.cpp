// The private conversation and its inbox: received texts, images and voice
// notes stored under the consent, duplicates and conflicting copies, the
// memory of received parts and the delivered and read courtesy receipts,
// decisions, outbox attachment and the recovery of a pending choice; and
// the receiving side against an independent Noise implementation
// (bitchat_conversation_reference.py with python3-dissononce, part of the
// test setup: when it is missing that test fails rather than skips).
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/expect_error.h"
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/bitchat/bitchat_records.h"
#include "ulvoxen_app/bitchat/private/tests/outbox_test_bed.h"
#include "ulvoxen_app/storage/history/message_erasure.h"

namespace ulvox::bitchat {
namespace {

using namespace outbox_testing;

// A receipt as the peer reads it after opening the bytes, so the tests compare what arrived and
// not what was meant to be sent.
struct SentReceipt {
    BitchatReceiptKind kind;
    std::string messageId;
};

// Adds the receiving side to the outbox bed: events sealed by the peer channel go in, and receipts
// written back are opened by that same channel and collected in sent.
class BitchatPrivateConversationTest : public OutboxBed {
protected:
    ~BitchatPrivateConversationTest() override {
        for (const auto& made : conversations) {
            // Each close is caught on its own, so one that fails does not keep the others from
            // closing or throw out of the destructor.
            try {
                await(made->close());
            } catch (const std::exception&) {
                // A close that failed has been asserted by its test.
            }
        }
    }

    // Used for texts, images and voice notes alike. It notes whether the inbox called the part
    // fresh, and the returned function is a check that always allows.
    BitchatInboxAdmission admission() {
        return [this](BitchatChannelEvent, bool fresh) -> QCoro::Task<std::function<bool()>> {
            freshness.push_back(fresh);
            // Runs after the part has arrived and before it is admitted, which lets a test change
            // the world in the middle of a receive.
            if (onAdmission) onAdmission();
            if (!admitting) co_return std::function<bool()>();
            co_return std::function<bool()>([] { return true; });
        };
    }

    // Builds a conversation on the fixture's switches. The callbacks read them when called, so a
    // test can turn off the route, the budget or images on a running conversation.
    std::shared_ptr<BitchatPrivateConversation> make(std::optional<BitchatPrivateConsentRecovery> recovery = {}) {
        BitchatPrivateConversationSetup made;
        made.mode = BitchatOutboxMode{history_testing::kAccount, kOwner, m_service.get(), [this] { return canRead; },
                                      [this] { return imagesAllowed; }};
        made.admitText = admission();
        made.admitImage = admission();
        made.admitVoice = admission();
        made.sendRoute = [this] { return routeUp; };
        made.changed = [this] { ++changes; };
        made.channel = channels.channel;
        made.allowMessage = [this] { return budgetLeft; };
        made.receiveRoute = [this] { return ownerCurrent; };
        // Returns the source unchanged, so no media conversion takes part in these tests.
        const BitchatMediaOptimizer same = [](std::shared_ptr<const AttachmentSource> source,
                                              AttachmentPurpose) -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
            co_return source;
        };
        made.voiceMedia = same;
        made.imageMedia = same;
        made.generation = cycle->active();
        made.recovery = std::move(recovery);
        made.room = room;
        // Plays the wire: the bytes are kept in raw, opened by the peer's channel and must turn
        // out to be a receipt.
        made.write = [this](Bytes bytes, std::function<bool()> still) -> QCoro::Task<void> {
            if (holdWrite) {
                // Tells the test that a receipt has got as far as the write, so it can act while
                // the receipt is in flight.
                writeStarted.complete();
                // Copied so that a test can complete and reset holdWrite while this write is still
                // waiting on it.
                const SharedResult<void> held = *holdWrite;
                co_await held;
            }
            // Asked again after the hold: a conversation retired in the meantime must not send its
            // receipt.
            if (!still()) co_return;
            raw.push_back(bytes);
            auto event = channels.peerChannel->receive(bytes, [] { return true; });
            EXPECT_TRUE(event && event->receipt);
            if (event && event->receipt) sent.push_back({event->receipt->kind(), event->receipt->messageId()});
        };
        auto conversation = BitchatPrivateConversation::create(std::move(made));
        // Added before ready() is awaited, so a conversation whose load fails is closed as well.
        conversations.push_back(conversation);
        await(conversation->ready());
        return conversation;
    }
    // The decision goes to the shared history, so a later conversation of the same pair starts
    // from it.
    std::shared_ptr<BitchatPrivateConversation> decided(bool accept) {
        auto conversation = make();
        await(conversation->decide(accept, std::make_shared<BitchatConsentAction>([] { return true; })));
        return conversation;
    }

    // Sealing and opening happen together, so events must be built in the order in which they are
    // to be received. The tests may hand the opened event to the conversation later.
    BitchatChannelEvent text(const std::string& id, const std::string& body) {
        auto event = channels.channel->receive(channels.peerChannel->sendMessage(body, id), [] { return true; });
        EXPECT_TRUE(event && event->message);
        return *event;
    }
    BitchatChannelEvent file(const Bytes& content, std::optional<std::string> name, const std::string& mime) {
        const auto packet = BitchatFilePacket::local(content, name, mime);
        // The receiving channel gets this gate by pointer, so the local must live until the
        // receive call returns.
        const BitchatPeerChannel::Gate files = [] { return true; };
        auto event = channels.channel->receive(channels.peerChannel->sendFile(packet.encode(), files),
                                               [] { return true; }, &files);
        EXPECT_TRUE(event && event->file);
        return *event;
    }
    static Bytes voiceClip() { return test::readAacClip("mono_16000_16_frames.m4a"); }
    std::shared_ptr<BitchatIncomingText> receiveText(const std::shared_ptr<BitchatPrivateConversation>& conversation,
                                                     const std::string& id, const std::string& body) {
        return await(conversation->receive(text(id, body), [] { return true; }));
    }
    // Counts incoming rows; the argument is an SQL condition added to that, and the default adds
    // nothing.
    std::int64_t stored(const std::string& where = "1 = 1") {
        return count("SELECT count(*) FROM bitchat_private_messages WHERE outgoing = 0 AND " + where);
    }
    static std::function<bool()> yes() {
        return [] { return true; };
    }

    std::vector<std::shared_ptr<BitchatPrivateConversation>> conversations;
    std::vector<SentReceipt> sent;
    std::vector<Bytes> raw;
    // The fresh flags in the order in which the inbox asked for admission.
    std::vector<bool> freshness;
    bool admitting = true;
    std::function<void()> onAdmission;
    // While set, writes of receipts wait for it.
    std::optional<SharedResult<void>> holdWrite;
    SharedResult<void> writeStarted;
};

// A peer that repeats a text has probably not seen the receipt, so the copy is answered again but
// not stored again: one row, two delivered receipts.
TEST_F(BitchatPrivateConversationTest, ADuplicateTextIsRecordedFalseAndEarnsANewDeliveredReceipt) {
    auto conversation = decided(true);
    const auto first = receiveText(conversation, "m1", "hello");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->recorded);
    const auto revision = conversation->receivedRevision("m1");
    ASSERT_TRUE(revision);
    const auto again = receiveText(conversation, "m1", "hello");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->recorded);
    EXPECT_EQ(again->sequence, first->sequence);
    // The copy keeps the sequence of its row but counts as a new revision, which decides which
    // receipts are still owed.
    EXPECT_NE(conversation->receivedRevision("m1"), revision);
    ASSERT_EQ(sent.size(), 2u);
    for (const auto& receipt : sent) {
        EXPECT_EQ(receipt.kind, BitchatReceiptKind::delivered);
        EXPECT_EQ(receipt.messageId, "m1");
    }
    // The first text was asked about as fresh and the copy as not fresh, so a copy passes through
    // admission as well.
    EXPECT_EQ(freshness, (std::vector<bool>{true, false}));
    EXPECT_EQ(stored(), 1);
}

// The id alone does not make a duplicate. The copy with another body yields null, leaves the
// stored body alone and earns no receipt: sent stays at 1.
TEST_F(BitchatPrivateConversationTest, AKnownIdWithAnotherBodyIsIgnored) {
    auto conversation = decided(true);
    ASSERT_TRUE(receiveText(conversation, "m1", "hello"));
    EXPECT_FALSE(receiveText(conversation, "m1", "other"));
    EXPECT_EQ(stored("body = 'hello'"), 1);
    EXPECT_EQ(stored(), 1);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(BitchatPrivateConversationTest, AnUndecidedPeersTextIsARequestAndAcceptingSendsHeldReceiptsTextsFirst) {
    auto conversation = make();
    EXPECT_EQ(conversation->state(), BitchatConsentState::undecided);
    EXPECT_FALSE(conversation->requested());
    // The peer announces files, so the voice note below can be refused only because the peer is
    // undecided.
    announce(0x100);
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    EXPECT_TRUE(conversation->requested());
    // A voice note is kept only once the peer is accepted.
    EXPECT_FALSE(await(conversation->receiveVoice(file(voiceClip(), "voice_0123456789abcdef.m4a", "audio/mp4"), yes())));
    ASSERT_TRUE(receiveText(conversation, "m2", "there"));
    // Both texts are stored, but an undecided peer learns nothing: their receipts are held until
    // the acceptance.
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(stored(), 2);

    await(conversation->decide(true, std::make_shared<BitchatConsentAction>([] { return true; })));
    EXPECT_EQ(conversation->state(), BitchatConsentState::accepted);
    // The refused voice note was not remembered, so the peer's second copy is taken as a new one.
    const auto voice =
        await(conversation->receiveVoice(file(voiceClip(), "voice_0123456789abcdef.m4a", "audio/mp4"), yes()));
    ASSERT_TRUE(voice && voice->receiptId);
    // In order: the held receipts of m1 and m2, released by the acceptance, then that of the voice
    // note.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].messageId, "m1");
    EXPECT_EQ(sent[1].messageId, "m2");
    EXPECT_EQ(sent[2].messageId, *voice->receiptId);
    EXPECT_GE(changes, 1);
}

// Under a refusal the text gives null and no row, unlike the undecided case, where it is kept as a
// request.
TEST_F(BitchatPrivateConversationTest, ARefusedPeersTextIsIgnored) {
    auto conversation = decided(false);
    EXPECT_FALSE(receiveText(conversation, "m1", "hi"));
    EXPECT_EQ(stored(), 0);
}

// Files are kept only from an accepted peer that announced bit 0x100.
// A peer nobody has answered can send texts without end: they are kept as
// a request, within the request bounds, the oldest trimmed first; the texts
// of an accepted peer are all kept.
TEST_F(BitchatPrivateConversationTest, AnUndecidedPeersTextsAreKeptOnlyWithinTheRequestBounds) {
    // Twenty more than the bound, so an undecided peer loses m0 to m19 and m20 becomes the oldest
    // text kept.
    const std::int64_t sentTexts = BitchatHistoryStore::kRequestTextsPerPeer + 20;
    const struct {
        const char* name;
        std::optional<bool> decision;
        std::int64_t kept;
    } cases[] = {
        {"undecided", std::nullopt, BitchatHistoryStore::kRequestTextsPerPeer},
        {"accepted", true, sentTexts},
    };
    // The order of the cases matters: the acceptance is stored for the pair, and a conversation
    // made after it would no longer start undecided.
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Both cases share one database, so the rows of the first would spoil the counts of the
        // second.
        execute("DELETE FROM bitchat_private_messages");
        auto conversation = item.decision ? decided(*item.decision) : make();
        for (std::int64_t i = 0; i < sentTexts; ++i) {
            ASSERT_TRUE(receiveText(conversation, "m" + std::to_string(i), "text " + std::to_string(i))) << i;
        }
        EXPECT_EQ(stored(), item.kept);
        // The newest text must survive in both cases; trimming takes from the old end.
        EXPECT_EQ(stored("message_id = 'm" + std::to_string(sentTexts - 1) + "'"), 1);
        EXPECT_EQ(stored("message_id = 'm0'"), item.kept == sentTexts ? 1 : 0);
        await(conversation->close());
    }
}

TEST_F(BitchatPrivateConversationTest, FilesNeedAnAcceptedConsentAndThePrivateFileBit) {
    // One combination of consent and announced capabilities, and whether voice note and image are
    // to be kept under it.
    struct Case {
        const char* name;
        bool accept;
        std::uint64_t capabilities;
        bool kept;
    };
    // An undecided peer's files are refused in the request test.
    for (const Case& c : {Case{"accepted with 0x100", true, 0x100, true}, Case{"accepted without", true, 0x200, false}}) {
        SCOPED_TRACE(c.name);
        auto conversation = decided(c.accept);
        // The channel itself takes files only while the peer announces
        // them; the inbox asks again for the state it stores under.
        announce(0x100);
        auto voiceFile = file(voiceClip(), "voice_0123456789abcdef.m4a", "audio/mp4");
        auto imageFile = file(history_testing::readPicture("photo_300.jpg"), std::nullopt, "image/jpeg");
        // Changed after both files have been opened, so in the second case the inbox alone can
        // refuse them.
        announce(c.capabilities);
        const auto voice = await(conversation->receiveVoice(voiceFile, yes()));
        const auto image = await(conversation->receiveImage(imageFile, yes()));
        EXPECT_EQ(voice != nullptr, c.kept);
        EXPECT_EQ(image != nullptr, c.kept);
        if (image) {
            // No file name: stored under the file's local id, never receipted.
            EXPECT_EQ(image->id().rfind("local-", 0), 0u);
            EXPECT_FALSE(image->receiptId);
        }
        await(conversation->close());
    }
    // Counted over both cases, and only the first one keeps its files, so there is one row of each
    // type.
    EXPECT_EQ(stored("message_type = 1"), 1);
    EXPECT_EQ(stored("message_type = 2"), 1);
    // Two files were kept but only the voice note has a receipt id, hence a single receipt.
    ASSERT_EQ(sent.size(), 1u);
}

// Both files come from an accepted peer that announced them, so the content and the image setting
// are what stops them.
TEST_F(BitchatPrivateConversationTest, MalformedVoiceAndForbiddenImagesAreIgnored) {
    auto conversation = decided(true);
    announce(0x100);
    // The name and MIME type are those of a voice note, but the 64 equal bytes are no audio file.
    EXPECT_FALSE(await(conversation->receiveVoice(file(Bytes(64, 7), "voice_0123456789abcdef.m4a", "audio/mp4"), yes())));
    imagesAllowed = false;
    EXPECT_FALSE(await(conversation->receiveImage(
        file(history_testing::readPicture("photo_300.jpg"), "photo.jpg", "image/jpeg"), yes())));
    EXPECT_EQ(stored(), 0);
}

// One receive at a time: the second fails instead of queueing, and the first still completes.
TEST_F(BitchatPrivateConversationTest, ASecondReceiveWhileOneRunsIsRefused) {
    auto conversation = decided(true);
    const auto first = conversation->receive(text("m1", "one"), yes());
    expectFailure<StateError>(conversation->receive(text("m2", "two"), yes()),
                              BitchatPrivateConversation::kIngressOwned);
    EXPECT_TRUE(await(first));
}

TEST_F(BitchatPrivateConversationTest, ErasingTheHistoryDuringAReceiveRetiresTheConversation) {
    auto conversation = decided(true);
    // The erasure runs inside the admission, after the text has arrived and before its row is
    // written.
    onAdmission = [this] { test::runTask(MessageErasure(*m_service).deleteAllMessages()); };
    const auto receiving = conversation->receive(text("m1", "hi"), yes());
    // The retirement may be noticed at different points, so a null result and either of the two
    // errors will do. What counts is the state below: retired, no row, no receipt.
    try {
        EXPECT_FALSE(await(receiving));
    } catch (const StateError& error) {
        EXPECT_TRUE(std::string(error.what()) == BitchatPrivateInbox::kPartRetired ||
                    std::string(error.what()) == BitchatPrivateConversation::kRetired)
            << error.what();
    }
    EXPECT_FALSE(conversation->current());
    EXPECT_EQ(stored(), 0);
    EXPECT_TRUE(sent.empty());
}

TEST_F(BitchatPrivateConversationTest, AHundredPartsAreRememberedAndThePartInCourtesyIsKept) {
    auto conversation = decided(true);
    // Fills the memory exactly; t0 is the oldest part and would be the next to go.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(receiveText(conversation, "t" + std::to_string(i), "x"));
    EXPECT_EQ(conversation->rememberedParts(), 100u);
    holdWrite = SharedResult<void>();
    const auto reading = conversation->read("t0", yes());
    await(writeStarted);
    const auto receiving = conversation->receive(text("t100", "x"), yes());
    // Finishes while a read receipt is still held in the write, so a receive does not wait for
    // receipts to go out.
    ASSERT_TRUE(await(receiving));
    holdWrite->complete();
    EXPECT_TRUE(await(reading));
    // The 101st part pushed one out. The oldest, t0, has a receipt in flight and is passed over,
    // so t1 goes in its place.
    EXPECT_EQ(conversation->rememberedParts(), 100u);
    EXPECT_TRUE(conversation->receivedRevision("t0"));
    EXPECT_FALSE(conversation->receivedRevision("t1"));
    EXPECT_TRUE(conversation->receivedRevision("t100"));
}

TEST_F(BitchatPrivateConversationTest, AReadReceiptGoesOnlyWhileVisibleAndOnce) {
    auto conversation = decided(true);
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    // A text that is not visible sends nothing and does not use up its read receipt, which still
    // goes out two calls later.
    EXPECT_FALSE(await(conversation->read("m1", [] { return false; })));
    EXPECT_FALSE(await(conversation->read("unknown", yes())));
    EXPECT_TRUE(await(conversation->read("m1", yes())));
    EXPECT_FALSE(await(conversation->read("m1", yes())));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, BitchatReceiptKind::read);
    // Received again: it earns its receipts again.
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    EXPECT_TRUE(await(conversation->read("m1", yes())));
    // Delivered and read for the first copy, then delivered and read for the second.
    EXPECT_EQ(sent.size(), 4u);
}

// The read receipt in flight answers for the text as first received; the
// copy received meanwhile is another revision and earns its own.
TEST_F(BitchatPrivateConversationTest, AReceiptForAnEarlierRevisionDoesNotMarkTheTextReceivedAgain) {
    auto conversation = decided(true);
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    holdWrite = SharedResult<void>();
    const auto reading = conversation->read("m1", yes());
    await(writeStarted);
    // Arrives while the read receipt of the first copy is in the write and gives m1 a new
    // revision.
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    // Completed before the reset, so the waiting write goes on and later writes are not held.
    holdWrite->complete();
    holdWrite.reset();
    EXPECT_TRUE(await(reading));
    // One delivered and one read receipt, both for the first copy; the second copy has had none so
    // far.
    ASSERT_EQ(sent.size(), 2u);
    // The new revision still lacks its read receipt, which also stands for
    // its delivered one.
    EXPECT_TRUE(await(conversation->read("m1", yes())));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].kind, BitchatReceiptKind::read);
    // The new revision has now had its read receipt as well, so another read sends nothing.
    EXPECT_FALSE(await(conversation->read("m1", yes())));
}

TEST_F(BitchatPrivateConversationTest, NoReceiptWithoutRouteOrBudget) {
    auto conversation = decided(true);
    routeUp = false;
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    // The route is back before the second text, so only the spent budget can hold back its
    // receipt. Both texts are received all the same; just the receipts stay away.
    routeUp = true;
    budgetLeft = false;
    ASSERT_TRUE(receiveText(conversation, "m2", "hi"));
    EXPECT_TRUE(sent.empty());
}

TEST_F(BitchatPrivateConversationTest, AChoicePendingAtCloseIsRecoveredByTheNextConversation) {
    auto conversation = make();
    EXPECT_THROW(
        {
            try {
                conversation->recovery();
            } catch (const StateError& error) {
                EXPECT_STREQ(error.what(), BitchatPrivateConversation::kStillOwned);
                throw;
            }
        },
        StateError);
    // Not awaited, so that the close meets a decision still under way.
    const auto deciding =
        conversation->decide(true, std::make_shared<BitchatConsentAction>([] { return true; }));
    await(conversation->close());
    // Whether the decision itself reports an error is left open here; the recovery checked below
    // is what has to be right.
    try {
        await(deciding);
    } catch (const std::exception&) {
        // The decision could not be stored: it is handed over.
    }
    const auto recovery = conversation->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_TRUE(recovery->accept);
    EXPECT_EQ(recovery->remoteNoise, remoteNoise());

    // The next conversation shows the recovered choice as pending, and a new gesture is needed to
    // store it.
    auto next = make(recovery);
    EXPECT_EQ(next->pendingChoice(), std::optional<bool>(true));
    await(next->decide(true, std::make_shared<BitchatConsentAction>([] { return true; })));
    EXPECT_EQ(next->state(), BitchatConsentState::accepted);
}

TEST_F(BitchatPrivateConversationTest, AnOutboxAttachesOnlyForTheSamePeerWhileNoOtherIsOpen) {
    auto conversation = decided(true);
    auto outbox = makeOutbox();
    conversation->attachOutbox(outbox);
    // Attaching the same outbox again changes nothing and is no error.
    conversation->attachOutbox(outbox);
    EXPECT_EQ(conversation->outbox(), outbox);
    auto other = makeOutbox();
    test::expectError<ArgumentError>([&] { conversation->attachOutbox(other); },
                                     BitchatPrivateConversation::kAttachMismatch);
    // Once the attached outbox is closed, another one may take its place.
    await(outbox->close());
    conversation->attachOutbox(other);
    EXPECT_EQ(conversation->outbox(), other);

    // An outbox over another room, even of the same history, is not this
    // conversation's.
    auto otherRoom = std::make_shared<TestRoom>();
    // Shares the store on purpose, so the rooms differ while the history is the same.
    otherRoom->store = room->store;
    auto elsewhere = setup();
    elsewhere.room = otherRoom;
    auto foreign = BitchatPrivateOutbox::create(std::move(elsewhere));
    // Closed first, so that the refusal below comes from the foreign room and not from an outbox
    // still open.
    await(other->close());
    test::expectError<ArgumentError>([&] { conversation->attachOutbox(foreign); },
                                     BitchatPrivateConversation::kAttachMismatch);
    await(foreign->close());
    // The second room belongs to this test alone, so the moderation of what it lent is closed
    // here.
    for (const auto& loan : otherRoom->loans) await(loan->m_moderation->close());
}

TEST_F(BitchatPrivateConversationTest, AReadVoiceNoteEarnsAReadReceiptUnderItsStableId) {
    auto conversation = decided(true);
    announce(0x100);
    const auto voice =
        await(conversation->receiveVoice(file(voiceClip(), "voice_0123456789abcdef.m4a", "audio/mp4"), yes()));
    ASSERT_TRUE(voice && voice->receiptId);
    EXPECT_TRUE(conversation->receivedVoiceRevision(voice->id()));
    // The id belongs to a voice note, so asking for it as an image finds nothing and sends
    // nothing.
    EXPECT_FALSE(await(conversation->readImage(voice->id(), yes())));
    EXPECT_FALSE(await(conversation->readVoice(voice->id(), [] { return false; })));
    EXPECT_TRUE(await(conversation->readVoice(voice->id(), yes())));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].kind, BitchatReceiptKind::read);
    // The receipt carries the receipt id, which is kept apart from the id the conversation uses
    // for the part.
    EXPECT_EQ(sent[1].messageId, *voice->receiptId);
}

TEST_F(BitchatPrivateConversationTest, RefusingEmptiesTheOutboxQueueAtOnceAndLeavesItsRowsQueued) {
    auto conversation = decided(true);
    auto outbox = makeOutbox();
    await(outbox->ready());
    await(outbox->bind(route(conversation->consent())));
    // With the route down the text stays in the queue, which gives the refusal something to clear.
    routeUp = false;
    await(outbox->send(plan("hello"), gesture()));
    ASSERT_EQ(outbox->queued(), 1u);
    conversation->attachOutbox(outbox);
    const auto refusing = conversation->decide(false, std::make_shared<BitchatConsentAction>([] { return true; }));
    // Nothing may be written to the peer from the moment of the refusal,
    // not only once it is stored.
    EXPECT_EQ(outbox->queued(), 0u);
    await(refusing);
    EXPECT_EQ(conversation->state(), BitchatConsentState::refused);
    // Only the queue in memory was emptied; the stored row keeps its queued state.
    EXPECT_EQ(row(outgoingIds().at(0)).first, static_cast<std::int64_t>(BitchatStoredState::queued));
    routeUp = true;
    // With the route up again the queue and the consent decide, and nothing reaches the peer.
    await(outbox->flush());
    EXPECT_TRUE(written.empty());
}

// The read waits behind another receipt; the image received again meanwhile
// is another revision, which the waiting read must not answer for.
TEST_F(BitchatPrivateConversationTest, AnImageReceivedAgainWhileItsReadWaitsIsNotRead) {
    auto conversation = decided(true);
    announce(0x100);
    // A named image gets a receipt id, unlike the nameless one in the file test.
    const std::string name = "img_123e4567-e89b-12d3-a456-426614174000.jpg";
    const Bytes picture = history_testing::readPicture("photo_300.jpg");
    const auto image = await(conversation->receiveImage(file(picture, name, "image/jpeg"), yes()));
    ASSERT_TRUE(image && image->receiptId);
    ASSERT_TRUE(receiveText(conversation, "t", "x"));
    // The delivered receipts of the image and the text, both sent before the writes are held.
    ASSERT_EQ(sent.size(), 2u);

    holdWrite = SharedResult<void>();
    const auto readingText = conversation->read("t", yes());
    await(writeStarted);
    // Waits behind the text's read receipt, which is stuck in the write. It was asked for the
    // revision known at this moment.
    const auto readingImage = conversation->readImage(image->id(), yes());
    const auto before = conversation->receivedImageRevision(image->id());
    ASSERT_TRUE(await(conversation->receiveImage(file(picture, name, "image/jpeg"), yes())));
    EXPECT_NE(conversation->receivedImageRevision(image->id()), before);
    holdWrite->complete();
    holdWrite.reset();
    EXPECT_TRUE(await(readingText));
    // The image has a new revision by the time its turn comes, so the read gives up without a
    // receipt; the third one sent is the text's.
    EXPECT_FALSE(await(readingImage));
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[2].messageId, "t");
    // The new revision is read on its own.
    EXPECT_TRUE(await(conversation->readImage(image->id(), yes())));
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[3].kind, BitchatReceiptKind::read);
    EXPECT_EQ(sent[3].messageId, *image->receiptId);
}

TEST_F(BitchatPrivateConversationTest, TheRecoveryIsOwnedUntilCloseEndsAndNoneWithoutAPendingChoice) {
    auto conversation = decided(true);
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    // A read receipt in flight keeps the close from finishing.
    holdWrite = SharedResult<void>();
    const auto reading = conversation->read("m1", yes());
    await(writeStarted);
    const auto closing = conversation->close();
    // The close has begun but waits for the receipt, and until it ends the recovery still belongs
    // to this conversation.
    ASSERT_FALSE(closing.isFinished());
    test::expectError<StateError>([&] { (void)conversation->recovery(); }, BitchatPrivateConversation::kStillOwned);
    holdWrite->complete();
    // The read may succeed or be retired by the close; either is fine here.
    try {
        await(reading);
    } catch (const StateError&) {
        // The close retired the read it waited for.
    }
    await(closing);
    // The acceptance was stored long before the close, so there is no choice to hand over.
    EXPECT_FALSE(conversation->recovery());
}

TEST_F(BitchatPrivateConversationTest, AnOutboxOfAnotherPersonaGenerationIsNotAttached) {
    auto earlier = makeOutbox();
    epoch = 2;
    // Moves the cycle to a new persona generation, so the outbox made above belongs to the earlier
    // one while the conversation below takes the active one.
    EXPECT_TRUE(await(cycle->maintain()));
    auto conversation = decided(true);
    test::expectError<ArgumentError>([&] { conversation->attachOutbox(earlier); },
                                     BitchatPrivateConversation::kAttachMismatch);
    EXPECT_FALSE(conversation->outbox());
    // The conversation takes an outbox of its own generation afterwards.
    auto own = makeOutbox();
    conversation->attachOutbox(own);
    EXPECT_EQ(conversation->outbox(), own);
}

// The erasure goes through the storage and does not call the conversation, which still has to
// notice it before the next decision is taken.
TEST_F(BitchatPrivateConversationTest, AnErasureOfTheHistoryRetiresTheConversationBeforeItsDecision) {
    auto conversation = make();
    ASSERT_TRUE(conversation->current());
    test::runTask(MessageErasure(*m_service).deleteAllMessages());
    EXPECT_FALSE(conversation->current());
    expectFailure<StateError>(conversation->decide(true, std::make_shared<BitchatConsentAction>([] { return true; })),
                              BitchatPrivateConversation::kRetired);
}

// After the room is gone, the conversation answers as if it knew nothing: state unavailable and no
// remembered revision.
TEST_F(BitchatPrivateConversationTest, ARoomThatIsNoLongerCurrentRetiresTheConversation) {
    auto conversation = decided(true);
    ASSERT_TRUE(receiveText(conversation, "m1", "hi"));
    room->isCurrent = false;
    EXPECT_FALSE(conversation->current());
    EXPECT_EQ(conversation->state(), BitchatConsentState::unavailable);
    EXPECT_FALSE(conversation->receivedRevision("m1"));
    // Receiving reports that the ingress is not free, while reading reports the retirement; the
    // two errors differ on purpose in this test.
    expectFailure<StateError>(conversation->receive(text("m2", "two"), yes()),
                              BitchatPrivateConversation::kIngressOwned);
    expectFailure<StateError>(conversation->read("m1", yes()), BitchatPrivateConversation::kRetired);
    // Put back before the destructor closes the conversation.
    room->isCurrent = true;
}

TEST_F(BitchatPrivateConversationTest, ConstructionRefusesAForeignAccountOrAMissingHistory) {
    // Filled only as far as creation has to look before it refuses, so the remaining callbacks
    // stay empty.
    BitchatPrivateConversationSetup base;
    base.mode = BitchatOutboxMode{history_testing::kAccount, kOwner, m_service.get(), [] { return true; },
                                  [] { return true; }};
    base.channel = channels.channel;
    base.generation = cycle->active();
    base.room = room;
    auto foreign = base;
    foreign.mode.account = "account-2";
    test::expectError<ArgumentError>([&] { BitchatPrivateConversation::create(foreign); },
                                     BitchatPrivateConversation::kForeignAccount);
    // Keeps the store alive and lets it be put back, since the bed goes on using the room.
    const auto held = room->store;
    room->store = nullptr;
    test::expectError<StateError>([&] { BitchatPrivateConversation::create(base); },
                                  BitchatPrivateConversation::kNoHistory);
    room->store = held;
}

TEST_F(BitchatPrivateConversationTest, TheInboxRefusesAHistoryOfAnotherPersona) {
    auto conversation = make();
    BitchatPrivateInboxSetup setup;
    setup.mode = BitchatOutboxMode{history_testing::kAccount, kOwner, m_service.get(), [] { return true; },
                                   [] { return true; }};
    setup.consent = conversation->consent();
    // Same account and same database as the consent's conversation, but a different last argument,
    // for which the inbox refuses the history.
    setup.history = std::make_shared<BitchatHistoryStore>(history_testing::kAccount, [] { return true; }, *m_service,
                                                          "0000000000000001");
    test::expectError<ArgumentError>([&] { BitchatPrivateInbox::create(setup); }, BitchatPrivateInbox::kForeignJournal);
    // No inbox took the history over, so the test closes it.
    await(setup.history->close());
}

// The peer's texts are sealed by the reference script as the responder of
// the bed's fixed handshake; this side opens and stores them, and the
// script opens the delivered and read receipts it answered with.
TEST_F(BitchatPrivateConversationTest, AReferencePeersTextsAreStoredAndAnsweredWithReceipts) {
    const std::string script = (std::filesystem::path(ULVOX_VECTORS_DIR) /
                                "../../ulvoxen_app/bitchat/private/tests/bitchat_conversation_reference.py")
                                   .lexically_normal()
                                   .string();
    test::TemporaryFolder folder;
    // Passes one JSON file in and reads one back; the mode names the files, so the write and read
    // runs do not overwrite each other.
    auto run = [&](const char* mode, const nlohmann::json& input) {
        const std::string in = folder.file(std::string(mode) + "-in.json");
        const std::string out = folder.file(std::string(mode) + "-out.json");
        // The temporary stream is closed at the end of this statement, so the input is on disk
        // before the script starts.
        std::ofstream(in) << input.dump();
        const std::string command = std::string("/usr/bin/python3 ") + test::shellQuoted(script) + " " + mode + " " +
                                    test::shellQuoted(in) + " " + test::shellQuoted(out);
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
        std::ifstream result(out);
        return nlohmann::json::parse(result);
    };
    // Both handshake sides are built from fixed private keys, so the script arrives at the session
    // the bed already holds. These bytes must stay equal to those of the bed's handshake.
    nlohmann::json keys;
    keys["initiatorStatic"] = hexEncode(Bytes(32, 0x11));
    keys["initiatorEphemeral"] = hexEncode(Bytes(32, 0x33));
    keys["responderStatic"] = hexEncode(Bytes(32, 0x22));
    keys["responderEphemeral"] = hexEncode(Bytes(32, 0x44));

    auto conversation = decided(true);
    auto writing = keys;
    // The second body has letters outside ASCII, to check that the UTF-8 bytes pass through both
    // implementations unchanged.
    writing["messages"] = nlohmann::json::array(
        {{{"id", "m1"}, {"body", "hello"}}, {{"id", "m2"}, {"body", "gr\xc3\xbc\xc3\x9f dich"}}});
    const auto written = run("write", writing);
    ASSERT_EQ(written["packets"].size(), 2u);
    std::vector<std::string> bodies;
    for (const auto& packet : written["packets"]) {
        const auto ciphertext = hexDecode(packet.get<std::string>());
        ASSERT_TRUE(ciphertext);
        // Opened in the order in which the script sealed them, since each transport message of the
        // session has its own nonce.
        auto event = channels.channel->receive(*ciphertext, [] { return true; });
        ASSERT_TRUE(event && event->message);
        const auto record = await(conversation->receive(*event, yes()));
        ASSERT_TRUE(record && record->recorded);
        bodies.push_back(record->body);
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"hello", "gr\xc3\xbc\xc3\x9f dich"}));
    // Only m2 is read, so the answers are three: delivered for m1 and m2 and read for m2.
    EXPECT_TRUE(await(conversation->read("m2", yes())));

    auto reading = keys;
    reading["packets"] = nlohmann::json::array();
    // The script gets the bytes exactly as they were written, so it has to open them with its own
    // session.
    for (const auto& bytes : raw) reading["packets"].push_back(hexEncode(bytes));
    const auto records = run("read", reading);
    ASSERT_EQ(records.size(), 3u);
    // Pairs of payload type and message id: type 3 is the delivered receipt and type 2 the read
    // one, in the order they were sent.
    const std::vector<std::pair<int, std::string>> expected{{3, "m1"}, {3, "m2"}, {2, "m2"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        // The nonces must run 0, 1, 2, which shows that the three receipts are the first messages
        // this side sent over the session, with none in between.
        EXPECT_EQ(records[i]["nonce"].get<int>(), static_cast<int>(i));
        EXPECT_EQ(records[i]["payloadType"].get<int>(), expected[i].first);
        EXPECT_EQ(records[i]["id"].get<std::string>(), expected[i].second);
    }
}

}  // namespace
}  // namespace ulvox::bitchat
