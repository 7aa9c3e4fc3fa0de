#include "ulvox_protocol/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

template <typename Json>
Json convertToJson(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: return Json(nullptr);
        case Value::Kind::Bool: return Json(*value.boolean());
        case Value::Kind::Integer: return Json(*value.integer());
        case Value::Kind::Real: {
            // nlohmann would write NaN and infinities as null, losing them.
            if (!std::isfinite(*value.real())) throw ArgumentError("Cannot convert a non-finite real to JSON");
            return Json(*value.real());
        }
        case Value::Kind::Text: return Json(*value.text());
        case Value::Kind::ByteArray: throw ArgumentError("Cannot convert bytes to JSON");
        case Value::Kind::Tag: throw ArgumentError("Cannot convert a tag to JSON");
        case Value::Kind::List: {
            Json array = Json::array();
            for (const auto& item : *value.list()) array.push_back(convertToJson<Json>(item));
            return array;
        }
        case Value::Kind::Map: {
            Json object = Json::object();
            for (const auto& [key, item] : *value.map()) {
                const std::string* name = key.text();
                if (name == nullptr) throw ArgumentError("Cannot convert a map with a non-text key to JSON");
                object[*name] = convertToJson<Json>(item);
            }
            return object;
        }
    }
    throw ArgumentError("Cannot convert an unknown value to JSON");
}

template <typename Json>
Value convertFromJson(const Json& json) {
    switch (json.type()) {
        case nlohmann::json::value_t::null: return Value();
        case nlohmann::json::value_t::boolean: return Value(json.template get<bool>());
        case nlohmann::json::value_t::number_integer: return Value(json.template get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = json.template get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Value(static_cast<double>(number));
            }
            return Value(static_cast<std::int64_t>(number));
        }
        case nlohmann::json::value_t::number_float: return Value(json.template get<double>());
        case nlohmann::json::value_t::string: return Value(json.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            ValueList list;
            list.reserve(json.size());
            for (const auto& item : json) list.push_back(convertFromJson(item));
            return Value(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            ValueMap map;
            map.reserve(json.size());
            for (auto it = json.begin(); it != json.end(); ++it) map.append(Value(it.key()), convertFromJson(it.value()));
            return Value(std::move(map));
        }
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded: break;
    }
    throw ArgumentError("Not a JSON value");
}

}  // namespace

nlohmann::json toJson(const Value& value) { return convertToJson<nlohmann::json>(value); }

nlohmann::ordered_json toOrderedJson(const Value& value) { return convertToJson<nlohmann::ordered_json>(value); }

Value fromJson(const nlohmann::json& json) { return convertFromJson(json); }

Value fromJson(const nlohmann::ordered_json& json) { return convertFromJson(json); }

namespace {

nlohmann::ordered_json parseTree(std::string_view text, bool uniqueKeys) {
    using Event = nlohmann::ordered_json::parse_event_t;
    // The keys seen so far in each object still open, innermost last.
    std::vector<std::vector<std::string>> openObjects;
    // Conversion and the tree's own teardown walk the nesting recursively, so
    // a deep enough array from a peer would exhaust the stack: stop it here.
    const nlohmann::ordered_json::parser_callback_t check = [&](int depth, Event event,
                                                               nlohmann::ordered_json& parsed) {
        const bool opens = event == Event::object_start || event == Event::array_start;
        if (opens && depth >= kMaxJsonDepth) throw FormatError("Invalid JSON");
        if (!uniqueKeys) return true;
        if (event == Event::object_start) {
            openObjects.emplace_back();
        } else if (event == Event::object_end) {
            openObjects.pop_back();
        } else if (event == Event::key) {
            auto& keys = openObjects.back();
            const auto& key = parsed.get_ref<const std::string&>();
            // Objects in stored and signed texts are small, so a scan beats a set.
            if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
                throw FormatError("Duplicate JSON object key");
            }
            keys.push_back(key);
        }
        return true;
    };
    try {
        return nlohmann::ordered_json::parse(text, check);
    } catch (const nlohmann::ordered_json::exception&) {
        // Syntax errors and numbers out of range alike. The parser's message
        // quotes the text, which may be secret, so it is not passed on.
        throw FormatError("Invalid JSON");
    }
}

}  // namespace

namespace {

// The text form written directly, byte for byte what nlohmann's compact dump
// of the ordered tree writes: building that tree copies every text and its
// writer looks at each character on its own, which made this the largest
// cost of rendering a frame. Anything the direct writer does not handle the
// way the tree would (no JSON form, invalid UTF-8, a key named twice, whose
// later value the tree keeps in the earlier place) makes it give up, and the
// tree's path answers, errors included.

// Bytes a text's run can copy as they stand: printable ASCII but the quote
// and the backslash.
constexpr std::array<bool, 256> kPlainJsonByte = [] {
    std::array<bool, 256> plain{};
    for (int byte = 0x20; byte < 0x80; ++byte) plain[static_cast<std::size_t>(byte)] = byte != '"' && byte != '\\';
    return plain;
}();

// Where the run of plain bytes starting at `at` ends. Eight bytes at a time
// while none of them needs a look (a control byte, a quote, a backslash or a
// byte of a multi-byte sequence: the word tests below may only err towards
// looking), then byte by byte: texts are mostly long plain runs, base64 above all.
std::size_t plainJsonRunEnd(std::string_view text, std::size_t at) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto hasZeroByte = [](std::uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; };
    while (at + sizeof(std::uint64_t) <= text.size()) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + at, sizeof word);
        const bool control = ((word - kOnes * 0x20) & ~word & kHighs) != 0;
        if ((word & kHighs) != 0 || control || hasZeroByte(word ^ (kOnes * '"')) ||
            hasZeroByte(word ^ (kOnes * '\\'))) {
            break;
        }
        at += sizeof(std::uint64_t);
    }
    while (at < text.size() && kPlainJsonByte[static_cast<unsigned char>(text[at])]) ++at;
    return at;
}

// The length of the well-formed UTF-8 sequence starting at `at` (its first
// byte at least 0x80), or 0: no overlong forms, surrogates or code points
// past U+10FFFF, as nlohmann's decoder checks.
std::size_t jsonUtf8Sequence(std::string_view text, std::size_t at) {
    const auto byte = [&](std::size_t offset) {
        return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0u;
    };
    const auto continuation = [](unsigned value, unsigned low = 0x80, unsigned high = 0xBF) {
        return value >= low && value <= high;
    };
    const unsigned lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(byte(1)) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        const unsigned low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned high = lead == 0xED ? 0x9F : 0xBF;
        return continuation(byte(1), low, high) && continuation(byte(2)) ? 3 : 0;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        const unsigned low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned high = lead == 0xF4 ? 0x8F : 0xBF;
        return continuation(byte(1), low, high) && continuation(byte(2)) && continuation(byte(3)) ? 4 : 0;
    }
    return 0;
}

bool writeJsonString(std::string& out, std::string_view text) {
    // At least the text and its quotes; reserve keeps the string's doubling.
    out.reserve(out.size() + text.size() + 2);
    out.push_back('"');
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t run = plainJsonRunEnd(text, at);
        out.append(text.data() + at, run - at);
        at = run;
        if (at == text.size()) break;
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte >= 0x80) {
            const std::size_t length = jsonUtf8Sequence(text, at);
            if (length == 0) return false;
            out.append(text.data() + at, length);
            at += length;
            continue;
        }
        switch (byte) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case '\b': out.append("\\b"); break;
            case '\t': out.append("\\t"); break;
            case '\n': out.append("\\n"); break;
            case '\f': out.append("\\f"); break;
            case '\r': out.append("\\r"); break;
            default: {
                static constexpr char kHex[] = "0123456789abcdef";
                const char escaped[] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
                out.append(escaped, sizeof escaped);
            }
        }
        ++at;
    }
    out.push_back('"');
    return true;
}

// Whether a map names no key twice (and has text keys only).
bool jsonKeysUnique(const ValueMap& map) {
    constexpr std::size_t kScanned = 16;
    if (map.size() <= kScanned) {
        const auto& entries = map.entries();
        for (std::size_t index = 0; index < entries.size(); ++index) {
            const std::string* name = entries[index].first.text();
            if (name == nullptr) return false;
            for (std::size_t earlier = 0; earlier < index; ++earlier) {
                if (*entries[earlier].first.text() == *name) return false;
            }
        }
        return true;
    }
    std::unordered_set<std::string_view> names;
    names.reserve(map.size());
    for (const auto& [key, item] : map) {
        const std::string* name = key.text();
        if (name == nullptr || !names.insert(*name).second) return false;
    }
    return true;
}

bool writeJson(std::string& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::Null: out.append("null"); return true;
        case Value::Kind::Bool: out.append(*value.boolean() ? "true" : "false"); return true;
        case Value::Kind::Integer: {
            char digits[24];
            const auto written = std::to_chars(std::begin(digits), std::end(digits), *value.integer());
            out.append(digits, written.ptr);
            return true;
        }
        case Value::Kind::Real: {
            if (!std::isfinite(*value.real())) return false;
            // Reals are rare here: the tree's own shortest form, exactly.
            out.append(nlohmann::ordered_json(*value.real()).dump());
            return true;
        }
        case Value::Kind::Text: return writeJsonString(out, *value.text());
        case Value::Kind::ByteArray:
        case Value::Kind::Tag: return false;
        case Value::Kind::List: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : *value.list()) {
                if (!first) out.push_back(',');
                first = false;
                if (!writeJson(out, item)) return false;
            }
            out.push_back(']');
            return true;
        }
        case Value::Kind::Map: {
            const auto& map = *value.map();
            if (!jsonKeysUnique(map)) return false;
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : map) {
                if (!first) out.push_back(',');
                first = false;
                if (!writeJsonString(out, *key.text())) return false;
                out.push_back(':');
                if (!writeJson(out, item)) return false;
            }
            out.push_back('}');
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// A reader for the common shape of the texts this system writes itself, in
// one pass straight into Values: the tree's parser and the conversion after
// it were the largest cost of reading a frame's body. It takes objects with
// distinct keys, arrays, strings with the short escapes, integers written
// without fraction or exponent that fit 64 bits, literals, and well-formed
// UTF-8. Anything else (\u escapes, reals, a repeated key, a byte order
// mark, text the tree refuses) makes it give up, and the tree's parser
// reads the text as before, so the answer and the errors stay exactly its.
class PlainJsonReader {
public:
    explicit PlainJsonReader(std::string_view text) : m_text(text) {}

    std::optional<Value> read() {
        Value value;
        skipSpace();
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        if (m_at != m_text.size()) return std::nullopt;
        return value;
    }

private:
    // The members an object may have for the scan that finds a repeated key.
    static constexpr std::size_t kScannedMembers = 32;

    void skipSpace() {
        while (m_at < m_text.size()) {
            const char c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++m_at;
        }
    }

    bool literal(std::string_view word) {
        if (m_text.substr(m_at, word.size()) != word) return false;
        m_at += word.size();
        return true;
    }

    bool readValue(Value& value, int depth) {
        if (m_at >= m_text.size()) return false;
        switch (m_text[m_at]) {
            case '{': return readObject(value, depth);
            case '[': return readArray(value, depth);
            case '"': {
                std::string text;
                if (!readString(text)) return false;
                value = Value(std::move(text));
                return true;
            }
            case 't': value = Value(true); return literal("true");
            case 'f': value = Value(false); return literal("false");
            case 'n': value = Value(); return literal("null");
            default: return readInteger(value);
        }
    }

    bool readInteger(Value& value) {
        const std::size_t start = m_at;
        if (m_at < m_text.size() && m_text[m_at] == '-') ++m_at;
        const std::size_t digits = m_at;
        while (m_at < m_text.size() && m_text[m_at] >= '0' && m_text[m_at] <= '9') ++m_at;
        const std::size_t count = m_at - digits;
        // Leading zeros are no JSON; 18 digits always fit 64 bits.
        if (count == 0 || count > 18 || (count > 1 && m_text[digits] == '0')) return false;
        if (m_at < m_text.size() && (m_text[m_at] == '.' || m_text[m_at] == 'e' || m_text[m_at] == 'E')) return false;
        std::int64_t number = 0;
        std::from_chars(m_text.data() + start, m_text.data() + m_at, number);
        value = Value(number);
        return true;
    }

    bool readString(std::string& out) {
        ++m_at;
        while (m_at < m_text.size()) {
            const std::size_t run = plainJsonRunEnd(m_text, m_at);
            out.append(m_text.data() + m_at, run - m_at);
            m_at = run;
            if (m_at >= m_text.size()) return false;
            const auto byte = static_cast<unsigned char>(m_text[m_at]);
            if (byte == '"') {
                ++m_at;
                return true;
            }
            if (byte >= 0x80) {
                const std::size_t length = jsonUtf8Sequence(m_text, m_at);
                if (length == 0) return false;
                out.append(m_text.data() + m_at, length);
                m_at += length;
                continue;
            }
            if (byte != '\\' || m_at + 1 >= m_text.size()) return false;
            switch (m_text[m_at + 1]) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                default: return false;
            }
            m_at += 2;
        }
        return false;
    }

    bool readArray(Value& value, int depth) {
        if (depth >= kMaxJsonDepth) return false;
        ++m_at;
        ValueList list;
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == ']') {
            ++m_at;
            value = Value(std::move(list));
            return true;
        }
        for (;;) {
            Value item;
            skipSpace();
            if (!readValue(item, depth + 1)) return false;
            list.push_back(std::move(item));
            skipSpace();
            if (m_at >= m_text.size()) return false;
            const char next = m_text[m_at++];
            if (next == ']') break;
            if (next != ',') return false;
        }
        value = Value(std::move(list));
        return true;
    }

    bool readObject(Value& value, int depth) {
        if (depth >= kMaxJsonDepth) return false;
        ++m_at;
        ValueMap map;
        skipSpace();
        if (m_at < m_text.size() && m_text[m_at] == '}') {
            ++m_at;
            value = Value(std::move(map));
            return true;
        }
        for (;;) {
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != '"' || map.size() >= kScannedMembers) return false;
            std::string key;
            if (!readString(key)) return false;
            for (const auto& [earlier, item] : map) {
                if (*earlier.text() == key) return false;
            }
            skipSpace();
            if (m_at >= m_text.size() || m_text[m_at] != ':') return false;
            ++m_at;
            skipSpace();
            Value item;
            if (!readValue(item, depth + 1)) return false;
            map.append(Value(std::move(key)), std::move(item));
            skipSpace();
            if (m_at >= m_text.size()) return false;
            const char next = m_text[m_at++];
            if (next == '}') break;
            if (next != ',') return false;
        }
        value = Value(std::move(map));
        return true;
    }

    std::string_view m_text;
    std::size_t m_at = 0;
};

}  // namespace

nlohmann::ordered_json parseJsonTree(std::string_view text) { return parseTree(text, false); }

Value parseJson(std::string_view text) {
    if (auto plain = PlainJsonReader(text).read()) return std::move(*plain);
    return fromJson(parseTree(text, false));
}

Value parseSignedJson(std::string_view text) { return fromJson(parseTree(text, true)); }

std::string toJsonText(const Value& value) {
    std::string direct;
    if (writeJson(direct, value)) return direct;
    const auto json = toOrderedJson(value);
    try {
        return json.dump();
    } catch (const nlohmann::ordered_json::type_error&) {
        throw ArgumentError("Cannot convert invalid UTF-8 text to JSON");
    }
}

}  // namespace ulvox
