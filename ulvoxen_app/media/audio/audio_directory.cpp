/*
 * Builds the paths of the audio folders by joining strings, and wraps a fixed path as an
 * asynchronous directory source.
 */
#include "ulvoxen_app/media/audio/audio_directory.h"

#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/application_folders.h"

namespace ulvox {

std::string supportTemporaryDirectoryIn(const std::string& base) { return base + "/Ulvoxen-tmp"; }

std::string audioDirectoryIn(const std::string& base) { return base + "/UlvoxenAudio"; }

QCoro::Task<std::string> audioRecordingDirectoryIn(ApplicationFolders folders) {
    // Thrown inside a coroutine, so the error reaches the caller at co_await and not at the call.
    if (folders.applicationSupport().empty()) throw StateError("Application support folder unavailable");
    // With /data as the support folder this gives /data/Ulvoxen-tmp/UlvoxenAudio.
    std::string path = audioDirectoryIn(supportTemporaryDirectoryIn(folders.applicationSupport()));
    co_return path;
}

AudioDirectory fixedAudioDirectory(std::string path) {
    return [path = std::move(path)]() -> QCoro::Task<std::string> {
        // The captured path stays untouched, so the function can be called repeatedly.
        std::string copy = path;
        co_return copy;
    };
}

QCoro::Task<std::string> audioRecordingDirectory() {
    return audioRecordingDirectoryIn(ApplicationFolders::fromEnvironment());
}

}  // namespace ulvox
