/*
 * Turns ring and ring stop commands into stored records and live works, and writes the outcome of
 * each work back. admit() does its checks and claims its sequence and load counters before it
 * first suspends, then queues store() on m_chain; the database job there reports what it found,
 * and the answer or the new work is made from that. complete() and retire() go through update() on
 * the same chain, while release() touches memory only. A cancelled admission is an ordinary
 * refusal, but any other exception from a chained step ends in fail().
 */
#include "ulvoxen_app/finding/ring/finding_ring_journal.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::finding {

namespace {

// The record belongs to the permission the command came under.
bool ringBelongsTo(const StoredFindingRing& stored, const LocalFindingPermission& permission) {
    return stored.owner == permission.owner() && stored.peer == permission.peer() &&
           stored.key == permission.fingerprint() && stored.control.grant() == permission.grant() &&
           stored.control.revision() == permission.revision();
}

bool ringMatchesWork(const StoredFindingRing& stored, const FindingRingWork& work) {
    // The token tells apart two admissions of the same command, since store() writes a new one
    // with each record.
    return ringBelongsTo(stored, work.permission()) && stored.nativeToken == work.nativeToken() &&
           stored.control.id() == work.control().id() && stored.control.sequence() == work.control().sequence() &&
           stored.control.method() == work.control().method();
}

void requireJournalStep(const AdmissionCheck& check) {
    // Thrown inside a job, this leaves before commit(), so the step stores nothing.
    if (!admits(check)) throw FeatureAdmissionCancelled();
}

std::optional<StoredFindingRing> readStoredRing(SqlDatabase& db, const std::string& nameSpace, const std::string& id,
                                            const std::string& owner, const std::string& peer) {
    const auto text = FeatureStore::readInJob(db, nameSpace, id);
    if (!text) return std::nullopt;
    auto stored = StoredFindingRing::parse(parseJson(*text));
    // Records are looked up by a digest of the peer, so the owner and peer in the text are
    // compared as well. A mismatch is an error and not an absent record, and it fails the journal.
    if (stored.owner != owner || stored.peer != peer) throw FormatError(kForeignFindingRingJournal);
    return stored;
}

}  // namespace

FindingRingScope FindingRingScope::of(const LocalFindingPermission& permission) {
    return FindingRingScope{permission.grant(), permission.fingerprint(), permission.peer(), permission.revision()};
}

// What the database job hands back to store(). With both flags false, a live ring already serves
// the command and nothing was written.
struct FindingRingJournal::Written {
    bool written = false;
    std::optional<StoredFindingRing> stored;
    // The command is not new: answered from the stored record.
    bool repeated = false;
};

FindingRingJournal::FindingRingJournal(std::function<bool()> accountCurrent, FeatureStore& store, std::string owner,
                                       std::function<std::string()> newToken)
    : m_store(store),
      m_owner(std::move(owner)),
      m_accountCurrent(std::move(accountCurrent)),
      m_newToken(newToken ? std::move(newToken) : std::function<std::string()>(&ulvox::newToken)) {
    if (!validFindingKey(m_owner)) throw ArgumentError(kInvalidFindingRingJournalBounds);
}

FindingRingJournal::~FindingRingJournal() { m_chain.close(kFindingRingJournalClosed); }

// Does not ask m_healthy: update() needs only this, so a work can still be retired in the store
// after fail(), whereas admit() needs available().
bool FindingRingJournal::open() const { return !m_closed && checkHolds(m_accountCurrent); }

bool FindingRingJournal::available() const { return m_healthy && open(); }

void FindingRingJournal::close() {
    m_closed = true;
    m_chain.close(kFindingRingJournalClosed);
    Q_EMIT changed();
}

// Works are known by address; an equal work built elsewhere is not held.
bool FindingRingJournal::holds(const FindingRingWork& work) const { return m_works.contains(&work); }

std::set<std::shared_ptr<FindingRingWork>> FindingRingJournal::works() const {
    std::set<std::shared_ptr<FindingRingWork>> works;
    for (const auto& [key, live] : m_works) works.insert(live.work);
    return works;
}

std::shared_ptr<const FindingRingOperation> FindingRingJournal::operationOf(const FindingRingWork& work) const {
    const auto found = m_works.find(&work);
    return found == m_works.end() ? nullptr : found->second.owner.lock();
}

// Admissions still in flight count too, or a burst could pass the limit before any of them became
// a work. With 97 live works and 3 in flight the load is 100 and admit() refuses the next command.
std::size_t FindingRingJournal::peerLoad(const std::string& peer) const {
    std::size_t load = 0;
    for (const auto& [key, live] : m_works) {
        if (live.work->permission().peer() == peer) ++load;
    }
    const auto flying = m_peerInFlight.find(peer);
    return load + (flying == m_peerInFlight.end() ? 0 : flying->second);
}

// Retired works count as well: a ring serves its id until release() removes it.
bool FindingRingJournal::servesRing(const FindingRingScope& scope, const std::string& id) const {
    for (const auto& [key, live] : m_works) {
        const auto& work = *live.work;
        if (work.control().method() == FindingMethod::ring && work.control().id() == id &&
            FindingRingScope::of(work.permission()) == scope) {
            return true;
        }
    }
    return false;
}

bool FindingRingJournal::matchesLive(const StoredFindingRing& stored) const {
    for (const auto& [key, live] : m_works) {
        if (ringMatchesWork(stored, *live.work)) return true;
    }
    return false;
}

void FindingRingJournal::fail() {
    m_healthy = false;
    // The works are retired but stay in m_works until each is released.
    for (auto& [key, live] : m_works) live.work->retire();
    Q_EMIT changed();
}

QCoro::Task<FindingRingAdmission> FindingRingJournal::admit(std::shared_ptr<FindingPermissionLease> lease,
                                                            FindingControl control, std::function<bool()> allowed) {
    if (!findingRingCommand(control.method())) throw ArgumentError(kNotAFindingRingCommand);
    if (!lease) throw FeatureAdmissionCancelled();
    const FindingPermission permission = lease->held();
    // This test is handed on to the work and may outlive the journal, so the weak m_alive is asked
    // before anything reached through this.
    std::function<bool()> live = [this, alive = std::weak_ptr<bool>(m_alive), lease, allowed] {
        return !alive.expired() && available() && lease->current() && checkHolds(allowed);
    };
    if (!checkHolds(live)) throw FeatureAdmissionCancelled();
    if (permission->owner() != m_owner || !permission->grants() || control.grant() != permission->grant() ||
        control.revision() != permission->revision()) {
        throw FeatureAdmissionCancelled();
    }
    const auto scope = FindingRingScope::of(*permission);
    const bool stop = control.method() == FindingMethod::ringStop;
    const std::string peer = permission->peer();
    // Done ahead of the limits and the storage, so a stop silences its ring even when it is then
    // refused or cannot be stored. A stop with sequence 8 retires the ring of the same id with
    // sequence 7, but not one with sequence 9.
    if (stop) {
        bool retired = false;
        for (auto& [key, held] : m_works) {
            auto& work = *held.work;
            if (work.control().method() == FindingMethod::ring && work.control().id() == control.id() &&
                work.control().sequence() < control.sequence() && FindingRingScope::of(work.permission()) == scope &&
                !work.retired()) {
                work.retire();
                retired = true;
            }
        }
        if (retired) Q_EMIT changed();
    }
    // Comes before the sequence is claimed, so a command refused for load does not make itself or
    // others out of date.
    if (m_inFlight + m_works.size() >= kWorkLimit || peerLoad(peer) >= kWorkLimitPerPeer) {
        throw StateError(kFindingRingWorkFull);
    }
    const auto last = m_lastSequence.find(scope);
    // Equal sequences pass so that a repetition can be answered from the record. After 7, a 6 is
    // refused here, a 7 goes on, and an 8 also overtakes a 7 that has not committed yet.
    if (last != m_lastSequence.end() && control.sequence() < last->second) {
        co_return FindingRingAdmission{nullptr, false};
    }
    m_lastSequence[scope] = control.sequence();
    const auto pair = std::make_tuple(scope, control.id());
    // Lets store() retire a ring that was already committed when this stop arrived but was not yet
    // in m_works for the loop above to find.
    if (stop) m_stopSequence[pair] = control.sequence();

    ++m_inFlight;
    ++m_peerInFlight[peer];
    // Has to run once on every way out after the counters were raised, or the load would stay too
    // high. The stop entry is erased only if it still has this sequence, since a newer stop may
    // have replaced it.
    const auto settle = [this, peer, pair, stop, sequence = control.sequence()] {
        --m_inFlight;
        if (--m_peerInFlight[peer] == 0) m_peerInFlight.erase(peer);
        if (stop) {
            const auto held = m_stopSequence.find(pair);
            if (held != m_stopSequence.end() && held->second == sequence) m_stopSequence.erase(held);
        }
    };
    try {
        auto storing = m_chain.run([this, permission, control, live]() -> QCoro::Task<FindingRingAdmission> {
            return store(permission, control, live);
        });
        FindingRingAdmission admission = co_await storing;
        settle();
        co_return admission;
    } catch (const FeatureAdmissionCancelled&) {
        // A refusal says nothing about the storage, so the journal stays available.
        settle();
        throw;
    } catch (...) {
        settle();
        fail();
        throw;
    }
}

QCoro::Task<FindingRingAdmission> FindingRingJournal::store(FindingPermission permission, FindingControl control,
                                                            std::function<bool()> live) {
    const auto scope = FindingRingScope::of(*permission);
    // Demands the exact sequence, so a newer command of the scope cancels this one at its next
    // check.
    const auto stillNewest = std::make_shared<const AdmissionCheck>([this, live, scope, sequence = control.sequence()] {
        if (!checkHolds(live)) return false;
        const auto last = m_lastSequence.find(scope);
        return last != m_lastSequence.end() && last->second == sequence;
    });
    // The step may have waited behind others on the chain, long enough to be overtaken.
    if (!(*stillNewest)()) throw FeatureAdmissionCancelled();
    const auto served = std::make_shared<const AdmissionCheck>(
        [this, scope, id = control.id()] { return servesRing(scope, id); });
    auto& service = m_store.service();
    const std::string token = m_newToken();
    // The job works on copies and reaches the journal's own state only through the two checks
    // wrapped by checkOnLoop().
    auto job = [nameSpace = nameSpace(), id = findingPeerDigest(permission->peer()), owner = m_owner,
                held = *permission, control, token, canCommit = service.checkOnLoop(stillNewest),
                servesRing = service.checkOnLoop(served)](SqlDatabase& db) -> Written {
        SqlTransaction transaction(db);
        requireJournalStep(canCommit);
        Written outcome;
        outcome.stored = readStoredRing(db, nameSpace, id, owner, held.peer());
        requireJournalStep(canCommit);
        if (outcome.stored && ringBelongsTo(*outcome.stored, held)) {
            const auto& stored = outcome.stored->control;
            const bool bothRings = stored.method() == FindingMethod::ring && control.method() == FindingMethod::ring;
            // A ring id rings once: with ring A stored at sequence 5, ring A at 6 is a repetition,
            // while a stop for A at 6 goes on and replaces the record. Records of another grant,
            // key or revision do not get this far and are overwritten.
            if (stored.sequence() >= control.sequence() || (bothRings && stored.id() == control.id())) {
                outcome.repeated = true;
                return outcome;
            }
        }
        // An answer without a record: a live ring already serves this one.
        if (control.method() == FindingMethod::ring && servesRing && servesRing()) return outcome;
        const StoredFindingRing written{owner,   held.peer(), held.fingerprint(),
                                        token,   control,     std::nullopt,
                                        control.method() == FindingMethod::ringStop};
        FeatureStore::putInJob(db, nameSpace, id, written.toJsonText(), 0);
        // Asked once more after the write, as a newer command may have come in meanwhile; only the
        // commit makes the record count.
        requireJournalStep(canCommit);
        transaction.commit();
        outcome.written = true;
        return outcome;
    };
    auto running = service.run(std::move(job));
    const Written outcome = co_await running;
    if (!outcome.written) {
        if (!outcome.repeated) co_return FindingRingAdmission{nullptr, false};
        const auto& stored = *outcome.stored;
        // An older command or a reused id is not answered with the outcome of a different command.
        if (!sameFindingRingCommand(stored.control, control)) co_return FindingRingAdmission{nullptr, false};
        if (stored.result) co_return FindingRingAdmission{nullptr, stored.result};
        // No outcome yet: with its work still live the answer stays open. Without one, as after a
        // restart in the middle of a ring, nothing will complete it and the answer is false.
        if (matchesLive(stored)) co_return FindingRingAdmission{nullptr, std::nullopt};
        co_return FindingRingAdmission{nullptr, false};
    }
    // Gets live and not stillNewest, so a later command in the scope does not by itself end an
    // admitted work.
    auto work = std::make_shared<FindingRingWork>(permission, control, token, live);
    if (control.method() == FindingMethod::ring) {
        // The stop is queued behind this step on the chain, so its entry is still present here.
        // Ring 7 with a stop 8 waiting becomes a work that is retired from the outset.
        const auto stop = m_stopSequence.find(std::make_tuple(scope, control.id()));
        if (stop != m_stopSequence.end() && stop->second > control.sequence()) work->retire();
    }
    // The entry owns the work whose address is its key, so that address cannot be reused while the
    // entry stands.
    m_works[work.get()] = Live{work, {}, false};
    Q_EMIT changed();
    co_return FindingRingAdmission{work, std::nullopt};
}

bool FindingRingJournal::bindRuntime(const std::shared_ptr<FindingRingWork>& work,
                                     const std::shared_ptr<const FindingRingOperation>& owner) {
    if (!work || !owner) return false;
    const auto found = m_works.find(work.get());
    // Binding happens once: the flag stays set even after the operation is gone, so no second
    // operation can take over the work.
    if (found == m_works.end() || found->second.bound) return false;
    found->second.owner = owner;
    found->second.bound = true;
    return true;
}

QCoro::Task<bool> FindingRingJournal::complete(std::shared_ptr<FindingRingWork> work) {
    auto updating = update(std::move(work), false);
    co_return co_await updating;
}

QCoro::Task<bool> FindingRingJournal::retire(std::shared_ptr<FindingRingWork> work) {
    if (!work || !holds(*work)) co_return false;
    // Retired before the update is queued, so that a completion still waiting on the chain finds
    // the work retired when its check is asked.
    work->retire();
    auto updating = update(std::move(work), true);
    co_return co_await updating;
}

QCoro::Task<bool> FindingRingJournal::update(std::shared_ptr<FindingRingWork> work, bool retirement) {
    if (!work) co_return false;
    // A retirement needs only an open journal that holds the work; a delivery also needs the work
    // to be current.
    const auto permitted = std::make_shared<const AdmissionCheck>([this, work, retirement] {
        if (!open() || !holds(*work)) return false;
        return retirement || work->current();
    });
    try {
        auto updating = m_chain.run([this, work, retirement, permitted]() -> QCoro::Task<bool> {
            if (!(*permitted)()) co_return false;
            auto& service = m_store.service();
            auto job = [nameSpace = nameSpace(), id = findingPeerDigest(work->permission().peer()), owner = m_owner,
                        permission = work->permission(), token = work->nativeToken(), control = work->control(),
                        retirement, canCommit = service.checkOnLoop(permitted)](SqlDatabase& db) {
                SqlTransaction transaction(db);
                auto stored = readStoredRing(db, nameSpace, id, owner, permission.peer());
                requireJournalStep(canCommit);
                // A later command may have replaced the record. Its outcome must not be touched,
                // so the update answers false and writes nothing.
                if (!stored || !ringBelongsTo(*stored, permission) || stored->nativeToken != token ||
                    stored->control.id() != control.id() || stored->control.sequence() != control.sequence() ||
                    stored->control.method() != control.method()) {
                    return false;
                }
                // A delivery once recorded is kept: true stays true when the ring is retired.
                // Retirement turns an unset result into false, and a completion sets true. Note
                // that !result tests for an unset value, not for false.
                std::optional<bool> result = stored->result;
                if (result != true) {
                    if (!retirement) result = true;
                    if (!result && retirement) result = false;
                }
                stored->result = result;
                // Once set, the stopped mark stays, even through a later completion.
                stored->stopped = retirement || stored->stopped;
                FeatureStore::putInJob(db, nameSpace, id, stored->toJsonText(), 0);
                requireJournalStep(canCommit);
                transaction.commit();
                return true;
            };
            auto running = service.run(std::move(job));
            co_return co_await running;
        });
        co_return co_await updating;
    } catch (const FeatureAdmissionCancelled&) {
        co_return false;
    } catch (...) {
        fail();
        throw;
    }
}

QCoro::Task<void> FindingRingJournal::release(std::shared_ptr<FindingRingWork> work,
                                              std::shared_ptr<const FindingRingOperation> owner) {
    if (!work) co_return;
    const auto found = m_works.find(work.get());
    if (found == m_works.end()) co_return;
    // A work without an operation can be released by any caller, a bound one only with its own
    // operation. Once that operation is gone, lock() gives null and only a null owner matches.
    if (found->second.bound && found->second.owner.lock() != owner) co_return;
    // Removed before it is retired and finished, so holds() is already false for whatever reacts
    // to those calls. The parameter keeps the work alive meanwhile.
    m_works.erase(found);
    work->retire();
    work->finish();
    Q_EMIT changed();
    co_return;
}

}  // namespace ulvox::finding
