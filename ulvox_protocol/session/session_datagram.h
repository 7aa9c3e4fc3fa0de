// One datagram of a secure session in datagram mode: the Noise ciphertext
// with its nonce (the sequence) and the caller's datagram session
// identifier, in a sessionDatagram frame. The identifier and the sequence
// are the associated data the ciphertext authenticates.
#pragma once

#include <cstdint>
#include <string>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class NoiseCipher;

inline constexpr const char* kInvalidSessionDatagram = "Invalid Noise datagram";
inline constexpr const char* kInvalidSessionDatagramBinding = "Invalid Noise datagram binding";

struct SessionDatagram {
    std::string session;
    std::uint64_t sequence = 0;
    Bytes data;

    // FormatError kInvalidSessionDatagram for bytes that are no
    // sessionDatagram frame, kInvalidSessionDatagramBinding for a payload
    // without a text session, an 8-byte sequence and byte data.
    static SessionDatagram read(ByteView frame);
    // The sessionDatagram frame.
    Bytes write() const;

    // Seals data at the sending cipher's counter, which it advances.
    static SessionDatagram seal(NoiseCipher& cipher, std::string session, ByteView data);
    // The plaintext under the receiving cipher, whose counter then stands
    // one past the sequence. AuthenticationError for a sequence past the
    // cipher's nonce range (2^63 - 1) or data that does not authenticate
    // under its binding, after which the cipher is spent.
    Bytes open(NoiseCipher& cipher) const;

    // The associated data of a datagram: {"session", "sequence"}.
    static Bytes binding(const std::string& session, std::uint64_t sequence);

    bool operator==(const SessionDatagram&) const = default;
};

// Datagram sequences travel as 8 bytes, least significant first.
Bytes sessionSequenceBytes(std::uint64_t sequence);

}  // namespace ulvox
