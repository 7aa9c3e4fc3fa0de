/*
 * Keeps at most one queued ring or ringStop per contact in feature_records and mirrors the live
 * ones in m_pending. Queueing, acknowledging and retiring first await ready(), then run a database
 * job with its own transaction as one task on m_chain; the maps in memory change only outside the
 * jobs. Contacts can be retired and the outbox closed while a job runs, so the jobs ask their
 * checks through checkOnLoop() again before they commit. A refused check leaves the outbox usable,
 * while other failures go through fail() and make the next ready() load everything anew.
 */
#include "ulvoxen_app/finding/ring/finding_ring_outbox.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/finding/finding_permission_records.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::finding {

namespace {

using std::chrono::milliseconds;

// Oldest first, with id breaking ties, so the order is the same on each load. The limit is bound
// to one more than kLimit, which is how load() learns that rows are left over.
constexpr const char* kOutboxRows =
    "SELECT id, data FROM feature_records WHERE namespace = ?1 ORDER BY updated ASC, id ASC LIMIT ?2";
constexpr const char* kOutboxCount = "SELECT COUNT(*) FROM feature_records WHERE namespace = ?";
// Matching on the data text as it was read makes this a compare-and-delete: a row that has been
// replaced since the reading job is left alone.
constexpr const char* kConditionalDelete = "DELETE FROM feature_records WHERE namespace = ?1 AND id = ?2 AND data = ?3";
// Leaves the updated column as it is, so a reload does not move a ring in the order of
// kOutboxRows. When the stored text has changed since it was read, no row matches and db.changes()
// is 0.
constexpr const char* kConditionalRewrite =
    "UPDATE feature_records SET data = ?4 WHERE namespace = ?1 AND id = ?2 AND data = ?3";

// Called inside a job ahead of transaction.commit(), so that throwing here leaves the job's writes
// uncommitted.
void requireOutboxStep(const AdmissionCheck& check) {
    if (!admits(check)) throw FeatureAdmissionCancelled();
}

// A plain duration_cast truncates towards zero and would differ before the epoch: -1500
// microseconds would become -1, while floor gives -2. After the epoch both give 1 for 1500
// microseconds.
std::int64_t ringEpochMilliseconds(ProtocolTime time) {
    // Rounded towards the past, also before the epoch.
    return std::chrono::floor<milliseconds>(time.time_since_epoch()).count();
}

// The text is kept next to the id because load() needs the exact stored bytes again as the
// condition of its delete or rewrite.
struct RingOutboxRow {
    std::string id;
    std::string data;
};

}  // namespace

// What the database job of enqueue() hands back. The ring is empty only when a stop was asked for
// and the last command was already that stop; written tells a newly stored command from one found
// in the queue.
struct FindingRingOutbox::Enqueued {
    std::optional<QueuedFindingRing> ring;
    bool written = false;
};

// The store and the directory are held by reference and have to outlive the outbox. An empty
// newToken falls back to ulvox::newToken.
FindingRingOutbox::FindingRingOutbox(std::function<bool()> current, FeatureStore& store,
                                     FindingContactDirectory& directory, ProtocolClockFunction clock,
                                     std::string account, std::function<std::string()> newToken)
    : m_store(store),
      m_owner(std::move(account)),
      m_current(std::move(current)),
      m_directory(directory),
      m_clock(std::move(clock)),
      m_newToken(newToken ? std::move(newToken) : std::function<std::string()>(&ulvox::newToken)) {
    if (!validFindingKey(m_owner)) throw ArgumentError(kInvalidFindingOutboxOwner);
}

FindingRingOutbox::~FindingRingOutbox() { m_chain.close(kFindingOutboxClosed); }

// m_current is asked on each call, so the outbox can stop being open without close(), and can open
// again if that check holds once more. Only m_closed is final.
bool FindingRingOutbox::open() const { return !m_closed && checkHolds(m_current); }

bool FindingRingOutbox::available() const { return m_loaded && m_available && open(); }

// m_closed is set before the signal, so a slot that asks available() already sees false. m_pending
// is kept, and ownedIntents() still answers after closing.
void FindingRingOutbox::close() {
    m_closed = true;
    m_chain.close(kFindingOutboxClosed);
    Q_EMIT changed();
}

// A contact that was never retired reads as 0, and the lookup adds no entry. Only retirePeer()
// raises the value; enqueue() notes it at the start and gives up if it has moved.
std::uint64_t FindingRingOutbox::changeCounter(const std::string& peer) const {
    const auto found = m_changes.find(peer);
    return found == m_changes.end() ? 0 : found->second;
}

// A directory that throws counts as not standing. Use this only where a false answer merely
// withholds a ring; where it would delete a row, load() asks the directory directly.
bool FindingRingOutbox::standsUnder(const std::string& peer, const std::string& fingerprint) const {
    try {
        return m_directory.standingFingerprint(peer) == fingerprint;
    } catch (...) {
        return false;
    }
}

// Clearing m_loaded as well as m_available is what makes the next ready() start a load. m_pending
// stays, but available() now hides it from pending() and canSend().
void FindingRingOutbox::fail() {
    m_loaded = false;
    m_available = false;
    Q_EMIT changed();
}

std::vector<QueuedFindingRing> FindingRingOutbox::pending() const {
    std::vector<QueuedFindingRing> rings;
    if (!available()) return rings;
    const ProtocolTime now = m_clock();
    for (const auto& [peer, ring] : m_pending) {
        if (m_retired.contains(peer) || ring.remaining(now) <= 0) continue;
        // A directory that cannot answer fails the reader.
        if (m_directory.standingFingerprint(peer) != ring.fingerprint) continue;
        rings.push_back(ring);
    }
    return rings;
}

// Does not ask available(), so after a failed load or close() it still returns what memory last
// held.
std::vector<QueuedFindingRing> FindingRingOutbox::ownedIntents() const {
    std::vector<QueuedFindingRing> rings;
    rings.reserve(m_pending.size());
    for (const auto& [peer, ring] : m_pending) rings.push_back(ring);
    return rings;
}

// The order matters: a closed outbox fails even if it was loaded before, and a load in flight is
// shared, so callers arriving together cause one load.
SharedResult<void> FindingRingOutbox::ready() {
    if (m_closed) return SharedResult<void>::failed(StateError(kFindingOutboxClosed));
    if (m_loaded && m_available) return SharedResult<void>::completed();
    if (m_loading) return *m_loading;
    return startLoad();
}

// Availability is dropped and announced before the load starts, so listeners do not go on sending
// from a queue that is about to be replaced.
SharedResult<void> FindingRingOutbox::retryStorage() {
    if (m_closed) return SharedResult<void>::failed(StateError(kFindingOutboxClosed));
    if (m_loading) return *m_loading;
    m_available = false;
    Q_EMIT changed();
    return startLoad();
}

// Both ways out of the task reset m_loading, so after a failure the next ready() loads again and
// does not join the old failed result.
SharedResult<void> FindingRingOutbox::startLoad() {
    auto loading = m_chain.run([this]() -> QCoro::Task<void> {
        try {
            co_await load();
        } catch (...) {
            m_loading.reset();
            throw;
        }
        m_loading.reset();
    });
    // The task may finish before run() returns, and its reset of m_loading has then already
    // happened. Storing the finished result here would leave ready() joining it for good.
    if (!loading.isFinished()) m_loading = loading;
    return loading;
}

// Works in two jobs with a decision between them: read the rows, judge them against the clock and
// the directory, then delete or rewrite them in one transaction. Memory is replaced only after
// that commit, so a failed load leaves m_pending untouched.
QCoro::Task<void> FindingRingOutbox::load() {
    try {
        auto& service = m_store.service();
        for (;;) {
            // Counted per pass, not per call: a load that has to read twice moves generation()
            // twice.
            ++m_loads;
            m_available = false;
            if (!open()) throw FeatureAdmissionCancelled();
            auto reading = service.run([nameSpace = nameSpace()](SqlDatabase& db) {
                std::vector<RingOutboxRow> rows;
                auto statement = db.prepare(kOutboxRows);
                statement.bindAll(nameSpace, static_cast<std::int64_t>(kLimit + 1));
                while (statement.step()) rows.push_back({statement.text(0), statement.text(1)});
                return rows;
            });
            const std::vector<RingOutboxRow> rows = co_await reading;
            // The outbox may have closed while the job ran, so each await in here is followed by a
            // new check.
            if (!open()) throw FeatureAdmissionCancelled();
            const ProtocolTime now = m_clock();
            // With 1001 rows read, only the first 1000 are judged; the last one just shows that
            // there is more.
            const std::size_t considered = std::min(rows.size(), kLimit);
            std::vector<std::pair<RingOutboxRow, std::optional<QueuedFindingRing>>> plan;
            bool discarded = false;
            for (std::size_t index = 0; index < considered; ++index) {
                const auto& row = rows[index];
                auto ring = QueuedFindingRing::parse(parseJson(row.data));
                // A row of another account, or one stored under an id that is not the digest of
                // its own peer, fails the whole load. It is neither skipped nor deleted.
                if (ring.owner != m_owner || row.id != findingPeerDigest(ring.peer)) {
                    throw FormatError(kForeignFindingOutboxRecord);
                }
                // The directory is asked without standsUnder() on purpose of the result: if it
                // throws, the load fails and the rows stay. Treating that failure as "not
                // standing" would delete every queued ring it could not answer for.
                const bool keep = !m_retired.contains(ring.peer) &&
                                  m_directory.standingFingerprint(ring.peer) == ring.fingerprint &&
                                  ring.remaining(now) > 0;
                if (keep) {
                    // The rebased ring goes both into the rewrite and into m_pending, so storage
                    // and memory hold the same version.
                    plan.emplace_back(row, ring.rebased(now));
                } else {
                    discarded = true;
                    plan.emplace_back(row, std::nullopt);
                }
            }
            std::vector<std::pair<std::string, std::string>> work;
            // Runs index for index with plan. Entries of rows to be deleted are only placeholders,
            // since the job reads work just for rows that keep a ring.
            for (const auto& [row, ring] : plan) work.emplace_back(row.data, ring ? ring->toJsonText() : std::string());
            const auto stillOpen = std::make_shared<const AdmissionCheck>([this] { return open(); });
            auto writing = service.run([nameSpace = nameSpace(), plan = plan, work,
                                        canCommit = service.checkOnLoop(stillOpen)](SqlDatabase& db) {
                SqlTransaction transaction(db);
                std::vector<bool> kept(plan.size(), false);
                for (std::size_t index = 0; index < plan.size(); ++index) {
                    const auto& row = plan[index].first;
                    if (!plan[index].second) {
                        db.prepare(kConditionalDelete).bindAll(nameSpace, row.id, row.data).run();
                        continue;
                    }
                    db.prepare(kConditionalRewrite).bindAll(nameSpace, row.id, row.data, work[index].second).run();
                    // Stays false for deleted rows and for rows whose text changed after the read,
                    // so memory does not take up a version that was not written.
                    kept[index] = db.changes() > 0;
                }
                requireOutboxStep(canCommit);
                transaction.commit();
                return kept;
            });
            const std::vector<bool> kept = co_await writing;
            if (!open()) throw FeatureAdmissionCancelled();
            // Deleting made room, so rows beyond the limit may now fit. With 1005 rows of which 10
            // among the first 1000 are discarded, 995 remain; the next pass reads them all and the
            // overflow is gone. Without a discard another pass would read the same rows, so the
            // loop ends.
            if (rows.size() > kLimit && discarded) continue;
            std::map<std::string, QueuedFindingRing> pending;
            for (std::size_t index = 0; index < plan.size(); ++index) {
                const auto& ring = plan[index].second;
                if (!ring || !kept[index]) continue;
                // retirePeer() marks a contact at once, even while the write job runs, so the plan
                // may be out of date here. A ring left out at this point is absent from memory
                // only; its row stays until a later operation removes it.
                if (m_retired.contains(ring->peer) || !standsUnder(ring->peer, ring->fingerprint)) continue;
                pending.insert_or_assign(ring->peer, *ring);
            }
            m_pending = std::move(pending);
            m_overflow = rows.size() > kLimit;
            m_loaded = true;
            m_available = true;
            Q_EMIT changed();
            co_return;
        }
    } catch (...) {
        fail();
        throw;
    }
}

// A caller's copy of a ring is not enough. The port must belong to the same contact and
// fingerprint, the ring must still have time left, and the queue must still hold the same
// operation, because a stop may have taken the ring's place since the copy was made.
bool FindingRingOutbox::canSend(const QueuedFindingRing& ring, const FindingContactPort& port) const {
    if (!available() || !checkHolds(port.allowed) || port.peerId != ring.peer || port.fingerprint != ring.fingerprint ||
        !standsUnder(ring.peer, ring.fingerprint) || m_retired.contains(ring.peer) || ring.remaining(m_clock()) <= 0) {
        return false;
    }
    const auto queued = m_pending.find(ring.peer);
    return queued != m_pending.end() && queued->second.sameOperation(ring);
}

QCoro::Task<QueuedFindingRing> FindingRingOutbox::ring(FindingContactPort port, std::function<bool()> check,
                                                       std::string grant, std::int64_t revision) {
    auto enqueuing = enqueue(std::move(port), std::move(grant), revision, std::move(check), std::nullopt);
    auto queued = co_await enqueuing;
    // A ring request always queues or finds a ring.
    if (!queued) throw FeatureAdmissionCancelled();
    co_return std::move(*queued);
}

// The stop runs under the grant and revision of the ring it ends, not under newer ones the contact
// may have. Both are copied out first because original is moved into the call.
QCoro::Task<std::optional<QueuedFindingRing>> FindingRingOutbox::stop(QueuedFindingRing original,
                                                                      FindingContactPort port,
                                                                      std::function<bool()> check) {
    std::string grant = original.control.grant().value_or(std::string());
    const std::int64_t revision = original.control.revision();
    auto enqueuing = enqueue(std::move(port), std::move(grant), revision, std::move(check), std::move(original));
    co_return co_await enqueuing;
}

// Serves ring() and stop(): original is set only for a stop. The checks before the try block throw
// without calling fail(), so a bad argument does not make the outbox unavailable.
QCoro::Task<std::optional<QueuedFindingRing>> FindingRingOutbox::enqueue(FindingContactPort port, std::string grant,
                                                                         std::int64_t revision,
                                                                         std::function<bool()> check,
                                                                         std::optional<QueuedFindingRing> original) {
    checkFindingRingBinding(m_owner, port.peerId, port.fingerprint);
    {
        // The grant and revision must make a permission control.
        FindingControlFields fields;
        fields.state = true;
        (void)FindingControl(grant, FindingMethod::permission, revision, fields);
    }
    if (!open() || !checkHolds(port.allowed) ||
        (original && (original->owner != m_owner || original->peer != port.peerId ||
                      original->fingerprint != port.fingerprint))) {
        throw FeatureAdmissionCancelled();
    }
    const std::string peer = port.peerId;
    // Noted before the first await, so a retirement at any later moment, even while waiting for
    // the load or the chain, cancels this request.
    const std::uint64_t noted = changeCounter(peer);
    // The weak pointer is tested first, since every later term reads the outbox through this.
    const auto actor = std::make_shared<const AdmissionCheck>([this, alive = std::weak_ptr<bool>(m_alive), port,
                                                                noted] {
        return !alive.expired() && open() && checkHolds(port.allowed) && standsUnder(port.peerId, port.fingerprint) &&
               changeCounter(port.peerId) == noted;
    });
    // Kept apart from actor because it is needed only for a new write: a command already queued is
    // returned without asking the caller's check.
    const auto caller = std::make_shared<const AdmissionCheck>([check] { return checkHolds(check); });
    try {
        const SharedResult<void> readying = ready();
        co_await readying;
        auto enqueuing = m_chain.run([this, port, grant, revision, original, actor,
                                      caller]() -> QCoro::Task<Enqueued> {
            auto& service = m_store.service();
            // The job carries copies of all it needs and reaches the outbox only through the two
            // checks. The clock, the token and the retired mark are taken when the chain gets to
            // this task, not when the request was made.
            auto job = [nameSpace = nameSpace(), sourceNameSpace = sourceNameSpace(), id = findingPeerDigest(port.peerId),
                        owner = m_owner, peer = port.peerId, fingerprint = port.fingerprint, grant, revision, original,
                        retired = m_retired.contains(port.peerId), now = m_clock(), token = m_newToken(),
                        actorHolds = service.checkOnLoop(actor),
                        callerHolds = service.checkOnLoop(caller)](SqlDatabase& db) -> Enqueued {
                SqlTransaction transaction(db);
                requireOutboxStep(actorHolds);
                std::optional<QueuedFindingRing> queued;
                if (const auto text = FeatureStore::readInJob(db, nameSpace, id)) {
                    queued = QueuedFindingRing::parse(parseJson(*text));
                    if (queued->owner != owner || queued->peer != peer) throw FormatError(kForeignFindingSourceIntent);
                }
                // A retired or expired row does not count as an answer, but queued stays set: the
                // row is still compared with its counter below and then overwritten in place.
                if (queued && !retired && queued->remaining(now) > 0) {
                    // A live command under another fingerprint, grant or revision is not replaced;
                    // the request is cancelled. A stop must also name the id of the queued
                    // command.
                    if (queued->fingerprint != fingerprint || queued->control.grant() != grant ||
                        queued->control.revision() != revision ||
                        (original && queued->control.id() != original->control.id())) {
                        throw FeatureAdmissionCancelled();
                    }
                    const bool isStop = queued->control.method() == FindingMethod::ringStop;
                    // Equal means the queue already holds what is asked for: a ring for a ring, or
                    // a stop for a stop. A stop that finds a ring goes on and replaces it.
                    if (isStop == original.has_value()) {
                        requireOutboxStep(actorHolds);
                        return Enqueued{queued, false};
                    }
                    // A ring may not push out a stop that is still undelivered, or the earlier
                    // ring would never be told to end. The contact's single place counts as full.
                    if (isStop) throw FindingRingOutboxFull();
                }
                requireOutboxStep(actorHolds);
                requireOutboxStep(callerHolds);
                std::optional<FindingRingSource> source;
                if (const auto text = FeatureStore::readInJob(db, sourceNameSpace, id)) {
                    std::optional<Value> value;
                    try {
                        value = parseJson(*text);
                    } catch (const FormatError&) {
                        throw FormatError(kInvalidFindingSourceCounter);
                    }
                    source = FindingRingSource::parse(*value, owner, peer);
                    // Both rows are written in one transaction, so while a queued row exists the
                    // two must name the same command. After an acknowledgement the counter stands
                    // alone, and there is nothing to compare.
                    if (queued && (source->fingerprint != queued->fingerprint ||
                                   !sameFindingRingCommand(source->control, queued->control))) {
                        throw FormatError(kInconsistentFindingSourceCounter);
                    }
                }
                const bool sameBinding = source && source->fingerprint == fingerprint &&
                                         source->control.grant() == grant && source->control.revision() == revision;
                // A stop needs the counter of the ring it ends. If a queued row exists, its lack
                // is a format error that takes the outbox out of use; otherwise the stop is just
                // refused.
                if (original && !sameBinding) {
                    if (queued) throw FormatError(kUnboundFindingSourceCounter);
                    throw FeatureAdmissionCancelled();
                }
                // The ring has left the queue, so the counter tells what was issued last; the test
                // above ensures that source is set. Another id means a newer command has followed,
                // and ringStop means there is nothing left to stop.
                if (original && !queued) {
                    if (source->control.id() != original->control.id()) throw FeatureAdmissionCancelled();
                    if (source->control.method() == FindingMethod::ringStop) return Enqueued{std::nullopt, false};
                }
                // Only a new row takes up a place. Replacing a ring by its stop, or an expired row
                // by a new ring, works even with 1000 rows stored.
                if (!queued) {
                    auto counting = db.prepare(kOutboxCount);
                    counting.bindAll(nameSpace);
                    if (counting.step() && counting.integer(0) >= static_cast<std::int64_t>(kLimit)) {
                        throw FindingRingOutboxFull();
                    }
                }
                FindingControlFields fields;
                fields.grant = grant;
                // Within one binding the numbers go on across rings and stops: after ring 4 and
                // its stop 5 the next ring is 6. Under a new fingerprint, grant or revision they
                // begin at 0.
                fields.sequence = sameBinding ? static_cast<std::int64_t>(source->control.sequence()) + 1 : 0;
                // A stop keeps the id of its ring and differs by method and higher sequence, which
                // is what the receiving side uses to find the ring to silence.
                FindingControl control(original ? original->control.id() : token,
                                       original ? FindingMethod::ringStop : FindingMethod::ring, revision, fields);
                auto ring = QueuedFindingRing::fresh(owner, peer, fingerprint, std::move(control), now);
                // control has been moved into the ring, so the counter takes it from there.
                const FindingRingSource counter{owner, peer, fingerprint, ring.control};
                FeatureStore::putInJob(db, sourceNameSpace, id, counter.toJsonText(), 0);
                FeatureStore::putInJob(db, nameSpace, id, ring.toJsonText(), ringEpochMilliseconds(now));
                // Asked once more after the writes, as the last point at which a retirement or a
                // withdrawn request can still keep both rows from being committed.
                requireOutboxStep(actorHolds);
                requireOutboxStep(callerHolds);
                transaction.commit();
                return Enqueued{std::move(ring), true};
            };
            auto running = service.run(std::move(job));
            co_return co_await running;
        });
        const Enqueued outcome = co_await enqueuing;
        // The contact may have been retired between the commit and this point. Its retired mark
        // must then survive, and the ring must not return to m_pending; the retirement's own task
        // removes the row.
        if (outcome.ring && (*actor)()) {
            m_pending.insert_or_assign(peer, *outcome.ring);
            // A newly accepted command ends the retirement; with the mark left in place, pending()
            // and canSend() would go on hiding the ring.
            m_retired.erase(peer);
        }
        Q_EMIT changed();
        co_return outcome.ring;
    } catch (const FeatureAdmissionCancelled&) {
        Q_EMIT changed();
        throw;
    } catch (const FindingRingOutboxFull&) {
        Q_EMIT changed();
        throw;
    } catch (...) {
        fail();
        throw;
    }
}

// The ack's state is not looked at: a refusal takes the command out of the queue just as a success
// does.
QCoro::Task<bool> FindingRingOutbox::acknowledge(FindingContactPort port, FindingControl control) {
    if (control.method() != FindingMethod::ringAck) co_return false;
    const auto permitted = std::make_shared<const AdmissionCheck>(
        [this, alive = std::weak_ptr<bool>(m_alive), allowed = port.allowed] {
            return !alive.expired() && open() && checkHolds(allowed);
        });
    bool removed = false;
    try {
        const SharedResult<void> readying = ready();
        co_await readying;
        auto acknowledging = m_chain.run([this, port, control, permitted]() -> QCoro::Task<bool> {
            if (!(*permitted)()) co_return false;
            auto& service = m_store.service();
            auto job = [nameSpace = nameSpace(), id = findingPeerDigest(port.peerId), owner = m_owner,
                        peer = port.peerId, fingerprint = port.fingerprint, control,
                        canCommit = service.checkOnLoop(permitted)](SqlDatabase& db) {
                SqlTransaction transaction(db);
                const auto text = FeatureStore::readInJob(db, nameSpace, id);
                if (!text || !admits(canCommit)) return false;
                const auto queued = QueuedFindingRing::parse(parseJson(*text));
                const auto& command = queued.control;
                // All four values must match because a ring and its stop share an id. If the ack
                // for ring 4 arrives after stop 5 has replaced it, the sequence differs and the
                // stop stays queued.
                if (queued.owner != owner || queued.peer != peer || queued.fingerprint != fingerprint ||
                    command.id() != control.id() || command.grant() != control.grant() ||
                    command.revision() != control.revision() || command.sequence() != control.sequence()) {
                    return false;
                }
                // Only the queued row goes. The counter stays, so the next command under this
                // binding continues the sequence.
                FeatureStore::removeInJob(db, nameSpace, id);
                requireOutboxStep(canCommit);
                transaction.commit();
                return true;
            };
            auto running = service.run(std::move(job));
            co_return co_await running;
        });
        removed = co_await acknowledging;
    } catch (const FeatureAdmissionCancelled&) {
        co_return false;
    } catch (...) {
        fail();
        throw;
    }
    if (!removed) co_return false;
    m_pending.erase(port.peerId);
    // The freed place can be filled by a row that was beyond the limit. The reload is started
    // after the chain task has ended, since a task waiting on its own chain would wait for itself.
    // A cancelled reload does not change the answer: the command was removed.
    if (m_overflow) {
        const SharedResult<void> reloading = startLoad();
        try {
            co_await reloading;
        } catch (const FeatureAdmissionCancelled&) {
        }
    }
    Q_EMIT changed();
    co_return true;
}

// QCoro tasks start running at the call, so the changes to memory up to the first await are done
// before the caller continues.
QCoro::Task<void> FindingRingOutbox::retirePeer(std::string peer) {
    // Raising the counter cancels enqueues already under way for this contact; the retired mark
    // below makes a load drop its row.
    ++m_changes[peer];
    m_retired.insert(peer);
    m_pending.erase(peer);
    Q_EMIT changed();
    try {
        const SharedResult<void> readying = ready();
        co_await readying;
        auto retiring = m_chain.run([this, peer]() -> QCoro::Task<void> {
            if (!open()) throw FeatureAdmissionCancelled();
            const auto stillOpen = std::make_shared<const AdmissionCheck>([this] { return open(); });
            auto& service = m_store.service();
            auto job = [nameSpace = nameSpace(), id = findingPeerDigest(peer), owner = m_owner, peer,
                        canCommit = service.checkOnLoop(stillOpen)](SqlDatabase& db) {
                SqlTransaction transaction(db);
                if (const auto text = FeatureStore::readInJob(db, nameSpace, id)) {
                    const auto queued = QueuedFindingRing::parse(parseJson(*text));
                    if (queued.owner != owner || queued.peer != peer) throw FormatError(kForeignFindingRetirement);
                    FeatureStore::removeInJob(db, nameSpace, id);
                }
                requireOutboxStep(canCommit);
                transaction.commit();
            };
            auto running = service.run(std::move(job));
            co_await running;
            if (!open()) throw FeatureAdmissionCancelled();
        });
        co_await retiring;
    } catch (const FeatureAdmissionCancelled&) {
        throw;
    } catch (...) {
        fail();
        throw;
    }
}

}  // namespace ulvox::finding
