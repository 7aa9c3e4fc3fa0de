// The private transfer control channel: one question and one answer between
// two contacts, carried inside whatever private path already links them.
// Requests are matched to answers by a fresh 24-character id and must be
// answered within 10 seconds; both directions are rate-limited per contact
// over a sliding minute; a request id is answered (or refused) at most once
// within 60 seconds. The fast-lane coordinator talks through it, and so do
// the file transfers.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/noise_session_policy.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/fast_lane/private_transfer_control.h"

namespace ulvox {

class TimerFactory;
struct TransferControlReading;

namespace transport {

inline constexpr const char* kPrivateControlClosed = "Private control closed";
inline constexpr std::chrono::seconds kTransferControlMemory{60};
inline constexpr std::size_t kTransferControlMemoryEntries = 30;

class PrivateTransferControl final : public ulvox::PrivateTransferControl {
public:
    // (peer id, map) -> completes once the map is on its way.
    using Send = std::function<QCoro::Task<void>(std::string peerId, ValueMap map)>;
    using Current = std::function<bool()>;
    // (peer id, method, body, current) -> the answer body, or none.
    using Handler = std::function<QCoro::Task<std::optional<ValueMap>>(std::string peerId, std::string method,
                                                                       ValueMap body, Current current)>;

    struct Hooks {
        Send send;
        std::function<bool(const std::string& peerId)> permitted;
        Handler handler;
        // Told of every failed request service.
        std::function<void(std::exception_ptr)> onError;
        ProtocolClockFunction clock;
        TimerFactory* timers = nullptr;
    };

    explicit PrivateTransferControl(Hooks hooks);
    ~PrivateTransferControl() override;
    PrivateTransferControl(const PrivateTransferControl&) = delete;
    PrivateTransferControl& operator=(const PrivateTransferControl&) = delete;

    // The answer body, or none when the peer answered with a plain pong.
    // StateError "Private transfer control unavailable" when closed or the
    // peer is not permitted; PrivateTransferControlThrottled; FormatError
    // "Oversized private transfer control"; TimeoutError after 10 seconds;
    // StateError "Private control closed" when closed meanwhile.
    QCoro::Task<std::optional<ValueMap>> request(std::string peerId, std::string method, ValueMap body) override;
    QCoro::Task<std::optional<ValueMap>> request(std::string peerId, std::string method, ValueMap body,
                                                 Send sendScoped);

    // True when the map was transfer control (taken, answered or not);
    // false when the caller should treat it otherwise. `current` must keep
    // holding for a request to be served; `handler` and `sendScoped`
    // replace the defaults for this map.
    QCoro::Task<bool> receive(std::string peerId, ValueMap map, Current current = {}, Handler handler = {},
                              Send sendScoped = {});

    // Whether a map may cross the Bitchat private tunnel as transfer control.
    static bool tunnelControl(const ValueMap& map);

    // Refuses everything from now on and fails the waiting requests.
    void beginClose();
    // beginClose, then waits for every answer being worked out or sent.
    QCoro::Task<void> close();

    bool isClosed() const { return m_closed; }
    std::size_t pendingCount() const { return m_pending.size(); }

private:
    using Key = std::pair<std::string, std::string>;
    struct Pending {
        SharedResult<std::optional<ValueMap>> answer;
        std::string method;
        std::string peerId;
    };
    // Remembered (peer, id) pairs in the order they were recorded.
    using Memory = std::vector<std::pair<Key, ProtocolTime>>;

    bool live(const std::string& peerId, const Current& current) const;
    Send senderOr(const Send& scoped) const;
    void receiveResponse(const std::string& peerId, const TransferControlReading& reading);
    void receiveRequest(const std::string& peerId, const TransferControlReading& reading, const Current& current,
                        const Handler& handler, const Send& sendScoped);
    QCoro::Task<void> serve(Key key, std::string method, ValueMap body, Current current, Handler handler, Send send);
    QCoro::Task<void> refuse(std::string peerId, ValueMap refusal, Current current, Send send);
    void report(std::exception_ptr error) const;
    static void remember(Memory& memory, Key key, ProtocolTime at);
    static bool holds(const Memory& memory, const Key& key);

    Hooks m_hooks;
    NoiseSessionPolicy m_incoming;
    NoiseSessionPolicy m_outgoing;
    NoiseSessionPolicy m_refusals;
    std::map<std::string, Pending> m_pending;
    std::set<Key> m_serving;
    Memory m_answered;
    Memory m_refused;
    bool m_closed = false;
    // Requests still waiting when the control goes away must not touch it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    // The answers being worked out or sent, and the sends of requests.
    TaskOwner m_operations;
};

}  // namespace transport
}  // namespace ulvox
