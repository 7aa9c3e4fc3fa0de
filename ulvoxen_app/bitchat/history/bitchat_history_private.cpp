// Private parts and the outbox: received texts, the queue of outgoing
// parts with their dispatch and receipt rules, retries and cancellations.
#include <algorithm>
#include <set>
#include <vector>

#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

namespace {

using Check = BitchatHistoryStore::Check;

// A column without an integer reads as -1, so a rule meets a number it can refuse. In dispatched,
// such an attempts value becomes -1 + 1 = 0, which is below 1, and the part is left unchanged.
std::int64_t integerOf(const SqlRow& row, const char* column) {
    return row.get(column).optionalInteger().value_or(-1);
}

// The five-column selection of one private row.
constexpr const char* kPrivateRow =
    "account = ?1 AND persona = ?2 AND noise = ?3 AND message_id = ?4 AND outgoing = ?5";

// The direction belongs to the key: a received and a sent part may carry the same message id with
// the same peer and remain two rows. It asks no check itself, so callers do so right after it.
std::optional<SqlRow> privateRow(SqlTransaction& transaction, const std::string& account, const std::string& persona,
                                 const std::string& fingerprint, const std::string& messageId, std::int64_t outgoing) {
    auto select = transaction.database().prepare(std::string("SELECT * FROM bitchat_private_messages WHERE ") +
                                                 kPrivateRow + " LIMIT 1");
    select.bindAll(account, persona, fingerprint, messageId, outgoing);
    if (!select.step()) return std::nullopt;
    return select.row();
}

// The call-time tests of a list of parts: each field a bounded text, no
// identifier twice.
void requireParts(const std::vector<BitchatStoredPart>& parts) {
    std::set<std::string> seen;
    for (const auto& part : parts) {
        BitchatHistoryStore::requireText(part.messageId, BitchatHistoryStore::kFieldBytes);
        BitchatHistoryStore::requireText(part.body, BitchatHistoryStore::kFieldBytes);
    }
    // A second loop, so the bounds of all parts are tested before any duplicate is reported. With
    // the ids a, a and an overlong third one, the caller gets the bounds error and not the
    // conflict.
    for (const auto& part : parts) {
        if (!seen.insert(part.messageId).second) throw BitchatHistoryConflict();
    }
}

}  // namespace

namespace {

// Inserts a received text; false when the peer's text of that id is held.
bool insertIncomingText(SqlTransaction& transaction, const Check& check, std::int64_t now, const std::string& account,
                        const std::string& persona, const std::string& fingerprint, const std::string& messageId,
                        const std::string& body) {
    const auto found = privateRow(transaction, account, persona, fingerprint, messageId, 0);
    check();
    // A repeat is recognised by its id alone. The body is not compared, so the text stored first
    // stays as it is and the caller gets false. The same id held by a part of another kind is a
    // conflict.
    if (found) {
        if (integerOf(*found, "message_type") != storedValue(BitchatStoredKind::text)) throw BitchatHistoryConflict();
        return false;
    }
    // One time fills both recorded_at and queued_at. The literal 0 for message_type has to stay
    // equal to the stored value of BitchatStoredKind::text, because a repeat of this text is
    // tested against that value above.
    transaction.database()
        .prepare(
            "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
            "recorded_at, queued_at, attempts, state, message_type) VALUES (?1, ?2, ?3, ?4, 0, ?5, ?6, ?6, 0, ?7, 0)")
        .bindAll(account, persona, fingerprint, messageId, body, now, storedValue(BitchatStoredState::delivered))
        .run();
    check();
    return true;
}

// A request text: one of a pair (persona, remote Noise fingerprint)
// without a stored consent decision of the owner. The decision's namespace
// is the prefix, the owner, ":" and the local Noise fingerprint, whose
// first 16 digits are the persona; `prefix` is the prefix and the owner
// with its ":".
//
// The trim walks the account's pairs through the history index, one seek
// each, and reads the rows of the undecided pairs only: its cost follows
// the number of conversations and request texts, never the size of the
// decided conversations' history, which a stranger's texts could otherwise
// make it scan again and again.
void trimRequests(SqlTransaction& transaction, const Check& check, std::int64_t now, const std::string& account,
                  const std::string& prefix, const std::string& persona, const std::string& fingerprint) {
    auto& database = transaction.database();
    struct Held {
        std::int64_t sequence;
        std::int64_t recordedAt;
        bool pair;
    };
    std::vector<Held> held;
    std::string atPersona;
    std::string atNoise;
    bool first = true;
    // Each turn seeks the first pair after the last one visited. The row comparison goes by
    // persona first and noise second, so after (p1, n9) comes (p2, n1) even though n1 is smaller
    // than n9. The loop ends when no pair is left.
    while (true) {
        auto next = database.prepare(
            first ? "SELECT persona, noise FROM bitchat_private_messages WHERE account = ?1 ORDER BY persona, noise "
                    "LIMIT 1"
                  : "SELECT persona, noise FROM bitchat_private_messages WHERE account = ?1 AND (persona, noise) > "
                    "(?2, ?3) ORDER BY persona, noise LIMIT 1");
        if (first) {
            next.bindAll(account);
        } else {
            next.bindAll(account, atPersona, atNoise);
        }
        if (!next.step()) break;
        // The cursor moves before the consent test. If it moved after, the `continue` for a
        // decided pair would select that same pair again without end.
        first = false;
        atPersona = next.text(0);
        atNoise = next.text(1);
        // The range takes in every namespace that begins with the prefix and this persona: the
        // next character is a hexadecimal digit, and "g" sorts after "f". The record's data is not
        // read, so any stored decision, whichever way it went, exempts the pair from trimming.
        auto decided = database.prepare(
            "SELECT 1 FROM feature_records WHERE namespace >= ?1 AND namespace < ?2 AND id = ?3 LIMIT 1");
        decided.bindAll(prefix + atPersona, prefix + atPersona + "g", atNoise);
        if (decided.step()) continue;
        // Only received texts are gathered. Sent parts and received parts of other kinds neither
        // count towards the limits nor get deleted.
        auto rows = database.prepare(
            "SELECT sequence, recorded_at FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND "
            "noise = ?3 AND outgoing = 0 AND message_type = 0 ORDER BY sequence DESC");
        rows.bindAll(account, atPersona, atNoise);
        // Marks the rows of the conversation this call is about. The limit per peer is applied to
        // that pair alone; the other undecided pairs face just the age and the total limit.
        const bool pair = atPersona == persona && atNoise == fingerprint;
        while (rows.step()) held.push_back({rows.integer(0), rows.integer(1), pair});
    }
    check();
    std::vector<std::int64_t> dropped;
    std::vector<Held> kept;
    std::int64_t ofPair = 0;
    // The rows arrive grouped by pair. Sorting them all by descending sequence lets the loop below
    // spend the limits on the newest texts first, across all conversations.
    std::sort(held.begin(), held.end(), [](const Held& x, const Held& y) { return x.sequence > y.sequence; });
    for (const auto& row : held) {
        // A text exactly kRequestLifetimeMs old is still kept; one millisecond more makes it
        // stale.
        const bool stale = row.recordedAt < now - BitchatHistoryStore::kRequestLifetimeMs;
        const bool overPair = row.pair && ofPair >= BitchatHistoryStore::kRequestTextsPerPeer;
        // Dropped rows use up no limit, as both counts grow only for kept ones. If the pair holds
        // kRequestTextsPerPeer + 1 fresh texts and the total has room, the newest
        // kRequestTextsPerPeer stay and the oldest one goes.
        if (stale || overPair || static_cast<std::int64_t>(kept.size()) >= BitchatHistoryStore::kRequestTexts) {
            dropped.push_back(row.sequence);
            continue;
        }
        if (row.pair) ++ofPair;
        kept.push_back(row);
    }
    for (const std::int64_t sequence : dropped) {
        database.prepare("DELETE FROM bitchat_private_messages WHERE sequence = ?1").bindAll(sequence).run();
    }
    check();
}

}  // namespace

// Returns true for a newly stored text and false for a repeat. Nothing is trimmed here; a text
// that still waits for the owner's consent belongs in recordPrivateRequest, which bounds how many
// are held.
SharedResult<bool> BitchatHistoryStore::recordPrivate(std::string body, BitchatHistoryPurpose purpose,
                                                      std::string messageId, std::string fingerprint) {
    requireText(body, kFieldBytes);
    requireText(messageId, kFieldBytes);
    requireHex(fingerprint, 64);
    auto work = [account = account(), persona = persona(), body = std::move(body), messageId = std::move(messageId),
                 fingerprint = std::move(fingerprint)](SqlTransaction& transaction, const Check& check,
                                                       std::int64_t now) {
        return insertIncomingText(transaction, check, now, account, persona, fingerprint, messageId, body);
    };
    return run(BitchatHistoryOperation::recordPrivate, std::move(purpose), std::move(work));
}

// Stores the text and trims in one transaction, so the request limits hold again by the time it
// commits. The owner becomes part of the namespace prefix that trimRequests searches with, hence
// the same strict test as for the fingerprint.
SharedResult<bool> BitchatHistoryStore::recordPrivateRequest(std::string body, BitchatHistoryPurpose purpose,
                                                             std::string messageId, std::string fingerprint,
                                                             std::string owner) {
    requireText(body, kFieldBytes);
    requireText(messageId, kFieldBytes);
    requireHex(fingerprint, 64);
    requireHex(owner, 64);
    auto work = [account = account(), persona = persona(), body = std::move(body), messageId = std::move(messageId),
                 fingerprint = std::move(fingerprint),
                 prefix = std::string("bitchat_private_consent_v1:") + owner + ":"](
                    SqlTransaction& transaction, const Check& check, std::int64_t now) {
        const bool inserted =
            insertIncomingText(transaction, check, now, account, persona, fingerprint, messageId, body);
        // Runs for a repeat too, so stale requests go even when nothing was inserted. The result
        // reports the insert alone and says nothing about what was trimmed.
        trimRequests(transaction, check, now, account, prefix, persona, fingerprint);
        return inserted;
    };
    return run(BitchatHistoryOperation::recordPrivate, std::move(purpose), std::move(work));
}

SharedResult<std::optional<std::int64_t>> BitchatHistoryStore::firstPrivateIncomingSequence(
    BitchatHistoryPurpose purpose, std::string fingerprint) {
    requireHex(fingerprint, 64);
    auto work = [account = account(), persona = persona(), fingerprint = std::move(fingerprint)](
                    SqlTransaction& transaction, const Check& check, std::int64_t) {
        auto select = transaction.database().prepare(
            "SELECT min(sequence) FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND noise = ?3 "
            "AND outgoing = 0 AND message_type = 0");
        select.bindAll(account, persona, fingerprint);
        std::optional<std::int64_t> first;
        // min() over no rows still yields one row, holding NULL. The optional read turns that into
        // an empty result, so a conversation without received texts is told apart from one with a
        // sequence.
        if (select.step()) first = select.optionalInteger(0);
        check();
        return first;
    };
    return run(BitchatHistoryOperation::firstPrivateIncomingSequence, std::move(purpose), std::move(work));
}

SharedResult<std::optional<SqlRow>> BitchatHistoryStore::privatePart(BitchatHistoryPurpose purpose,
                                                                     std::string messageId, std::string fingerprint,
                                                                     bool outgoing) {
    requireText(messageId, kFieldBytes);
    requireHex(fingerprint, 64);
    auto work = [account = account(), persona = persona(), messageId = std::move(messageId),
                 fingerprint = std::move(fingerprint),
                 outgoing](SqlTransaction& transaction, const Check& check, std::int64_t) {
        auto found = privateRow(transaction, account, persona, fingerprint, messageId, outgoing ? 1 : 0);
        check();
        return found;
    };
    return run(BitchatHistoryOperation::privatePart, std::move(purpose), std::move(work));
}

// A read that also writes: the outbox is expired first, so that parts past their time are not
// handed out for sending. Expiry covers the whole account, while the page holds one kind of part
// of the current persona, oldest first and at most kPageRows.
SharedResult<BitchatHistoryPage> BitchatHistoryStore::pending(BitchatHistoryPurpose canRead, BitchatStoredKind kind) {
    auto work = [account = account(), persona = persona(), kind = storedValue(kind)](
                    SqlTransaction& transaction, const Check& check, std::int64_t now) {
        expireOutbox(transaction, account, now);
        check();
        auto select = transaction.database().prepare(
            "SELECT * FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND outgoing = 1 AND "
            "state IN (0, 1) AND message_type = ?3 ORDER BY sequence ASC LIMIT ?4");
        select.bindAll(account, persona, kind, kPageRows);
        BitchatHistoryPage page{select.rows()};
        check();
        return page;
    };
    return run(BitchatHistoryOperation::pending, std::move(canRead), std::move(work));
}

// The rule looks at the stored row and returns the change to make, or nothing to leave the row
// alone; changeOutgoing is given it together with the key. A part may be dispatched again while it
// is queued or sent, and each dispatch adds one attempt.
SharedResult<bool> BitchatHistoryStore::dispatched(BitchatHistoryPurpose purpose, std::string messageId,
                                                   BitchatStoredKind kind, std::string fingerprint) {
    ChangeRule rule = [](const SqlRow& row, std::int64_t) -> std::optional<OutgoingChange> {
        const auto state = integerOf(row, "state");
        if (state != storedValue(BitchatStoredState::queued) && state != storedValue(BitchatStoredState::sent))
            return std::nullopt;
        const auto attempts = integerOf(row, "attempts") + 1;
        if (attempts < 1 || attempts > kMaxAttempts) return std::nullopt;
        OutgoingChange change;
        change.attempts = attempts;
        // The attempt that reaches the limit marks the part failed at once: with kMaxAttempts - 1
        // attempts stored, this dispatch is the last. A receipt arriving later can still lift it,
        // as the receipt rule does not refuse failed parts.
        change.state = attempts == kMaxAttempts ? BitchatStoredState::failed : BitchatStoredState::sent;
        return change;
    };
    return changeOutgoing(std::move(fingerprint), std::move(messageId), std::move(purpose), std::move(rule), kind);
}

// Receipts move a part forward only: delivered may become read, but a late delivery receipt does
// not take read back to delivered. Repeats of either receipt change nothing. As retry sets
// attempts to 0, a receipt for an earlier dispatch is ignored until the part has been dispatched
// again.
SharedResult<bool> BitchatHistoryStore::receipt(BitchatHistoryPurpose purpose, std::string messageId,
                                                BitchatStoredKind kind, std::string fingerprint, bool read) {
    ChangeRule rule = [read](const SqlRow& row, std::int64_t) -> std::optional<OutgoingChange> {
        // No receipt counts for a part that was never dispatched.
        if (integerOf(row, "attempts") == 0) return std::nullopt;
        const auto state = integerOf(row, "state");
        if (state == storedValue(BitchatStoredState::read)) return std::nullopt;
        if (!read && state == storedValue(BitchatStoredState::delivered)) return std::nullopt;
        OutgoingChange change;
        change.state = read ? BitchatStoredState::read : BitchatStoredState::delivered;
        return change;
    };
    return changeOutgoing(std::move(fingerprint), std::move(messageId), std::move(purpose), std::move(rule), kind);
}

// Queues all parts of a text or none, and returns how many were added. The list is tested before
// run is called; what is already stored can only be tested inside the transaction.
SharedResult<std::int64_t> BitchatHistoryStore::enqueueParts(BitchatHistoryPurpose purpose, std::string fingerprint,
                                                             std::vector<BitchatStoredPart> parts) {
    requireHex(fingerprint, 64);
    if (parts.empty()) throw ArgumentError("A prepared text needs a part");
    // More parts than the whole outbox may hold can never fit, so they are refused without opening
    // a transaction.
    if (parts.size() > static_cast<std::size_t>(kOutboxRoom)) throw BitchatOutboxFull();
    requireParts(parts);
    auto work = [account = account(), persona = persona(), fingerprint = std::move(fingerprint),
                 parts = std::move(parts)](SqlTransaction& transaction, const Check& check,
                                           std::int64_t now) -> std::int64_t {
        // Counts the parts already stored, in whatever state. Of three parts, three found means a
        // repeat and returns 0, none found means a new text, and one or two found is a conflict,
        // since the text would otherwise be queued in pieces.
        std::size_t found = 0;
        for (const auto& part : parts) {
            auto select = transaction.database().prepare(
                std::string("SELECT sequence, message_type FROM bitchat_private_messages WHERE ") + kPrivateRow +
                " LIMIT 1");
            select.bindAll(account, persona, fingerprint, part.messageId, 1);
            if (select.step()) {
                if (select.optionalInteger(1) != storedValue(BitchatStoredKind::text)) throw BitchatHistoryConflict();
                ++found;
            }
            check();
        }
        // Queued before: the same text again is no new text.
        if (found == parts.size()) return 0;
        if (found != 0) throw BitchatHistoryConflict();
        // Asked after the repeat test and before the first insert: a repeated text needs no room,
        // and a new one is measured as a whole, not part by part.
        room(transaction, check, now, account, fingerprint, static_cast<std::int64_t>(parts.size()));
        // Inserted in list order, because pending hands parts out by sequence. The statement
        // leaves message_type to the column's default, which has to be the text kind, or the test
        // above would call a repeat a conflict.
        for (const auto& part : parts) {
            transaction.database()
                .prepare(
                    "INSERT INTO bitchat_private_messages (account, persona, noise, message_id, outgoing, body, "
                    "recorded_at, queued_at, attempts, state) VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?6, 0, 0)")
                .bindAll(account, persona, fingerprint, part.messageId, part.body, now)
                .run();
            check();
        }
        return static_cast<std::int64_t>(parts.size());
    };
    return run(BitchatHistoryOperation::enqueueParts, std::move(purpose), std::move(work));
}

SharedResult<bool> BitchatHistoryStore::retry(BitchatHistoryPurpose purpose, std::string messageId,
                                              std::string fingerprint, BitchatStoredKind kind) {
    // Voice and image parts may also start again from sentWithoutRetry. For other kinds a failed
    // part alone can be retried.
    const bool file = kind == BitchatStoredKind::voice || kind == BitchatStoredKind::image;
    ChangeRule rule = [file](const SqlRow& row, std::int64_t now) -> std::optional<OutgoingChange> {
        const auto state = integerOf(row, "state");
        const bool again = state == storedValue(BitchatStoredState::failed) ||
                           (file && state == storedValue(BitchatStoredState::sentWithoutRetry));
        if (!again) return std::nullopt;
        // The part becomes like a freshly queued one: a new queue time and no attempts, so
        // dispatched grants it the full kMaxAttempts again.
        OutgoingChange change;
        change.state = BitchatStoredState::queued;
        change.queuedAt = now;
        change.attempts = 0;
        return change;
    };
    return changeOutgoing(std::move(fingerprint), std::move(messageId), std::move(purpose), std::move(rule), kind);
}

// Withdraws parts that have not gone out. Apart from the fingerprint, the arguments are tested
// inside the work, unlike in enqueueParts. One part that does not qualify throws, and the parts
// changed before it in the same transaction are not to stay cancelled.
SharedResult<void> BitchatHistoryStore::cancelUnsentParts(BitchatHistoryPurpose purpose, std::string fingerprint,
                                                          std::vector<BitchatStoredPart> parts) {
    requireHex(fingerprint, 64);
    auto work = [account = account(), persona = persona(), fingerprint = std::move(fingerprint),
                 parts = std::move(parts)](SqlTransaction& transaction, const Check& check, std::int64_t) {
        if (parts.empty() || parts.size() > static_cast<std::size_t>(kOutboxRoom)) throw BitchatOutboxFull();
        requireParts(parts);
        for (const auto& part : parts) {
            const auto found = privateRow(transaction, account, persona, fingerprint, part.messageId, 1);
            check();
            // A part that is not stored needs no cancelling, so a list that was never queued, or
            // only partly, passes.
            if (!found) continue;
            const auto state = integerOf(*found, "state");
            // Both the stored body and the id must match, so a caller cannot cancel a different
            // text that happens to hold the id. One dispatch is enough to refuse: a part with
            // attempts = 1 may have reached the peer.
            const bool unsent = integerOf(*found, "message_type") == storedValue(BitchatStoredKind::text) &&
                                found->get("body").optionalText() == part.body && integerOf(*found, "attempts") == 0 &&
                                (state == storedValue(BitchatStoredState::queued) ||
                                 state == storedValue(BitchatStoredState::failed));
            if (!unsent) throw BitchatHistoryConflict();
            // The row is kept and only its state changes. Its id therefore still counts as found
            // in enqueueParts: queueing the same parts again returns 0 and does not send them.
            transaction.database()
                .prepare(std::string("UPDATE bitchat_private_messages SET state = 4 WHERE ") + kPrivateRow)
                .bindAll(account, persona, fingerprint, part.messageId, 1)
                .run();
            check();
        }
    };
    return run(BitchatHistoryOperation::cancelUnsentParts, std::move(purpose), std::move(work));
}

// Closes what earlier personas left in the outbox. pending selects by the current persona, so it
// would not offer these parts for sending. Parts of every kind are included, and the result is the
// number of rows changed.
SharedResult<std::int64_t> BitchatHistoryStore::failOtherPersonaOutbox(BitchatHistoryPurpose purpose) {
    auto work = [account = account(), persona = persona()](SqlTransaction& transaction, const Check& check,
                                                            std::int64_t) -> std::int64_t {
        transaction.database()
            .prepare(
                "UPDATE bitchat_private_messages SET state = 4 WHERE account = ?1 AND persona <> ?2 AND outgoing = 1 "
                "AND state IN (0, 1)")
            .bindAll(account, persona)
            .run();
        // Read straight after the update, since the count belongs to the latest statement that
        // changed rows on this connection.
        const std::int64_t changed = transaction.database().changes();
        check();
        return changed;
    };
    return run(BitchatHistoryOperation::failOtherPersonaOutbox, std::move(purpose), std::move(work));
}

}  // namespace ulvox::bitchat
