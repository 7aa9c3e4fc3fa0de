// What a transport hands the mesh router when it attaches a link: the
// writers of the link, its medium, bandwidth and send time-out; and the error
// of every scoped delivery whose direct route ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_self_test_policy.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

enum class LinkBandwidth : std::uint8_t { low, high };

// Link ids carry their transport as a prefix; the owner tears a failed link
// down by it.
inline constexpr std::string_view kBluetoothLinkPrefix = "ble:";
inline constexpr std::string_view kLocalNetworkLinkPrefix = "lan:";
inline constexpr std::string_view kRadioLinkPrefix = "radio:";

// Each completes when the bytes are written (or fails with the link's error).
using MeshPlainWriter = std::function<QCoro::Task<void>(Bytes)>;
using MeshPrioritizedWriter = std::function<QCoro::Task<void>(Bytes, TransmissionPriority)>;
// Stops writing once the currency check answers false.
using MeshGuardedWriter = std::function<QCoro::Task<void>(Bytes, TransmissionPriority, MeshCurrency)>;

struct MeshLinkWriters {
    MeshPlainWriter plain;
    // Optional: a link without one writes through the plain writer.
    MeshPrioritizedWriter prioritized;
    // Optional: a link without one refuses guarded writes.
    MeshGuardedWriter guarded;
};

struct MeshLinkOptions {
    MeshLinkMedium medium = MeshLinkMedium::unspecified;
    LinkBandwidth bandwidth = LinkBandwidth::high;
    std::chrono::milliseconds sendTimeout{5000};
    // The identity the link's own session is with: the peer an authenticated
    // session proved, or the one a Bluetooth hello bound the link to. Hops
    // and remaining lifetime are not signed, so a relay can pass any peer's
    // presence on as its own; only this tells who the neighbour is. A link
    // without it is never a direct route.
    std::optional<std::string> peer = std::nullopt;
};

// Raised by every scoped mesh delivery whose scope, authorization or direct
// route ended; callers that ask for direct delivery only take it as a quiet end.
class MeshDirectRouteUnavailable : public Error {
public:
    MeshDirectRouteUnavailable() : Error(kMessage) {}
    static constexpr const char* kMessage = "No direct route";
};

}  // namespace ulvox
