// keptConnectionRequests: which pending connection requests the
// conversation list shows as cards above its rows, in the order it shows
// them: incoming requests first and then the user's own, each group in the
// service's order. An outgoing request whose device already waits on a
// contact confirmation is left to that confirmation's card, and a wave
// stays only while sociable mode can answer it.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ulvox {

class PeerConnectionRequest;

struct RequestCardInputs {
    bool peopleMode = false;
    // The aliases of the pending contact confirmations.
    std::set<std::string> confirmationAliases;
    // Sociable mode is on with an age band set.
    bool sociable = false;
    // Whether sociable mode can answer an incoming wave now.
    std::function<bool(const PeerConnectionRequest&)> incomingWaveAvailable;
};

std::vector<std::shared_ptr<PeerConnectionRequest>> keptConnectionRequests(
    const std::vector<std::shared_ptr<PeerConnectionRequest>>& pending, const RequestCardInputs& inputs);

}  // namespace ulvox
