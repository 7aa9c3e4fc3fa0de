// Private conversations as threads: the list of conversations with their
// newest part, and the pages of one conversation.
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

namespace {

using Check = BitchatHistoryStore::Check;

// Without a cursor the page starts at the newest row; a cursor that is given must be at least 1.
// Both readers call this before they build any work, so 0 or -3 ends in ArgumentError without a
// transaction.
void requireCursor(const std::optional<std::int64_t>& beforeSequence) {
    if (beforeSequence && *beforeSequence <= 0) throw ArgumentError("beforeSequence");
}

}  // namespace

SharedResult<BitchatHistoryPage> BitchatHistoryStore::privateThreadPage(std::optional<std::int64_t> beforeSequence,
                                                                        BitchatHistoryPurpose purpose,
                                                                        std::string persona, std::string fingerprint) {
    requireHex(persona, 16);
    requireHex(fingerprint, 64);
    requireCursor(beforeSequence);
    auto work = [account = account(), persona = std::move(persona), fingerprint = std::move(fingerprint),
                 beforeSequence](SqlTransaction& transaction, const Check& check, std::int64_t now) {
        // The outbox is expired ahead of the select, so the page shows the rows as they stand
        // after expiry at this moment.
        expireOutbox(transaction, account, now);
        check();
        std::string sql = "SELECT * FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND noise = ?3";
        // The placeholders are numbered, so ?5 may stand before ?4 in the text. The fifth value is
        // bound only when this condition was added, and both tests must stay in step.
        if (beforeSequence) sql += " AND sequence < ?5";
        sql += " ORDER BY sequence DESC LIMIT ?4";
        auto select = transaction.database().prepare(sql);
        select.bindAll(account, persona, fingerprint, kPageRows);
        if (beforeSequence) select.bind(5, *beforeSequence);
        auto newestFirst = select.rows();
        check();
        // Descending order makes LIMIT keep the newest rows, and the reversal then gives them
        // oldest first. With sequences 1 to 5 and a page of two, the select yields 5, 4 and the
        // page holds 4, 5; cursor 4 then gives 2, 3.
        return BitchatHistoryPage{std::vector<SqlRow>(newestFirst.rbegin(), newestFirst.rend())};
    };
    return run(BitchatHistoryOperation::privateThreadPage, std::move(purpose), std::move(work));
}

SharedResult<BitchatHistoryPage> BitchatHistoryStore::privateThreads(std::optional<std::int64_t> beforeSequence,
                                                                     BitchatHistoryPurpose purpose) {
    requireCursor(beforeSequence);
    auto work = [account = account(), beforeSequence](SqlTransaction& transaction, const Check& check,
                                                       std::int64_t now) {
        expireOutbox(transaction, account, now);
        check();
        // The subquery keeps the highest sequence for each account, persona and noise. The cursor
        // is tested outside it, so a conversation is never shown by an older row: with A at 4 and
        // 9 and B at 7, cursor 9 yields only B. The left join keeps conversations without a peer
        // row, with an empty nickname.
        std::string sql =
            "SELECT m.*, COALESCE(p.nickname, '') AS nickname FROM bitchat_private_messages m "
            "LEFT JOIN bitchat_peers p ON p.account = m.account AND p.noise = m.noise "
            "WHERE m.account = ?1 AND m.sequence = (SELECT max(x.sequence) FROM bitchat_private_messages x "
            "WHERE x.account = m.account AND x.persona = m.persona AND x.noise = m.noise)";
        if (beforeSequence) sql += " AND m.sequence < ?3";
        sql += " ORDER BY m.sequence DESC LIMIT ?2";
        auto select = transaction.database().prepare(sql);
        select.bindAll(account, kPageRows);
        if (beforeSequence) select.bind(3, *beforeSequence);
        // Unlike a thread page, this list stays newest first.
        BitchatHistoryPage page{select.rows()};
        check();
        return page;
    };
    return run(BitchatHistoryOperation::privateThreads, std::move(purpose), std::move(work));
}

}  // namespace ulvox::bitchat
