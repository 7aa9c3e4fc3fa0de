// BrowserMonitorDescription: the checks of the browser monitor's complete
// (non-trickled) descriptions. `fingerprint` finds the one SHA-256 DTLS
// fingerprint of a description that passes the local media policy, carries
// its candidates and has one media section (two with video), every section
// under the same fingerprint. `ownedOffer` is the monitor's own offer as it
// may go to the browser: the offer itself, or once cleaned of the
// candidates the policy refuses when a numeric private IPv4 one remains.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

struct BrowserMonitorOffer {
    Bytes fingerprint;
    std::string sdp;
};

class BrowserMonitorDescription {
public:
    static std::optional<Bytes> fingerprint(std::string_view sdp, bool offer, bool video);
    static std::optional<BrowserMonitorOffer> ownedOffer(std::string_view sdp, bool video);
};

}  // namespace ulvox
