// GroupMediaAck: the payload of a group media parcel of kind "ack": how far
// the acknowledged attachment got at the member who answers, as the
// canonical CBOR pair [1, state code].
#pragma once

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/groups/group_media_ack_state.h"

namespace ulvox {

class GroupMediaAck {
public:
    static constexpr std::size_t kMaxBytes = 8164;

    explicit GroupMediaAck(GroupMediaAckState state) : m_state(state) {}

    GroupMediaAckState state() const { return m_state; }
    // [1, code]: three bytes.
    Bytes encode() const;
    // FormatError "Group media acknowledgement too large" past kMaxBytes,
    // "Invalid group media acknowledgement" for anything but an array of at
    // least two whose first is an integer, "Invalid group media
    // acknowledgement state" for a second that is no integer of 0 or more;
    // UnsupportedError "Group media acknowledgement update required" for a
    // first other than 1 and "Group media acknowledgement state update
    // required" for a code this version does not know. Elements after the
    // second are ignored.
    static GroupMediaAck decode(ByteView bytes);

private:
    GroupMediaAckState m_state;
};

}  // namespace ulvox
