// PrivateTalkieLive: the live peer-to-peer mode of a private talkie room.
// While the contact is reachable over a direct LAN session on which both
// sides announced live talkie, a press opens a WebRTC audio burst straight
// to the contact's device, which plays it live.
//
// There is no floor authority: each side that is ready to hear publishes a
// listener token; a press consumes the contact's last token and offers a
// burst into it; the contact accepts an offer only into its own current
// token and publishes a fresh one once the burst is over. The room calls
// synchronize whenever it re-evaluates, also when the content is shown or
// hidden.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/media/live/talkie_live_burst.h"
#include "ulvoxen_app/talkie/talkie_live.h"
#include "ulvoxen_app/talkie/transport_live_talkie.h"

namespace ulvox {

class AudioRecordingLease;
class LocalAudioSdk;
class TimerFactory;

// What the private room supplies to its peer-to-peer live mode.
class PrivateTalkieLiveRoom {
public:
    virtual ~PrivateTalkieLiveRoom() = default;

    // The contact's live talkie port; reading it observes the route.
    virtual std::optional<transport::TalkieLivePort> port() = 0;
    // The room permits live talk now.
    virtual bool livePermitted() = 0;
    // The application's content is shown.
    virtual bool contentVisible() = 0;
    // The contact is not a muted author.
    virtual bool listenAllowed() = 0;
    // A clip capture could start and the room is not waiting for a speaker.
    virtual bool speakAllowed() = 0;
    virtual QCoro::Task<void> stopClips() = 0;
};

struct PrivateTalkieLiveSetup {
    std::shared_ptr<AudioRecordingLease> lease;
    TalkieLiveBurstSetup::Clock clock;
    // The WebRTC audio platform of every burst.
    std::shared_ptr<LocalAudioSdk> platform;
    TimerFactory* timers = nullptr;
    // Makes listener and burst tokens; the random 24-character form by default.
    std::function<std::string()> newToken;
};

class PrivateTalkieLive final : public TalkieLive, private TalkieLiveBurstHost {
    Q_OBJECT
public:
    static constexpr std::size_t kMaxPendingSends = 16;
    static constexpr const char* kRouteLost = "Local route lost";
    static constexpr const char* kIncomplete = "Live talkie mode incomplete";

    // StateError kIncomplete without lease, clock, platform or timers.
    PrivateTalkieLive(PrivateTalkieLiveSetup setup, PrivateTalkieLiveRoom& room);
    ~PrivateTalkieLive() override;

    bool available() const override;
    bool busy() const override;
    bool sending() const override;
    bool receiving() const override;
    bool connected() const override;
    bool stopping() const override;
    bool locked() const override;
    bool canSpeak() const override;
    bool canListen() const override;
    bool listening() const override;
    std::chrono::microseconds elapsed() const override;
    std::optional<std::string> speakerName() const override { return std::nullopt; }
    std::exception_ptr lastError() const override { return m_lastError; }

    SharedResult<bool> start(bool locked) override;
    void lock() override;
    SharedResult<void> release() override;
    SharedResult<void> finish() override;
    SharedResult<void> cancel() override { return finish(); }
    SharedResult<void> retry() override;
    void setListening(bool listening) override;
    void synchronize() override;
    SharedResult<void> close() override;
    // Reads the route, so that the caller's reactive scope observes it.
    void observeRoute() { (void)m_room.port(); }

    bool bound() const { return m_port.has_value(); }
    bool closed() const { return m_closed; }
    const std::optional<std::string>& listenerToken() const { return m_listenerToken; }
    const std::optional<std::string>& remoteListener() const { return m_remoteListener; }
    TalkieLiveBurst* burst() const { return m_burst.get(); }
    std::size_t pendingSends() const { return m_pendingSends; }

private:
    using Check = std::function<bool()>;

    bool burstAllowed(const TalkieLiveBurst& burst) override;
    QCoro::Task<void> prepareBurst(const TalkieLiveBurst& burst) override;
    void burstConnected(TalkieLiveBurst& burst) override;
    void burstEnded(TalkieLiveBurst& burst, bool sendEnd) override;
    void burstFailed(TalkieLiveBurst& burst, std::exception_ptr error) override;

    bool uncovered() const;
    bool portCurrent() const;
    bool holds(std::uint64_t generation) const { return m_port && m_portGeneration == generation; }
    void notify() { Q_EMIT changed(); }
    void send(const transport::TalkieLivePort& port, TalkieLiveSignal signal, Check current);
    void bind(transport::TalkieLivePort port);
    void detach();
    void probe();
    void publishToken();
    void listeningOff();
    void receive(const TalkieLiveSignal& signal);
    void acceptOffer(const TalkieLiveSignal& signal);
    void createBurst(std::string listener, std::string burst, bool sends);
    void failed(TalkieLiveBurst& burst, std::exception_ptr error);
    void stop(bool sendEnd);

    PrivateTalkieLiveSetup m_setup;
    PrivateTalkieLiveRoom& m_room;
    std::optional<transport::TalkieLivePort> m_port;
    std::uint64_t m_portGeneration = 0;
    std::shared_ptr<transport::FeatureSubscription> m_subscription;
    std::size_t m_pendingSends = 0;
    std::shared_ptr<TalkieLiveBurst> m_burst;
    // The generation of the port the running burst was made on.
    std::uint64_t m_burstGeneration = 0;
    std::optional<SharedResult<void>> m_stopping;
    std::optional<SharedResult<void>> m_closing;
    std::optional<std::string> m_listenerToken;
    std::optional<std::string> m_remoteListener;
    bool m_listening = false;
    bool m_probed = false;
    bool m_closed = false;
    bool m_locked = false;
    std::exception_ptr m_lastError;
    CancellationSource m_sendCancel;
    OperationChain m_sendChain{m_sendCancel.token()};
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    TaskOwner m_tasks{"Live talkie mode closed"};
};

}  // namespace ulvox
