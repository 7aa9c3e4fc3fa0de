// The options of the mesh router's sends and publications, apart from the
// companions that carry them out, so that the router's own header needs no
// companion header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_descriptor.h"
#include "ulvox_transport/mesh/mesh_frame.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/mesh/transmission_priority.h"

namespace ulvox {

struct MeshSendOptions {
    std::optional<std::chrono::microseconds> lifetime;
    std::optional<ProtocolTime> expiresAt;
    bool waitForReceipt = false;
    std::chrono::milliseconds receiptTimeout{90000};
    // When it completes before the receipt, the send fails.
    std::optional<SharedResult<void>> cancelled;
    // A scoped delivery: it ends with MeshDirectRouteUnavailable once false.
    MeshCurrency current;
    std::optional<std::string> localReference;
    bool noStore = false;
    bool limitedMode = false;
    bool bulk = false;
    bool large = false;
    std::optional<TransmissionPriority> priority;
    std::optional<PeerProfile> recipientProfile;
    bool waitForAllLinks = true;
    // Told the frame's key once the transit queue holds the frame, before
    // its first flood: a sender that would hand the same payload again can
    // ask the queue whether the router still carries this one.
    std::function<void(const MeshFrameKey&)> queued;
};

// A direct route towards a peer over one link; the same record as a direct
// ingress, made by directEgress only.
using MeshDirectEgress = MeshDirectIngress;

struct MeshDirectOptions {
    // A link id may be refused by answering false; none counts as true.
    std::function<std::optional<bool>(const std::string&)> linkFilter;
    MeshCurrency current;
    bool limitedMode = false;
    TransmissionPriority priority = TransmissionPriority::message;
    // A public voice control: sealed under the minimal public profile.
    bool publicVoice = false;
    std::optional<MeshDirectEgress> receiptPath;
    // The time the caller still grants, asked again before every write.
    std::function<std::chrono::microseconds()> remainingLifetime;
};

// What an own post may carry besides its text.
struct MeshPublishOptions {
    std::optional<MutualAid> aid;
    std::optional<std::int64_t> express;
    std::optional<SharedLocation> point;
    AreaReach reach = AreaReach::surroundings;
    bool sos = false;
    // A durable SOS keeps its id, author and creation time when published
    // again, possibly under another alias of this device: all four or none.
    std::optional<std::string> sosAlias;
    std::optional<ProtocolTime> sosCreated;
    std::optional<std::string> sosId;
    std::optional<std::string> sosName;
    // A public voice post: its clip's descriptor and the step that stores the
    // frame with the clip; both or neither.
    std::optional<AreaVoiceDescriptor> voice;
    std::function<QCoro::Task<void>(std::string, std::string)> persistVoice;
    std::optional<std::string> voiceId;
};

}  // namespace ulvox
