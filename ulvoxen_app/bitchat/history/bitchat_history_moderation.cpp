// Peers of the account and their mute and block choices.
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

namespace {

using Check = BitchatHistoryStore::Check;

}  // namespace

// The fingerprint is tested before run is called, and the account is captured by value, so the
// work uses the one that held at the call. The lookup goes by account and noise without persona: a
// peer saved under an earlier persona is still found.
SharedResult<std::optional<SqlRow>> BitchatHistoryStore::peer(std::string fingerprint, BitchatHistoryPurpose purpose) {
    requireHex(fingerprint, 64);
    auto work = [account = account(), fingerprint = std::move(fingerprint)](
                    SqlTransaction& transaction, const Check& check, std::int64_t) {
        return peerRow(transaction, check, account, fingerprint);
    };
    return run(BitchatHistoryOperation::peer, std::move(purpose), std::move(work));
}

// Runs inside the caller's transaction, so recordPublicOfPeer can read the peer and insert its
// post as one unit. It asks check once, after the read; that caller passes a Check which defers
// the question. No row gives an empty optional, not an error.
std::optional<SqlRow> BitchatHistoryStore::peerRow(SqlTransaction& transaction, const Check& check,
                                                   const std::string& account, const std::string& fingerprint) {
    auto select = transaction.database().prepare("SELECT * FROM bitchat_peers WHERE account = ?1 AND noise = ?2 LIMIT 1");
    select.bindAll(account, fingerprint);
    std::optional<SqlRow> row;
    if (select.step()) row = select.row();
    check();
    return row;
}

SharedResult<void> BitchatHistoryStore::savePeer(BitchatHistoryPurpose purpose, std::string nickname,
                                                 std::string fingerprint) {
    requireText(nickname, kFieldBytes, true);
    requireHex(fingerprint, 64);
    auto work = [account = account(), persona = persona(), nickname = std::move(nickname),
                 fingerprint = std::move(fingerprint)](SqlTransaction& transaction, const Check& check, std::int64_t) {
        transaction.database()
            .prepare("INSERT OR IGNORE INTO bitchat_peers (account, persona, noise, nickname) VALUES (?1, ?2, ?3, ?4)")
            .bindAll(account, persona, fingerprint, nickname)
            .run();
        check();
        // Brings a row that was there before up to date, since the insert above ignores it. Only
        // persona and nickname are named, so the mute and block flags survive; replacing the row
        // would lose them.
        transaction.database()
            .prepare("UPDATE bitchat_peers SET persona = ?2, nickname = ?4 WHERE account = ?1 AND noise = ?3")
            .bindAll(account, persona, fingerprint, nickname)
            .run();
        check();
    };
    return run(BitchatHistoryOperation::savePeer, std::move(purpose), std::move(work));
}

// Both flags are written on every call, so a caller changing one must pass the current value of
// the other. A muted peer that is blocked with muted = false ends with blocked = 1 and muted = 0.
SharedResult<void> BitchatHistoryStore::setModeration(bool blocked, BitchatHistoryPurpose purpose, bool muted,
                                                      std::string fingerprint) {
    requireHex(fingerprint, 64);
    auto work = [account = account(), persona = persona(), fingerprint = std::move(fingerprint), blocked,
                 muted](SqlTransaction& transaction, const Check& check, std::int64_t) {
        // An existing row keeps its persona and nickname.
        transaction.database()
            .prepare("INSERT OR IGNORE INTO bitchat_peers (account, persona, noise, nickname) VALUES (?1, ?2, ?3, '')")
            .bindAll(account, persona, fingerprint)
            .run();
        check();
        // The numbers differ from the insert above: persona is not bound here, so ?2 is the
        // fingerprint, ?3 muted and ?4 blocked.
        transaction.database()
            .prepare("UPDATE bitchat_peers SET muted = ?3, blocked = ?4 WHERE account = ?1 AND noise = ?2")
            .bindAll(account, fingerprint, muted ? 1 : 0, blocked ? 1 : 0)
            .run();
        check();
    };
    return run(BitchatHistoryOperation::setModeration, std::move(purpose), std::move(work));
}

// Pages by key, not by offset: the caller passes the noise of the last row it got as `after`. Rows
// changed between two calls therefore shift no later row out of the listing.
SharedResult<std::vector<SqlRow>> BitchatHistoryStore::moderatedPeers(std::string after,
                                                                      BitchatHistoryPurpose purpose) {
    // An empty cursor asks for the first page and skips the test; any other value must be a whole
    // fingerprint.
    if (!after.empty()) requireHex(after, 64);
    auto work = [account = account(), after = std::move(after)](SqlTransaction& transaction, const Check& check,
                                                                 std::int64_t) {
        auto select = transaction.database().prepare(
            "SELECT * FROM bitchat_peers WHERE account = ?1 AND noise > ?2 AND (blocked = 1 OR muted = 1) "
            "ORDER BY noise ASC LIMIT ?3");
        select.bindAll(account, after, kPageRows);
        auto rows = select.rows();
        check();
        return rows;
    };
    return run(BitchatHistoryOperation::moderatedPeers, std::move(purpose), std::move(work));
}

}  // namespace ulvox::bitchat
