/*
 * Converts a beacon SOS scope to and from its stored value. Reading is strict and writing is not:
 * parse() refuses a bad shape, id, count or entry with FormatError and returns no partial scope,
 * while toJson() writes the fields unchecked, so a scope filled in by hand can yield a value that
 * parse() refuses.
 */
#include "ulvoxen_app/safety/sos/beacon_sos_scope.h"

#include <algorithm>
#include <unordered_set>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/safety/sos/sos_record_fields.h"

namespace ulvox {

namespace {

bool isContactId(std::string_view id) {
    return sos::lengthWithin(id, 1, BeaconSosScope::kMaxContactIdLength) &&
           std::none_of(id.begin(), id.end(), [](char c) {
               // Without the cast, bytes from 0x80 up would be negative where char is signed and
               // count as control characters. With it the two bytes of a UTF-8 "é", 0xC3 and 0xA9,
               // pass, while a tab, 0x09, is refused.
               const auto code = static_cast<unsigned char>(c);
               return code < 0x20 || code == 0x7f;
           });
}

}  // namespace

bool BeaconSosScope::hasRecipient(std::string_view contactId) const {
    return std::any_of(recipients.begin(), recipients.end(),
                       [&](const auto& entry) { return entry.first == contactId; });
}

Value BeaconSosScope::toJson() const {
    ValueMap map;
    map.reserve(recipients.size());
    for (const auto& [contactId, grant] : recipients) {
        map.append(Value(contactId),
                   Value(ValueList{Value(grant.fingerprint), Value(grant.token), Value(grant.revision)}));
    }
    return Value(ValueList{Value(beaconId), Value(std::move(map))});
}

BeaconSosScope BeaconSosScope::parse(const Value& value) {
    const auto* list = value.list();
    if (list == nullptr || list->size() != 2) throw FormatError(kInvalidScope);
    const auto* beaconId = (*list)[0].text();
    const auto* entries = (*list)[1].map();
    if (beaconId == nullptr || entries == nullptr) throw FormatError(kInvalidScope);
    if (!isToken(*beaconId)) throw FormatError(kInvalidId);
    if (entries->empty() || entries->size() > kMaxRecipients) throw FormatError(kInvalidAudience);

    BeaconSosScope scope;
    scope.beaconId = *beaconId;
    scope.recipients.reserve(entries->size());
    // The views point into the keys of value, which outlives the loop.
    std::unordered_set<std::string_view> seen;
    for (const auto& [key, entry] : *entries) {
        const auto* contactId = key.text();
        const auto* grant = entry.list();
        if (contactId == nullptr || grant == nullptr || grant->size() != 3) throw FormatError(kInvalidRecipient);
        const auto* fingerprint = (*grant)[0].text();
        const auto* token = (*grant)[1].text();
        const auto* revision = (*grant)[2].integer();
        if (fingerprint == nullptr || token == nullptr || revision == nullptr) throw FormatError(kInvalidRecipient);
        if (!isToken(*token)) throw FormatError(kInvalidId);
        // The insert comes last, so an id is noted only once the rest of its entry has passed; a
        // second entry with the same id then fails here.
        if (!isContactId(*contactId) || !sos::isLowerHex64(*fingerprint) || *revision < 0 || *revision > kMaxRevision ||
            !seen.insert(*contactId).second)
            throw FormatError(kInvalidRecipient);
        // The value lists the token before the revision, but the struct declares the revision
        // first.
        scope.recipients.emplace_back(*contactId, BeaconSosGrant{*fingerprint, *revision, *token});
    }
    return scope;
}

}  // namespace ulvox
