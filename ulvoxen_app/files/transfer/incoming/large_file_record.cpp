/*
 * Turns the record of one large incoming file into JSON text and back. Reading goes through
 * helpers that answer a field of the wrong type with one and the same FormatError, so a caller
 * gets either a whole record or that error. Writing leaves out the failure count while it is zero.
 */
#include "ulvoxen_app/files/transfer/incoming/large_file_record.h"

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/value.h"

namespace ulvox {

namespace {

// The one error of an unreadable record: it offers no inventory to resume.
[[noreturn]] void refuseLargeFileRecord() { throw FormatError("Invalid file chunk inventory"); }

const std::string& requiredRecordText(const ValueMap& map, std::string_view key) {
    const auto* text = map.get(key).text();
    if (text == nullptr) refuseLargeFileRecord();
    return *text;
}

std::int64_t requiredRecordInteger(const ValueMap& map, std::string_view key) {
    const auto* integer = map.get(key).integer();
    if (integer == nullptr) refuseLargeFileRecord();
    return *integer;
}

}  // namespace

LargeFileRecord LargeFileRecord::fromJson(std::string_view text) {
    Value value;
    try {
        // The parser's own FormatError is replaced, so broken JSON and a wrong field look alike to
        // the caller.
        value = parseJson(text);
    } catch (const FormatError&) {
        refuseLargeFileRecord();
    }
    const auto* map = value.map();
    if (map == nullptr) refuseLargeFileRecord();
    LargeFileRecord record;
    record.sender = requiredRecordText(*map, "sender");
    record.size = requiredRecordInteger(*map, "size");
    record.hash = requiredRecordText(*map, "hash");
    const auto& name = map->get("name");
    if (const auto* nameText = name.text()) {
        record.name = *nameText;
    } else if (!name.isNull()) {
        refuseLargeFileRecord();
    }
    const auto& accepted = map->get("accepted");
    // Checked before isTrue(), so that a value that is no boolean is refused and not read as a
    // plain yes or no.
    if (accepted != Value(true) && accepted != Value(false)) refuseLargeFileRecord();
    record.accepted = accepted.isTrue();
    record.received = requiredRecordText(*map, "received");
    record.expires = requiredRecordInteger(*map, "expires");
    // May be absent because toJson leaves it out at zero; the default of 0 then stands, while a
    // key that is present must hold an integer.
    if (map->contains("corruptions")) record.corruptions = requiredRecordInteger(*map, "corruptions");
    return record;
}

std::string LargeFileRecord::toJson() const {
    // The name is made before the list: GCC 12 at -O3 takes the copy of a
    // conditional temporary inside it for a read of uninitialized bytes.
    Value nameValue;
    if (name) nameValue = Value(*name);
    ValueMap map{
        {"sender", sender},     {"size", size},         {"hash", hash},       {"name", nameValue},
        {"accepted", accepted}, {"received", received}, {"expires", expires},
    };
    if (corruptions != 0) map.set(Value("corruptions"), Value(corruptions));
    return toJsonText(Value(std::move(map)));
}

}  // namespace ulvox
