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

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// A turn of the floor: the speaker's burst holds it until `until`.
struct TalkieBleGrant {
    std::string speaker;
    std::string burst;
    std::chrono::microseconds until{0};
    bool operator==(const TalkieBleGrant&) const = default;
};

// The floor of a pair, kept by its authority alone: one speaker's burst at a
// time, for at most 10.564 s. Every burst it has seen is remembered for
// 30.564 s (at most 512 of them), so a burst refused or released once is
// never granted later: a new press needs a new burst id. Once `current`
// answers false the floor retires for good. It raises nothing: a refusal is
// an answer of nothing or false.
class TalkieBleFloor {
public:
    using Allowed = std::function<bool(const std::string& speaker, const std::string& burst)>;
    using Current = std::function<bool()>;
    // Protocol time as a duration.
    using Clock = std::function<std::chrono::microseconds()>;

    static constexpr std::chrono::microseconds kGrantTime{10'564'000};
    static constexpr std::chrono::microseconds kRememberedTime{30'564'000};
    static constexpr std::size_t kMaxRememberedBursts = 512;

    TalkieBleFloor(Allowed allowed, Current current, Clock clock);

    std::optional<TalkieBleGrant> request(const std::string& speaker, const std::string& burst);
    bool release(const std::string& speaker, const std::string& burst);
    // The grant still running and allowed, or nothing.
    std::optional<TalkieBleGrant> active();
    void retire();

    bool retired() const { return m_retired; }
    std::size_t rememberedBursts() const { return m_remembered.size(); }

    // The floor authority of a pair: the id that sorts first by code units,
    // so both devices agree whichever order they pass the ids in.
    static std::string privateAuthority(const std::string& a, const std::string& b);

private:
    bool remember(const std::string& speaker, const std::string& burst, std::chrono::microseconds now);

    Allowed m_allowed;
    Current m_current;
    Clock m_clock;
    std::optional<TalkieBleGrant> m_active;
    std::map<std::pair<std::string, std::string>, std::chrono::microseconds> m_remembered;
    bool m_retired = false;
};

}  // namespace ulvox
