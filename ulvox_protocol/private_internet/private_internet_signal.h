// The three signals two contacts exchange inside their secure session to
// agree on private-internet routes: a proposal (relays and keys), a
// confirmation (the pair of proposals agreed) and a withdrawal. Each is an
// application frame whose "privateInternet" byte string holds the
// canonical CBOR of its body; the parser rebuilds every signal and takes
// only the byte-for-byte canonical form.
#pragma once

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/private_internet/nostr_event.h"

namespace ulvox::private_internet {

class PrivateInternetCurve;

inline constexpr const char* kAgreementCarrier = "Internet agreement exceeds its carrier";
inline constexpr const char* kRoutingKeysDistinct = "Internet routing keys must be distinct";
inline constexpr const char* kInvalidSignedRelayList = "Invalid signed relay list";
inline constexpr const char* kInvalidRelayTag = "Invalid relay tag";
inline constexpr const char* kRelayOutsideApproved = "Relay outside the approved list";
inline constexpr const char* kAgreementNeedsBoth = "Internet agreement requires both proposals";
inline constexpr const char* kInvalidAgreementFrame = "Invalid Internet agreement frame";
inline constexpr const char* kInvalidAgreementBody = "Invalid Internet agreement body";
inline constexpr const char* kInvalidAgreementControl = "Invalid Internet agreement control";
inline constexpr const char* kNoncanonicalAgreement = "Noncanonical Internet agreement";

inline constexpr std::size_t kMaximumAgreementBytes = 16384;
inline constexpr std::int64_t kRelayListKind = 10050;
inline constexpr std::size_t kMaximumProposalRelays = 3;

class PrivateInternetSignal {
public:
    // The complete encoded frame: what is sent, hashed and compared.
    const Bytes& bytes() const { return m_bytes; }

protected:
    PrivateInternetSignal() = default;
    // Frames the body; FormatError kAgreementCarrier above 16384 bytes.
    void encode(const Value& body);

private:
    Bytes m_bytes;
};

class PrivateInternetProposal : public PrivateInternetSignal {
public:
    // FormatError as the relay check, the carrier and kRoutingKeysDistinct.
    // Without an approved set every valid relay is taken.
    PrivateInternetProposal(const std::optional<std::set<std::string>>& approved, const PrivateInternetCurve& curve,
                            NostrEvent relayList, ByteView senderKey);

    // Hex of the proposer's public send key.
    const std::string& senderKey() const { return m_senderKey; }
    // The relay list's author: the key the other side sends to.
    const std::string& recipientKey() const { return m_recipientKey; }
    const std::vector<std::string>& relays() const { return m_relays; }
    const NostrEvent& relayList() const { return m_relayList; }
    // SHA-256 of the frame in hexadecimal.
    const std::string& id() const { return m_id; }

    // The relay address rule; the address as written when it passes.
    static std::string endpoint(std::string_view address);

private:
    std::string m_senderKey;
    std::string m_recipientKey;
    std::vector<std::string> m_relays;
    NostrEvent m_relayList;
    std::string m_id;
};

class PrivateInternetConfirmation : public PrivateInternetSignal {
public:
    // FormatError kInvalidNostrHex, kAgreementNeedsBoth for one id twice.
    PrivateInternetConfirmation(std::string proposalId, std::string acceptedId);

    const std::string& proposalId() const { return m_proposalId; }
    const std::string& acceptedId() const { return m_acceptedId; }
    // The confirming side confirms its own (remote) proposal against ours.
    bool confirms(const PrivateInternetProposal& local, const PrivateInternetProposal& remote) const;

private:
    std::string m_proposalId;
    std::string m_acceptedId;
};

class PrivateInternetWithdrawal : public PrivateInternetSignal {
public:
    explicit PrivateInternetWithdrawal(std::string proposalId);
    const std::string& proposalId() const { return m_proposalId; }

private:
    std::string m_proposalId;
};

using ParsedPrivateInternetSignal =
    std::variant<PrivateInternetProposal, PrivateInternetConfirmation, PrivateInternetWithdrawal>;

// Reads received bytes; FormatError with the fixed messages, or the binary
// codec's, CBOR's, UTF-8's, JSON's and the event reader's own.
ParsedPrivateInternetSignal parsePrivateInternetSignal(ByteView bytes, const PrivateInternetCurve& curve);

}  // namespace ulvox::private_internet
