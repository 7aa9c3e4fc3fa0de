#include "ulvox_protocol/groups/gathering_epoch.h"

#include <algorithm>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"

namespace ulvox {

namespace {

constexpr const char* kInvalidEpochKey = "Invalid gathering epoch key";
constexpr std::size_t kEpochCodeBytes = 16;

}  // namespace

std::string_view groupRouteScopeLabel(GroupRouteScope scope) {
    return scope == GroupRouteScope::fixed ? "fixed" : "gathering";
}

bool isGatheringAlias(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

GatheringEpoch::GatheringEpoch(std::string group, std::int64_t epoch, GroupRouteScope scope, SecretBytes key)
    : m_group(std::move(group)), m_epoch(epoch), m_scope(scope) {
    if (!InventoryIds::isValid(m_group) || m_epoch < 1 || key.size() != kKeyBytes) throw FormatError(kInvalidEpochKey);
    m_key = std::make_shared<const SecretBytes>(std::move(key));
}

GatheringEpoch GatheringEpoch::create(std::string group, std::int64_t epoch, GroupRouteScope scope) {
    SecretBytes key(kKeyBytes);
    crypto::randomFill(key.span());
    return GatheringEpoch(std::move(group), epoch, scope, std::move(key));
}

GatheringEpoch GatheringEpoch::restore(std::string group, std::int64_t epoch, std::string_view encodedKey,
                                       GroupRouteScope scope) {
    auto key = tryBase64DecodeSecret(encodedKey);
    if (!key || base64UrlEncode(key->view(), true) != encodedKey) {
        throw FormatError("Noncanonical gathering epoch key");
    }
    return GatheringEpoch(std::move(group), epoch, scope, std::move(*key));
}

bool GatheringEpoch::validCommitment(const Value& value) {
    const auto* text = value.text();
    if (text == nullptr || text->size() != 44 || text->back() != '=') return false;
    return std::all_of(text->begin(), text->end() - 1, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::string GatheringEpoch::context(std::string_view purpose) const {
    std::string label = "ulvox/group/";
    label += groupRouteScopeLabel(m_scope);
    label += '/';
    label += purpose;
    label += "/v1";
    return label;
}

const std::string& GatheringEpoch::commitment() const {
    if (!m_commitment) {
        Value input(ValueList{Value(context("key")), Value(m_group), Value(m_epoch),
                              Value(Bytes(m_key->view().begin(), m_key->view().end()))});
        Bytes content = CanonicalCbor::encode(input);
        m_commitment = base64UrlEncode(crypto::sha256(content), true);
        // Both hold the key in plain memory.
        wipeMemory(content);
        wipeMemory(*(*input.list())[3].bytes());
    }
    return *m_commitment;
}

std::string GatheringEpoch::encoded() const {
    return base64UrlEncode(m_key->view(), true);
}

std::string GatheringEpoch::code(std::string_view purpose, const ValueList& items) const {
    ValueList input{Value(context(purpose)), Value(m_group), Value(m_epoch)};
    input.insert(input.end(), items.begin(), items.end());
    const Bytes mac = crypto::hmacSha256(m_key->view(), CanonicalCbor::encode(Value(std::move(input))));
    return base64UrlEncode(ByteView(mac.data(), kEpochCodeBytes), true);
}

std::string GatheringEpoch::tag(std::string_view alias) const {
    if (!isGatheringAlias(alias)) throw FormatError("Invalid rotating gathering alias");
    return code("presence", {Value(alias)});
}

std::string GatheringEpoch::selector(std::string_view initiatorAlias, std::string_view peerId,
                                     std::string_view session) const {
    if (!isGatheringAlias(initiatorAlias) || !isGatheringAlias(peerId)) {
        throw FormatError("Invalid gathering rendezvous");
    }
    return code("rendezvous", {Value(initiatorAlias), Value(peerId), Value(session)});
}

std::string GatheringEpoch::sessionProof(std::string_view session, bool initiator) const {
    return code("session", {Value(session), Value(initiator)});
}

bool GatheringEpoch::recognizes(std::string_view alias, std::span<const std::string> tags) const noexcept {
    if (!isGatheringAlias(alias)) return false;
    std::string expected;
    try {
        expected = tag(alias);
    } catch (const std::exception&) {
        return false;
    }
    bool found = false;
    for (const auto& announced : tags) {
        if (announced.size() == expected.size() && sameBytes(asBytes(announced), asBytes(expected))) found = true;
    }
    return found;
}

}  // namespace ulvox
