// BabyMonitorSignal: every message between a baby monitor and its listener,
// carried as the "payload" of an application frame of type "babyMonitor".
// Methods 0 to 12 are the session control (join to video), 13 to 21 the
// output signals (return voice and calming sound). A signal names its
// session and, per method, a recording, challenge or output activity
// identifier; it carries a sequence number of its sender and the method's
// state, description, candidate and media binding.
//
// The wire map, in this key order: "kind" = "babyMonitor", "version" = 1,
// "packedIds" (the session, then the second identifier), "method",
// "sequence", then only when present "state", "text", "note", "ack", then
// "mediaLine" when not 0 and "mediaVideo" when true. A map of another kind
// or version, or a method of a later version, is not a monitor signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "ulvox_protocol/value.h"

namespace ulvox {

enum class BabyMonitorMethod : std::uint8_t {
    join = 0,
    ready = 1,
    offer = 2,
    answer = 3,
    candidate = 4,
    heartbeat = 5,
    stop = 6,
    recordRequest = 7,
    recordAck = 8,
    recordStop = 9,
    noise = 10,
    capabilities = 11,
    video = 12,
    returnVoiceRequest = 13,
    returnVoiceAck = 14,
    returnVoiceOffer = 15,
    returnVoiceAnswer = 16,
    returnVoiceCandidate = 17,
    returnVoiceStop = 18,
    soundRequest = 19,
    soundAck = 20,
    soundStop = 21,
};

inline constexpr int kBabyMonitorMethods = 22;

// The output purpose of a method: 64 return voice, 128 calming sound, 0
// for the session control.
int babyMonitorOutputPurpose(BabyMonitorMethod method);
// Methods 13 to 21.
inline bool isBabyMonitorOutput(BabyMonitorMethod method) { return babyMonitorOutputPurpose(method) != 0; }

// A state: an integer or a flag.
// A received state of any other kind is kept as monostate, which every
// method refuses.
using BabyMonitorState = std::variant<std::int64_t, bool, std::monostate>;

struct BabyMonitorSignalFields {
    std::optional<std::string> activity;
    std::optional<std::string> challenge;
    std::int64_t mediaLine = 0;
    bool mediaVideo = false;
    std::optional<std::string> mid;
    std::optional<std::string> recording;
    std::optional<bool> reply;
    std::optional<BabyMonitorState> state;
    std::optional<std::string> text;
};

class BabyMonitorSignal {
public:
    static constexpr std::int64_t kMaxSequence = 4294967295;
    static constexpr std::size_t kMaxBytes = 8164;

    // FormatError with the first rule broken ("Invalid monitor sequence",
    // "Invalid recording purpose", ..., "Oversized monitor signal").
    BabyMonitorSignal(BabyMonitorMethod method, std::int64_t sequence, std::string session,
                      BabyMonitorSignalFields fields = {});

    // None for a value that is not a monitor signal (not a map, another kind
    // or version, a later method); FormatError for a malformed monitor map.
    static std::optional<BabyMonitorSignal> parse(const Value& value);
    ValueMap toJson() const;

    BabyMonitorMethod method() const { return m_method; }
    std::int64_t sequence() const { return m_sequence; }
    const std::string& session() const { return m_session; }
    const BabyMonitorSignalFields& fields() const { return m_fields; }

private:
    BabyMonitorMethod m_method;
    std::int64_t m_sequence;
    std::string m_session;
    BabyMonitorSignalFields m_fields;
};

}  // namespace ulvox
