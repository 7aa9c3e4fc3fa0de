// The FiRa ultra-wideband parameter sets two devices exchange to range: the
// offer (the offering device's address, channel, preamble code and session
// key, as its native layer provisioned them) and the answer (the answering
// device's address). Both travel as canonical CBOR lists that start with a
// format version, inside the parameters of a uwbOffer or uwbAnswer control.
// A decoder gives none for a list of a newer format and refuses anything
// malformed with a FormatError; no partial value is ever produced.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

inline constexpr const char* kOversizedFiraParameters = "Oversized FiRa parameters";
inline constexpr const char* kInvalidFiraVersion = "Invalid FiRa version";
inline constexpr const char* kInvalidFiraOffer = "Invalid FiRa offer";
inline constexpr const char* kInvalidFiraAnswer = "Invalid FiRa answer";
inline constexpr const char* kInvalidFiraAddress = "Invalid FiRa address";
inline constexpr const char* kInvalidFiraSessionKey = "Invalid provisioned FiRa session key";
inline constexpr const char* kInvalidFiraParameters = "Invalid provisioned FiRa parameters";

class FindingFiraOffer {
public:
    static constexpr std::size_t kMaxEncoded = 8164;
    static constexpr std::size_t kSessionKeyBytes = 16;
    static constexpr std::int64_t kMaxParameter = 2147483647;

    // FormatError kInvalidFiraAddress (not 2 or 8 bytes), then
    // kInvalidFiraSessionKey (not 16 bytes), then kInvalidFiraParameters
    // (channel or preamble outside 1..2147483647).
    FindingFiraOffer(std::int64_t channel, ByteView peerAddress, std::int64_t preamble, ByteView sessionKey);

    // [1, peerAddress, channel, preamble, sessionKey].
    Bytes encode() const;
    // None for a newer format version; FormatError kOversizedFiraParameters,
    // kInvalidFiraVersion, kInvalidFiraOffer or a constructor's message, and
    // the CBOR reader's own errors.
    static std::optional<FindingFiraOffer> decode(ByteView bytes);

    std::int64_t channel() const { return m_channel; }
    const Bytes& peerAddress() const { return m_peerAddress; }
    std::int64_t preamble() const { return m_preamble; }
    const SecretBytes& sessionKey() const { return *m_sessionKey; }

    bool operator==(const FindingFiraOffer& other) const;

private:
    Bytes m_peerAddress;
    // Shared by copies and never changed: the offer is a value.
    std::shared_ptr<const SecretBytes> m_sessionKey;
    std::int64_t m_channel = 0;
    std::int64_t m_preamble = 0;
};

class FindingFiraAnswer {
public:
    // FormatError kInvalidFiraAddress unless 2 or 8 bytes.
    explicit FindingFiraAnswer(ByteView peerAddress);

    // [1, peerAddress].
    Bytes encode() const;
    // As FindingFiraOffer::decode, with kInvalidFiraAnswer.
    static std::optional<FindingFiraAnswer> decode(ByteView bytes);

    const Bytes& peerAddress() const { return m_peerAddress; }

    bool operator==(const FindingFiraAnswer&) const = default;

private:
    Bytes m_peerAddress;
};

}  // namespace ulvox
