/*
 * Drives the native calls of the search, ring, feedback and point-capture leases and of the beacon
 * notice, each as a coroutine that holds its resource alive while it waits. Every resource carries
 * a binding, the entries that identify it, and accepts a reply only when that binding comes back
 * with the expected key; calls that carry a sequence number must get that number back too. Whether
 * the resource is still current is checked before a call and mostly again after the wait, since it
 * may be retired meanwhile. The leases leave the order of retirement and close to their base class
 * and supply only their own steps, while the beacon runs its own retire and close.
 */
#include "ulvoxen_app/finding/native/finding_native_leases.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_uwb.h"

namespace ulvox::finding {

namespace {

// Rounds down, so the native side is not told of more time than is left: 1999 microseconds become
// 1 ms, and 999 become 0. The callers therefore refuse or drop very short remainders before they
// convert them.
std::int64_t leaseMilliseconds(std::chrono::microseconds duration) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

// Works on its own copy of the binding, so the stored one stays free of entries meant for one call
// and still matches later echoes.
ValueMap withEntries(ValueMap binding, const ValueMap& extra) {
    for (const auto& [key, value] : extra) binding.set(key, value);
    return binding;
}

// An empty check and a check that throws both count as "no longer wanted". The caller gets a plain
// false and can end the work in its usual way.
bool leaseCheckHolds(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

}  // namespace

ValueMap FindingPresentation::fields() const {
    return ValueMap{{"title", title}, {"body", body}, {"stop", stop}, {"revoke", revoke}, {"rtl", rtl}};
}

// --- search ----------------------------------------------------------------

NativeFindingSearch::NativeFindingSearch(std::weak_ptr<FindingNativeHost> host,
                                         std::shared_ptr<FindingSearchWork> work, FindingPresentation presentation,
                                         FindingNativeCallback stop, FindingNativeCallback withdraw)
    : NativeFindingLease(host, Methods{"fenceSearch", "Finding search retirement unconfirmed", "closeSearch",
                                       "Finding search release unconfirmed"}),
      m_work(std::move(work)),
      m_presentation(std::move(presentation)),
      m_stop(std::move(stop)),
      m_withdraw(std::move(withdraw)) {
    // The base took a copy of the host pointer, so it can still be locked here. If the host is
    // already gone, the binding holds just the entries set below. The work parameter has been
    // moved from by now; read m_work instead.
    auto held = host.lock();
    m_binding = held ? held->binding() : ValueMap{};
    const FindingSearchLease& search = m_work->search();
    m_binding.set("token", m_work->token());
    m_binding.set("id", search.id());
    m_binding.set("key", m_work->permission().permission().fingerprint());
    m_binding.set("grant", search.grant());
    m_binding.set("revision", static_cast<std::int64_t>(search.revision()));
}

ValueMap NativeFindingSearch::binding() const { return m_binding; }

const std::string& NativeFindingSearch::peer() const { return m_work->permission().permission().peer(); }

// Binds with the identity token, the same one releaseOwn hands back. The two must stay a pair.
bool NativeFindingSearch::bind() { return m_work->bindNative(handle()); }

// A plain query: a false answer changes nothing here, unlike the ring's currentWith, which retires
// the ring.
bool NativeFindingSearch::current() {
    if (retired() || closed()) return false;
    auto held = hostIfAlive();
    return held && held->canSearch() && m_work->current();
}

// The first call starts the preparation and later ones share its result, including a failure, so a
// search that failed to prepare is not prepared again by this lease.
SharedResult<void> NativeFindingSearch::prepare() {
    if (!m_preparation) {
        m_preparation = SharedResult<void>::fromTask(leaseCall("prepareSearch", "prepared", true));
    }
    return *m_preparation;
}

// The method name is taken by value because the coroutine still needs it for the error text after
// the wait. The key stays a bare pointer, so callers must pass a string literal.
QCoro::Task<void> NativeFindingSearch::leaseCall(std::string method, const char* key, bool preparing) {
    auto self = shared_from_this();
    if (!current()) throw StateError(kFindingSearchRetired);
    const std::chrono::microseconds remaining = m_work->current() ? m_work->remaining() : std::chrono::microseconds{0};
    // Less than 1 ms would be sent as remainingMs 0. So 999 microseconds are refused, while 1500
    // go out as 1.
    if (remaining < std::chrono::milliseconds(1)) throw StateError(kFindingSearchRetired);
    // Read once before the wait. The work may move on to a higher number during the call, but the
    // reply is compared with the number that was really sent.
    const std::int64_t sequence = m_work->search().sequence();
    auto held = host();
    ValueMap arguments = m_binding;
    arguments.set("sequence", sequence);
    arguments.set("remainingMs", leaseMilliseconds(remaining));
    arguments.set("deadlineMs", held->deadline(remaining));
    if (preparing) arguments = withEntries(std::move(arguments), m_presentation.fields());
    // Set before the call goes out: if the call then fails, the native side may still have acted
    // on it, and the resource has to count as held.
    markNativeHeld();
    auto invocation = call(method, std::move(arguments));
    const Value reply = co_await invocation;
    const std::int64_t* echoed = reply["sequence"].integer();
    // A matching reply is not enough. If the search was retired during the wait, current() is
    // false and the confirmation is refused.
    if (!FindingNativeHost::echo(reply, m_binding, key) || echoed == nullptr || *echoed != sequence || !current()) {
        throw StateError("Finding search " + method + " unconfirmed");
    }
    m_confirmed = sequence;
}

SharedResult<void> NativeFindingSearch::renew() {
    if (!current()) return SharedResult<void>::failed(StateError(kFindingSearchRetired));
    auto self = std::static_pointer_cast<NativeFindingSearch>(shared_from_this());
    return m_renewal.run([self]() -> QCoro::Task<void> { return self->renewRun(); });
}

// Waits for the preparation first and starts it if nobody has, so a renewal does not overtake
// prepareSearch. A failed preparation fails the renewal as well.
QCoro::Task<void> NativeFindingSearch::renewRun() {
    auto self = shared_from_this();
    const SharedResult<void> preparation = prepare();
    co_await preparation;
    // Repeats until the confirmed number has caught up with the work. With 3 confirmed and the
    // work at 5, one call sends 5 and skips 4; if the work reaches 6 during that call, 5 is still
    // below 6 and another round follows. A search that has ended leaves the loop without an error,
    // but a failed call throws out of it.
    while (true) {
        auto held = host();
        if (retired() || closed() || !held->available() || !held->searchCapable() || !m_work->current() ||
            m_confirmed >= static_cast<std::int64_t>(m_work->search().sequence())) {
            co_return;
        }
        auto renewal = leaseCall("renewSearch", "renewed", false);
        co_await renewal;
    }
}

std::shared_ptr<NativeFindingUwb> NativeFindingSearch::ownUwb() const {
    auto held = hostIfAlive();
    if (!held) return nullptr;
    auto uwb = held->uwb();
    // The host's UWB resource may belong to another search, so its owner's token must match this
    // one before it is retired or closed from here.
    if (uwb && uwb->work()->owner().peerToken == m_work->token()) return uwb;
    return nullptr;
}

void NativeFindingSearch::retireOwn() {
    m_work->retire();
    if (auto uwb = ownUwb()) uwb->retire();
}

// A failed UWB close passes on and fails this step of the search's close. A failed renewal is
// swallowed, because its own callers already receive that failure.
QCoro::Task<void> NativeFindingSearch::awaitOwn() {
    if (auto uwb = ownUwb()) {
        const SharedResult<void> closing = uwb->close();
        co_await closing;
    }
    if (auto running = m_renewal.current()) co_await settled(*running);
}

void NativeFindingSearch::releaseOwn() { m_work->release(handle()); }

void NativeFindingSearch::vacate(FindingNativeHost& host) { host.vacate(this); }

// --- ring ------------------------------------------------------------------

NativeFindingRing::NativeFindingRing(std::weak_ptr<FindingNativeHost> host, std::shared_ptr<FindingRingWork> work,
                                     FindingPresentation presentation, FindingNativeCallback stop,
                                     FindingNativeCallback withdraw)
    : NativeFindingLease(host, Methods{"fenceRing", "Finding native retirement unconfirmed", "closeRing",
                                       "Finding native ring release unconfirmed"}),
      m_work(std::move(work)),
      m_presentation(std::move(presentation)),
      m_stop(std::move(stop)),
      m_withdraw(std::move(withdraw)) {
    auto held = host.lock();
    m_binding = held ? held->binding() : ValueMap{};
    const LocalFindingPermission& permission = m_work->permission();
    // The same token is the one currentWith uses to look the ring up on the host.
    m_binding.set("token", m_work->nativeToken());
    m_binding.set("id", m_work->control().id());
    m_binding.set("key", permission.fingerprint());
    m_binding.set("grant", permission.grant());
    m_binding.set("revision", static_cast<std::int64_t>(permission.revision()));
}

ValueMap NativeFindingRing::binding() const { return m_binding; }

const std::string& NativeFindingRing::peer() const { return m_work->permission().peer(); }

// Not a plain query: when a condition fails, the ring is marked retired for good, so a later check
// that would pass cannot revive it. The caller's check comes last and runs only when all the
// others hold.
bool NativeFindingRing::currentWith(const Check& check) {
    if (retired() || closed()) return false;
    auto held = hostIfAlive();
    if (!held || !held->available() || held->ring(m_work->nativeToken()).get() != this || !m_work->current() ||
        !leaseCheckHolds(check)) {
        markRetired();
    }
    // Reads the flags again rather than returning true, since the check is foreign code and may
    // itself have retired the ring.
    return !retired() && !closed();
}

// The check is asked twice, before the call and after the reply, so it is held by value for the
// whole wait. A ring that was withdrawn in between ends as unconfirmed even when the native side
// agreed.
QCoro::Task<void> NativeFindingRing::invokeRing(std::string method, ValueMap extra, Check check, const char* key) {
    auto self = shared_from_this();
    if (!currentWith(check)) throw StateError(kFindingNativeWorkRetired);
    markNativeHeld();
    auto invocation = call(method, withEntries(m_binding, extra));
    const Value reply = co_await invocation;
    if (!FindingNativeHost::echo(reply, m_binding, key) || !currentWith(check)) {
        throw StateError("Finding native " + method + " unconfirmed");
    }
}

// Only the check of the first call is used. Later callers share the first result and their own
// check is not run.
SharedResult<void> NativeFindingRing::prepare(Check check) {
    if (!m_preparation) {
        auto self = std::static_pointer_cast<NativeFindingRing>(shared_from_this());
        // The ring and the check are parameters, not captures: a coroutine copies its parameters
        // into its own frame, while captures live in the lambda object, which is gone before the
        // reply arrives.
        auto run = [](std::shared_ptr<NativeFindingRing> ring, Check check) -> QCoro::Task<void> {
            auto invocation = ring->invokeRing("prepareRing", ring->m_presentation.fields(), std::move(check),
                                               "prepared");
            co_await invocation;
            // Set only once the reply has been accepted; until then sound() refuses.
            ring->m_prepared = true;
        };
        m_preparation = SharedResult<void>::fromTask(run(self, std::move(check)));
    }
    return *m_preparation;
}

SharedResult<void> NativeFindingRing::sound(Check check) {
    // This refusal is not stored, so sound() may be called again after the preparation. Once
    // soundRing has been started, its result is kept, failure included.
    if (!m_prepared) return SharedResult<void>::failed(StateError(kFindingNativeSoundUnavailable));
    if (!m_sound) {
        // Asks for at most 120000 ms, that is two minutes, with a ramp of 1000 ms, one second.
        ValueMap extra{{"maximumMs", 120000}, {"rampMs", 1000}};
        m_sound = SharedResult<void>::fromTask(invokeRing("soundRing", std::move(extra), std::move(check), "started"));
    }
    return *m_sound;
}

void NativeFindingRing::vacate(FindingNativeHost& host) { host.vacate(this); }

// --- beacon ----------------------------------------------------------------

NativeFindingBeacon::NativeFindingBeacon(std::weak_ptr<FindingNativeHost> host, std::string title, std::string body,
                                         std::function<void()> retired, std::string token)
    : m_host(std::move(host)),
      m_title(std::move(title)),
      m_body(std::move(body)),
      m_retired(std::move(retired)),
      m_token(std::move(token)) {}

// Built on first use and then kept, so closeBeacon carries the same entries as prepareBeacon even
// if the host has gone in between.
ValueMap NativeFindingBeacon::binding() const {
    if (!m_binding) {
        auto held = m_host.lock();
        ValueMap binding = held ? held->binding() : ValueMap{};
        binding.set("token", m_token);
        m_binding = std::move(binding);
    }
    return *m_binding;
}

bool NativeFindingBeacon::current() const {
    auto held = m_host.lock();
    return m_prepared && !m_retiredFlag && !m_closed && held && held->available() && held->beacon().get() == this;
}

SharedResult<void> NativeFindingBeacon::prepare(std::function<bool()> check) {
    if (!m_preparation) m_preparation = SharedResult<void>::fromTask(prepareRun(std::move(check)));
    return *m_preparation;
}

// Calls the host directly and not through a lease, so nothing counts this call as pending;
// closeRun has to wait for it by itself. The strong host pointer is kept over the wait and can
// still be asked afterwards.
QCoro::Task<void> NativeFindingBeacon::prepareRun(std::function<bool()> check) {
    auto self = shared_from_this();
    auto held = m_host.lock();
    if (m_retiredFlag || !held || !held->available() || !leaseCheckHolds(check)) {
        throw StateError(kBeaconNoticePreparationWithdrawn);
    }
    const ValueMap binding = this->binding();
    ValueMap arguments = binding;
    arguments.set("title", m_title);
    arguments.set("body", m_body);
    auto invocation = held->invoke("prepareBeacon", std::move(arguments));
    const Value reply = co_await invocation;
    // Everything that may have changed during the wait is asked again. A notice retired meanwhile
    // is reported as not visible and m_prepared stays false.
    if (m_retiredFlag || !held->available() || !leaseCheckHolds(check) ||
        !FindingNativeHost::echo(reply, binding, "prepared")) {
        throw StateError(kBeaconNoticeNotVisible);
    }
    m_prepared = true;
}

void NativeFindingBeacon::retire() {
    if (m_retiredFlag) return;
    // Set before the callback runs, so a callback that calls retire() again returns at once and
    // the owner is told at most once.
    m_retiredFlag = true;
    try {
        if (m_retired) m_retired();
    } catch (...) {
        // A failing callback must not stop close(), which calls retire() first. Its error goes to
        // the host, or is dropped when the host is gone.
        if (auto held = m_host.lock()) held->report(std::current_exception());
    }
}

// Retires first, so a preparation still under way cannot make the notice current any more. After a
// failed close m_closed is still false, and another call tries again.
SharedResult<void> NativeFindingBeacon::close() {
    retire();
    if (m_closed) return SharedResult<void>::completed();
    auto self = shared_from_this();
    return m_closing.run([self]() -> QCoro::Task<void> { return self->closeRun(); });
}

QCoro::Task<void> NativeFindingBeacon::closeRun() {
    auto self = shared_from_this();
    // Without a preparation the native side was asked for nothing, so only the slot on the host is
    // given up.
    if (m_preparation) {
        // The failure is carried out of the handler because co_await is not allowed inside a catch
        // block, and the preparation has to be waited for in both cases.
        std::exception_ptr failure;
        try {
            auto held = m_host.lock();
            if (!held) throw StateError(kFindingNativeHostClosed);
            const ValueMap binding = this->binding();
            auto invocation = held->invoke("closeBeacon", binding);
            const Value reply = co_await invocation;
            if (!FindingNativeHost::echo(reply, binding, "closed")) throw StateError(kBeaconNoticeClosureUnconfirmed);
        } catch (...) {
            failure = std::current_exception();
        }
        // closeBeacon is sent without waiting for prepareBeacon, so the preparation may still be
        // running here. It must end before the notice is given up or the failure is passed on.
        co_await settled(*m_preparation);
        // Leaves before the slot is vacated: an unconfirmed close keeps the notice on the host for
        // the next attempt.
        if (failure) std::rethrow_exception(failure);
    }
    if (auto held = m_host.lock()) held->vacate(this);
    m_closed = true;
}

// --- feedback --------------------------------------------------------------

NativeFindingFeedback::NativeFindingFeedback(std::weak_ptr<FindingNativeHost> host,
                                             std::shared_ptr<FindingFeedbackWork> work, FindingNativeCallback retired)
    : NativeFindingLease(host, Methods{"fenceFeedback", "Finding feedback retirement unconfirmed", "closeFeedback",
                                       "Finding feedback release unconfirmed"}),
      m_work(std::move(work)),
      m_retiredCallback(std::move(retired)) {
    auto held = host.lock();
    m_binding = held ? held->binding() : ValueMap{};
    m_binding.set("token", m_work->token());
    m_binding.set("id", m_work->id());
    m_binding.set("key", m_work->key());
    m_binding.set("grant", m_work->grant());
    m_binding.set("revision", m_work->revision());
    // Sound and haptic are read once, here; every later call repeats these values as part of the
    // binding.
    m_binding.set("sound", m_work->sound());
    m_binding.set("haptic", m_work->haptic());
}

ValueMap NativeFindingFeedback::binding() const { return m_binding; }

bool NativeFindingFeedback::bind() {
    // The work keeps this callback, so it holds the lease weakly. A strong pointer would let the
    // work and the lease keep each other alive.
    std::weak_ptr<NativeFindingLease> weak = shared_from_this();
    return m_work->bindNative(handle(), [weak] {
        if (auto lease = weak.lock()) lease->retire();
    });
}

bool NativeFindingFeedback::current() {
    if (retired() || closed()) return false;
    auto held = hostIfAlive();
    return held && held->canFeedback() && m_work->current();
}

SharedResult<void> NativeFindingFeedback::update() {
    if (!current()) return SharedResult<void>::failed(StateError(kFindingFeedbackRetired));
    // Marks that there is something new before joining a run. Two calls during one native call
    // lead to a single further round, which sends the newest state.
    m_dirty = true;
    auto self = std::static_pointer_cast<NativeFindingFeedback>(shared_from_this());
    return m_updating.run([self]() -> QCoro::Task<void> { return self->updateLoop(); });
}

QCoro::Task<void> NativeFindingFeedback::updateLoop() {
    auto self = shared_from_this();
    try {
        while (true) {
            // Ending here is quiet: either nothing new has come in or the work is over. A host
            // that is gone makes host() throw instead, which retires the lease below.
            if (!m_dirty || retired() || closed() || !host()->canFeedback() || !m_work->current()) co_return;
            // Cleared before the snapshot is taken. If it were cleared after the call, an update
            // arriving during the wait would be lost.
            m_dirty = false;
            // Checked before counting up, so 4294967295 itself can still be sent and the round
            // after it fails.
            if (m_sequence == kLeaseSequenceEnd) throw StateError(kFindingFeedbackCounterExhausted);
            std::optional<FindingFeedbackWork::State> snapshot = m_work->snapshot();
            // With less than 2 ms left the state counts as none. A snapshot with 1999 microseconds
            // still leads to a call, but with remainingMs 0 and without band or deadline.
            if (snapshot && snapshot->remaining < std::chrono::milliseconds(2)) snapshot.reset();
            const std::int64_t sequence = ++m_sequence;
            if (!current()) throw StateError(kFindingFeedbackRetired);
            auto held = host();
            ValueMap arguments = m_binding;
            arguments.set("sequence", sequence);
            arguments.set("remainingMs", snapshot ? leaseMilliseconds(snapshot->remaining) : 0);
            if (snapshot) {
                arguments.set("band", static_cast<std::int64_t>(snapshot->band));
                arguments.set("deadlineMs", held->deadline(snapshot->remaining));
            }
            markNativeHeld();
            // Fixed before the call, because it chooses both the method and the reply key and the
            // two must match. The first confirmed call is the preparation, all later ones are
            // updates.
            const bool updating = m_prepared;
            auto invocation = call(updating ? "updateFeedback" : "prepareFeedback", std::move(arguments));
            const Value reply = co_await invocation;
            const std::int64_t* echoed = reply["sequence"].integer();
            if (!FindingNativeHost::echo(reply, m_binding, updating ? "updated" : "prepared") || echoed == nullptr ||
                *echoed != sequence) {
                throw StateError(kFindingFeedbackUpdateUnconfirmed);
            }
            m_prepared = true;
            m_bandSent = snapshot ? std::optional(snapshot->band) : std::nullopt;
            // Tells the callers of update() that the lease ended during their call. Without it the
            // loop would end quietly and look like a success.
            if (!current()) throw StateError(kFindingFeedbackRetiredAfterIo);
        }
    } catch (...) {
        const auto failure = std::current_exception();
        // One failed round ends the feedback for good. It has to be retire() and not a wait for
        // close(): a close waits in awaitOwn for this very run.
        retire();
        std::rethrow_exception(failure);
    }
}

void NativeFindingFeedback::retireOwn() { m_work->retire(); }

QCoro::Task<void> NativeFindingFeedback::awaitOwn() {
    if (auto running = m_updating.current()) co_await settled(*running);
}

void NativeFindingFeedback::releaseOwn() { m_work->release(handle()); }

void NativeFindingFeedback::vacate(FindingNativeHost& host) { host.vacate(this); }

// --- point capture ---------------------------------------------------------

NativeFindingPointCapture::NativeFindingPointCapture(std::weak_ptr<FindingNativeHost> host,
                                                     std::shared_ptr<FindingPointCaptureWork> work,
                                                     FindingNativeCallback retired)
    : NativeFindingLease(host, Methods{"fencePoint", "Local point retirement unconfirmed", "closePoint",
                                       "Local point release unconfirmed"}),
      m_work(std::move(work)),
      m_retiredCallback(std::move(retired)) {
    auto held = host.lock();
    m_binding = held ? held->binding() : ValueMap{};
    m_binding.set("purpose", "localPoint");
    m_binding.set("token", m_work->token());
    m_binding.set("id", m_work->id());
}

ValueMap NativeFindingPointCapture::binding() const { return m_binding; }

bool NativeFindingPointCapture::bind() {
    std::weak_ptr<NativeFindingLease> weak = shared_from_this();
    return m_work->bindNative(handle(), [weak] {
        if (auto lease = weak.lock()) lease->retire();
    });
}

bool NativeFindingPointCapture::current() {
    if (retired() || closed()) return false;
    auto held = hostIfAlive();
    return held && held->canCapturePoint() && m_work->current();
}

ValueMap NativeFindingPointCapture::lease(std::int64_t sequence) {
    // Less than 2 ms is refused, so remainingMs is at least 2 here: 2500 microseconds are sent as
    // 2, while 1999 throw.
    const std::chrono::microseconds remaining = m_work->remaining();
    if (!current() || remaining < std::chrono::milliseconds(2)) throw StateError(kLocalPointCaptureRetired);
    ValueMap arguments = m_binding;
    arguments.set("sequence", sequence);
    arguments.set("remainingMs", leaseMilliseconds(remaining));
    arguments.set("deadlineMs", host()->deadline(remaining));
    return arguments;
}

SharedResult<SharedLocation> NativeFindingPointCapture::capture() {
    // One lease captures once. Later callers get the same location or the same failure.
    if (!m_capture) m_capture = SharedResult<SharedLocation>::fromTask(captureRun());
    return *m_capture;
}

QCoro::Task<SharedLocation> NativeFindingPointCapture::captureRun() {
    auto self = shared_from_this();
    try {
        // Number 0 belongs to the capture itself; renewals count from 1. The entries are built
        // before the lease is marked as held, so a refusal here leaves it untouched by the native
        // side.
        ValueMap arguments = lease(0);
        markNativeHeld();
        auto invocation = call("capturePoint", std::move(arguments));
        const Value reply = co_await invocation;
        const std::int64_t* requestSequence = reply["requestSequence"].integer();
        // The reply must also say that the native side has closed the capture. Only then may the
        // lease be released below without a closePoint call; otherwise it stays marked as held.
        if (!FindingNativeHost::echo(reply, m_binding, "captured") || !reply["closed"].isTrue() ||
            requestSequence == nullptr || *requestSequence != 0) {
            throw StateError(kLocalPointTransferUnconfirmed);
        }
        // Set before the wait below, so that a renewal asked for from now on completes without a
        // call.
        m_finished = true;
        clearNativeHeld();
        const std::optional<SharedLocation> fix = SharedLocation::tryParse(reply["fix"]);
        // A renewal may still be under way. It is waited for so that no call for this lease is
        // open when its slot is vacated; its failure no longer matters.
        if (auto running = m_renewal.current()) co_await settled(*running);
        // Must be read before the release, which marks the lease closed and so makes current()
        // false.
        const bool stillCurrent = current();
        releaseWithoutCall();
        // Judged only after the release, so a fix that cannot be parsed or comes too late still
        // frees the work and the slot.
        if (!fix || !stillCurrent) throw StateError(kLocalPointTransferRetired);
        co_return *fix;
    } catch (...) {
        const auto failure = std::current_exception();
        // As in the feedback loop, only retire() fits here: a close would wait for this capture to
        // end.
        retire();
        std::rethrow_exception(failure);
    }
}

void NativeFindingPointCapture::releaseWithoutCall() {
    if (closed()) return;
    markClosed();
    clearNativeHeld();
    try {
        // An error from the work is reported and not thrown, so the slot on the host is vacated in
        // any case.
        m_work->release(handle());
    } catch (...) {
        if (auto held = hostIfAlive()) held->report(std::current_exception());
    }
    if (auto held = hostIfAlive()) held->vacate(this);
}

SharedResult<void> NativeFindingPointCapture::renew() {
    // Once the capture is finished there is nothing left to extend, which counts as success.
    // Before the capture call has gone out, the lease is not held yet and the renewal fails.
    if (m_finished || closed()) return SharedResult<void>::completed();
    if (!current() || !nativeHeld() || m_sequence >= kLeaseSequenceEnd) {
        return SharedResult<void>::failed(StateError(kLocalPointRenewalUnavailable));
    }
    auto self = std::static_pointer_cast<NativeFindingPointCapture>(shared_from_this());
    return m_renewal.run([self]() -> QCoro::Task<void> { return self->renewRun(); });
}

QCoro::Task<void> NativeFindingPointCapture::renewRun() {
    auto self = shared_from_this();
    if (m_finished || closed()) co_return;
    // Counted up before the call, so a renewal that fails has used its number and the next one
    // sends a higher one.
    const std::int64_t sequence = ++m_sequence;
    auto invocation = call("renewPoint", lease(sequence));
    const Value reply = co_await invocation;
    const std::int64_t* echoed = reply["sequence"].integer();
    if (!FindingNativeHost::echo(reply, m_binding, "renewed") || echoed == nullptr || *echoed != sequence) {
        throw StateError(kLocalPointRenewalUnconfirmed);
    }
}

void NativeFindingPointCapture::retireOwn() { m_work->retire(); }

QCoro::Task<void> NativeFindingPointCapture::awaitOwn() {
    if (m_capture) {
        // settled() takes results without a value, so the location's result is awaited here
        // directly. Its failure is dropped, since the callers of capture() receive it.
        try {
            co_await *m_capture;
        } catch (...) {
        }
    }
    if (auto running = m_renewal.current()) co_await settled(*running);
}

void NativeFindingPointCapture::releaseOwn() {
    // Cleared first, so the lease no longer counts as held even if releasing the work throws.
    clearNativeHeld();
    m_work->release(handle());
}

void NativeFindingPointCapture::vacate(FindingNativeHost& host) { host.vacate(this); }

}  // namespace ulvox::finding
