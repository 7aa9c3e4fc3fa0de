// TalkieLiveSignal: the signals of one live talkie burst between two
// contacts on the same local network, sent as the application frame
// "talkieLive" on a direct LAN session: a probe, a listener id announced or
// withdrawn, the burst's one-way audio offer and answer, its ICE candidates
// and its end.
//
// The wire form is the canonical CBOR array of exactly 6 items, at most 6144
// bytes: [1, method, listener (18 bytes) or null, burst (18 bytes) or null,
// description or null, mid or null]. Descriptions and candidates pass the
// local media policy (local host names allowed). The reader accepts only
// the canonical encoding of a valid signal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

enum class TalkieLiveMethod : std::uint8_t {
    probe = 0,
    listen = 1,
    withdraw = 2,
    offer = 3,
    answer = 4,
    candidate = 5,
    end = 6,
};

class TalkieLiveSignal {
public:
    static constexpr std::size_t kMaxBytes = 6144;

    // FormatError "Invalid live talkie signal" when the method's shape rules
    // or the media policy refuse it.
    explicit TalkieLiveSignal(TalkieLiveMethod method, std::optional<std::string> listener = std::nullopt,
                              std::optional<std::string> burst = std::nullopt,
                              std::optional<std::string> description = std::nullopt,
                              std::optional<std::string> mid = std::nullopt);

    // FormatError "Live talkie signal too large" above 6144 bytes.
    Bytes toWire() const;
    // FormatError "Live talkie signal too large" above 6144 bytes, "Invalid
    // live talkie signal" for anything but the canonical form of a valid
    // signal.
    static TalkieLiveSignal parse(ByteView bytes);

    TalkieLiveMethod method() const { return m_method; }
    const std::optional<std::string>& listener() const { return m_listener; }
    const std::optional<std::string>& burst() const { return m_burst; }
    const std::optional<std::string>& description() const { return m_description; }
    const std::optional<std::string>& mid() const { return m_mid; }

private:
    TalkieLiveMethod m_method;
    std::optional<std::string> m_listener;
    std::optional<std::string> m_burst;
    std::optional<std::string> m_description;
    std::optional<std::string> m_mid;
};

}  // namespace ulvox
