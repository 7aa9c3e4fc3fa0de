// AttachmentPlaybackSessions: the application-wide registry through which
// the conversation players play stored attachments, which the platform
// players never open themselves. It opens loopback playback sessions (a
// stored attachment, or a talkie archive checked against its digest and
// decoded to WAVE in memory) and verified private video copies, tracks what
// it opened and what is being opened, and closes all of it when the service
// registry closes it. Once closed every open fails with its "retired" error.
// At start-up it sweeps the video copies an earlier run left behind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/media/playback/talkie_wave.h"

namespace ulvox {

class AttachmentPlayback;
class AttachmentPlaybackFile;
class OwnedAttachmentSource;
class PlaybackSource;
class TimerFactory;

class AttachmentPlaybackSessions : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr std::int64_t kMaxTalkieArchiveBytes = 262144;
    static constexpr const char* kVideoFolder = "UlvoxenVideo";

    using IsCurrent = std::function<bool()>;

    struct Options {
        TimerFactory* timers = nullptr;
        // The base of the video copies: an application-owned folder (the
        // shell gives "Ulvoxen-tmp" in its cache folder).
        std::string videoBase;
        TalkieWaveDecoder decodeTalkie;
    };

    explicit AttachmentPlaybackSessions(Options options);
    ~AttachmentPlaybackSessions() override;

    // StateError "Attachment playback retired" when closed or no longer
    // current, before or after the server is bound.
    QCoro::Task<std::shared_ptr<AttachmentPlayback>> open(std::shared_ptr<const OwnedAttachmentSource> source,
                                                          std::string contentType, IsCurrent isCurrent);
    QCoro::Task<std::shared_ptr<AttachmentPlayback>> openSource(std::shared_ptr<const PlaybackSource> source,
                                                                std::string contentType, IsCurrent isCurrent);
    // Serves "talkie.wav" as "audio/wav". FormatError "Invalid talkie
    // attachment" for a recorded size outside 1..262144 or a digest that is
    // not 64 lower-case hex digits, "Talkie attachment digest changed" when
    // the bytes read differ; StateError "Talkie playback retired". The
    // decoded bytes are zeroed when the session closes or the work stops.
    QCoro::Task<std::shared_ptr<AttachmentPlayback>> openTalkieArchive(
        std::shared_ptr<const OwnedAttachmentSource> source, IsCurrent isCurrent, std::string digest);
    // FormatError "Video playback bytes changed" when the copy read back
    // differs; StateError "Video playback retired". A failed copy is removed
    // before the error reaches the caller.
    QCoro::Task<std::shared_ptr<AttachmentPlaybackFile>> openVideoFile(
        std::shared_ptr<const OwnedAttachmentSource> source, IsCurrent isCurrent, std::optional<std::string> digest);

    QCoro::Task<void> onClose() override;
    QCoro::Task<void> clearInterruptedVideoPlayback();
    QCoro::Task<void> clearInterruptedVideoFilesIn(std::string base);

    std::size_t openPlaybacks() const { return m_playbacks.size(); }
    std::size_t openVideoFiles() const { return m_videoFiles.size(); }

private:
    QCoro::Task<std::shared_ptr<AttachmentPlayback>> bind(std::shared_ptr<const PlaybackSource> source,
                                                          std::string contentType, IsCurrent isCurrent,
                                                          std::function<void()> releaseSource,
                                                          const char* retired);
    QCoro::Task<std::shared_ptr<AttachmentPlayback>> talkie(std::shared_ptr<const OwnedAttachmentSource> source,
                                                            IsCurrent isCurrent, std::string digest);
    QCoro::Task<std::shared_ptr<AttachmentPlaybackFile>> video(std::shared_ptr<const OwnedAttachmentSource> source,
                                                               IsCurrent isCurrent, std::optional<std::string> digest);
    QCoro::Task<void> closeAll();

    Options m_options;
    std::set<std::shared_ptr<AttachmentPlayback>> m_playbacks;
    std::set<std::shared_ptr<AttachmentPlaybackFile>> m_videoFiles;
    TaskOwner m_pendingOpens;
    std::shared_ptr<const int> m_alive;
    bool m_closing = false;
};

// The video folder in a base: none when absent; StateError "Private video
// storage is unavailable" when the base is a symbolic link, "Video playback
// directory is unavailable" when the entry is not a directory.
std::optional<std::string> existingVideoDirectory(const std::string& base);

}  // namespace ulvox
