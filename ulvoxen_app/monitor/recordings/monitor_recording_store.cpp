/*
 * Carries a recording from a lease through capture, checkpoint or completion to later reading,
 * keeping or removal, with catalogue, files and inspector as helpers. One slot, shared by the
 * active lease and the open read, keeps recording, completing and previewing apart. Work suspends
 * often, so the account, peer and removal tests are asked again after waits. Long steps are held
 * as shared results, which lets deletion, history erasure and closing wait for them. Deletion
 * marks the catalogue entry first, then deletes files, then drops the entry, so an interrupted one
 * can be finished later.
 */
#include "ulvoxen_app/monitor/recordings/monitor_recording_store.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/history/message_history_guards.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_catalog.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_files.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_inspector.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"

namespace ulvox {
namespace {

// These messages are each thrown from more than one place; a text written directly at a throw
// belongs to that place.
constexpr const char* kStoreRetired = "Recording storage retired";
constexpr const char* kStoreUseOwned = "Another recording use remains owned";
constexpr const char* kStoreLeaseUnavailable = "Recording lease unavailable";
constexpr const char* kStoreBindingChanged = "Recording binding changed";
constexpr const char* kStoreCheckpointRetired = "Recording checkpoint retired";
constexpr const char* kStoreIntentNotReady = "Recording intent not ready";
constexpr const char* kStorePreparationRetired = "Recording preparation retired";
constexpr const char* kStoreInspectionUnavailable = "Recording inspection unavailable";
constexpr const char* kStorePreviewRetired = "Recording preview retired";
constexpr const char* kStoreUnavailable = "Recording unavailable";

// Waits until shared work has ended and drops its outcome, for callers that need only the end,
// such as closing while a removal fails. The result is taken by value, so the wait survives the
// erasure of the map entry it was copied from.
template <typename T>
QCoro::Task<void> settleStoreWork(SharedResult<T> result) {
    try {
        co_await result;
    } catch (...) {
    }
}

// The same for a plain task: deleteLease uses it so that a failing stop does not prevent the
// deletion.
QCoro::Task<void> storeQuietly(QCoro::Task<void> task) {
    try {
        co_await task;
    } catch (...) {
    }
}

// Refuses a caller's copy of an entry that no longer has the same purpose as the catalogue's
// entry, before anything is done to it under the shared id.
void requireStoreBinding(const MonitorRecording& found, const MonitorRecording& given) {
    if (!found.samePurpose(given)) throw StateError(kStoreBindingChanged);
}

}  // namespace

// ---- the lease ------------------------------------------------------------

MonitorRecordingLease::MonitorRecordingLease(Key, MonitorRecordingStore& store, MonitorRecordingKind kind,
                                             std::string peer, AdmitTest canAdmit)
    : m_store(&store), m_kind(kind), m_peer(std::move(peer)), m_canAdmit(std::move(canAdmit)) {}

// Leaves m_stopping out on purpose of the order of work: completion runs after the stop and still
// needs this to be true.
bool MonitorRecordingLease::historyAllowed() const { return !m_retired && m_store && m_store->allowed(m_peer); }

// Stricter than historyAllowed: it turns false as soon as stop() begins, even while the peer's
// history is still admitted. An empty admit test adds no condition.
bool MonitorRecordingLease::captureAllowed() const {
    return !m_stopping && historyAllowed() && (!m_canAdmit || m_canAdmit());
}

std::shared_ptr<MonitorRecordingOutput> MonitorRecordingLease::output() const {
    if (!m_output) throw StateError("Recording output not ready");
    return m_output;
}

// Accepts one stop callback, and only after preparation has finished while capture is still
// admitted. The write test made in prepareSteps depends on it: after preparation, writes are
// refused until this callback is bound.
void MonitorRecordingLease::bindNativeStop(NativeStop stop) {
    if (!captureAllowed() || !m_prepared.isFinished() || m_nativeStop || !stop) {
        throw StateError("Recording native owner unavailable");
    }
    m_nativeStop = std::move(stop);
}

QCoro::Task<void> MonitorRecordingLease::stop() {
    // Set before the first wait, so captureAllowed refuses new writes while the native side is
    // still stopping.
    m_stopping = true;
    // Only a successful stop sets m_stopped. After a failed one a later call does not return here
    // but goes on to the stop work.
    if (m_stopped) co_return;
    if (!m_store) throw StateError(kStoreLeaseUnavailable);
    auto store = m_store;
    // The shared pointer keeps the lease alive until the stop work has ended.
    auto self = shared_from_this();
    auto stopping = m_stop.run([store, self]() { return store->stopLease(self); });
    co_await stopping;
}

// ---- the read -------------------------------------------------------------

MonitorRecordingRead::MonitorRecordingRead(Key, MonitorRecordingStore& store, MonitorRecording recording,
                                           ReleaseHook onClose)
    : m_store(&store), m_recording(std::move(recording)), m_onClose(std::move(onClose)) {}

// Turns false as soon as a removal of this recording is registered, before its files are touched,
// as well as on close or when the peer's history is no longer admitted.
bool MonitorRecordingRead::current() const {
    return !m_closed && m_store && m_store->allowed(m_recording.peer()) && !m_store->m_removing.contains(m_recording.id());
}

// Throws until openSteps has compared size, duration and digest with the catalogue, because m_file
// is set as its last step.
const std::string& MonitorRecordingRead::file() const {
    if (!current() || !m_file) throw StateError("Recording read retired");
    return *m_file;
}

// A read lends its output to native playback once; a second claim throws. The loan is remembered
// so that closeRead can refuse to release the output while native code still holds it.
std::shared_ptr<MonitorRecordingReadLease> MonitorRecordingRead::claimNativeRead() {
    if (!current() || !m_file || !m_output || m_nativeRead) throw StateError("Recording playback loan unavailable");
    m_nativeRead = m_output->claimNativeRead();
    return m_nativeRead;
}

QCoro::Task<void> MonitorRecordingRead::close() {
    // Marked before any wait, so current() is false for callers at once, even if the close itself
    // fails later.
    m_closed = true;
    if (!m_store) co_return;
    auto store = m_store;
    // closeRead needs an owning pointer, and the store's slot provides it. It is null when the
    // slot is empty or holds another read.
    auto self = store->m_read && store->m_read.get() == this ? store->m_read : nullptr;
    if (!self) {
        // Not the store's open read any more: its close already ran.
        if (m_closing.isRunning()) co_await *m_closing.current();
        co_return;
    }
    co_await store->closeRead(self);
}

// ---- the store ------------------------------------------------------------

MonitorRecordingStore::MonitorRecordingStore(std::unique_ptr<MonitorRecordingCatalog> catalog, CurrentTest current,
                                             std::unique_ptr<MonitorRecordingFiles> files,
                                             MessageHistoryGuards& guards,
                                             std::unique_ptr<MonitorRecordingInspector> inspector, Clock clock)
    : m_catalog(std::move(catalog)),
      m_current(std::move(current)),
      m_files(std::move(files)),
      m_guards(guards),
      m_inspector(std::move(inspector)),
      m_clock(std::move(clock)) {
    // An empty clock falls back to the system wall clock, which dates newly allocated entries.
    if (!m_clock) m_clock = [] { return ProtocolClock::systemWallClock(); };
    // Puts the store in the path of history erasure: duringErasure deletes the affected recordings
    // first and only then runs the continuation it is given.
    m_unregister = m_guards.registerGuard(
        [this](MessageHistoryScope scope, MessageHistoryContinuation next) {
            return duringErasure(std::move(scope), std::move(next));
        },
        true);
    m_changes = connect(&m_guards, &MessageHistoryGuards::changed, this, [this] { onGuardsChanged(); });
}

// After a completed closeSteps m_unregister is already empty, so the guard is not unregistered
// twice. If closing did not get that far, it is unregistered here.
MonitorRecordingStore::~MonitorRecordingStore() {
    disconnect(m_changes);
    if (m_unregister) m_unregister();
}

const std::string& MonitorRecordingStore::account() const { return m_catalog->account(); }

// Erasing a single message does not count: only scopes without a message id that cover the private
// history between this account and the peer block recordings.
bool MonitorRecordingStore::erasing(const std::string& peer) const {
    const std::string& me = account();
    return m_guards.erasingWhere([&](const MessageHistoryScope& scope) {
        return !scope.messageId && scope.affectsPrivate(me, peer);
    });
}

// Order matters here. A single-message scope is ruled out first, then a scope of all private
// history matches, then group and public scopes are ruled out. What remains names two devices, and
// either may be this account: with account B, a scope of A and B matches, and one of A and C does
// not.
bool MonitorRecordingStore::affectsAccount(const MessageHistoryScope& scope) const {
    if (scope.messageId) return false;
    if (scope.allPrivate) return true;
    if (scope.groups || scope.publicHistory) return false;
    return scope.firstDeviceId == account() || scope.secondDeviceId == account();
}

// The common admission test for new work on a peer. It fails from the moment closing starts, when
// the account is no longer current, or while that peer's history is being erased.
bool MonitorRecordingStore::allowed(const std::string& peer) const {
    return !m_closingFlag && !isClosed() && m_current() && !erasing(peer);
}

void MonitorRecordingStore::guardPeer(const std::string& peer) const {
    if (!allowed(peer)) throw StateError(kStoreRetired);
}

// Adds to the peer test that no removal holds this id. After a removal that failed halfway the id
// can stay held, and the entry stays refused.
void MonitorRecordingStore::guardEntry(const MonitorRecording& recording) const {
    guardPeer(recording.peer());
    if (m_removing.contains(recording.id())) throw StateError("Recording removal remains owned");
}

// A lease that was completed, deleted or kept has left m_leases, so passing it in again is refused
// even though it still points to this store.
bool MonitorRecordingStore::owns(const std::shared_ptr<MonitorRecordingLease>& lease) const {
    return lease && lease->m_store == this && std::find(m_leases.begin(), m_leases.end(), lease) != m_leases.end();
}

// Asks neither whether the account is still current nor whether closing has begun, so a recording
// can still be sealed after a profile switch and by closeSteps. Retirement, a running deletion, an
// erasure of the peer or a removal of the entry does rule it out, because the file is then about
// to go.
bool MonitorRecordingStore::canCheckpoint(const MonitorRecordingLease& lease) const {
    const bool live = std::any_of(m_leases.begin(), m_leases.end(), [&](const auto& held) { return held.get() == &lease; });
    return !isClosed() && live && lease.m_recording && !lease.m_retired && !lease.m_deletion.isRunning() &&
           !erasing(lease.m_peer) && !m_removing.contains(lease.m_recording->id());
}

// Leases whose preparation has not yet allocated an entry have no id and are passed over; null
// means no lease holds the recording.
std::shared_ptr<MonitorRecordingLease> MonitorRecordingStore::leaseOf(const std::string& id) const {
    for (const auto& lease : m_leases) {
        if (lease->m_recording && lease->m_recording->id() == id) return lease;
    }
    return nullptr;
}

void MonitorRecordingStore::forgetLease(const std::shared_ptr<MonitorRecordingLease>& lease) {
    std::erase(m_leases, lease);
    // The slot is freed only if this lease holds it. A checkpointed lease has already given it up,
    // and another lease may be in it.
    if (m_active == lease) m_active.reset();
}

// Only sets flags, which nothing here clears again: a lease retired by an erasure stays retired
// after the erasure ends. The deletion and the closing of the read are done by duringErasure.
void MonitorRecordingStore::onGuardsChanged() {
    for (const auto& lease : m_leases) {
        if (erasing(lease->m_peer)) lease->m_retired = true;
    }
    if (m_read && erasing(m_read->m_recording.peer())) m_read->m_closed = true;
}

QCoro::Task<bool> MonitorRecordingStore::initialize() {
    if (m_closingFlag || isClosed() || !m_current()) co_return false;
    try {
        const bool works = co_await m_inspector->initialize();
        // Asked again after the wait, since closing or an account switch may have come in between;
        // a working inspector alone is not enough.
        co_return works && !m_closingFlag && !isClosed() && m_current();
    } catch (...) {
        co_return false;
    }
}

// ---- preparation ----------------------------------------------------------

QCoro::Task<std::shared_ptr<MonitorRecordingLease>> MonitorRecordingStore::prepare(
    MonitorRecordingKind kind, std::string peer, MonitorRecordingLease::AdmitTest canAdmit) {
    guardPeer(peer);
    // Refuses rather than queues: an active lease or an open read must be given up first.
    if (m_active || m_read || (canAdmit && !canAdmit())) throw StateError(kStoreUseOwned);
    auto lease = std::make_shared<MonitorRecordingLease>(MonitorRecordingLease::Key{}, *this, kind, std::move(peer),
                                                         std::move(canAdmit));
    // Taken before the first wait, so a second prepare or openRead arriving during it finds the
    // slot in use.
    m_active = lease;
    m_leases.push_back(lease);
    // The error is carried out of the handler because C++ does not allow co_await inside a catch
    // block, and the clean-up has to wait.
    std::exception_ptr failure;
    try {
        co_await prepareSteps(lease);
    } catch (...) {
        failure = std::current_exception();
    }
    // Completed after a failure too. The deletion below stops the lease, and that stop waits for
    // m_prepared, so without this line it would wait without end.
    lease->m_prepared.complete();
    if (!failure) co_return lease;
    lease->m_retired = true;
    try {
        // Removes whatever the failed preparation left behind, entry and files. If this deletion
        // fails as well, its error replaces the first one.
        co_await retireAndDelete(lease);
    } catch (...) {
        failure = std::current_exception();
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> MonitorRecordingStore::prepareSteps(std::shared_ptr<MonitorRecordingLease> lease) {
    // A running protection sweep also seals pending entries, as reconcilePartials does, so it is
    // allowed to finish first. Its outcome does not matter, but the lease may have been stopped or
    // retired meanwhile.
    if (auto protecting = m_protecting.current()) {
        co_await settleStoreWork(*protecting);
        if (!lease->captureAllowed()) throw StateError(kStorePreparationRetired);
    }
    bool works = false;
    try {
        works = co_await m_inspector->initialize();
    } catch (...) {
        works = false;
    }
    if (!works || !lease->captureAllowed()) throw StateError(kStoreInspectionUnavailable);
    // Must come before allocate. Afterwards this lease's own entry would be pending without a
    // closed length, and the pass would try to checkpoint it; that stops the lease, which waits
    // for the very preparation still running here.
    co_await reconcilePartials(lease);
    if (!lease->captureAllowed()) throw StateError(kStorePreparationRetired);
    // The write test below goes to the output the lease owns. With a strong pointer in it, lease
    // and output could keep each other alive.
    const std::weak_ptr<MonitorRecordingLease> weak = lease;
    auto capture = [weak] {
        auto held = weak.lock();
        return held && held->captureAllowed();
    };
    lease->m_recording = co_await m_catalog->allocate(capture, m_clock(), lease->m_kind, lease->m_peer);
    // While preparation runs, writes need only captureAllowed. Once it has finished they also need
    // a bound native stop, so nothing is recorded that the lease could not stop.
    auto canWrite = [weak] {
        auto held = weak.lock();
        return held && held->captureAllowed() && (!held->m_prepared.isFinished() || held->m_nativeStop);
    };
    lease->m_output = co_await m_files->prepare(*lease->m_recording, canWrite);
    // A stop or erasure during the file preparation ends here, and the throw makes prepare delete
    // the new entry and its files.
    if (!lease->captureAllowed()) throw StateError(kStorePreparationRetired);
}

// Seals what earlier recordings left open before a new one starts, page by page until a page
// brings no further cursor.
QCoro::Task<void> MonitorRecordingStore::reconcilePartials(std::shared_ptr<MonitorRecordingLease> lease) {
    std::optional<std::string> cursor;
    do {
        const MonitorRecordingPage page = co_await m_catalog->page(cursor);
        for (const MonitorRecording& entry : page.recordings) {
            // An entry with a closed length is already checkpointed; only pending ones without it
            // need work.
            if (entry.state() != MonitorRecordingState::pending || entry.closedBytes()) continue;
            // Thrown outside the inner try on purpose of scope: losing the new lease ends the
            // whole pass, whereas a failing entry is merely skipped.
            if (lease->m_stopping || !lease->historyAllowed() || (lease->m_canAdmit && !lease->m_canAdmit())) {
                throw StateError("Recording recovery retired");
            }
            if (erasing(entry.peer()) || m_removing.contains(entry.id())) continue;
            try {
                // An entry with a live lease is checkpointed through that lease, which stops its
                // native side first, instead of through a second output for the same file.
                if (auto holder = leaseOf(entry.id())) {
                    co_await releaseClosedPartial(holder);
                    continue;
                }
                auto output = co_await m_files->restore(entry);
                co_await m_inspector->drain(entry.id());
                const std::int64_t closed = co_await output->sealClosedLength();
                const std::weak_ptr<MonitorRecordingLease> weak = lease;
                const std::string peer = entry.peer();
                const std::string id = entry.id();
                // Both sides are tested: the lease being prepared must still be admitted, and the
                // old entry, whose peer may be a different one, must be neither erased nor
                // removed.
                auto admit = [this, weak, peer, id] {
                    auto held = weak.lock();
                    return held && held->captureAllowed() && !erasing(peer) && !m_removing.contains(id);
                };
                co_await m_catalog->checkpointClosedPartial(entry.id(), closed, admit, entry);
            } catch (...) {
                // One entry that cannot be reconciled does not hold up the
                // others; it is tried again before the next recording.
            }
        }
        cursor = page.cursor;
    } while (cursor);
}

// ---- stop, checkpoint, completion, deletion ---------------------------------

QCoro::Task<void> MonitorRecordingStore::stopLease(std::shared_ptr<MonitorRecordingLease> lease) {
    // Waits for preparation to end, whatever its result, because the output and the native stop
    // are settled only then.
    co_await settleStoreWork(lease->m_prepared);
    if (lease->m_nativeStop) {
        // Copied so that the callable stays alive during the wait, independent of the lease's
        // member.
        auto stop = lease->m_nativeStop;
        co_await stop();
    }
    // A file that native code still owns may still change. Throwing here leaves m_stopped false
    // and keeps checkpoint and completion from going on to measure it.
    if (lease->m_output && lease->m_output->isNativeOwned()) throw StateError("Native recording still owned");
    lease->m_stopped = true;
}

// Runs the checkpoint through m_checkpoint, where deleteLease and closeSteps look for one that is
// still running.
QCoro::Task<void> MonitorRecordingStore::releaseClosedPartial(std::shared_ptr<MonitorRecordingLease> lease) {
    if (!owns(lease)) throw StateError(kStoreLeaseUnavailable);
    auto running = lease->m_checkpoint.run([this, lease] { return checkpoint(lease); });
    co_await running;
}

// Turns a stopped recording into a closed partial: stop, drain the inspector, seal the length,
// then record that length in the catalogue. The lease must pass canCheckpoint both before and
// after the sealing, because an erasure or removal may begin during any of the waits.
QCoro::Task<void> MonitorRecordingStore::checkpoint(std::shared_ptr<MonitorRecordingLease> lease) {
    co_await lease->stop();
    if (!canCheckpoint(*lease)) throw StateError(kStoreCheckpointRetired);
    if (!lease->m_recording) throw StateError(kStoreIntentNotReady);
    co_await m_inspector->drain(lease->m_recording->id());
    if (!lease->m_output) throw StateError("Recording output not ready");
    const std::int64_t closed = co_await lease->m_output->sealClosedLength();
    if (!canCheckpoint(*lease)) throw StateError(kStoreCheckpointRetired);
    const std::weak_ptr<MonitorRecordingLease> weak = lease;
    auto admit = [this, weak] {
        auto held = weak.lock();
        return held && canCheckpoint(*held);
    };
    lease->m_recording =
        co_await m_catalog->checkpointClosedPartial(lease->m_recording->id(), closed, admit, *lease->m_recording);
    // Frees the slot for another recording or a read, but the lease stays in m_leases, so
    // complete, discard or keepClosedPartial can still be called with it.
    if (m_active == lease) m_active.reset();
    update();
}

QCoro::Task<MonitorRecording> MonitorRecordingStore::complete(std::shared_ptr<MonitorRecordingLease> lease) {
    if (!owns(lease)) throw StateError(kStoreLeaseUnavailable);
    // A repeated call joins the running completion, so this comes before the slot test.
    if (auto running = lease->m_completion.current()) co_return co_await *running;
    // An empty slot is fine: that is a lease whose checkpoint gave the slot up, and it is taken
    // again below.
    if (m_read || (m_active && m_active != lease)) throw StateError(kStoreUseOwned);
    m_active = lease;
    auto running = lease->m_completion.run([this, lease] { return completion(lease); });
    co_return co_await running;
}

QCoro::Task<MonitorRecording> MonitorRecordingStore::completion(std::shared_ptr<MonitorRecordingLease> lease) {
    // Outside the try, so a failed stop leaves at once without trying the checkpoint at the end,
    // which needs a stopped lease as well.
    co_await lease->stop();
    std::exception_ptr failure;
    try {
        // Uses historyAllowed because the stop above has already made captureAllowed false.
        auto allowed = [weak = std::weak_ptr<MonitorRecordingLease>(lease)] {
            auto held = weak.lock();
            return held && held->historyAllowed();
        };
        if (!lease->historyAllowed()) throw StateError("Recording completion retired");
        if (!lease->m_output) throw StateError("Recording output not ready");
        auto output = lease->m_output;
        co_await output->prepareInspection(allowed);
        if (!lease->historyAllowed()) throw StateError("Recording inspection retired");
        const MonitorRecordingMedia media = co_await m_inspector->inspect(output);
        if (!lease->m_recording) throw StateError(kStoreIntentNotReady);
        // What the inspector found must belong to this entry and have the kind the lease was
        // opened for, or it would be filed under the wrong recording.
        if (media.id != lease->m_recording->id() || media.kind != lease->m_recording->kind()) {
            throw StateError("Recording media kind mismatch");
        }
        const std::string digest = co_await output->digest();
        const std::int64_t length = co_await output->length();
        // Digest and length are taken after the inspection, so a changed length shows up here: if
        // the inspector reported 4096 bytes and the file now has 4100, the completion fails.
        if (!lease->historyAllowed() || length != media.bytes) {
            throw StateError("Recording changed during finalization");
        }
        co_await output->protectClosed(allowed, digest, media.bytes);
        if (!lease->historyAllowed()) throw StateError("Recording protection retired");
        // Stores the size, duration and digest that openSteps later compares with the file. The
        // duration goes through coveringMilliseconds in both places, which keeps the two values
        // comparable.
        const MonitorRecording ready = co_await m_catalog->completeClosedFile(
            lease->m_recording->id(), media.bytes, allowed, coveringMilliseconds(media.durationUs),
            *lease->m_recording, digest);
        lease->m_recording = ready;
        forgetLease(lease);
        update();
        co_return ready;
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed completion does not lose the recording: if the lease is still live, it is sealed as
    // a closed partial. An error from that checkpoint is dropped, and the caller gets the original
    // one.
    if (canCheckpoint(*lease)) {
        auto checkpointing = lease->m_checkpoint.run([this, lease] { return checkpoint(lease); });
        co_await settleStoreWork(checkpointing);
    }
    std::rethrow_exception(failure);
}

// Retires the lease before anything waits, so the admission tests turn false at once, and holds
// the deletion in m_deletion, where closeSteps waits for it and canCheckpoint sees it.
QCoro::Task<void> MonitorRecordingStore::retireAndDelete(std::shared_ptr<MonitorRecordingLease> lease) {
    lease->m_retired = true;
    auto deleting = lease->m_deletion.run([this, lease] { return deleteLease(lease); });
    co_await deleting;
}

QCoro::Task<void> MonitorRecordingStore::deleteLease(std::shared_ptr<MonitorRecordingLease> lease) {
    lease->m_retired = true;
    co_await storeQuietly(lease->stop());
    if (lease->m_recording) co_await m_inspector->drain(lease->m_recording->id());
    // Completion and checkpoint also write to the file and the entry. Both must have ended,
    // successfully or not, before either is deleted.
    if (auto running = lease->m_completion.current()) co_await settleStoreWork(*running);
    if (auto running = lease->m_checkpoint.current()) co_await settleStoreWork(*running);
    if (lease->m_recording) {
        // Marking the entry before the files go makes an interruption recoverable: protectOne
        // finds an entry in the deleting state and finishes it. Dropping the entry first could
        // leave files that nothing refers to.
        const MonitorRecording deleting =
            co_await m_catalog->beginDelete(lease->m_recording->id(), *lease->m_recording);
        lease->m_recording = deleting;
        if (lease->m_output) {
            co_await lease->m_output->deleteFiles();
        } else {
            // Without an output, preparation failed between allocating the entry and receiving its
            // files, so the files object clears what it may have prepared.
            co_await m_files->discardPrepared(deleting);
        }
        co_await m_catalog->forgetDeleted(deleting.id(), deleting);
    }
    // Reached only when the steps above succeeded. After an error the lease stays in m_leases, so
    // it is still owned and discard can be called again.
    forgetLease(lease);
    update();
}

QCoro::Task<void> MonitorRecordingStore::discard(std::shared_ptr<MonitorRecordingLease> lease) {
    if (!owns(lease)) throw StateError(kStoreLeaseUnavailable);
    lease->m_retired = true;
    co_await retireAndDelete(lease);
}

// Gives up the lease but leaves its recording in the catalogue as a closed partial.
QCoro::Task<void> MonitorRecordingStore::keepClosedPartial(std::shared_ptr<MonitorRecordingLease> lease) {
    if (!owns(lease)) throw StateError(kStoreLeaseUnavailable);
    co_await releaseClosedPartial(lease);
    // An erasure or removal may have claimed the lease while the checkpoint was waited for; it is
    // then left to that deletion.
    if (!canCheckpoint(*lease)) throw StateError(kStoreCheckpointRetired);
    forgetLease(lease);
    update();
}

// ---- keeping and removing ---------------------------------------------------

QCoro::Task<MonitorRecording> MonitorRecordingStore::keep(MonitorRecording recording) {
    guardEntry(recording);
    const std::optional<MonitorRecording> found = co_await m_catalog->find(recording.id());
    if (!found) throw StateError(kStoreUnavailable);
    requireStoreBinding(*found, recording);
    const std::string peer = found->peer();
    const std::string id = found->id();
    // Asks what guardEntry asked, without throwing, and goes to the catalogue because the answer
    // may have changed during the lookup.
    auto admit = [this, peer, id] { return allowed(peer) && !m_removing.contains(id); };
    MonitorRecording kept = co_await m_catalog->retain(id, admit, *found);
    update();
    co_return kept;
}

QCoro::Task<void> MonitorRecordingStore::remove(MonitorRecording recording) {
    guardPeer(recording.peer());
    const std::string id = recording.id();
    // A second request for the same id joins the running removal and gets its result. The copy is
    // needed because the map entry is erased before that result is set.
    if (auto running = m_removals.find(id); running != m_removals.end()) {
        auto joined = running->second;
        co_await joined;
        co_return;
    }
    // From here on keep, openRead and checkpoints refuse this recording, and an open read of it is
    // no longer current.
    m_removing.insert(id);
    SharedResult<void> removal;
    m_removals.emplace(id, removal);
    // The work runs as one of the store's tasks and reports through the shared result, which
    // callers that joined also wait for.
    const bool started = m_tasks.start(
        [this, recording, id, removal]() -> QCoro::Task<void> {
            std::exception_ptr failure;
            try {
                co_await removalSteps(recording);
            } catch (...) {
                failure = std::current_exception();
            }
            // The entry goes before the result is set, so a caller woken by it who asks again
            // starts a new removal. The comparison spares an entry that belongs to another removal
            // of the same id.
            if (auto held = m_removals.find(id); held != m_removals.end() && held->second.sameAs(removal)) {
                m_removals.erase(held);
            }
            if (failure) {
                removal.fail(failure);
            } else {
                removal.complete();
            }
        },
        "recording removal");
    // A refused task will never settle the result, so both registrations are undone; otherwise
    // later callers would join it and wait without end.
    if (!started) {
        m_removals.erase(id);
        m_removing.erase(id);
        throw StateError(kStoreRetired);
    }
    co_await removal;
}

// Releases the id if nothing was deleted because the lookup failed, found no entry or found a
// different purpose. An error in the deletion itself leaves the id in m_removing: the half-deleted
// recording stays closed to readers, while remove can be called again, as it looks only at
// m_removals.
QCoro::Task<void> MonitorRecordingStore::removalSteps(MonitorRecording recording) {
    const std::string id = recording.id();
    std::optional<MonitorRecording> found;
    try {
        found = co_await m_catalog->find(id, true);
    } catch (...) {
        m_removing.erase(id);
        throw;
    }
    // A recording that is already gone counts as removed.
    if (!found) {
        m_removing.erase(id);
        co_return;
    }
    if (!found->samePurpose(recording)) {
        m_removing.erase(id);
        throw StateError(kStoreBindingChanged);
    }
    // A live lease must delete its own recording, since it may still have native capture, a
    // completion or a checkpoint to end. Without one, an open read is closed first and the stored
    // file is then deleted.
    if (auto lease = leaseOf(id)) {
        lease->m_retired = true;
        co_await retireAndDelete(lease);
    } else {
        if (m_read && m_read->m_recording.id() == id) co_await m_read->close();
        co_await removeStored(*found);
    }
    m_removing.erase(id);
    update();
}

QCoro::Task<void> MonitorRecordingStore::removeStored(MonitorRecording recording) {
    // Waits only for the protection of this one recording, not for the whole sweep.
    if (auto protecting = m_protections.find(recording.id()); protecting != m_protections.end()) {
        co_await settleStoreWork(protecting->second);
    }
    co_await m_inspector->drain(recording.id());
    // Looked up again because the waits above may have let another deletion finish; a missing
    // entry is then simply done. duringErasure also calls this with entries from a page read
    // earlier.
    const std::optional<MonitorRecording> found = co_await m_catalog->find(recording.id(), true);
    if (!found) co_return;
    requireStoreBinding(*found, recording);
    const MonitorRecording deleting = co_await m_catalog->beginDelete(found->id(), *found);
    auto output = co_await m_files->restore(deleting);
    co_await output->deleteFiles();
    co_await m_catalog->forgetDeleted(deleting.id(), deleting);
}

// ---- reads ------------------------------------------------------------------

QCoro::Task<std::shared_ptr<MonitorRecordingRead>> MonitorRecordingStore::openRead(
    MonitorRecording recording, MonitorRecordingRead::ReleaseHook onClose) {
    guardEntry(recording);
    // A read that was marked closed but still holds the slot, for instance after an erasure or a
    // close refused by native playback, is closed again here. The entry is then tested once more,
    // because that close waits.
    if (m_read && m_read->m_closed && m_read->m_recording.id() == recording.id()) {
        requireStoreBinding(m_read->m_recording, recording);
        co_await m_read->close();
        guardEntry(recording);
    }
    if (m_active || m_read) throw StateError(kStoreUseOwned);
    auto read = std::make_shared<MonitorRecordingRead>(MonitorRecordingRead::Key{}, *this, std::move(recording),
                                                       std::move(onClose));
    // Takes the slot before the first wait, as prepare does.
    m_read = read;
    std::exception_ptr failure;
    try {
        co_await openSteps(read);
    } catch (...) {
        failure = std::current_exception();
    }
    // Completed on failure too, because closeRead waits for it before it looks at the output.
    read->m_opened.complete();
    if (!failure) co_return read;
    // Here a clean-up error is dropped, unlike in prepare: the caller learns why the recording did
    // not open.
    try {
        co_await read->close();
    } catch (...) {
    }
    std::rethrow_exception(failure);
}

QCoro::Task<void> MonitorRecordingStore::openSteps(std::shared_ptr<MonitorRecordingRead> read) {
    if (auto protecting = m_protecting.current()) {
        co_await settleStoreWork(*protecting);
        if (!read->current()) throw StateError(kStorePreviewRetired);
    }
    const std::optional<MonitorRecording> found = co_await m_catalog->find(read->m_recording.id());
    if (!found) throw StateError(kStoreUnavailable);
    requireStoreBinding(*found, read->m_recording);
    // From here on the catalogue's entry is used in place of the caller's copy, which may hold
    // older values.
    read->m_recording = *found;
    if (!read->current() || (found->state() != MonitorRecordingState::ready &&
                             found->state() != MonitorRecordingState::retained)) {
        throw StateError("Recording cannot be previewed");
    }
    auto output = co_await m_files->restore(*found);
    if (!read->current()) throw StateError(kStorePreviewRetired);
    bool works = false;
    try {
        works = co_await m_inspector->initialize();
    } catch (...) {
        works = false;
    }
    if (!works || !read->current()) throw StateError(kStoreInspectionUnavailable);
    // Set before playback is prepared, so that closeRead retires the output even when the
    // preparation fails.
    read->m_output = output;
    const std::weak_ptr<MonitorRecordingRead> weak = read;
    co_await output->preparePlayback(*found, [weak] {
        auto held = weak.lock();
        return held && held->current();
    });
    if (!read->current()) throw StateError(kStorePreviewRetired);
    const MonitorRecordingMedia media = co_await m_inspector->inspect(output);
    constexpr const char* kIntegrity = "Recording integrity unavailable";
    // The file must still be what completion recorded. A missing size or duration counts as a
    // mismatch, just like a wrong one: with 4096 bytes in the entry, a file inspected at 4000 is
    // refused.
    if (!read->current() || media.id != found->id() || media.kind != found->kind() || !found->bytes() ||
        media.bytes != *found->bytes() || !found->durationMs() ||
        coveringMilliseconds(media.durationUs) != *found->durationMs()) {
        throw StateError(kIntegrity);
    }
    const std::string digest = co_await output->digest();
    // Equal size and duration do not prove equal content, so the digest decides; an entry without
    // one cannot be previewed.
    if (!found->sha256() || digest != *found->sha256()) throw StateError(kIntegrity);
    if (!read->current()) throw StateError(kStorePreviewRetired);
    // Last on purpose of order: file() and claimNativeRead() refuse until this is set, so no
    // caller plays an unchecked file.
    read->m_file = output->closedFile();
}

QCoro::Task<void> MonitorRecordingStore::closeRead(std::shared_ptr<MonitorRecordingRead> read) {
    read->m_closed = true;
    auto closing = read->m_closing.run([this, read]() -> QCoro::Task<void> {
        // The caller's hook runs before the native test below, so a native read that is closed in
        // the hook passes it.
        if (read->m_onClose) {
            auto hook = read->m_onClose;
            co_await hook();
        }
        co_await m_inspector->drain(read->m_recording.id());
        // An opening still under way may yet set the output, so it has to end before the output is
        // looked at.
        co_await settleStoreWork(read->m_opened);
        // Throwing here leaves the read in the slot, so nothing else can use it and a later
        // close() still finds it.
        if (read->m_nativeRead && !read->m_nativeRead->isNativeClosed()) {
            throw StateError("Native recording playback remains owned");
        }
        if (read->m_output) co_await read->m_output->retirePlayback();
        if (m_read == read) m_read.reset();
    });
    co_await closing;
}

// ---- listing, protection, erasure, close -----------------------------------

QCoro::Task<MonitorRecordingPage> MonitorRecordingStore::recentPage(std::optional<std::string> cursor) {
    constexpr const char* kAccountRetired = "Recording account retired";
    if (m_closingFlag || isClosed() || !m_current()) throw StateError(kAccountRetired);
    MonitorRecordingPage page = co_await m_catalog->recentPage(std::move(cursor));
    if (m_closingFlag || isClosed() || !m_current()) throw StateError(kAccountRetired);
    // Filtering follows the fetch, so a page may come back short or even empty while its cursor
    // still leads to more; only a missing cursor marks the end.
    std::erase_if(page.recordings, [this](const MonitorRecording& recording) {
        return !allowed(recording.peer()) || m_removing.contains(recording.id());
    });
    co_return page;
}

QCoro::Task<void> MonitorRecordingStore::protectStoredFiles() {
    if (m_closingFlag || isClosed() || !m_current()) co_return;
    auto running = m_protecting.run([this] { return protectStored(); });
    co_await settleStoreWork(running);
}

// Starts the same sweep as protectStoredFiles but returns at once, leaving the wait to a store
// task.
void MonitorRecordingStore::startProtectingStoredFiles() {
    if (m_closingFlag || isClosed() || !m_current()) return;
    auto running = m_protecting.run([this] { return protectStored(); });
    m_tasks.start([running]() { return settleStoreWork(running); }, "stored recording protection");
}

// Walks the whole catalogue and gives up early when closing starts or the account is no longer
// current.
QCoro::Task<void> MonitorRecordingStore::protectStored() {
    std::optional<std::string> cursor;
    do {
        if (m_closingFlag || !m_current()) co_return;
        const MonitorRecordingPage page = co_await m_catalog->page(cursor);
        for (const MonitorRecording& recording : page.recordings) {
            if (m_closingFlag || !m_current()) co_return;
            if (m_removing.contains(recording.id()) || erasing(recording.peer())) continue;
            SharedResult<void> done;
            // Registered per recording, so removeStored can wait for the one file it wants to
            // delete.
            m_protections.emplace(recording.id(), done);
            try {
                co_await protectOne(recording);
            } catch (...) {
                // One file that cannot be protected now is tried at the
                // next start; the others go on.
            }
            // Reached after a failure as well, since a removal waiting on this result would
            // otherwise hang.
            m_protections.erase(recording.id());
            done.complete();
        }
        cursor = page.cursor;
    } while (cursor);
}

// Handles three cases: an unfinished deletion is completed, a pending entry without a closed
// length is sealed and checkpointed, and anything else has its closed file protected.
QCoro::Task<void> MonitorRecordingStore::protectOne(MonitorRecording recording) {
    const std::string id = recording.id();
    const std::string peer = recording.peer();
    auto stillOwned = [this, id, peer] {
        return !m_closingFlag && m_current() && !m_removing.contains(id) && !erasing(peer);
    };
    if (recording.state() == MonitorRecordingState::deleting) {
        // A removal an earlier run began and never finished: its row would
        // keep its share of the budget for good. Finish it.
        co_await m_inspector->drain(id);
        auto doomed = co_await m_files->restore(recording);
        co_await doomed->deleteFiles();
        co_await m_catalog->forgetDeleted(id, recording);
        co_return;
    }
    auto output = co_await m_files->restore(recording);
    if (!stillOwned()) co_return;
    if (recording.state() == MonitorRecordingState::pending && !recording.closedBytes()) {
        const std::int64_t closed = co_await output->sealClosedLength();
        if (stillOwned()) co_await m_catalog->checkpointClosedPartial(id, closed, stillOwned, recording);
        co_return;
    }
    // A completed recording has a size. A checkpointed partial has only its closed length, so with
    // no size and a closed length of 8192 the result is 8192; with neither it is 0.
    const std::int64_t size = recording.bytes() ? *recording.bytes() : recording.closedBytes().value_or(0);
    co_await output->protectClosed(stillOwned, recording.sha256().value_or(std::string()), size);
}

// Deletes the recordings in the scope before the history itself goes: first those with leases,
// then the open read, then the stored ones. An error on the way skips the continuation and is
// rethrown to the caller.
QCoro::Task<void> MonitorRecordingStore::duringErasure(MessageHistoryScope scope,
                                                       std::function<QCoro::Task<void>()> next) {
    const std::uint64_t marker = m_nextErasure++;
    SharedResult<void> done;
    // The marker keeps overlapping erasures apart; closeSteps waits for the entries in this map.
    m_erasures.emplace(marker, done);
    std::exception_ptr failure;
    try {
        const std::string& me = account();
        auto affected = [&](const std::string& peer) { return !scope.messageId && scope.affectsPrivate(me, peer); };
        // A copy, because each finished deletion takes its lease out of m_leases and would
        // invalidate the loop.
        const auto leases = m_leases;
        for (const auto& lease : leases) {
            if (!affected(lease->m_peer)) continue;
            lease->m_retired = true;
            co_await retireAndDelete(lease);
        }
        if (m_read && affected(m_read->m_recording.peer())) co_await m_read->close();
        if (affectsAccount(scope)) {
            std::optional<std::string> cursor;
            do {
                const MonitorRecordingPage page = co_await m_catalog->page(cursor, true);
                // An unreadable entry cannot be matched to a peer, so the erasure stops instead of
                // finishing with recordings that might belong to it.
                if (page.unreadable > 0) throw StateError("Unreadable recordings retained");
                for (const MonitorRecording& recording : page.recordings) {
                    if (affected(recording.peer())) co_await removeStored(recording);
                }
                cursor = page.cursor;
            } while (cursor);
        }
        co_await next();
    } catch (...) {
        failure = std::current_exception();
    }
    m_erasures.erase(marker);
    done.complete();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> MonitorRecordingStore::onClose() {
    // Set before any wait, so new work is refused while the running work drains.
    m_closingFlag = true;
    auto closing = m_closing.run([this] { return closeSteps(); });
    co_await closing;
}

QCoro::Task<void> MonitorRecordingStore::closeSteps() {
    auto concernsAccount = [this] {
        return m_guards.erasingWhere([this](const MessageHistoryScope& scope) { return affectsAccount(scope); });
    };
    // Waits until no erasure concerning this account remains. Each signal only says that something
    // changed, so the condition is asked again with a fresh result and fresh connections.
    while (concernsAccount()) {
        SharedResult<void> moved;
        auto changed = std::make_shared<QMetaObject::Connection>();
        auto gone = std::make_shared<QMetaObject::Connection>();
        *changed = connect(&m_guards, &MessageHistoryGuards::changed, this, [moved] { moved.complete(); });
        *gone = connect(&m_guards, &QObject::destroyed, this,
                        [moved] { moved.fail(std::make_exception_ptr(StateError("Guards closed"))); });
        std::exception_ptr ended;
        try {
            co_await moved;
        } catch (...) {
            ended = std::current_exception();
        }
        disconnect(*changed);
        disconnect(*gone);
        if (ended && concernsAccount()) throw StateError("Recording history drain unavailable");
        if (ended) break;
    }
    // Both loops walk copies, because erasures and removals take themselves out of the maps as
    // they finish.
    for (const auto& [marker, erasure] : std::map(m_erasures)) co_await settleStoreWork(erasure);
    for (const auto& [id, removal] : std::map(m_removals)) co_await settleStoreWork(removal);
    const auto leases = m_leases;
    for (const auto& lease : leases) {
        co_await settleStoreWork(lease->m_prepared);
        co_await lease->stop();
        if (lease->m_recording) co_await m_inspector->drain(lease->m_recording->id());
        if (auto running = lease->m_deletion.current()) co_await *running;
        // A failed completion is tolerated, since the checkpoint below can still seal the
        // recording. Errors from the stop, the deletion or a checkpoint end the close instead.
        if (auto running = lease->m_completion.current()) co_await settleStoreWork(*running);
        if (auto running = lease->m_checkpoint.current()) co_await *running;
        // Seals a recording that is still pending, so that its closed length is in the catalogue
        // before the files and the catalogue close.
        if (canCheckpoint(*lease) && lease->m_output && lease->m_recording &&
            lease->m_recording->state() == MonitorRecordingState::pending) {
            auto checkpointing = lease->m_checkpoint.run([this, lease] { return checkpoint(lease); });
            co_await checkpointing;
        }
    }
    if (auto protecting = m_protecting.current()) co_await settleStoreWork(*protecting);
    // The read goes before the inspector and the files, because closing it drains the one and
    // retires an output of the other.
    if (m_read) co_await m_read->close();
    co_await m_inspector->close();
    co_await m_files->close();
    m_catalog->closeAdmission();
    disconnect(m_changes);
    // Emptying the member keeps the destructor from unregistering a second time.
    if (m_unregister) std::exchange(m_unregister, {})();
    closeLifecycle();
}

}  // namespace ulvox
