// TalkieLiveBurst: one WebRTC audio burst of at most 10 seconds between two
// nearby devices. The sending side lends its microphone to the live peer and
// offers; the receiving side answers and plays what arrives. Every signal
// carries the receiver's listener token and the burst token and travels
// through the owner's port, one after the other in the order made.
//
// What the other side can make a burst hold is bounded: 16 candidates and
// 65,536 encoded bytes of them, and the burst itself ends 10 seconds after
// it was made (it stops being current at once; the timer tells the owner).
// The own candidates waiting for the description are bounded the same way,
// and at most 16 sends are in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/media/talkie_live_signal.h"
#include "ulvoxen_app/media/live/local_audio_events.h"

namespace ulvox {

class AudioRecordingLease;
class AudioRecordingLiveLease;
class LocalAudioPeer;
class LocalAudioSdk;
class Timer;
class TimerFactory;
class TalkieLiveBurst;

// Where the burst's signals go: the live talkie port of a contact, or the
// baby monitor's return-voice link.
class TalkieLiveBurstPort {
public:
    using Check = std::function<bool()>;
    virtual ~TalkieLiveBurstPort() = default;

    virtual bool current() = 0;
    // Sends the signal while `current` still holds.
    virtual QCoro::Task<void> send(TalkieLiveSignal signal, Check current) = 0;
};

// What the owner of a burst answers and hears. Each call names the burst, so
// an owner can drop what a burst it no longer runs says.
class TalkieLiveBurstHost {
public:
    virtual ~TalkieLiveBurstHost() = default;

    // The owner still wants the burst.
    virtual bool burstAllowed(const TalkieLiveBurst& burst) = 0;
    // Runs before the media starts.
    virtual QCoro::Task<void> prepareBurst(const TalkieLiveBurst& burst) = 0;
    virtual void burstConnected(TalkieLiveBurst& burst) = 0;
    // The burst should end; `sendEnd` tells whether an end signal should go.
    virtual void burstEnded(TalkieLiveBurst& burst, bool sendEnd) = 0;
    virtual void burstFailed(TalkieLiveBurst& burst, std::exception_ptr error) = 0;
};

struct TalkieLiveBurstSetup {
    using Clock = std::function<std::chrono::microseconds()>;
    std::shared_ptr<TalkieLiveBurstPort> port;
    // The receiver's listener token and the burst token (24 characters each).
    std::string listener;
    std::string burst;
    // Only on the sending side.
    std::shared_ptr<AudioRecordingLease> microphone;
    Clock clock;
    std::shared_ptr<LocalAudioSdk> platform;
    TimerFactory* timers = nullptr;
};

class TalkieLiveBurst final {
public:
    static constexpr std::chrono::seconds kLifetime{10};
    static constexpr std::size_t kMaxPendingSends = 16;
    static constexpr std::size_t kMaxCandidates = 16;
    static constexpr std::size_t kMaxCandidateBytes = 65536;

    static constexpr const char* kMicrophoneUnavailable = "Microphone unavailable";
    static constexpr const char* kLiveMicrophoneUnavailable = "Live microphone unavailable";
    static constexpr const char* kConnectionEnded = "Local audio connection ended";
    static constexpr const char* kIncomplete = "Live talkie burst incomplete";
    static constexpr const char* kOfferRequired = "Live talkie offer required";

    // StateError kIncomplete without port, clock, platform or timers.
    TalkieLiveBurst(TalkieLiveBurstSetup setup, TalkieLiveBurstHost& host);
    ~TalkieLiveBurst();
    TalkieLiveBurst(const TalkieLiveBurst&) = delete;
    TalkieLiveBurst& operator=(const TalkieLiveBurst&) = delete;

    const std::string& listener() const { return m_listener; }
    const std::string& burst() const { return m_burst; }
    bool sends() const { return m_microphone != nullptr; }

    bool current() const;
    std::chrono::microseconds elapsed() const;
    bool connected() const { return current() && m_connected; }

    // The first call starts the opening (the receiving side needs the
    // offer; StateError kOfferRequired without one); later calls return
    // the same result.
    SharedResult<void> open(std::optional<std::string> offer = std::nullopt);
    SharedResult<void> receive(TalkieLiveSignal signal);
    SharedResult<void> close(bool sendEnd);

    bool closed() const { return m_closed; }
    bool released() const { return m_released; }
    bool described() const { return m_described; }
    bool answered() const { return m_answered; }
    bool ended() const { return m_ended; }
    std::size_t queuedCandidates() const { return m_queued.size(); }
    std::size_t queuedBytes() const { return m_queuedBytes; }
    std::size_t receivedCandidates() const { return m_receivedCandidates; }
    std::size_t receivedBytes() const { return m_receivedBytes; }
    std::size_t pendingSends() const { return m_pendingSends; }
    LocalAudioPeer& peer() { return *m_peer; }

private:
    // `queued`: a candidate that waited for the description.
    void send(TalkieLiveSignal signal, bool terminal = false, bool queued = false);
    void observe(const LocalAudioEvent& event);
    void failed(std::exception_ptr error);
    QCoro::Task<void> openNow(std::optional<std::string> offer);
    QCoro::Task<void> receiveNow(TalkieLiveSignal signal);
    QCoro::Task<void> releaseNow();

    std::shared_ptr<TalkieLiveBurstPort> m_port;
    std::string m_listener;
    std::string m_burst;
    std::shared_ptr<AudioRecordingLease> m_microphone;
    TalkieLiveBurstSetup::Clock m_clock;
    TalkieLiveBurstHost& m_host;
    std::chrono::microseconds m_startedAt{0};
    std::unique_ptr<LocalAudioPeer> m_peer;
    QMetaObject::Connection m_events;
    std::unique_ptr<Timer> m_expiry;
    std::shared_ptr<AudioRecordingLiveLease> m_liveMicrophone;
    std::vector<TalkieLiveSignal> m_queued;
    std::size_t m_queuedBytes = 0;
    std::size_t m_receivedCandidates = 0;
    std::size_t m_receivedBytes = 0;
    std::size_t m_pendingSends = 0;
    std::optional<SharedResult<void>> m_opening;
    std::optional<SharedResult<void>> m_closing;
    bool m_closed = false;
    bool m_released = false;
    bool m_answered = false;
    bool m_described = false;
    bool m_connected = false;
    bool m_ended = false;
    // Ends the sends on the way out, before anything else goes.
    CancellationSource m_sendCancel;
    OperationChain m_sendChain{m_sendCancel.token()};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_tasks{"Live talkie burst closed"};
};

}  // namespace ulvox
