/*
 * Reads typed values from an outbox record's members and builds changed copies of the record. The
 * readers treat a missing key and a value of the wrong type alike, as none, so callers need no
 * separate check for damaged records. Edits go through `edited`, which returns a new record;
 * storing it is the caller's job.
 */
#include "ulvoxen_app/messaging/files/file_outbox_keys.h"

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message_time.h"

namespace ulvox::file_keys {

bool flag(const PrivateOutboxRecord& record, const char* name) { return boolean(record, name).value_or(false); }

std::optional<bool> boolean(const PrivateOutboxRecord& record, const char* name) {
    const auto* value = record.members().find(name);
    // No conversion is made: a stored integer 1 or text "true" counts as none, and flag then gives
    // false.
    if (value == nullptr || !value->isBool()) return std::nullopt;
    return value->asBool();
}

std::optional<std::int64_t> integer(const PrivateOutboxRecord& record, const char* name) {
    const auto* value = record.members().find(name);
    if (value == nullptr || !value->isInteger()) return std::nullopt;
    return value->asInteger();
}

std::optional<std::string> text(const PrivateOutboxRecord& record, const char* name) {
    const auto* value = record.members().find(name);
    if (value == nullptr || !value->isText()) return std::nullopt;
    return value->asText();
}

std::optional<ProtocolTime> time(const PrivateOutboxRecord& record, const char* name) {
    const auto stored = text(record, name);
    if (!stored) return std::nullopt;
    return tryParseIsoDateTime(*stored);
}

std::optional<std::string> preparedHash(const PrivateOutboxRecord& record) {
    auto hash = text(record, kPreparedFileHash);
    // A hash with upper-case digits is refused, not converted.
    if (!hash || hash->size() != 64) return std::nullopt;
    for (const char digit : *hash) {
        if (!((digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f'))) return std::nullopt;
    }
    return hash;
}

// Edits a copy of the members, then writes it as JSON and reads it back, so the result passes
// through the same reader as record text. The given record stays unchanged.
PrivateOutboxRecord edited(const PrivateOutboxRecord& record, const std::function<void(ValueMap&)>& edit) {
    ValueMap members = record.members();
    edit(members);
    return PrivateOutboxRecord::read(toJsonText(Value(std::move(members))));
}

// Stores the time as text, the form that `time` parses back.
void setTime(ValueMap& members, const char* name, ProtocolTime at) {
    members.set(Value(name), Value(encodeMessageTimestamp(at)));
}

}  // namespace ulvox::file_keys
