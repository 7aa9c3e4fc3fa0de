// The local media policies: every session description (SDP) and ICE
// candidate of live media passes them before a WebRTC peer sees it. They
// admit a narrow profile only: host candidates on private or link-local
// addresses (or local mDNS names where allowed), DTLS-SRTP with a
// fingerprint and RTCP multiplexing, one audio section with one direction
// (and for video one VP8 section), and for live audio one Opus payload.
// Anything else is refused rather than repaired. Every check answers true or
// false, reads at most 65536 characters and never throws.
#pragma once

#include <string_view>

namespace ulvox {

class LocalMediaPolicy {
public:
    // A media section id ("mid") as signals carry it: 1 to 256 letters,
    // digits, '_' and '-'.
    static bool mediaSectionId(std::string_view mid);
    // Numeric private addresses (dotted IPv4, IPv6), the unspecified ones with
    // `placeholder`, and local mDNS names unless `numericAddressesOnly`.
    static bool localAddress(std::string_view address, bool placeholder = false, bool numericAddressesOnly = false);
    // A host candidate line on a local address (RTP component only).
    static bool acceptsCandidate(std::string_view candidate, bool numericAddressesOnly = false);
    // One audio section with a fingerprint and "a=rtcp-mux".
    static bool acceptsAudioDescription(std::string_view description, bool numericAddressesOnly);
    // The same, and exactly one direction: "a=sendonly" when sending, else "a=recvonly".
    static bool acceptsOneWayAudioDescription(std::string_view description, bool sending,
                                              bool numericAddressesOnly = false);
    // The same, with one Opus payload type mapped "opus/48000/2".
    static bool acceptsOneWayOpusDescription(std::string_view description, bool sending,
                                             bool numericAddressesOnly = false);
};

class LocalMonitorVideoPolicy {
public:
    // Without video: one-way audio (never for live video). With video: one
    // audio and one VP8 video section in one BUNDLE group; for live video
    // with numeric addresses only and Opus audio.
    static bool accepts(std::string_view description, bool sending, bool video, bool forLiveVideo = false);
    static bool hasVideo(std::string_view description);
};

}  // namespace ulvox
