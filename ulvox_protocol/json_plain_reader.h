// A quick reader for the JSON the application itself writes: objects,
// arrays, texts, integers, booleans and null, the way an envelope carries a
// long text or base64 payload. The general reader (json.h) goes through a
// character-at-a-time lexer that made up a third of a large envelope's
// send; this one scans texts eight bytes at a time.
//
// It answers exactly what parseJson answers, for the texts it takes; any
// text outside its plain subset (reals, exponents, \u escapes, a key named
// twice, deep nesting, a byte order mark, or anything malformed) goes to
// parseJson, so that every refusal is the general reader's own.
#pragma once

#include <optional>
#include <string_view>

#include "ulvox_protocol/value.h"

namespace ulvox {

// parseJson's value for a text in the plain subset; none for any other text.
std::optional<Value> readPlainJson(std::string_view text);

// parseJson(text), read by readPlainJson where it can be.
Value parseJsonQuickly(std::string_view text);

}  // namespace ulvox
