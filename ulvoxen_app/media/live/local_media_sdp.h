// The text rules the local audio peer applies on top of the local media
// policies: stripping embedded candidates from a final offer, the bindings
// (sections, BUNDLE group, mids, ICE credentials, fingerprints) a final offer
// must keep from its draft, the remote mids, the size a remote candidate
// counts against its budget, identifiers fit to name a received track, and
// the received-media counters read from statistics reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>


namespace ulvox {

inline constexpr std::size_t kLocalDescriptionLimit = 65536;
inline constexpr std::size_t kRemoteCandidateCount = 16;
inline constexpr std::size_t kRemoteCandidateBytes = 65536;

// 1 to 65536 bytes (so characters) and no NUL.
bool localDescriptionShape(std::string_view sdp);
std::string withoutEmbeddedCandidates(std::string_view sdp);
std::vector<std::string> localVideoBindings(std::string_view sdp);
std::vector<std::string> remoteMediaIds(std::string_view sdp);
std::size_t remoteCandidateSize(std::string_view candidate, const std::optional<std::string>& mid);
// 1 to 256 characters, none a space, a control character below U+0021 or U+007F.
bool acceptableMediaIdentifier(std::string_view identifier);

}  // namespace ulvox
