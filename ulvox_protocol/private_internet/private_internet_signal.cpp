/*
 * Builds and reads the three signals by which two sides agree on relays: a proposal, a
 * confirmation and a withdrawal. Each constructor hands a list to the shared encode, which makes
 * the frame and keeps its bytes; the list starts with 1 and then 0, 1 or 2 for the kind of signal.
 * Parsing goes the other way and then calls the same constructors, so received signals pass the
 * same checks as local ones. The rebuilt frame must equal the received bytes.
 */
#include "ulvox_protocol/private_internet/private_internet_signal.h"

#include <algorithm>

#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_protocol/private_internet/relay_address.h"

namespace ulvox::private_internet {

namespace {

// Serves both as the value of "type" and as the key of the body, so encode and the parser must
// keep using the same text.
constexpr const char* kSignalType = "privateInternet";

std::vector<std::string> checkedRelays(const NostrEvent& event, const std::optional<std::set<std::string>>& approved,
                                       const PrivateInternetCurve& curve) {
    // The signature is verified here because reading the event from JSON does not do it. A list
    // without tags is refused, so a proposal names at least one relay.
    if (event.kind() != kRelayListKind || !event.content().empty() || event.tags().empty() ||
        event.tags().size() > kMaximumProposalRelays || !event.verify(curve)) {
        throw FormatError(kInvalidSignedRelayList);
    }
    std::vector<std::string> relays;
    for (const NostrTag& tag : event.tags()) {
        if (tag.size() != 2 || tag[0] != "relay") throw FormatError(kInvalidRelayTag);
        const std::string address = PrivateInternetProposal::endpoint(tag[1]);
        // Without an approved set the membership test is skipped. With one, the set is searched
        // for the endpoint form of the address, so its entries must be in that form.
        if ((approved && !approved->contains(address)) ||
            std::find(relays.begin(), relays.end(), address) != relays.end()) {
            throw FormatError(kRelayOutsideApproved);
        }
        relays.push_back(tag[1]);
    }
    return relays;
}

// Dereferences without a test, so the value must already be known to hold bytes. The parser checks
// this for the items it passes.
Bytes idBytes(const Value& value) { return *value.bytes(); }

}  // namespace

void PrivateInternetSignal::encode(const Value& body) {
    ValueMap map;
    map.append("type", kSignalType);
    map.append(kSignalType, CanonicalCbor::encode(body));
    Bytes frame = BinaryCodec::frameMap(BinaryFrameType::applicationFrame, map);
    // The limit applies to the complete frame, not just the body. m_bytes is set only after the
    // check, so an oversized signal leaves it unchanged.
    if (frame.size() > kMaximumAgreementBytes) throw FormatError(kAgreementCarrier);
    m_bytes = std::move(frame);
}

// The recipient is the key that signed the relay list. Members are initialised in the order the
// class declares them, so m_recipientKey must be declared before m_relayList, whose initialiser
// moves the event away.
PrivateInternetProposal::PrivateInternetProposal(const std::optional<std::set<std::string>>& approved,
                                                 const PrivateInternetCurve& curve, NostrEvent relayList,
                                                 ByteView senderKey)
    : m_senderKey(nostrHex(senderKey)), m_recipientKey(relayList.pubkey()), m_relayList(std::move(relayList)) {
    m_relays = checkedRelays(m_relayList, approved, curve);
    const std::string json = m_relayList.toJsonText();
    encode(Value(Value::List{Value(1), Value(0), Value(Bytes(senderKey.begin(), senderKey.end())),
                             Value(toBytes(json))}));
    // Runs after encoding, so an invalid relay list or an oversized frame is reported before a bad
    // sender key.
    if (senderKey.size() != 32 || m_senderKey == m_recipientKey) throw FormatError(kRoutingKeysDistinct);
    // The identifier is the hash of the whole frame and can only be taken after encode. Both sides
    // get the same identifier only from identical bytes.
    m_id = nostrHex(crypto::sha256(bytes()));
}

std::string PrivateInternetProposal::endpoint(std::string_view address) { return relayEndpoint(address); }

PrivateInternetConfirmation::PrivateInternetConfirmation(std::string proposalId, std::string acceptedId)
    : m_proposalId(std::move(proposalId)), m_acceptedId(std::move(acceptedId)) {
    // nostrBytes throws unless each identifier is 64 lower-case hexadecimal digits, so malformed
    // ones never reach a frame.
    encode(Value(Value::List{Value(1), Value(1), Value(nostrBytes(m_proposalId, 32)),
                             Value(nostrBytes(m_acceptedId, 32))}));
    if (m_proposalId == m_acceptedId) throw FormatError(kAgreementNeedsBoth);
}

bool PrivateInternetConfirmation::confirms(const PrivateInternetProposal& local,
                                           const PrivateInternetProposal& remote) const {
    // The match is crosswise. With local A and remote B, a confirmation holding (B, A) confirms
    // and one holding (A, B) does not.
    return m_proposalId == remote.id() && m_acceptedId == local.id();
}

PrivateInternetWithdrawal::PrivateInternetWithdrawal(std::string proposalId) : m_proposalId(std::move(proposalId)) {
    encode(Value(Value::List{Value(1), Value(2), Value(nostrBytes(m_proposalId, 32))}));
}

ParsedPrivateInternetSignal parsePrivateInternetSignal(ByteView bytes, const PrivateInternetCurve& curve) {
    if (bytes.size() > kMaximumAgreementBytes) throw FormatError(kAgreementCarrier);
    const ParsedFrame frame = BinaryCodec::parse(bytes);
    if (frame.type != static_cast<int>(BinaryFrameType::applicationFrame)) throw FormatError(kInvalidAgreementFrame);
    const ValueMap map = BinaryCodec::decodeMap(frame.payload);
    const Value& type = map.get("type");
    const Value& inner = map.get(kSignalType);
    if (map.size() != 2 || type != Value(kSignalType) || !inner.isBytes()) throw FormatError(kInvalidAgreementBody);
    const Value body = CanonicalCbor::decode(*inner.bytes());
    const Value::List* items = body.list();
    // The size is compared first, so the two leading items exist before they are read and begin()
    // + 2 stays within the list.
    auto is = [&](std::size_t size, std::int64_t kind) {
        return items != nullptr && items->size() == size && (*items)[0] == Value(1) && (*items)[1] == Value(kind) &&
               std::all_of(items->begin() + 2, items->end(), [](const Value& item) { return item.isBytes(); });
    };
    // Encoding the parsed signal again must give the received bytes. JSON with an extra space,
    // even if it parsed, would come back compact and be refused. Each accepted signal thus has one
    // byte form, which keeps proposal identifiers stable.
    auto canonical = [&](auto signal) -> ParsedPrivateInternetSignal {
        if (!std::equal(signal.bytes().begin(), signal.bytes().end(), bytes.begin(), bytes.end())) {
            throw FormatError(kNoncanonicalAgreement);
        }
        return signal;
    };
    if (is(4, 0)) {
        const Bytes& json = *(*items)[3].bytes();
        const std::string text = toString(json);
        if (!isValidUtf8(text)) throw FormatError("Invalid UTF-8");
        NostrEvent event = NostrEvent::fromJson(parseSignedJson(text), kRelayListKind, 0, kMaximumProposalRelays, true);
        // No approved set is given, so this step accepts relays outside the local choice. The
        // constructor verifies the event's signature and refuses a sender key that is not 32
        // bytes.
        return canonical(PrivateInternetProposal(std::nullopt, curve, std::move(event), idBytes((*items)[2])));
    }
    if (is(4, 1)) {
        // The identifiers' length is checked by the constructor: 31 bytes become 62 digits, which
        // nostrBytes refuses.
        return canonical(PrivateInternetConfirmation(nostrHex(idBytes((*items)[2])), nostrHex(idBytes((*items)[3]))));
    }
    if (is(3, 2)) return canonical(PrivateInternetWithdrawal(nostrHex(idBytes((*items)[2]))));
    throw FormatError(kInvalidAgreementControl);
}

}  // namespace ulvox::private_internet
