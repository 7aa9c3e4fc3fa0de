// AttachmentPlaybackFile: a verified private copy of a video attachment for
// a platform video player that refuses the loopback session, in a temporary
// directory of its own ("playback-" and letters and digits, 0700) that its
// close removes, after the decoder reading it was disposed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/retryable_close.h"

namespace ulvox {

class AttachmentPlaybackFile : public std::enable_shared_from_this<AttachmentPlaybackFile> {
public:
    using Release = std::function<QCoro::Task<void>()>;

    AttachmentPlaybackFile(std::string directory, std::string file,
                           std::function<void(const AttachmentPlaybackFile&)> unregister);

    const std::string& directory() const { return m_directory; }
    const std::string& file() const { return m_file; }
    bool closed() const { return m_closed; }

    // StateError "Native video file is no longer available" once closed or
    // when a decoder is already attached.
    void attachDecoder(Release release);
    // Disposes the decoder once, deletes the directory (StateError "Native
    // video copy remains" when it is still listed) and leaves the registry.
    QCoro::Task<void> close();

private:
    QCoro::Task<void> closeSteps();

    std::string m_directory;
    std::string m_file;
    std::function<void(const AttachmentPlaybackFile&)> m_unregister;
    Release m_releaseDecoder;
    bool m_released = false;
    bool m_closed = false;
    RetryableClose m_close;
};

}  // namespace ulvox
