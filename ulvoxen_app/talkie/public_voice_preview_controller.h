// PublicVoicePreviewController: plays the voice clip of one public area
// post on the area's preview screen, or saves it to a file where this
// system has no clip player. It fetches the clip through a listening scope
// of its own (no autoplay), claims the playback, plays it through its clip
// output, and stops at once when the screen loses focus or its route, when
// the post may no longer be used, or while an erasure of public history
// runs; that erasure waits until playback has stopped.
//
// The screen makes one per visit, registers it, tells it whether it is
// focused and current, shows its state and removes it when it goes.
// Stop and close are single-flight; a generation raised by every start,
// cancel, loss of the wanted state and close makes a stale run give up
// after each wait.
#pragma once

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
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/ports/audio_ports.h"

namespace ulvox {

class AreaVoiceListeningScope;
class MessageHistoryGuards;
struct MessageHistoryScope;

// What the preview reads of the public area and of the screen.
class PublicVoicePreviewPort {
public:
    virtual ~PublicVoicePreviewPort() = default;
    // A new listening scope of the area voice service, without autoplay.
    virtual std::shared_ptr<AreaVoiceListeningScope> listen() = 0;
    // Marks the post's clip played; true for the first claim only.
    virtual QCoro::Task<bool> claim(std::string postId, std::function<bool()> current) = 0;
    // The post may be played now.
    virtual bool allowed(const AreaPost& post) = 0;
    // Calls back when an input of allowed() may have changed; answers the
    // unsubscribe.
    virtual std::function<void()> watchAllowed(std::function<void()> onChange) = 0;
    // Saves the clip's bytes under the file name while `current` holds;
    // true when saved.
    virtual QCoro::Task<bool> save(LocalAacClip clip, std::string fileName, std::function<bool()> current) = 0;
};

class PublicVoicePreviewController : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr const char* kSavedFileName = "Ulvoxen-voice.m4a";
    static constexpr const char* kIncomplete = "Public voice preview incomplete";

    PublicVoicePreviewController(AreaPost post, std::unique_ptr<PublicVoicePreviewPort> port,
                                 std::shared_ptr<MessageHistoryGuards> guards,
                                 std::unique_ptr<TalkieAudioOutput> output);
    ~PublicVoicePreviewController() override;

    void onInit() override;
    QCoro::Task<void> onClose() override;

    void context(bool focused, bool routeCurrent);
    bool canStart();
    SharedResult<void> start();
    SharedResult<void> cancel();

    bool preparing() const { return m_preparing; }
    bool saving() const { return m_saving; }
    bool saved() const { return m_saved; }
    bool running() const { return m_run.has_value(); }
    std::exception_ptr error() const { return m_error; }
    bool playerAvailable() const { return m_output->available(); }
    std::uint64_t generation() const { return m_generation; }
    const AreaPost& post() const { return m_post; }

private:
    bool wanted();
    bool erasingPublicHistory() const;
    void sync();
    QCoro::Task<void> runNow(std::uint64_t generation);
    QCoro::Task<void> cancelNow();
    SharedResult<void> stop();
    QCoro::Task<void> stopNow();
    QCoro::Task<void> settle();
    QCoro::Task<void> closeNow();
    QCoro::Task<void> duringErasure(MessageHistoryScope scope, std::function<QCoro::Task<void>()> next);

    AreaPost m_post;
    std::unique_ptr<PublicVoicePreviewPort> m_port;
    std::shared_ptr<MessageHistoryGuards> m_guards;
    std::unique_ptr<TalkieAudioOutput> m_output;
    std::shared_ptr<AreaVoiceListeningScope> m_scope;
    std::function<void()> m_stopWatching;
    std::function<void()> m_removeGuard;
    QMetaObject::Connection m_erasureChanges;
    std::optional<SharedResult<void>> m_run;
    std::optional<SharedResult<void>> m_stop;
    std::optional<SharedResult<void>> m_close;
    bool m_focused = false;
    bool m_routeCurrent = false;
    bool m_closed = false;
    std::uint64_t m_generation = 0;
    int m_erasures = 0;
    bool m_preparing = false;
    bool m_saving = false;
    bool m_saved = false;
    std::exception_ptr m_error;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

}  // namespace ulvox
