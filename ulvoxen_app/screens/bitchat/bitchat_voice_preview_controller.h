// BitchatVoicePreviewController: listening to one stored Bitchat voice note.
// With the device's player the note plays inside the page; without it a
// start saves the note as a file for another player. Playback is single
// flight; a stop, the page leaving the surface, the opener ending or an
// erasure of the whole message history overtakes it, and an erasure waits
// for playback and save to end before it touches history.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QMetaObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/media/bitchat_voice_output_native.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class MessageHistoryGuards;

inline constexpr const char* kVoiceOutputRequiresRetry = "Original voice output requires retry";
inline constexpr const char* kVoiceUnavailable = "Original voice unavailable";

using PreviewToken = std::shared_ptr<SocialProfileAction>;
using PreviewCheck = std::function<bool()>;

// What the opener's factory gives: its ports onto the stored note.
class BitchatVoicePreviewOpener {
public:
    virtual ~BitchatVoicePreviewOpener() = default;

    // Saves the note as a file for another player; true when saved.
    virtual QCoro::Task<bool> save(bitchat::BitchatVoiceClip clip, PreviewCheck current) = 0;
    // The stored note, or none when it is gone.
    virtual QCoro::Task<std::optional<bitchat::BitchatVoiceClip>> load(PreviewCheck current) = 0;
    virtual bool ownerCurrent() = 0;
    // Told once per start when sound really began; called only when the
    // settings ask for it.
    virtual QCoro::Task<void> onPlaying(PreviewCheck playing) = 0;
};

// The objects and flags the opener's factory gives beside its ports.
struct BitchatVoicePreviewSettings {
    std::shared_ptr<MessageHistoryGuards> guards;
    std::shared_ptr<bitchat::BitchatVoiceOutput> output;
    // Whether the opener is told when sound began.
    bool reportsPlaying = false;
};

class BitchatVoicePreviewController : public AppLifecycle {
    Q_OBJECT
public:
    BitchatVoicePreviewController(std::shared_ptr<BitchatVoicePreviewOpener> opener,
                                  BitchatVoicePreviewSettings settings);
    ~BitchatVoicePreviewController() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    void context(bool visible, bool held);
    void refresh() { sync(); }

    SharedResult<void> start(PreviewToken token);
    SharedResult<void> cancel();

    bool active() const;
    bool embedded() const;
    bool canStart() const { return !m_startJob && !m_stopJob && active(); }
    bool starting() const { return m_startJob.has_value(); }
    bool stopping() const { return m_stopJob.has_value(); }
    bool loading() const { return m_loading; }
    bool saving() const { return m_saving; }
    bool saved() const { return m_saved; }
    bool playing() const { return m_playing; }
    std::optional<std::chrono::microseconds> duration() const { return m_duration; }
    std::exception_ptr error() const { return m_error; }

private:
    bool data() const;
    bool current(int generation, const PreviewToken& token) const;
    PreviewCheck currentCheck(int generation, PreviewToken token) const;
    void retire(bool alsoSave);
    void keepError(std::exception_ptr error);
    SharedResult<void> stop();
    QCoro::Task<void> runStop(std::uint64_t id, SharedResult<void> done);
    QCoro::Task<void> drain();
    void sync();
    QCoro::Task<void> runStart(int generation, PreviewToken token, std::uint64_t id, SharedResult<void> done);
    void started(int generation, PreviewToken token, std::shared_ptr<bool> flag);
    QCoro::Task<void> runCancel();
    QCoro::Task<void> duringErasure(bool wholeHistory, std::function<QCoro::Task<void>()> next);
    QCoro::Task<void> close();

    std::shared_ptr<BitchatVoicePreviewOpener> m_opener;
    BitchatVoicePreviewSettings m_settings;
    PreviewToken m_owner;
    std::map<std::uint64_t, SharedResult<void>> m_pending;
    std::function<void()> m_removeGuard;
    QMetaObject::Connection m_guardEvents;
    PreviewToken m_startToken;
    PreviewToken m_saveToken;
    std::optional<SharedResult<void>> m_startJob;
    std::optional<SharedResult<void>> m_stopJob;
    std::optional<SharedResult<void>> m_closeJob;
    std::uint64_t m_nextJob = 1;
    std::uint64_t m_startId = 0;
    std::uint64_t m_stopId = 0;
    int m_generation = 0;
    int m_erasures = 0;
    bool m_visible = false;
    bool m_held = false;
    bool m_lastActive = false;
    bool m_closed = false;
    bool m_syncing = false;
    std::optional<bool> m_embedded;
    bool m_loading = false;
    bool m_saving = false;
    bool m_saved = false;
    bool m_playing = false;
    std::optional<std::chrono::microseconds> m_duration;
    std::exception_ptr m_error;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
