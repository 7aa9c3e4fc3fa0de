/*
 * Records images and voice notes through a history store, reads them back by key, and checks both
 * the answer and the rows left in bitchat_media and the message tables. A key carries the
 * identifier, the peer or author, the persona and, for private items, the direction. Refusals
 * surface in two ways, and each test pins which one applies: expectError expects the call itself
 * to throw, while expectTaskError expects the awaited result to fail. Rows that the recording
 * calls would not produce are written or altered by raw SQL between awaited operations, and time
 * passes only when a test moves m_nowMs.
 */
#include "ulvoxen_app/bitchat/history/bitchat_media_history.h"

#include <gtest/gtest.h>

#include <string>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"

namespace ulvox::bitchat {
namespace {

using namespace history_testing;
using test::expectError;
using test::expectTaskError;

// GoogleTest builds a new fixture for each test, so every test starts from an empty history and
// its own copies of the two media files.
class BitchatMediaHistoryTest : public HistoryBed {
protected:
    Bytes photo = readPicture("photo_300.jpg");
    Bytes voiceClip = test::readAacClip("mono_16000_16_frames.m4a");
};

TEST_F(BitchatMediaHistoryTest, BothScopesRoundTripTheirVerifiedFiles) {
    auto& history = store();
    const auto image = preparedImage(photo, "img_a.jpg");
    // hex64(1) is the message identifier and "ann" the nickname; the read below needs the same
    // author and identifier to find the item.
    EXPECT_TRUE(await(BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1), image, "ann")));
    const auto readImage =
        await(BitchatImageHistory::readImage(history, BitchatMediaKey::forPublic(kAuthor, hex64(1), kPersona), always()));
    ASSERT_TRUE(readImage);
    EXPECT_EQ(readImage->fileName, "img_a.jpg");
    // The digest is the lowercase or uppercase form hexEncode gives of SHA-256 over the file
    // bytes, so it can be recomputed from the photo alone.
    EXPECT_EQ(readImage->digest, hexEncode(crypto::sha256(photo)));
    // The test optimizer hands the photo back unchanged, so any difference here would come from
    // preparing, storing or reading.
    EXPECT_EQ(Bytes(readImage->clip.bytes().begin(), readImage->clip.bytes().end()), photo);
    EXPECT_EQ(readImage->clip.width(), 300);
    // The message row holds type 2, an empty body and the nickname; the picture itself lives in
    // bitchat_media.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages WHERE message_type = 2 AND body = '' AND "
                    "nickname = 'ann'"),
              1);

    const auto voice = preparedVoice(voiceClip, "voice_a.m4a");
    EXPECT_TRUE(await(BitchatMediaHistory::recordPrivateVoice(history, always(), "v1", kPeer, true, voice)));
    const auto readVoice = await(
        BitchatMediaHistory::readVoice(history, BitchatMediaKey::forPrivate("v1", kPeer, true, kPersona), always()));
    ASSERT_TRUE(readVoice);
    EXPECT_EQ(readVoice->fileName, "voice_a.m4a");
    EXPECT_EQ(readVoice->clip.sampleRate(), voice->clip().sampleRate());
    EXPECT_EQ(readVoice->clip.samples(), voice->clip().samples());
    // A newly recorded outgoing item starts in state 0.
    EXPECT_EQ(count("SELECT state FROM bitchat_private_messages WHERE message_id = 'v1'"), 0);
    // The other direction, kind or scope is another item.
    EXPECT_EQ(await(BitchatMediaHistory::readVoice(history, BitchatMediaKey::forPrivate("v1", kPeer, false, kPersona),
                                                   always())),
              std::nullopt);
    // Identifier, peer and direction all match the stored voice note here. Only the kind differs,
    // and that alone makes the answer none instead of a conflict.
    EXPECT_EQ(await(BitchatImageHistory::readImage(history, BitchatMediaKey::forPrivate("v1", kPeer, true, kPersona),
                                                   always())),
              std::nullopt);
}

// Recording is idempotent: true means the item was stored now, false that an identical one was
// already there. A repeat must not add a row to either table.
TEST_F(BitchatMediaHistoryTest, TheSameItemTwiceAnswersTrueThenFalseUnderAnyPresentingPersona) {
    auto& history = store();
    // A second store for another persona, over the same account and database. Its repeat of the
    // public image answers false too, so the presenting persona does not make a public item a new
    // one.
    auto& later = store(kOtherPersona);
    const auto image = preparedImage(photo);
    EXPECT_TRUE(await(BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1), image, "", true)));
    EXPECT_FALSE(await(BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1), image, "", true)));
    EXPECT_FALSE(await(BitchatImageHistory::recordPublicImage(later, kAuthor, always(), hex64(1), image, "", true)));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_media"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages"), 1);
    const auto voice = preparedVoice(voiceClip);
    EXPECT_TRUE(await(BitchatMediaHistory::recordPrivateVoice(history, always(), "v", kPeer, false, voice)));
    EXPECT_FALSE(await(BitchatMediaHistory::recordPrivateVoice(history, always(), "v", kPeer, false, voice)));
}

// Three items are stored first: a voice note under "m", an image under hex64(1) and a text under
// hex64(2). Each case then reuses one of those identifiers with something that disagrees with the
// stored row, which must fail instead of answering false as a true repeat would.
TEST_F(BitchatMediaHistoryTest, StoredRowsThatContradictTheItemAreConflicts) {
    auto& history = store();
    const auto image = preparedImage(photo, "img_a.jpg");
    const auto voice = preparedVoice(voiceClip);
    ASSERT_TRUE(await(BitchatMediaHistory::recordPrivateVoice(history, always(), "m", kPeer, false, voice)));
    ASSERT_TRUE(await(BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1), image, "")));
    ASSERT_TRUE(await(history.recordPublic(kAuthor, "text", always(), hex64(2), "")));
    struct Case {
        const char* name;
        // A callable and not a finished result, so that each recording starts inside the loop,
        // under its own trace, after the previous one has ended.
        std::function<SharedResult<bool>()> record;
    };
    const std::vector<Case> cases{
        {"an image under a voice note's identifier",
         [&] { return BitchatImageHistory::recordPrivateImage(history, always(), "m", image, kPeer, false); }},
        {"a public item of another author",
         [&] {
             // Identifier and image equal the stored ones; only the author differs.
             return BitchatImageHistory::recordPublicImage(history, "9999222233334444", always(), hex64(1), image, "");
         }},
        {"other bytes under the identifier",
         [&] {
             // The file name stays img_a.jpg, so the picture bytes are what contradicts the stored
             // item.
             return BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1),
                                                           preparedImage(readPicture("photo_448.jpg"), "img_a.jpg"),
                                                           "");
         }},
        {"another file name",
         [&] {
             // The photo is the stored one, so the name alone is enough for a conflict.
             return BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1),
                                                           preparedImage(photo, "img_b.jpg"), "");
         }},
        {"an image under a text row",
         [&] { return BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(2), image, ""); }},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // These conflicts depend on rows already in the database, so they arrive through the
        // awaited result.
        expectTaskError<BitchatHistoryConflict>(test::awaitResult(entry.record()), "BitchatHistoryConflict");
    }
    // The voice note and the first image. The text has no media row, and none of the five refused
    // recordings left one behind.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_media"), 2);
    // Another persona's key is refused before anything is queued.
    expectError<BitchatHistoryConflict>(
        [&] {
            BitchatMediaHistory::recordMedia(history, BitchatMediaKey::forPrivate("x", kPeer, false, kOtherPersona),
                                             image, always());
        },
        "BitchatHistoryConflict");
}

// The limit for an outgoing file is 524,288 bytes (512 * 1024), inclusive. It is checked when the
// call is made, before there is a result to await.
TEST_F(BitchatMediaHistoryTest, OutgoingItemsAreBoundedToWhatCanBeSent) {
    auto& history = store();
    // Both files hold the same clip and differ only in the length of the padding, so one byte
    // decides between acceptance and refusal.
    const auto largest = preparedVoice(paddedVoice(524'288));
    const auto over = preparedVoice(paddedVoice(524'289));
    EXPECT_TRUE(await(BitchatMediaHistory::recordPrivateVoice(history, always(), "ok", kPeer, true, largest)));
    expectError<BitchatHistoryConflict>(
        [&] { BitchatMediaHistory::recordPrivateVoice(history, always(), "over", kPeer, true, over); },
        "BitchatHistoryConflict");
    expectError<BitchatHistoryConflict>(
        [&] { BitchatMediaHistory::recordPublicVoice(history, kAuthor, always(), hex64(3), "", over, false, true); },
        "BitchatHistoryConflict");
    // A received item is held as large as its preparation allows.
    EXPECT_TRUE(await(BitchatMediaHistory::recordPrivateVoice(history, always(), "in", kPeer, false, over)));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE message_id = 'over'"), 0);
}

// The outbox limit counts rows per peer, not per persona: the 100 waiting rows belong to
// kOtherPersona, yet they leave no room for an image that kPersona's store records for the same
// peer.
TEST_F(BitchatMediaHistoryTest, AnOutgoingItemNeedsRoomInThePeersOutbox) {
    auto& history = store();
    inOneTransaction([&] {
        for (int i = 0; i < 100; ++i) outgoing(kOtherPersona, kPeer, "w" + std::to_string(i), 0);
    });
    expectTaskError<BitchatOutboxFull>(
        test::awaitResult(
            BitchatImageHistory::recordPrivateImage(history, always(), "img", preparedImage(photo), kPeer, true)),
        "BitchatOutboxFull");
    // The refusal must not leave picture bytes without a message row.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_media"), 0);
}

// A read checks the stored bytes and figures again instead of trusting the row, so an altered row
// ends in a conflict and is never handed out as a picture.
TEST_F(BitchatMediaHistoryTest, StoredBytesThatDoNotVerifyReadAsConflicts) {
    auto& history = store();
    ASSERT_TRUE(await(
        BitchatImageHistory::recordPrivateImage(history, always(), "img", preparedImage(photo), kPeer, false)));
    const auto key = BitchatMediaKey::forPrivate("img", kPeer, false, kPersona);
    const auto read = [&] { return BitchatImageHistory::readImage(history, key, always()); };
    struct Case {
        const char* name;
        std::string alteration;
    };
    // None of the alterations touches byte_length, because a differing length reads as none, as
    // the last check shows. The first keeps bytes 1 to 100, puts x'00' in place of byte 101 and
    // resumes at 102, so the size stays the same. The cast is needed because SQLite's || yields
    // text.
    const std::vector<Case> cases{
        {"a flipped byte", "UPDATE bitchat_media SET bytes = CAST(substr(bytes, 1, 100) || x'00' || substr(bytes, 102) "
                           "AS BLOB)"},
        {"audio figures on an image", "UPDATE bitchat_media SET sample_rate = 16000"},
        {"a digest of other bytes", "UPDATE bitchat_media SET digest = '" + std::string(64, '0') + "'"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Outside a transaction, SAVEPOINT opens one and RELEASE of that outermost savepoint
        // commits it, so the read that follows sees the altered row.
        execute("SAVEPOINT altered");
        execute(entry.alteration);
        execute("RELEASE altered");
        expectTaskError<BitchatHistoryConflict>(test::awaitResult(read()), "BitchatHistoryConflict");
        // Put the stored item back for the next case.
        execute("DELETE FROM bitchat_media");
        // The message row goes as well, so that recording "img" again is a first recording and
        // answers true.
        execute("DELETE FROM bitchat_private_messages");
        ASSERT_TRUE(await(
            BitchatImageHistory::recordPrivateImage(history, always(), "img", preparedImage(photo), kPeer, false)));
    }
    // A length that is not the stored one never matches.
    execute("UPDATE bitchat_media SET byte_length = byte_length + 1");
    EXPECT_EQ(await(read()), std::nullopt);
}

TEST_F(BitchatMediaHistoryTest, APublicItemOlderThanSixHoursReadsAsNone) {
    auto& history = store();
    ASSERT_TRUE(
        await(BitchatImageHistory::recordPublicImage(history, kAuthor, always(), hex64(1), preparedImage(photo), "")));
    const auto key = BitchatMediaKey::forPublic(kAuthor, hex64(1), kPersona);
    // Six hours are 6 * 3,600,000 = 21,600,000 ms. At 21,599,999 ms the item is still readable;
    // the next millisecond makes it none.
    m_nowMs += 21'599'999;
    EXPECT_TRUE(await(BitchatImageHistory::readImage(history, key, always())));
    m_nowMs += 1;
    EXPECT_EQ(await(BitchatImageHistory::readImage(history, key, always())), std::nullopt);
    // The expired item is gone from the table, not merely hidden from the read.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_media"), 0);
}

TEST_F(BitchatMediaHistoryTest, ARetiredPreparationIsRefusedAtCallTime) {
    auto& history = store();
    const auto image = preparedImage(photo);
    image->retire();
    try {
        // always() keeps granting, so the refusal can only stem from the retired image. Written as
        // try and catch because the step and the refusal are checked too, not just the type.
        BitchatImageHistory::recordPrivateImage(history, always(), "img", image, kPeer, true);
        ADD_FAILURE() << "expected BitchatHistoryRetired";
    } catch (const BitchatHistoryRetired& retired) {
        EXPECT_EQ(retired.step(), "_recordMedia.purpose");
        EXPECT_EQ(retired.refusal(), "purpose");
    }
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages"), 0);
}

TEST_F(BitchatMediaHistoryTest, FilesCompleteWithoutRetryOnlyOnceDispatched) {
    auto& history = store();
    // The numbers after the identifier are state and attempts, the last one is the kind: 2 for an
    // image, 1 for a voice note. "never" and "failed" share state 4 and differ only in their
    // attempts, 0 against 3, which is what decides the answers below.
    outgoing(kPersona, kPeer, "never", 4, 0, kStart, 2);
    outgoing(kPersona, kPeer, "failed", 4, 3, kStart, 2);
    outgoing(kPersona, kPeer, "sent", 1, 1, kStart, 1);
    EXPECT_FALSE(await(
        BitchatMediaHistory::completeFileWithoutRetry(history, always(), "never", BitchatStoredKind::image, kPeer)));
    EXPECT_TRUE(await(
        BitchatMediaHistory::completeFileWithoutRetry(history, always(), "failed", BitchatStoredKind::image, kPeer)));
    EXPECT_TRUE(await(
        BitchatMediaHistory::completeFileWithoutRetry(history, always(), "sent", BitchatStoredKind::voice, kPeer)));
    // State 5 marks the completed rows, here "failed" and "sent"; "never" keeps its state 4.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE state = 5"), 2);
    // Text is not a file kind, so the call throws at once, although a row named "sent" exists.
    expectError<BitchatHistoryConflict>(
        [&] { BitchatMediaHistory::completeFileWithoutRetry(history, always(), "sent", BitchatStoredKind::text, kPeer); },
        "BitchatHistoryConflict");
}

TEST_F(BitchatMediaHistoryTest, CancellingAnUnsentFileRemovesItsRowAndMedia) {
    auto& history = store();
    const auto image = preparedImage(photo, "img_c.jpg");
    const auto digest = hexEncode(crypto::sha256(photo));
    ASSERT_TRUE(await(BitchatImageHistory::recordPrivateImage(history, always(), "c", image, kPeer, true)));
    // Digest, identifier and peer are right; the wrong file name alone stops the cancellation.
    expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(BitchatMediaHistory::cancelUnsentImage(history, always(), digest, "img_other.jpg", "c", kPeer)),
        "BitchatHistoryConflict");
    await(BitchatMediaHistory::cancelUnsentImage(history, always(), digest, "img_c.jpg", "c", kPeer));
    // Counts cannot be negative, so a sum of 0 proves both tables empty.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages") + count("SELECT count(*) FROM bitchat_media"), 0);
    // Nothing stored: nothing happens.
    await(BitchatMediaHistory::cancelUnsentImage(history, always(), digest, "img_c.jpg", "c", kPeer));
    // A row whose media is gone contradicts the request.
    ASSERT_TRUE(await(BitchatImageHistory::recordPrivateImage(history, always(), "d", image, kPeer, true)));
    // Only the media row is removed; the message row "d" stays and is what makes the next
    // cancellation a conflict instead of a call that does nothing.
    execute("DELETE FROM bitchat_media");
    expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(BitchatMediaHistory::cancelUnsentImage(history, always(), digest, "img_c.jpg", "d", kPeer)),
        "BitchatHistoryConflict");
    expectError<BitchatHistoryConflict>(
        [&] {
            BitchatMediaHistory::cancelUnsentFile(history, always(), digest, "x", "d", BitchatStoredKind::text, kPeer);
        },
        "BitchatHistoryConflict");
}

}  // namespace
}  // namespace ulvox::bitchat
