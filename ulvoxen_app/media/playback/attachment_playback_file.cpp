/*
 * Holds a video file in a directory of its own until close() removes it. attachDecoder stores how
 * to release the decoder, and closeSteps runs that release, deletes the directory and only then
 * unregisters.
 */
#include "ulvoxen_app/media/playback/attachment_playback_file.h"

#include <filesystem>
#include <system_error>

#include <QCoroTask>
#include <QTimer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

AttachmentPlaybackFile::AttachmentPlaybackFile(std::string directory, std::string file,
                                               std::function<void(const AttachmentPlaybackFile&)> unregister)
    : m_directory(std::move(directory)), m_file(std::move(file)), m_unregister(std::move(unregister)) {}

void AttachmentPlaybackFile::attachDecoder(Release release) {
    // Only one decoder can be attached, and none once closing has begun.
    if (m_closed || m_releaseDecoder) throw StateError("Native video file is no longer available");
    m_releaseDecoder = std::move(release);
}

QCoro::Task<void> AttachmentPlaybackFile::close() {
    m_closed = true;
    const std::weak_ptr<AttachmentPlaybackFile> weak = weak_from_this();
    auto closing = m_close.run(true, [weak](bool) -> QCoro::Task<void> {
        // After the current task, as a task of its own.
        SharedResult<void> turn;
        QTimer::singleShot(0, [turn]() mutable { turn.complete(); });
        co_await turn;
        auto self = weak.lock();
        if (!self) co_return;
        auto steps = self->closeSteps();
        co_await steps;
    });
    co_await closing;
}

QCoro::Task<void> AttachmentPlaybackFile::closeSteps() {
    auto self = shared_from_this();
    if (m_releaseDecoder && !m_released) {
        // Set before the await, so a retried close does not release the decoder twice.
        m_released = true;
        auto releasing = m_releaseDecoder();
        co_await releasing;
    }
    std::error_code error;
    std::filesystem::remove_all(m_directory, error);
    const std::filesystem::path directory(m_directory);
    std::error_code listing;
    // The error of remove_all is not read; the parent's listing decides instead. If the directory
    // is still there, close fails before unregistering and can be called again.
    for (const auto& entry : std::filesystem::directory_iterator(directory.parent_path(), listing)) {
        if (entry.path() == directory) throw StateError("Native video copy remains");
    }
    if (m_unregister) m_unregister(*this);
}

}  // namespace ulvox
