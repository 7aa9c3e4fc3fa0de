// TalkieFloorSignal: the claim or release of a talkie floor that travels
// between devices: a speaking-intent id (one per recording, for its claim and
// its release) and whether it claims. Its map is carried unchanged as the
// payload of a mesh "talkieFloor" frame, so its reader refuses any malformed
// map with a format error and answers none for maps of other kinds.
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/value.h"

namespace ulvox {

class TalkieFloorSignal {
public:
    static constexpr const char* kKind = "talkieFloor";
    static constexpr int kVersion = 1;
    static constexpr const char* kInvalidIntent = "Invalid speaking intent";

    // FormatError "Invalid inventory ID" unless the intent is a 24-character
    // inventory id.
    TalkieFloorSignal(std::string intent, bool state);

    const std::string& intent() const { return m_intent; }
    // True claims the floor, false releases it.
    bool state() const { return m_state; }

    // {"kind", "version", "packedIds", "state"} in this order.
    ValueMap toJson() const;

    // None unless the value is a map of kind "talkieFloor" and version 1.
    // FormatError "Invalid speaking intent" when its packed ids do not hold
    // exactly one id or its "state" is no boolean; the packing's own format
    // errors pass through.
    static std::optional<TalkieFloorSignal> parse(const Value& payload);

    bool operator==(const TalkieFloorSignal&) const = default;

private:
    std::string m_intent;
    bool m_state = false;
};

}  // namespace ulvox
