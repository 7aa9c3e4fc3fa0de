// Builders the tests share: a text repeated a number of times (for length
// limits), a numbered name, and a list value written in place.
#pragma once

#include <concepts>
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

// The prefix followed by the number ("n3"). Appended rather than written as
// `"n" + std::to_string(i)`, which GCC 12 at -O3 reports as an unbounded copy.
template <std::integral Number>
std::string numbered(std::string_view prefix, Number number) {
    std::string out(prefix);
    out += std::to_string(number);
    return out;
}

inline Value list(std::initializer_list<Value> items) { return Value(Value::List(items)); }

}  // namespace ulvox::test
