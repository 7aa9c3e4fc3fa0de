// BleTalkieLive: the live Bluetooth push-to-talk mode of a private talkie
// room. It follows the contact's Bluetooth talkie port, makes one audio part
// for each port it binds and retires it when the port goes or live talk is no
// longer allowed, carries the button's presses into it, counts the own talks
// kept as voice messages and republishes every change to the room. It owns
// the PCM output of live playback.
//
// The mode exists only where the system has a Bluetooth talkie profile
// (Android, iOS, macOS): createBleTalkieLive gives nothing elsewhere, so a
// private room on Linux has no Bluetooth live mode. Its tests make it
// directly.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/talkie/live/talkie_ble_audio.h"
#include "ulvoxen_app/talkie/talkie_live.h"

namespace ulvox {

class AudioRecordingLease;
class PlatformChannels;
class TalkieOpusReception;
class TalkiePcmOutput;
class TimerFactory;

// What the private room supplies to its Bluetooth live mode.
class BleTalkieLiveRoom {
public:
    using Check = std::function<bool()>;
    virtual ~BleTalkieLiveRoom() = default;

    // Keeps the own talk (an Ogg Opus archive) as a voice message; true when kept.
    virtual QCoro::Task<bool> retainOutgoing(std::string burst, Bytes archive, Check current) = 0;
    // Keeps a received talk; none where the room keeps nothing.
    virtual QCoro::Task<void> retainIncoming(std::string author, TalkieBleSignal finish,
                                             std::shared_ptr<TalkieOpusReception> reception, Check current) = 0;
    virtual void retainIncomingPackets(const std::string& author, const TalkieBleSignal& audio, Check current) = 0;
    // The display name of a speaker, when the room knows one.
    virtual std::optional<std::string> nameOf(const std::string& author) {
        (void)author;
        return std::nullopt;
    }
    virtual bool authorAllowed(const std::string& author) {
        (void)author;
        return true;
    }
    // Hearing is allowed now.
    virtual bool canListen() = 0;
    // Live talk is allowed now (the room permits it, the content is shown).
    virtual bool allowed() = 0;
    // The contact's Bluetooth talkie port; reading it observes the route.
    virtual std::optional<transport::TalkieBlePort> port() = 0;
    virtual QCoro::Task<void> stopClips() = 0;
};

struct BleTalkieLiveSetup {
    std::string localId;
    std::string peerId;
    std::shared_ptr<AudioRecordingLease> lease;
    // The profile's bound on one Opus packet.
    std::int64_t maximumPacketBytes = 23;
    std::string opusLibrary;
    PlatformChannels* channels = nullptr;
    TimerFactory* timers = nullptr;
    TalkieBleConversation::Clock clock;
};

class BleTalkieLive final : public TalkieLive {
    Q_OBJECT
public:
    static constexpr const char* kIncomplete = "Bluetooth talkie mode incomplete";

    // StateError kIncomplete without channels, timers or clock.
    BleTalkieLive(BleTalkieLiveSetup setup, BleTalkieLiveRoom& room);
    ~BleTalkieLive() override;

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
    std::optional<std::string> speakerName() const override;
    std::exception_ptr lastError() const override;

    SharedResult<bool> start(bool locked) override;
    void lock() override;
    SharedResult<void> release() override;
    SharedResult<void> finish() override;
    SharedResult<void> cancel() override;
    SharedResult<void> retry() override;
    void setListening(bool listening) override;
    void synchronize() override;
    SharedResult<void> close() override;

    // Own talks kept as voice messages.
    int keptTalks() const { return m_keptTalks; }
    bool retiring() const { return m_retiring; }
    bool bound() const { return m_audio != nullptr; }
    const TalkieBleAudio* audio() const { return m_audio.get(); }

private:
    class AudioHost;

    void notify();
    bool owns(std::uint64_t generation) const;
    void bind(transport::TalkieBlePort port);
    SharedResult<void> withdraw();
    QCoro::Task<void> withdrawNow();
    QCoro::Task<bool> startNow(std::uint64_t press, bool locked);
    QCoro::Task<void> finishNow(std::uint64_t press, bool keep);

    BleTalkieLiveSetup m_setup;
    BleTalkieLiveRoom& m_room;
    std::unique_ptr<TalkiePcmOutput> m_pcm;
    std::optional<transport::TalkieBlePort> m_boundPort;
    std::unique_ptr<AudioHost> m_audioHost;
    std::unique_ptr<TalkieBleAudio> m_audio;
    QMetaObject::Connection m_audioChanges;
    std::uint64_t m_generation = 0;
    // The running press; 0 for none.
    std::uint64_t m_press = 0;
    std::uint64_t m_presses = 0;
    std::exception_ptr m_withdrawError;
    std::optional<SharedResult<void>> m_withdrawing;
    std::optional<SharedResult<void>> m_closing;
    bool m_retiring = false;
    bool m_closed = false;
    int m_keptTalks = 0;
    TaskOwner m_tasks{"Bluetooth talkie mode closed"};
};

// The mode where the system has it; nothing on this one.
std::unique_ptr<BleTalkieLive> createBleTalkieLive(BleTalkieLiveSetup setup, BleTalkieLiveRoom& room);

}  // namespace ulvox
