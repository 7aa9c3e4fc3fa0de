/*
 * Turns a beacon record into the JSON text that is stored and reads it back, refusing text whose
 * shape, version or owner does not fit. Both directions work by position in nested lists, so a
 * change to the order on one side has to be made on the other.
 */
#include "ulvoxen_app/safety/beacon/beacon_record.h"

#include <array>
#include <utility>
#include <vector>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/json.h"

namespace ulvox::safety {

namespace {

Value contactToJson(const BeaconContact& contact) { return Value(ValueList{Value(contact.peer), Value(contact.fingerprint)}); }

// The text holds the peer first and the fingerprint second, while BeaconContact is filled
// fingerprint first; hence index 1 before index 0.
BeaconContact contactFromJson(const Value& value) {
    const ValueList* pair = value.list();
    if (!pair || pair->size() != 2 || !(*pair)[0].isText() || !(*pair)[1].isText()) {
        throw FormatError(kInvalidSavedContact);
    }
    return BeaconContact{*(*pair)[1].text(), *(*pair)[0].text()};
}

}  // namespace

Value beaconConfigurationToJson(const BeaconConfiguration& configuration) {
    ValueList contacts;
    contacts.reserve(configuration.contacts().size());
    for (const BeaconContact& contact : configuration.contacts()) contacts.push_back(contactToJson(contact));
    return Value(ValueList{Value(configuration.name()), contactToJson(configuration.owner()), Value(std::move(contacts))});
}

BeaconConfiguration beaconConfigurationFromJson(const Value& value) {
    const ValueList* list = value.list();
    if (!list || list->size() != 3 || !(*list)[0].isText() || (*list)[1].isNull()) {
        throw FormatError(kInvalidSavedConfiguration);
    }
    const ValueList* stored = (*list)[2].list();
    // The size is checked before anything is reserved or parsed. An empty list passes here and is
    // left to the BeaconConfiguration constructor.
    if (!stored || stored->size() > BeaconConfiguration::kMaxContacts) throw FormatError(kInvalidSavedConfiguration);
    BeaconContact owner = contactFromJson((*list)[1]);
    std::vector<BeaconContact> contacts;
    contacts.reserve(stored->size());
    for (const Value& entry : *stored) contacts.push_back(contactFromJson(entry));
    return BeaconConfiguration(std::move(contacts), *(*list)[0].text(), std::move(owner));
}

BeaconRecord::BeaconRecord(std::string owner, std::string id, std::shared_ptr<const BeaconConfiguration> configuration,
                           BeaconExitCode code, BeaconExitAttempts attempts)
    : m_owner(std::move(owner)),
      m_id(std::move(id)),
      m_configuration(std::move(configuration)),
      m_code(std::move(code)),
      m_attempts(attempts) {
    // encode() dereferences the configuration without a check and relies on this one.
    if (!m_configuration) throw ArgumentError(BeaconConfiguration::kInvalid);
}

// The new record shares the same configuration object, so comparisons by identity, as in
// BeaconParticipation::eligible, are not upset by a new attempts count.
BeaconRecord BeaconRecord::withAttempts(BeaconExitAttempts attempts) const {
    return BeaconRecord(m_owner, m_id, m_configuration, m_code, attempts);
}

std::string BeaconRecord::encode() const {
    return toJsonText(Value(ValueList{Value(1), Value(m_owner), Value(m_id), beaconConfigurationToJson(*m_configuration),
                                      m_code.toJson(), m_attempts.toJson()}));
}

// Expects six entries: the version 1, owner, id, configuration, code and attempts. Five entries or
// a version 2 are refused as a whole.
BeaconRecord BeaconRecord::decode(std::string_view data, const std::string& owner) {
    const Value value = parseJson(data);
    const auto invalid = [] { return FormatError(kInvalidSavedRecord); };
    const ValueList* list = value.list();
    if (!list || list->size() != 6) throw invalid();
    const std::int64_t* version = (*list)[0].integer();
    if (!version || *version != 1 || !(*list)[1].isText() || !(*list)[2].isText()) throw invalid();
    if ((*list)[3].isNull() || (*list)[4].isNull() || (*list)[5].isNull()) throw invalid();
    // A foreign record gives the same error as a damaged one, before its configuration is read.
    if (*(*list)[1].text() != owner) throw invalid();
    const std::string& id = *(*list)[2].text();
    const std::array<std::string, 1> ids{id};
    // The packed result is dropped; the call matters for the error it raises on an id it cannot
    // pack.
    InventoryIds::pack(ids);
    // Each decode makes a new configuration object, so a pointer kept from an earlier load no
    // longer compares equal.
    auto configuration = std::make_shared<const BeaconConfiguration>(beaconConfigurationFromJson((*list)[3]));
    BeaconExitCode code = BeaconExitCode::fromJson((*list)[4]);
    const BeaconExitAttempts attempts = BeaconExitAttempts::fromJson((*list)[5]);
    return BeaconRecord(owner, id, std::move(configuration), std::move(code), attempts);
}

}  // namespace ulvox::safety
