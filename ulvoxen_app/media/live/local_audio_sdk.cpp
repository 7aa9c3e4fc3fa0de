#include "ulvoxen_app/media/live/local_audio_sdk.h"

namespace ulvox {

LocalAudioSdk::~LocalAudioSdk() = default;

LocalCaptureConstraints localCaptureConstraints(bool video) {
    LocalCaptureConstraints constraints;
    constraints.video = video;
    return constraints;
}

}  // namespace ulvox
