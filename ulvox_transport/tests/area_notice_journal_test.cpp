// The notice journal: witnesses that tie withdrawals to their notices, the
// limits per author, of own notices and of withdrawals, room on the board,
// guarded commits, pruning, closing and restoring from the store.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_transport/mesh/area_notice_journal.h"
#include "ulvox_transport/test_support/in_memory_mesh_store.h"
#include "ulvox_transport/tests/area_notice_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Feeds signed notices and withdrawals to a journal over an in-memory store, on a clock that the
// tests move by hand. `notice` and `withdrawal` build an item, `retain` runs its commit to the
// end, and the tests then compare the journal's answers with the `frame:` and `witness:` entries
// in the store. A new journal over the same store stands for a restart: it begins empty and knows
// the stored entries after `restore` has run.
class AreaNoticeJournalTest : public test::AsyncTest {
protected:
    // The author is held apart from the frame so that a test can change who is credited without
    // touching what was signed.
    struct Signed {
        ValueMap frame;
        AreaNoticeEnvelope envelope;
        PeerProfile author;
    };

    // `alias` stands for another author with the same keys: the journal
    // trusts the author it is given, the router checks signatures.
    Signed notice(int n, const std::string& alias = {}, const std::string& title = "Lost cat") {
        // The id depends on `n` and not on the title, so the same `n` with another title gives a
        // different body under a known id.
        auto body = test::noticeTestBody(*signer, test::noticeTestId(n),
                                         test::noticeTestContent(NoticeLifetime::threeDays, title));
        return make(std::move(body), alias);
    }
    // The digest is taken from the frame of `of` unless the caller passes another. `of` need not
    // have been retained, which is how withdrawals that arrive before their notice are made.
    Signed withdrawal(int n, const Signed& of, const std::string& alias = {}, std::optional<std::string> digest = {}) {
        auto body = test::noticeTestWithdrawalBody(*signer, test::noticeTestId(n, "withdraw"), of.envelope.id,
                                                   digest.value_or(areaNoticeDigest(of.frame)));
        return make(std::move(body), alias);
    }
    Signed make(ValueMap body, const std::string& alias) {
        Signed made{test::noticeTestFrame(*signer, body), *AreaNoticeEnvelope::tryParse(body),
                    PeerProfile::fromJson(*body.get("profile").map())};
        // The alias is set after the frame and the envelope were made, so both still carry the
        // signer's real id.
        if (!alias.empty()) made.author.id = alias;
        return made;
    }
    AreaNoticeJournal::Record retain(const Signed& item, std::optional<ValueMap> prepared = std::nullopt,
                                     AreaNoticeJournal::Admitted admitted = [] { return true; }) {
        // The deadline is 72 hours from the current test time, matching the three-day lifetime in
        // `notice`. Tests that need a shorter one call the journal directly.
        return run(journal->retain(item.frame, item.envelope, item.author, now, now + 72h, std::move(admitted),
                                   std::move(prepared)));
    }
    // Gives ten different ids, as `alias(1)` equals `alias(11)`. Loops with more authors append `i
    // / 50`: items 0 to 4 belong to `alias(0)` + "0" and items 50 to 54 to `alias(0)` + "1", so no
    // author exceeds five.
    std::string alias(int n) const { return std::string(63, 'a') + std::to_string(n % 10); }

    ProtocolTime now = ProtocolTime{} + std::chrono::hours(24 * 365 * 50);
    std::shared_ptr<const MeshIdentity> signer = test::noticeTestIdentity(4);
    std::shared_ptr<test::InMemoryMeshStore> store = std::make_shared<test::InMemoryMeshStore>();
    // The clock reads the member `now` at each call, so advancing it moves the journal's time too.
    // `store` has to be declared before this member, whose initializer uses it.
    std::unique_ptr<AreaNoticeJournal> journal =
        std::make_unique<AreaNoticeJournal>(store, [this] { return now; });
};

TEST_F(AreaNoticeJournalTest, ANoticeIsKeptOnceAndItsIdStaysBoundToItsBodyAndAuthor) {
    const auto first = notice(1);
    const auto kept = retain(first);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->deadline, now + 72h);
    EXPECT_TRUE(store->contains("frame:" + first.envelope.id));
    EXPECT_TRUE(store->contains("witness:" + first.envelope.id));
    EXPECT_EQ(journal->post(first.envelope.id), kept);
    ASSERT_EQ(journal->notices().size(), 1u);
    // Without a prepared withdrawal a notice counts as received from others.
    EXPECT_FALSE(journal->notices().front().own);

    EXPECT_FALSE(retain(first)) << "the same frame twice";
    EXPECT_FALSE(retain(notice(1, {}, "Found cat"))) << "another body under a known id";
    EXPECT_FALSE(retain(notice(1, alias(1)))) << "the same body from another author";
    EXPECT_EQ(journal->liveIds(), std::vector<std::string>{first.envelope.id});
}

TEST_F(AreaNoticeJournalTest, AMatchingWithdrawalRetractsTheNoticeAndIsKeptOnce) {
    const auto kept = notice(1);
    ASSERT_TRUE(retain(kept));
    // Neither refused withdrawal may touch the notice: one has the right author and a wrong
    // digest, the other the right digest and a wrong author.
    EXPECT_FALSE(retain(withdrawal(1, kept, {}, std::string(64, '0')))) << "another digest";
    EXPECT_FALSE(retain(withdrawal(1, kept, alias(2)))) << "another author";

    const auto withdrawn = withdrawal(2, kept);
    const auto record = retain(withdrawn);
    ASSERT_TRUE(record);
    EXPECT_FALSE(journal->post(kept.envelope.id));
    // The frame is deleted but the witness stays, marked as withdrawn. That is what lets the
    // journal refuse the old notice when it arrives again at the end.
    EXPECT_FALSE(store->contains("frame:" + kept.envelope.id));
    EXPECT_TRUE(parseJson(*store->frame("witness:" + kept.envelope.id)).map()->get("withdrawn").isTrue());
    EXPECT_TRUE(journal->knows(kept.envelope.id));
    EXPECT_EQ(journal->offered(withdrawn.envelope.id), record);
    EXPECT_EQ(journal->liveIds(), std::vector<std::string>{withdrawn.envelope.id});

    EXPECT_FALSE(retain(withdrawn)) << "a second copy";
    EXPECT_FALSE(retain(kept)) << "the withdrawn notice again";
}

TEST_F(AreaNoticeJournalTest, AWithdrawalBeforeItsNoticeWaitsUnanchoredAndRetractsItOnArrival) {
    const auto early = notice(1);
    const auto withdrawn = withdrawal(1, early);
    ASSERT_TRUE(retain(withdrawn));
    // An early withdrawal leaves no witness for its notice, so the notice's id is still unknown
    // here.
    EXPECT_FALSE(journal->knows(early.envelope.id));

    // The empty result does not mean that nothing was stored: the arrival writes a witness already
    // marked as withdrawn, and no frame.
    EXPECT_FALSE(retain(early)) << "retracted at once";
    EXPECT_TRUE(journal->knows(early.envelope.id));
    EXPECT_FALSE(journal->post(early.envelope.id));
    EXPECT_FALSE(store->contains("frame:" + early.envelope.id));
    EXPECT_TRUE(parseJson(*store->frame("witness:" + early.envelope.id)).map()->get("withdrawn").isTrue());
    // Anchored now, so it ends with the notice.
    EXPECT_EQ(journal->deadline(*journal->offered(withdrawn.envelope.id)), now + 72h);
}

TEST_F(AreaNoticeJournalTest, UnanchoredWithdrawalsAreLimitedInAllAndPerAuthor) {
    const auto target = notice(900);
    // Notices 100 to 104 were never retained, so all five withdrawals stay unanchored and use up
    // the allowance of this author.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(retain(withdrawal(i, notice(100 + i), alias(1))));
    EXPECT_FALSE(retain(withdrawal(5, notice(105), alias(1)))) << "a sixth of one author";
    // Accepted right after the refusal, which shows that the limit reached was the author's and
    // not the total.
    EXPECT_TRUE(retain(withdrawal(6, target, alias(2))));
}

TEST_F(AreaNoticeJournalTest, WitnessesAreLimitedPerAuthorAndTheLastPlaceIsKeptForANewcomer) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(retain(notice(i, alias(1))));
    EXPECT_FALSE(retain(notice(5, alias(1)))) << "a sixth witness of one author";

    // A journal with room for three witnesses.
    journal = std::make_unique<AreaNoticeJournal>(store, [this] { return now; }, 3);
    // The new journal was not restored, so the five witnesses in the store do not count. Of its
    // three places the first two authors take one each; the last is refused to the first author,
    // who has a witness, and goes to the third.
    ASSERT_TRUE(retain(notice(10, alias(1))));
    ASSERT_TRUE(retain(notice(11, alias(2))));
    EXPECT_FALSE(retain(notice(12, alias(1)))) << "the last place is not for an author with a witness";
    EXPECT_TRUE(retain(notice(13, alias(3))));
    EXPECT_FALSE(retain(notice(14, alias(4)))) << "full";
}

TEST_F(AreaNoticeJournalTest, OwnNoticesAreLimitedToFiveAndKeepTheirPlaceOnAFullBoard) {
    // Passing a withdrawal frame along with the notice is what makes it an own notice.
    const auto prepared = [&](const Signed& of) { return withdrawal(500, of).frame; };
    for (int i = 0; i < 5; ++i) {
        const auto own = notice(i);
        const auto kept = retain(own, prepared(own));
        ASSERT_TRUE(kept);
        EXPECT_TRUE(kept->notice().own);
    }
    const auto sixth = notice(5);
    EXPECT_FALSE(retain(sixth, prepared(sixth)));

    // Fill the board with received notices, five per author.
    for (int i = 0; i < 195; ++i) ASSERT_TRUE(retain(notice(100 + i, alias(i / 5) + std::to_string(i / 50))));
    // Five own and 195 received notices make 200, a full board. The clock stands still in this
    // test, so among equal receipt times the one retained first, number 100, has to go.
    const auto oldestReceived = test::noticeTestId(100);
    ASSERT_TRUE(journal->post(oldestReceived));
    // The added "x" makes a new author, so the limit per author cannot be what decides here.
    ASSERT_TRUE(retain(notice(400, alias(7) + "x")));
    EXPECT_FALSE(journal->post(oldestReceived)) << "the oldest received notice made room";
    EXPECT_FALSE(store->contains("frame:" + oldestReceived));
    EXPECT_TRUE(journal->knows(oldestReceived));
    // The own notices were retained before all the others and would go first if age alone counted.
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(journal->post(test::noticeTestId(i)));
}

TEST_F(AreaNoticeJournalTest, ANoticeEvictedForRoomComesBackWithItsFirstReceiptUntilItsWitnessExpires) {
    // A journal whose board is full of received notices after 200.
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(retain(notice(i, alias(i / 5) + std::to_string(i / 50))));
    // Rebuilds item 0 of the loop with the same author: `alias(0 / 5)` followed by `0 / 50`, which
    // is "0".
    const auto first = notice(0, alias(0) + "0");
    const auto receivedAt = journal->post(first.envelope.id)->receivedAt;
    now += 1h;
    ASSERT_TRUE(retain(notice(300, "newcomer")));
    ASSERT_FALSE(journal->post(first.envelope.id));

    now += 1h;
    // Room for it again: a withdrawal of the newest one.
    ASSERT_TRUE(retain(withdrawal(1, notice(300, "newcomer"), "newcomer")));
    const auto again = retain(first);
    ASSERT_TRUE(again);
    // The notice returns at hour 2 and `retain` offers a deadline at hour 74. The witness wins:
    // receipt stays at hour 0 and the deadline at hour 72, so eviction and return cannot prolong a
    // notice.
    EXPECT_EQ(again->receivedAt, receivedAt);
    EXPECT_EQ(again->deadline, receivedAt + 72h) << "the witness's deadline";

    journal = std::make_unique<AreaNoticeJournal>(store, [this] { return now; });
    const auto late = notice(0, alias(9));
    ASSERT_TRUE(run(journal->retain(late.frame, late.envelope, late.author, now, now + 1h, [] { return true; })));
    // Nothing has expired yet, so pruning reports no change; two hours later the one-hour notice
    // is gone and it answers true.
    ASSERT_TRUE(run(journal->prune()) == false);
    now += 2h;
    ASSERT_TRUE(run(journal->prune()));
    EXPECT_FALSE(retain(late)) << "the witness outlived its notice, whose time has passed";
    EXPECT_TRUE(journal->knows(late.envelope.id));
}

TEST_F(AreaNoticeJournalTest, TheAdmissionGuardsTheCommitAndAClosedJournalTouchesNothing) {
    const auto item = notice(1);
    bool admitted = true;
    store->holdPuts = true;
    // The guard reads `admitted` by reference, so a change made while the commit waits is seen by
    // the next check.
    auto retaining = journal->retain(item.frame, item.envelope, item.author, now, now + 72h,
                                     [&admitted] { return admitted; });
    // Lets the commit run up to its held write. Admission is withdrawn while it hangs there, so
    // the check made before the write no longer holds.
    settle();
    ASSERT_EQ(store->heldOperations(), 1u);
    admitted = false;
    store->holdPuts = false;
    store->release();
    EXPECT_FALSE(run(std::move(retaining)));
    // The write that was let through must be undone, or a restart could bring back a notice that
    // was not admitted.
    EXPECT_EQ(store->size(), 0u);
    EXPECT_FALSE(journal->knows(item.envelope.id));

    run(journal->close());
    // This item would be admitted now, so its refusal comes from the closed journal.
    EXPECT_FALSE(retain(item));
    EXPECT_FALSE(run(journal->prune()));
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(AreaNoticeJournalTest, PruningExpiredWitnessesAloneAnswersFalseButDeletesThem) {
    const auto item = notice(1);
    ASSERT_TRUE(run(journal->retain(item.frame, item.envelope, item.author, now, now + 1h, [] { return true; })));
    // Retracts the notice before it expires, leaving just the withdrawal and the witness to prune.
    ASSERT_TRUE(retain(withdrawal(1, item)));
    now += 2h;
    EXPECT_FALSE(run(journal->prune())) << "only a withdrawal expired";
    EXPECT_TRUE(journal->knows(item.envelope.id));
    // The steps add up to 74 hours. At hour 2 the withdrawal has ended with its one-hour notice
    // while the witness remains; now the witness has expired as well.
    now += 72h;
    EXPECT_FALSE(run(journal->prune()));
    EXPECT_FALSE(journal->knows(item.envelope.id));
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(AreaNoticeJournalTest, RestoreTakesBackWhatStillHoldsAndLeavesTheRestInTheStore) {
    const auto own = notice(1);
    ASSERT_TRUE(retain(own, withdrawal(9, own).frame));
    const auto withdrawn = notice(2);
    ASSERT_TRUE(retain(withdrawn));
    const auto withdrawing = withdrawal(2, withdrawn);
    ASSERT_TRUE(retain(withdrawing));
    const auto received = notice(3);
    ASSERT_TRUE(retain(received));

    // A record whose frame was altered, and one of a notice without witness.
    auto altered = parseJson(*store->frame("frame:" + received.envelope.id));
    auto frame = *altered.map()->get("frame").map();
    // The witness is left as it was, so the altered signature is what keeps this frame out.
    frame.set("signature", std::string(88, 'A'));
    // `frame` is a copy, so it must be put back into the record before the record is encoded
    // again.
    altered.map()->set("frame", frame);
    store->seed("frame:" + received.envelope.id, toJsonText(altered));
    const auto orphan = notice(4);
    store->seed("frame:" + orphan.envelope.id,
                AreaNoticeRecord{orphan.frame, orphan.envelope, orphan.author, now, now + 1h, std::nullopt}.encode());
    store->seed("garbage", "not json");

    journal = std::make_unique<AreaNoticeJournal>(store, [this] { return now; });
    run(journal->restore());
    const auto restored = journal->post(own.envelope.id);
    ASSERT_TRUE(restored);
    // The prepared withdrawal is stored with the notice, so after a restart the notice still
    // counts as own.
    EXPECT_TRUE(restored->prepared);
    EXPECT_TRUE(restored->notice().own);
    EXPECT_FALSE(journal->post(withdrawn.envelope.id));
    EXPECT_TRUE(journal->offered(withdrawing.envelope.id));
    EXPECT_FALSE(journal->post(received.envelope.id)) << "altered frame";
    // Frame and witness are restored independently: the frame is rejected, yet its id remains
    // known.
    EXPECT_TRUE(journal->knows(received.envelope.id));
    EXPECT_FALSE(journal->post(orphan.envelope.id)) << "no witness";
    // `restore` skips what it cannot accept and deletes neither the orphan nor the unreadable
    // entry.
    EXPECT_TRUE(store->contains("frame:" + orphan.envelope.id));
    EXPECT_TRUE(store->contains("garbage"));
}

}  // namespace
}  // namespace ulvox
