// The client of the native shell's Apple fast-lane channel: the state of the
// Apple peer-to-peer and paired Wi-Fi Aware radios, and per attempt token a
// link that connects, reads and writes whole frames, and stops. The client
// refuses malformed requests before they reach the channel; on a platform
// without the native service it is built unsupported and answers that no
// radio is available.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"

namespace ulvox {

inline constexpr const char* kAppleFastLaneChannel = "fr.korvaldi.ulvoxen/apple_fast_lane";
inline constexpr const char* kInvalidAppleFastLink = "Invalid Apple fast link";
inline constexpr const char* kAppleMediumUnavailable = "Apple medium unavailable";
inline constexpr const char* kInvalidAppleFrame = "Invalid Apple frame";
inline constexpr std::size_t kAppleFastLaneSecretSize = 32;

struct AppleFastLaneState {
    bool peerToPeer = false;
    bool pairedAware = false;
};

// Texts of the native pairing prompt, asked for at every connect.
struct ApplePairingPresentation {
    std::string pairLabel;
    std::string cancelLabel;
    bool rtl = false;
};

// One "connect" request; the secret is the offer's 32 raw bytes.
struct AppleFastLaneConnectRequest {
    std::string token{};
    FastLaneMedium medium = FastLaneMedium::applePeerToPeer;
    FastLaneRole role = FastLaneRole::connector;
    bool mayPrompt = false;
    std::string peerPin{};
};

class MethodChannelAppleFastLaneNative {
public:
    MethodChannelAppleFastLaneNative(MethodChannel channel, bool supported,
                                     std::function<ApplePairingPresentation()> presentation = {});

    bool supported() const { return m_supported; }
    bool isClosed() const { return m_closed; }

    // Both false without a call when unsupported or closed, and for a missing
    // handler or a platform failure.
    QCoro::Task<AppleFastLaneState> state();
    // Completes when the link for the token is up. StateError "Invalid Apple
    // fast link" for a request that cannot be sent.
    QCoro::Task<void> connect(AppleFastLaneConnectRequest request, const SecretBytes& secret);
    // The next frame, 1 to 65536 bytes; FormatError "Invalid Apple frame" otherwise.
    QCoro::Task<Bytes> read(std::string token);
    QCoro::Task<void> write(std::string token, Bytes frame);
    QCoro::Task<void> stop(std::string token);
    // "dispose", once, only when supported; a missing handler is ignored.
    QCoro::Task<void> close();

private:
    bool open() const { return m_supported && !m_closed; }

    MethodChannel m_channel;
    bool m_supported;
    std::function<ApplePairingPresentation()> m_presentation;
    bool m_closed = false;
};

}  // namespace ulvox
