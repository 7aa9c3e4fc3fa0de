// The queueing, retry, cancel, thread, public page, hiding and moderation
// operations of the history store, and the erasure of the Bitchat history.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/storage/history/bitchat_tables.h"
#include "ulvoxen_app/storage/history/message_erasure.h"

namespace ulvox::bitchat {
namespace {

using namespace history_testing;
using test::expectError;
using test::expectTaskError;

// The tests seed rows by direct SQL where they need a given state, persona or time, and use the
// store for the step under test. The states are compared as stored numbers: 0 waiting, 1 sent, 2
// delivered, 4 failed, 5 sent without retry.
class BitchatHistoryOperationsTest : public HistoryBed {
protected:
    // Looks the row up by message id alone, so the id must be unique in the test across personas
    // and peers. It is pasted into the SQL and must hold no quote.
    std::int64_t stateOf(const std::string& id) {
        return count("SELECT state FROM bitchat_private_messages WHERE message_id = '" + id + "'");
    }
    // Writes a received row past the store, with the pair received rows have: 0 attempts, state 2.
    // All rows get the time kStart, so a page's order can only come from the sequence.
    void received(const std::string& persona, const std::string& peer, const std::string& id) {
        m_service->database()
            .prepare(
                "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
                "recorded_at, queued_at, attempts, state) VALUES (?1, ?2, ?3, ?4, 0, 'in', ?5, ?5, 0, 2)")
            .bindAll(kAccount, persona, peer, id, kStart)
            .run();
    }
};

TEST_F(BitchatHistoryOperationsTest, QueueingTheSameTextTwiceAddsItOnce) {
    auto& history = store();
    const std::vector<BitchatStoredPart> parts{{"a", "one"}, {"b", "two"}, {"c", "three"}};
    // The result is the number of parts added. The second call finds all three held and adds none,
    // so a caller may repeat a call whose answer it never saw.
    EXPECT_EQ(await(history.enqueueParts(always(), kPeer, parts)), 3);
    EXPECT_EQ(await(history.enqueueParts(always(), kPeer, parts)), 0);
    // The two times are equal until a retry moves queued_at.
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE state = 0 AND attempts = 0 AND outgoing = 1 "
                    "AND recorded_at = queued_at"),
              3);
    // Some but not all of the parts: the caller's belief is wrong.
    expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(history.enqueueParts(always(), kPeer, {{"a", "one"}, {"d", "four"}})),
        "BitchatHistoryConflict");
    // An image row (kind 2) already holds this id. A text under the same id is a conflict and does
    // not count as held.
    outgoing(kPersona, kPeer, "img", 0, 0, kStart, 2);
    expectTaskError<BitchatHistoryConflict>(test::awaitResult(history.enqueueParts(always(), kPeer, {{"img", "x"}})),
                                            "BitchatHistoryConflict");
}

TEST_F(BitchatHistoryOperationsTest, RetryRequeuesFailedRowsAndFilesSentWithoutRetry) {
    struct Case {
        const char* id;
        std::int64_t kind;
        std::int64_t state;
        bool requeued;
    };
    // State 4 is requeued for a text and a voice note alike, state 5 only for a file: the image
    // goes back, the text does not. Sent and delivered rows stay as they are.
    const std::vector<Case> cases{
        {"failed text", 0, 4, true},          {"text without retry", 0, 5, false}, {"sent text", 0, 1, false},
        {"image without retry", 2, 5, true},  {"failed voice", 1, 4, true},        {"delivered voice", 1, 2, false},
    };
    auto& history = store();
    // Five seconds past the time of the seeded rows, so that a queued_at set by the retry can be
    // told from an untouched one.
    m_nowMs = kStart + 5'000;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.id);
        outgoing(kPersona, kPeer, entry.id, entry.state, 3, kStart, entry.kind);
        EXPECT_EQ(await(history.retry(always(), entry.id, kPeer, static_cast<BitchatStoredKind>(entry.kind))),
                  entry.requeued);
        const auto row = await(history.privatePart(always(), entry.id, kPeer, true));
        // A requeued row starts over: its 3 attempts become 0 and it is queued as of now. A
        // refused one keeps state, attempts and time.
        EXPECT_EQ(row->get("state").optionalInteger(), entry.requeued ? 0 : entry.state);
        EXPECT_EQ(row->get("attempts").optionalInteger(), entry.requeued ? 0 : 3);
        EXPECT_EQ(row->get("queued_at").optionalInteger(), entry.requeued ? m_nowMs : kStart);
    }
}

TEST_F(BitchatHistoryOperationsTest, ARetryNeedsRoomInTheOutbox) {
    auto& history = store();
    inOneTransaction([&] {
        // The hundred waiting parts belong to another persona, yet they use up the room this retry
        // needs: the bound is not counted per persona.
        for (int i = 0; i < 100; ++i) outgoing(kOtherPersona, kPeer, "w" + std::to_string(i), 0);
    });
    outgoing(kPersona, kPeer, "failed", 4, 2);
    expectTaskError<BitchatOutboxFull>(test::awaitResult(history.retry(always(), "failed", kPeer)),
                                       "BitchatOutboxFull");
    // The refusal changes nothing, so the part can be retried once there is room.
    EXPECT_EQ(stateOf("failed"), 4);
}

TEST_F(BitchatHistoryOperationsTest, CancellingUnsentPartsFailsThemAndRefusesPartsThatLeft) {
    auto& history = store();
    ASSERT_EQ(await(history.enqueueParts(always(), kPeer, {{"a", "one"}, {"b", "two"}})), 2);
    // The third part was never stored. It is passed over without an error and without a new row,
    // which the count of 2 below confirms.
    await(history.cancelUnsentParts(always(), kPeer, {{"a", "one"}, {"b", "two"}, {"never", "stored"}}));
    EXPECT_EQ(stateOf("a"), 4);
    EXPECT_EQ(stateOf("b"), 4);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages"), 2);
    // State 1 with one attempt: the part has been dispatched and may have reached the peer, so it
    // can no longer be withdrawn.
    outgoing(kPersona, kPeer, "tried", 1, 1);
    expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(history.cancelUnsentParts(always(), kPeer, {{"tried", "text tried"}})),
        "BitchatHistoryConflict");
    // This part is still unsent, but the body given is not the stored one. The id alone is not
    // enough to cancel, and the row stays waiting.
    outgoing(kPersona, kPeer, "other body", 0, 0);
    expectTaskError<BitchatHistoryConflict>(
        test::awaitResult(history.cancelUnsentParts(always(), kPeer, {{"other body", "changed"}})),
        "BitchatHistoryConflict");
    EXPECT_EQ(stateOf("other body"), 0);
    // An empty list is refused with the same error type that a full outbox gives.
    expectTaskError<BitchatOutboxFull>(test::awaitResult(history.cancelUnsentParts(always(), kPeer, {})),
                                       "BitchatOutboxFull");
}

TEST_F(BitchatHistoryOperationsTest, OtherPersonasLeaveNoWaitingParts) {
    auto& history = store();
    // Of the other persona's three parts, the waiting and the sent one fail, which makes the
    // result 2; the delivered one is settled. The last row shows that the store's own persona is
    // left out.
    outgoing(kOtherPersona, kPeer, "q", 0);
    outgoing(kOtherPersona, kPeer, "s", 1, 1);
    outgoing(kOtherPersona, kPeer, "d", 2, 1);
    outgoing(kPersona, kPeer, "mine", 0);
    EXPECT_EQ(await(history.failOtherPersonaOutbox(always())), 2);
    EXPECT_EQ(stateOf("q"), 4);
    EXPECT_EQ(stateOf("s"), 4);
    EXPECT_EQ(stateOf("d"), 2);
    EXPECT_EQ(stateOf("mine"), 0);
}

TEST_F(BitchatHistoryOperationsTest, AThreadPageHoldsTheNewest256RowsOldestFirstBelowItsCursor) {
    auto& history = store();
    // A single transaction spares SQLite a commit for each of the 300 inserts.
    inOneTransaction([&] {
        for (int i = 0; i < 300; ++i) received(kPersona, kPeer, "m" + std::to_string(i));
    });
    // Both strays are inserted last, so a page that ignored the peer or the persona would show
    // them among its newest rows.
    received(kPersona, std::string(64, 'c'), "elsewhere");
    received(kOtherPersona, kPeer, "other persona");
    const auto newest = await(history.privateThreadPage(std::nullopt, always(), kPersona, kPeer));
    ASSERT_EQ(newest.rows.size(), 256u);
    // 300 rows less the 256 of the page leave 44, so the page starts at m44 and ends at m299.
    EXPECT_EQ(newest.rows.front().get("message_id").optionalText(), "m44");
    EXPECT_EQ(newest.rows.back().get("message_id").optionalText(), "m299");
    // The cursor is the sequence of the oldest row shown and is itself excluded: the next page
    // ends at m43, with neither a gap nor a repeat.
    const auto cursor = *newest.rows.front().get("sequence").optionalInteger();
    const auto older = await(history.privateThreadPage(cursor, always(), kPersona, kPeer));
    ASSERT_EQ(older.rows.size(), 44u);
    EXPECT_EQ(older.rows.front().get("message_id").optionalText(), "m0");
    EXPECT_EQ(older.rows.back().get("message_id").optionalText(), "m43");
    // Another persona's page is its own.
    EXPECT_EQ(await(history.privateThreadPage(std::nullopt, always(), kOtherPersona, kPeer)).rows.size(), 1u);
}

TEST_F(BitchatHistoryOperationsTest, TheThreadListHoldsEachConversationsNewestRowWithItsStoredNickname) {
    auto& history = store();
    const auto peerC = std::string(64, 'c');
    // Four rows make three conversations, as persona and peer together name one: b1 and b2 share
    // theirs, while b-other has the same peer under another persona.
    received(kPersona, kPeer, "b1");
    received(kPersona, peerC, "c1");
    received(kPersona, kPeer, "b2");
    received(kOtherPersona, kPeer, "b-other");
    await(history.savePeer(always(), "bob", kPeer));
    const auto threads = await(history.privateThreads(std::nullopt, always()));
    ASSERT_EQ(threads.rows.size(), 3u);
    // Newest conversation first, the reverse of the order within a thread page.
    EXPECT_EQ(threads.rows[0].get("message_id").optionalText(), "b-other");
    EXPECT_EQ(threads.rows[1].get("message_id").optionalText(), "b2");
    EXPECT_EQ(threads.rows[2].get("message_id").optionalText(), "c1");
    EXPECT_EQ(threads.rows[1].get("nickname").optionalText(), "bob");
    // No peer row was saved for this one; the conversation is listed all the same.
    EXPECT_EQ(threads.rows[2].get("nickname").optionalText(), "");
    // The sequence of b2. The older row b1 lies below this cursor, but its conversation does not
    // come back through it: a conversation is placed by its newest row, so only c1 is left.
    const auto cursor = *threads.rows[1].get("sequence").optionalInteger();
    const auto older = await(history.privateThreads(cursor, always()));
    ASSERT_EQ(older.rows.size(), 1u);
    EXPECT_EQ(older.rows[0].get("message_id").optionalText(), "c1");
}

TEST_F(BitchatHistoryOperationsTest, TheThreadListIsBoundedTo256Conversations) {
    auto& history = store();
    inOneTransaction([&] {
        // The same message id under 260 peers: an id need be unique only within its peer. Four
        // conversations fall outside the bound.
        for (int i = 0; i < 260; ++i) received(kPersona, hex64(i), "m");
    });
    EXPECT_EQ(await(history.privateThreads(std::nullopt, always())).rows.size(), 256u);
}

TEST_F(BitchatHistoryOperationsTest, PublicPartsAreRecordedAllOrNothing) {
    auto& history = store();
    await(history.recordPublicParts(kAuthor, always(), "me", {{hex64(1), "one"}, {hex64(2), "two"}}));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages WHERE nickname = 'me' AND author = '" + kAuthor +
                    "'"),
              2);
    // The first id is new and the second is stored already. The failure comes from the statement,
    // so through the awaited result, and must take the first insert back with it: the count stays
    // at 2.
    expectTaskError<DatabaseException>(
        test::awaitResult(history.recordPublicParts(kAuthor, always(), "me", {{hex64(3), "three"}, {hex64(2), "x"}})),
        "DatabaseException: Failed to run statement: UNIQUE constraint failed: bitchat_public_messages.account, "
        "bitchat_public_messages.persona, bitchat_public_messages.message_id");
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages"), 2);
    // From here on the batch is refused by the call itself, before there is a result to await.
    expectError<ArgumentError>([&] { history.recordPublicParts(kAuthor, always(), "", {}); },
                               "Invalid prepared public publication");
    // Two valid, distinct ids with 70,000 bytes each, so nothing but the length of the texts can
    // be what is refused.
    expectError<ArgumentError>(
        [&] {
            history.recordPublicParts(kAuthor, always(), "",
                                      {{hex64(4), std::string(70'000, 'x')}, {hex64(5), std::string(70'000, 'y')}});
        },
        "Prepared public publication exceeds text bound");
    // A repeat within the batch is a conflict found at the call, unlike a repeat of a stored post,
    // which only the table's constraint reports.
    expectError<BitchatHistoryConflict>(
        [&] { history.recordPublicParts(kAuthor, always(), "", {{hex64(4), "a"}, {hex64(4), "b"}}); },
        "BitchatHistoryConflict");
    expectError<ArgumentError>([&] { history.recordPublicParts(kAuthor, always(), "", {{"abc", "a"}}); },
                               BitchatHistoryStore::kNotCanonicalHex);
}

TEST_F(BitchatHistoryOperationsTest, AHiddenPostStaysOutOfEveryPageUntilItsMarkerIsSixHoursOld) {
    auto& history = store();
    // A second store on the same account under another persona; its posts appear in the first
    // store's pages too.
    auto& later = store(kOtherPersona);
    ASSERT_TRUE(await(history.recordPublic(kAuthor, "one", always(), hex64(1), "")));
    m_nowMs += 1000;
    ASSERT_TRUE(await(later.recordPublic(kAuthor, "two", always(), hex64(2), "")));
    await(history.hidePublic(hex64(1), true, always()));
    auto page = await(history.publicPage(std::nullopt, always()));
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].get("message_id").optionalText(), hex64(2));
    // Passing false withdraws the marker, and the post, which was never deleted, is back in the
    // page.
    await(history.hidePublic(hex64(1), false, always()));
    EXPECT_EQ(await(history.publicPage(std::nullopt, always())).rows.size(), 2u);
    // Hidden again, then the marker ages out while the post is younger.
    m_nowMs += 1000;
    await(history.hidePublic(hex64(2), true, always()));
    // Moves the marker's own time to exactly 21,600,000 ms (6 x 3,600 x 1,000) before now.
    // Advancing the clock instead would have aged the post as well. A marker of exactly that age
    // already counts as expired.
    m_service->database()
        .prepare("UPDATE feature_records SET updated = ?1 WHERE namespace = ?2")
        .bindAll(m_nowMs - 21'600'000, std::string(BitchatTables::kPublicHiddenPrefix) + kAccount)
        .run();
    EXPECT_EQ(await(history.publicPage(std::nullopt, always())).rows.size(), 2u);
    // Only the page read ran since the update, so it is the read that removes expired markers.
    EXPECT_EQ(count("SELECT count(*) FROM feature_records"), 0);
}

TEST_F(BitchatHistoryOperationsTest, PublicPagesHoldTheNewest256PostsOfEveryPersonaOldestFirst) {
    auto& history = store();
    execute("BEGIN");
    // Even numbers go to one persona and odd ones to the other, so a page limited to the store's
    // persona could hold no more than 150 posts.
    for (int i = 0; i < 300; ++i) {
        m_service->database()
            .prepare(
                "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                "recorded_at) VALUES (?1, ?2, ?3, ?4, '', 'x', ?5)")
            .bindAll(kAccount, i % 2 == 0 ? kPersona : kOtherPersona, hex64(i), kAuthor, kStart)
            .run();
    }
    execute("COMMIT");
    const auto newest = await(history.publicPage(std::nullopt, always()));
    ASSERT_EQ(newest.rows.size(), 256u);
    EXPECT_EQ(newest.rows.front().get("message_id").optionalText(), hex64(44));
    EXPECT_EQ(newest.rows.back().get("message_id").optionalText(), hex64(299));
    // The front row is the oldest of the page, so its sequence is the cursor for the 44 posts
    // before it.
    const auto older = await(history.publicPage(newest.rows.front().get("sequence").optionalInteger(), always()));
    EXPECT_EQ(older.rows.size(), 44u);
}

TEST_F(BitchatHistoryOperationsTest, AnAuthorIsTheOnePeerWhoseFingerprintBeginsWithIt) {
    auto& history = store();
    // An author id is the first 16 hex digits of the 64-digit fingerprint; the 48 added here
    // complete it.
    const std::string fingerprint = kAuthor + std::string(48, '0');
    EXPECT_EQ(await(history.publicAuthor(kAuthor, always())), std::nullopt);
    await(history.savePeer(always(), "ann", fingerprint));
    const auto found = await(history.publicAuthor(kAuthor, always()));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->get("nickname").optionalText(), "ann");
    // Two peers now share the 16 digits. The author cannot be told apart, so the answer is none
    // and not the first or the newest match.
    await(history.savePeer(always(), "twin", kAuthor + std::string(48, '1')));
    EXPECT_EQ(await(history.publicAuthor(kAuthor, always())), std::nullopt);
}

TEST_F(BitchatHistoryOperationsTest, APagesAuthorsAreFoundInOneRead) {
    auto& history = store();
    // Neighbours in the key range: each author finds its own peer only.
    const std::string lone = "1111222233334440";
    const std::string next = "1111222233334441";
    const std::string twin = kAuthor;
    const std::string absent = "ffffeeeeddddcccc";
    // The highest fingerprint that begins with lone, directly followed by the lowest that begins
    // with next. A range reaching one key too far would give one author the other's peer.
    await(history.savePeer(always(), "lone", lone + std::string(48, 'f')));
    await(history.savePeer(always(), "next", next + std::string(48, '0')));
    await(history.savePeer(always(), "twin", twin + std::string(48, '0')));
    await(history.savePeer(always(), "twin", twin + std::string(48, '1')));
    // Five entries, two results: the repeated author is answered once, and the ambiguous and the
    // unknown one are left out of the map.
    const auto peers = await(history.publicAuthors({lone, next, twin, absent, lone}, always()));
    ASSERT_EQ(peers.size(), 2u);
    for (const auto& [author, nickname] : {std::pair{lone, "lone"}, std::pair{next, "next"}}) {
        SCOPED_TRACE(author);
        ASSERT_TRUE(peers.contains(author));
        EXPECT_EQ(peers.at(author).get("nickname").optionalText(), nickname);
        EXPECT_EQ(peers.at(author).get("noise").optionalText()->substr(0, 16), author);
        // The batch must give the same peer as the single lookup.
        EXPECT_EQ(await(history.publicAuthor(author, always()))->get("noise").optionalText(),
                  peers.at(author).get("noise").optionalText());
    }
    EXPECT_TRUE(await(history.publicAuthors({}, always())).empty());
    // One malformed author refuses the whole list, although the other is valid.
    expectError<ArgumentError>([&] { (void)history.publicAuthors({lone, "1111"}, always()); },
                               BitchatHistoryStore::kNotCanonicalHex);
    // All 257 entries name the same author, so the bound applies to the entries given and not to
    // the distinct ones.
    expectError<ArgumentError>(
        [&] { (void)history.publicAuthors(std::vector<std::string>(257, lone), always()); }, "authors");
}

TEST_F(BitchatHistoryOperationsTest, ModerationWritesKeepThePeersOtherColumns) {
    auto& first = store();
    auto& later = store(kOtherPersona);
    await(first.savePeer(always(), "bob", kPeer));
    // The blocked flag comes first and the muted flag after the purpose; swapping them would
    // compile unnoticed. This call blocks without muting.
    await(later.setModeration(true, always(), false, kPeer));
    auto row = await(first.peer(kPeer, always()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get("nickname").optionalText(), "bob");
    // The choice was made by the other persona's store, but the row keeps the persona that saved
    // the peer.
    EXPECT_EQ(row->get("persona").optionalText(), kPersona);
    EXPECT_EQ(row->get("blocked").optionalInteger(), 1);
    EXPECT_EQ(row->get("muted").optionalInteger(), 0);
    // A new nickname keeps the choices.
    await(later.savePeer(always(), "robert", kPeer));
    row = await(first.peer(kPeer, always()));
    EXPECT_EQ(row->get("nickname").optionalText(), "robert");
    // Saving a nickname, unlike a moderation choice, does hand the row to the persona that saves
    // it.
    EXPECT_EQ(row->get("persona").optionalText(), kOtherPersona);
    EXPECT_EQ(row->get("blocked").optionalInteger(), 1);
    // A choice for a peer never seen makes its row with an empty nickname.
    const auto stranger = std::string(64, 'c');
    await(first.setModeration(false, always(), true, stranger));
    row = await(first.peer(stranger, always()));
    EXPECT_EQ(row->get("nickname").optionalText(), "");
    EXPECT_EQ(row->get("muted").optionalInteger(), 1);
    const auto moderated = await(first.moderatedPeers("", always()));
    ASSERT_EQ(moderated.size(), 2u);
    EXPECT_EQ(moderated[0].get("noise").optionalText(), kPeer);
    // The first argument is a cursor over the fingerprints and excludes itself: after kPeer only
    // the stranger is left.
    EXPECT_EQ(await(first.moderatedPeers(kPeer, always())).size(), 1u);
    // With both choices off the peer drops out of the moderated list.
    await(first.setModeration(false, always(), false, stranger));
    EXPECT_EQ(await(first.moderatedPeers("", always())).size(), 1u);
}

TEST_F(BitchatHistoryOperationsTest, ErasingAllHistoryErasesTheBitchatHistoryAndKeepsThePeers) {
    auto& history = store();
    // Set before the erasure, so that the end of the test can show that a block and a mute outlast
    // the messages.
    await(history.setModeration(true, always(), true, kPeer));
    ASSERT_TRUE(await(history.recordPublic(kAuthor, "hi", always(), hex64(1), "")));
    ASSERT_TRUE(await(history.recordPrivate("hi", always(), "m1", kPeer)));
    await(history.hidePublic(hex64(1), true, always()));
    // This media row has no message row beside it, so the erasure has to clear the media table
    // itself and cannot go by the messages it deletes.
    execute(
        "INSERT INTO bitchat_media (account, persona, scope, peer, message_id, outgoing, kind, file_name, byte_length, "
        "digest, sample_rate, samples, duration_us, bytes) VALUES ('x', 'p', 1, 'q', 'm', 1, 2, 'f', 1, 'd', 0, 0, 0, "
        "x'00')");
    // A namespace the prefix's underscores would match as a pattern.
    execute(
        "INSERT INTO feature_records (namespace, id, data, updated) VALUES ('bitchatXpublicXhidden:x', 'k', '1', 0)");
    const auto generation = m_service->bitchatHistoryGeneration();
    test::runTask(MessageErasure(*m_service).deleteAllMessages());
    EXPECT_GT(m_service->bitchatHistoryGeneration(), generation);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_public_messages") +
                  count("SELECT count(*) FROM bitchat_private_messages") + count("SELECT count(*) FROM bitchat_media"),
              0);
    // The one record left is the look-alike namespace; the marker written by hidePublic is gone.
    EXPECT_EQ(count("SELECT count(*) FROM feature_records"), 1);
    auto& after = store();
    const auto row = await(after.peer(kPeer, always()));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get("blocked").optionalInteger(), 1);
    EXPECT_EQ(row->get("muted").optionalInteger(), 1);
    // The store made before the erasure is retired for what it had queued
    // only; its later operations run.
    EXPECT_TRUE(await(history.recordPrivate("again", always(), "m2", kPeer)));
}

// Texts of a pair without a stored decision are requests: bounded per peer,
// in all and in age, oldest first; a decided pair's texts are never trimmed.
TEST_F(BitchatHistoryOperationsTest, RequestTextsAreBoundedPerPeerInAllAndInAge) {
    const std::string owner(64, 'a');
    const std::string decided = hex64(7);
    // The local fingerprint begins with the persona id. The request call below is given the owner
    // but not this fingerprint, while the decision is stored under both, with the peer as its id.
    const std::string localNoise = kPersona + std::string(48, 'c');
    execute("INSERT INTO feature_records (namespace, id, data, updated) VALUES ('bitchat_private_consent_v1:" + owner +
            ":" + localNoise + "', '" + decided + "', '{}', 0)");
    auto incoming = [&](const std::string& peer, const std::string& id, std::int64_t at) {
        m_service->database()
            .prepare(
                "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
                "recorded_at, queued_at, attempts, state) VALUES (?1, ?2, ?3, ?4, 0, 'in', ?5, ?5, 0, 2)")
            .bindAll(kAccount, kPersona, peer, id, at)
            .run();
    };
    inOneTransaction([&] {
        // One week and a millisecond old: past the request lifetime.
        incoming(hex64(1), "stale", kStart - BitchatHistoryStore::kRequestLifetimeMs - 1);
        // Fills the first peer exactly to its bound, with the stale text on top.
        for (int i = 0; i < BitchatHistoryStore::kRequestTextsPerPeer; ++i) incoming(hex64(1), "p" + std::to_string(i), kStart);
        // Twice the 1,000 request texts kept in all and about 11.6 days old: if a decided pair
        // were counted, these rows would be trimmed by number and by age.
        for (int i = 0; i < 2'000; ++i) incoming(decided, "d" + std::to_string(i), kStart - 1'000'000'000);
    });
    auto& history = store();
    // The stale text goes by age, which leaves the peer at its bound; the new text is then one too
    // many, and p0, the oldest, gives way. The next oldest, p1, stays.
    EXPECT_TRUE(await(history.recordPrivateRequest("hi", always(), "new", hex64(1), owner)));
    auto ofPeer = [&](const std::string& peer) {
        return count("SELECT count(*) FROM bitchat_private_messages WHERE noise = '" + peer + "'");
    };
    EXPECT_EQ(ofPeer(hex64(1)), BitchatHistoryStore::kRequestTextsPerPeer);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE message_id IN ('stale', 'p0')"), 0);
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE message_id IN ('p1', 'new')"), 2);
    EXPECT_EQ(ofPeer(decided), 2'000);

    // Many strangers: the account keeps the newest 1,000 request texts.
    inOneTransaction([&] {
        // 20 peers with 50 texts each are 1,000, and the text recorded below makes 1,001 besides
        // those of the first peer.
        for (int peer = 10; peer < 30; ++peer) {
            for (int i = 0; i < 50; ++i) incoming(hex64(peer), "s" + std::to_string(i), kStart);
        }
    });
    EXPECT_TRUE(await(history.recordPrivateRequest("last", always(), "last", hex64(30), owner)));
    EXPECT_EQ(count("SELECT count(*) FROM bitchat_private_messages WHERE noise <> '" + decided + "'"),
              BitchatHistoryStore::kRequestTexts);
    // The first peer's texts were inserted earliest and all go; one more must follow, and it is
    // the oldest of peer 10, which keeps 49. As these rows share one time, the order of insertion
    // decides.
    EXPECT_EQ(ofPeer(hex64(1)), 0);
    EXPECT_EQ(ofPeer(hex64(10)), 49);
    EXPECT_EQ(ofPeer(hex64(30)), 1);
    EXPECT_EQ(ofPeer(decided), 2'000);
    // A duplicate is recorded false and trims nothing more.
    EXPECT_FALSE(await(history.recordPrivateRequest("last", always(), "last", hex64(30), owner)));
    EXPECT_EQ(ofPeer(hex64(30)), 1);
}

}  // namespace
}  // namespace ulvox::bitchat
