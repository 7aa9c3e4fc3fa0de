/*
 * Turns FiRa offers and answers into canonical CBOR lists and back. Both decoders share a first
 * step that bounds the input, decodes it and reads the version; they then pick items by position
 * and pass them to the constructor, which checks the address length and, for an offer, the key
 * length and number ranges. Because an offer carries a session key, the temporary value trees of
 * its encoder and decoder are wiped after use.
 */
#include "ulvox_protocol/finding/finding_fira_parameters.h"

#include <cmath>
#include <utility>

#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

constexpr std::int64_t kFiraFormatVersion = 1;

Bytes checkedFiraAddress(ByteView address) {
    if (address.size() != 2 && address.size() != 8) throw FormatError(kInvalidFiraAddress);
    return Bytes(address.begin(), address.end());
}

bool validFiraParameter(std::int64_t value) { return value >= 1 && value <= FindingFiraOffer::kMaxParameter; }

// A whole number of a list item, integral reals included; none otherwise.
std::optional<double> firaWholeNumber(const Value& value) {
    if (const auto* integer = value.integer()) return static_cast<double>(*integer);
    if (const auto* real = value.real()) {
        // Infinity equals its own floor, so the finiteness test is what keeps it out. 9.0 passes,
        // 9.5 gives none.
        if (std::isfinite(*real) && std::floor(*real) == *real) return *real;
    }
    return std::nullopt;
}

std::optional<std::int64_t> positiveFiraParameter(const Value& value) {
    if (const auto* integer = value.integer()) {
        if (validFiraParameter(*integer)) return *integer;
        return std::nullopt;
    }
    const auto whole = firaWholeNumber(value);
    // The range is tested on the double because converting one that does not fit the integer type
    // is undefined. 2147483647.0 passes, 2147483648.0 gives none.
    if (!whole || *whole < 1 || *whole > static_cast<double>(FindingFiraOffer::kMaxParameter)) return std::nullopt;
    return static_cast<std::int64_t>(*whole);
}

// The decoded list of a version-1 parameter set, or none for a newer one.
std::optional<Value> firaVersionTuple(ByteView bytes) {
    // Checked before decoding, so an oversized input costs no parsing.
    if (bytes.size() > FindingFiraOffer::kMaxEncoded) throw FormatError(kOversizedFiraParameters);
    Value decoded = CanonicalCbor::decode(bytes);
    const auto* list = decoded.list();
    if (list == nullptr || list->empty()) throw FormatError(kInvalidFiraVersion);
    const auto version = firaWholeNumber(list->front());
    if (!version || *version < 1) throw FormatError(kInvalidFiraVersion);
    // A newer list is given up before its other items are looked at. Both 1 and 1.0 continue as
    // version 1.
    if (*version > 1) return std::nullopt;
    return decoded;
}

// The decoded tree held a copy of the session key.
void wipeFiraTree(Value& value) {
    if (auto* bytes = value.bytes()) wipeMemory(*bytes);
    if (auto* list = value.list()) {
        for (auto& item : *list) wipeFiraTree(item);
    }
}

}  // namespace

FindingFiraOffer::FindingFiraOffer(std::int64_t channel, ByteView peerAddress, std::int64_t preamble,
                                   ByteView sessionKey)
    : m_peerAddress(checkedFiraAddress(peerAddress)) {
    if (sessionKey.size() != kSessionKeyBytes) throw FormatError(kInvalidFiraSessionKey);
    m_sessionKey = std::make_shared<const SecretBytes>(sessionKey);
    if (!validFiraParameter(channel) || !validFiraParameter(preamble)) throw FormatError(kInvalidFiraParameters);
    m_channel = channel;
    m_preamble = preamble;
}

Bytes FindingFiraOffer::encode() const {
    const auto& key = m_sessionKey->view();
    Value list(ValueList{Value(kFiraFormatVersion), Value(m_peerAddress), Value(m_channel), Value(m_preamble),
                         Value(Bytes(key.begin(), key.end()))});
    Bytes encoded = CanonicalCbor::encode(list);
    // The list holds its own copy of the key. The encoded bytes contain the key too and go to the
    // caller as they are.
    wipeFiraTree(list);
    return encoded;
}

std::optional<FindingFiraOffer> FindingFiraOffer::decode(ByteView bytes) {
    auto tuple = firaVersionTuple(bytes);
    if (!tuple) return std::nullopt;
    // Declared after the tuple, so it runs before the tuple is destroyed, on a throw as well as on
    // a return. The returned offer is constructed first, while the key item is still intact.
    struct Wipe {
        Value& value;
        ~Wipe() { wipeFiraTree(value); }
    } wipe{*tuple};
    const auto& list = *tuple->list();
    // Longer lists pass, and items after the fifth are ignored.
    if (list.size() < 5) throw FormatError(kInvalidFiraOffer);
    const auto* address = list[1].bytes();
    const auto channel = positiveFiraParameter(list[2]);
    const auto preamble = positiveFiraParameter(list[3]);
    const auto* key = list[4].bytes();
    // Tested before the pointers are dereferenced below. A byte string of the wrong length gets
    // past here and fails in the constructor with its own message.
    if (address == nullptr || !channel || !preamble || key == nullptr) throw FormatError(kInvalidFiraOffer);
    return FindingFiraOffer(*channel, *address, *preamble, *key);
}

// Keys are compared by content, since two offers decoded separately hold separate key objects.
bool FindingFiraOffer::operator==(const FindingFiraOffer& other) const {
    return m_channel == other.m_channel && m_preamble == other.m_preamble && m_peerAddress == other.m_peerAddress &&
           sameBytes(m_sessionKey->view(), other.m_sessionKey->view());
}

FindingFiraAnswer::FindingFiraAnswer(ByteView peerAddress) : m_peerAddress(checkedFiraAddress(peerAddress)) {}

Bytes FindingFiraAnswer::encode() const {
    return CanonicalCbor::encode(Value(ValueList{Value(kFiraFormatVersion), Value(m_peerAddress)}));
}

std::optional<FindingFiraAnswer> FindingFiraAnswer::decode(ByteView bytes) {
    const auto tuple = firaVersionTuple(bytes);
    if (!tuple) return std::nullopt;
    const auto& list = *tuple->list();
    // As with offers, extra items are ignored. No wiping is needed, as an answer has no key item.
    if (list.size() < 2 || list[1].bytes() == nullptr) throw FormatError(kInvalidFiraAnswer);
    return FindingFiraAnswer(*list[1].bytes());
}

}  // namespace ulvox
