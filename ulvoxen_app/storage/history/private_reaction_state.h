// PrivateReactionState: the reactions stored on one private text message
// (column privateReactions): the last revision reserved for this device's
// own reaction and the latest reaction of each of the two devices. Stored as
// the JSON text {"reserved": n, "values": {device: [target, revision, choice]}}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/groups/private_reaction.h"

namespace ulvox {

class SqlRow;
class SqlValue;

struct PrivateReactionState {
    std::int64_t reserved = 0;
    std::vector<std::pair<std::string, PrivateReaction>> values;

    // The state stored on a row; a null column is the empty state. A state
    // that is not a JSON object fails with TypeError "Invalid reaction state"
    // (FormatError "Invalid JSON" for text that is not JSON); a bad
    // "reserved" with FormatError "Invalid reaction revision"; an entry that
    // is no reaction to this row or that a third device holds with FormatError
    // "Invalid local reaction".
    static PrivateReactionState read(const SqlValue& column, std::string_view uniqueId, std::string_view fromDeviceId,
                                     std::string_view toDeviceId);
    std::string encode() const;
    // Devices whose latest reaction has a choice, in the state's order.
    PrivateReactionChoices choices() const;
    PrivateReaction* find(std::string_view device);
};

// The choices of a private message row's stored state ("privateReactions",
// read against its "uniqueId", "fromDeviceId" and "toDeviceId"); none for a
// group row, a row without a state or a state that does not read.
PrivateReactionChoices privateReactionChoicesOf(const SqlRow& row);

}  // namespace ulvox
