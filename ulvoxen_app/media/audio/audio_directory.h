// The folders of recorded and played audio: "Ulvoxen-tmp" in a base folder,
// "UlvoxenAudio" in it, and the recording folder of the application in the
// application support folder. None of them creates anything on disk:
// whoever writes into a folder creates it first.
#pragma once

#include <functional>
#include <string>

#include <QCoroFwd>

namespace ulvox {

struct ApplicationFolders;

// Where a component writes its audio files: the recording folder, or a
// test's own.
using AudioDirectory = std::function<QCoro::Task<std::string>()>;

// base / "Ulvoxen-tmp"
std::string supportTemporaryDirectoryIn(const std::string& base);
// base / "UlvoxenAudio"
std::string audioDirectoryIn(const std::string& base);
// The application support folder / "Ulvoxen-tmp" / "UlvoxenAudio", from the
// environment's folders. StateError "Application support folder
// unavailable" when there is none.
QCoro::Task<std::string> audioRecordingDirectory();
// The same in the given folders.
QCoro::Task<std::string> audioRecordingDirectoryIn(ApplicationFolders folders);
// Always the given folder.
AudioDirectory fixedAudioDirectory(std::string path);

}  // namespace ulvox
