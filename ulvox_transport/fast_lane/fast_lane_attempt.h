// One fast-lane negotiation as the coordinator keeps it, on either side:
// who and what it is for, how far it got, and what it holds (the prepared
// radio, the authenticated lane, its timers). Only the coordinator reads and
// writes it; an attempt finishes exactly once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ulvox_protocol/fast_lane_negotiation.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/fast_lane/fast_lane_backend.h"
#include "ulvox_transport/session/session_types.h"

namespace ulvox {

class AuthenticatedFastLane;

// What a recorded failure of an Apple peer-to-peer attempt leads to.
enum class FastLaneAppleFallback : std::uint8_t { none, offer, receive };

struct FastLaneAttempt {
    std::string peerId;
    std::string identityKey;
    std::string token;
    FastLaneMedium medium = FastLaneMedium::applePeerToPeer;
    bool offerer = false;
    CurrentDiscovery proof;
    FastLaneRole physicalRole = FastLaneRole::connector;
    ValueMap parameters;
    ValueMap remoteParameters;
    std::shared_ptr<FastLaneParameterStream> parameterUpdates = std::make_shared<FastLaneParameterStream>();
    bool reverseRole = false;
    std::optional<PeerProfile> discovery;
    SharedResult<std::shared_ptr<AuthenticatedFastLane>> lane;
    // Never completes; fails when the attempt closes, ending the link wait.
    SharedResult<std::shared_ptr<FastLaneLink>> linkCancel;
    bool prepared = false;
    bool peerReady = false;
    bool connected = false;
    bool closed = false;
    bool mayPrompt = false;
    bool applePeerFailureRecordable = false;
    bool preparationStarted = false;
    FastLaneAppleFallback appleFallback = FastLaneAppleFallback::none;
    bool mayChangeNetwork = false;
    bool networkApprovalRequired = false;
    bool networkChanging = false;
    bool deferred = false;
    std::optional<std::string> networkPromptId;
    std::function<void()> onPreparationStarted;
    std::function<bool()> stillWanted;
    std::string uniqueId;
    std::int64_t fileSize = 0;
    std::string fileHash;
    std::shared_ptr<PreparedFastLane> preparedLane;
    std::shared_ptr<AuthenticatedFastLane> authenticatedLane;
    std::optional<SharedResult<void>> finishing;
    std::unique_ptr<Timer> attemptTimer;
    std::unique_ptr<Timer> networkDeadline;
    bool networkDeadlineArmed = false;

    FastLaneAttempt() {
        // Nobody may be waiting on these when the attempt ends quietly.
        lane.future();
        linkCancel.future();
    }

    bool wanted() const { return !stillWanted || stillWanted(); }
    bool forFile() const { return !uniqueId.empty(); }
};

}  // namespace ulvox
