// BitchatHistoryStore: the one way into the Bitchat tables (bitchat_tables.h)
// for one account and one local persona.
//
// Every operation checks its arguments when it is called (an argument or
// format error is thrown at once and nothing is queued), then runs strictly
// after the operations called before it on the same store, in one
// transaction on the storage worker, and answers a SharedResult. Before and
// after each step, and between the statements of its body, it verifies that
// the store is open, the database's Bitchat history generation is the one of
// the call, and the owner and the caller's purpose are still current; the
// first failed check raises BitchatHistoryRetired and rolls the transaction
// back. The checks ask the loop thread from inside the transaction
// (LoopCaller), so a purpose that lapses while a statement runs leaves
// nothing behind.
//
// Several objects keep a store of their own for the same account and
// persona; the order of operations holds per store, and their transactions
// interleave on the one history connection.
//
// The operations are grouped by concern, each group in its own file:
// bitchat_history_public.cpp (public room), bitchat_history_private.cpp
// (private parts and the outbox), bitchat_history_threads.cpp (thread lists
// and pages), bitchat_history_moderation.cpp (peers and their choices); the
// media operations are BitchatMediaHistory (bitchat_media_history.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"
#include "ulvoxen_app/storage/sql/sql_value.h"
#include "ulvoxen_app/storage/sql/storage_worker.h"

namespace ulvox::bitchat {

// The integers stored in the Bitchat tables are these positions.
enum class BitchatStoredKind : std::int64_t { text = 0, voice = 1, image = 2 };
enum class BitchatStoredState : std::int64_t { queued = 0, sent = 1, delivered = 2, read = 3, failed = 4, sentWithoutRetry = 5 };
// `public` and `private` are C++ keywords.
enum class BitchatMediaScope : std::int64_t { publicScope = 0, privateScope = 1 };

constexpr std::int64_t storedValue(BitchatStoredKind kind) { return static_cast<std::int64_t>(kind); }
constexpr std::int64_t storedValue(BitchatStoredState state) { return static_cast<std::int64_t>(state); }
constexpr std::int64_t storedValue(BitchatMediaScope scope) { return static_cast<std::int64_t>(scope); }

enum class BitchatHistoryOperation {
    changeOutgoing,
    recordMedia,
    cancelUnsentFile,
    cancelUnsentParts,
    enqueueParts,
    failOtherPersonaOutbox,
    firstPrivateIncomingSequence,
    hidePublic,
    maintain,
    moderatedPeers,
    peer,
    pending,
    privatePart,
    privateThreadPage,
    privateThreads,
    publicAuthor,
    publicAuthors,
    publicPage,
    readImage,
    readVoice,
    recordPrivate,
    recordPublic,
    recordPublicParts,
    savePeer,
    setModeration,
};

enum class BitchatHistoryCheckpoint { entry, firstOwner, afterOwner, purpose, afterPurpose, finalOwner, exit };
enum class BitchatHistoryRefusal { owner, purpose, historyRetired, databaseGeneration };

// The names the refusals carry.
const char* operationName(BitchatHistoryOperation operation);
const char* checkpointName(BitchatHistoryCheckpoint checkpoint);
const char* refusalName(BitchatHistoryRefusal refusal);
BitchatHistoryRetired historyRetired(BitchatHistoryOperation operation, BitchatHistoryCheckpoint checkpoint,
                                     BitchatHistoryRefusal refusal);

// Whether the caller still wants the result; asked on the event loop. An
// exception counts as false.
using BitchatHistoryPurpose = std::function<bool()>;

// Rows as the tables hold them, column name to value, in query order.
struct BitchatHistoryPage {
    std::vector<SqlRow> rows;
};

// What became of a received public text recorded with its author's peer row.
enum class BitchatPublicArrival { blockedAuthor, recorded, heldAlready };

// One part of a text that is queued, cancelled or recorded.
struct BitchatStoredPart {
    std::string messageId;
    std::string body;
};

class BitchatHistoryStore {
public:
    static constexpr const char* kNotCanonicalHex = "Expected a canonical foreign hexadecimal value";
    static constexpr const char* kTextBound = "Foreign text exceeds its field bound";
    static constexpr const char* kMalformedText = "Malformed UTF16";
    static constexpr std::int64_t kPublicLifetimeMs = 21'600'000;
    static constexpr std::int64_t kOutboxLifetimeMs = 86'400'000;
    static constexpr std::int64_t kOutboxRoom = 100;
    static constexpr std::int64_t kPageRows = 256;
    static constexpr std::int64_t kMaxAttempts = 8;
    static constexpr std::size_t kPublicBodyBytes = 131'072;
    static constexpr std::size_t kFieldBytes = 255;
    // Texts of peers the user has not answered yet (no stored consent
    // decision for the pair): a nearby stranger must not be able to fill
    // the disk with requests, so they are bounded per peer and persona, in
    // all for the account, and in age; the oldest go first.
    static constexpr std::int64_t kRequestTextsPerPeer = 100;
    static constexpr std::int64_t kRequestTexts = 1'000;
    static constexpr std::int64_t kRequestLifetimeMs = 604'800'000;

    // ArgumentError "account" for an empty account, kNotCanonicalHex for a
    // persona that is not 16 lower-case hexadecimal digits. The database
    // service must outlive the store's operations.
    BitchatHistoryStore(std::string account, std::function<bool()> ownerCurrent, DatabaseService& database,
                        std::string persona);
    BitchatHistoryStore(const BitchatHistoryStore&) = delete;
    BitchatHistoryStore& operator=(const BitchatHistoryStore&) = delete;

    const std::string& account() const { return m_state->account; }
    const std::string& persona() const { return m_state->persona; }
    DatabaseService& database() const { return *m_state->database; }
    bool closed() const { return m_state->closed; }

    // Marks the store closed and answers the completion of every operation
    // queued before the first call (each fails at its next check); later
    // calls answer the same result.
    SharedResult<void> close();

    // The argument tests every operation runs at call time.
    // ArgumentError kNotCanonicalHex unless exactly `length` digits 0-9a-f.
    static void requireHex(std::string_view value, std::size_t length);
    // FormatError kMalformedText for text that is not well-formed (a lone
    // surrogate); ArgumentError kTextBound for more than `bound` UTF-16 code
    // units or UTF-8 bytes, or for empty text unless `empty`.
    static void requireText(std::string_view value, std::size_t bound, bool empty = false);

    // --- Peers and moderation (bitchat_history_moderation.cpp) -------------
    // The account's peer row of the fingerprint, or none.
    SharedResult<std::optional<SqlRow>> peer(std::string fingerprint, BitchatHistoryPurpose purpose);
    // Records the peer under this persona with its announced nickname; its
    // choices stay.
    SharedResult<void> savePeer(BitchatHistoryPurpose purpose, std::string nickname, std::string fingerprint);
    // Sets both choices on the account's row of the fingerprint, making the
    // row when missing.
    SharedResult<void> setModeration(bool blocked, BitchatHistoryPurpose purpose, bool muted, std::string fingerprint);
    // The blocked or muted peers whose fingerprint sorts after `after` (empty
    // or a fingerprint), by fingerprint, at most 256.
    SharedResult<std::vector<SqlRow>> moderatedPeers(std::string after, BitchatHistoryPurpose purpose);

    // --- Public room (bitchat_history_public.cpp) ---------------------------
    // True when inserted, false when the account holds the text already
    // (under any persona); BitchatHistoryConflict when it holds another kind.
    SharedResult<bool> recordPublic(std::string author, std::string body, BitchatHistoryPurpose purpose,
                                    std::string messageId, std::string nickname);
    // A received text with its author's peer row (the fingerprint's) read in
    // the same transaction: nothing is stored for a blocked author;
    // otherwise as recordPublic, with the nickname the row holds (or none).
    SharedResult<BitchatPublicArrival> recordPublicOfPeer(std::string fingerprint, std::string author,
                                                          std::string body, BitchatHistoryPurpose purpose,
                                                          std::string messageId);
    // One row per part of a sent text; all or nothing.
    SharedResult<void> recordPublicParts(std::string author, BitchatHistoryPurpose purpose, std::string nickname,
                                         std::vector<BitchatStoredPart> parts);
    // The newest 256 public rows of the account below `before`, oldest
    // first, after expiring old rows and old hidden markers.
    SharedResult<BitchatHistoryPage> publicPage(std::optional<std::int64_t> before, BitchatHistoryPurpose purpose);
    // The one peer row whose fingerprint begins with the author, or none.
    SharedResult<std::optional<SqlRow>> publicAuthor(std::string author, BitchatHistoryPurpose purpose);
    // publicAuthor for the authors of a page (at most 256, else
    // ArgumentError "authors") in one operation: the peer row of each
    // author that has exactly one, by author. A peer row holds the peer's
    // choices too, so a page's moderations load from these rows.
    SharedResult<std::map<std::string, SqlRow>> publicAuthors(std::vector<std::string> authors,
                                                              BitchatHistoryPurpose purpose);
    SharedResult<void> hidePublic(std::string messageId, bool hidden, BitchatHistoryPurpose purpose);
    // Expires public rows (and their media), then the outbox.
    SharedResult<void> maintain(BitchatHistoryPurpose purpose);

    // --- Private parts and the outbox (bitchat_history_private.cpp) --------
    // A received text: true when inserted, false when held already.
    SharedResult<bool> recordPrivate(std::string body, BitchatHistoryPurpose purpose, std::string messageId,
                                     std::string fingerprint);
    // As recordPrivate, for a text that arrives as a request; then trims
    // the account's request texts to their bounds, oldest first. A text
    // counts as a request while the consent records of `owner` (64
    // lower-case hexadecimal digits) hold no decision for its pair.
    SharedResult<bool> recordPrivateRequest(std::string body, BitchatHistoryPurpose purpose, std::string messageId,
                                            std::string fingerprint, std::string owner);
    SharedResult<std::optional<std::int64_t>> firstPrivateIncomingSequence(BitchatHistoryPurpose purpose,
                                                                           std::string fingerprint);
    SharedResult<std::optional<SqlRow>> privatePart(BitchatHistoryPurpose purpose, std::string messageId,
                                                    std::string fingerprint, bool outgoing);
    // Queued or sent outgoing rows of this persona and kind, oldest first,
    // at most 256, after expiring the outbox.
    SharedResult<BitchatHistoryPage> pending(BitchatHistoryPurpose canRead,
                                             BitchatStoredKind kind = BitchatStoredKind::text);
    // The dispatch rule: a queued or sent part counts one more attempt and
    // fails at the eighth.
    SharedResult<bool> dispatched(BitchatHistoryPurpose purpose, std::string messageId, BitchatStoredKind kind,
                                  std::string fingerprint);
    // The receipt rule: a part dispatched at least once becomes read, or
    // delivered.
    SharedResult<bool> receipt(BitchatHistoryPurpose purpose, std::string messageId, BitchatStoredKind kind,
                               std::string fingerprint, bool read);
    // Queues the parts of one text: their number, or 0 when queued before.
    SharedResult<std::int64_t> enqueueParts(BitchatHistoryPurpose purpose, std::string fingerprint,
                                            std::vector<BitchatStoredPart> parts);
    // Requeues a failed row (for files also one sent without retry).
    SharedResult<bool> retry(BitchatHistoryPurpose purpose, std::string messageId, std::string fingerprint,
                             BitchatStoredKind kind = BitchatStoredKind::text);
    // Withdraws the parts of a text that never left.
    SharedResult<void> cancelUnsentParts(BitchatHistoryPurpose purpose, std::string fingerprint,
                                         std::vector<BitchatStoredPart> parts);
    // Fails the queued and sent parts other personas of the account left.
    SharedResult<std::int64_t> failOtherPersonaOutbox(BitchatHistoryPurpose purpose);

    // --- Threads (bitchat_history_threads.cpp) ------------------------------
    // ArgumentError "beforeSequence" for a cursor that is not positive.
    SharedResult<BitchatHistoryPage> privateThreadPage(std::optional<std::int64_t> beforeSequence,
                                                       BitchatHistoryPurpose purpose, std::string persona,
                                                       std::string fingerprint);
    SharedResult<BitchatHistoryPage> privateThreads(std::optional<std::int64_t> beforeSequence,
                                                    BitchatHistoryPurpose purpose);

    // --- The runner, for the operation groups -------------------------------
    // The check a body calls after each statement; it raises
    // BitchatHistoryRetired. Each question to the loop waits for its turn.
    class Check {
    public:
        explicit Check(std::function<void(int checks)> ask) : m_ask(std::move(ask)) {}
        // A check whose transaction's opening (the check, the clock's now
        // and the check again) is asked with the body's first question:
        // `open` asks the opening and then `checks` checks, and answers now.
        Check(std::function<std::int64_t(int checks)> open, std::function<void(int checks)> ask)
            : m_ask(std::move(ask)), m_open(std::move(open)) {}
        // Asks this check after those owed, in their order.
        void operator()() const { ask(1 + std::exchange(m_owed, 0)); }
        // The check after a body's last statement, right before it returns:
        // asked with the runner's check before the commit in one question,
        // the two checks in their order, as nothing runs between them.
        void last() const { ++m_owed; }
        // A check owed after a read: asked first with the next one. Only a
        // read may run between them, so the later question refuses before
        // anything is written, as the earlier would have.
        void owe(int checks) const { m_owed += checks; }
        // Asks the checks owed, if any: before a refusal of the body's own,
        // so that a lapse refuses first, as it did when asked at once.
        void settle() const {
            if (m_owed != 0 || m_open) ask(std::exchange(m_owed, 0));
        }
        // The runner's check before the commit.
        void beforeCommit() const { (*this)(); }
        // The time the transaction's opening read, in milliseconds: asked
        // with the checks owed when the opening has not been asked yet.
        std::int64_t now() const {
            if (m_open) settle();
            return m_now;
        }

    private:
        void ask(int checks) const {
            if (m_open) {
                m_now = std::exchange(m_open, nullptr)(checks);
            } else if (checks != 0) {
                m_ask(checks);
            }
        }

        std::function<void(int checks)> m_ask;
        mutable std::function<std::int64_t(int checks)> m_open;
        mutable std::int64_t m_now = 0;
        mutable int m_owed = 0;
    };
    // The new column values of an outgoing part, from the stored row and now.
    struct OutgoingChange {
        std::optional<BitchatStoredState> state;
        std::optional<std::int64_t> attempts;
        std::optional<std::int64_t> queuedAt;
    };
    // Runs on the storage worker: it may use only its own copies.
    using ChangeRule = std::function<std::optional<OutgoingChange>(const SqlRow& row, std::int64_t now)>;

    // What a body answers: it takes the transaction, the check and, unless
    // it reads the time from the check, the time in milliseconds.
    template <typename Body>
    static constexpr bool kOpensWithFirstQuestion = std::is_invocable_v<Body&, SqlTransaction&, const Check&>;
    template <typename Body, bool = kOpensWithFirstQuestion<Body>>
    struct BodyResult {
        using type = std::invoke_result_t<Body&, SqlTransaction&, const Check&, std::int64_t>;
    };
    template <typename Body>
    struct BodyResult<Body, true> {
        using type = std::invoke_result_t<Body&, SqlTransaction&, const Check&>;
    };

    // Queues `body` (SqlTransaction&, const Check&, std::int64_t now) -> R,
    // which runs on the storage worker and may use only its own copies. A
    // body without the time, (SqlTransaction&, const Check&) -> R, reads it
    // from check.now(), and the transaction's opening is asked with its
    // first question: one question to the loop fewer. Until that question
    // only the body's statements have run, inside the transaction, and a
    // refusal rolls them back; a failure of the body's own asks the
    // opening first, so a lapse still refuses first.
    template <typename Body>
    auto run(BitchatHistoryOperation operation, BitchatHistoryPurpose purpose, Body body,
             std::optional<std::int64_t> originalGeneration = std::nullopt)
        -> SharedResult<typename BodyResult<Body>::type>;
    // The checks at once, on the loop: what the media writers run at call
    // time.
    void checkNow(BitchatHistoryOperation operation, std::int64_t generation, const BitchatHistoryPurpose& purpose);
    // Changes this persona's outgoing part with `rule`; true when exactly
    // one row changed. A change to queued first makes room for one part.
    SharedResult<bool> changeOutgoing(std::string fingerprint, std::string messageId, BitchatHistoryPurpose purpose,
                                      ChangeRule rule, BitchatStoredKind kind);

    // Statements shared by the bodies; they run inside the caller's
    // transaction on the storage worker.
    static void expirePublic(SqlTransaction& transaction, const std::string& account, std::int64_t now);
    // The statement that reads `columns` of the account's public post with
    // the message id bound as ?`messageIdParameter` (the account is ?1)
    // under whichever persona holds it, the lowest persona first. The
    // unique key leads with the persona, so the post is sought once per
    // persona the account has stored posts under: asked without one, the
    // lookup walked every post of the account, a cost that grew with the
    // room's history at every received text.
    static std::string publicPostOfAnyPersona(std::string_view columns, int messageIdParameter);
    static void expireOutbox(SqlTransaction& transaction, const std::string& account, std::int64_t now);
    // BitchatOutboxFull when the fingerprint's queued and sent outgoing
    // parts, over every persona of the account, plus `additional` exceed 100.
    static void room(SqlTransaction& transaction, const Check& check, std::int64_t now, const std::string& account,
                     const std::string& fingerprint, std::int64_t additional = 1);

private:
    struct State {
        explicit State(LoopCaller loopCaller) : caller(std::move(loopCaller)) {}

        DatabaseService* database = nullptr;
        std::string account;
        std::string persona;
        std::function<bool()> ownerCurrent;
        bool closed = false;
        LoopCaller caller;

        // The checkpoint sequence; runs on the loop.
        void check(BitchatHistoryOperation operation, std::int64_t generation,
                   const BitchatHistoryPurpose& purpose) const;
        void live(BitchatHistoryOperation operation, BitchatHistoryCheckpoint checkpoint,
                  std::int64_t generation) const;
        std::int64_t nowMs() const;
    };

    // A received public text's row, as the bodies that store one give it.
    struct PublicRow {
        const std::string& account;
        const std::string& persona;
        const std::string& author;
        const std::string& body;
        const std::string& messageId;
        const std::string& nickname;
    };
    // The statements the operations that read a peer row or record a
    // received public text share, each followed by its check.
    static std::optional<SqlRow> peerRow(SqlTransaction& transaction, const Check& check, const std::string& account,
                                         const std::string& fingerprint);
    // The one peer row of each author (the first 16 digits of its
    // fingerprint) that has exactly one, in one statement.
    static std::map<std::string, SqlRow> authorPeers(SqlTransaction& transaction, const Check& check,
                                                     const std::string& account, const std::set<std::string>& authors);
    // True when inserted, false when held already; BitchatHistoryConflict
    // when the account holds another kind under the identifier. It ends its
    // operation's body: the check after its insert goes with the runner's.
    // The time is the check's: the insert follows a question.
    static bool insertPublic(SqlTransaction& transaction, const Check& check, const PublicRow& post);

    // The questions a worker-side check asks the loop: `checks` checks in
    // one question.
    static std::function<void(int checks)> workerQuestions(const std::weak_ptr<State>& state,
                                                           const std::weak_ptr<const BitchatHistoryPurpose>& purpose,
                                                           const LoopCaller& caller,
                                                           BitchatHistoryOperation operation, std::int64_t generation);
    // The check a worker-side body calls: it asks the loop.
    static Check workerCheck(const std::shared_ptr<State>& state,
                             const std::shared_ptr<const BitchatHistoryPurpose>& purpose,
                             BitchatHistoryOperation operation, std::int64_t generation);
    // A transaction's opening: the check, the protocol clock's now in
    // milliseconds and the check again, read on the loop in one question,
    // since each question waits for a turn of the loop.
    // `checks` more checks after it in the same question.
    static std::int64_t workerOpening(const std::weak_ptr<State>& state,
                                      const std::weak_ptr<const BitchatHistoryPurpose>& purpose,
                                      const LoopCaller& caller, BitchatHistoryOperation operation,
                                      std::int64_t generation, int checks = 0);

    std::shared_ptr<State> m_state;
    OperationChain m_chain;
    std::optional<SharedResult<void>> m_closing;
};

template <typename Body>
auto BitchatHistoryStore::run(BitchatHistoryOperation operation, BitchatHistoryPurpose purpose, Body body,
                              std::optional<std::int64_t> originalGeneration)
    -> SharedResult<typename BodyResult<Body>::type> {
    using R = typename BodyResult<Body>::type;
    const std::int64_t generation = originalGeneration.value_or(m_state->database->bitchatHistoryGeneration());
    auto state = m_state;
    // The coroutine holds the purpose; the worker's questions only see it.
    auto held = std::make_shared<const BitchatHistoryPurpose>(std::move(purpose));
    auto operationBody = [state, held, operation, generation, body = std::move(body)]() mutable -> QCoro::Task<R> {
        state->check(operation, generation, *held);
        auto opening = state->database->open();
        co_await opening;
        state->check(operation, generation, *held);
        auto check = workerCheck(state, held, operation, generation);
        // The job holds no strong reference of the loop's objects: it may be
        // released on the worker.
        auto job = [weak = std::weak_ptr<State>(state), weakPurpose = std::weak_ptr<const BitchatHistoryPurpose>(held),
                    caller = state->caller, operation, generation, check, body](SqlDatabase& database) mutable -> R {
            SqlTransaction transaction(database);
            const auto answer = [&]() -> R {
                if constexpr (kOpensWithFirstQuestion<Body>) {
                    const Check opening(
                        [&](int checks) {
                            return workerOpening(weak, weakPurpose, caller, operation, generation, checks);
                        },
                        workerQuestions(weak, weakPurpose, caller, operation, generation));
                    try {
                        if constexpr (std::is_void_v<R>) {
                            body(transaction, opening);
                            opening.beforeCommit();
                        } else {
                            R value = body(transaction, opening);
                            opening.beforeCommit();
                            return value;
                        }
                    } catch (...) {
                        opening.settle();
                        throw;
                    }
                } else {
                    const std::int64_t now = workerOpening(weak, weakPurpose, caller, operation, generation);
                    if constexpr (std::is_void_v<R>) {
                        body(transaction, check, now);
                        check.beforeCommit();
                    } else {
                        R value = body(transaction, check, now);
                        check.beforeCommit();
                        return value;
                    }
                }
            };
            if constexpr (std::is_void_v<R>) {
                answer();
                transaction.commit();
            } else {
                R value = answer();
                transaction.commit();
                return value;
            }
        };
        auto running = state->database->run(std::move(job));
        if constexpr (std::is_void_v<R>) {
            co_await running;
            state->check(operation, generation, *held);
        } else {
            R value = co_await running;
            state->check(operation, generation, *held);
            co_return value;
        }
    };
    return m_chain.run(std::move(operationBody));
}

}  // namespace ulvox::bitchat
