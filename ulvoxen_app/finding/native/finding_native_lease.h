// The life every fenced native finding resource shares: it is reserved,
// becomes native-held with its first call, is retired (the native side is
// told once to stop at once: the fence) and is closed (the native side
// confirms the release; only then is the resource taken off the host).
// Every call made for a resource joins its pending calls until it ends, so
// a close is always the last call the native side sees for it. A close that
// fails keeps the resource in its slot; the next one carries the next
// "attempt".
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/value.h"

namespace ulvox::finding {

class FindingNativeHost;

inline constexpr const char* kFindingNativeHostClosed = "Finding native host closed";

class NativeFindingLease : public std::enable_shared_from_this<NativeFindingLease> {
public:
    struct Methods {
        const char* fence;
        const char* fenceMessage;
        const char* close;
        const char* closeMessage;
    };

    virtual ~NativeFindingLease();
    NativeFindingLease(const NativeFindingLease&) = delete;
    NativeFindingLease& operator=(const NativeFindingLease&) = delete;

    // Never waits; the resource's own retirement failure passes on.
    void retire();
    // Completes when the resource is closed; a failed close may be retried.
    SharedResult<void> close();

    bool retired() const { return m_retired; }
    bool closed() const { return m_closed; }
    bool nativeHeld() const { return m_nativeHeld; }
    std::int64_t attempt() const { return m_attempt; }
    std::size_t pendingCalls() const { return m_pending.size(); }
    // The host binding plus the resource's own entries.
    virtual ValueMap binding() const = 0;

protected:
    NativeFindingLease(std::weak_ptr<FindingNativeHost> host, Methods methods);

    // StateError kFindingNativeHostClosed once the host is gone.
    std::shared_ptr<FindingNativeHost> host() const;
    std::shared_ptr<FindingNativeHost> hostIfAlive() const { return m_host.lock(); }
    // The identity the work record binds: a token of this resource rather
    // than the resource itself, so the work and the resource never keep
    // each other alive.
    std::shared_ptr<const void> handle() const { return m_identity; }
    // One call on the channel, kept among the pending calls while it runs.
    QCoro::Task<Value> call(std::string method, ValueMap arguments);
    void markNativeHeld() { m_nativeHeld = true; }
    void clearNativeHeld() { m_nativeHeld = false; }
    void markRetired() { m_retired = true; }
    void markClosed() { m_closed = true; }

    // The resource's own retirement steps.
    virtual void retireOwn() {}
    // Whether the fence goes out even when the own steps failed.
    virtual bool fenceAfterOwnFailure() const { return false; }
    virtual void firstRetirement() {}
    // What a close waits for before the pending calls.
    virtual QCoro::Task<void> awaitOwn();
    virtual void releaseOwn() {}
    virtual void vacate(FindingNativeHost& host) = 0;
    virtual QCoro::Task<void> afterVacate();

private:
    QCoro::Task<void> closeRun();
    static QCoro::Task<void> fenceRun(std::shared_ptr<NativeFindingLease> self);

    std::weak_ptr<FindingNativeHost> m_host;
    Methods m_methods;
    std::shared_ptr<const int> m_identity = std::make_shared<const int>(0);
    bool m_retired = false;
    bool m_nativeHeld = false;
    bool m_closed = false;
    bool m_fenceStarted = false;
    std::int64_t m_attempt = 0;
    std::uint64_t m_nextCall = 0;
    std::map<std::uint64_t, SharedResult<void>> m_pending;
    SingleFlight<void> m_closing;
};

// Awaits a result and forgets its failure.
QCoro::Task<void> settled(SharedResult<void> result);

}  // namespace ulvox::finding
