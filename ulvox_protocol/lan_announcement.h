// LanAnnouncement: everything this device shows strangers, and the proof a
// contact gives a LAN host. The public profile carries the current discovery
// alias instead of the device identity, and a rotating window of recognition
// tags so that contacts (and gatherings) still find the device; the LAN
// contact profile is the narrower profile shown to one known contact on the
// local network; the TXT attributes are the DNS-SD form of a profile, held to
// the byte budget of a TXT record. The admission proof lets a contact that
// connects to a LAN host show that it holds the recognition secret of one of
// the host's contacts without telling anyone else who it is; it is bound to
// the sender's alias, the host's device and current alias, and one session
// commitment, so it cannot be replayed elsewhere.
//
// These are pure computations: the contact book that owns the records, the
// keyring and the clock decides which contacts are eligible and hands in
// their secrets in contact order.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

// A contact that may be recognised, with its recognition secret.
struct EligibleContact {
    std::string contactId;
    SecretBytes secret;
};

// The sender a LAN host admits: the alias it connected with and the contact
// behind it.
struct AdmittedContact {
    std::string alias;
    std::string contactId;
    bool operator==(const AdmittedContact&) const = default;
};

using LanAttributes = std::vector<std::pair<std::string, std::string>>;

class LanAnnouncement {
public:
    using ContactFilter = std::function<bool(const std::string& contactId)>;

    static constexpr std::size_t kRecognitionSlots = 16;
    static constexpr std::size_t kMaxGatheringTags = 2;
    static constexpr std::chrono::milliseconds kRecognitionWindow{30000};
    static constexpr std::size_t kTagsPerAttribute = 8;
    static constexpr std::size_t kMaxNameBytes = 200;
    // Key and value of one attribute must leave room for the "=" in a
    // 255-byte TXT string.
    static constexpr std::size_t kMaxAttributeBytes = 254;
    // Every attribute also costs its "=" and its length byte.
    static constexpr std::size_t kMaxTxtBytes = 1024;
    static constexpr std::size_t kProofSize = 16;
    static constexpr std::size_t kCommitmentSize = 32;

    LanAnnouncement() = delete;

    // The contacts of a contact book (contact id -> record, in contact
    // order) that pass the filter, with their recognition secrets. A contact
    // without a secret cannot be recognised and is left out.
    static std::vector<EligibleContact> eligibleContacts(const ValueMap& contacts,
                                                         const RecognitionSecretLookup& secrets,
                                                         const ContactFilter& eligible);

    // The profile announced on every medium: the current alias as "id", the
    // current key pair's public keys as "identity", and as "recognition" the
    // tags of up to 16 minus (gathering tags taken) eligible contacts followed
    // by the first 2 gathering tags. The contacts shown rotate every 30
    // seconds of protocol time, so with more contacts than slots each is
    // announced in turn. An invisible local profile shows only the name
    // "Ulvoxen", gender "unspecified" and age 0, but keeps its tags.
    static PeerProfile publicProfile(const PeerProfile& local, const MeshIdentity& currentKey,
                                     const std::vector<EligibleContact>& eligible,
                                     const std::vector<std::string>& gatheringTags, ProtocolTime now);

    // The public profile for one contact on the local network: its one tag
    // (none without a secret), no social profile and no capabilities.
    static PeerProfile lanProfile(const PeerProfile& local, const MeshIdentity& currentKey,
                                  std::optional<ByteView> contactSecret);

    // The DNS-SD TXT attributes, in order: "id", "consent", "name" (cleaned,
    // at most 200 UTF-8 bytes), "age" (when announced), "gender", "visible",
    // then "r0", "r1", ... with the first 16 tags, 8 per attribute. StateError
    // "Discovery TXT exceeds its budget" when one attribute or the whole
    // record would not fit.
    static LanAttributes lanAttributes(const PeerProfile& profile);

    // The proof {"from", "to", "proof"} a contact sends with its session
    // commitment to a LAN host, under the secret it shares with the host and
    // bound to the host's device identity keys as stored in the contact
    // record. None for a host alias that is not 64 lower-case hexadecimal
    // digits, a commitment of another size than 32 bytes, an empty secret or
    // identity keys that name no device.
    static std::optional<ValueMap> lanAdmission(ByteView contactSecret, const Value& hostIdentityKeys,
                                                std::string_view currentAlias, std::string_view hostAlias,
                                                ByteView commitment);

    // The first candidate, in contact order, whose secret made the received
    // proof for this device (ownFingerprint) under its current alias and this
    // commitment. None for a proof addressed to another alias, malformed
    // fields or no match; it never throws on what a peer sent.
    static std::optional<AdmittedContact> verifyLanAdmission(ByteView commitment, const Value& admission,
                                                             std::string_view currentAlias,
                                                             std::string_view ownFingerprint,
                                                             const std::vector<EligibleContact>& candidates);
};

}  // namespace ulvox
