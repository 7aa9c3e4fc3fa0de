/*
 * Runs peer moderations against a real history database in a temporary folder and checks both
 * their answers and the rows they leave. The moderations come from one fixture factory and share
 * one store, one peer and one owner flag, so each test can stop the owner under a moderation that
 * is already loaded. Rows and a trigger are written straight to the database, behind the
 * moderation's back. An operation that is started but not yet awaited is still running on the next
 * line; the busy, in-flight and applies-at-once checks rest on that.
 */
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {
namespace {

using test::awaitResult;
using test::expectError;
using test::expectTaskError;
using test::runTask;

const std::string kAccount = "account-1";
const std::string kPersona = "0123456789abcdef";
// Sixty-four lower-case hexadecimal digits, the only form create() accepts.
const std::string kPeer(64, 'b');

// Makes a new action for each choice: a claim uses an action up, so a shared one would make the
// second choose() answer false.
std::shared_ptr<SocialProfileAction> gesture() {
    return std::make_shared<SocialProfileAction>([] { return true; });
}

class BitchatPeerModerationTest : public ::testing::Test {
protected:
    BitchatPeerModerationTest() {
        m_service = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), SecretBytes(Bytes(32, 6))));
        runTask(m_service->open());
        m_store = std::make_shared<BitchatHistoryStore>(kAccount, [] { return true; }, *m_service, kPersona);
    }
    // Closes users before what they use: the store must stay open while a moderation works, and
    // close() completes only once the running operation has ended. A test may have closed its
    // moderation already, so close() has to bear a second call.
    ~BitchatPeerModerationTest() override {
        for (const auto& moderation : m_made) runTask(awaitResult(moderation->close()));
        runTask(awaitResult(m_store->close()));
        runTask(m_service->closeAndWait());
    }

    // Remembers each moderation for the teardown. The lambda holds the shared flag, not its value,
    // so a later change of *m_owner reaches moderations made earlier.
    std::shared_ptr<BitchatPeerModeration> moderation(std::optional<BitchatModerationChoice> pending = {}) {
        m_made.push_back(BitchatPeerModeration::create([owner = m_owner] { return *owner; }, m_store, kPeer, pending));
        return m_made.back();
    }
    // The arguments are pasted in as SQL text, blocked first, although the column list has muted
    // first: storeRow("1", "0") stores blocked = 1 and muted = 0.
    void storeRow(const std::string& blocked, const std::string& muted) {
        m_service->database().execute("INSERT INTO bitchat_peers (account, persona, noise, nickname, muted, blocked) "
                                      "VALUES ('" + kAccount + "', '" + kPersona + "', '" + kPeer + "', 'bob', " +
                                      muted + ", " + blocked + ")");
    }
    // Reads the first row without a WHERE clause, so the table must hold this peer's row and no
    // other.
    std::int64_t stored(const char* column) {
        auto statement = m_service->database().prepare(std::string("SELECT ") + column + " FROM bitchat_peers");
        statement.step();
        return statement.integer(0);
    }

    // Declared first and so destroyed last: the folder outlives the service whose database file
    // lies in it.
    test::TemporaryFolder m_folder;
    std::unique_ptr<DatabaseService> m_service;
    std::shared_ptr<BitchatHistoryStore> m_store;
    std::shared_ptr<bool> m_owner = std::make_shared<bool>(true);
    std::vector<std::shared_ptr<BitchatPeerModeration>> m_made;
};

TEST_F(BitchatPeerModerationTest, AFingerprintMustBeCanonical) {
    // One wrong case, one digit too few, and nothing at all.
    for (const std::string& fingerprint : {std::string(64, 'B'), std::string(63, 'b'), std::string("")}) {
        expectError<ArgumentError>(
            [&] { BitchatPeerModeration::create([] { return true; }, m_store, fingerprint); },
            BitchatPeerModeration::kInvalidFingerprint);
    }
}

TEST_F(BitchatPeerModerationTest, APeerIsBlockedAndMutedUntilItsChoicesAreLoaded) {
    auto peer = moderation();
    EXPECT_TRUE(peer->blocked());
    EXPECT_TRUE(peer->muted());
    EXPECT_FALSE(peer->known());
    // Captured while the peer still counts as blocked. It stays false even though the load finds
    // the peer unblocked, so a caller has to capture again after loading.
    const auto early = peer->captureAccess();
    runTask(awaitResult(peer->ready()));
    // A peer without a row is neither.
    EXPECT_FALSE(peer->blocked());
    EXPECT_FALSE(peer->muted());
    EXPECT_FALSE(early());
    EXPECT_TRUE(peer->captureAccess()());
    EXPECT_TRUE(peer->captureNotification()());
}

TEST_F(BitchatPeerModerationTest, NothingIsChosenBeforeTheChoicesAreLoaded) {
    auto peer = moderation();
    EXPECT_FALSE(runTask(awaitResult(peer->choose(gesture(), false, false))));
    EXPECT_FALSE(runTask(awaitResult(peer->retry())));
    // A refused choice must leave nothing pending, or the next ready() would fail with
    // kRetryPending.
    EXPECT_FALSE(peer->pendingChoice());
    EXPECT_TRUE(peer->blocked());
}

TEST_F(BitchatPeerModerationTest, StoredChoicesLoadAndACorruptRowIsNeverInterpreted) {
    storeRow("1", "0");
    auto peer = moderation();
    runTask(awaitResult(peer->ready()));
    EXPECT_TRUE(peer->blocked());
    EXPECT_FALSE(peer->muted());
    // Only 0 and 1 can be read; another number or a text is not taken as true.
    for (const char* corrupt : {"2", "'x'", "-1"}) {
        SCOPED_TRACE(corrupt);
        m_service->database().execute(std::string("UPDATE bitchat_peers SET blocked = ") + corrupt);
        auto next = moderation();
        expectTaskError<FormatError>(awaitResult(next->ready()), BitchatPeerModeration::kUnavailable);
        EXPECT_FALSE(next->known());
        EXPECT_TRUE(next->blocked());
        // The row's muted column still holds a valid 0. One corrupt column rejects the whole row,
        // so the peer stays muted as well.
        EXPECT_TRUE(next->muted());
        EXPECT_NE(next->lastError(), nullptr);
    }
}

// One read of many peers' rows hands each moderation its row: it loads
// from it as from its own read, and only when it could load now.
TEST_F(BitchatPeerModerationTest, AFirstLoadTakesTheRowTheCallerReadAlready) {
    // Plays the caller's own read; nullopt stands for a peer without a row, which loads as neither
    // blocked nor muted.
    const auto rowOf = [this]() -> std::optional<SqlRow> {
        auto select = m_service->database().prepare("SELECT * FROM bitchat_peers");
        if (!select.step()) return std::nullopt;
        return select.row();
    };
    struct Case {
        const char* name;
        const char* blocked;  // none: no row
        bool blockedAfter;
        bool mutedAfter;
    };
    for (const Case& entry : {Case{"no row", nullptr, false, false}, Case{"blocked", "1", true, false},
                              Case{"unblocked", "0", false, false}}) {
        SCOPED_TRACE(entry.name);
        m_service->database().execute("DELETE FROM bitchat_peers");
        if (entry.blocked) storeRow(entry.blocked, "0");
        auto peer = moderation();
        EXPECT_TRUE(peer->readyFrom(rowOf()));
        EXPECT_TRUE(peer->known());
        EXPECT_EQ(peer->blocked(), entry.blockedAfter);
        EXPECT_EQ(peer->muted(), entry.mutedAfter);
        // Loaded, it keeps what it holds.
        m_service->database().execute("DELETE FROM bitchat_peers");
        // The table now says blocked and muted. Taking this row would change the answer in the
        // cases that loaded as unblocked.
        storeRow("1", "1");
        EXPECT_FALSE(peer->readyFrom(rowOf()));
        EXPECT_EQ(peer->blocked(), entry.blockedAfter);
    }

    // The last pass of the loop left one row, which is spoilt here and made readable again below.
    m_service->database().execute("UPDATE bitchat_peers SET blocked = 2");
    auto corrupt = moderation();
    expectError<FormatError>([&] { corrupt->readyFrom(rowOf()); }, BitchatPeerModeration::kUnavailable);
    EXPECT_FALSE(corrupt->known());
    EXPECT_NE(corrupt->lastError(), nullptr);

    m_service->database().execute("UPDATE bitchat_peers SET blocked = 0, muted = 0");
    const std::optional<SqlRow> open = rowOf();
    // The row says unblocked, but the pending block wins: readyFrom() must not load over a choice
    // still waiting to be saved.
    auto pending = moderation(BitchatModerationChoice{true, true});
    EXPECT_FALSE(pending->readyFrom(open));
    EXPECT_TRUE(pending->blocked());
    auto loading = moderation();
    const SharedResult<void> reading = loading->ready();
    EXPECT_FALSE(loading->readyFrom(open)) << "a load in flight reads for itself";
    runTask(awaitResult(reading));
    // Made while the owner still holds; the flag falls before the row is offered.
    auto orphan = moderation();
    *m_owner = false;
    EXPECT_FALSE(orphan->readyFrom(open));
    EXPECT_FALSE(orphan->known());
}

TEST_F(BitchatPeerModerationTest, ABlockAppliesAtOnceAndAnUnblockOnlyOnceReadBack) {
    auto peer = moderation();
    runTask(awaitResult(peer->ready()));
    const auto access = peer->captureAccess();
    // Not awaited yet: the two checks below see the block, and the death of the older access
    // check, while the save is still running.
    auto blocking = peer->choose(gesture(), true, false);
    EXPECT_TRUE(peer->blocked());
    EXPECT_FALSE(access());
    EXPECT_TRUE(runTask(awaitResult(blocking)));
    EXPECT_EQ(stored("blocked"), 1);
    EXPECT_EQ(stored("muted"), 0);
    EXPECT_FALSE(peer->pendingChoice());

    // The other direction waits: the peer stays blocked until the stored 0 has been read back.
    auto unblocking = peer->choose(gesture(), false, false);
    EXPECT_TRUE(peer->blocked());
    // One operation at a time.
    expectTaskError<StateError>(awaitResult(peer->choose(gesture(), false, true)), BitchatPeerModeration::kBusy);
    // The refused call did not disturb the running one, which still ends with blocked = 0 in the
    // row.
    EXPECT_TRUE(runTask(awaitResult(unblocking)));
    EXPECT_FALSE(peer->blocked());
    EXPECT_EQ(stored("blocked"), 0);
    // A claimed action decides nothing.
    const auto used = gesture();
    ASSERT_TRUE(used->claim());
    EXPECT_FALSE(runTask(awaitResult(peer->choose(used, true, true))));
    EXPECT_FALSE(peer->blocked());
}

TEST_F(BitchatPeerModerationTest, AChoiceThatIsNotReadBackStaysPendingUntilARetry) {
    auto peer = moderation();
    runTask(awaitResult(peer->ready()));
    // The trigger sets blocked back to 0 after an update, so the read-back finds {false, false}
    // where {true, false} was chosen. Only the comparison shows that the block did not last.
    m_service->database().execute(
        "CREATE TRIGGER undo_block AFTER UPDATE ON bitchat_peers BEGIN UPDATE bitchat_peers SET blocked = 0; END");
    expectTaskError<StateError>(awaitResult(peer->choose(gesture(), true, false)), BitchatPeerModeration::kNotStored);
    EXPECT_EQ(peer->pendingChoice(), (BitchatModerationChoice{true, false}));
    EXPECT_TRUE(peer->blocked());
    // Loading now would put the stored 0 in place of a block that is still waiting to be saved.
    expectTaskError<StateError>(awaitResult(peer->ready()), BitchatPeerModeration::kRetryPending);
    m_service->database().execute("DROP TRIGGER undo_block");
    // retry() needs no new action; it saves the choice claimed before.
    EXPECT_TRUE(runTask(awaitResult(peer->retry())));
    EXPECT_FALSE(peer->pendingChoice());
    EXPECT_EQ(peer->lastError(), nullptr);
    EXPECT_EQ(stored("blocked"), 1);
    EXPECT_FALSE(runTask(awaitResult(peer->retry())));
}

TEST_F(BitchatPeerModerationTest, APendingChoiceHandedOnAppliesAtOnce) {
    // Goes from creation straight to retry(): a handed-on choice is saved without a load, and here
    // without an existing row.
    auto peer = moderation(BitchatModerationChoice{true, true});
    expectTaskError<StateError>(awaitResult(peer->ready()), BitchatPeerModeration::kRetryPending);
    EXPECT_TRUE(runTask(awaitResult(peer->retry())));
    EXPECT_EQ(stored("muted"), 1);
}

TEST_F(BitchatPeerModerationTest, MutingEndsNotificationsButNotAccess) {
    auto peer = moderation();
    runTask(awaitResult(peer->ready()));
    const auto access = peer->captureAccess();
    const auto notification = peer->captureNotification();
    EXPECT_TRUE(runTask(awaitResult(peer->choose(gesture(), false, true))));
    EXPECT_TRUE(peer->muted());
    EXPECT_FALSE(peer->blocked());
    // The check was captured before the mute was saved, so a save that leaves blocked unchanged
    // must not replace the access token.
    EXPECT_TRUE(access());
    EXPECT_FALSE(notification());
    EXPECT_FALSE(peer->captureNotification()());
}

TEST_F(BitchatPeerModerationTest, AnErasureOfTheHistoryEndsEveryModeration) {
    auto peer = moderation();
    runTask(awaitResult(peer->ready()));
    const auto access = peer->captureAccess();
    m_service->retireBitchatHistory();
    EXPECT_FALSE(peer->current());
    // The loaded answer was unblocked; once the generation has changed it no longer counts.
    EXPECT_TRUE(peer->blocked());
    EXPECT_FALSE(access());
    // With nothing pending, a current moderation would answer false here; a retired one fails
    // instead.
    expectTaskError<BitchatHistoryRetired>(awaitResult(peer->retry()), "BitchatHistoryRetired(moderation.owner, owner)");
}

TEST_F(BitchatPeerModerationTest, AnOwnerThatStopsRetiresItForGood) {
    auto peer = moderation();
    runTask(awaitResult(peer->ready()));
    *m_owner = false;
    // This question, asked while the flag is false, latches the retirement. Setting the flag back
    // to true afterwards revives nothing.
    EXPECT_TRUE(peer->blocked());
    *m_owner = true;
    EXPECT_FALSE(peer->current());
    runTask(awaitResult(peer->close()));
}

}  // namespace
}  // namespace ulvox::bitchat
