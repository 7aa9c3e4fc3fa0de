// The shared body of the fuzz targets of JSON records: the fuzzer's bytes
// read as JSON text, and the promise every record reader keeps, that what
// it accepts writes back to text that reads as the same record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/json.h"

namespace ulvox::fuzz {

// The bytes as a JSON value; none when they are not JSON text.
inline std::optional<Value> jsonInput(const std::uint8_t* data, std::size_t size) {
    try {
        return parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Stops the run unless the record, written to text and read again by its
// own reader, is the same record. Answers the record read again.
template <typename Record>
Record requireJsonRoundTrip(const Record& record) {
    auto again = Record::parse(parseJson(toJsonText(record.toJson())));
    require(again.has_value() && *again == record);
    return *again;
}

}  // namespace ulvox::fuzz
