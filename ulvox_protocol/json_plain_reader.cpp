// The quick reader of plain JSON.
#include "ulvox_protocol/json_plain_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

// Well inside the general reader's own limit, so that nothing it refuses
// for depth is taken here.
constexpr int kPlainDepth = 32;
// Keys are checked against each other by a scan: larger objects go to the
// general reader.
constexpr std::size_t kPlainMembers = 64;
// Integers of up to 18 digits fit a signed 64-bit integer whatever they are.
constexpr std::size_t kPlainDigits = 18;

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether any byte of the word is zero.
constexpr std::uint64_t zeroByte(std::uint64_t word) { return (word - kOnes) & ~word & kHighs; }

class PlainReader {
public:
    explicit PlainReader(std::string_view text) : m_at(text.data()), m_end(text.data() + text.size()) {}

    std::optional<Value> read() {
        skipSpace();
        Value value;
        if (!readValue(value, 0)) return std::nullopt;
        skipSpace();
        if (m_at != m_end) return std::nullopt;
        return value;
    }

private:
    void skipSpace() {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t')) ++m_at;
    }

    bool take(char c) {
        if (m_at == m_end || *m_at != c) return false;
        ++m_at;
        return true;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(m_end - m_at) < word.size() || std::memcmp(m_at, word.data(), word.size()) != 0) {
            return false;
        }
        m_at += word.size();
        return true;
    }

    bool readValue(Value& out, int depth) {
        if (m_at == m_end) return false;
        switch (*m_at) {
            case '{': return readObject(out, depth + 1);
            case '[': return readArray(out, depth + 1);
            case '"': {
                std::string text;
                if (!readText(text)) return false;
                out = Value(std::move(text));
                return true;
            }
            case 't':
                out = Value(true);
                return literal("true");
            case 'f':
                out = Value(false);
                return literal("false");
            case 'n':
                out = Value();
                return literal("null");
            default: return readInteger(out);
        }
    }

    bool readObject(Value& out, int depth) {
        if (depth > kPlainDepth) return false;
        ++m_at;
        ValueMap map;
        std::vector<std::string> keys;
        skipSpace();
        if (!take('}')) {
            while (true) {
                skipSpace();
                std::string key;
                if (!readText(key)) return false;
                if (keys.size() >= kPlainMembers || std::find(keys.begin(), keys.end(), key) != keys.end()) {
                    return false;
                }
                skipSpace();
                if (!take(':')) return false;
                skipSpace();
                Value member;
                if (!readValue(member, depth)) return false;
                keys.push_back(key);
                map.append(Value(std::move(key)), std::move(member));
                skipSpace();
                if (take('}')) break;
                if (!take(',')) return false;
            }
        }
        out = Value(std::move(map));
        return true;
    }

    bool readArray(Value& out, int depth) {
        if (depth > kPlainDepth) return false;
        ++m_at;
        Value::List list;
        skipSpace();
        if (!take(']')) {
            while (true) {
                skipSpace();
                Value item;
                if (!readValue(item, depth)) return false;
                list.push_back(std::move(item));
                skipSpace();
                if (take(']')) break;
                if (!take(',')) return false;
            }
        }
        out = Value(std::move(list));
        return true;
    }

    // -?(0|[1-9][0-9]*), not followed by a fraction or an exponent.
    bool readInteger(Value& out) {
        const bool negative = take('-');
        const char* digits = m_at;
        while (m_at != m_end && *m_at >= '0' && *m_at <= '9') ++m_at;
        const auto count = static_cast<std::size_t>(m_at - digits);
        if (count == 0 || count > kPlainDigits || (digits[0] == '0' && count > 1)) return false;
        if (m_at != m_end && (*m_at == '.' || *m_at == 'e' || *m_at == 'E')) return false;
        std::int64_t value = 0;
        for (const char* c = digits; c != m_at; ++c) value = value * 10 + (*c - '0');
        out = Value(negative ? -value : value);
        return true;
    }

    // A text from its opening quote: plain runs copied whole, the escapes a
    // writer uses for quotes, backslashes and control characters, and no
    // \u escape (the general reader's rules for those are its own).
    bool readText(std::string& out) {
        if (!take('"')) return false;
        bool high = false;
        while (true) {
            const char* run = m_at;
            // Eight bytes at a time while none is a quote, a backslash or a
            // control character; bytes past ASCII are validated at the end.
            while (m_end - m_at >= 8) {
                std::uint64_t word;
                std::memcpy(&word, m_at, sizeof(word));
                const std::uint64_t stops =
                    zeroByte(word ^ (kOnes * '"')) | zeroByte(word ^ (kOnes * '\\')) | ((word - kOnes * 0x20) & ~word & kHighs);
                if (stops != 0) break;
                high = high || (word & kHighs) != 0;
                m_at += 8;
            }
            while (m_at != m_end) {
                const auto c = static_cast<unsigned char>(*m_at);
                if (c == '"' || c == '\\' || c < 0x20) break;
                high = high || c >= 0x80;
                ++m_at;
            }
            out.append(run, static_cast<std::size_t>(m_at - run));
            if (m_at == m_end) return false;
            const char c = *m_at++;
            if (c == '"') break;
            if (c != '\\' || m_at == m_end) return false;
            switch (*m_at++) {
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
        }
        // Escapes add only ASCII, which no multi-byte sequence continues
        // with: the text is valid exactly when its raw runs are.
        return !high || isValidUtf8(out);
    }

    const char* m_at;
    const char* m_end;
};

}  // namespace

std::optional<Value> readPlainJson(std::string_view text) { return PlainReader(text).read(); }

Value parseJsonQuickly(std::string_view text) {
    if (auto value = readPlainJson(text)) return std::move(*value);
    return parseJson(text);
}

}  // namespace ulvox
