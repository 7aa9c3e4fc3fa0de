// Builders the protocol tests share: a text repeated a number of times (for
// length limits) and a list value written in place.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox::test {

inline std::string repeat(std::string_view text, std::size_t count) {
    std::string out;
    out.reserve(text.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += text;
    return out;
}

inline Value list(std::initializer_list<Value> items) { return Value(Value::List(items)); }

}  // namespace ulvox::test
