/*
 * Drives whole public rooms, each with its own database, over a test radio that collects the
 * written frames in a list instead of sending them. Frames reach a room through receive, either
 * built by hand or passed on from the other device's list by deliver. A device needs start before
 * it has a radio and a history, and Bob must have taken Alice's announcement before her posts are
 * stored. The cases follow the room's life: binding a radio, admitting authors, saving and
 * recovering choices, lending moderations, paging history and sending. Failures are provoked by
 * database triggers, gates and flags of the device.
 */
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"

#include <gtest/gtest.h>

#include "room_test_bed.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_moderation_loan.h"

namespace ulvox::bitchat {
namespace {

using namespace room_testing;
using test::expectError;

// Takes a result whose call has already been made, so it sees only failures reported through the
// result. Something the call throws directly passes it by; such calls are checked with expectError
// and a lambda.
template <typename E, typename T>
void expectResultError(SharedResult<T> result, const std::string& message) {
    expectError<E>([&] { test::runTask(test::awaitResult(std::move(result))); }, message);
}

BitchatFrame messageFrom(const RoomDevice& who, const std::string& body, std::int64_t timestamp) {
    return signedV1(who.persona, BitchatType::message, Bytes(body.begin(), body.end()), timestamp);
}

class PublicRoomTest : public RoomBed {
protected:
    // Bob's room knows Alice from her announcement.
    void bobKnowsAlice() {
        alice->start();
        bob->start();
        // A fatal assertion in a helper leaves only the helper, so a test whose setup fails here
        // still runs on and reports follow-up failures.
        ASSERT_TRUE(bob->receive(alice->announcement(m_nowMs)));
    }
};

TEST_F(PublicRoomTest, ConstructionNeedsTheOriginalAccount) {
    auto& device = *alice;
    const auto otherDatabase = std::make_unique<DatabaseService>(
        encryptedHistoryOptions((m_folder.path() / "other.db").string(), SecretBytes(Bytes(32, 4))));
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* message;
    };
    // The first two cases pass a database or an account that is not the device's own, the last two
    // a recovery made for another one. Those recoveries hold no choices at all, so their origin is
    // judged even when there is nothing to recover.
    const std::vector<Case> cases{
        {"another database",
         [&] {
             BitchatPublicRoom::create(kAccount, {}, [] { return true; }, *otherDatabase, {}, device.cache, {},
                                       std::nullopt, device.transport);
         },
         BitchatPublicRoom::kOriginalAccount},
        {"another account",
         [&] {
             BitchatPublicRoom::create("account-2", {}, [] { return true; }, *device.database, {}, device.cache, {},
                                       std::nullopt, device.transport);
         },
         BitchatPublicRoom::kOriginalAccount},
        {"a recovery of another account",
         [&] {
             device.makeRoom(BitchatRoomRecovery{device.database.get(), "account-2", kPersona, {}});
         },
         BitchatPublicRoom::kChoicesAccount},
        {"a recovery of another database",
         [&] {
             device.makeRoom(BitchatRoomRecovery{otherDatabase.get(), kAccount, kPersona, {}});
         },
         BitchatPublicRoom::kChoicesAccount},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        expectError<ArgumentError>(item.make, item.message);
    }
}

TEST_F(PublicRoomTest, ASecondBindingWaitsForTheFirstToClose) {
    alice->start();
    const auto first = alice->radio;

    // The refused attachment must leave the first radio in place. A room holds one radio at a
    // time, and only closeRadio makes way for the next.
    expectError<StateError>([&] { alice->room->attachRadio(alice->parts()); }, BitchatPublicRoom::kRadioMismatch);
    EXPECT_TRUE(alice->room->ownsRadio(first));

    await(alice->room->closeRadio(first));
    EXPECT_FALSE(alice->room->ownsRadio(first));
    EXPECT_EQ(alice->room->radioToken(), nullptr);
    alice->radio = alice->room->attachRadio(alice->parts());
    EXPECT_TRUE(alice->room->ownsRadio(alice->radio));
    // Attaching again gives a new radio object, so a holder of the old pointer no longer passes
    // ownsRadio.
    EXPECT_NE(alice->radio, first);
}

TEST_F(PublicRoomTest, AMismatchedBindingIsRefused) {
    alice->start();
    await(alice->room->closeRadio(alice->radio));
    auto parts = alice->parts();
    // The store of another persona than the channel's.
    parts.history = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *alice->database, kPersona);
    expectError<StateError>([&] { alice->room->attachRadio(parts); }, BitchatPublicRoom::kRadioMismatch);
    // The room refused the parts, so closing this store is left to the test.
    await(parts.history->close());
}

TEST_F(PublicRoomTest, AFrameWhileTheBindingIsBusyFailsAndIsNotStored) {
    bobKnowsAlice();
    const SharedResult<void> gate;
    bob->keyGate = gate;
    // The first message waits in the private key lookup.
    const SharedResult<bool> first =
        bob->room->receive(messageFrom(*alice, "first", m_nowMs), "central:a", [] { return true; }, bob->radio);
    const SharedResult<bool> second =
        bob->room->receive(messageFrom(*alice, "second", m_nowMs + 1), "central:a", [] { return true; }, bob->radio);
    // A frame that arrives while another is being handled is not queued: its result fails, and the
    // sender's post is missing from the history. The first frame is unaffected and completes once
    // the gate opens.
    expectResultError<StateError>(second, BitchatPublicRoom::kIngressBusy);
    gate.complete();
    EXPECT_TRUE(await(first));

    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"first"});
}

TEST_F(PublicRoomTest, AuthorAdmissionSpendsTheTransportWindows) {
    bobKnowsAlice();
    // 24 content packets per author within 60 seconds, over any links.
    int stored = 0;
    for (int i = 0; i < 25; ++i) {
        // Three links share the 25 posts as 9, 8 and 8, far below the 24 that one link may carry,
        // so it is the author's own window that refuses the last post. The announcement taken
        // earlier does not count as content, or only 23 would be stored.
        const std::string link = "central:link" + std::to_string(i % 3);
        if (bob->receive(messageFrom(*alice, "post " + std::to_string(i), m_nowMs + i), link)) ++stored;
    }
    EXPECT_EQ(stored, 24);
    // The window moves on.
    m_nowMs += 60'000;
    // The post carries the moved clock as its timestamp and goes over a link already used, so both
    // windows must have made room again.
    EXPECT_TRUE(bob->receive(messageFrom(*alice, "a minute later", m_nowMs), "central:link0"));
}

TEST_F(PublicRoomTest, AuthorAdmissionSpendsTheLinkWindow) {
    bobKnowsAlice();
    auto carol = std::make_unique<RoomDevice>(m_folder.path() / "c", 0x30, &m_nowMs, "Carol");
    ASSERT_TRUE(bob->receive(carol->announcement(m_nowMs), "central:other"));
    int stored = 0;
    // Each author sends 15 posts, below the 24 allowed per author. The two alternate, so the
    // link's window is used up after 12 rounds and the six posts of the last three rounds are
    // refused.
    for (int i = 0; i < 15; ++i) {
        if (bob->receive(messageFrom(*alice, "a" + std::to_string(i), m_nowMs + i), "central:one")) ++stored;
        if (bob->receive(messageFrom(*carol, "c" + std::to_string(i), m_nowMs + i), "central:one")) ++stored;
    }
    // Both authors share the one link's 24.
    EXPECT_EQ(stored, 24);
}

TEST_F(PublicRoomTest, ABlockedAuthorIsNeverAdmitted) {
    bobKnowsAlice();
    EXPECT_TRUE(bob->room->publicAuthorAllowed(alice->author()));
    EXPECT_FALSE(bob->room->publicAuthorAllowed("00000000000000aa"));

    // The two values after the action are the block and the mute; nullopt makes no choice about
    // the mute.
    await(bob->room->choose(alice->author(), action(), true, std::nullopt));

    EXPECT_FALSE(bob->room->publicAuthorAllowed(alice->author()));
    EXPECT_FALSE(bob->receive(messageFrom(*alice, "after the block", m_nowMs + 1)));
    // Nothing was received before the block, so a count of 0 shows that the later message was not
    // even stored, not merely left out of the page.
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_public_messages"), 0);
}

TEST_F(PublicRoomTest, ChoosingAnUnknownAuthorFails) {
    bob->start();
    expectResultError<StateError>(bob->room->choose("00000000000000aa", action(), true, std::nullopt),
                                  "Original public author unavailable");
}

TEST_F(PublicRoomTest, RestoreLiftsTheBlockThenTheMute) {
    bobKnowsAlice();
    ASSERT_TRUE(bob->receive(messageFrom(*alice, "hello", m_nowMs + 1)));
    await(bob->room->choose(alice->author(), action(), true, true));
    EXPECT_TRUE(bodies(*bob).empty());
    // In SQLite the operator || joins text, so the two flags read as one number: 11 for blocked
    // and muted, 1 for muted alone and 0 for neither. A block without a mute would read 10, so the
    // order in which they are lifted shows in the value.
    const std::string peer = "SELECT blocked || muted FROM bitchat_peers WHERE noise = '" + alice->fingerprint() + "'";

    await(bob->room->restoreAuthor(alice->author(), action()));
    EXPECT_EQ(bob->count(peer), 1);  // "01": unblocked, still muted
    // The mute alone still hides the post. The row was kept all the while, which is why the
    // message comes back once both flags are gone.
    EXPECT_TRUE(bodies(*bob).empty());

    await(bob->room->restoreAuthor(alice->author(), action()));
    EXPECT_EQ(bob->count(peer), 0);
    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"hello"});
}

TEST_F(PublicRoomTest, AFailedSaveStaysPendingAndIsRetriedWithItsOwnFlags) {
    bobKnowsAlice();
    // The trigger aborts updates, not inserts. It catches the save because the announcement has
    // already given Alice a peer row.
    bob->database->database().execute(
        "CREATE TRIGGER refuse_choice BEFORE UPDATE ON bitchat_peers BEGIN SELECT RAISE(ABORT, 'disk full'); END");

    EXPECT_ANY_THROW(await(bob->room->choose(alice->author(), action(), true, std::nullopt)));
    const auto pending = bob->room->pendingLocalChoices();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].fingerprint, alice->fingerprint());
    EXPECT_EQ(pending[0].nickname, "Alice");
    // The unsaved block applies already.
    EXPECT_FALSE(bob->room->publicAuthorAllowed(alice->author()));

    bob->database->database().execute("DROP TRIGGER refuse_choice");
    // A new choice retries the pending one: mute is not taken.
    await(bob->room->choose(alice->author(), action(), false, true));
    EXPECT_TRUE(bob->room->pendingLocalChoices().empty());
    // The call asked for no block and a mute, but the row holds the pending choice, a block
    // without a mute. The flags of the call that triggers a retry are dropped.
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_peers WHERE blocked = 1 AND muted = 0"), 1);

    // Claiming the action beforehand makes it a used one. With no pending choice, choose then ends
    // without an error and without a change, whereas a retry with such an action fails, as the
    // next test shows.
    const auto claimed = action();
    ASSERT_TRUE(claimed->claim());
    // With nothing pending a claimed action saves nothing.
    await(bob->room->choose(alice->author(), claimed, false, false));
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_peers WHERE blocked = 1"), 1);
}

TEST_F(PublicRoomTest, ARetryNeedsAFreshAction) {
    bobKnowsAlice();
    bob->database->database().execute(
        "CREATE TRIGGER refuse_choice BEFORE UPDATE ON bitchat_peers BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_ANY_THROW(await(bob->room->choose(alice->author(), action(), true, std::nullopt)));
    const auto claimed = action();
    ASSERT_TRUE(claimed->claim());
    // The trigger is still in place, yet the error is not that of the database: the action is
    // checked before the write is tried.
    expectResultError<StateError>(bob->room->choose(alice->author(), claimed, true, std::nullopt),
                                  "Original choice retry retired");
}

TEST_F(PublicRoomTest, UnsavedChoicesRecoverIntoTheNextRoom) {
    bobKnowsAlice();
    bob->database->database().execute(
        "CREATE TRIGGER refuse_choice BEFORE UPDATE ON bitchat_peers BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    EXPECT_ANY_THROW(await(bob->room->choose(alice->author(), action(), true, true)));
    // While the room is open it still owns its unsaved choices and may yet save them, so they are
    // handed out only after close.
    expectError<StateError>([&] { (void)bob->room->recovery(); }, BitchatPublicRoom::kChoicesOwned);

    await(bob->room->close());
    const std::optional<BitchatRoomRecovery> recovery = bob->room->recovery();
    ASSERT_TRUE(recovery);
    EXPECT_EQ(recovery->persona, bob->author());
    ASSERT_EQ(recovery->choices.size(), 1u);
    // The key is the Noise fingerprint, not the author ID used to choose. The nickname travels
    // along so that the next room can list the person without a lookup.
    EXPECT_EQ(recovery->choices.at(alice->fingerprint()), (BitchatRoomChoice{true, true, "Alice"}));

    // The trigger stays until the new room is ready, so the choice is seen to arrive as pending
    // before it is saved.
    bob->room = bob->makeRoom(recovery);
    await(bob->room->ready());
    const auto pending = bob->room->pendingLocalChoices();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].nickname, "Alice");
    bob->database->database().execute("DROP TRIGGER refuse_choice");
    // For a pending choice, restoreChoice saves that choice; it does not lift the block.
    await(bob->room->restoreChoice(alice->fingerprint(), action()));
    EXPECT_TRUE(bob->room->pendingLocalChoices().empty());
    // The recovered block and mute are what got saved.
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_peers WHERE blocked = 1 AND muted = 1"), 1);
}

TEST_F(PublicRoomTest, ACloseWithoutUnsavedChoicesRecoversNothing) {
    bobKnowsAlice();
    await(bob->room->close());
    EXPECT_FALSE(bob->room->recovery().has_value());
    EXPECT_TRUE(bob->room->closed());
}

TEST_F(PublicRoomTest, RestoreChoiceNeedsAListedOrPendingFingerprint) {
    bob->start();
    // The fingerprint is well formed, so it is refused for being neither listed nor pending.
    expectResultError<StateError>(bob->room->restoreChoice(hex64(7), action()), "Original local choice unavailable");
}

TEST_F(PublicRoomTest, LocalChoicesPageByFingerprint) {
    bob->start();
    auto& database = bob->database->database();
    // One transaction around the 300 inserts spares a commit for each row.
    database.execute("BEGIN");
    for (int i = 0; i < 300; ++i) {
        database
            .prepare("INSERT INTO bitchat_peers (account, persona, noise, nickname, muted, blocked) "
                     "VALUES (?1, ?2, ?3, '', 1, 0)")
            .bindAll(kAccount, bob->author(), hex64(i))
            .run();
    }
    database.execute("COMMIT");

    const auto first = await(bob->room->localChoices(""));
    ASSERT_EQ(first.size(), 256u);
    EXPECT_EQ(first.front().fingerprint, hex64(0));
    EXPECT_FALSE(first.front().blocked);
    // The last fingerprint of a page is the exclusive start of the next. The first page ends at
    // hex64(255), so the second holds 256 to 299, which is 44 rows with none repeated or skipped.
    const auto rest = await(bob->room->localChoices(first.back().fingerprint));
    ASSERT_EQ(rest.size(), 44u);
    EXPECT_EQ(rest.back().fingerprint, hex64(299));
}

TEST_F(PublicRoomTest, PruningKeepsPendingFailedAndLentModerations) {
    const std::string pending = hex64(1);
    const std::string failed = hex64(2);
    const std::string lent = hex64(3);
    const std::string idle = hex64(4);
    // The four fingerprints cover the states a moderation can be in when the room prunes: with an
    // unsaved choice, with a failed lookup, lent out and idle. The pending one comes in through a
    // recovery, which needs no failing write.
    bob->start(BitchatRoomRecovery{bob->database.get(), kAccount, bob->author(), {{pending, {true, false, "P"}}}});
    auto& history = *bob->room->history();
    for (const std::string& fingerprint : {lent, idle}) {
        await(history.setModeration(false, [] { return true; }, true, fingerprint));
    }
    // A row whose choice cannot be read.
    bob->database->database().execute("INSERT INTO bitchat_peers (account, persona, noise, nickname, muted, blocked) "
                                      "VALUES ('" + kAccount + "', '" + bob->author() + "', '" + failed +
                                      "', '', 7, 1)");
    const auto loan = bob->room->borrowModeration(lent);
    const auto idleStore = await(bob->room->moderation(idle));
    const auto lentStore = await(loan->ready());
    EXPECT_ANY_THROW(await(bob->room->moderation(failed)));

    // A list past every fingerprint leaves none in view: the idle one goes.
    EXPECT_TRUE(await(bob->room->localChoices(std::string(64, 'f'))).empty());

    EXPECT_FALSE(idleStore->current());
    // Holding on to the old store keeps its address from being reused, so a different pointer
    // really means a new object.
    EXPECT_NE(await(bob->room->moderation(idle)), idleStore);
    EXPECT_TRUE(lentStore->current());
    // The loan keeps its store alive through the pruning: the room returns the very same object,
    // so the borrower and the room go on sharing one state.
    EXPECT_EQ(await(bob->room->moderation(lent)), lentStore);
    const auto stillPending = bob->room->pendingLocalChoices();
    ASSERT_EQ(stillPending.size(), 1u);
    EXPECT_EQ(stillPending[0].fingerprint, pending);
    EXPECT_EQ(stillPending[0].nickname, "P");

    await(loan->close());
    EXPECT_TRUE(loan->retired());
}

TEST_F(PublicRoomTest, BorrowingNeedsACanonicalFingerprint) {
    bob->start();
    // The length is right but the letters are upper case. The refusal is thrown by the call
    // itself, before there is a loan to wait for.
    expectError<ArgumentError>([&] { bob->room->borrowModeration(std::string(64, 'A')); },
                               "Invalid foreign Noise fingerprint");
}

TEST_F(PublicRoomTest, ALoanWhoseLookupFailedStillCloses) {
    bob->start();
    const std::string failed = hex64(2);
    bob->database->database().execute("INSERT INTO bitchat_peers (account, persona, noise, nickname, muted, blocked) "
                                      "VALUES ('" + kAccount + "', '" + bob->author() + "', '" + failed +
                                      "', '', 7, 1)");
    const auto loan = bob->room->borrowModeration(failed);
    EXPECT_ANY_THROW(await(loan->ready()));
    // A failed lookup does not end the loan. The borrower still has to close it, as the room's own
    // close waits for open loans.
    await(loan->close());
    // The room's close no longer waits for it.
    await(bob->room->close());
    EXPECT_TRUE(bob->room->closed());
}

TEST_F(PublicRoomTest, HidingAndRestoringAPost) {
    bobKnowsAlice();
    const BitchatFrame post = messageFrom(*alice, "hide me", m_nowMs + 1);
    ASSERT_TRUE(bob->receive(post));
    // The ID is worked out from the frame itself and matches the one under which the room stored
    // the message.
    const std::string id = BitchatPublicCache::identity(post);
    const auto imageRead = bob->room->captureImageRead();
    EXPECT_TRUE(imageRead());

    await(bob->room->hide(id, true, action()));
    EXPECT_TRUE(bodies(*bob).empty());
    // Hiding any post ends the image reads captured before it, even though this post is a text. A
    // screen has to capture a new check afterwards.
    EXPECT_FALSE(imageRead());

    const auto claimed = action();
    ASSERT_TRUE(claimed->claim());
    // A used action may not show the post again; the check comes before any change, so the post
    // stays hidden.
    expectResultError<StateError>(bob->room->hide(id, false, claimed), "Original hide action retired");
    EXPECT_TRUE(bodies(*bob).empty());

    await(bob->room->hide(id, false, action()));
    EXPECT_EQ(bodies(*bob), std::vector<std::string>{"hide me"});
}

TEST_F(PublicRoomTest, AnErasureRetiresTheRoom) {
    bobKnowsAlice();
    // Erasing the history ends the room for good. Reading a page fails with an error, while an
    // incoming frame is just not accepted, and the owner check turning true again does not bring
    // the room back.
    bob->database->retireBitchatHistory();
    EXPECT_FALSE(bob->room->current());
    EXPECT_FALSE(bob->room->canWrite());
    expectResultError<StateError>(bob->room->page(std::nullopt), BitchatPublicRoom::kRetired);
    EXPECT_FALSE(bob->receive(messageFrom(*alice, "too late", m_nowMs + 1)));
    bob->ownerCurrent = true;
    EXPECT_FALSE(bob->room->current());
}

TEST_F(PublicRoomTest, AnEmptyAccountPagesNothing) {
    bob->room = bob->makeRoom();
    // No radio was ever attached, so the room has no history store. That is an empty page and not
    // an error, unlike a page asked of a retired room.
    const BitchatRoomHistoryPage page = await(bob->room->page(std::nullopt));
    EXPECT_TRUE(page.rows.empty());
    EXPECT_FALSE(page.oldestSequence);
    EXPECT_FALSE(page.more);
    EXPECT_EQ(bob->room->history(), nullptr);
}

TEST_F(PublicRoomTest, AFullPageHasMoreEvenWhenFilteredDown) {
    bob->start();
    auto& history = *bob->room->history();
    // Rows of an author without a peer row are left out of the page.
    std::vector<BitchatStoredPart> parts;
    for (int i = 0; i < 257; ++i) parts.push_back({hex64(i), "row " + std::to_string(i)});
    await(history.recordPublicParts(kAuthor, [] { return true; }, "", parts));

    const BitchatRoomHistoryPage page = await(bob->room->page(std::nullopt));
    EXPECT_TRUE(page.rows.empty());
    // The 257 rows have the sequences 1 to 257 and a page reads the newest 256, so the oldest one
    // read is 2. Both values come from the read before filtering; taken from the empty row list,
    // they would end the paging before row 1 was reached.
    EXPECT_TRUE(page.more);
    ASSERT_TRUE(page.oldestSequence);
    EXPECT_EQ(*page.oldestSequence, 2);
}

// --- sending -------------------------------------------------------------------------

std::string longText(std::size_t length) {
    // The numbered words make the parts of a text differ from each other, and resize cuts to the
    // exact length. It is all ASCII, so characters equal bytes and the cut cannot split one.
    std::string text;
    for (int i = 0; text.size() < length; ++i) text += "word" + std::to_string(i) + " ";
    text.resize(length);
    return text;
}

TEST_F(PublicRoomTest, ATextGoesOutInPartsWithConsecutiveTimestamps) {
    alice->start();
    const BitchatTextPlan plan = BitchatTextPlan::publicMessage(longText(250));
    ASSERT_EQ(plan.parts().size(), 3u);

    await(alice->room->send(plan, action()));

    ASSERT_EQ(alice->written.size(), 3u);
    auto statement = alice->database->database().prepare(
        "SELECT message_id, body FROM bitchat_public_messages ORDER BY sequence");
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const BitchatFrame& frame = alice->written[i];
        // The test clock stands still during the send, so the steps of one millisecond come from
        // the send itself and give each part a timestamp of its own.
        EXPECT_EQ(frame.timestampMilliseconds(), static_cast<std::uint64_t>(m_nowMs) + i);
        EXPECT_EQ(frame.ttl(), 7);
        ASSERT_TRUE(statement.step());
        EXPECT_EQ(statement.text(0), hexEncode(crypto::sha256(frame.signaturePreimage())));
        EXPECT_EQ(statement.text(1), plan.parts()[i].text);
    }
    // The three parts are one publication, so a long text is charged once against the rate limit.
    EXPECT_EQ(alice->transport->publications, 1);
    // Its own posts are shown, and their echoes are dropped.
    EXPECT_EQ(bodies(*alice).size(), 3u);
    // Rebuilding each frame from its bytes imitates an echo from the mesh, which the room must
    // know by its content.
    for (const BitchatFrame& frame : alice->written) EXPECT_FALSE(alice->receive(received(frame.bytes())));
}

TEST_F(PublicRoomTest, ATextMustBeAPublicPlanWithinItsBound) {
    alice->start();
    struct Case {
        const char* name;
        BitchatTextPlan plan;
    };
    // The bound is 2048 bytes: 2049 is refused here and exactly 2048 goes out below, which also
    // shows that refused plans do not block the next send.
    const std::vector<Case> cases{
        {"white space", BitchatTextPlan::publicMessage("  \n\t ")},
        {"2049 bytes", BitchatTextPlan::publicMessage(longText(2049))},
        {"a private plan", BitchatTextPlan::privateMessage("hello")},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        expectResultError<ArgumentError>(alice->room->send(item.plan, action()), "Original public text plan required");
    }
    await(alice->room->send(BitchatTextPlan::publicMessage(longText(2048)), action()));
    EXPECT_FALSE(alice->written.empty());
}

TEST_F(PublicRoomTest, OneSendAtATime) {
    alice->start();
    // Not awaited, so it is still under way while the others are tried. Text, image and voice
    // share one slot, and each refusal carries the message of its own kind.
    const SharedResult<void> first = alice->room->send(BitchatTextPlan::publicMessage("first"), action());
    struct Case {
        const char* name;
        std::function<SharedResult<void>()> send;
        const char* message;
    };
    const std::vector<Case> cases{
        {"text", [&] { return alice->room->send(BitchatTextPlan::publicMessage("second"), action()); },
         "Original public send unavailable"},
        {"image", [&] { return alice->room->sendImage(preparedImage(readPicture("photo_300.jpg")), action()); },
         "Original public image unavailable"},
        {"voice",
         [&] {
             return alice->room->sendVoice(preparedVoice(test::readAacClip("mono_16000_16_frames.m4a")), action());
         },
         "Original public voice unavailable"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Waiting for a refusal may let the first send move on. Had it finished, the next send
        // would be allowed and the case would prove nothing.
        if (first.isFinished()) GTEST_FAIL() << "the first send ended before the second was tried";
        expectResultError<StateError>(item.send(), item.message);
    }
    await(first);
    EXPECT_EQ(alice->written.size(), 1u);
}

TEST_F(PublicRoomTest, ARadioThatStopsWritingRetiresTheSend) {
    alice->start();
    const SharedResult<void> sending = alice->room->send(BitchatTextPlan::publicMessage("gone"), action());
    // The send has passed its entry checks by now, so the loss shows up at a later live check and
    // is reported as retired, not as unavailable.
    alice->writable = false;
    expectResultError<StateError>(sending, "Original public send retired");
    EXPECT_TRUE(alice->written.empty());
}

TEST_F(PublicRoomTest, ARefusedPublicationStoresAndWritesNothing) {
    alice->start();
    alice->transport->refusePublication = true;
    // The limit's own error reaches the caller unchanged. Recording is part of the refused
    // publication, so no row is left for a text that was never sent.
    expectResultError<StateError>(alice->room->send(BitchatTextPlan::publicMessage("limited"), action()),
                                  "Public rate limit");
    EXPECT_TRUE(alice->written.empty());
    EXPECT_EQ(alice->count("SELECT COUNT(*) FROM bitchat_public_messages"), 0);
}

TEST_F(PublicRoomTest, AFileSendNeedsItsEntryConditions) {
    alice->start();
    const auto claimed = action();
    ASSERT_TRUE(claimed->claim());
    struct Case {
        const char* name;
        std::function<SharedResult<void>()> send;
        const char* message;
    };
    const std::vector<Case> cases{
        {"an image once images are not allowed",
         [&] {
             // Switched off inside the case, just before the send it is meant to stop.
             alice->imagesAllowed = false;
             return alice->room->sendImage(preparedImage(readPicture("photo_300.jpg")), action());
         },
         "Original public image unavailable"},
        {"a voice note with a claimed action",
         [&] { return alice->room->sendVoice(preparedVoice(test::readAacClip("mono_44100_43_frames.m4a")), claimed); },
         "Original public voice unavailable"},
        {"a voice note whose preparation ended",
         [&] {
             auto voice = preparedVoice(test::readAacClip("mono_44100_43_frames.m4a"));
             // The note is retired before it is handed over. Like the other two cases it fails at
             // the entry, hence unavailable.
             voice->retire();
             return alice->room->sendVoice(voice, action());
         },
         "Original public voice unavailable"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        expectResultError<StateError>(item.send(), item.message);
    }
    EXPECT_TRUE(alice->written.empty());
    EXPECT_EQ(alice->count("SELECT COUNT(*) FROM bitchat_public_messages"), 0);
}

TEST_F(PublicRoomTest, AVoiceNoteOverItsBudgetIsRefused) {
    alice->start();
    alice->frameBytes = 40;
    try {
        // The note was prepared without regard to this radio; the send measures it against the
        // frame bytes the radio reports now and passes the size error on as its own type.
        await(alice->room->sendVoice(preparedVoice(test::readAacClip("mono_44100_43_frames.m4a")), action()));
        ADD_FAILURE() << "expected BitchatVoiceTooLarge";
    } catch (const BitchatVoiceTooLarge&) {
    }
    EXPECT_TRUE(alice->written.empty());
    // The room can send again.
    alice->frameBytes = 512;
    await(alice->room->sendVoice(preparedVoice(test::readAacClip("mono_44100_43_frames.m4a")), action()));
    EXPECT_EQ(alice->written.size(), 1u);
}

// A recording of silence holds too few distinct byte values to be signed:
// the room refuses it as not signable, stores and writes nothing, and a
// recording of the tone goes after it.
TEST_F(PublicRoomTest, ASilentVoiceNoteIsRefusedAsNotSignableAndAToneStillGoes) {
    alice->start();
    expectResultError<BitchatFileNotSignable>(
        alice->room->sendVoice(preparedVoice(test::readAacClip("silence_16000_16_frames.m4a")), action()),
        "Bitchat frame is not signable");
    EXPECT_TRUE(alice->written.empty());
    EXPECT_EQ(alice->count("SELECT COUNT(*) FROM bitchat_public_messages"), 0);
    await(alice->room->sendVoice(preparedVoice(test::readAacClip("mono_44100_43_frames.m4a")), action()));
    EXPECT_EQ(alice->written.size(), 1u);
}

TEST_F(PublicRoomTest, FrameByteReads) {
    alice->start();
    EXPECT_EQ(await(alice->room->readVoiceFrameBytes()), 512);
    EXPECT_EQ(await(alice->room->readImageFrameBytes()), 512);
    // A budget of 0 is not returned as a number but fails as retired, since the radio is still
    // bound. With no radio at all, as at the end of this test, the same read fails as unavailable.
    alice->frameBytes = 0;
    expectResultError<StateError>(alice->room->readVoiceFrameBytes(), "Original public voice retired");
    alice->frameBytes = 512;
    alice->imagesAllowed = false;
    expectResultError<StateError>(alice->room->readImageFrameBytes(), "Original public image retired");
    EXPECT_FALSE(alice->room->captureImagePurpose()());
    await(alice->room->closeRadio(alice->radio));
    expectResultError<StateError>(alice->room->readVoiceFrameBytes(), "Original public voice unavailable");
}

TEST_F(PublicRoomTest, AnImagePurposeEndsWithItsRadio) {
    alice->start();
    const auto purpose = alice->room->captureImagePurpose();
    EXPECT_TRUE(purpose());
    alice->writable = false;
    EXPECT_FALSE(purpose());
    alice->writable = true;
    // A purpose that has once read false stays false although the radio can write again, so a
    // screen must capture a new one.
    EXPECT_FALSE(purpose());
}

// --- end to end over the test radio ----------------------------------------------------

TEST_F(PublicRoomTest, EndToEndOverTheTestRadio) {
    alice->start();
    bob->start();
    // Put in front of everything Alice sends, so that Bob knows her by the time her first post is
    // delivered.
    alice->written.push_back(alice->announcement(m_nowMs));
    const BitchatTextPlan text = BitchatTextPlan::publicMessage(longText(300));
    ASSERT_GE(text.parts().size(), 4u);
    await(alice->room->send(text, action()));
    ++m_nowMs;
    await(alice->room->sendImage(preparedImage(readPicture("photo_300.jpg")), action()));
    ++m_nowMs;
    // A note whose packet does not count as compressible: the device signs
    // only those.
    await(alice->room->sendVoice(preparedVoice(test::readAacClip("mono_44100_43_frames.m4a")), action()));

    const int frames = static_cast<int>(alice->written.size());
    // Kept so that the same frames can be delivered a second time below.
    const std::vector<BitchatFrame> copies = alice->written;
    // The result counts the frames Bob accepted, and the announcement is one of them.
    EXPECT_EQ(deliver(*alice, *bob), frames);
    // The same frames over a second link store nothing new.
    alice->written = copies;
    EXPECT_EQ(deliver(*alice, *bob, "central:a"), 0);

    const BitchatRoomHistoryPage page = await(bob->room->page(std::nullopt));
    ASSERT_EQ(page.rows.size(), text.parts().size() + 2);
    // Rows come in the order in which the frames were delivered: with n text parts, the image is
    // at index n and the voice note at n + 1.
    for (std::size_t i = 0; i < page.rows.size(); ++i) {
        SCOPED_TRACE(i);
        const SqlRow& row = page.rows[i];
        EXPECT_EQ(row.get("nickname").optionalText(), "Alice");
        EXPECT_EQ(row.get("author").optionalText(), alice->author());
        const auto kind = row.get("message_type").optionalInteger();
        if (i < text.parts().size()) {
            EXPECT_EQ(kind, storedValue(BitchatStoredKind::text));
            EXPECT_EQ(row.get("body").optionalText(), text.parts()[i].text);
        } else {
            EXPECT_EQ(kind, storedValue(i == text.parts().size() ? BitchatStoredKind::image : BitchatStoredKind::voice));
        }
    }
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_media"), 2);

    await(bob->room->choose(alice->author(), action(), true, std::nullopt));
    await(alice->room->send(BitchatTextPlan::publicMessage("after the block"), action()));
    EXPECT_EQ(deliver(*alice, *bob), 0);
    EXPECT_TRUE(bodies(*bob).empty());

    // Bob restarts: the block is read back from his history.
    bob->shutDown();
    bob->openDatabase();
    bob->start();
    alice->written.push_back(alice->announcement(m_nowMs + 5));
    await(alice->room->send(BitchatTextPlan::publicMessage("after the restart"), action()));
    // The 0 covers the announcement too: Bob does not accept even that from a blocked author.
    EXPECT_EQ(deliver(*alice, *bob), 0);
    EXPECT_TRUE(bodies(*bob).empty());
    // An empty page could also mean a stored post that is filtered out; the count shows that no
    // row was written.
    EXPECT_EQ(bob->count("SELECT COUNT(*) FROM bitchat_public_messages WHERE body = 'after the restart'"), 0);
}

}  // namespace
}  // namespace ulvox::bitchat
