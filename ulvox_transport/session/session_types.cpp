// Session value types: the mesh frame wrapper and state names.
#include "ulvox_transport/session/session_types.h"

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_transport/session/gathering_session_purpose.h"

namespace ulvox {

const char* sessionStateName(SessionState state) {
    switch (state) {
        case SessionState::pairing:
            return "pairing";
        case SessionState::connected:
            return "connected";
        case SessionState::closed:
            return "closed";
    }
    // Reached only by a value outside the enumerators; leaving `default` out of the switch lets
    // compilers warn when a new state is not handled.
    return "closed";
}

GatheringSessionPurpose::~GatheringSessionPurpose() = default;

SecureSessionFrame::SecureSessionFrame(Bytes bytes, std::shared_ptr<const MeshDirectIngress> directIngress,
                                       std::shared_ptr<const MeshReceivedLifetime> receivedLifetime)
    : m_directIngress(std::move(directIngress)), m_receivedLifetime(std::move(receivedLifetime)) {
    // The result is dropped: parsing serves only to throw on malformed bytes, and it must come
    // before the move below empties them.
    BinaryCodec::parse(bytes);
    // Held as shared const bytes, so copies of the frame cannot alter each other.
    m_bytes = std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace ulvox
