/*
 * Sorts mesh frames by type first and decodes a map only for a session datagram. A sealed frame
 * comes back with no session; once the caller has opened it, its content goes to readFinding,
 * which unwraps the application frame, lets FindingControl::parse apply the field rules and then
 * filters by method. No state is kept between the two calls.
 */
#include "ulvox_protocol/finding/beacon_mesh_frame.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh/private_application.h"

namespace ulvox {

std::optional<BeaconMeshFrame> BeaconMeshFrame::read(ByteView bytes) {
    const ParsedFrame frame = BinaryCodec::parse(bytes);
    if (frame.type == static_cast<int>(BinaryFrameType::signedSealed)) return BeaconMeshFrame{Kind::sealed, {}};
    if (frame.type != static_cast<int>(BinaryFrameType::sessionDatagram)) return std::nullopt;
    ValueMap map;
    try {
        map = BinaryCodec::decodeMap(frame.payload);
    } catch (const FormatError&) {
        return std::nullopt;
    }
    const std::string* session = map.get("session").text();
    // Only the length of the session is tested here, not which characters it holds.
    if (session == nullptr || session->size() != kMeshNoiseTokenLength) return std::nullopt;
    return BeaconMeshFrame{Kind::noiseDatagram, *session};
}

std::optional<FindingControl> BeaconMeshFrame::readFinding(ByteView opened) {
    try {
        const ValueMap map = decodeApplicationFrame(opened);
        const std::string* type = map.get("type").text();
        if (type == nullptr || *type != "finding") return std::nullopt;
        std::optional<FindingControl> control = FindingControl::parse(map.get("payload"));
        if (!control || !beaconAnswers(control->method())) return std::nullopt;
        return control;
    } catch (const Error&) {
        return std::nullopt;
    }
}

bool BeaconMeshFrame::beaconAnswers(FindingMethod method) {
    switch (method) {
    case FindingMethod::query:
    case FindingMethod::ring:
    case FindingMethod::ringStop:
    case FindingMethod::search:
    case FindingMethod::stop:
    case FindingMethod::probe:
    case FindingMethod::uwbOffer:
    case FindingMethod::uwbAnswer:
    case FindingMethod::uwbStop:
        return true;
    default:
        // Of the methods not listed above, the four beacon exits pass here, while permission,
        // status, searchAck, ringAck and probeReply are refused.
        return findingBeaconRecovery(method);
    }
}

}  // namespace ulvox
