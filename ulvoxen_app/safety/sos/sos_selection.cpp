/*
 * Turns the remembered SOS targets into a record and back. The owner is written from the argument
 * and has no member here, so parse drops it and a caller that needs it must read the record
 * itself.
 */
#include "ulvoxen_app/safety/sos/sos_selection.h"

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {

Value SosSelection::toJson(const std::string& owner) const {
    Value::List list;
    list.reserve(keys.size());
    for (const std::string& key : keys) list.emplace_back(key);
    return Value(ValueMap{
        {Value("owner"), Value(owner)}, {Value("keys"), Value(std::move(list))}, {Value("nearby"), Value(nearby)}});
}

SosSelection SosSelection::parse(const Value& value) {
    const auto* record = value.map();
    if (record == nullptr) throw FormatError(kInvalid);
    const ValueMap& map = *record;
    const auto* keys = map.get("keys").list();
    if (keys == nullptr || keys->size() > kMaxKeys) throw FormatError(kInvalid);
    SosSelection selection;
    selection.keys.reserve(keys->size());
    for (const Value& key : *keys) {
        const auto* text = key.text();
        // Validity is tested before the length is taken. Empty and repeated keys pass, and their
        // order is kept.
        if (text == nullptr || !isValidUtf8(*text) || utf16Length(*text) > kMaxKeyLength) {
            throw FormatError(kInvalid);
        }
        selection.keys.push_back(*text);
    }
    // An absent key leaves the flag false, whereas a present null is refused.
    if (const auto* nearby = map.find("nearby")) {
        const auto* flag = nearby->boolean();
        if (flag == nullptr) throw FormatError(kInvalidNearby);
        selection.nearby = *flag;
    }
    return selection;
}

}  // namespace ulvox
