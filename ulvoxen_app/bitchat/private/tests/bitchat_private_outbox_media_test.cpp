/*
 * Drives a private outbox through sending, refusing, retrying and cancelling pictures and voice
 * notes. A test binds an outbox, announces the peer's flags, sends under a gesture, then compares
 * what was delivered with the stored message and media rows. The announcement has to come before a
 * send, because without the file flag no file is accepted. Link size, image permission and consent
 * are fixture state that the tests change between calls to steer how the next one ends.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/vectors.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_media_admission.h"
#include "ulvoxen_app/bitchat/private/bitchat_outbox_text_admission.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private/tests/outbox_test_bed.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox::bitchat::outbox_testing {
namespace {

using history_testing::preparedImage;
using history_testing::preparedVoice;
using history_testing::readPicture;
using test::awaitResult;
using test::expectTaskError;
using test::runTask;

// The retry bit decides how a sent file is stored: with kFiles alone its row ends in state 5 and
// nothing is queued, with both bits it stays in state 1 and queued.
constexpr std::uint64_t kFiles = BitchatPeerState::kAcceptsFiles;
constexpr std::uint64_t kFilesWithRetry = BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles;

class BitchatPrivateOutboxMediaTest : public OutboxBed {
protected:
    // A file name is made on each call, so a test that must admit the same picture twice keeps the
    // returned pointer instead of calling this again.
    std::shared_ptr<PreparedBitchatImage> picture(const std::string& file = "photo_300.jpg") {
        return preparedImage(readPicture(file), createBitchatImageFileName());
    }
    std::shared_ptr<PreparedBitchatVoice> note() {
        return preparedVoice(test::readAacClip("mono_16000_16_frames.m4a"), createBitchatVoiceFileName());
    }
    // The stored media row of a part: its kind and length.
    std::int64_t mediaRows() { return count("SELECT count(*) FROM bitchat_media"); }
};

TEST_F(BitchatPrivateOutboxMediaTest, ABoundPeerThatTakesNoFilesGetsNoImageAndNoVoice) {
    auto outbox = boundOutbox();
    EXPECT_FALSE(outbox->captureImagePurpose()());
    EXPECT_FALSE(outbox->captureVoicePurpose()());
    expectFailure<StateError>(outbox->sendImage(picture(), gesture()),
                              "Original accepted private image unavailable");
    expectFailure<StateError>(outbox->sendVoice(note(), gesture()), "Original accepted private voice unavailable");
    // An announcement alone is not enough: the state has to carry the file bit, and this one does
    // not.
    announce(0x200);
    expectFailure<StateError>(outbox->sendVoice(note(), gesture()), "Original accepted private voice unavailable");
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(mediaRows(), 0);
}

TEST_F(BitchatPrivateOutboxMediaTest, ImagesGoOnlyWhileTheAccountMayUseThem) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    const auto purpose = outbox->captureImagePurpose();
    EXPECT_TRUE(purpose());
    EXPECT_TRUE(outbox->canUseImages());
    imagesAllowed = false;
    EXPECT_FALSE(purpose());
    imagesAllowed = true;
    EXPECT_FALSE(purpose());  // latched
    imagesAllowed = false;
    EXPECT_FALSE(outbox->canUseImages());
    expectFailure<StateError>(outbox->sendImage(picture(), gesture()),
                              "Original accepted private image unavailable");
    // Voice notes still go.
    EXPECT_TRUE(outbox->captureVoicePurpose()());
    await(outbox->sendVoice(note(), gesture()));
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].file);
    EXPECT_EQ(events[0].file->packet.mimeType(), "audio/mp4");
}

TEST_F(BitchatPrivateOutboxMediaTest, ANewPeerStateEndsTheCapturedPurposes) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    const auto image = outbox->captureImagePurpose();
    const auto voice = outbox->captureVoicePurpose();
    EXPECT_TRUE(image());
    EXPECT_TRUE(voice());
    // The flags are the same as before, so it is the new announcement itself that ends the
    // captured purposes, not a lost capability. A purpose captured afterwards works.
    announce(kFilesWithRetry);
    EXPECT_FALSE(image());
    EXPECT_FALSE(voice());
    EXPECT_TRUE(outbox->captureVoicePurpose()());
}

TEST_F(BitchatPrivateOutboxMediaTest, AVoiceNoteAboveItsLinkBudgetIsRefusedBeforeAnythingIsStored) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    const auto voice = note();
    // The largest write size whose budget is below the note, found as the
    // budget grows with it.
    std::int64_t fits = 23;
    // Ends at the smallest size that carries the note, so fits - 1 is too small: if 99 is too
    // little and 100 is enough, it stops at 100 and the refusal is tried at 99. The note must not
    // fit at 23 already, or the loop would not run and the refusal below would prove nothing about
    // the limit.
    while (BitchatVoiceBudget::forLink(voice->fileName(), true, fits).maximumBytes() <
           static_cast<std::int64_t>(voice->bytes().size())) {
        ++fits;
    }
    frameBytes = fits - 1;
    EXPECT_EQ(await(outbox->readVoiceFrameBytes()), fits - 1);
    expectMarker<BitchatVoiceTooLarge>(outbox->sendVoice(voice, gesture()));
    // The size is checked before a draft is taken, so a refused note leaves nothing to cancel.
    EXPECT_FALSE(outbox->voiceDraft());
    EXPECT_TRUE(outgoingIds().empty());
    EXPECT_EQ(mediaRows(), 0);
    // Exactly at the limit it goes.
    frameBytes = fits;
    // This is a newly named note, and the budget depends on the file name. The limit found above
    // holds only while both names take the same room.
    await(outbox->sendVoice(note(), gesture()));
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(BitchatPrivateOutboxMediaTest, AnImageGoesAsOnePrivateFileAndStaysQueuedForAPeerThatRetries) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    const auto image = picture();
    // Bytes and name are copied before the send, so the comparison does not depend on what sending
    // does with the image.
    const Bytes bytes(image->bytes().begin(), image->bytes().end());
    const std::string name = image->fileName();
    await(outbox->sendImage(image, gesture()));
    // delivered() hands over only what arrived since its last call, which is why it can be empty
    // after the next flush although the image was sent.
    const auto events = delivered();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].file);
    EXPECT_EQ(events[0].file->packet.fileName(), name);
    EXPECT_EQ(events[0].file->packet.mimeType(), "image/jpeg");
    EXPECT_EQ(Bytes(events[0].file->packet.content().begin(), events[0].file->packet.content().end()), bytes);
    const auto ids = outgoingIds();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(ids[0].starts_with("media-"));
    // The pair is the stored state and a send count. The flush after the rebind raises the count
    // from 1 to 2 while the state stays 1, until a receipt takes the file out of the queue.
    EXPECT_EQ(row(ids[0]), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    EXPECT_EQ(outbox->queued(), 1u);
    // Not again on the same binding, again on the next one.
    await(outbox->flush());
    EXPECT_TRUE(delivered().empty());
    rebind(outbox);
    await(outbox->flush());
    EXPECT_EQ(delivered().size(), 1u);
    EXPECT_EQ(row(ids[0]), std::make_pair(std::int64_t{1}, std::int64_t{2}));
    EXPECT_TRUE(receive(outbox, ids[0]));
    EXPECT_EQ(outbox->queued(), 0u);
}

TEST_F(BitchatPrivateOutboxMediaTest, AFileToAPeerWithoutRetryIsSentWithoutRetryYetTakesItsReceipt) {
    auto outbox = boundOutbox();
    announce(kFiles);
    await(outbox->sendVoice(note(), gesture()));
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(delivered().size(), 1u);
    // State 5 marks a file sent without automatic retry. It is not queued, so the flush after the
    // rebind finds nothing to send.
    EXPECT_EQ(row(id), std::make_pair(std::int64_t{5}, std::int64_t{1}));
    EXPECT_EQ(outbox->queued(), 0u);
    rebind(outbox);
    await(outbox->flush());
    EXPECT_TRUE(delivered().empty());
    // A manual retry sends it once more, still without automatic retry.
    await(outbox->retryVoice(id, gesture()));
    EXPECT_EQ(delivered().size(), 1u);
    // Still 1 after two sends: a manual retry does not add to the count as an automatic resend
    // does.
    EXPECT_EQ(row(id), std::make_pair(std::int64_t{5}, std::int64_t{1}));
    EXPECT_TRUE(receive(outbox, id));
    EXPECT_EQ(row(id).first, 2);
    // Delivered: a retry does nothing.
    await(outbox->retryVoice(id, gesture()));
    EXPECT_TRUE(delivered().empty());
    // The id belongs to a voice note, so the image call fails, where retryVoice on the same
    // delivered id quietly does nothing.
    expectFailure<StateError>(outbox->retryImage(id, gesture()), "Original private image unavailable");
}

TEST_F(BitchatPrivateOutboxMediaTest, AwayFromThePeerNoRetryAndNoFileIsAdmitted) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    await(outbox->send(plan("hello"), gesture()));
    await(outbox->sendImage(picture(), gesture()));
    await(outbox->sendVoice(note(), gesture()));
    // The ids come in sending order: text, image, voice. The cases below rely on that when they
    // pick ids[0], ids[1] and ids[2].
    const auto ids = outgoingIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(delivered().size(), 3u);
    // Puts all three rows into state 4, from which a retry is possible. A refused retry then shows
    // as a row still at 4, an accepted one as a row back at 1.
    execute("UPDATE bitchat_private_messages SET state = 4");
    // The route to the peer goes: the conversation retires, and its consent
    // with it. Only new texts wait under the acceptance it retired with;
    // a retry or a file needs the peer's channel as it is now.
    consent->retire();
    // The calls capture by reference, so the same entries can run again after the rebind and then
    // use the outbox as it is at that time.
    const struct {
        const char* name;
        std::function<SharedResult<void>()> call;
        const char* error;
    } cases[] = {
        {"text retry", [&] { return outbox->retry(ids[0], gesture()); },
         "Original accepted private conversation unavailable"},
        {"image", [&] { return outbox->sendImage(picture(), gesture()); }, "Original accepted private image unavailable"},
        {"image retry", [&] { return outbox->retryImage(ids[1], gesture()); },
         "Original accepted private image unavailable"},
        {"voice", [&] { return outbox->sendVoice(note(), gesture()); }, "Original accepted private voice unavailable"},
        {"voice retry", [&] { return outbox->retryVoice(ids[2], gesture()); },
         "Original accepted private voice unavailable"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        expectFailure<StateError>(item.call(), item.error);
        EXPECT_FALSE(outbox->imageDraft());
        EXPECT_FALSE(outbox->voiceDraft());
    }
    EXPECT_EQ(outgoingIds(), ids) << "nothing new was stored";
    for (const auto& id : ids) EXPECT_EQ(row(id).first, 4) << id;
    // Two rows are the image and the voice note sent at the start; the text has none, and the
    // refused files added none.
    EXPECT_EQ(mediaRows(), 2);
    EXPECT_TRUE(delivered().empty());
    // Back with the peer, the same retries go.
    consent = makeConsent();
    rebind(outbox);
    // Entries 0, 2 and 4 are the retries. The two new files are left out, so three deliveries
    // match the three stored ids.
    for (const auto& item : {cases[0], cases[2], cases[4]}) {
        SCOPED_TRACE(item.name);
        await(item.call());
    }
    EXPECT_EQ(delivered().size(), 3u);
    for (const auto& id : ids) EXPECT_EQ(row(id).first, 1) << id;
}

TEST_F(BitchatPrivateOutboxMediaTest, APartSentWithoutRetryStillFindsItsSlotForItsReceipt) {
    auto outbox = boundOutbox();
    announce(kFiles);
    await(outbox->sendImage(picture(), gesture()));
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(row(id).first, 5);
    // Nothing is queued, yet the receipt is accepted, so matching a receipt must not depend on the
    // queue.
    EXPECT_EQ(outbox->queued(), 0u);
    EXPECT_TRUE(receive(outbox, id));
    EXPECT_EQ(row(id).first, 2);
    // A second receipt, with the flag set, moves the row on from 2 to 3, so the part must still be
    // found after its first receipt.
    EXPECT_TRUE(receive(outbox, id, true));
    EXPECT_EQ(row(id).first, 3);
}

TEST_F(BitchatPrivateOutboxMediaTest, AnImageWithoutItsNameFormCannotBeSent) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    // The picture is the same valid JPEG each time, so only the name can cause the refusal. It
    // comes before a draft is kept.
    for (const char* name : {"photo.jpg", "img_a.png"}) {
        SCOPED_TRACE(name);
        expectMarker<BitchatHistoryConflict>(
            outbox->sendImage(preparedImage(readPicture("photo_300.jpg"), name), gesture()));
    }
    EXPECT_FALSE(outbox->imageDraft());
    EXPECT_TRUE(outgoingIds().empty());
}

TEST_F(BitchatPrivateOutboxMediaTest, AdmittingTheSamePictureAgainRetriesItsDraft) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    const auto image = picture();
    // The action is live when admission starts and ends when the change hook fires. Admission
    // therefore stops partway, after the draft was taken, and the draft stays.
    auto screen = std::make_shared<bool>(true);
    hookChanged = [screen] { *screen = false; };
    expectFailure<StateError>(
        outbox->admitImage(image, std::make_shared<SocialProfileAction>([screen] { return *screen; })),
        "Original private image admission retired");
    hookChanged = nullptr;
    ASSERT_TRUE(outbox->imageDraft());
    // While the draft is held, a voice note, a text and a different picture are all refused, the
    // last with its own message.
    expectFailure<StateError>(outbox->sendVoice(note(), gesture()), BitchatOutboxTextAdmission::kResolveDraft);
    expectFailure<StateError>(outbox->send(BitchatTextPlan::privateMessage("hi"), gesture()),
                              BitchatOutboxTextAdmission::kResolveDraft);
    expectFailure<StateError>(outbox->admitImage(picture("photo_448.jpg"), gesture()),
                              BitchatOutboxMediaAdmission::kOtherPhotoDraft);
    // The same picture object is taken as the held draft and finishes it: one delivery, and no
    // draft left to retry.
    await(outbox->admitImage(image, gesture()));
    EXPECT_FALSE(outbox->imageDraft());
    EXPECT_EQ(delivered().size(), 1u);
    expectFailure<StateError>(outbox->retryImageAdmission(gesture()), "Original private image draft unavailable");
}

TEST_F(BitchatPrivateOutboxMediaTest, ACancelledVoiceDraftLeavesNothingStored) {
    auto outbox = boundOutbox();
    announce(kFilesWithRetry);
    // The note prepared again at admission is not the note of the draft.
    reencodedVoice = history_testing::paddedVoice(test::readAacClip("mono_16000_16_frames.m4a").size() + 64);
    // The note prepared again is padded to 64 bytes more than the clip, so it cannot match the
    // draft. The conflict comes after the draft was taken and before media is stored.
    expectMarker<BitchatHistoryConflict>(outbox->sendVoice(note(), gesture()));
    ASSERT_TRUE(outbox->voiceDraft());
    EXPECT_EQ(mediaRows(), 0);
    // Drafts are cancelled by kind: the image call fails and leaves the voice draft for the next
    // call.
    expectFailure<StateError>(outbox->cancelImageDraft(gesture()), "Original private image draft unavailable");
    await(outbox->cancelVoiceDraft(gesture()));
    EXPECT_FALSE(outbox->voiceDraft());
    EXPECT_TRUE(outgoingIds().empty());
    reencodedVoice.reset();
    await(outbox->sendVoice(note(), gesture()));
    EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(BitchatPrivateOutboxMediaTest, RetryingAFileWhoseStoredBytesAreGoneIsAConflict) {
    auto outbox = boundOutbox();
    announce(kFiles);
    await(outbox->sendImage(picture(), gesture()));
    const auto id = outgoingIds().at(0);
    EXPECT_EQ(row(id).first, 5);
    // The link now carries less than the picture.
    frameBytes = 64;
    // A retry is measured against the link as it is now, not as it was at the first send, and a
    // refusal leaves the row in state 5.
    expectMarker<BitchatImageTooLarge>(outbox->retryImage(id, gesture()));
    EXPECT_EQ(row(id).first, 5);
    // The size is restored first, so the next failure can only come from the missing bytes.
    frameBytes = 512;
    // Only the media goes; the message row stays, so the id is still found but its file can no
    // longer be rebuilt.
    execute("DELETE FROM bitchat_media");
    expectMarker<BitchatHistoryConflict>(outbox->retryImage(id, gesture()));
    EXPECT_EQ(row(id).first, 5);
}

}  // namespace
}  // namespace ulvox::bitchat::outbox_testing
