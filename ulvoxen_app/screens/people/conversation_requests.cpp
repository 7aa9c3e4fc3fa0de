/*
 * Filters the pending requests through one predicate, kept, and returns shared pointers to the
 * same request objects.
 */
#include "ulvoxen_app/screens/people/conversation_requests.h"

#include "ulvoxen_app/transport_service/core/peer_connection_request.h"

namespace ulvox {

namespace {

bool kept(const PeerConnectionRequest& request, const RequestCardInputs& inputs) {
    const auto& fields = request.fields();
    // An outgoing request without a device id cannot match an alias and goes on to the wave
    // checks.
    if (fields.outgoing && fields.deviceId && inputs.confirmationAliases.count(*fields.deviceId) != 0) return false;
    if (!fields.wave) return true;
    if (!inputs.sociable) return false;
    if (fields.outgoing) return true;
    // An empty callback counts as unavailable, so the incoming wave is dropped.
    return inputs.incomingWaveAvailable && inputs.incomingWaveAvailable(request);
}

}  // namespace

std::vector<std::shared_ptr<PeerConnectionRequest>> keptConnectionRequests(
    const std::vector<std::shared_ptr<PeerConnectionRequest>>& pending, const RequestCardInputs& inputs) {
    std::vector<std::shared_ptr<PeerConnectionRequest>> shown;
    // Requests are cards of the conversation list only.
    if (inputs.peopleMode) return shown;
    // Two passes group by direction without sorting: out1, in1, out2 becomes in1, out1, out2.
    for (const bool outgoing : {false, true}) {
        for (const auto& request : pending) {
            if (!request || request->fields().outgoing != outgoing) continue;
            if (kept(*request, inputs)) shown.push_back(request);
        }
    }
    return shown;
}

}  // namespace ulvox
