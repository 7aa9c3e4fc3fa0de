// TalkieBleAudio: the voice of live Bluetooth push-to-talk with one contact.
// It owns the conversation that decides the turns; during an own turn it
// records the microphone lease and streams the Opus packets through the
// conversation, ending a press after at most 10 s; during the contact's
// turn it takes the packets into a bounded reception and plays them live
// through the PCM output. Both directions are also handed over to be kept
// as voice messages. changed() tells the mode to read its state again.
//
// A new burst of the contact retires the one before it; its player opens
// only once every older burst has closed. Everything runs on the one event
// loop; start, finish and close are single-flight. The owner awaits close()
// before it destroys the part.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/voice/talkie_ble_signal.h"
#include "ulvoxen_app/media/talkie/talkie_opus_outgoing.h"
#include "ulvoxen_app/talkie/live/talkie_ble_conversation.h"

namespace ulvox {

class AudioRecordingLease;
class TalkieOpusReception;
class TalkiePcmOutput;
class Timer;
class TimerFactory;

// What the audio part reads of, and hands to, the mode that owns it.
class TalkieBleAudioHost {
public:
    using Check = std::function<bool()>;
    virtual ~TalkieBleAudioHost() = default;

    // The mode still owns this part and live talk is allowed.
    virtual bool active() const = 0;
    // The room allows hearing now.
    virtual bool listenAllowed() const = 0;
    virtual bool authorAllowed(const std::string& author) const {
        (void)author;
        return true;
    }
    // Stops the playback of recorded clips in the room.
    virtual QCoro::Task<void> stopClips() = 0;
    // Keeps the own talk as a voice message while `current` holds.
    virtual QCoro::Task<void> retainOutgoing(std::string burst, TalkieOpusPress press, Check current) = 0;
    // Keeps a received talk as a voice message while `current` holds.
    virtual QCoro::Task<void> retainIncoming(std::string author, TalkieBleSignal finish,
                                             std::shared_ptr<TalkieOpusReception> reception, Check current) = 0;
    // Copies received packets for that message.
    virtual void retainIncomingPackets(const std::string& author, const TalkieBleSignal& audio, Check current) = 0;
};

class TalkieBleAudio : public QObject, private TalkieBleConversationHost {
    Q_OBJECT
public:
    using Check = std::function<bool()>;
    using Clock = TalkieBleConversation::Clock;

    static constexpr std::chrono::milliseconds kPressLimit{10'000};
    static constexpr std::int64_t kPacketSlots = 529;
    static constexpr std::int64_t kMaximumSamples = 160'000;

    struct Setup {
        // The profile's bound on one Opus packet.
        std::int64_t maximumPacketBytes = 23;
        std::string localId;
        std::string peerId;
        std::shared_ptr<AudioRecordingLease> lease;
        std::string opusLibrary;
    };

    TalkieBleAudio(Setup setup, transport::TalkieBlePort port, TalkiePcmOutput& pcmOutput, Clock clock,
                   TimerFactory& timers, TalkieBleAudioHost& host);
    ~TalkieBleAudio() override;

    bool available() const;
    bool listening() const { return available() && m_listening; }
    bool receiving() const;
    bool audible() const;
    std::optional<std::string> audibleAuthor() const;
    bool busy() const;
    bool canSpeak() const;
    // A start runs or an outgoing stream exists.
    bool sending() const { return m_starting.has_value() || m_outgoing != nullptr; }
    bool finishing() const { return m_finishing.has_value(); }
    bool capturing() const { return m_startedAt.has_value(); }
    std::chrono::microseconds elapsed() const;
    std::exception_ptr lastError() const { return m_lastError; }
    bool locked() const { return m_locked; }
    std::optional<std::chrono::microseconds> startedAt() const { return m_startedAt; }
    // How many bursts of the contact are still closing.
    std::size_t retiringBursts() const { return m_retiring.size(); }
    const TalkieBleConversation& conversation() const { return *m_exchange; }

    void setListening(bool listening);
    SharedResult<TalkieBleStart> start(bool locked, Check stillPressed);
    // The own talk is kept only while `current` holds.
    SharedResult<void> finish(Check current);
    void lock();
    SharedResult<void> close();

Q_SIGNALS:
    void changed();

private:
    struct Incoming;

    // TalkieBleConversationHost
    bool mayListen() const override;
    bool playbackIdle() const override;
    void conversationChanged() override { notify(); }
    void conversationAudio(const TalkieBleSignal& signal) override;

    void notify();
    void failed(std::exception_ptr error);
    bool allowed(const std::shared_ptr<Incoming>& incoming) const;
    void openIncoming(const TalkieBleSignal& grant);
    void retireIncoming();
    QCoro::Task<void> drain(std::shared_ptr<Incoming> incoming);
    QCoro::Task<void> drainRetiring();
    QCoro::Task<void> closeIncoming(std::shared_ptr<Incoming> incoming);
    void playbackDrained();

    QCoro::Task<TalkieBleStart> startNow(std::shared_ptr<bool> ended, Check stillPressed);
    QCoro::Task<void> finishNow(Check current);
    QCoro::Task<void> closeNow();

    Setup m_setup;
    TalkiePcmOutput& m_pcm;
    Clock m_clock;
    TimerFactory& m_timers;
    TalkieBleAudioHost& m_host;
    std::unique_ptr<TalkieBleConversation> m_exchange;
    std::shared_ptr<TalkieOpusOutgoing> m_outgoing;
    std::shared_ptr<Incoming> m_incoming;
    std::vector<std::shared_ptr<Incoming>> m_retiring;
    std::optional<SharedResult<TalkieBleStart>> m_starting;
    std::optional<SharedResult<void>> m_finishing;
    std::optional<SharedResult<void>> m_closing;
    std::unique_ptr<Timer> m_pressTimer;
    std::optional<std::chrono::microseconds> m_startedAt;
    std::exception_ptr m_lastError;
    bool m_closed = false;
    bool m_listening = false;
    bool m_locked = false;
    TaskOwner m_tasks{"Bluetooth talkie audio closed"};
};

}  // namespace ulvox
