/*
 * Keeps one account's signed moments as rows of feature_records under a namespace of its owner,
 * together with their limits, expiry and delivery permissions. Public operations queue their steps
 * through serial(), so a step finds the rows and counters as the step before left them; code
 * already inside a step calls maintenance() or publicationStatus() directly, because queuing again
 * would wait for itself. Packets are verified when they are stored and again when a page is read.
 * maintenance() rebuilds the usage counts and arms one timer for the earliest deadline. Erasure
 * and closing advance m_generation, switch leases off and wait for running deliveries before they
 * finish.
 */
#include "ulvoxen_app/social/moments/moment_database_store.h"

#include <algorithm>
#include <utility>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/model/message_admission.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox {

namespace {

constexpr const char* kSelectRow = "SELECT id, data FROM feature_records WHERE namespace = ?1 AND id = ?2 LIMIT 1";
// The limit here and in kNextPage has to agree with kPageRows, because the readers take a full
// page as the sign that more rows may follow. 120 rows are read as 50, 50 and 20, and the short
// third page ends the walk.
constexpr const char* kFirstPage = "SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY id ASC LIMIT 50";
// Continues after the last id seen instead of by offset, so rows deleted or rewritten during a
// walk do not shift the ones still to come.
constexpr const char* kNextPage =
    "SELECT id, data FROM feature_records WHERE namespace = ?1 AND id > ?2 ORDER BY id ASC LIMIT 50";
constexpr const char* kWriteRow =
    "INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kDeleteRow = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2";

constexpr const char* kPredates = "Moment clock predates retained admission";

// A column that is not text stays empty here and reaches MomentRecord::read() as a null pointer,
// which leaves the judgement on such a row to one place.
struct RawRow {
    std::optional<std::string> id;
    std::optional<std::string> data;
};

std::vector<RawRow> selectPage(SqlDatabase& db, const std::string& nameSpace, const std::optional<std::string>& after) {
    auto statement = db.prepare(after ? kNextPage : kFirstPage);
    statement.bind(1, nameSpace);
    if (after) statement.bind(2, *after);
    std::vector<RawRow> rows;
    while (statement.step()) {
        RawRow row;
        const auto id = statement.value(0);
        const auto data = statement.value(1);
        if (const auto* text = id.text()) row.id = *text;
        if (const auto* text = data.text()) row.data = *text;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::optional<RawRow> selectRow(SqlDatabase& db, const std::string& nameSpace, const std::string& id) {
    auto statement = db.prepare(kSelectRow);
    statement.bindAll(nameSpace, id);
    if (!statement.step()) return std::nullopt;
    RawRow row;
    const auto idValue = statement.value(0);
    const auto data = statement.value(1);
    if (const auto* text = idValue.text()) row.id = *text;
    if (const auto* text = data.text()) row.data = *text;
    return row;
}

MomentRecord readRow(const RawRow& row) {
    return MomentRecord::read(row.id ? &*row.id : nullptr, row.data ? &*row.data : nullptr);
}

// The updated column takes firstSeen, not the time of this write, so hiding a moment leaves it as
// it was.
void writeRow(SqlDatabase& db, const std::string& nameSpace, const MomentRecord& record) {
    db.prepare(kWriteRow)
        .bindAll(nameSpace, record.id, record.write(),
                 static_cast<std::int64_t>(record.firstSeen.time_since_epoch().count()))
        .run();
}

// The author as the journal verifies packets against it: the id and a copy
// of the key map, nothing else of the live profile.
PeerProfile minimalAuthor(const std::string& id, const std::optional<ValueMap>& keys) {
    PeerProfile profile;
    profile.id = id;
    profile.identity = keys;
    return profile;
}

std::string sha256Hex(const Bytes& bytes) { return hexEncode(crypto::sha256(bytes)); }

std::chrono::milliseconds delayUntil(ProtocolTime deadline, ProtocolTime now) {
    if (deadline <= now) return std::chrono::milliseconds(0);
    // Rounded up so that the timer is not set short of the deadline: with 1.2 ms left it waits 2
    // ms. Rounding down to 1 ms would start a pass that finds the moment still valid.
    return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace

// Permission to deliver one stored packet. Writers, erasure and close clear active to stop the
// delivery, and withOutgoing() completes released once the body has ended. Erasure and close wait
// for that, so a lease left uncompleted would hold them up for good.
struct MomentDatabaseStore::Lease {
    std::string id;
    std::string packetDigest;
    std::string contact;
    std::string recipientFingerprint;
    ProtocolTime deadline;
    bool active = true;
    SharedResult<void> released;
};

// --- construction and checks -------------------------------------------------

std::shared_ptr<MomentDatabaseStore> MomentDatabaseStore::create(std::string owner, DatabaseService& database,
                                                                 MessageHistoryGuards& guards, ErrorReport onError,
                                                                 TimerFactory& timers, MomentJournalBounds bounds) {
    if (!isMomentPeerId(owner)) throw FormatError("Invalid moment contact");
    if (guards.isClosed()) throw StateError(MessageHistoryGuards::kClosed);
    std::shared_ptr<MomentDatabaseStore> store(
        new MomentDatabaseStore(std::move(owner), database, std::move(onError), timers, bounds));
    // Registration and the first pass need shared ownership of the object, which does not exist
    // yet inside the constructor, hence the factory. The guard holds the store weakly, and once
    // the store is gone or closed an erasure goes straight on to next().
    const std::weak_ptr<MomentDatabaseStore> weak = store;
    store->m_unregister = guards.registerGuard(
        [weak](MessageHistoryScope scope, MessageHistoryContinuation next) -> QCoro::Task<void> {
            auto self = weak.lock();
            if (!self || self->m_closed) {
                co_await next();
                co_return;
            }
            co_await self->eraseHistory(std::move(scope), std::move(next));
        },
        true);
    // Started before the caller receives the store, so this pass is queued ahead of later
    // operations, which then find the row count and usage already built.
    store->m_ready = SharedResult<void>::fromTask(firstPass(store));
    return store;
}

MomentDatabaseStore::MomentDatabaseStore(std::string owner, DatabaseService& database, ErrorReport onError,
                                         TimerFactory& timers, MomentJournalBounds bounds)
    : m_owner(std::move(owner)),
      m_namespace(std::string(kNamespacePrefix) + m_owner),
      m_database(database),
      m_onError(std::move(onError)),
      m_timers(timers),
      m_bounds(bounds) {}

MomentDatabaseStore::~MomentDatabaseStore() {
    if (m_unregister) m_unregister();
}

QCoro::Task<void> MomentDatabaseStore::firstPass(std::shared_ptr<MomentDatabaseStore> self) {
    auto running = self->refresh();
    co_await running;
}

// Stops an operation by throwing when the store is closed or failed, or when the extra condition
// says no; an empty condition asks nothing and a throwing one counts as no. Steps repeat it after
// a co_await, since closing or erasing can happen while they are suspended.
void MomentDatabaseStore::check(const Current& extra) const {
    if (m_closed || m_failed) throw MomentOperationCancelled();
    if (!extra) return;
    bool answer = false;
    try {
        answer = extra();
    } catch (...) {
        answer = false;
    }
    if (!answer) throw MomentOperationCancelled();
}

MomentDatabaseStore::Current MomentDatabaseStore::admissionCheck(Current current) {
    const std::weak_ptr<MomentDatabaseStore> weak = weak_from_this();
    // The generation is taken when the operation is requested, not when its step runs. If it is 3
    // now and an erasure raises it to 4 and finishes, m_erasing is back at 0 but the check still
    // fails, so a moment requested before the erasure cannot reappear after it.
    const auto generation = m_generation;
    return [weak, generation, current = std::move(current)] {
        auto self = weak.lock();
        if (!self || self->m_closed || self->m_failed || self->m_erasing != 0 || self->m_generation != generation) {
            return false;
        }
        return !current || current();
    };
}

// Asks just whether an erasure is running now. Page reads and lease grants use it without the
// generation, since they may go ahead once an erasure has finished.
MomentDatabaseStore::Current MomentDatabaseStore::erasureFree() {
    const std::weak_ptr<MomentDatabaseStore> weak = weak_from_this();
    return [weak] {
        auto self = weak.lock();
        return self && self->m_erasing == 0;
    };
}

// Nothing in this file clears m_failed, so a clock failure puts the store out of use: later
// check() calls throw, and the new generation also ends admissions already queued.
void MomentDatabaseStore::failClock() {
    m_failed = true;
    ++m_generation;
    cancelTimer();
}

ProtocolTime MomentDatabaseStore::now() {
    check();
    ProtocolTime reading;
    try {
        reading = m_database.incomingFileNow();
    } catch (...) {
        failClock();
        throw;
    }
    // Deadlines are absolute, so a clock set back would give expired moments new life. An equal
    // reading is accepted; one tick less fails the store.
    if (m_lastNow && reading < *m_lastNow) {
        failClock();
        throw StateError("Moment clock moved backwards");
    }
    m_lastNow = reading;
    return reading;
}

// m_lastNow knows just the readings of this object, while firstSeen is stored with the row, so
// this also catches a clock set back between two runs of the program.
void MomentDatabaseStore::checkTime(const MomentRecord& record, ProtocolTime at) {
    if (at < record.firstSeen) {
        failClock();
        throw StateError(kPredates);
    }
}

void MomentDatabaseStore::emitChanged() {
    if (!m_closed) Q_EMIT changed();
}

void MomentDatabaseStore::cancelTimer() {
    if (m_timer) m_timer->stop();
    m_timer.reset();
    m_armedAt.reset();
}

// One timer serves the whole journal. Armed for 12:00, a call with 13:00 changes nothing and one
// with 11:00 replaces it; the later deadline is picked up by the pass the timer starts. During an
// erasure nothing is armed, because the refresh at its end arms again.
void MomentDatabaseStore::arm(ProtocolTime deadline) {
    check();
    if (m_erasing != 0) return;
    if (m_timer && m_armedAt && *m_armedAt <= deadline) return;
    const ProtocolTime at = now();
    cancelTimer();
    m_armedAt = deadline;
    m_timer = m_timers.createSingleShot(delayUntil(deadline, at));
    const std::weak_ptr<MomentDatabaseStore> weak = weak_from_this();
    QObject::connect(m_timer.get(), &Timer::fired, this, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->m_armedAt.reset();
        self->m_timer.reset();
        // Nobody awaits a pass started by the timer, so its failure goes to m_onError here, or is
        // dropped when the store has closed meanwhile.
        auto done = SharedResult<void>::fromTask([](std::shared_ptr<MomentDatabaseStore> store) -> QCoro::Task<void> {
            try {
                auto running = store->refresh();
                co_await running;
            } catch (...) {
                if (!store->m_closed && store->m_onError) store->m_onError(std::current_exception());
            }
        }(self));
        (void)done;
    });
    m_timer->start();
}

// Ends deliveries whose row is about to hold something else. A lease survives if the new record
// has the same packet, deadline and recipient, so hiding a moment does not interrupt its sending;
// a null next, or a record without a packet, ends it.
void MomentDatabaseStore::revoke(const std::string& key, const MomentRecord* next) {
    const auto digest = next ? next->packetDigest() : std::nullopt;
    for (const auto& lease : m_leases) {
        if (lease->id != key) continue;
        const bool same = next && digest && *digest == lease->packetDigest && next->deadline == lease->deadline &&
                          next->recipientFingerprint == lease->recipientFingerprint;
        if (!same) lease->active = false;
    }
}

std::size_t MomentDatabaseStore::activeReceivedCount() const { return m_activeReceived.count; }

// Counts active received moments; own ones take no part in the limits on what contacts push.
// Callers subtract the old record and add the new one, so turning an active 300 byte moment into a
// retired row takes 300 off and adds nothing.
void MomentDatabaseStore::countRecord(const MomentRecord& record, int sign) {
    if (record.state != MomentRecordState::active || !record.packet || !record.author || *record.author == m_owner) {
        return;
    }
    const std::size_t bytes = record.packet->bytes().size();
    auto apply = [sign, bytes](Usage& usage) {
        if (sign > 0) {
            usage.count += 1;
            usage.bytes += bytes;
        } else {
            // The counters are unsigned, so subtraction is clamped: taking 300 from 100 gives 0
            // instead of wrapping to a huge value that would refuse later moments.
            usage.count -= std::min<std::size_t>(usage.count, 1);
            usage.bytes -= std::min(usage.bytes, bytes);
        }
    };
    apply(m_activeByContact[*record.author]);
    apply(m_activeReceived);
    // The lookup above creates an entry even when subtracting, so an empty one is removed again.
    if (m_activeByContact[*record.author].count == 0) m_activeByContact.erase(*record.author);
}

bool MomentDatabaseStore::admissible(const std::string& author, std::size_t bytes, bool withdrawal,
                                     ProtocolTime at) const {
    // Rows of every kind count here, own and retired ones too.
    if (m_rowCount >= m_bounds.rows) return false;
    // The rows a contact's moments left retired (expired, or withdrawn
    // before they were seen) stay a day: they count against the contact, so
    // that short-lived pushes cannot fill the journal for the others.
    if (const auto found = m_retiredByContact.find(author); found != m_retiredByContact.end()) {
        // The set holds the times until which retired rows are kept, and times up to and including
        // now no longer count: at 10, the entries 8, 10, 12 and 15 leave two.
        const auto live = std::distance(found->second.upper_bound(at), found->second.end());
        if (static_cast<std::size_t>(live) >= m_bounds.retiredPerContact) return false;
    }
    // A withdrawal from a contact is stored without its packet, so the limits on active moments
    // and their bytes do not apply to it.
    if (withdrawal) return true;
    if (m_activeReceived.count >= m_bounds.activeReceived ||
        m_activeReceived.bytes + bytes > m_bounds.activeReceivedBytes) {
        return false;
    }
    const auto found = m_activeByContact.find(author);
    // No entry means no active moments yet, so just the size matters. Below, the count is compared
    // before the new moment is added and the bytes after: with a limit of 5 the fifth moment
    // passes at count 4, and a total exactly at the byte limit still fits.
    if (found == m_activeByContact.end()) return bytes <= m_bounds.activeBytesPerContact;
    return found->second.count < m_bounds.activePerContact &&
           found->second.bytes + bytes <= m_bounds.activeBytesPerContact;
}

// --- raw access ----------------------------------------------------------------

QCoro::Task<std::optional<MomentRecord>> MomentDatabaseStore::lookUp(std::string key) {
    auto opening = m_database.open();
    co_await opening;
    auto running = m_database.run(
        [nameSpace = m_namespace, key = std::move(key)](SqlDatabase& db) { return selectRow(db, nameSpace, key); });
    const auto row = co_await running;
    if (!row) co_return std::nullopt;
    co_return readRow(*row);
}

QCoro::Task<void> MomentDatabaseStore::writeRecords(std::vector<MomentRecord> records, Current beforeCommit,
                                                    std::vector<std::string> remove) {
    // Deliveries are stopped before the write starts, so the old packet is not sent on while the
    // new row is being stored. If the write then fails, the lease stays off.
    for (const auto& record : records) revoke(record.id, &record);
    for (const auto& key : remove) revoke(key, nullptr);
    auto question = std::make_shared<const AdmissionCheck>(std::move(beforeCommit));
    auto onLoop = m_database.checkOnLoop(question);
    auto running = m_database.run([nameSpace = m_namespace, records = std::move(records), remove = std::move(remove),
                                   onLoop = std::move(onLoop)](SqlDatabase& db) {
        // Records and removals succeed or fail together. The question is asked last, because the
        // answer may change while the write is waiting or running; a no leaves the transaction
        // uncommitted.
        SqlTransaction transaction(db);
        for (const auto& record : records) writeRow(db, nameSpace, record);
        for (const auto& key : remove) db.prepare(kDeleteRow).bindAll(nameSpace, key).run();
        if (!admits(onLoop)) throw MomentOperationCancelled();
        transaction.commit();
    });
    co_await running;
}

// --- pages -------------------------------------------------------------------

QCoro::Task<MomentPage> MomentDatabaseStore::page(std::optional<std::string> cursor) {
    auto self = shared_from_this();
    auto step = serial(
        [self, cursor = std::move(cursor)]() mutable { return self->pageStep(std::move(cursor), false, false); });
    co_return co_await step;
}

// Goes over the account's own rows that still carry a packet, including hidden moments and
// withdrawals, since both are to be pushed. page() returns active moments that are not hidden.
QCoro::Task<MomentPage> MomentDatabaseStore::outgoingPage(std::optional<std::string> cursor) {
    auto self = shared_from_this();
    auto step =
        serial([self, cursor = std::move(cursor)]() mutable { return self->pageStep(std::move(cursor), true, true); });
    co_return co_await step;
}

QCoro::Task<MomentPage> MomentDatabaseStore::pageStep(std::optional<std::string> cursor, bool includeHidden,
                                                      bool outgoing) {
    auto self = shared_from_this();
    const Current steady = [weak = weak_from_this()] {
        auto store = weak.lock();
        return store && !store->m_closed && !store->m_failed && store->m_erasing == 0;
    };
    check(steady);
    // The timer may fire late, for example after the device slept, so a deadline already passed is
    // dealt with before reading.
    if (m_armedAt && now() >= *m_armedAt) {
        auto pass = maintenance();
        co_await pass;
    }
    auto opening = m_database.open();
    co_await opening;
    check(erasureFree());
    auto running = m_database.run(
        [nameSpace = m_namespace, cursor](SqlDatabase& db) { return selectPage(db, nameSpace, cursor); });
    const auto rows = co_await running;
    check(steady);
    std::vector<MomentRecord> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.push_back(readRow(row));

    MomentPage result;
    for (const auto& record : records) {
        // The clock is read anew for each row and once more after verification, which can take
        // time, so a moment that expires during the work is left out of the page.
        const ProtocolTime at = now();
        checkTime(record, at);
        if (!outgoing) {
            if (record.state != MomentRecordState::active) continue;
            if (record.hidden && !includeHidden) continue;
        } else if (!record.author || *record.author != m_owner || !record.recipientFingerprint || !record.packet) {
            continue;
        }
        const auto author = minimalAuthor(*record.author, record.keys);
        // The packet is verified against the keys stored with the row, not the contact's present
        // profile. The comparison below then ties its content to the row: a publication by its own
        // digest, a withdrawal by the digest of the publication it withdraws. A mismatch fails the
        // whole page rather than skipping the row.
        const MomentContent content = record.packet->read(*record.audience, author, [steady] { return steady(); });
        const bool matches =
            content.id == *record.uid &&
            (record.state == MomentRecordState::active
                 ? content.operation == MomentOperation::publication && content.digest == record.digest
                 : content.operation == MomentOperation::withdrawal && content.withdrawnDigest == record.digest);
        if (!matches) throw FormatError("Unbound stored moment");
        const ProtocolTime after = now();
        checkTime(record, after);
        if (after >= record.deadline) continue;
        result.items.push_back(StoredMoment{record.recipientFingerprint, *momentKeyFingerprint(*record.keys), record.id,
                                            content, *record.packet, record.deadline});
    }
    check();
    // The cursor comes from the raw rows, not from the items, so a page whose 50 rows were all
    // filtered out is empty but still has a cursor; callers have to go on until there is none. A
    // journal of exactly 50 rows costs one further, empty page.
    if (rows.size() == static_cast<std::size_t>(kPageRows) && rows.back().id) result.cursor = *rows.back().id;
    co_return result;
}

// --- maintenance -------------------------------------------------------------

QCoro::Task<void> MomentDatabaseStore::refresh() {
    auto self = shared_from_this();
    auto step = serial([self]() { return self->maintenance(); });
    co_await step;
}

// Must run inside a serial step. It walks the journal, retires packets past their deadline,
// deletes retired rows whose time is up, rebuilds the counts from what is left and arms the timer.
QCoro::Task<void> MomentDatabaseStore::maintenance() {
    auto self = shared_from_this();
    check();
    cancelTimer();
    auto opening = m_database.open();
    co_await opening;
    check();

    std::size_t rowCount = 0;
    m_activeByContact.clear();
    m_activeReceived = {};
    // An unreadable row does not stop the pass: it is counted and skipped, expiry and the timer
    // are still handled for the others, and the first such error is thrown at the end.
    std::exception_ptr firstFailure;
    std::optional<ProtocolTime> earliest;
    std::optional<std::string> cursor;
    for (;;) {
        auto running = m_database.run(
            [nameSpace = m_namespace, cursor](SqlDatabase& db) { return selectPage(db, nameSpace, cursor); });
        const auto rows = co_await running;
        check();
        for (const auto& row : rows) {
            ++rowCount;
            std::optional<MomentRecord> record;
            try {
                record = readRow(row);
            } catch (...) {
                if (!firstFailure) firstFailure = std::current_exception();
                continue;
            }
            const ProtocolTime at = now();
            checkTime(*record, at);
            // A row without a packet is a retired one. It stays for retiredKept after the
            // deadline, because admitStep() recognises a repeated push by it and would otherwise
            // take the moment for new.
            if (!record->packet) {
                if (at >= record->deadline + m_bounds.retiredKept) {
                    const Current still = [weak = weak_from_this()] {
                        auto store = weak.lock();
                        return store && !store->m_closed && !store->m_failed;
                    };
                    auto removing = writeRecords({}, still, {record->id});
                    co_await removing;
                    --rowCount;
                }
                continue;
            }
            if (at >= record->deadline) {
                const Current still = [weak = weak_from_this()] {
                    auto store = weak.lock();
                    return store && !store->m_closed && !store->m_failed;
                };
                auto writing = writeRecords({record->retired(MomentRecordState::expired)}, still);
                co_await writing;
                // The time noted is the one from which the branch above deletes the row, so the
                // contact's quota is freed when the row is due to go. Own expired moments are not
                // charged to a contact.
                if (record->author && *record->author != m_owner) {
                    m_retiredByContact[*record->author].insert(record->deadline + m_bounds.retiredKept);
                }
                emitChanged();
                continue;
            }
            countRecord(*record, 1);
            if (!earliest || record->deadline < *earliest) earliest = record->deadline;
        }
        // The last id must be usable as a cursor; going on with an empty one would read the first
        // page again and loop forever.
        if (rows.size() < static_cast<std::size_t>(kPageRows) || !rows.back().id) break;
        cursor = *rows.back().id;
    }
    m_rowCount = rowCount;
    const ProtocolTime at = now();
    for (auto it = m_retiredByContact.begin(); it != m_retiredByContact.end();) {
        it->second.erase(it->second.begin(), it->second.upper_bound(at));
        it = it->second.empty() ? m_retiredByContact.erase(it) : std::next(it);
    }
    check();
    if (earliest && m_erasing == 0) arm(*earliest);
    if (firstFailure) std::rethrow_exception(firstFailure);
}

// --- leases ------------------------------------------------------------------

QCoro::Task<void> MomentDatabaseStore::withOutgoing(StoredMoment moment, DeliveryBody body) {
    auto self = shared_from_this();
    auto lease = std::make_shared<Lease>();
    lease->id = moment.id;
    lease->packetDigest = sha256Hex(moment.packet.bytes());
    lease->contact = moment.content.audience.id;
    lease->recipientFingerprint = moment.recipientFingerprint.value_or(std::string());
    lease->deadline = moment.deadline;
    // The grant is a serial step, so no other step writes or erases between looking up the row and
    // inserting the lease. The body runs outside the chain, so a slow delivery does not block
    // other operations.
    auto grant = serial([self, lease]() -> QCoro::Task<void> {
        self->check(self->erasureFree());
        auto looking = self->lookUp(lease->id);
        const auto record = co_await looking;
        self->check(self->erasureFree());
        if (!record) throw MomentOperationCancelled();
        self->checkTime(*record, self->now());
        // The caller's copy may be old, so the row has to hold exactly this packet, deadline and
        // recipient. If the moment has been withdrawn since its page was read, the digest differs
        // and the delivery is cancelled before it starts.
        const bool grantable = record->author && *record->author == self->m_owner && record->packet &&
                               record->recipientFingerprint &&
                               *record->recipientFingerprint == lease->recipientFingerprint &&
                               record->packetDigest() == lease->packetDigest && record->deadline == lease->deadline &&
                               self->now() < record->deadline;
        if (!grantable) throw MomentOperationCancelled();
        self->m_leases.insert(lease);
    });
    co_await grant;

    std::exception_ptr failure;
    try {
        // An erasure or a revocation can fall between the end of the grant and this point, hence
        // the second look before the body starts.
        if (!lease->active || m_closed || m_failed || m_erasing != 0) throw MomentOperationCancelled();
        const std::weak_ptr<MomentDatabaseStore> weak = self;
        const std::weak_ptr<Lease> weakLease = lease;
        // The body can keep asking this while it sends. The store and the lease are held weakly,
        // so a copy kept after the delivery answers no and keeps neither alive.
        Current current = [weak, weakLease] {
            auto store = weak.lock();
            auto held = weakLease.lock();
            return store && held && held->active && !store->m_closed && !store->m_failed && store->m_erasing == 0;
        };
        auto running = body(std::move(current));
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on success and on failure alike, since eraseHistory() and closeSteps() wait on
    // released. Completing it last means that whoever wakes up finds the lease inactive and out of
    // the set.
    lease->active = false;
    m_leases.erase(lease);
    lease->released.complete();
    if (failure) std::rethrow_exception(failure);
}

// --- erasure -----------------------------------------------------------------

bool MomentDatabaseStore::covers(const MessageHistoryScope& scope, const std::string& counterpart) const {
    return scope.allPrivate || scope.affectsPrivate(m_owner, counterpart);
}

QCoro::Task<void> MomentDatabaseStore::eraseHistory(MessageHistoryScope scope,
                                                    std::function<QCoro::Task<void>()> next) {
    auto self = shared_from_this();
    // Two kinds of scope concern the journal: all private history, or a whole conversation with
    // this account on one side. A scope that names a single message passes straight through.
    const bool conversation = !scope.messageId && scope.firstDeviceId && scope.secondDeviceId &&
                              (*scope.firstDeviceId == m_owner || *scope.secondDeviceId == m_owner);
    if (!scope.allPrivate && !conversation) {
        co_await next();
        co_return;
    }
    // A counter, since erasures may overlap. While it is above zero leases and pages are refused,
    // and the new generation ends admissions requested earlier.
    ++m_erasing;
    ++m_generation;
    cancelTimer();
    std::exception_ptr failure;
    try {
        // The results are copied out first because a finishing delivery removes its lease from
        // m_leases during the wait. A delivery body must not itself await an erasure that covers
        // its contact: each would wait for the other.
        std::vector<SharedResult<void>> waits;
        for (const auto& lease : m_leases) {
            if (!covers(scope, lease->contact)) continue;
            lease->active = false;
            waits.push_back(lease->released);
        }
        for (auto& wait : waits) co_await wait;
        auto step = serial([self, scope]() { return self->eraseStep(scope); });
        co_await step;
        // Runs while m_erasing is still raised, so nothing new is admitted until the rest of the
        // erasure is through as well. If the journal's own step fails, next() is not called.
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    --m_erasing;
    // Just the last of overlapping erasures refreshes. eraseStep() leaves the usage counts and the
    // timer alone, so this pass brings them up to date.
    if (!m_closed && !m_failed && m_erasing == 0) {
        // The erasure's own outcome is what its caller learns; a journal
        // that no longer reads goes to the report, as for a timer pass.
        try {
            auto refreshing = refresh();
            co_await refreshing;
        } catch (...) {
            if (m_onError && !m_closed) m_onError(std::current_exception());
        }
    }
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MomentDatabaseStore::eraseStep(MessageHistoryScope scope) {
    auto self = shared_from_this();
    check();
    auto opening = m_database.open();
    co_await opening;
    check();
    const std::weak_ptr<MomentDatabaseStore> weak = self;
    // Asks about closing and failure alone: admissionCheck() and erasureFree() would refuse here,
    // since the erasure itself has raised m_erasing.
    auto question = std::make_shared<const AdmissionCheck>([weak] {
        auto store = weak.lock();
        return store && !store->m_closed && !store->m_failed;
    });
    auto onLoop = m_database.checkOnLoop(question);
    auto running =
        m_database.run([nameSpace = m_namespace, owner = m_owner, scope, onLoop = std::move(onLoop)](SqlDatabase& db) {
            std::vector<std::string> erased;
            // One transaction spans the pages, so a cancelled or failed erasure does not leave a
            // conversation half erased.
            SqlTransaction transaction(db);
            std::optional<std::string> cursor;
            for (;;) {
                const auto rows = selectPage(db, nameSpace, cursor);
                for (const auto& row : rows) {
                    const MomentRecord record = readRow(row);
                    if (!record.packet) continue;
                    // For an own moment the other side is its audience, for a received one its
                    // author.
                    const std::string& counterpart = *record.author == owner ? record.audience->id : *record.author;
                    if (!scope.allPrivate && !scope.affectsPrivate(owner, counterpart)) continue;
                    // The row is kept as an erased marker instead of being deleted, so a contact
                    // that pushes the same publication again meets its key and does not bring it
                    // back.
                    writeRow(db, nameSpace, record.retired(MomentRecordState::erased));
                    if (!admits(onLoop)) throw MomentOperationCancelled();
                    erased.push_back(record.id);
                }
                if (rows.size() < static_cast<std::size_t>(kPageRows) || !rows.back().id) break;
                cursor = *rows.back().id;
            }
            transaction.commit();
            return erased;
        });
    const auto erased = co_await running;
    for (const auto& key : erased) revoke(key, nullptr);
    emitChanged();
}

// --- close -------------------------------------------------------------------

QCoro::Task<void> MomentDatabaseStore::close() {
    if (!m_closing) m_closing = SharedResult<void>::fromTask(closeSteps(shared_from_this()));
    auto closing = *m_closing;
    co_await closing;
}

QCoro::Task<void> MomentDatabaseStore::closeSteps(std::shared_ptr<MomentDatabaseStore> self) {
    // Set before waiting, so steps still queued end at their first check() instead of doing their
    // work, and running deliveries see their permission gone.
    self->m_closed = true;
    ++self->m_generation;
    self->cancelTimer();
    std::vector<SharedResult<void>> waits;
    for (const auto& lease : self->m_leases) {
        lease->active = false;
        waits.push_back(lease->released);
    }
    // The chain's tail: a step queued now runs after every earlier one.
    auto tail = self->m_chain.run([]() -> QCoro::Task<void> { co_return; });
    try {
        co_await tail;
    } catch (...) {
    }
    for (auto& wait : waits) co_await wait;
    if (self->m_unregister) {
        // Emptied before the call so that the destructor does not unregister a second time.
        auto unregister = std::exchange(self->m_unregister, {});
        unregister();
    }
}

// --- writes ------------------------------------------------------------------

QCoro::Task<bool> MomentDatabaseStore::admit(MomentAudience audience, PeerProfile author, Current current,
                                             SignedMoment packet, Remaining remaining,
                                             std::optional<std::string> recipientFingerprint) {
    auto self = shared_from_this();
    check();
    // A profile without keys makes the operation cancel at the first check in admitStep(), before
    // author.identity is dereferenced there.
    const bool keyed = author.identity.has_value();
    PeerProfile minimal = minimalAuthor(author.id, author.identity);
    auto admission = admissionCheck(std::move(current));
    Current operation = [admission, keyed] { return keyed && admission(); };
    auto step = serial([self, audience = std::move(audience), minimal = std::move(minimal), operation,
                        packet = std::move(packet), remaining = std::move(remaining),
                        recipientFingerprint = std::move(recipientFingerprint)]() mutable {
        return self->admitStep(std::move(audience), std::move(minimal), std::move(operation), std::move(packet),
                               std::move(remaining), std::move(recipientFingerprint));
    });
    co_return co_await step;
}

// Stores one packet, from a contact or from the owner, and merges it with the row it may already
// have. A recipient fingerprint is accepted just for own packets, and either the author or the
// audience must be this account.
QCoro::Task<bool> MomentDatabaseStore::admitStep(MomentAudience audience, PeerProfile author, Current operation,
                                                 SignedMoment packet, Remaining remaining,
                                                 std::optional<std::string> fingerprint) {
    auto self = shared_from_this();
    check(operation);
    if (fingerprint && (author.id != m_owner || !isLowerHexDigest(*fingerprint))) {
        throw FormatError("Invalid original moment recipient");
    }
    if (audience.kind != MomentAudience::kContact || (author.id != m_owner && audience.id != m_owner)) {
        throw FormatError("Moment is outside this private account");
    }
    const MomentContent content = packet.read(audience, author, [this, operation] {
        check(operation);
        return true;
    });
    check(operation);
    const auto authorFingerprint = momentKeyFingerprint(*author.identity);
    if (!authorFingerprint) throw FormatError("Invalid moment signature");
    // The key includes the fingerprint of the author's keys, so the same moment id signed under
    // other keys is a different row.
    const std::string key = momentRecordKey(author.id, *authorFingerprint, audience, content.id);
    auto opening = m_database.open();
    co_await opening;
    check(operation);

    auto looking = lookUp(key);
    const auto existing = co_await looking;
    check(operation);
    const ProtocolTime at = now();
    if (existing) checkTime(*existing, at);
    const bool withdrawal = content.operation == MomentOperation::withdrawal;
    if (existing && existing->recipientFingerprint != fingerprint)
        throw FormatError("Original moment recipient changed");
    // An own withdrawal needs the original row still holding a packet; with a retired row or none
    // it is refused.
    if (fingerprint && withdrawal && !(existing && existing->packet)) {
        throw FormatError("Original moment recipient changed");
    }
    const auto lifetime = MomentLifetime::receive(
        at, remaining(), existing ? std::optional<ProtocolTime>(existing->deadline) : std::nullopt);
    // A withdrawal is compared by the digest of the publication it cancels, so both kinds share
    // one value per row. If the withdrawal arrives first, the later publication matches the stored
    // digest, finds the row withdrawn and does not become active.
    const std::string digest = withdrawal ? *content.withdrawnDigest : content.digest;
    if (existing && existing->digest != digest) throw FormatError("Conflicting moment body");
    const bool expired = lifetime.expiredAt(at);
    const bool active = !withdrawal && (!existing || existing->state == MomentRecordState::active) && !expired;
    // An own withdrawal keeps its signed packet in the row, in place of the publication, because
    // outgoingPage() has to find it there to pass it on.
    const bool carry = fingerprint && withdrawal && !expired;
    const bool received = author.id != m_owner;
    // What a contact pushes is bounded before anything new is written.
    if (!existing && received && !admissible(author.id, packet.bytes().size(), withdrawal, at)) co_return false;

    MomentRecord record;
    record.id = key;
    record.author = author.id;
    record.keys = author.identity;
    record.audience = audience;
    record.uid = content.id;
    record.digest = digest;
    record.deadline = lifetime.deadline;
    record.firstSeen = existing ? existing->firstSeen : at;
    record.recipientFingerprint = fingerprint;
    const bool existingWithdrawn = existing && existing->state == MomentRecordState::withdrawn;
    if (withdrawal) {
        record.state = MomentRecordState::withdrawn;
        if (carry) {
            record.packet = packet;
        } else if (existingWithdrawn && existing->packet) {
            record.packet = existing->packet;
        }
    } else if (active) {
        record.state = MomentRecordState::active;
        // A repeat keeps the stored packet and the hidden flag, so a contact pushing a moment
        // again does not make a hidden one reappear.
        record.packet = existing && existing->packet ? existing->packet : std::optional<SignedMoment>(packet);
        record.hidden = existing ? existing->hidden : false;
    } else {
        // A withdrawn or erased row keeps its state when the publication comes again. With no row
        // yet, the moment came too late and is noted as expired.
        record.state = existing ? existing->state : MomentRecordState::expired;
        if (existingWithdrawn && existing->packet) record.packet = existing->packet;
    }
    if (!record.packet) {
        const auto kept = record.retired(record.state);
        record = kept;
    } else if (record.state == MomentRecordState::withdrawn && !record.recipientFingerprint) {
        // A received withdrawal never keeps a packet.
        record = record.retired(MomentRecordState::withdrawn);
    }
    check(operation);
    const ProtocolTime deadline = record.deadline;
    // The time can run out while the write waits, so the remaining lifetime and the clock are
    // asked again right before the commit. A failed reading here cancels this one write, whereas
    // now() would put the whole store out of use.
    const Current beforeCommit = [self, operation, remaining, deadline] {
        if (!operation()) return false;
        try {
            return remaining() > std::chrono::microseconds(0) && self->m_database.incomingFileNow() < deadline;
        } catch (...) {
            return false;
        }
    };
    auto writing = writeRecords({record}, beforeCommit);
    co_await writing;
    check();
    // Adjusted after the commit, so a failed write leaves the counts as they were.
    if (existing) countRecord(*existing, -1);
    countRecord(record, 1);
    // A withdrawal is charged to its contact once: when it is the first thing seen of a moment, or
    // when it ends an active one. A second copy finds the row withdrawn and adds nothing.
    if (!existing) {
        ++m_rowCount;
        if (received && withdrawal) m_retiredByContact[author.id].insert(deadline + m_bounds.retiredKept);
    } else if (received && withdrawal && existing->state == MomentRecordState::active) {
        m_retiredByContact[author.id].insert(deadline + m_bounds.retiredKept);
    }
    if (record.packet) arm(deadline);
    emitChanged();
    // True for an active moment stored for the first time; repeats, withdrawals and late arrivals
    // give false.
    co_return active && !existing;
}

QCoro::Task<void> MomentDatabaseStore::publish(Current current, ProtocolTime deadline,
                                               std::vector<MomentPublicationEntry> entries) {
    auto self = shared_from_this();
    check();
    auto admission = admissionCheck(std::move(current));
    for (auto& entry : entries) entry.author = minimalAuthor(entry.author.id, entry.author.identity);
    auto step = serial([self, admission, deadline, entries = std::move(entries)]() mutable {
        return self->publishStep(admission, deadline, std::move(entries));
    });
    co_await step;
}

QCoro::Task<void> MomentDatabaseStore::publishStep(Current admission, ProtocolTime deadline,
                                                   std::vector<MomentPublicationEntry> entries) {
    auto self = shared_from_this();
    check(admission);
    const ProtocolTime at = now();
    if (entries.empty() || deadline <= at || deadline - at > MomentLifetime::kLongest) {
        throw MomentOperationCancelled();
    }
    std::vector<MomentRecord> records;
    for (const auto& entry : entries) {
        check(admission);
        if (entry.author.id != m_owner || !entry.author.identity || !isLowerHexDigest(entry.recipientFingerprint)) {
            throw FormatError("Invalid original moment author");
        }
        const MomentContent content = entry.moment.read(entry.audience, entry.author, [this, admission] {
            check(admission);
            return true;
        });
        // A contact may appear once in a publication. The entries are verified before the database
        // is touched, so one bad entry stops the publication for everybody.
        const bool repeated = std::any_of(records.begin(), records.end(), [&content](const MomentRecord& earlier) {
            return *earlier.audience == content.audience;
        });
        if (content.operation != MomentOperation::publication || content.audience.kind != MomentAudience::kContact ||
            content.audience.id == m_owner || repeated) {
            throw FormatError("Invalid original moment audience");
        }
        const auto authorFingerprint = momentKeyFingerprint(*entry.author.identity);
        if (!authorFingerprint) throw FormatError("Invalid original moment author");
        MomentRecord record;
        record.id = momentRecordKey(m_owner, *authorFingerprint, content.audience, content.id);
        record.author = m_owner;
        record.keys = entry.author.identity;
        record.audience = content.audience;
        record.uid = content.id;
        record.digest = content.digest;
        record.deadline = deadline;
        record.firstSeen = at;
        record.state = MomentRecordState::active;
        record.packet = entry.moment;
        record.recipientFingerprint = entry.recipientFingerprint;
        records.push_back(std::move(record));
    }
    check(admission);
    auto opening = m_database.open();
    co_await opening;
    check(admission);

    // co_await is not allowed inside a catch handler, so the failure is kept and the journal is
    // read back afterwards.
    std::exception_ptr failure;
    try {
        auto question = std::make_shared<const AdmissionCheck>([self, admission, deadline] {
            if (!admission()) return false;
            try {
                return self->m_database.incomingFileNow() < deadline;
            } catch (...) {
                return false;
            }
        });
        auto onLoop = m_database.checkOnLoop(question);
        for (const auto& record : records) revoke(record.id, &record);
        auto running = m_database.run([nameSpace = m_namespace, records, onLoop](SqlDatabase& db) {
            SqlTransaction transaction(db);
            for (const auto& record : records) {
                if (!admits(onLoop)) throw MomentOperationCancelled();
                // writeRow() would replace an existing row silently, so the lookup in the same
                // transaction keeps a publication from overwriting one.
                if (selectRow(db, nameSpace, record.id)) throw FormatError("Moment publication already exists");
                writeRow(db, nameSpace, record);
            }
            if (!admits(onLoop)) throw MomentOperationCancelled();
            transaction.commit();
        });
        co_await running;
    } catch (...) {
        failure = std::current_exception();
    }
    // An error does not prove that nothing was stored, as the commit may have gone through. If the
    // rows are all there the publication counts as done; if none is, the original error goes out.
    // A partial or unreadable result leaves it open, and the caller gets the uncertainty object
    // for reconcilePublication().
    if (failure) {
        MomentPublicationUncertain uncertainty(this, records);
        std::optional<bool> allStored;
        try {
            auto status = publicationStatus(uncertainty);
            allStored = co_await status;
        } catch (...) {
        }
        if (!allStored) throw uncertainty;
        if (!*allStored) std::rethrow_exception(failure);
    }
    check();
    m_rowCount += records.size();
    arm(deadline);
    emitChanged();
}

QCoro::Task<bool> MomentDatabaseStore::reconcilePublication(MomentPublicationUncertain uncertainty) {
    auto self = shared_from_this();
    auto step = serial([self, uncertainty = std::move(uncertainty)]() { return self->publicationStatus(uncertainty); });
    co_return co_await step;
}

// Of 3 records, 3 found gives true, 0 gives false, and 1 or 2 throws the uncertainty again. The
// attempt has to come from this store object.
QCoro::Task<bool> MomentDatabaseStore::publicationStatus(const MomentPublicationUncertain& uncertainty) {
    auto self = shared_from_this();
    check();
    if (uncertainty.store() != this) throw ArgumentError("Foreign moment publication attempt");
    auto opening = m_database.open();
    co_await opening;
    std::size_t stored = 0;
    for (const auto& record : uncertainty.records()) {
        auto looking = lookUp(record.id);
        const auto found = co_await looking;
        check();
        if (!found) continue;
        // An earlier deadline is accepted, a later one is not. A row retired since then has no
        // packet to compare below, but its matching digest still proves that the publication was
        // stored.
        if (found->digest != record.digest || found->deadline > record.deadline) {
            throw FormatError("Original moment publication changed");
        }
        if (found->packet && (found->recipientFingerprint != record.recipientFingerprint ||
                              found->packetDigest() != record.packetDigest())) {
            throw FormatError("Original moment publication changed");
        }
        ++stored;
    }
    if (stored == uncertainty.records().size()) co_return true;
    if (stored == 0) co_return false;
    throw uncertainty;
}

// Tells whether a moment has stopped being active, whatever ended it: a missing, retired,
// withdrawn or expired row gives true. False means that the row is still active with the same
// bytes, so the withdrawal did not take effect.
QCoro::Task<bool> MomentDatabaseStore::withdrawalApplied(StoredMoment stored) {
    auto self = shared_from_this();
    auto step = serial([self, stored = std::move(stored)]() -> QCoro::Task<bool> {
        self->check();
        if (stored.content.author != self->m_owner || stored.content.operation != MomentOperation::publication ||
            !stored.recipientFingerprint) {
            throw ArgumentError("Withdrawal requires an original authored moment");
        }
        auto opening = self->m_database.open();
        co_await opening;
        auto looking = self->lookUp(stored.id);
        const auto record = co_await looking;
        self->check();
        if (!record) co_return true;
        const ProtocolTime at = self->now();
        self->checkTime(*record, at);
        if (record->digest != stored.content.digest || record->deadline > stored.deadline) {
            throw FormatError("Original withdrawal publication changed");
        }
        if (record->state == MomentRecordState::active && at < record->deadline) {
            if (record->recipientFingerprint == stored.recipientFingerprint &&
                record->packetDigest() == sha256Hex(stored.packet.bytes())) {
                co_return false;
            }
            throw FormatError("Original withdrawal bytes changed");
        }
        co_return true;
    });
    co_return co_await step;
}

QCoro::Task<void> MomentDatabaseStore::setHidden(std::string key, bool hidden, Current current) {
    auto self = shared_from_this();
    check();
    auto admission = admissionCheck(std::move(current));
    auto step = serial([self, key = std::move(key), hidden, admission]() -> QCoro::Task<void> {
        self->check(admission);
        auto opening = self->m_database.open();
        co_await opening;
        self->check(admission);
        auto looking = self->lookUp(key);
        const auto record = co_await looking;
        self->check(admission);
        // A missing or inactive row is passed over without an error, and an unchanged flag costs
        // no write. The packet stays the same, so running deliveries of the moment go on.
        if (record) {
            self->checkTime(*record, self->now());
            if (record->state == MomentRecordState::active && record->hidden != hidden) {
                MomentRecord next = *record;
                next.hidden = hidden;
                auto writing = self->writeRecords({next}, admission);
                co_await writing;
                self->check(admission);
            }
        }
        // The same precaution as in pageStep(): maintenance() runs in place, since refresh() would
        // queue behind this very step.
        if (self->m_armedAt && self->now() >= *self->m_armedAt) {
            auto pass = self->maintenance();
            co_await pass;
        }
        self->emitChanged();
    });
    co_await step;
}

}  // namespace ulvox
