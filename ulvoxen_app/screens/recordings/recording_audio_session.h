// RecordingAudioSession: the platform audio session a recording preview
// plays in: activation asks for the audio focus, deactivation gives it
// back, and the session tells of an interruption (another application
// takes the audio) and of the output becoming noisy (headphones pulled).
//
// Linux has no audio session: LinuxRecordingAudioSession grants every
// activation, has nothing to give back and never reports either event.
#pragma once

#include <memory>

#include <QCoroFwd>
#include <QObject>

namespace ulvox {

class RecordingAudioSession : public QObject {
    Q_OBJECT
public:
    ~RecordingAudioSession() override = default;
    // True when the focus was granted.
    virtual QCoro::Task<bool> activate() = 0;
    virtual QCoro::Task<void> deactivate() = 0;

Q_SIGNALS:
    void interrupted();
    void becameNoisy();
};

class LinuxRecordingAudioSession final : public RecordingAudioSession {
    Q_OBJECT
public:
    QCoro::Task<bool> activate() override;
    QCoro::Task<void> deactivate() override;
};

// The session a preview obtains on this platform.
QCoro::Task<std::shared_ptr<RecordingAudioSession>> platformRecordingAudioSession();

}  // namespace ulvox
