/*
 * Runs the shared life cycle of a lease on a native resource: calls to the native side, retirement
 * and closing. Retiring sends the native fence without waiting for its reply, while closing
 * retires first, waits for calls in flight, and releases the lease only once the native side has
 * confirmed. Calls made through `call` are recorded in `m_pending`, which is how closing knows
 * what to wait for. Derived leases add their own steps through hooks such as `retireOwn` and
 * `releaseOwn`.
 */
#include "ulvoxen_app/finding/native/finding_native_lease.h"

#include <exception>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"

namespace ulvox::finding {

// Waits for the end of a result and drops its error, so that one failure cannot cut short a wait
// over several.
QCoro::Task<void> settled(SharedResult<void> result) {
    try {
        co_await result;
    } catch (...) {
    }
}

NativeFindingLease::NativeFindingLease(std::weak_ptr<FindingNativeHost> host, Methods methods)
    : m_host(std::move(host)), m_methods(methods) {}

NativeFindingLease::~NativeFindingLease() = default;

std::shared_ptr<FindingNativeHost> NativeFindingLease::host() const {
    auto held = m_host.lock();
    if (!held) throw StateError(kFindingNativeHostClosed);
    return held;
}

QCoro::Task<Value> NativeFindingLease::call(std::string method, ValueMap arguments) {
    auto self = shared_from_this();
    const std::uint64_t id = m_nextCall++;
    SharedResult<void> done;
    // Registered before the host is looked up, so the entry must be removed and completed on
    // failure too; otherwise `closeRun` would wait forever. `done` carries no error, which goes to
    // the caller alone.
    m_pending.emplace(id, done);
    Value reply;
    std::exception_ptr error;
    try {
        auto held = host();
        auto invocation = held->invoke(std::move(method), std::move(arguments));
        reply = co_await invocation;
    } catch (...) {
        error = std::current_exception();
    }
    m_pending.erase(id);
    done.complete();
    if (error) std::rethrow_exception(error);
    co_return reply;
}

void NativeFindingLease::retire() {
    const bool was = m_retired;
    m_retired = true;
    std::exception_ptr failure;
    try {
        retireOwn();
    } catch (...) {
        failure = std::current_exception();
        if (!fenceAfterOwnFailure()) throw;
    }
    if (!was) firstRetirement();
    // Sent at most once, but not necessarily by the first retirement: if nothing is held natively
    // yet, a later `retire` can still send it.
    if (m_nativeHeld && !m_closed && !m_fenceStarted) {
        m_fenceStarted = true;
        fenceRun(shared_from_this());
    }
    if (failure) std::rethrow_exception(failure);
}

// Nobody awaits this task, so errors end at the host's report. The `self` parameter keeps the
// lease alive until the reply.
QCoro::Task<void> NativeFindingLease::fenceRun(std::shared_ptr<NativeFindingLease> self) {
    try {
        const ValueMap binding = self->binding();
        auto fence = self->call(self->m_methods.fence, binding);
        const Value reply = co_await fence;
        if (!FindingNativeHost::echo(reply, binding, "retired")) throw StateError(self->m_methods.fenceMessage);
    } catch (...) {
        if (auto held = self->m_host.lock()) held->report(std::current_exception());
    }
}

SharedResult<void> NativeFindingLease::close() {
    try {
        retire();
    } catch (...) {
        if (auto held = m_host.lock()) held->report(std::current_exception());
    }
    if (m_closed) return SharedResult<void>::completed();
    auto self = shared_from_this();
    return m_closing.run([self]() -> QCoro::Task<void> { return self->closeRun(); });
}

QCoro::Task<void> NativeFindingLease::awaitOwn() { co_return; }

QCoro::Task<void> NativeFindingLease::afterVacate() { co_return; }

QCoro::Task<void> NativeFindingLease::closeRun() {
    auto self = shared_from_this();
    auto own = awaitOwn();
    co_await own;
    if (m_closed) co_return;
    // Another call may start during these waits, so the map is checked again, and the handles are
    // copied because finishing calls erase their entries.
    while (!m_pending.empty()) {
        std::vector<SharedResult<void>> calls;
        for (const auto& [id, done] : m_pending) calls.push_back(done);
        for (const auto& done : calls) co_await settled(done);
    }
    if (m_nativeHeld) {
        const ValueMap binding = this->binding();
        ValueMap arguments = binding;
        arguments.set("attempt", m_attempt);
        Value reply;
        try {
            auto held = host();
            auto invocation = held->invoke(m_methods.close, std::move(arguments));
            reply = co_await invocation;
        } catch (...) {
            // The lease stays held and unclosed, so another close can try again under a new
            // number: after a failed attempt 3 it sends 4.
            ++m_attempt;
            throw;
        }
        if (!FindingNativeHost::echo(reply, binding, "closed")) {
            ++m_attempt;
            throw StateError(m_methods.closeMessage);
        }
        m_nativeHeld = false;
    }
    releaseOwn();
    m_closed = true;
    if (auto held = m_host.lock()) vacate(*held);
    auto after = afterVacate();
    co_await after;
}

}  // namespace ulvox::finding
