// The contract between the fast-lane coordinator and the radio backends: the
// coordinator decides what to negotiate and hands a backend one preparation
// at a time; the backend owns the radio and turns the attempt into a raw
// byte link. A backend steers the coordinator with the three markers of
// ulvox_protocol/errors.h (FastLaneDeferred, FastLaneApprovalRequired,
// FastLaneConnectionException).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/fast_lane_capabilities.h"
#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/value.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/fast_lane/fast_lane_link.h"

namespace ulvox {

// What the coordinator asks a backend to prepare; read-only for the backend.
struct FastLanePreparation {
    std::string token;
    FastLaneMedium medium = FastLaneMedium::applePeerToPeer;
    FastLaneRole physicalRole = FastLaneRole::connector;
    bool mayPrompt = false;
    bool mayChangeNetwork = false;
    std::optional<std::string> networkPromptId;
    // True before the backend changes the device's network; false when done.
    std::function<void(bool)> onNetworkChanging;
    std::string peerId;
    // The contact's identity key.
    std::string peerPin;
    std::string uniqueId;
    std::string fileHash;
    std::int64_t fileSize = 0;
    // The offer parameters plus the peer's parameters known at the start.
    ValueMap parameters;
    std::shared_ptr<FastLaneParameterStream> parameterUpdates;
    // Sends a map to the peer as "fastParameters"; fails with
    // kFastPeerRevoked once the attempt is over.
    std::function<QCoro::Task<void>(ValueMap)> publishParameters;
};

// A prepared radio; the link may come later.
class PreparedFastLane {
public:
    virtual ~PreparedFastLane();

    // Published in this side's "fastReady"; empty for most radios.
    virtual const ValueMap& parameters() const = 0;
    // Completes when the radio link is up; fails when it cannot come up.
    virtual SharedResult<std::shared_ptr<FastLaneLink>> connection() = 0;
    virtual QCoro::Task<void> close() = 0;
};

class FastLaneBackend {
public:
    virtual ~FastLaneBackend();

    virtual QCoro::Task<FastLaneCapabilities> capabilities() = 0;
    // Starts the radio for one attempt; answers once the lane is prepared.
    virtual QCoro::Task<std::shared_ptr<PreparedFastLane>> prepare(FastLanePreparation preparation) = 0;
    // Ends the preparation with that token when it is the current one.
    virtual QCoro::Task<void> cancel(std::string token) = 0;
    // Ends everything; the backend is unusable afterwards.
    virtual QCoro::Task<void> close() = 0;
};

// A backend that also shapes the offer: its parameters travel in
// "fastOffer" and come back to both sides in the preparation's parameters.
class NegotiatingFastLaneBackend : public FastLaneBackend {
public:
    virtual QCoro::Task<ValueMap> createOfferParameters(FastLaneMedium medium) = 0;
};

}  // namespace ulvox
