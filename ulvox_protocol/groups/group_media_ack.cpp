/*
 * Writes and reads the acknowledgement payload, telling malformed input (FormatError) apart from
 * input of an unknown version or state (UnsupportedError). decode tests the size before it
 * decodes, then the list's shape, the version and last the state, since the state is read by the
 * rules of version 1.
 */
#include "ulvox_protocol/groups/group_media_ack.h"

#include <cstdint>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

Bytes GroupMediaAck::encode() const {
    return CanonicalCbor::encode(
        Value(ValueList{Value(std::int64_t{1}), Value(static_cast<std::int64_t>(m_state))}));
}

GroupMediaAck GroupMediaAck::decode(ByteView bytes) {
    constexpr const char* kInvalid = "Invalid group media acknowledgement";
    if (bytes.size() > kMaxBytes) throw FormatError("Group media acknowledgement too large");
    Value decoded;
    try {
        decoded = CanonicalCbor::decode(bytes);
    } catch (const FormatError&) {
        throw FormatError(kInvalid);
    }
    const auto* list = decoded.list();
    if (list == nullptr || list->size() < 2 || (*list)[0].integer() == nullptr) throw FormatError(kInvalid);
    // So [2, 9] asks for an update whatever its second element is, [1, -1] is malformed, and [1,
    // 3] is a state past read, whose code is 2.
    if (*(*list)[0].integer() != 1) throw UnsupportedError("Group media acknowledgement update required");
    const auto* code = (*list)[1].integer();
    if (code == nullptr || *code < 0) throw FormatError("Invalid group media acknowledgement state");
    if (*code > static_cast<std::int64_t>(GroupMediaAckState::read)) {
        throw UnsupportedError("Group media acknowledgement state update required");
    }
    return GroupMediaAck(static_cast<GroupMediaAckState>(*code));
}

}  // namespace ulvox
