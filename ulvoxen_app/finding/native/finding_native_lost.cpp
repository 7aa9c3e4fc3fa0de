/*
 * Drives two native leases: an indication that is prepared once and then renewed under rising
 * sequence numbers, and a permission prompt that is asked at most once. Both start from the host's
 * binding, add their own fields and send the result as the base of their call arguments. A reply
 * counts only if it echoes that binding. Because a lease can retire while a coroutine is
 * suspended, current() is tested before a call and again before its reply is accepted.
 */
#include "ulvoxen_app/finding/native/finding_native_lost.h"

#include <exception>
#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox::finding {

FindingLostSessionPort::~FindingLostSessionPort() = default;

ValueMap FindingLostPresentation::fields() const {
    return ValueMap{{"title", title}, {"body", body}, {"stop", stop}, {"rtl", rtl}};
}

// --- lost indication -------------------------------------------------------

NativeFindingLost::NativeFindingLost(std::weak_ptr<FindingNativeHost> host,
                                     std::shared_ptr<FindingLostSessionPort> session,
                                     FindingLostPresentation presentation)
    : NativeFindingLease(host, Methods{"fenceLost", "Lost indication retirement unconfirmed", "closeLost",
                                       "Lost indication release unconfirmed"}),
      m_session(std::move(session)),
      m_presentation(std::move(presentation)) {
    auto held = host.lock();
    // With the host already gone the binding holds only the fields set below. Construction still
    // succeeds, but current() needs a host, so such a lease sends nothing.
    m_binding = held ? held->binding() : ValueMap{};
    m_binding.set("purpose", "lost");
    m_binding.set("id", m_session->id());
    m_binding.set("token", m_session->token());
}

ValueMap NativeFindingLost::binding() const { return m_binding; }

bool NativeFindingLost::current() {
    if (retired() || closed()) return false;
    auto held = hostIfAlive();
    return held && held->available() && held->lostCapable() && m_session->current();
}

SharedResult<void> NativeFindingLost::prepare() {
    // The stored result is handed to every later caller, a failure included. A renewal awaits it
    // too, so it cannot succeed after a failed preparation.
    if (!m_preparation) m_preparation = SharedResult<void>::fromTask(leaseCall("prepareLost", "prepared", true));
    return *m_preparation;
}

QCoro::Task<void> NativeFindingLost::leaseCall(std::string method, const char* key, bool preparing) {
    auto self = shared_from_this();
    // Only preparation refreshes the host here, since renewRun() has already done so before
    // raising the sequence.
    if (preparing) {
        const SharedResult<bool> refreshing = host()->refresh();
        co_await refreshing;
    }
    // The time left is read after the refresh, so that the wait is not granted to the native side
    // again.
    const std::chrono::microseconds remaining = m_session->remaining();
    // Less than 2 ms counts as expired. The value sent is cut to whole milliseconds, so 2,999
    // microseconds go out as 2.
    if (!current() || remaining < std::chrono::milliseconds(2)) throw StateError(kLostIndicationRetired);
    const std::int64_t sequence = m_sequence;
    ValueMap arguments = m_binding;
    arguments.set("sequence", sequence);
    arguments.set("remainingMs", std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count());
    arguments.set("deadlineMs", host()->deadline(remaining));
    if (preparing) {
        for (const auto& [name, value] : m_presentation.fields()) arguments.set(name, value);
    }
    markNativeHeld();
    auto invocation = call(method, std::move(arguments));
    const Value reply = co_await invocation;
    const std::int64_t* echoed = reply["sequence"].integer();
    // A missing or non-integer sequence is refused like a wrong one. The last test rejects a
    // matching reply that arrives after the lease stopped being current.
    if (!FindingNativeHost::echo(reply, m_binding, key) || echoed == nullptr || *echoed != sequence || !current()) {
        throw StateError("Lost indication " + method + " unconfirmed");
    }
}

SharedResult<void> NativeFindingLost::renew() {
    if (!current()) return SharedResult<void>::failed(StateError(kLostIndicationRetired));
    auto self = std::static_pointer_cast<NativeFindingLost>(shared_from_this());
    // The closure owns the lease, so it stays alive until renewRun() has taken its own reference.
    return m_renewal.run([self]() -> QCoro::Task<void> { return self->renewRun(); });
}

QCoro::Task<void> NativeFindingLost::renewRun() {
    auto self = shared_from_this();
    const SharedResult<void> preparation = prepare();
    co_await preparation;
    const SharedResult<bool> refreshing = host()->refresh();
    co_await refreshing;
    // The limit is tested before the step, so 4294967295 is the highest number sent. Preparation
    // uses 0 and the first renewal 1; a failed renewal uses up its number.
    if (!current() || m_sequence >= 4294967295LL) throw StateError(kLostIndicationRenewalUnavailable);
    ++m_sequence;
    auto renewal = leaseCall("renewLost", "renewed", false);
    co_await renewal;
}

void NativeFindingLost::retireOwn() { m_session->retire(); }

QCoro::Task<void> NativeFindingLost::awaitOwn() {
    if (auto running = m_renewal.current()) co_await settled(*running);
}

void NativeFindingLost::vacate(FindingNativeHost& host) { host.vacate(this); }

// --- UWB permission --------------------------------------------------------

NativeFindingUwbPermission::NativeFindingUwbPermission(std::weak_ptr<FindingNativeHost> host,
                                                       std::function<bool()> check, std::string token)
    : NativeFindingLease(host, Methods{"fenceUwbPermission", "Finding UWB permission retirement unconfirmed",
                                       "closeUwbPermission", "Finding UWB permission release unconfirmed"}),
      m_check(std::move(check)) {
    auto held = host.lock();
    m_binding = held ? held->binding() : ValueMap{};
    m_binding.set("permissionToken", std::move(token));
}

ValueMap NativeFindingUwbPermission::binding() const { return m_binding; }

// Asking has a side effect: any negative answer retires the lease for good. An exception or an
// empty check counts as negative, and the host must still list this very object as its permission
// lease.
bool NativeFindingUwbPermission::current() {
    if (retired() || closed()) return false;
    bool answer = false;
    try {
        auto held = host();
        answer = held->canRequestUwbPermission() && held->uwbPermission().get() == this && m_check && m_check();
    } catch (...) {
        answer = false;
    }
    if (!answer) retire();
    return answer;
}

SharedResult<bool> NativeFindingUwbPermission::request() {
    // The stored result comes before the current() test, so repeated callers get the outcome of
    // the one prompt even after retirement.
    if (m_request) return *m_request;
    if (!current()) return SharedResult<bool>::completed(false);
    m_request = SharedResult<bool>::fromTask(requestRun());
    return *m_request;
}

QCoro::Task<bool> NativeFindingUwbPermission::requestRun() {
    auto self = shared_from_this();
    if (!current()) co_return false;
    markNativeHeld();
    ValueMap arguments = m_binding;
    arguments.set("version", 1);
    Value reply;
    try {
        auto invocation = call("requestUwbPermission", std::move(arguments));
        reply = co_await invocation;
    } catch (const MissingPluginException&) {
        // No native side took the call, so the mark set before it is undone and the caller gets a
        // plain false instead of an error.
        clearNativeHeld();
        retire();
        co_return false;
    } catch (...) {
        const auto failure = std::current_exception();
        retire();
        std::rethrow_exception(failure);
    }
    const bool* granted = reply["granted"].boolean();
    // A reply without a boolean "granted" is an error and not a refusal, because it does not tell
    // what the user chose.
    if (!FindingNativeHost::echo(reply, m_binding, "requested") || granted == nullptr) {
        retire();
        throw StateError(kFindingUwbPermissionUnconfirmed);
    }
    // A grant counts only while the lease is still current; if the check has turned negative
    // meanwhile, the result is false and the lease retires.
    co_return *granted && current();
}

QCoro::Task<void> NativeFindingUwbPermission::awaitOwn() {
    if (m_request) {
        try {
            // Only the end of the prompt matters here; its error reaches whoever awaits the result
            // of request().
            co_await *m_request;
        } catch (...) {
        }
    }
}

void NativeFindingUwbPermission::vacate(FindingNativeHost& host) { host.vacate(this); }

}  // namespace ulvox::finding
