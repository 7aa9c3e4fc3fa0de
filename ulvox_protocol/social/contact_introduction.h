// Contact introductions on the wire: a presenter introduces two of its
// contacts (the participants, first and second) to each other, and every step
// travels through the presenter.
//
// ContactIntroduction is one step (uid, role, phase, the phase's values),
// written as a list that the exchange encodes with canonical CBOR.
// IntroductionOpening is what a participant reveals about itself: its mesh
// keys and name, its current discovery keys and generation, a fresh X25519
// agreement key and a nonce. introductionCommitment binds a participant to its
// opening before the other one reveals. The readers refuse every malformed
// step with a format error and answer none for steps of another version or a
// later phase.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// Wire order: the wire carries the index.
enum class IntroductionPhase : std::uint8_t { offer, accept, commitments, reveal, authenticate, activate };
enum class IntroductionRole : std::uint8_t { first, second };

inline constexpr int kIntroductionPhaseCount = 6;

inline IntroductionRole otherRole(IntroductionRole role) {
    return role == IntroductionRole::first ? IntroductionRole::second : IntroductionRole::first;
}

class IntroductionOpening {
public:
    static constexpr std::int64_t kMaxGeneration = 9007199254740991;
    static constexpr std::size_t kKeyBytes = 32;

    // Keeps of each profile only its id, name and the two public keys; the
    // discovery profile takes the mesh profile's name. FormatError "Invalid
    // introduction opening" unless the peer id and name are valid, the
    // generation is 0..2^53-1, agreement key and nonce hold 32 bytes, both
    // key maps hold exactly "signing" and "recipient" as base64 of 32 bytes,
    // the discovery id is the public id of its own keys and differs from the
    // public id of the mesh keys.
    IntroductionOpening(ByteView agreementKey, std::int64_t generation, const PeerProfile& profile,
                        const PeerProfile& discovery, ByteView nonce);

    const PeerProfile& profile() const { return m_profile; }
    const PeerProfile& discovery() const { return m_discovery; }
    std::int64_t generation() const { return m_generation; }
    const Bytes& agreementKey() const { return m_agreementKey; }
    const Bytes& nonce() const { return m_nonce; }
    const Bytes& signingKey() const { return m_signing; }
    const Bytes& recipientKey() const { return m_recipient; }
    // The public id (fingerprint) of the mesh keys.
    const std::string& publicId() const { return m_publicId; }

    // The 9-item list: peer id, name, mesh signing and recipient keys,
    // discovery signing and recipient keys, generation, agreement key, nonce.
    ValueList toWire() const;
    // FormatError "Invalid introduction opening" for anything but a valid
    // 9-item list.
    static IntroductionOpening parse(const Value& value);

    bool operator==(const IntroductionOpening&) const = default;

private:
    PeerProfile m_profile;
    PeerProfile m_discovery;
    std::int64_t m_generation;
    Bytes m_agreementKey;
    Bytes m_nonce;
    Bytes m_signing;
    Bytes m_recipient;
    std::string m_publicId;
};

// One value of a step: null (an absent note), a text, bytes or an opening.
using IntroductionValue = std::variant<std::nullptr_t, std::string, Bytes, IntroductionOpening>;

class ContactIntroduction {
public:
    static constexpr std::int64_t kVersion = 1;
    static constexpr std::size_t kMaxNoteBytes = 8164;
    static constexpr std::size_t kMaxPeerLength = 128;

    // FormatError "Invalid inventory ID" for a uid of another form and
    // "Invalid introduction phase" unless the values fit the phase.
    ContactIntroduction(std::vector<IntroductionValue> values, IntroductionPhase phase, IntroductionRole role,
                        std::string uid);

    const std::string& uid() const { return m_uid; }
    IntroductionRole role() const { return m_role; }
    IntroductionPhase phase() const { return m_phase; }
    const std::vector<IntroductionValue>& values() const { return m_values; }
    // The value at index as bytes or text; empty when it is of another kind.
    const Bytes& bytesAt(std::size_t index) const;
    const std::string* textAt(std::size_t index) const;
    // The opening of a reveal step, or null.
    const IntroductionOpening* opening() const;

    // [1, phase index, packed uid, role index, values...].
    ValueList toWire() const;
    // None for another version or a phase after activate; FormatError
    // "Invalid introduction envelope", "Invalid introduction role or phase",
    // "Invalid introduction UID", the packing's own errors, the opening's and
    // the constructor's otherwise.
    static std::optional<ContactIntroduction> parse(const Value& value);

    static bool validName(std::string_view text);
    static bool validNote(std::string_view text);
    static bool validPeer(std::string_view text);

    bool operator==(const ContactIntroduction&) const = default;

private:
    std::vector<IntroductionValue> m_values;
    IntroductionPhase m_phase;
    IntroductionRole m_role;
    std::string m_uid;
};

// SHA-256 of the canonical CBOR list that commits a participant to its
// opening for one presenter, role and introduction. FormatError "Invalid
// introduction presenter" unless presenter is 64 lower-case hexadecimal digits.
Bytes introductionCommitment(const IntroductionOpening& opening, std::string_view presenter, IntroductionRole role,
                             std::string_view uid);

// Whether text is 64 lower-case hexadecimal digits, the form of a public id.
bool isIntroductionFingerprint(std::string_view text);

}  // namespace ulvox
