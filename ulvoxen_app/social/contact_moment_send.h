// The transport-independent half of the contact moment ports: the binding
// every moment operation runs under (so that closing it ends them all), the
// remaining lifetime of a moment being sent (it only ever shortens, and a
// clock that goes back ends it), and the send of one signed moment to one
// contact over hooks the transport service binds to the contact's mesh
// private session and the router's direct send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social/signed_moment.h"

namespace ulvox {

class ContactMomentBinding : public std::enable_shared_from_this<ContactMomentBinding> {
public:
    // Starts observing what the policy token depends on (muted authors,
    // hidden content, blocked ids), calling `changed` on each change;
    // answers the function that stops the observation.
    using PolicyObservation = std::function<std::function<void()>(std::function<void()> changed)>;

    static std::shared_ptr<ContactMomentBinding> create(const PolicyObservation& observe);
    explicit ContactMomentBinding(const PolicyObservation& observe);
    ~ContactMomentBinding();
    ContactMomentBinding(const ContactMomentBinding&) = delete;
    ContactMomentBinding& operator=(const ContactMomentBinding&) = delete;

    // Replaced by a new object on every policy change; captured values are
    // compared with it by identity.
    const std::shared_ptr<const void>& policyToken() const { return m_policyToken; }
    bool closed() const { return m_closed; }

    // MomentOperationCancelled when closed; otherwise the operation's own
    // result, counted until it ends so that close waits for it.
    template <typename T>
    QCoro::Task<T> run(std::function<QCoro::Task<T>()> operation);
    // Single: later calls await the first.
    QCoro::Task<void> close();

private:
    std::uint64_t enter();
    void leave(std::uint64_t id);

    std::function<void()> m_stopPolicy;
    std::shared_ptr<const void> m_policyToken;
    std::map<std::uint64_t, SharedResult<void>> m_running;
    std::uint64_t m_nextRunning = 1;
    bool m_closed = false;
    std::optional<SharedResult<void>> m_closing;
};

template <typename T>
QCoro::Task<T> ContactMomentBinding::run(std::function<QCoro::Task<T>()> operation) {
    if (m_closed) throw MomentOperationCancelled();
    auto self = shared_from_this();
    const std::uint64_t id = enter();
    std::exception_ptr failure;
    if constexpr (std::is_void_v<T>) {
        try {
            auto running = operation();
            co_await std::move(running);
        } catch (...) {
            failure = std::current_exception();
        }
        leave(id);
        if (failure) std::rethrow_exception(failure);
    } else {
        std::optional<T> result;
        try {
            auto running = operation();
            result.emplace(co_await std::move(running));
        } catch (...) {
            failure = std::current_exception();
        }
        leave(id);
        if (failure) std::rethrow_exception(failure);
        T value = std::move(*result);
        co_return value;
    }
}

// The remaining lifetime of one moment send.
class MomentSendLifetime {
public:
    using Lifetime = std::function<std::chrono::microseconds()>;

    // MomentOperationCancelled unless the lifetime is above zero and at most
    // 24 hours now.
    MomentSendLifetime(ProtocolClockFunction now, Lifetime lifetime);

    std::chrono::microseconds initial() const { return m_initial; }
    // Zero for good once the clock went back, the lifetime hook gave zero or
    // less or failed, or the deadline passed; a shorter lifetime moves the
    // deadline earlier, a longer one never moves it later.
    std::chrono::microseconds remaining();

private:
    ProtocolClockFunction m_now;
    Lifetime m_lifetime;
    std::chrono::microseconds m_initial{0};
    ProtocolTime m_lastReading;
    ProtocolTime m_deadline;
    bool m_ended = false;
};

// The application frame of a moment: {"type": "moment", "payload":
// {"data": the signed moment's bytes}}.
Bytes contactMomentFrame(const SignedMoment& moment);

struct ContactMomentSend {
    using DirectSend = std::function<QCoro::Task<void>(Bytes sealed, std::chrono::microseconds lifetime,
                                                       std::function<std::chrono::microseconds()> remaining,
                                                       std::function<bool()> current)>;

    std::function<bool()> portCurrent;
    std::function<bool()> guard;
    ProtocolClockFunction now;
    MomentSendLifetime::Lifetime lifetime;
    std::string contactId;
    PeerProfile localProfile;
    // Seals the frame as a datagram of the contact's mesh private session.
    std::function<QCoro::Task<Bytes>(Bytes frame)> seal;
    // The router's direct send to the contact over the chosen link only.
    DirectSend sendDirect;
};

// Verifies the moment for this one contact with the local profile as its
// author, seals and sends it. MomentOperationCancelled when the port or the
// guard stops holding or the lifetime is out of range or runs out; the
// moment's own read errors and "Invalid moment contact" pass through.
QCoro::Task<void> sendContactMoment(ContactMomentSend send, SignedMoment moment);

}  // namespace ulvox
