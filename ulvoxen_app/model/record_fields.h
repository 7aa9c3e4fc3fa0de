// The field helpers the JSON records of the notification actions and of the
// arrival deliveries share: names of enumerations, lengths in UTF-16 code
// units, and optional entries that are written only when present and read
// as absent, null or of their one kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ulvox_protocol/unicode_text.h"
#include "ulvox_protocol/value.h"

namespace ulvox::record_fields {

// The value whose name sits at its index, or none.
template <typename Enum, std::size_t N>
std::optional<Enum> enumFromName(const std::array<std::string_view, N>& names, std::string_view name) {
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == name) return static_cast<Enum>(index);
    }
    return std::nullopt;
}

// Valid UTF-8 of `minimum` to `maximum` UTF-16 code units, as the records'
// other readers count.
inline bool textFits(const std::string& text, std::size_t minimum, std::size_t maximum) {
    if (!isValidUtf8(text)) return false;
    const auto length = utf16Length(text);
    return length >= minimum && length <= maximum;
}

inline const std::string* entryOf(const Value& value, const std::string*) { return value.text(); }
inline const std::int64_t* entryOf(const Value& value, const std::int64_t*) { return value.integer(); }

// The entry under `key` when it is present: absent or null leaves `into`
// empty; a value of another kind refuses the record (false).
template <typename T>
bool readOptional(const ValueMap& map, std::string_view key, std::optional<T>& into) {
    const auto& value = map.get(key);
    if (value.isNull()) return true;
    const T* entry = entryOf(value, static_cast<const T*>(nullptr));
    if (entry == nullptr) return false;
    into = *entry;
    return true;
}

template <typename T>
void appendPresent(ValueMap& map, const char* key, const std::optional<T>& value) {
    if (value) map.append(Value(key), Value(*value));
}

}  // namespace ulvox::record_fields
