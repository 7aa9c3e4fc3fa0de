/*
 * Answers both session calls at once, without suspending, and makes a new session object for each
 * request, so callers share no signals.
 */
#include "ulvoxen_app/screens/recordings/recording_audio_session.h"

#include <QCoroTask>

namespace ulvox {

QCoro::Task<bool> LinuxRecordingAudioSession::activate() { co_return true; }

QCoro::Task<void> LinuxRecordingAudioSession::deactivate() { co_return; }

QCoro::Task<std::shared_ptr<RecordingAudioSession>> platformRecordingAudioSession() {
    co_return std::make_shared<LinuxRecordingAudioSession>();
}

}  // namespace ulvox
