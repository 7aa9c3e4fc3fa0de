// TalkieBleSignal: the signals of live Bluetooth push-to-talk between two
// contacts, sealed as session datagrams of type "talkieBle" over one direct
// Bluetooth link. A signal probes, announces or withdraws a listener id,
// asks for, grants, refuses or cancels a turn, or carries the turn's Opus
// packets and its end. A grant may carry a group grant (the speaker and its
// audience); it is checked here and never acted on by the private path.
//
// The wire form is a canonical CBOR array of 9 or 10 items, at most 16384
// bytes:
//   [1, method, listener (18 bytes) or null, burst (18 bytes) or null,
//    sequence or null, packets or null, samples or null,
//    lookahead48k or null, digest or null, group grant (only when present)]
// with the group grant as [speaker, [participant, listener (18 bytes)]...]
// in ascending participant order. The reader accepts only the canonical
// encoding of a valid signal. The shared CBOR codec carries at most 256
// items in a list, so one audio signal carries at most 256 packets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class Value;

enum class TalkieBleMethod : std::uint8_t {
    probe = 0,
    listen = 1,
    withdraw = 2,
    request = 3,
    grant = 4,
    audio = 5,
    finish = 6,
    cancel = 7,
    busy = 8,
    release = 9,
};

// A turn granted to a group speaker: its audience maps participant ids to
// their listener ids, 1 to 15 entries, without the speaker.
class TalkieGroupGrant {
public:
    // FormatError "Invalid group talkie audience" unless valid.
    TalkieGroupGrant(std::string speaker, std::map<std::string, std::string> audience);

    // FormatError "Invalid group talkie grant" or "Invalid group talkie
    // listener" for a malformed array.
    static TalkieGroupGrant read(const Value& value);
    Value binary() const;

    const std::string& speaker() const { return m_speaker; }
    const std::map<std::string, std::string>& audience() const { return m_audience; }
    bool operator==(const TalkieGroupGrant&) const = default;

    // 1 to 128 characters, none of them whitespace.
    static bool participant(const std::string& id);

private:
    std::string m_speaker;
    std::map<std::string, std::string> m_audience;
};

struct TalkieBleSignalFields {
    std::optional<std::string> listener;
    std::optional<std::string> burst;
    std::optional<std::int64_t> sequence;
    std::vector<Bytes> packets;
    std::optional<std::int64_t> samples;
    std::optional<std::int64_t> lookahead48k;
    std::optional<Bytes> digest;
    std::optional<TalkieGroupGrant> groupGrant;
};

class TalkieBleSignal {
public:
    static constexpr std::size_t kMaxBytes = 16384;
    static constexpr std::int64_t kMaximumPackets = 529;
    // 10.564 s at 16 kHz: as long as a grant.
    static constexpr std::int64_t kMaximumSamples = 169024;
    static constexpr std::int64_t kFrameSamples = 320;

    // FormatError "Invalid Bluetooth talkie signal" when the method's rules
    // fail.
    explicit TalkieBleSignal(TalkieBleMethod method, TalkieBleSignalFields fields = {});

    // FormatError "Bluetooth talkie signal exceeds its bound" above 16384
    // bytes.
    Bytes toWire() const;
    // FormatError "Bluetooth talkie signal exceeds its bound", "Invalid
    // Bluetooth talkie signal" or the group grant's errors.
    static TalkieBleSignal parse(ByteView bytes);

    TalkieBleMethod method() const { return m_method; }
    const std::optional<std::string>& listener() const { return m_fields.listener; }
    const std::optional<std::string>& burst() const { return m_fields.burst; }
    const std::optional<std::int64_t>& sequence() const { return m_fields.sequence; }
    const std::vector<Bytes>& packets() const { return m_fields.packets; }
    const std::optional<std::int64_t>& samples() const { return m_fields.samples; }
    const std::optional<std::int64_t>& lookahead48k() const { return m_fields.lookahead48k; }
    const std::optional<Bytes>& digest() const { return m_fields.digest; }
    const std::optional<TalkieGroupGrant>& groupGrant() const { return m_fields.groupGrant; }

private:
    TalkieBleMethod m_method;
    TalkieBleSignalFields m_fields;
};

namespace TalkieBleFloor {
// The floor authority of a pair: the id that sorts first by code units, so
// both devices agree whichever order they pass the ids in.
std::string privateAuthority(const std::string& a, const std::string& b);
}  // namespace TalkieBleFloor

}  // namespace ulvox
