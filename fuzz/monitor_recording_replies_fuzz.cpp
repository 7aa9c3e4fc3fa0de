// Feeds arbitrary CBOR, as the native shell's answer on the monitor
// recordings channel, to the readers of inspection and preview replies.
//
// Input: the canonical CBOR of one answer. The bindings and recordings are
// fixed: an audio inspection at version 1, a video inspection at version 2
// and a video preview of a ready recording. A reader refuses with its own
// errors only; what it accepts keeps the media's and the preview's rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording_native_replies.h"

namespace {

const std::string kId = "AAAAAAAAAAAAAAAAAA000001";

ulvox::MonitorRecording readyVideo() {
    return ulvox::MonitorRecording({.id = kId,
                                    .account = "me",
                                    .peer = "monitor",
                                    .createdAt = ulvox::ProtocolTime(std::chrono::microseconds(1'714'557'600'000'000)),
                                    .kind = ulvox::MonitorRecordingKind::audioVideo,
                                    .reservedBytes = 100'000,
                                    .state = ulvox::MonitorRecordingState::ready,
                                    .bytes = 1000,
                                    .durationMs = 1501,
                                    .sha256 = std::string(64, 'a')});
}

void inspect(const ulvox::Value& reply, ulvox::MonitorRecordingKind kind, const ulvox::ValueMap& binding) {
    (void)ulvox::isNativeReleaseProof(reply, binding);
    try {
        const ulvox::MonitorRecordingMedia media = ulvox::readInspectedMedia(reply, kId, kind, "video/avc");
        ulvox::fuzz::require(media.isConsistent());
        ulvox::fuzz::require(media.kind == kind && media.id == kId);
    } catch (const ulvox::FormatError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    Value reply;
    try {
        reply = CanonicalCbor::decode(ByteView(data, size));
    } catch (const Error&) {
        return 0;
    }
    const ValueMap audio{{"version", 1}, {"requestToken", "TOKENTOKENTOKENTOKENTOKE"}, {"fileId", kId}};
    const ValueMap video{{"version", 2},
                         {"requestToken", "TOKENTOKENTOKENTOKENTOKE"},
                         {"fileId", kId},
                         {"recordingKind", "audioVideo"}};
    inspect(reply, MonitorRecordingKind::audio, audio);
    inspect(reply, MonitorRecordingKind::audioVideo, video);

    const ValueMap preview{{"version", 2}, {"kind", "audioVideo"}, {"playerToken", "PLAYERPLAYERPLAYERPLAYER"}, {"fileId", kId}};
    const MonitorRecording recording = readyVideo();
    for (const bool strict : {false, true}) {
        try {
            const PreviewStateReply state =
                readPreviewState(reply, preview, recording, {.fixedImageSize = strict, .seekLimit = strict});
            fuzz::require(state.positionUs >= 0 && state.durationUs > 0);
            fuzz::require(state.image.has_value());
            const auto& image = *state.image;
            fuzz::require(image.width >= 1 && image.height >= 1 && image.textureId >= 0);
            fuzz::require(image.width * image.height <= kPreviewFrameBudget);
        } catch (const FormatError&) {
        } catch (const StateError&) {
        }
    }
    return 0;
}
