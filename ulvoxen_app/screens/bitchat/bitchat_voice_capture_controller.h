// BitchatVoiceCaptureController: the recording of one Bitchat voice note,
// its review and its hand-over to the conversation, as a state machine over
// the opener's ports (the leased microphone, the player, the link's frame
// size and the send). The longest recording is worked out from the link's
// byte budget and the recorder's bit rate before each recording (never above
// 120 seconds) and ends by itself on the injected timers. A cancel, the page
// leaving the surface or the opener ending overtakes every running step.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_input_native.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

class Timer;
class TimerFactory;

// The microphone did not start.
class BitchatVoiceMicrophoneUnavailable : public std::exception {
public:
    const char* what() const noexcept override { return "BitchatVoiceMicrophoneUnavailable"; }
};

inline constexpr const char* kCaptureFileNameChanged = "Original capture filename changed";
inline constexpr const char* kVoiceNotAdmitted = "Voice not admitted";
inline constexpr const char* kPositiveBitrateRequired = "Positive bitrate required";
inline constexpr std::chrono::microseconds kBitchatVoiceMaximumDuration = std::chrono::seconds(120);

enum class BitchatVoiceCapturePhase {
    idle,
    quoting,
    ready,
    starting,
    recording,
    preparing,
    review,
    sending,
    sent,
    failed,
    closed
};

using VoiceActionToken = std::shared_ptr<SocialProfileAction>;
using VoiceCheck = std::function<bool()>;

// What the opener's factory gives: its ports onto the conversation, the
// player and the link.
class BitchatVoiceCaptureOpener {
public:
    virtual ~BitchatVoiceCaptureOpener() = default;

    // Hands the note to the conversation; false when it was not admitted.
    virtual QCoro::Task<bool> send(std::shared_ptr<bitchat::PreparedBitchatVoice> voice, VoiceActionToken token) = 0;
    virtual QCoro::Task<void> closeOutput() = 0;
    // A monotonic clock.
    virtual std::chrono::microseconds clock() = 0;
    virtual bool ownerCurrent() = 0;
    // Plays the note while `current` holds; called only when the settings
    // say a player is there.
    virtual QCoro::Task<void> preview(bitchat::BitchatVoiceClip clip, VoiceCheck current) = 0;
    // The link's largest frame, in bytes.
    virtual QCoro::Task<std::int64_t> frameBytes() = 0;
    virtual QCoro::Task<void> stopOutput() = 0;
};

// The plain values the opener's factory gives beside its ports.
struct BitchatVoiceCaptureSettings {
    std::string fileName;
    // None when the microphone was not free to lease.
    std::shared_ptr<bitchat::BitchatVoiceInput> input;
    bool privateLink = true;
    // False when the player is unavailable.
    bool hasPreview = false;
    std::int64_t requestedBitRate = 20'000;
    // The recording limit's timer.
    TimerFactory* timers = nullptr;
};

class BitchatVoiceCaptureController : public AppLifecycle {
    Q_OBJECT
public:
    // ArgumentError "requestedBitRate" unless the bit rate is positive.
    BitchatVoiceCaptureController(std::shared_ptr<BitchatVoiceCaptureOpener> opener,
                                  BitchatVoiceCaptureSettings settings);
    ~BitchatVoiceCaptureController() override;

    // The longest recording a budget of that many bytes holds at the bit
    // rate, at most 120 s; ArgumentError kPositiveBitrateRequired.
    static std::chrono::microseconds estimate(std::int64_t budgetBytes, std::int64_t bitRate);

    void onInit() override;
    QCoro::Task<void> onClose() override;

    // The page is on the surface (visible) and holds the controller.
    void context(bool visible, bool held);
    // The owner's currency may have changed.
    void refresh() { sync(); }

    SharedResult<void> prepare();
    SharedResult<void> record(VoiceActionToken token);
    SharedResult<void> finish(VoiceActionToken action = nullptr);
    SharedResult<void> send(VoiceActionToken token);
    SharedResult<void> playPreview(VoiceActionToken token);
    SharedResult<void> cancel();

    BitchatVoiceCapturePhase phase() const { return m_phase; }
    bool active() const;
    bool canRecord() const;
    bool canSend() const;
    bool canPreview() const;
    bool working() const { return m_work.has_value() || m_cancelJob.has_value(); }
    bool hasInput() const { return m_settings.input != nullptr; }
    bool hasPreview() const { return m_settings.hasPreview; }
    bool inputEngaged() const { return m_inputEngaged; }
    std::chrono::microseconds elapsed() const;
    std::optional<std::chrono::microseconds> maximumDuration() const { return m_maximum; }
    const std::shared_ptr<bitchat::PreparedBitchatVoice>& prepared() const { return m_prepared; }
    std::exception_ptr error() const { return m_error; }
    bool privateLink() const { return m_settings.privateLink; }

private:
    using Body = std::function<QCoro::Task<void>(int generation)>;

    bool current(int generation) const { return generation == m_generation && active(); }
    void check(int generation) const;
    bool captureCurrent(int generation) const;
    VoiceCheck captureCheck(int generation) const;
    void sync();
    void keepError(std::exception_ptr error);
    SharedResult<void> work(BitchatVoiceCapturePhase phase, Body body, bool keepPreviewOnError = false);
    QCoro::Task<void> runWork(Body body, int generation, bool keepPreviewOnError, std::uint64_t id,
                              SharedResult<void> done);
    QCoro::Task<bitchat::BitchatVoiceBudget> quote(int generation);
    QCoro::Task<void> prepareBody(int generation);
    QCoro::Task<void> recordBody(int generation, VoiceActionToken token);
    QCoro::Task<void> finishBody(int generation, VoiceActionToken action);
    QCoro::Task<void> sendBody(int generation, VoiceActionToken token, std::shared_ptr<bitchat::PreparedBitchatVoice> voice);
    QCoro::Task<void> runPreview(int generation, VoiceActionToken token,
                                 std::shared_ptr<bitchat::PreparedBitchatVoice> voice, std::uint64_t id,
                                 SharedResult<void> done);
    QCoro::Task<void> runCancel(std::uint64_t id, SharedResult<void> done);
    QCoro::Task<void> close();
    void stopTimer();

    std::shared_ptr<BitchatVoiceCaptureOpener> m_opener;
    BitchatVoiceCaptureSettings m_settings;
    VoiceActionToken m_owner;
    BitchatVoiceCapturePhase m_phase = BitchatVoiceCapturePhase::idle;
    std::optional<std::chrono::microseconds> m_maximum;
    std::optional<std::chrono::microseconds> m_recordingStart;
    std::shared_ptr<bitchat::PreparedBitchatVoice> m_prepared;
    std::exception_ptr m_error;
    bool m_visible = false;
    bool m_held = false;
    bool m_lastActive = false;
    bool m_closed = false;
    bool m_inputEngaged = false;
    bool m_syncing = false;
    int m_generation = 0;
    VoiceActionToken m_captureToken;
    VoiceActionToken m_sendToken;
    VoiceActionToken m_previewToken;
    std::optional<SharedResult<void>> m_work;
    std::optional<SharedResult<void>> m_cancelJob;
    std::optional<SharedResult<void>> m_previewJob;
    std::optional<SharedResult<void>> m_closeJob;
    std::uint64_t m_nextJob = 1;
    std::uint64_t m_workId = 0;
    std::uint64_t m_cancelId = 0;
    std::uint64_t m_previewId = 0;
    std::unique_ptr<Timer> m_timer;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
