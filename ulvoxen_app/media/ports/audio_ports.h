// What the audio recording service asks of the voice and audio services:
// where recordings are written.
#pragma once

#include <string>

#include <QCoroFwd>

namespace ulvox {

// FIXME: a stand-in until the voice codec and audio services are built; they
// provide the recording folder themselves.
class AudioFolders {
public:
    virtual ~AudioFolders() = default;

    // The folder "UlvoxenAudio" inside "Ulvoxen-tmp" inside the application
    // support folder, as a path only (nothing is created). Fails when the
    // application support folder cannot be found.
    virtual QCoro::Task<std::string> audioRecordingDirectory() = 0;
};

}  // namespace ulvox
