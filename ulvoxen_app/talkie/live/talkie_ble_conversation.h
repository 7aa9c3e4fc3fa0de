// TalkieBleConversation: who may speak in a live push-to-talk exchange with
// one contact over a direct Bluetooth link. It owns no audio: it trades the
// small control signals of the contact's Bluetooth talkie port, keeps the
// turns of both sides and hands every signal that concerns audio (grant,
// audio, finish, cancel) to its host, the audio part that owns it.
//
// The floor goes by listener tokens: a side ready to hear publishes one, the
// other side may only ask to speak into a published token, and each token
// serves one turn. The port names one of the pair the floor authority; it
// keeps the floor and decides every turn, its own included, while the other
// side asks it and obeys its answers. A request the authority leaves
// unanswered ends after one second.
//
// Everything runs on the one event loop; every asynchronous step checks
// again that its request or turn is still the stored one. The owner awaits
// close() before it destroys the conversation.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvoxen_app/talkie/transport_live_talkie.h"

namespace ulvox {

class Timer;
class TimerFactory;

// The outcome of asking to speak.
enum class TalkieBleStart {
    granted,
    // Someone holds or is taking the floor.
    busy,
    // The contact is not listening, or the request went unanswered.
    unavailable,
    // The press ended, the conversation closed, or the grant went stale.
    withdrawn,
};

// What the conversation reads of, and tells, the audio part that owns it.
class TalkieBleConversationHost {
public:
    virtual ~TalkieBleConversationHost() = default;

    // The mode is open and active, listening is allowed by the room and this
    // device is not sending.
    virtual bool mayListen() const = 0;
    // No live playback runs and no earlier incoming burst is still closing.
    virtual bool playbackIdle() const = 0;
    virtual void conversationChanged() = 0;
    // A grant, audio, finish or cancel signal of the contact's turn.
    virtual void conversationAudio(const TalkieBleSignal& signal) = 0;
};

// The running own turn: its burst and the contact's listener token it
// speaks into.
struct TalkieBleSpeaker {
    std::string burst;
    std::string listener;
    bool operator==(const TalkieBleSpeaker&) const = default;
};

class TalkieBleConversation {
public:
    using Check = std::function<bool()>;
    using Clock = TalkieBleFloor::Clock;

    // As long as a grant of the floor.
    static constexpr std::chrono::microseconds kTurnTime{10'564'000};
    static constexpr std::chrono::milliseconds kRequestTime{1000};
    static constexpr std::chrono::microseconds kControlLifetime{1'000'000};
    static constexpr std::size_t kMaxPendingSends = 16;

    // Builds the floor when the port names this device the authority,
    // listens to the port and sends one probe. `newToken` makes listener and
    // burst tokens (default: fresh request tokens).
    TalkieBleConversation(transport::TalkieBlePort port, std::string localId, std::string peerId, Clock clock,
                          TimerFactory& timers, TalkieBleConversationHost& host,
                          std::function<std::string()> newToken = {});
    ~TalkieBleConversation();
    TalkieBleConversation(const TalkieBleConversation&) = delete;
    TalkieBleConversation& operator=(const TalkieBleConversation&) = delete;

    bool authority() const { return m_port.authority; }
    // Not closed and the port still holds.
    bool current() const;
    // Current and the contact has published a listener token.
    bool remoteReady() const;
    // The contact's turn runs.
    bool receiving() const;
    // The own turn runs.
    bool sending() const;
    bool listening() const { return m_listening; }
    // The own turn while it runs.
    std::optional<TalkieBleSpeaker> speaker() const;
    const std::optional<std::string>& listenerToken() const { return m_listenerToken; }
    const std::optional<std::string>& remoteListener() const { return m_remoteListener; }
    // Control and audio sends still in flight.
    std::size_t pendingSends() const { return m_pendingSends; }

    // Turns hearing on or off; ignored unless current.
    void setListening(bool listening);
    // Asks for the floor while `stillPressed` holds.
    SharedResult<TalkieBleStart> request(Check stillPressed);
    // Gives up the own request or turn; completes once its cancel went out.
    SharedResult<void> cancelPress();
    // Sends one audio or finish signal of the own turn; true when the turn
    // still runs afterwards, false at once for anything else. A finish ends
    // the own turn whatever its send did; the port's errors reach the caller.
    SharedResult<bool> transmit(TalkieBleSignal signal, std::chrono::microseconds lifetime);
    // A live playback drained: the device may hear again.
    void originalPlaybackDrained();
    // Once; later calls share the first close.
    SharedResult<void> close();

private:
    struct Turn;
    struct Request;

    bool turnCurrent(const std::shared_ptr<Turn>& turn) const;
    static bool matches(const Turn& turn, const TalkieBleSignal& signal);
    static TalkieBleSignal turnSignal(const Turn& turn, TalkieBleMethod method);
    std::shared_ptr<Turn> makeTurn(std::string listener, std::string burst, std::chrono::microseconds expires,
                                   Check valid) const;

    // A control send while fewer than 16 sends are in flight; true when it
    // went out and is still wanted.
    QCoro::Task<bool> control(TalkieBleSignal signal, Check wanted);
    // The same, not awaited.
    void sendControl(TalkieBleSignal signal, Check wanted = {});
    // The port's send with this conversation's lifetime guard.
    QCoro::Task<void> portSend(TalkieBleSignal signal, std::chrono::microseconds lifetime, Check valid);
    Check guarded(Check check) const;

    void publishListener();
    void resolveRequest(TalkieBleStart outcome);
    void grantLocal(const std::shared_ptr<Request>& request);
    QCoro::Task<void> cancelTurn(std::shared_ptr<Turn> turn);
    void acceptRemote(const TalkieBleSignal& signal, std::optional<std::chrono::microseconds> expires);
    bool canReceive(const TalkieBleSignal& signal) const;
    void requestRemote(const TalkieBleSignal& signal);
    void endRemote(bool cancelled = true);
    void restartTurnTimer(std::chrono::microseconds expires);
    void turnExpired();
    void requestExpired();

    void receive(const TalkieBleSignal& signal);
    QCoro::Task<void> closeTask(std::vector<TalkieBleSignal> finals);
    void changed();

    transport::TalkieBlePort m_port;
    std::string m_localId;
    std::string m_peerId;
    Clock m_clock;
    TimerFactory& m_timers;
    TalkieBleConversationHost& m_host;
    std::function<std::string()> m_newToken;
    // Lets the checks handed to the port outlive this object harmlessly.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::optional<TalkieBleFloor> m_floor;
    std::shared_ptr<transport::FeatureSubscription> m_incoming;
    std::size_t m_pendingSends = 0;
    std::optional<SharedResult<void>> m_closing;
    bool m_closed = false;
    bool m_listening = false;
    bool m_publishing = false;
    bool m_transmitting = false;
    std::optional<std::string> m_listenerToken;
    std::optional<std::string> m_remoteListener;
    std::shared_ptr<Turn> m_remoteTurn;
    std::shared_ptr<Turn> m_finishedTurn;
    std::shared_ptr<Turn> m_localTurn;
    std::shared_ptr<Request> m_pendingRequest;
    // One timer ends whichever turn runs; the other bounds the one request.
    std::unique_ptr<Timer> m_turnTimer;
    std::unique_ptr<Timer> m_requestTimer;
    TaskOwner m_tasks{"Bluetooth talkie conversation closed"};
};

}  // namespace ulvox
