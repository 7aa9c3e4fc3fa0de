// The public room's history: received and sent posts, pages with their
// expiry and hidden posts, author lookup and maintenance.
#include <map>
#include <set>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/storage/history/bitchat_tables.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

namespace {

using Check = BitchatHistoryStore::Check;

// The namespace carries the account and no persona, so a hidden post stays hidden when the persona
// changes.
std::string hiddenNamespace(const std::string& account) { return BitchatTables::kPublicHiddenPrefix + account; }

// The page query takes rows in descending order to get the newest ones, while a page is given
// oldest first: the sequences 9, 8, 7 become 7, 8, 9.
BitchatHistoryPage oldestFirst(std::vector<SqlRow> newestFirst) {
    return BitchatHistoryPage{std::vector<SqlRow>(newestFirst.rbegin(), newestFirst.rend())};
}

}  // namespace

// Returns true when the post was stored and false when the account already held it. The work takes
// no time argument, unlike most others here: insertPublic asks the check for the time when it
// inserts.
SharedResult<bool> BitchatHistoryStore::recordPublic(std::string author, std::string body,
                                                     BitchatHistoryPurpose purpose, std::string messageId,
                                                     std::string nickname) {
    requireHex(author, 16);
    requireText(body, kPublicBodyBytes);
    requireHex(messageId, 64);
    requireText(nickname, kFieldBytes, true);
    auto work = [account = account(), persona = persona(), author = std::move(author), body = std::move(body),
                 messageId = std::move(messageId),
                 nickname = std::move(nickname)](SqlTransaction& transaction, const Check& check) {
        return insertPublic(transaction, check, PublicRow{account, persona, author, body, messageId, nickname});
    };
    return run(BitchatHistoryOperation::recordPublic, std::move(purpose), std::move(work));
}

SharedResult<BitchatPublicArrival> BitchatHistoryStore::recordPublicOfPeer(std::string fingerprint, std::string author,
                                                                          std::string body,
                                                                          BitchatHistoryPurpose purpose,
                                                                          std::string messageId) {
    requireHex(fingerprint, 64);
    requireHex(author, 16);
    requireText(body, kPublicBodyBytes);
    requireHex(messageId, 64);
    // The peer's row and the post in one transaction: each was a
    // transaction of its own, and every transaction waits for turns of the
    // loop to open and to commit. The opening goes with the question before
    // the insert, the first the body asks.
    auto work = [account = account(), persona = persona(), fingerprint = std::move(fingerprint),
                 author = std::move(author), body = std::move(body), messageId = std::move(messageId)](
                    SqlTransaction& transaction, const Check& check) {
        // The check after the peer row's read goes with the next question
        // (after the post's read): one turn of the loop fewer.
        const Check owing([&check](int checks) { check.owe(checks); });
        // Looked up by the whole fingerprint and not by the short author id, which two peers may
        // share.
        const std::optional<SqlRow> peer = peerRow(transaction, owing, account, fingerprint);
        // Decided before anything is written, so a blocked peer's post leaves no row behind.
        if (peer && peer->get("blocked").isFlagSet()) return BitchatPublicArrival::blockedAuthor;
        // The name comes from the peer's stored row and is copied into the post, so a later
        // savePeer does not rename posts already recorded.
        const std::string nickname =
            peer ? peer->get("nickname").optionalText().value_or(std::string()) : std::string();
        // The stored name passes the same test as a name handed to recordPublic. If it fails, no
        // further question will come to carry the deferred check, so it is settled before the
        // error goes on.
        try {
            requireText(nickname, kFieldBytes, true);
        } catch (...) {
            check.settle();
            throw;
        }
        const bool inserted =
            insertPublic(transaction, check, PublicRow{account, persona, author, body, messageId, nickname});
        return inserted ? BitchatPublicArrival::recorded : BitchatPublicArrival::heldAlready;
    };
    return run(BitchatHistoryOperation::recordPublic, std::move(purpose), std::move(work));
}

// The common end of recordPublic and recordPublicOfPeer, run inside their transaction. It reads
// first and inserts only if the account does not hold the post; the inner block makes the select
// end before the check is asked.
bool BitchatHistoryStore::insertPublic(SqlTransaction& transaction, const Check& check, const PublicRow& post) {
    std::optional<std::int64_t> storedKind;
    // Kept apart from storedKind, which is empty both when there is no row and when the row's kind
    // is NULL. A NULL kind has to end in the conflict below and not in a second insert.
    bool found = false;
    {
        // Under any persona: a post seen under an earlier persona is the
        // same post.
        auto select = transaction.database().prepare(publicPostOfAnyPersona("posts.message_type", 2));
        select.bindAll(post.account, post.messageId);
        if (select.step()) {
            found = true;
            storedKind = select.optionalInteger(0);
        }
    }
    check();
    if (found) {
        if (storedKind != storedValue(BitchatStoredKind::text)) throw BitchatHistoryConflict();
        return false;
    }
    transaction.database()
        .prepare(
            "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
            "recorded_at, message_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)")
        .bindAll(post.account, post.persona, post.messageId, post.author, post.nickname, post.body, check.now())
        .run();
    // No statement follows this one on either caller's path; both just return their result.
    check.last();
    return true;
}

SharedResult<void> BitchatHistoryStore::recordPublicParts(std::string author, BitchatHistoryPurpose purpose,
                                                          std::string nickname, std::vector<BitchatStoredPart> parts) {
    requireHex(author, 16);
    requireText(nickname, kFieldBytes, true);
    // Bounds the length of the list before the loop below walks through it.
    if (parts.empty() || parts.size() > kPublicBodyBytes) throw ArgumentError("Invalid prepared public publication");
    std::size_t total = 0;
    for (const auto& part : parts) {
        requireHex(part.messageId, 64);
        requireText(part.body, kPublicBodyBytes);
        total += part.body.size();
    }
    // Each body may be within the bound while the publication is not: two bodies of 60 percent of
    // kPublicBodyBytes each pass the loop and are refused here.
    if (total > kPublicBodyBytes) throw ArgumentError("Prepared public publication exceeds text bound");
    // A repeated id inside the list is reported as a conflict before a transaction is opened, and
    // not as a failed insert halfway through.
    std::set<std::string> seen;
    for (const auto& part : parts) {
        if (!seen.insert(part.messageId).second) throw BitchatHistoryConflict();
    }
    auto work = [account = account(), persona = persona(), author = std::move(author), nickname = std::move(nickname),
                 parts = std::move(parts)](SqlTransaction& transaction, const Check& check, std::int64_t now) {
        for (const auto& part : parts) {
            // A row that exists already fails the insert, and the whole
            // publication rolls back.
            transaction.database()
                .prepare(
                    "INSERT INTO bitchat_public_messages (account, persona, message_id, author, nickname, body, "
                    "recorded_at, message_type) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0)")
                .bindAll(account, persona, part.messageId, author, nickname, part.body, now)
                .run();
            check();
        }
    };
    return run(BitchatHistoryOperation::recordPublicParts, std::move(purpose), std::move(work));
}

// Gives the newest posts, or with `before` the ones just below that sequence. The caller passes
// the sequence of the first row of its page to go further back; the bound is exclusive, so no post
// comes twice. Reading also expires old posts and old hidden marks.
SharedResult<BitchatHistoryPage> BitchatHistoryStore::publicPage(std::optional<std::int64_t> before,
                                                                 BitchatHistoryPurpose purpose) {
    auto work = [account = account(), before](SqlTransaction& transaction, const Check& check, std::int64_t now) {
        const auto hidden = hiddenNamespace(account);
        expirePublic(transaction, account, now);
        check();
        // A mark ages from the moment of hiding, which hidePublic stores in `updated`. Marks dated
        // later than now go as well: after the clock was set back they would otherwise outlast
        // their lifetime.
        transaction.database()
            .prepare("DELETE FROM feature_records WHERE namespace = ?1 AND (updated <= ?2 OR updated > ?3)")
            .bindAll(hidden, now - kPublicLifetimeMs, now)
            .run();
        check();
        std::string sql =
            "SELECT * FROM bitchat_public_messages WHERE account = ?1 AND sequence > ?2 AND message_id NOT IN "
            "(SELECT id FROM feature_records WHERE namespace = ?3)";
        // The numbered placeholder lets this condition stand before LIMIT ?4 in the text. It
        // exists only when there is a cursor, so its value is bound separately below.
        if (before) sql += " AND sequence < ?5";
        // Descending order makes the limit keep the rows nearest to the cursor. Ascending order
        // would return the start of the history on every call.
        sql += " ORDER BY sequence DESC LIMIT ?4";
        auto select = transaction.database().prepare(sql);
        select.bindAll(account, 0, hidden, kPageRows);
        if (before) select.bind(5, *before);
        auto page = oldestFirst(select.rows());
        check();
        return page;
    };
    return run(BitchatHistoryOperation::publicPage, std::move(purpose), std::move(work));
}

// Maps each author to its peer if exactly one peer of the account fits. Authors without a peer and
// authors with several are both missing from the map, so callers cannot tell the two apart.
std::map<std::string, SqlRow> BitchatHistoryStore::authorPeers(SqlTransaction& transaction, const Check& check,
                                                               const std::string& account,
                                                               const std::set<std::string>& authors) {
    std::map<std::string, SqlRow> peers;
    // Without authors the VALUES list would be empty, which is not valid SQL.
    if (authors.empty()) return peers;
    // An author's peer id is the first 16 digits of its fingerprint: its
    // rows are the key range from the author up to the author followed by
    // "g", which sorts after every hexadecimal digit.
    std::string sql = "WITH wanted(author) AS (VALUES ";
    // ?1 is the account, so authors start at ?2: two of them give "(?2), (?3)". The values are
    // bound below in the same order, from the same count.
    for (std::size_t index = 0; index < authors.size(); ++index) {
        sql += (index == 0 ? "(?" : ", (?") + std::to_string(index + 2) + ")";
    }
    sql += ") SELECT bitchat_peers.* FROM wanted JOIN bitchat_peers ON bitchat_peers.account = ?1 AND "
           "bitchat_peers.noise >= wanted.author AND bitchat_peers.noise < wanted.author || 'g'";
    auto select = transaction.database().prepare(sql);
    select.bind(1, account);
    int index = 2;
    for (const std::string& author : authors) select.bind(index++, author);
    std::set<std::string> ambiguous;
    while (select.step()) {
        SqlRow row = select.row();
        const std::string author = row.get("noise").optionalText().value_or(std::string()).substr(0, 16);
        // Two peers under one author: which one wrote is not known.
        if (ambiguous.contains(author)) continue;
        // A second peer removes the first and marks the author. The mark is needed for a third:
        // with rows A1, A2, A3 the map gains A1, loses it at A2, and would take A3 as the one peer
        // if the author were not skipped.
        if (!peers.emplace(author, std::move(row)).second) {
            peers.erase(author);
            ambiguous.insert(author);
        }
    }
    check();
    return peers;
}

// An empty result means either that no peer is known for the author or that several are.
SharedResult<std::optional<SqlRow>> BitchatHistoryStore::publicAuthor(std::string author,
                                                                      BitchatHistoryPurpose purpose) {
    requireHex(author, 16);
    auto work = [account = account(), author = std::move(author)](SqlTransaction& transaction, const Check& check,
                                                                   std::int64_t) {
        auto peers = authorPeers(transaction, check, account, {author});
        std::optional<SqlRow> one;
        if (const auto found = peers.find(author); found != peers.end()) one = std::move(found->second);
        return one;
    };
    return run(BitchatHistoryOperation::publicAuthor, std::move(purpose), std::move(work));
}

// Looks up a page of authors with one statement. The bound on the list also bounds the
// placeholders, at most kPageRows + 1 with the account; repeated authors are merged by the set.
SharedResult<std::map<std::string, SqlRow>> BitchatHistoryStore::publicAuthors(std::vector<std::string> authors,
                                                                               BitchatHistoryPurpose purpose) {
    if (authors.size() > static_cast<std::size_t>(kPageRows)) throw ArgumentError("authors");
    for (const std::string& author : authors) requireHex(author, 16);
    auto work = [account = account(), authors = std::set<std::string>(authors.begin(), authors.end())](
                    SqlTransaction& transaction, const Check& check, std::int64_t) {
        return authorPeers(transaction, check, account, authors);
    };
    return run(BitchatHistoryOperation::publicAuthors, std::move(purpose), std::move(work));
}

// Hiding writes a mark and leaves the post itself in place, so showing it again just deletes the
// mark. Hiding a post twice renews the mark's time. Whether the post exists is not tested, and
// removing a mark that is not there changes nothing.
SharedResult<void> BitchatHistoryStore::hidePublic(std::string messageId, bool hidden, BitchatHistoryPurpose purpose) {
    requireHex(messageId, 64);
    auto work = [account = account(), messageId = std::move(messageId), hidden](SqlTransaction& transaction,
                                                                                 const Check& check, std::int64_t now) {
        if (hidden) {
            transaction.database()
                .prepare(
                    "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, '1', ?3)")
                .bindAll(hiddenNamespace(account), messageId, now)
                .run();
        } else {
            transaction.database()
                .prepare("DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2")
                .bindAll(hiddenNamespace(account), messageId)
                .run();
        }
        check();
    };
    return run(BitchatHistoryOperation::hidePublic, std::move(purpose), std::move(work));
}

// Expires public posts and the outbox of the account in one transaction, for times when neither
// publicPage nor pending is called. Old hidden marks are not touched here; publicPage removes
// them.
SharedResult<void> BitchatHistoryStore::maintain(BitchatHistoryPurpose purpose) {
    auto work = [account = account()](SqlTransaction& transaction, const Check& check, std::int64_t now) {
        expirePublic(transaction, account, now);
        check();
        expireOutbox(transaction, account, now);
        check();
    };
    return run(BitchatHistoryOperation::maintain, std::move(purpose), std::move(work));
}

}  // namespace ulvox::bitchat
