/*
 * Binds one account to the native finding side over a method channel and decides which native work
 * may be reserved. Initialisation registers a call handler and claims the native side; the claim
 * reply, like later state replies, first passes through the withdrawal journal and then sets the
 * clock and the capability flags. The reservation methods test those flags together with the
 * storage lock and hand out leases, which native calls, a lost capability or closing can retire. A
 * reply or incoming call counts only when it carries this host's token and account. A lease keeps
 * its slot until it is vacated, so a retired lease can still block a new one.
 */
#include "ulvoxen_app/finding/native/finding_native_host.h"

#include <QElapsedTimer>

#include <algorithm>
#include <utility>

#include "ulvox_async/rendezvous.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/finding/finding_work_records.h"
#include "ulvoxen_app/finding/native/finding_native_leases.h"
#include "ulvoxen_app/finding/native/finding_native_lost.h"
#include "ulvoxen_app/finding/native/finding_native_uwb.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/storage/files/storage_ownership.h"

namespace ulvox::finding {

namespace {

// One host per channel per PlatformChannels instance, held weakly.
std::map<const PlatformChannels*, std::map<std::string, std::weak_ptr<FindingNativeHost>>>& engines() {
    // The key is a plain address, so unregister erases an emptied inner map instead of leaving an
    // entry that a later object at the same address would meet. The table has no lock of its own,
    // so hosts have to claim and unregister on one thread.
    static std::map<const PlatformChannels*, std::map<std::string, std::weak_ptr<FindingNativeHost>>> table;
    return table;
}

// Accepts exactly 64 lowercase hexadecimal digits. Uppercase is refused, so one account has one
// spelling and the plain string comparisons in receive and the reservations are enough.
bool hostHex64(const std::string& text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool stateFlag(const Value& state, const char* key) { return state[key].isTrue(); }

// The posted lambda holds a copy of the shared result, so completing it resumes this coroutine.
// Whoever awaits this continues only after the event loop has come round, when the stack that
// started the wait has unwound.
QCoro::Task<void> nextTurn() {
    SharedResult<void> turn;
    detail::postToEventLoop([turn] { turn.complete(); });
    co_await turn;
}

}  // namespace

// A host has to be owned by a shared_ptr: its coroutines call shared_from_this to stay alive while
// suspended, and its leases receive weak_from_this.
std::shared_ptr<FindingNativeHost> FindingNativeHost::create(PlatformChannels& channels, std::string account,
                                                             FindingErrorSink report,
                                                             std::shared_ptr<StorageOwnership> ownership,
                                                             Options options) {
    return std::shared_ptr<FindingNativeHost>(new FindingNativeHost(channels, std::move(account), std::move(report),
                                                                    std::move(ownership), std::move(options)));
}

FindingNativeHost::FindingNativeHost(PlatformChannels& channels, std::string account, FindingErrorSink report,
                                     std::shared_ptr<StorageOwnership> ownership, Options options)
    : m_channels(&channels),
      m_account(std::move(account)),
      m_ownership(std::move(ownership)),
      m_report(std::move(report)),
      m_platformSupported(options.platformSupported),
      m_stopwatch(std::move(options.stopwatch)),
      m_newToken(options.newToken ? std::move(options.newToken) : std::function<std::string()>(&ulvox::newToken)) {
    // Throws before any channel is touched, so a refused host leaves nothing to undo.
    if (!hostHex64(m_account) || !profileHeld()) throw StateError(kFindingProfileOwnershipUnavailable);
    if (!m_stopwatch) {
        // The timer sits in a shared_ptr because std::function needs a copyable callable, and
        // copies must share one starting point. Nanoseconds become whole microseconds: 1,500,900
        // ns reads as 1500.
        auto timer = std::make_shared<QElapsedTimer>();
        timer->start();
        m_stopwatch = [timer] { return static_cast<std::int64_t>(timer->nsecsElapsed() / 1000); };
    }
    // The token marks this instance in every binding. A native call meant for an earlier host of
    // the same account carries another token and is dropped by receive.
    m_hostToken = m_newToken();
}

// By now the weak table entry for this host has expired, which is why unregister also accepts an
// entry that no longer locks.
FindingNativeHost::~FindingNativeHost() { unregister(); }

// A missing owner or a lock test that throws counts as not held, so the capability getters built
// on this answer false instead of throwing.
bool FindingNativeHost::profileHeld() const {
    try {
        return m_ownership && m_ownership->holdsLock();
    } catch (...) {
        return false;
    }
}

// --- derived state ---------------------------------------------------------

bool FindingNativeHost::available() const { return m_ready && !m_closed && !m_failed && profileHeld(); }

// Feedback and point capture do not ask for m_ready. A pending withdrawal clears m_ready and so
// stops searches and lost mode, but leaves these two usable as long as their own capability flag
// holds.
bool FindingNativeHost::canFeedback() const {
    return m_feedbackCapable && m_registered && m_claimed && !m_closed && !m_failed && profileHeld();
}

bool FindingNativeHost::canCapturePoint() const {
    return m_pointCapable && m_registered && m_claimed && !m_closed && !m_failed && profileHeld();
}

bool FindingNativeHost::canLost() const { return available() && m_lostCapable; }

bool FindingNativeHost::canSearch() const { return available() && m_searchCapable; }

// False during the whole of a configureUwb run, even when the native side has already confirmed
// the setting. The revision must be known because reserveUwb compares it with the one the work was
// made for.
bool FindingNativeHost::canUwb() const {
    return !m_configuring && m_nativeCanUwb && m_uwbEnabled && !m_closed && !m_failed && m_registered && m_claimed &&
           profileHeld() && m_uwbRevision.has_value();
}

// Needs the hardware but not the enabled setting, a valid clock or m_ready, so permission can be
// requested while UWB itself is still unusable.
bool FindingNativeHost::canRequestUwbPermission() const {
    return m_nativeCanRequestUwbPermission && m_uwbHardware && !m_failed && m_registered && m_claimed && !m_closed &&
           profileHeld();
}

// Weaker than canLost, which needs m_ready. With the journal settled and lost mode reported but
// the native ready flag still false, this is true while canLost is false.
bool FindingNativeHost::canPrepareLost() const {
    return m_lostCapable && m_registered && m_claimed && !m_closed && !m_failed && profileHeld() &&
           revocationJournalAvailable();
}

bool FindingNativeHost::canPrepareSearch() const {
    return m_platformSupported && m_searchCapable && m_registered && m_claimed && !m_closed && !m_failed &&
           profileHeld() && revocationJournalAvailable();
}

bool FindingNativeHost::revocationJournalAvailable() const { return revocationsReady() && !m_closed && !m_failed; }

// Settled means that a well-formed journal was read, its store is ready, nothing waits and no
// error is kept. One pending entry is enough to make this false, and with it m_ready at the next
// evaluation.
bool FindingNativeHost::revocationsReady() const {
    return m_journalObserved && m_revocationStoreReady && m_pendingRevocations.empty() && !m_journalError;
}

// --- binding, echo, clock --------------------------------------------------

ValueMap FindingNativeHost::binding() const { return ValueMap{{"host", m_hostToken}, {"account", m_account}}; }

// A reply counts only with version 1, a true flag under the given key and every binding entry
// repeated with an equal value; other entries are ignored. For the binding host H and account A, a
// reply with observed true but host G fails, so an answer for another host cannot change state
// here.
bool FindingNativeHost::echo(const Value& reply, const ValueMap& binding, const char* key) {
    const ValueMap* map = reply.map();
    if (map == nullptr) return false;
    const std::int64_t* version = map->get("version").integer();
    if (version == nullptr || *version != 1 || !map->get(key).isTrue()) return false;
    for (const auto& [name, value] : binding) {
        const std::string* text = name.text();
        if (text == nullptr) return false;
        const Value* echoed = map->find(std::string_view(*text));
        if (echoed == nullptr || !(*echoed == value)) return false;
    }
    return true;
}

std::int64_t FindingNativeHost::elapsedNow() const { return m_stopwatch(); }

// Turns a remaining time into a point on the native millisecond clock: the last native reading,
// plus the time passed here since then, plus the remainder.
std::int64_t FindingNativeHost::deadline(std::chrono::microseconds remaining) const {
    const std::int64_t now = elapsedNow();
    // Without a native reading, or when the local stopwatch stands before the moment of that
    // reading, no conversion is possible.
    if (!m_clockMs || now < m_clockObservedAt) throw StateError(kFindingNativeClockUnavailable);
    // Both divisions drop fractions and one more millisecond is taken off, so rounding never moves
    // the deadline later. With a reading of 5000 ms taken at 1,000,000 us, now 1,250,400 us and 20
    // s remaining, the offset is 250 + 20000 - 1 = 20249 and the result 25249.
    const std::int64_t offset = (now - m_clockObservedAt) / 1000 + remaining.count() / 1000 - 1;
    // Under a millisecond left right after a reading gives 0 + 0 - 1, which is refused. The upper
    // bound is tested by subtraction so that the sum in the return cannot overflow.
    if (offset < 0 || offset > kMaximum - *m_clockMs) throw StateError(kFindingNativeDeadlineUnavailable);
    return *m_clockMs + offset;
}

// Returns whether deadlines can be computed from this reply. A missing or out-of-range reading
// only clears the stored one, and a later good reading restores it; the upper limit leaves
// kClockMargin of room for offsets.
bool FindingNativeHost::observeClock(const Value& state) {
    const std::int64_t* clock = state["clockMs"].integer();
    if (m_clockBroken || clock == nullptr || *clock < 0 || *clock > kMaximum - kClockMargin) {
        m_clockMs.reset();
        return false;
    }
    // Equal readings are accepted and move the local observation time forward. After 5000, another
    // 5000 is fine, but 4999 falls through to the code below.
    if (!m_clockMs || *clock >= *m_clockMs) {
        m_clockMs = *clock;
        m_clockObservedAt = elapsedNow();
        return true;
    }
    // A native clock that ran backwards stays refused for this host, because deadlines already
    // worked out from the higher reading no longer fit it. Each later call then ends in the first
    // branch.
    m_clockBroken = true;
    m_clockMs.reset();
    return false;
}

// Passing null, or something that is not a map, turns all UWB flags off and forgets the revision.
// A missing or negative revision also switches off m_uwbEnabled, whatever the reply says about it.
void FindingNativeHost::observeUwbState(const Value* state, bool clockValid) {
    const bool isMap = state != nullptr && state->isMap();
    const Value& values = isMap ? *state : Value::null();
    const std::int64_t* revision = values["uwbRevision"].integer();
    const bool validRevision = revision != nullptr && *revision >= 0;
    m_nativeCanRequestUwbPermission = stateFlag(values, "canRequestUwbPermission");
    // A map that does not mention canFence keeps the earlier value. This matters for the reply to
    // configureUwb, which also comes through here; without the test, such a reply would switch UWB
    // off.
    if (!isMap || state->map()->contains("canFence")) m_canFence = stateFlag(values, "canFence");
    m_uwbHardware = stateFlag(values, "uwbHardware");
    m_uwbEnabled = validRevision && stateFlag(values, "uwbEnabled");
    m_uwbRevision = validRevision ? std::optional(*revision) : std::nullopt;
    m_nativeCanUwb = clockValid && m_uwbHardware && m_uwbEnabled && stateFlag(values, "canUwb") && m_canFence;
}

// Exceptions from the sink are swallowed, so this can be called inside a catch block without
// replacing the failure being handled or breaking off a clean-up loop.
void FindingNativeHost::report(std::exception_ptr error) const {
    try {
        if (m_report) m_report(std::move(error));
    } catch (...) {
    }
}

// Parameters are taken by value so that the coroutine frame owns them across the wait. The closed
// and claimed flags are not tested here: callers do that where it matters, and a lease can still
// reach the native side while the host is closing.
QCoro::Task<Value> FindingNativeHost::invoke(std::string method, ValueMap arguments) {
    MethodChannel channel(*m_channels, kFindingChannel);
    auto call = channel.invokeMethod(std::move(method), Value(std::move(arguments)));
    Value reply = co_await call;
    co_return reply;
}

// --- claim and state -------------------------------------------------------

void FindingNativeHost::bindNativeWithdrawals(FindingWithdrawalHandler handler) {
    // The handler has to be bound before initialize, since the claim reply may already list
    // withdrawals and draining them without a handler fails. m_initializing is never cleared, so
    // binding stays shut after the first initialization, even a finished one.
    if (m_registered || m_initializing || m_withdrawalHandler) {
        throw StateError(kFindingWithdrawalCallbackAlreadyBound);
    }
    m_withdrawalHandler = std::move(handler);
}

// Runs once. The result is kept, so later and concurrent callers get the first outcome, including
// a failure; refresh is the way to read the state again.
SharedResult<bool> FindingNativeHost::initialize() {
    if (m_initializing) return *m_initializing;
    if (m_closed || m_failed) return SharedResult<bool>::completed(false);
    m_initializing = SharedResult<bool>::fromTask(runInitialize());
    return *m_initializing;
}

QCoro::Task<bool> FindingNativeHost::runInitialize() {
    auto self = shared_from_this();
    if (!m_platformSupported || m_closed || !profileHeld()) co_return false;
    auto& table = engines()[m_channels];
    auto found = table.find(kFindingChannel);
    // Thrown before m_registered is set, so when this host is destroyed its unregister leaves the
    // live owner's handler alone. An expired entry is simply overwritten.
    if (found != table.end() && !found->second.expired()) throw StateError(kFindingEngineAlreadyOwned);
    table[kFindingChannel] = weak_from_this();
    m_registered = true;
    // The handler captures a weak pointer, so the channel does not keep the host alive. Captures
    // belong to the closure and not to the coroutine frame, so weak is read once before the first
    // await; from then on the local host pointer keeps the object in place.
    std::weak_ptr<FindingNativeHost> weak = weak_from_this();
    MethodChannel(*m_channels, kFindingChannel)
        .setMethodCallHandler([weak](std::string method, Value arguments) -> QCoro::Task<Value> {
            auto host = weak.lock();
            if (!host) co_return Value();
            auto handled = host->receive(std::move(method), std::move(arguments));
            Value answer = co_await handled;
            co_return answer;
        });
    m_claimed = true;
    ValueMap arguments = binding();
    arguments.set("version", 1);
    Value reply;
    try {
        auto claim = invoke("claim", std::move(arguments));
        reply = co_await claim;
    } catch (const MissingPluginException&) {
        // With no native side present the answer is false and not an error. The registration is
        // undone so that the channel entry does not block another host.
        m_claimed = false;
        unregister();
        co_return false;
    }
    if (!echo(reply, binding(), "claimed")) throw StateError(kFindingNativeClaimUnconfirmed);
    if (m_closed || !profileHeld()) co_return false;
    // The journal comes first because m_ready depends on its outcome. If withdrawals had to be
    // drained, the state returned is a newer reply than the claim, and the flags below must come
    // from that one.
    auto processing = processRevocations(reply);
    const Value state = co_await processing;
    m_ready = stateFlag(state, "ready") && stateFlag(state, "canFence") && revocationsReady();
    // The clock has to be observed before the flags that use its result. m_ready does not depend
    // on it, but lost mode, search, point capture and feedback are all off without a valid
    // reading.
    const bool clockValid = observeClock(state);
    observeUwbState(&state, clockValid);
    m_lostCapable = stateFlag(state, "canLost") && clockValid;
    m_searchCapable = stateFlag(state, "canSearch") && stateFlag(state, "canFence") && clockValid;
    m_pointCapable = stateFlag(state, "canCapturePoint") && stateFlag(state, "canFence") && clockValid;
    m_feedbackCapable = stateFlag(state, "canFeedback") && stateFlag(state, "canFence") && clockValid;
    co_return m_ready;
}

// Can be called repeatedly, as close and the destructor both do. The handler and entry are removed
// only if the entry is this host's own or has expired, so a live host registered under the same
// channel keeps its handler.
void FindingNativeHost::unregister() {
    if (m_registered) {
        auto& table = engines();
        auto engine = table.find(m_channels);
        if (engine != table.end()) {
            auto found = engine->second.find(kFindingChannel);
            if (found != engine->second.end()) {
                auto held = found->second.lock();
                if (!held || held.get() == this) {
                    MethodChannel(*m_channels, kFindingChannel).setMethodCallHandler({});
                    engine->second.erase(found);
                }
            }
            if (engine->second.empty()) table.erase(engine);
        }
    }
    m_registered = false;
}

SharedResult<bool> FindingNativeHost::refresh() {
    if (m_closed || m_failed || !m_claimed || !m_registered) return SharedResult<bool>::completed(false);
    // Callers that arrive during a run share its result, so only one refresh at a time rewrites
    // the flags.
    if (m_refreshing) return *m_refreshing;
    auto self = shared_from_this();
    SharedResult<bool> result;
    m_refreshing = result;
    // Everything the coroutine needs is passed as a parameter, not captured: the local closure is
    // gone once refresh returns, while the coroutine may still be suspended.
    auto run = [](std::shared_ptr<FindingNativeHost> host, SharedResult<bool> result) -> QCoro::Task<void> {
        std::exception_ptr failure;
        bool ready = false;
        try {
            auto refreshing = host->runRefresh();
            ready = co_await refreshing;
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared before the result completes, so a waiter that calls refresh again starts a new
        // read instead of receiving the finished one.
        if (host->m_refreshing && host->m_refreshing->sameAs(result)) host->m_refreshing.reset();
        if (failure) {
            result.fail(failure);
        } else {
            result.complete(ready);
        }
    };
    run(self, result);
    return result;
}

QCoro::Task<bool> FindingNativeHost::runRefresh() {
    auto self = shared_from_this();
    // canUwb turns false for the time of the read and comes back only through observeUwbState,
    // while the other capabilities keep their old values until the reply is in.
    m_nativeCanUwb = false;
    std::exception_ptr failure;
    // These start as false and are stored together after the try block. A read that fails or is
    // not echoed thus switches the capabilities off instead of leaving old ones standing.
    bool ready = false;
    bool feedback = false;
    bool point = false;
    bool lost = false;
    try {
        auto call = invoke("state", binding());
        const Value reply = co_await call;
        auto processing = processRevocations(reply);
        const Value state = co_await processing;
        // When the journal failed, processRevocations hands back the reply it was given, so the
        // echo is tested here again before its flags are believed.
        const bool observed = echo(state, binding(), "observed") && !m_closed && profileHeld();
        const bool clockValid = observed && observeClock(state);
        observeUwbState(observed ? &state : nullptr, clockValid);
        if (observed) {
            lost = stateFlag(state, "canLost") && clockValid;
            point = stateFlag(state, "canCapturePoint") && stateFlag(state, "canFence") && clockValid;
            ready = stateFlag(state, "ready") && stateFlag(state, "canFence") && revocationsReady() && !m_closed && profileHeld();
            m_searchCapable = stateFlag(state, "canSearch") && stateFlag(state, "canFence") && clockValid;
            feedback = stateFlag(state, "canFeedback") && stateFlag(state, "canFence") && clockValid && !m_closed &&
                       profileHeld();
        } else {
            m_searchCapable = false;
        }
    } catch (...) {
        failure = std::current_exception();
        m_searchCapable = false;
    }
    m_ready = ready;
    m_feedbackCapable = feedback;
    m_pointCapable = point;
    m_lostCapable = lost;
    // fenceLeases reads the flags just stored, so it must run after them. It also runs after a
    // failed read, and only then is the failure passed on; otherwise leases would outlive the
    // capability they rest on.
    auto fencing = fenceLeases();
    co_await fencing;
    if (failure) std::rethrow_exception(failure);
    co_return ready;
}

// Retires the leases that the current flags no longer support. A failing retire of the lost or UWB
// lease is reported and not thrown, so the leases after it are still reached.
QCoro::Task<void> FindingNativeHost::fenceLeases() {
    auto self = shared_from_this();
    if (m_uwbPermission && !canRequestUwbPermission()) m_uwbPermission->retire();
    if (m_lost && (!available() || !m_lostCapable)) {
        try {
            m_lost->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    // A changed option revision ends the lease even if UWB is still usable: work made under
    // revision 3 is retired once the native side reports 4.
    if (m_uwb && (!canUwb() || m_uwb->work()->owner().optionRevision != m_uwbRevision)) {
        try {
            m_uwb->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    // Both leases are retired before the first callback is awaited, so neither counts as live
    // while the other's callback runs. The retired test keeps a later refresh from running the
    // callback a second time.
    std::vector<FindingNativeCallback> callbacks;
    if (!m_pointCapable && m_pointCapture && !m_pointCapture->retired()) {
        auto capture = m_pointCapture;
        capture->retire();
        callbacks.push_back(capture->retiredCallback());
    }
    if (!m_feedbackCapable && m_feedback && !m_feedback->retired()) {
        auto feedback = m_feedback;
        feedback->retire();
        callbacks.push_back(feedback->retiredCallback());
    }
    for (const auto& callback : callbacks) {
        try {
            if (callback) {
                auto running = callback();
                co_await running;
            }
        } catch (...) {
            report(std::current_exception());
        }
    }
    if (!m_ready) {
        if (m_beacon) m_beacon->retire();
        // Iterates over a copy, because other code can run during the await and vacate a ring,
        // which would invalidate an iterator into m_rings. The copy also keeps each ring alive
        // until its stop callback has finished.
        const auto rings = m_rings;
        for (const auto& [token, ring] : rings) {
            if (ring->retired()) continue;
            ring->retireQuietly();
            if (ring->stopCallback()) {
                auto stopping = ring->stopCallback()();
                co_await stopping;
            }
        }
    }
    if (!m_ready || !m_searchCapable) {
        const auto searches = m_searches;
        for (const auto& [token, search] : searches) {
            search->retire();
            if (search->stopCallback()) {
                auto stopping = search->stopCallback()();
                co_await stopping;
            }
        }
    }
}

// Switches run strictly one after another, and the running UWB lease is retired before the first
// of them reaches the native side. Each caller gets the result of its own switch.
SharedResult<bool> FindingNativeHost::configureUwb(bool enabled) {
    if (m_uwb) {
        try {
            m_uwb->retire();
        } catch (...) {
            report(std::current_exception());
        }
    }
    m_nativeCanUwb = false;
    // Copied before m_configuring is replaced, which builds a chain. With calls for true and then
    // false, the second waits for the first, and the first does not clear m_configuring on
    // finishing because it no longer matches.
    const std::optional<SharedResult<bool>> previous = m_configuring;
    SharedResult<bool> result;
    m_configuring = result;
    auto run = [](std::shared_ptr<FindingNativeHost> host, std::optional<SharedResult<bool>> previous, bool enabled,
                  SharedResult<bool> result) -> QCoro::Task<void> {
        if (previous) {
            try {
                // A failure of the earlier switch belongs to its own callers; here it only marks
                // the moment when this one may start.
                co_await *previous;
            } catch (...) {
            }
        }
        std::exception_ptr failure;
        bool outcome = false;
        try {
            auto configuring = host->runConfigure(enabled);
            outcome = co_await configuring;
        } catch (...) {
            failure = std::current_exception();
        }
        // Cleared only by the latest switch: until then canUwb stays false.
        if (host->m_configuring && host->m_configuring->sameAs(result)) host->m_configuring.reset();
        if (failure) {
            result.fail(failure);
        } else {
            result.complete(outcome);
        }
    };
    run(shared_from_this(), previous, enabled, result);
    return result;
}

// Yields false if the host cannot act or the setting did not take effect, and throws if the reply
// does not confirm the requested setting.
QCoro::Task<bool> FindingNativeHost::runConfigure(bool enabled) {
    auto self = shared_from_this();
    if (m_closed || m_failed || !m_claimed || !m_registered || !profileHeld()) co_return false;
    m_nativeCanUwb = false;
    ValueMap arguments = binding();
    arguments.set("enabled", enabled);
    auto call = invoke("configureUwb", std::move(arguments));
    const Value reply = co_await call;
    const bool* reported = reply["uwbEnabled"].boolean();
    if (!echo(reply, binding(), "configured") || reported == nullptr || *reported != enabled) {
        throw StateError(kFindingUwbSettingUnconfirmed);
    }
    // No clock reading is taken from this reply, so the validity found by the last observeClock is
    // used.
    observeUwbState(&reply, m_clockMs.has_value() && !m_clockBroken);
    if (m_closed || m_failed || !profileHeld()) co_return false;
    // Switching off needs only a known revision, while switching on also needs the native side to
    // be able to range. The fields are tested directly because canUwb is still false here:
    // m_configuring is cleared only after this returns.
    co_return m_uwbRevision.has_value() && (!enabled || (m_nativeCanUwb && m_uwbEnabled));
}

QCoro::Task<FindingBeaconClock> FindingNativeHost::readBeaconClock() {
    auto self = shared_from_this();
    // Tested before the call and again after it, since the host can be closed or lose the storage
    // lock during the wait; a reading obtained that way is thrown away.
    const auto owner = [this] { return m_registered && m_claimed && !m_closed && !m_failed && profileHeld(); };
    if (!owner()) throw StateError(kBeaconClockOwnerUnavailable);
    auto call = invoke("beaconClock", binding());
    const Value reply = co_await call;
    if (!owner() || !echo(reply, binding(), "observed")) throw StateError(kBeaconClockOwnerChanged);
    const std::int64_t* boot = reply["boot"].integer();
    const std::int64_t* elapsed = reply["elapsedMs"].integer();
    // The upper limit leaves kBeaconMargin of room below kMaximum, so adding up to that margin to
    // the elapsed time cannot pass it.
    if (boot == nullptr || *boot < 0 || elapsed == nullptr || *elapsed < 0 || *elapsed > kMaximum - kBeaconMargin) {
        throw StateError(kBeaconClockUnavailable);
    }
    co_return FindingBeaconClock{*boot, *elapsed};
}

// --- native calls ----------------------------------------------------------

QCoro::Task<void> FindingNativeHost::runCallbacks(std::vector<FindingNativeCallback> callbacks, bool reportFailures) {
    // Works through the list in order, where receive puts the stop callback first and the
    // withdrawal, if there is one, second. The wait for the next turn means that they start after
    // the native call that caused them has unwound.
    auto self = shared_from_this();
    co_await nextTurn();
    std::exception_ptr kept;
    for (std::size_t index = 0; index < callbacks.size(); ++index) {
        if (!callbacks[index]) continue;
        try {
            auto running = callbacks[index]();
            co_await running;
        } catch (...) {
            if (reportFailures) report(std::current_exception());
            // The stop callback's failure is passed on after the withdrawal ran.
            if (index == 0 && callbacks.size() > 1) {
                kept = std::current_exception();
                continue;
            }
            throw;
        }
    }
    if (kept) std::rethrow_exception(kept);
}

// Entry point for calls from the native side. Calls for another account or host token, and unknown
// method names, get the same empty answer as handled ones, without an error. Leases are retired
// here first and their callbacks awaited at the end.
QCoro::Task<Value> FindingNativeHost::receive(std::string method, Value arguments) {
    auto self = shared_from_this();
    static const std::vector<std::string> known{"stop",          "ended",         "revoke",       "searchStop",
                                                "searchEnded",   "searchRevoke",  "feedbackStop", "feedbackEnded",
                                                "navigationFix", "navigationEnded", "pointEnded", "lostStop",
                                                "lostEnded",     "beaconEnded",   "uwbReading",   "uwbEnded",
                                                "revocations"};
    const std::string* account = arguments["account"].text();
    const std::string* host = arguments["host"].text();
    if (!arguments.isMap() || account == nullptr || *account != m_account || host == nullptr ||
        *host != m_hostToken) {
        co_return Value();
    }
    if (std::find(known.begin(), known.end(), method) == known.end()) co_return Value();
    // Unlike echo, this asks for no version or flag: the call only has to carry each entry of the
    // lease's binding with an equal value, so an event for an earlier lease does not touch the
    // present one.
    const auto matches = [&arguments](const ValueMap& binding) {
        for (const auto& [name, value] : binding) {
            const std::string* text = name.text();
            const Value* given = text ? arguments.map()->find(std::string_view(*text)) : nullptr;
            if (given == nullptr || !(*given == value)) return false;
        }
        return true;
    };
    // Prefix tests are enough because the name was already found in the known list. What reaches
    // the last branch is stop, ended or revoke, and those three concern rings.
    const auto startsWith = [&method](const char* prefix) { return method.rfind(prefix, 0) == 0; };
    std::vector<FindingNativeCallback> callbacks;
    bool reportFailures = false;
    if (method == "beaconEnded") {
        if (m_beacon && echo(arguments, m_beacon->binding(), "retired")) m_beacon->retire();
    } else if (method == "revocations") {
        auto processing = processRevocations(arguments);
        co_await processing;
        // An unreadable journal or a store that is not ready takes the host out of service until a
        // refresh sets m_ready again.
        if (!(m_journalObserved && m_revocationStoreReady)) m_ready = false;
    } else if (startsWith("uwb")) {
        if (m_uwb && matches(m_uwb->binding())) {
            // The local copy keeps the lease alive if retiring it makes the host vacate its slot.
            // The branches below do the same.
            auto uwb = m_uwb;
            if (method == "uwbReading") {
                uwb->observe(arguments);
            } else {
                uwb->retire();
            }
        }
    } else if (startsWith("lost")) {
        if (m_lost && matches(m_lost->binding())) {
            auto lost = m_lost;
            lost->retire();
        }
    } else if (method == "pointEnded") {
        if (m_pointCapture && matches(m_pointCapture->binding())) {
            auto capture = m_pointCapture;
            capture->retire();
            callbacks.push_back(capture->retiredCallback());
        }
    } else if (startsWith("navigation")) {
    } else if (startsWith("feedback")) {
        if (m_feedback && matches(m_feedback->binding())) {
            auto feedback = m_feedback;
            feedback->retire();
            callbacks.push_back(feedback->retiredCallback());
        }
    } else if (startsWith("search")) {
        const std::string* token = arguments["token"].text();
        auto search = token ? this->search(*token) : nullptr;
        if (search && matches(search->binding())) {
            search->retire();
            callbacks.push_back(search->stopCallback());
            // Only a revocation adds the withdrawal callback; a plain stop or end just stops the
            // search. It has to be the second entry, because runCallbacks gives the first one
            // special treatment.
            if (method == "searchRevoke") callbacks.push_back(search->withdrawCallback());
        }
    } else {
        const std::string* token = arguments["token"].text();
        auto ring = token ? this->ring(*token) : nullptr;
        if (ring && matches(ring->binding())) {
            ring->retireQuietly();
            callbacks.push_back(ring->stopCallback());
            if (method == "revoke") callbacks.push_back(ring->withdrawCallback());
            reportFailures = true;
        }
    }
    if (!callbacks.empty()) {
        // Awaited, so the native caller gets its answer only after the callbacks have finished,
        // and a failure they pass on reaches it.
        auto running = runCallbacks(std::move(callbacks), reportFailures);
        co_await running;
    }
    co_return Value();
}

// --- the withdrawal journal ------------------------------------------------

void FindingNativeHost::observeRevocations(const Value& reply) {
    // Both flags drop first, so a return or throw further down leaves the journal unsettled. A
    // reply without durable revocation is no error; it just never sets them.
    m_journalObserved = false;
    m_revocationStoreReady = false;
    if (!reply.isMap() || !stateFlag(reply, "canRevokeDurably") || reply["revocationStoreReady"].boolean() == nullptr) {
        return;
    }
    const Value::List* entries = reply["pendingRevocations"].list();
    if (entries == nullptr || entries->size() > kRevocationLimit) {
        throw FormatError(kInvalidNativeFindingWithdrawalJournal);
    }
    // All entries are parsed before the first is stored, so one malformed entry leaves the pending
    // list as it was.
    std::vector<FindingNativeRevocation> parsed;
    parsed.reserve(entries->size());
    for (const Value& entry : *entries) parsed.push_back(FindingNativeRevocation::parse(entry, m_account));
    // Replies repeat entries that have not been acknowledged, so known ones are skipped. Entries
    // beyond the limit are left out and can be taken up when a later reply lists them again.
    for (auto& revocation : parsed) {
        if (m_pendingRevocations.size() >= kRevocationLimit) break;
        if (std::find(m_pendingRevocations.begin(), m_pendingRevocations.end(), revocation) ==
            m_pendingRevocations.end()) {
            m_pendingRevocations.push_back(std::move(revocation));
        }
    }
    m_journalObserved = true;
    m_revocationStoreReady = stateFlag(reply, "revocationStoreReady");
}

// Returns the state its callers should read: the given reply if nothing was pending, otherwise a
// new one fetched after the drain. Failures do not escape; they are kept in m_journalError, which
// holds revocationsReady false, and the given reply is returned.
QCoro::Task<Value> FindingNativeHost::processRevocations(Value reply) {
    auto self = shared_from_this();
    try {
        if (!echo(reply, binding(), "claimed") && !echo(reply, binding(), "observed")) {
            throw StateError(kForeignFindingWithdrawalJournal);
        }
        observeRevocations(reply);
        // A kept error stops further draining, so an ordinary refresh does not call the withdrawal
        // handler again; retryRevocations has to clear the error first.
        if (m_journalObserved && !m_journalError && !m_pendingRevocations.empty()) {
            if (m_revocationDrain) {
                // Two replies can arrive close together, such as a refresh and a native
                // revocations call. The second waits for the running drain, so no entry is handled
                // by two drains at once.
                co_await *m_revocationDrain;
            } else {
                SharedResult<void> drain = SharedResult<void>::fromTask(drainRevocations());
                m_revocationDrain = drain;
                std::exception_ptr failure;
                try {
                    co_await drain;
                } catch (...) {
                    failure = std::current_exception();
                }
                if (m_revocationDrain && m_revocationDrain->sameAs(drain)) m_revocationDrain.reset();
                if (failure) std::rethrow_exception(failure);
            }
            // The first reply still lists the withdrawals just acknowledged, so the state is read
            // again before anyone uses it.
            auto call = invoke("state", binding());
            Value state = co_await call;
            if (!echo(state, binding(), "observed")) throw StateError(kFindingJournalStateUnconfirmed);
            observeRevocations(state);
            notifyRevocationChange();
            co_return state;
        }
        notifyRevocationChange();
        co_return reply;
    } catch (...) {
        m_journalError = std::current_exception();
        m_ready = false;
        report(m_journalError);
        notifyRevocationChange();
    }
    co_return reply;
}

// Handles and acknowledges one entry at a time, from the front. The acknowledgement follows the
// handler, so if something fails in between, the native side still lists the withdrawal and the
// handler may see it again.
QCoro::Task<void> FindingNativeHost::drainRevocations() {
    auto self = shared_from_this();
    const auto held = [this] { return m_claimed && profileHeld() && !m_failed; };
    while (!m_pendingRevocations.empty()) {
        // Copied, since observeRevocations can append to the vector during the awaits and move its
        // storage.
        const FindingNativeRevocation revocation = m_pendingRevocations.front();
        if (!m_withdrawalHandler || !held()) throw StateError(kFindingWithdrawalProfileUnavailable);
        auto handling = m_withdrawalHandler(revocation);
        co_await handling;
        // The storage lock may have gone while the handler ran. The entry then stays
        // unacknowledged and pending.
        if (!held()) throw StateError(kFindingWithdrawalProfileRetired);
        ValueMap arguments = binding();
        arguments.set("account", revocation.account());
        arguments.set("key", revocation.key());
        arguments.set("grant", revocation.grant());
        arguments.set("revision", revocation.revision());
        auto call = invoke("ackRevocation", std::move(arguments));
        const Value reply = co_await call;
        if (!echo(reply, binding(), "observed")) throw StateError(kFindingWithdrawalAckUnconfirmed);
        // Removed before the reply is merged, so finding the entry afterwards proves that the
        // native side still lists it. That ends in an error, where otherwise the loop could go
        // round on the same entry without end.
        std::erase(m_pendingRevocations, revocation);
        observeRevocations(reply);
        if (!m_journalObserved || std::find(m_pendingRevocations.begin(), m_pendingRevocations.end(), revocation) !=
                                      m_pendingRevocations.end()) {
            throw StateError(kFindingWithdrawalRemainsNativeOwned);
        }
    }
}

// Signals only a change: going from unavailable to available emits once, and further replies with
// the same outcome stay silent.
void FindingNativeHost::notifyRevocationChange() {
    const bool availableNow = revocationJournalAvailable();
    if (availableNow == m_lastJournalAvailable) return;
    m_lastJournalAvailable = availableNow;
    Q_EMIT revocationChanges();
}

QCoro::Task<bool> FindingNativeHost::retryRevocations() {
    auto self = shared_from_this();
    if (!m_registered || !m_claimed || !profileHeld() || m_failed) co_return false;
    auto call = invoke("retryRevocations", binding());
    const Value reply = co_await call;
    if (!echo(reply, binding(), "observed")) throw StateError(kFindingJournalRetryUnconfirmed);
    // The kept error is cleared here only, and only after a confirmed reply. If processing fails
    // again, it is set anew and the refresh that follows yields false.
    m_journalError = nullptr;
    auto processing = processRevocations(reply);
    co_await processing;
    // Processing the journal does not restore m_ready or the capabilities, so a refresh has to
    // follow before the outcome can be told.
    const SharedResult<bool> refreshing = refresh();
    const bool ready = co_await refreshing;
    co_return ready;
}

// --- reservations ----------------------------------------------------------

std::shared_ptr<NativeFindingSearch> FindingNativeHost::search(const std::string& token) const {
    const auto found = m_searches.find(token);
    return found == m_searches.end() ? nullptr : found->second;
}

std::shared_ptr<NativeFindingRing> FindingNativeHost::ring(const std::string& token) const {
    const auto found = m_rings.find(token);
    return found == m_rings.end() ? nullptr : found->second;
}

// Counts every lease still in the map, so a retired one uses up its peer's share until it is
// vacated.
std::size_t FindingNativeHost::peerCount(const std::string& peer, bool rings) const {
    std::size_t count = 0;
    if (rings) {
        for (const auto& [token, ring] : m_rings) count += ring->peer() == peer ? 1 : 0;
    } else {
        for (const auto& [token, search] : m_searches) count += search->peer() == peer ? 1 : 0;
    }
    return count;
}

std::shared_ptr<NativeFindingBeacon> FindingNativeHost::reserveBeacon(std::string title, std::string body,
                                                                      std::function<void()> retired) {
    if (!available() || m_beacon) throw StateError(kBeaconNoticeOwnerUnavailable);
    m_beacon = std::make_shared<NativeFindingBeacon>(weak_from_this(), std::move(title), std::move(body),
                                                     std::move(retired), m_newToken());
    return m_beacon;
}

std::shared_ptr<NativeFindingSearch> FindingNativeHost::reserveSearch(std::shared_ptr<FindingSearchWork> work,
                                                                      FindingPresentation presentation,
                                                                      FindingNativeCallback stop,
                                                                      FindingNativeCallback withdraw) {
    // The work must belong to this account, still be current, have an unused token and fit both
    // limits, one for all searches and one for each peer. Searches and rings are counted apart, so
    // a full set of rings does not block a search.
    if (!available() || !m_searchCapable || !work || work->permission().permission().owner() != m_account ||
        !work->current() || m_searches.contains(work->token()) || m_searches.size() >= kLeaseLimit ||
        peerCount(work->permission().permission().peer(), false) >= kLeasesPerPeer) {
        throw StateError(kFindingSearchReservationUnavailable);
    }
    auto search = std::make_shared<NativeFindingSearch>(weak_from_this(), work, std::move(presentation),
                                                        std::move(stop), std::move(withdraw));
    // Binding comes before the insertion, so a search that cannot be bound leaves no entry behind.
    if (!search->bind()) throw StateError(kFindingSearchAlreadyOwned);
    m_searches.emplace(work->token(), search);
    return search;
}

std::shared_ptr<NativeFindingRing> FindingNativeHost::reserveRing(std::shared_ptr<FindingRingWork> work,
                                                                  FindingPresentation presentation,
                                                                  FindingNativeCallback stop,
                                                                  FindingNativeCallback withdraw) {
    // Rings are keyed by the work's native token, the same one that receive looks up from an
    // incoming call. The control must also ask for the ring method, and unlike a search there is
    // no bind step.
    if (!available() || !work || work->permission().owner() != m_account ||
        work->control().method() != FindingMethod::ring || !work->current() ||
        m_rings.contains(work->nativeToken()) || m_rings.size() >= kLeaseLimit ||
        peerCount(work->permission().peer(), true) >= kLeasesPerPeer) {
        throw StateError(kFindingNativeReservationUnavailable);
    }
    auto ring = std::make_shared<NativeFindingRing>(weak_from_this(), work, std::move(presentation), std::move(stop),
                                                    std::move(withdraw));
    m_rings.emplace(work->nativeToken(), ring);
    return ring;
}

// Returns null when the lease cannot be had now, and throws only for arguments that do not fit the
// role. Availability is tested first, so misfitting arguments on an unavailable host give null
// too.
std::shared_ptr<NativeFindingUwb> FindingNativeHost::reserveUwb(std::shared_ptr<FindingUwbWork> work,
                                                                std::function<std::chrono::microseconds()> clock,
                                                                std::optional<Bytes> offer,
                                                                std::optional<std::string> preciseBody) {
    if (!canUwb() || m_uwb || !work || work->owner().account != m_account ||
        work->owner().optionRevision != m_uwbRevision || !work->current()) {
        return nullptr;
    }
    const bool target = work->owner().role == FindingUwbRole::target;
    if (target) {
        // The copy is only scanned for a character that is not white space; the lease receives the
        // text untrimmed. The limit of 256 counts bytes, so it is reached by 128 characters of two
        // bytes each. The other role must come without an offer.
        std::string trimmed = preciseBody.value_or("");
        const auto first = trimmed.find_first_not_of(" \t\r\n\f\v");
        if (!offer || !preciseBody || first == std::string::npos || preciseBody->size() > 256) {
            throw ArgumentError(kInvalidFindingUwbPreparation);
        }
    } else if (offer) {
        throw ArgumentError(kInvalidFindingUwbPreparation);
    }
    std::optional<FindingFiraOffer> decoded;
    // A target can range only under a current search of this host. Its id, key, grant and revision
    // must equal those of the work, so that a ranging session cannot lean on a search made for
    // another grant or an older revision.
    if (target) {
        const auto& parent = work->owner().peerToken;
        auto search = parent ? this->search(*parent) : nullptr;
        if (!search || !search->current()) return nullptr;
        const ValueMap parentBinding = search->binding();
        const auto& owner = work->owner();
        if (!(parentBinding.get("id") == Value(owner.id)) || !(parentBinding.get("key") == Value(owner.key)) ||
            !(parentBinding.get("grant") == Value(owner.grant)) ||
            !(parentBinding.get("revision") == Value(owner.revision))) {
            return nullptr;
        }
        try {
            decoded = FindingFiraOffer::decode(*offer);
        } catch (...) {
            // An offer that fails to decode is treated like an unavailable lease and not as a
            // caller's error.
            return nullptr;
        }
        if (!decoded) return nullptr;
    }
    auto uwb = std::make_shared<NativeFindingUwb>(weak_from_this(), work, std::move(clock), std::move(decoded),
                                                  std::move(preciseBody));
    if (!uwb->bind()) return nullptr;
    m_uwb = uwb;
    return uwb;
}

std::shared_ptr<NativeFindingFeedback> FindingNativeHost::reserveFeedback(std::shared_ptr<FindingFeedbackWork> work,
                                                                          FindingNativeCallback retired) {
    if (!canFeedback() || m_feedback || !work || work->account() != m_account || !work->current()) {
        throw StateError(kFindingFeedbackUnavailable);
    }
    auto feedback = std::make_shared<NativeFindingFeedback>(weak_from_this(), work, std::move(retired));
    if (!feedback->bind()) throw StateError(kFindingFeedbackAlreadyOwned);
    m_feedback = feedback;
    return feedback;
}

std::shared_ptr<NativeFindingPointCapture> FindingNativeHost::reservePointCapture(
    std::shared_ptr<FindingPointCaptureWork> work, FindingNativeCallback retired) {
    // There is one slot, so a second capture is refused until the first is vacated. The slot is
    // filled only after bind succeeds, and the retired callback is awaited by receive or
    // fenceLeases once they have retired the lease.
    if (!canCapturePoint() || m_pointCapture || !work || work->account() != m_account || !work->current()) {
        throw StateError(kLocalPointCaptureUnavailable);
    }
    auto capture = std::make_shared<NativeFindingPointCapture>(weak_from_this(), work, std::move(retired));
    if (!capture->bind()) throw StateError(kLocalPointCaptureAlreadyOwned);
    m_pointCapture = capture;
    return capture;
}

std::shared_ptr<NativeFindingLost> FindingNativeHost::reserveLost(std::shared_ptr<FindingLostSessionPort> session,
                                                                  FindingLostPresentation presentation) {
    // One lost indication at a time, for a session of this account that is still current. The
    // session is tested before it is moved into the lease.
    if (!available() || !m_lostCapable || m_lost || !session || session->account() != m_account ||
        !session->current()) {
        throw StateError(kLostIndicationUnavailable);
    }
    m_lost = std::make_shared<NativeFindingLost>(weak_from_this(), std::move(session), std::move(presentation));
    return m_lost;
}

std::shared_ptr<NativeFindingUwbPermission> FindingNativeHost::reserveUwbPermission(std::function<bool()> check) {
    if (!canRequestUwbPermission() || m_uwbPermission) return nullptr;
    try {
        // Called only after the host and the slot have been tested. A check that throws counts as
        // a refusal, and the same check then goes into the lease.
        if (!check || !check()) return nullptr;
    } catch (...) {
        return nullptr;
    }
    m_uwbPermission = std::make_shared<NativeFindingUwbPermission>(weak_from_this(), std::move(check), m_newToken());
    return m_uwbPermission;
}

// Compares identity, so a late call from an earlier lease does not empty a slot that already holds
// a newer one. The reset can drop the last reference, so a lease that calls this from its own
// method must be kept alive elsewhere.
void FindingNativeHost::vacate(const NativeFindingLost* lease) {
    if (m_lost.get() == lease) m_lost.reset();
}

void FindingNativeHost::vacate(const NativeFindingUwbPermission* lease) {
    if (m_uwbPermission.get() == lease) m_uwbPermission.reset();
}

void FindingNativeHost::vacate(const NativeFindingSearch* lease) {
    // Searched by address and not by token, so only this very lease is removed. The loop ends
    // right after the erase because the iterator is then invalid.
    for (auto it = m_searches.begin(); it != m_searches.end(); ++it) {
        if (it->second.get() == lease) {
            m_searches.erase(it);
            return;
        }
    }
}

void FindingNativeHost::vacate(const NativeFindingRing* lease) {
    for (auto it = m_rings.begin(); it != m_rings.end(); ++it) {
        if (it->second.get() == lease) {
            m_rings.erase(it);
            return;
        }
    }
}

void FindingNativeHost::vacate(const NativeFindingBeacon* lease) {
    if (m_beacon.get() == lease) m_beacon.reset();
}

void FindingNativeHost::vacate(const NativeFindingUwb* lease) {
    if (m_uwb.get() == lease) m_uwb.reset();
}

void FindingNativeHost::vacate(const NativeFindingFeedback* lease) {
    if (m_feedback.get() == lease) m_feedback.reset();
}

void FindingNativeHost::vacate(const NativeFindingPointCapture* lease) {
    if (m_pointCapture.get() == lease) m_pointCapture.reset();
}

// Closing the flag and the handler first keeps new reservations and native calls out while leases
// finish. All lease closes are begun before the first is awaited, and a failure is reported and
// not thrown, so one bad lease does not hold up the rest. Another call asks the leases still in
// their slots again.
QCoro::Task<void> FindingNativeHost::close() {
    auto self = shared_from_this();
    m_closed = true;
    unregister();
    std::vector<SharedResult<void>> closing;
    if (m_uwb) closing.push_back(m_uwb->close());
    // Iterates over a copy, since closing a lease may vacate it and erase its entry from the map
    // during the loop.
    for (const auto& [token, search] : std::map(m_searches)) closing.push_back(search->close());
    for (const auto& [token, ring] : std::map(m_rings)) closing.push_back(ring->close());
    if (m_feedback) closing.push_back(m_feedback->close());
    if (m_pointCapture) closing.push_back(m_pointCapture->close());
    if (m_lost) closing.push_back(m_lost->close());
    if (m_uwbPermission) closing.push_back(m_uwbPermission->close());
    if (m_beacon) closing.push_back(m_beacon->close());
    for (const auto& result : closing) {
        try {
            co_await result;
        } catch (...) {
            report(std::current_exception());
        }
    }
}

}  // namespace ulvox::finding
