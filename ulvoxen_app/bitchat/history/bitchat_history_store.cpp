// The runner, its checks and argument tests, and the statements the
// operation groups share: expiry, outbox room and outgoing changes.
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"

#include <exception>

#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/history/bitchat_tables.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"

namespace ulvox::bitchat {

// Names the refusals, asks whether a running operation may go on, and supplies the SQL that
// several bodies need. Arguments are tested in the caller's own call; the body then runs on the
// storage worker, and its Check goes back to the loop thread, where State::check compares the
// closed flag, the history generation and the two callbacks. A failed comparison is thrown through
// the body, so the transaction ends without its commit. The store and its queued coroutines share
// one State, while the worker's closures see it only through weak pointers. The shared statements
// work inside the transaction they are given and never commit it.
const char* operationName(BitchatHistoryOperation operation) {
    switch (operation) {
        case BitchatHistoryOperation::changeOutgoing: return "_changeOutgoing";
        case BitchatHistoryOperation::recordMedia: return "_recordMedia";
        case BitchatHistoryOperation::cancelUnsentFile: return "cancelUnsentFile";
        case BitchatHistoryOperation::cancelUnsentParts: return "cancelUnsentParts";
        case BitchatHistoryOperation::enqueueParts: return "enqueueParts";
        case BitchatHistoryOperation::failOtherPersonaOutbox: return "failOtherPersonaOutbox";
        case BitchatHistoryOperation::firstPrivateIncomingSequence: return "firstPrivateIncomingSequence";
        case BitchatHistoryOperation::hidePublic: return "hidePublic";
        case BitchatHistoryOperation::maintain: return "maintain";
        case BitchatHistoryOperation::moderatedPeers: return "moderatedPeers";
        case BitchatHistoryOperation::peer: return "peer";
        case BitchatHistoryOperation::pending: return "pending";
        case BitchatHistoryOperation::privatePart: return "privatePart";
        case BitchatHistoryOperation::privateThreadPage: return "privateThreadPage";
        case BitchatHistoryOperation::privateThreads: return "privateThreads";
        case BitchatHistoryOperation::publicAuthor: return "publicAuthor";
        case BitchatHistoryOperation::publicAuthors: return "publicAuthors";
        case BitchatHistoryOperation::publicPage: return "publicPage";
        case BitchatHistoryOperation::readImage: return "readImage";
        case BitchatHistoryOperation::readVoice: return "readVoice";
        case BitchatHistoryOperation::recordPrivate: return "recordPrivate";
        case BitchatHistoryOperation::recordPublic: return "recordPublic";
        case BitchatHistoryOperation::recordPublicParts: return "recordPublicParts";
        case BitchatHistoryOperation::savePeer: return "savePeer";
        case BitchatHistoryOperation::setModeration: return "setModeration";
    }
    // The switch has no default label, so a compiler that warns about incomplete switches points
    // at an enumerator added without a name. Only a value outside the list gets here.
    return "unknown";
}

const char* checkpointName(BitchatHistoryCheckpoint checkpoint) {
    switch (checkpoint) {
        case BitchatHistoryCheckpoint::entry: return "entry";
        case BitchatHistoryCheckpoint::firstOwner: return "firstOwner";
        case BitchatHistoryCheckpoint::afterOwner: return "afterOwner";
        case BitchatHistoryCheckpoint::purpose: return "purpose";
        case BitchatHistoryCheckpoint::afterPurpose: return "afterPurpose";
        case BitchatHistoryCheckpoint::finalOwner: return "finalOwner";
        case BitchatHistoryCheckpoint::exit: return "exit";
    }
    return "unknown";
}

const char* refusalName(BitchatHistoryRefusal refusal) {
    switch (refusal) {
        case BitchatHistoryRefusal::owner: return "owner";
        case BitchatHistoryRefusal::purpose: return "purpose";
        case BitchatHistoryRefusal::historyRetired: return "historyRetired";
        case BitchatHistoryRefusal::databaseGeneration: return "databaseGeneration";
    }
    return "unknown";
}

BitchatHistoryRetired historyRetired(BitchatHistoryOperation operation, BitchatHistoryCheckpoint checkpoint,
                                     BitchatHistoryRefusal refusal) {
    // The place and the reason travel separately: an owner refused at the first question of
    // changeOutgoing gives "_changeOutgoing.firstOwner" with "owner". The std::string comes first
    // because two plain C strings cannot be joined with +.
    return BitchatHistoryRetired(std::string(operationName(operation)) + "." + checkpointName(checkpoint),
                                 refusalName(refusal));
}

namespace {

// A callback that throws has stopped being current.
bool holds(const std::function<bool()>& callback) {
    try {
        // An empty callback counts as false too, so a store built without an owner callback
        // refuses every operation that is checked.
        return callback && callback();
    } catch (...) {
        return false;
    }
}

}  // namespace

BitchatHistoryStore::BitchatHistoryStore(std::string account, std::function<bool()> ownerCurrent,
                                         DatabaseService& database, std::string persona) {
    if (account.empty()) throw ArgumentError("account");
    requireHex(persona, 16);
    // State is shared because run() copies the pointer into each queued coroutine, which may still
    // need the account, the callbacks and the closed flag after the store object is gone.
    m_state = std::make_shared<State>(database.worker().loopCaller());
    m_state->database = &database;
    m_state->account = std::move(account);
    m_state->persona = std::move(persona);
    m_state->ownerCurrent = std::move(ownerCurrent);
}

SharedResult<void> BitchatHistoryStore::close() {
    // Set before the drain is requested: operations still in the chain meet the flag at their next
    // check and fail with historyRetired instead of doing their work.
    m_state->closed = true;
    if (!m_closing) m_closing = m_chain.drained();
    return *m_closing;
}

void BitchatHistoryStore::requireHex(std::string_view value, std::size_t length) {
    bool canonical = value.size() == length;
    for (const char digit : value) {
        // Upper-case digits are refused, not converted. The value is later matched as text in SQL,
        // so one fingerprint must have exactly one spelling.
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) canonical = false;
    }
    if (!canonical) throw ArgumentError(kNotCanonicalHex);
}

void BitchatHistoryStore::requireText(std::string_view value, std::size_t bound, bool empty) {
    // Texts arrive as UTF-8: a lone surrogate shows as ill-formed UTF-8.
    if (!isValidUtf8(value)) throw FormatError(kMalformedText);
    // The bound applies to both measures. With a bound of 255, 128 two-byte characters are only
    // 128 UTF-16 units but 256 bytes, and are refused.
    if (utf16Length(value) > bound || (value.empty() && !empty) || value.size() > bound)
        throw ArgumentError(kTextBound);
}

void BitchatHistoryStore::State::live(BitchatHistoryOperation operation, BitchatHistoryCheckpoint checkpoint,
                                      std::int64_t generation) const {
    // Tested before the generation, so a closed store reports historyRetired even if the database
    // has moved on as well.
    if (closed) throw historyRetired(operation, checkpoint, BitchatHistoryRefusal::historyRetired);
    if (database->bitchatHistoryGeneration() != generation)
        throw historyRetired(operation, checkpoint, BitchatHistoryRefusal::databaseGeneration);
}

void BitchatHistoryStore::State::check(BitchatHistoryOperation operation, std::int64_t generation,
                                       const BitchatHistoryPurpose& purpose) const {
    // The callbacks are foreign code and may close the store or change the generation while they
    // run, so live() is repeated after each one. The owner is asked a second time because the
    // purpose callback ran in between. The order also decides which checkpoint a refusal names.
    live(operation, BitchatHistoryCheckpoint::entry, generation);
    if (!holds(ownerCurrent))
        throw historyRetired(operation, BitchatHistoryCheckpoint::firstOwner, BitchatHistoryRefusal::owner);
    live(operation, BitchatHistoryCheckpoint::afterOwner, generation);
    if (!holds(purpose))
        throw historyRetired(operation, BitchatHistoryCheckpoint::purpose, BitchatHistoryRefusal::purpose);
    live(operation, BitchatHistoryCheckpoint::afterPurpose, generation);
    if (!holds(ownerCurrent))
        throw historyRetired(operation, BitchatHistoryCheckpoint::finalOwner, BitchatHistoryRefusal::owner);
    live(operation, BitchatHistoryCheckpoint::exit, generation);
}

std::int64_t BitchatHistoryStore::State::nowMs() const {
    // Floor division: a time before the epoch still rounds down.
    const auto micros = database->incomingFileNow().time_since_epoch().count();
    // Integer division in C++ truncates toward zero, hence the separate negative branch: 1999
    // gives 1, -1 gives -1, -1000 gives -1 and -1001 gives -2.
    return micros >= 0 ? micros / 1000 : -((-micros + 999) / 1000);
}

void BitchatHistoryStore::checkNow(BitchatHistoryOperation operation, std::int64_t generation,
                                   const BitchatHistoryPurpose& purpose) {
    m_state->check(operation, generation, purpose);
}

std::function<void(int checks)> BitchatHistoryStore::workerQuestions(
    const std::weak_ptr<State>& state, const std::weak_ptr<const BitchatHistoryPurpose>& purpose,
    const LoopCaller& caller, BitchatHistoryOperation operation, std::int64_t generation) {
    return [caller, weak = state, weakPurpose = purpose, operation, generation](int checks) {
        caller.ask([weak, weakPurpose, operation, generation, checks] {
            // The weak pointers are locked here, on the loop, and not on the worker, so the
            // temporary strong references are also released on the loop.
            const auto held = weak.lock();
            const auto wanted = weakPurpose.lock();
            // An operation whose coroutine is gone was cancelled with its store.
            if (!held || !wanted)
                throw historyRetired(operation, BitchatHistoryCheckpoint::entry, BitchatHistoryRefusal::historyRetired);
            // Owed checks are made one by one within a single question; the first that fails
            // throws and the rest are not made.
            for (int index = 0; index < checks; ++index) held->check(operation, generation, *wanted);
            return true;
        });
    };
}

BitchatHistoryStore::Check BitchatHistoryStore::workerCheck(const std::shared_ptr<State>& state,
                                                            const std::shared_ptr<const BitchatHistoryPurpose>& purpose,
                                                            BitchatHistoryOperation operation,
                                                            std::int64_t generation) {
    // Called from the coroutine while it still holds both objects. The caller is copied out of
    // State here because the worker needs it to ask anything at all, even once State is gone.
    return Check(workerQuestions(state, purpose, state->caller, operation, generation));
}

std::int64_t BitchatHistoryStore::workerOpening(const std::weak_ptr<State>& state,
                                                const std::weak_ptr<const BitchatHistoryPurpose>& purpose,
                                                const LoopCaller& caller, BitchatHistoryOperation operation,
                                                std::int64_t generation, int checks) {
    // Shared with the closure that runs on the loop, so the place it writes the time to does not
    // depend on this stack frame.
    auto now = std::make_shared<std::int64_t>(0);
    caller.ask([state, purpose, now, operation, generation, checks] {
        const auto held = state.lock();
        const auto wanted = purpose.lock();
        if (!held || !wanted)
            throw historyRetired(operation, BitchatHistoryCheckpoint::entry, BitchatHistoryRefusal::historyRetired);
        held->check(operation, generation, *wanted);
        *now = held->nowMs();
        held->check(operation, generation, *wanted);
        // These come on top of the two around the clock reading: with `checks` at 2, one question
        // makes four checks.
        for (int index = 0; index < checks; ++index) held->check(operation, generation, *wanted);
        return true;
    });
    return *now;
}

void BitchatHistoryStore::expirePublic(SqlTransaction& transaction, const std::string& account, std::int64_t now) {
    // With now at 30,000,000 the limit is 8,400,000: a row recorded at exactly that time goes, one
    // at 8,400,001 stays. A row stamped later than now goes as well; after a clock set back it
    // would otherwise outlive its term.
    transaction.database()
        .prepare("DELETE FROM bitchat_public_messages WHERE account = ?1 AND (recorded_at <= ?2 OR recorded_at > ?3)")
        .bindAll(account, now - kPublicLifetimeMs, now)
        .run();
    // Follows the delete, in the same transaction, so that pruning sees the expired messages
    // already gone.
    BitchatTables::pruneMedia(transaction, account);
}

// The recursion steps from one persona to the next higher one. With posts under "a" and "b" it
// yields "a", "b" and then NULL, because a scalar subquery without a row is NULL. The NULL row
// stops the recursion and matches no post, since a comparison with NULL is not true; an account
// without posts yields just that row.
std::string BitchatHistoryStore::publicPostOfAnyPersona(std::string_view columns, int messageIdParameter) {
    // Only the parameter's number enters the text, for example "?3"; the caller binds the
    // identifier itself. `columns` is inserted as it stands and can name the table through its
    // alias, posts.
    const std::string messageId = "?" + std::to_string(messageIdParameter);
    // The personas first, in their order, and the post sought under each
    // through the unique key: a cross join keeps that order of the loops.
    // Joined plainly (or ordered by persona), the planner put the posts
    // outside and walked every post of the account again.
    return "WITH RECURSIVE personas(persona) AS (SELECT (SELECT persona FROM bitchat_public_messages WHERE "
           "account = ?1 ORDER BY persona LIMIT 1) UNION ALL SELECT (SELECT persona FROM bitchat_public_messages "
           "WHERE account = ?1 AND persona > personas.persona ORDER BY persona LIMIT 1) FROM personas WHERE "
           "personas.persona IS NOT NULL) SELECT " +
           std::string(columns) +
           " FROM personas CROSS JOIN bitchat_public_messages AS posts WHERE posts.account = ?1 AND posts.persona = "
           "personas.persona AND posts.message_id = " +
           messageId + " LIMIT 1";
}

void BitchatHistoryStore::expireOutbox(SqlTransaction& transaction, const std::string& account, std::int64_t now) {
    // Queued (0) and sent (1) parts become failed (4) and keep their rows, so they can still be
    // shown or retried. No persona is named: the parts of every persona of the account expire
    // together. A queued_at later than now expires too.
    transaction.database()
        .prepare(
            "UPDATE bitchat_private_messages SET state = 4 WHERE account = ?1 AND outgoing = 1 AND state IN (0, 1) "
            "AND (queued_at <= ?2 OR queued_at > ?3)")
        .bindAll(account, now - kOutboxLifetimeMs, now)
        .run();
}

void BitchatHistoryStore::room(SqlTransaction& transaction, const Check& check, std::int64_t now,
                               const std::string& account, const std::string& fingerprint, std::int64_t additional) {
    // Expiry comes first so that parts past their lifetime do not take up room in the count below.
    expireOutbox(transaction, account, now);
    check();
    auto count = transaction.database().prepare(
        "SELECT count(*) FROM bitchat_private_messages WHERE account = ?1 AND noise = ?2 AND outgoing = 1 AND "
        "state IN (0, 1)");
    count.bindAll(account, fingerprint);
    // An aggregate without GROUP BY gives exactly one row, so the step needs no test; a
    // fingerprint with nothing waiting counts 0.
    count.step();
    const std::int64_t waiting = count.integer(0);
    check();
    // 99 waiting and 1 more make 100 and fit; 100 waiting and 1 more are refused. The check just
    // before lets a lapsed owner or purpose refuse ahead of a full outbox.
    if (additional + waiting > kOutboxRoom) throw BitchatOutboxFull();
}

SharedResult<bool> BitchatHistoryStore::changeOutgoing(std::string fingerprint, std::string messageId,
                                                       BitchatHistoryPurpose purpose, ChangeRule rule,
                                                       BitchatStoredKind kind) {
    requireHex(fingerprint, 64);
    requireText(messageId, kFieldBytes);
    // The body owns copies of all it uses, since it runs later and on another thread. It takes
    // `now`, so run() asks the transaction's opening before the first statement here.
    auto body = [account = account(), persona = persona(), fingerprint = std::move(fingerprint),
                 messageId = std::move(messageId), rule = std::move(rule),
                 kind = storedValue(kind)](SqlTransaction& transaction, const Check& check, std::int64_t now) {
        expireOutbox(transaction, account, now);
        check();
        // The row is copied out and the select destroyed at the end of the inner block, before the
        // same table is updated.
        std::optional<SqlRow> found;
        {
            auto select = transaction.database().prepare(
                "SELECT * FROM bitchat_private_messages WHERE account = ?1 AND persona = ?2 AND noise = ?3 AND "
                "message_id = ?4 AND outgoing = 1 AND message_type = ?5 LIMIT 1");
            select.bindAll(account, persona, fingerprint, messageId, kind);
            if (select.step()) found = select.row();
        }
        check();
        // A false answer is not a rollback: run() still commits, and the expiry above is kept.
        if (!found) return false;
        const SqlRow& row = *found;
        // The rule sees the row as the expiry left it, so a part that has just aged out reaches it
        // as failed, not as queued or sent.
        const auto change = rule(row, now);
        check();
        if (!change || (!change->state && !change->attempts && !change->queuedAt)) return false;
        // An unset state does not compare equal to queued, so only an explicit move to queued
        // needs room. If the outbox is full, the exception also undoes the expiry.
        if (change->state == BitchatStoredState::queued) {
            room(transaction, check, now, account, fingerprint, 1);
            check();
        }
        // Fields the rule left unset are written back with their stored values, and a NULL reads
        // as 0. A change of attempts to 3 on a row with state 1 and queued_at 5000 writes 1, 3 and
        // 5000.
        const auto current = [&](const char* column) { return row.get(column).optionalInteger().value_or(0); };
        auto update = transaction.database().prepare(
            "UPDATE bitchat_private_messages SET state = ?6, attempts = ?7, queued_at = ?8 WHERE account = ?1 AND "
            "persona = ?2 AND noise = ?3 AND message_id = ?4 AND outgoing = 1 AND message_type = ?5");
        update.bindAll(account, persona, fingerprint, messageId, kind,
                       change->state ? storedValue(*change->state) : current("state"),
                       change->attempts.value_or(current("attempts")), change->queuedAt.value_or(current("queued_at")));
        update.run();
        // Read straight after the update, before another statement on this connection can replace
        // the count.
        const bool changed = transaction.database().changes() == 1;
        check();
        return changed;
    };
    return run(BitchatHistoryOperation::changeOutgoing, std::move(purpose), std::move(body));
}

}  // namespace ulvox::bitchat
