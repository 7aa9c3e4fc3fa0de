// Feeds arbitrary text, as a nearby peer's signalling delivers it, to the
// checks a local audio peer applies to session descriptions and remote ICE
// candidates: the local media policies, the embedded-candidate strip, the
// bindings a final offer keeps from its draft, the remote mids and the
// identifiers of received tracks.
//
// Input: the first byte picks the mode (bit 0: video; bit 1: live video;
// bit 2: sending); the rest is the text. Nothing may throw; stripping never
// adds a line, keeps every binding and is idempotent; a description with
// video that the policy admits yields only mids that are valid media section
// ids (an audio-only one keeps its mid unread: the peer only compares it).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/media/local_media_policy.h"
#include "ulvoxen_app/media/live/local_media_sdp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    if (size == 0) return 0;
    const auto mode = data[0];
    const bool video = (mode & 1) != 0;
    const bool liveVideo = (mode & 2) != 0;
    const bool sending = (mode & 4) != 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

    const auto stripped = withoutEmbeddedCandidates(text);
    fuzz::require(stripped.size() <= text.size());
    fuzz::require(withoutEmbeddedCandidates(stripped) == stripped);
    fuzz::require(localVideoBindings(stripped) == localVideoBindings(text));
    fuzz::require(remoteMediaIds(stripped) == remoteMediaIds(text));

    if (LocalMonitorVideoPolicy::accepts(stripped, sending, video, liveVideo)) {
        fuzz::require(localDescriptionShape(stripped));
        if (video) {
            for (const auto& mid : remoteMediaIds(stripped)) fuzz::require(LocalMediaPolicy::mediaSectionId(mid));
        }
        fuzz::require(LocalMonitorVideoPolicy::hasVideo(stripped) == video);
    }
    if (LocalMediaPolicy::acceptsCandidate(text, liveVideo)) {
        fuzz::require(remoteCandidateSize(text, std::nullopt) == text.size());
        fuzz::require(text.find('\n') == std::string::npos);
    }
    const bool identifier = acceptableMediaIdentifier(text);
    fuzz::require(!identifier || (!text.empty() && text.find(' ') == std::string::npos));
    return 0;
}
