/*
 * Derives the recording path from the application support folder without creating it; an empty
 * folder path raises StateError when awaited.
 */
#include "ulvoxen_app/standins/media_standins.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"

namespace ulvox {

QCoro::Task<std::string> ApplicationAudioFolders::audioRecordingDirectory() {
    if (m_folders.applicationSupport().empty()) throw StateError("Application support folder unavailable");
    std::string path = m_folders.applicationSupport() + "/Ulvoxen-tmp/UlvoxenAudio";
    co_return path;
}

}  // namespace ulvox
