// BleSendQueue: everything one own-mesh Bluetooth link sends (its hello, the
// mesh envelopes the router writes to it, its close notice). The queue
// drops duplicates, orders frames by priority through a
// TransmissionScheduler, cuts each frame into fragments only when it starts
// (so a more urgent frame can go first at any fragment boundary), writes one
// fragment at a time paced to 8192 bytes per second, fails every pending
// frame and closes when a write hangs for 10 seconds, and restarts a frame
// (under a new sequence) or drops it when it has been on the air for 30
// seconds. It tells its link when it turns busy and idle, so that Bitchat
// writes on the same radio can give way.
//
// Every delay runs on the injected timer factory and every time stamp on
// the injected clock, so the queue runs on virtual time in tests. A
// fragment's step awaits only the pacing and its write: a write the radio
// takes at once costs no timer and no trip through the event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/mesh/transmission_scheduler.h"

namespace ulvox {

class TimerFactory;

inline constexpr const char* kBleLinkClosed = "BLE link closed";
inline constexpr const char* kPreparedBleFrameExceedsReservation = "Prepared BLE frame exceeds reservation";
inline constexpr const char* kGuardedBleFrameExpired = "Guarded BLE frame expired";
inline constexpr const char* kBleWriteScopeRetired = "BLE write scope retired";
inline constexpr const char* kBleWriteTimedOut = "BLE write timed out";

// What the link gives its queue.
struct BleSendQueueHooks {
    // The largest packet the link's connection takes now.
    std::function<QCoro::Task<int>()> packetLength;
    // Writes one fragment (the backend's send, and counting the packet).
    std::function<QCoro::Task<void>(Bytes fragment)> write;
    // The link's current opening nonce.
    std::function<std::uint32_t()> openingNonce;
    ProtocolClockFunction now;
    // The queue turned busy or idle.
    std::function<void()> onPendingChanged;
    // A write hung and closed the queue; a failure of it is only logged.
    std::function<void()> onTimeout;
};

struct BleSendOptions {
    // Media priority by default.
    bool bulk = false;
    // A guard: the frame's purpose is gone once it answers false.
    std::function<bool()> current;
    // The deduplication id; the SHA-256 of the bytes without one.
    std::optional<std::string> id;
    int kind = 2;
    // Builds the bytes sent when the frame starts; none drops the frame.
    std::function<std::optional<Bytes>()> prepare;
    // Media for a bulk frame, message for kind 2, control otherwise.
    std::optional<TransmissionPriority> priority;
    // Whether the frame is still worth sending.
    std::function<bool()> valid;
};

class BleSendQueue {
public:
    static constexpr std::int64_t kBudget = 131072;
    static constexpr std::int64_t kReservation = 23552;
    static constexpr int kBytesPerSecond = 8192;
    static constexpr std::chrono::milliseconds kWriteLimit = std::chrono::seconds(10);
    static constexpr std::chrono::seconds kRestartAfter{30};

    // `bytesPerSecond` 0 writes without pacing (benchmarks).
    BleSendQueue(TimerFactory& timers, BleSendQueueHooks hooks, int bytesPerSecond = kBytesPerSecond);
    // Closes: pending senders see "BLE link closed".
    ~BleSendQueue();
    BleSendQueue(const BleSendQueue&) = delete;
    BleSendQueue& operator=(const BleSendQueue&) = delete;

    // Completes when the frame's last fragment is written, or when it was
    // dropped as expired. ArgumentError "Invalid BLE frame size"; StateError
    // "BLE link closed" and the errors above. The same frame (same kind and
    // id, or bytes) while it is pending gets the pending frame's result.
    SharedResult<void> send(Bytes frame, BleSendOptions options = {});
    // Once: fails every pending frame with `error` (default "BLE link closed").
    void close(std::exception_ptr error = nullptr);
    bool hasPending() const { return !m_pending.empty(); }
    bool isClosed() const { return m_scheduler.isClosed(); }
    // Frames started so far (each start and restart takes a sequence).
    std::uint64_t framesStarted() const { return m_sequence; }

private:
    struct QueuedFrame;

    QCoro::Task<void> submit(std::shared_ptr<QueuedFrame> frame);
    QCoro::Task<bool> step(std::shared_ptr<QueuedFrame> frame);
    QCoro::Task<void> write(Bytes fragment);
    QCoro::Task<void> pace();
    static bool expired(const QueuedFrame& frame);
    static void assertCurrent(const QueuedFrame& frame);

    TimerFactory& m_timers;
    BleSendQueueHooks m_hooks;
    int m_bytesPerSecond;
    ProtocolClock::ElapsedSource m_clock;
    std::chrono::microseconds m_nextWriteAt{0};
    std::uint64_t m_sequence = 0;
    std::map<std::string, std::shared_ptr<QueuedFrame>> m_pending;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    CancellationSource m_cancellation;
    TransmissionScheduler m_scheduler;
};

}  // namespace ulvox
