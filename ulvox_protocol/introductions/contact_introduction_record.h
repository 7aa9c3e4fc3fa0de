// ContactIntroductionRecord: the complete journal of one contact
// introduction on one device, from its first packet to its end. The
// presenter's record names both participants; a participant's record names
// the presenter and carries the role the presenter gave it. Records are
// immutable values: every step makes a new one through advance or withdraw,
// and every new record passes the same checks as one read back from storage,
// so a record either passes them all or does not exist.
//
// The journal text is a compact JSON object with twelve keys in a fixed order;
// restore accepts only the exact text encode would write. It holds the
// participant's X25519 seed and the recognition key in base64: the record
// keeps both in wipeable memory and writes the text in one buffer, which the
// caller wipes once it is stored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/social/contact_introduction.h"

namespace ulvox {

// Index order is the stored order.
enum class IntroductionDecision : std::uint8_t { pending, accepted, withdrawn, completed };
enum class IntroductionStatus : std::uint8_t { sent, waiting, accepted, ended };

struct IntroductionContact {
    // 64 lower-case hexadecimal digits: the SHA-256 of the signing key.
    std::string fingerprint;
    // The peer id as the contact book knows it.
    std::string id;
    bool operator==(const IntroductionContact&) const = default;
};

using IntroductionSecret = std::shared_ptr<const SecretBytes>;

// The fields of a new record; absent optional fields take their defaults.
struct IntroductionRecordFields {
    std::string id;
    std::optional<IntroductionRole> role;
    ProtocolTime opened;
    ProtocolTime expires;
    std::vector<IntroductionContact> contacts;
    IntroductionDecision decision = IntroductionDecision::pending;
    std::optional<std::string> otherName;
    std::optional<std::string> note;
    IntroductionSecret seed;
    IntroductionSecret recognition;
    std::vector<ContactIntroduction> received;
    std::vector<ContactIntroduction> reserved;
};

// What one step changes; see ContactIntroductionRecord::advance.
struct IntroductionAdvance {
    IntroductionSecret acceptingSeed;
    std::optional<ContactIntroduction> incoming;
    std::optional<IntroductionDecision> next;
    std::vector<ContactIntroduction> outgoing;
    IntroductionSecret recognition;
};

// A presentation-history entry: the status of the latest ended introduction
// that involved one contact, stored under "status:" + the contact's peer id as
// the compact JSON array [opened in microseconds, status index].
struct IntroductionPresentation {
    ProtocolTime opened;
    IntroductionStatus status = IntroductionStatus::accepted;

    std::string encode() const;
    // FormatError "Invalid presentation history" unless the peer id is a
    // valid introduction peer and the text is an array of exactly two
    // integers whose second is 2 (accepted) or 3 (ended).
    static IntroductionPresentation parse(std::string_view peer, std::string_view text);

    bool operator==(const IntroductionPresentation&) const = default;
};

class ContactIntroductionRecord {
public:
    static constexpr const char* kNamespacePrefix = "contact_introduction_v1:";
    static constexpr const char* kStatusKeyPrefix = "status:";
    static constexpr std::size_t kMaxRecords = 24;
    static constexpr std::size_t kMaxHistoryEntries = 24;
    static constexpr std::chrono::microseconds kMaxLifetime = std::chrono::seconds(86400);
    static constexpr std::size_t kSecretBytes = 32;

    // Copies the byte values into fresh secure memory and checks every rule;
    // FormatError "Invalid introduction record" or "Introduction packet
    // changes journal slot".
    explicit ContactIntroductionRecord(IntroductionRecordFields fields);

    const std::string& id() const { return m_fields.id; }
    const std::optional<IntroductionRole>& role() const { return m_fields.role; }
    ProtocolTime opened() const { return m_fields.opened; }
    ProtocolTime expires() const { return m_fields.expires; }
    const std::vector<IntroductionContact>& contacts() const { return m_fields.contacts; }
    IntroductionDecision decision() const { return m_fields.decision; }
    const std::optional<std::string>& otherName() const { return m_fields.otherName; }
    const std::optional<std::string>& note() const { return m_fields.note; }
    // Null when absent.
    const SecretBytes* seed() const { return m_fields.seed.get(); }
    const SecretBytes* recognition() const { return m_fields.recognition.get(); }
    const std::vector<ContactIntroduction>& received() const { return m_fields.received; }
    const std::vector<ContactIntroduction>& reserved() const { return m_fields.reserved; }

    bool liveAt(ProtocolTime time) const { return time >= opened() && time < expires(); }
    static const ContactIntroduction* packet(const std::vector<ContactIntroduction>& list, IntroductionRole role,
                                             IntroductionPhase phase);
    const ContactIntroduction* incoming(IntroductionRole role, IntroductionPhase phase) const;
    const ContactIntroduction* outgoing(IntroductionRole role, IntroductionPhase phase) const;
    // On a participant's record, the other participant's opening once its
    // reveal arrived.
    const IntroductionOpening* introduction() const;

    // The journal text, in one buffer of wipeable memory.
    SecretBytes encode() const;
    static Bytes encodePacket(const ContactIntroduction& packet);
    // Reads a journal text back; FormatError on any deviation from what
    // encode writes ("Unknown introduction journal version", "Introduction
    // packet no longer canonical", "Unexpected introduction journal fields",
    // the record's own errors, the packets' and the JSON reader's).
    static ContactIntroductionRecord restore(std::string_view id, std::string_view text);

    ContactIntroductionRecord withdraw() const;
    ContactIntroductionRecord advance(IntroductionAdvance step) const;

private:
    IntroductionRecordFields m_fields;
};

}  // namespace ulvox
