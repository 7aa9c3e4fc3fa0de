/*
 * Reads and writes JSON whose secret strings are kept apart from the ordinary value tree. The
 * reader asks a rule about the path of a string member, stores a secret's text with that path in a
 * separate list, and leaves null in its place. The writer walks the value and the list together,
 * puts the secrets back, and refuses the document if one of them found no place. A path is a
 * sequence of member names and decimal list indices, and the helpers near the end cut, extend or
 * replace such paths when a subtree is handled on its own.
 */
#include "ulvox_protocol/secret_json.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

bool startsWith(const SecretPath& path, const SecretPath& prefix) {
    // A path counts as starting with itself, and an empty prefix matches all paths. secretsUnder
    // needs something strictly deeper and tests the length separately.
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// Every block it hands back is overwritten first, so a tree or text that
// held a secret leaves nothing of it in freed memory.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() noexcept = default;
    // Containers rebind the allocator to their own node and element types, which needs this
    // conversion. There is no state to carry over.
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) noexcept {}
    T* allocate(std::size_t count) { return std::allocator<T>().allocate(count); }
    void deallocate(T* block, std::size_t count) noexcept {
        // The count is the allocated capacity, not the used length, so characters left behind by a
        // longer earlier text are overwritten too. The elements have been destroyed by now, so
        // only raw storage is touched.
        wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(block), count * sizeof(T)));
        std::allocator<T>().deallocate(block, count);
    }
    template <typename U>
    bool operator==(const WipingAllocator<U>&) const noexcept {
        // Any instance may free a block another one allocated, so containers can hand over their
        // storage on a move instead of copying the elements.
        return true;
    }
};

using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
// Only its writer is used: its reader's token buffers use the ordinary heap.
using WritingTree = nlohmann::basic_json<nlohmann::ordered_map, std::vector, WipingString, bool, std::int64_t,
                                         std::uint64_t, double, WipingAllocator>;

WritingTree secretText(const SecretMember& secret) { return WritingTree(WipingString(secret.view())); }

using SecretsByName = std::unordered_map<std::string_view, std::vector<const SecretMember*>>;

// The secrets below a container by the member name they take at its depth,
// so each member finds its own without a pass over all of them.
SecretsByName secretsByName(const std::vector<const SecretMember*>& candidates, std::size_t depth) {
    SecretsByName byName;
    // Each candidate must have a path longer than depth. toSecretJsonText refuses empty paths and
    // placed passes on only those that reach further down, which keeps this index in range. The
    // map's keys are views into those paths, so the secrets must outlive it.
    for (const SecretMember* secret : candidates) byName[secret->path[depth]].push_back(secret);
    return byName;
}

// The secret in a member's place, if any, and the secrets further in.
std::pair<const SecretMember*, std::vector<const SecretMember*>> placed(SecretsByName& byName, std::string_view name,
                                                                       std::size_t depth) {
    std::pair<const SecretMember*, std::vector<const SecretMember*>> found{nullptr, {}};
    const auto named = byName.find(name);
    if (named == byName.end()) return found;
    for (const SecretMember* secret : named->second) {
        // At depth 0 the path ["a", "b"] belongs under "a" and goes to the second list; at depth 1
        // it ends at "b" and is the secret itself. If two secrets share a path the later one is
        // taken, and the other is reported as unplaced in the end.
        if (secret->path.size() == depth + 1) {
            found.first = secret;
        } else {
            found.second.push_back(secret);
        }
    }
    return found;
}

// Builds the JSON tree, passing each child only the secrets below it. A secret replaces whatever
// value stands in its place, normally the null the reader left. Secrets that point below a plain
// value, or below another secret, never enter used, which is how toSecretJsonText finds them.
WritingTree toTree(const Value& value, std::vector<const SecretMember*> candidates, std::size_t depth,
                   std::vector<const SecretMember*>& used) {
    switch (value.kind()) {
        case Value::Kind::List: {
            WritingTree array = WritingTree::array();
            auto byName = secretsByName(candidates, depth);
            std::size_t index = 0;
            for (const auto& item : *value.list()) {
                // List items are named by their index as decimal text, the same names the reader's
                // array method gives them; the third item is "2".
                auto [here, under] = placed(byName, std::to_string(index++), depth);
                if (here != nullptr) {
                    used.push_back(here);
                    array.push_back(secretText(*here));
                } else {
                    array.push_back(toTree(item, std::move(under), depth + 1, used));
                }
            }
            return array;
        }
        case Value::Kind::Map: {
            WritingTree object = WritingTree::object();
            auto byName = secretsByName(candidates, depth);
            for (const auto& [key, item] : *value.map()) {
                const std::string* name = key.text();
                if (name == nullptr) throw ArgumentError("Cannot convert a map with a non-text key to JSON");
                auto [here, under] = placed(byName, *name, depth);
                // The member is created before its value is built, so it keeps the position it has
                // in the source map. The recursion fills a tree of its own and adds nothing to
                // this object, so the reference stays valid.
                WritingTree& member = object[WipingString(*name)];
                if (here != nullptr) {
                    used.push_back(here);
                    member = secretText(*here);
                } else {
                    member = toTree(item, std::move(under), depth + 1, used);
                }
            }
            return object;
        }
        case Value::Kind::Null: return WritingTree(nullptr);
        case Value::Kind::Bool: return WritingTree(*value.boolean());
        case Value::Kind::Integer: return WritingTree(*value.integer());
        case Value::Kind::Text: return WritingTree(WipingString(*value.text()));
        case Value::Kind::Real:
        case Value::Kind::ByteArray:
        case Value::Kind::Tag: {
            // No secret in these: the ordinary writer checks them and writes
            // the number as it would.
            return WritingTree::parse(toJsonText(value));
        }
    }
    throw ArgumentError("Cannot convert an unknown value to JSON");
}

// --- the reader ----------------------------------------------------------

// A recursive-descent reader of what nlohmann's reader accepts, which keeps
// each string it decodes in wiped memory until it is known not to be secret.
class SecretReader {
public:
    // The rule is held by reference and must outlive the reader; parseSecretJson uses the reader
    // within a single expression.
    SecretReader(std::string_view text, const SecretRule& isSecret) : m_text(text), m_isSecret(isSecret) {}

    SecretJsonDocument read() {
        // nlohmann skips a byte order mark at the very start.
        if (m_text.starts_with("\xEF\xBB\xBF")) m_at = 3;
        SecretJsonDocument document;
        skipSpace();
        // The root goes through value and not member, so a document that is just a string is never
        // taken as a secret. Its path would be empty, which the writer refuses.
        document.value = value(document.secrets);
        skipSpace();
        // nlohmann takes a NUL byte where a token starts for the end of
        // the input, whatever follows it.
        if (m_at != m_text.size() && m_text[m_at] != '\0') fail();
        return document;
    }

private:
    [[noreturn]] static void fail() { throw FormatError("Invalid JSON"); }

    bool atEnd() const { return m_at >= m_text.size(); }
    // The end of the text reads as NUL, which matches no token, so a truncated document runs into
    // the same failures as a wrong character and the callers need no end test of their own.
    char peek() const { return atEnd() ? '\0' : m_text[m_at]; }

    void skipSpace() {
        while (!atEnd()) {
            const char c = m_text[m_at];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++m_at;
        }
    }

    void expectWord(std::string_view word) {
        // Near the end substr returns fewer characters, which then don't match. Only the word
        // itself is checked: in "truex" the caller fails on the "x" left behind.
        if (m_text.substr(m_at, word.size()) != word) fail();
        m_at += word.size();
    }

    Value value(SecretMembers& secrets) {
        switch (peek()) {
            case '{': return object(secrets);
            case '[': return array(secrets);
            case '"': return Value(plainString());
            case 't': expectWord("true"); return Value(true);
            case 'f': expectWord("false"); return Value(false);
            case 'n': expectWord("null"); return Value();
            default: return number();
        }
    }

    void open() {
        // As deep as the general reader allows.
        if (m_depth >= kMaxJsonDepth) fail();
        ++m_depth;
        ++m_at;
        skipSpace();
    }

    // A member's value, or its secret when the rule names its place.
    Value member(SecretMembers& secrets) {
        // The caller has already pushed this member's name or index, so m_path is its full place.
        // The rule is asked about strings only: a number, null or container in a secret's place is
        // read as an ordinary value.
        if (peek() == '"' && m_isSecret(m_path)) {
            secrets.emplace_back(m_path, string());
            return Value();
        }
        return value(secrets);
    }

    Value object(SecretMembers& secrets) {
        open();
        std::vector<std::pair<std::string, Value>> members;
        // Maps a name to its index in members, so a repeated name overwrites the first entry and
        // keeps its position. In {"a":1,"b":2,"a":3} the result is a = 3, then b = 2.
        std::unordered_map<std::string, std::size_t> positions;
        if (peek() == '}') {
            ++m_at;
        } else {
            while (true) {
                if (peek() != '"') fail();
                std::string key = plainString();
                skipSpace();
                if (peek() != ':') fail();
                ++m_at;
                skipSpace();
                m_path.push_back(key);
                if (positions.contains(key)) {
                    // The earlier member of the same name loses its secrets.
                    std::erase_if(secrets,
                                  [this](const SecretMember& secret) { return startsWith(secret.path, m_path); });
                }
                // Read only after the old secrets are gone: the new ones start with the same path,
                // so erasing afterwards would drop them too.
                Value item = member(secrets);
                m_path.pop_back();
                // The key is copied into the index here, which leaves it free to be moved into
                // members below.
                const auto [found, fresh] = positions.try_emplace(key, members.size());
                if (fresh) {
                    members.emplace_back(std::move(key), std::move(item));
                } else {
                    members[found->second].second = std::move(item);
                }
                skipSpace();
                if (peek() == ',') {
                    ++m_at;
                    skipSpace();
                    // After a comma the loop demands another name, so a trailing comma as in
                    // {"a":1,} fails at the quote test.
                    continue;
                }
                if (peek() != '}') fail();
                ++m_at;
                break;
            }
        }
        --m_depth;
        ValueMap map;
        map.reserve(members.size());
        for (auto& [key, item] : members) map.append(Value(std::move(key)), std::move(item));
        return Value(std::move(map));
    }

    Value array(SecretMembers& secrets) {
        open();
        ValueList list;
        if (peek() == ']') {
            ++m_at;
        } else {
            while (true) {
                // The list's size before the item is added is the item's own index. After a
                // trailing comma the closing bracket reaches number through member, and is refused
                // there.
                m_path.push_back(std::to_string(list.size()));
                list.push_back(member(secrets));
                m_path.pop_back();
                skipSpace();
                if (peek() == ',') {
                    ++m_at;
                    skipSpace();
                    continue;
                }
                if (peek() != ']') fail();
                ++m_at;
                break;
            }
        }
        --m_depth;
        return Value(std::move(list));
    }

    // A number is no secret: its text goes to the general reader, so it
    // reads (and is refused) exactly as there.
    Value number() {
        const std::size_t start = m_at;
        while (!atEnd()) {
            const char c = m_text[m_at];
            if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
            ++m_at;
        }
        // Value sends anything it doesn't recognise here, so an empty run means no JSON value
        // starts at this character, or the text has ended.
        if (m_at == start) fail();
        return parseJson(m_text.substr(start, m_at - start));
    }

    unsigned hexDigit(char c) const {
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
        if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
        fail();
    }

    unsigned codeUnit() {
        // m_at never exceeds the text's size here, so the subtraction can't wrap. The four digits
        // "00e9" then build up as 0, 0, 14 and 14 * 16 + 9 = 233.
        if (m_text.size() - m_at < 4) fail();
        unsigned unit = 0;
        for (int i = 0; i < 4; ++i) unit = unit * 16 + hexDigit(m_text[m_at++]);
        return unit;
    }

    // The bytes of one UTF-8 sequence starting at m_at, checked as nlohmann
    // checks them (no overlong forms, no surrogates, nothing past U+10FFFF).
    std::size_t utf8Sequence() const {
        const auto byte = [this](std::size_t offset) -> unsigned {
            // A byte past the end reads as 0x100, which lies outside each range below, so a
            // sequence cut off by the end of the text is malformed. A result of 0 means malformed;
            // otherwise it is the sequence's length.
            return m_at + offset < m_text.size() ? static_cast<unsigned char>(m_text[m_at + offset]) : 0x100;
        };
        const auto within = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
        const unsigned first = byte(0);
        if (first < 0x80) return 1;
        if (within(first, 0xC2, 0xDF)) return within(byte(1), 0x80, 0xBF) ? 2 : 0;
        // The narrower second byte keeps out overlong forms: E0 9F BF would spell U+07FF, which
        // fits in two bytes. The 0xF0 case does the same for four-byte forms.
        if (first == 0xE0) return within(byte(1), 0xA0, 0xBF) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
        if (within(first, 0xE1, 0xEC) || within(first, 0xEE, 0xEF)) {
            return within(byte(1), 0x80, 0xBF) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
        }
        // Stopping at 0x9F keeps out the surrogates, the first of which would be ED A0 80 for
        // U+D800. In the same way the 0xF4 case stops at 0x8F, as F4 90 80 80 would be U+110000.
        if (first == 0xED) return within(byte(1), 0x80, 0x9F) && within(byte(2), 0x80, 0xBF) ? 3 : 0;
        const auto tail = [&] { return within(byte(2), 0x80, 0xBF) && within(byte(3), 0x80, 0xBF); };
        if (first == 0xF0) return within(byte(1), 0x90, 0xBF) && tail() ? 4 : 0;
        if (within(first, 0xF1, 0xF3)) return within(byte(1), 0x80, 0xBF) && tail() ? 4 : 0;
        if (first == 0xF4) return within(byte(1), 0x80, 0x8F) && tail() ? 4 : 0;
        return 0;
    }

    // The escaped length of the string whose opening quote is at m_at.
    std::size_t rawLength() const {
        // A backslash takes the next character with it, so an escaped quote doesn't end the
        // string: for "a\"b" the result is 4. A backslash as the last character steps past the
        // end, which the test after the loop catches as well.
        std::size_t at = m_at + 1;
        while (at < m_text.size() && m_text[at] != '"') at += m_text[at] == '\\' ? 2 : 1;
        if (at >= m_text.size()) fail();
        return at - m_at - 1;
    }

    // A string that may be secret, in wiped memory. The decoded form is
    // never longer than the escaped one, so one buffer of that size takes it
    // without growing.
    SecretBytes string() {
        SecretBytes buffer(rawLength());
        std::size_t length = 0;
        decodeString([&](std::uint8_t b) { buffer.data()[length++] = b; });
        return SecretBytes(buffer.view().first(length));
    }

    // A string known to hold no secret.
    std::string plainString() {
        std::string decoded;
        decoded.reserve(rawLength());
        decodeString([&](std::uint8_t b) { decoded.push_back(static_cast<char>(b)); });
        return decoded;
    }

    // Decodes the string at m_at (its opening quote) byte by byte into put.
    template <typename Put>
    void decodeString(const Put& put) {
        // The caller has seen the opening quote. On return m_at is just past the closing one; on
        // malformed input the method throws, possibly after some bytes have already gone to put.
        ++m_at;
        const auto putCode = [&](unsigned code) {
            // Writes a code point as UTF-8, with the leading byte telling the length: U+00E9
            // becomes C3 A9. Lone surrogates are refused before the call, so they are never
            // encoded.
            if (code < 0x80) {
                put(static_cast<std::uint8_t>(code));
            } else if (code < 0x800) {
                put(static_cast<std::uint8_t>(0xC0 | (code >> 6)));
                put(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
            } else if (code < 0x10000) {
                put(static_cast<std::uint8_t>(0xE0 | (code >> 12)));
                put(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F)));
                put(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
            } else {
                put(static_cast<std::uint8_t>(0xF0 | (code >> 18)));
                put(static_cast<std::uint8_t>(0x80 | ((code >> 12) & 0x3F)));
                put(static_cast<std::uint8_t>(0x80 | ((code >> 6) & 0x3F)));
                put(static_cast<std::uint8_t>(0x80 | (code & 0x3F)));
            }
        };
        while (true) {
            if (atEnd()) fail();
            const auto c = static_cast<unsigned char>(m_text[m_at]);
            if (c == '"') {
                ++m_at;
                return;
            }
            // JSON wants control characters escaped, so a raw tab, line break or NUL inside a
            // string is refused.
            if (c < 0x20) fail();
            if (c != '\\') {
                const std::size_t size = utf8Sequence();
                if (size == 0) fail();
                for (std::size_t i = 0; i < size; ++i) put(static_cast<std::uint8_t>(m_text[m_at++]));
                continue;
            }
            ++m_at;
            if (atEnd()) fail();
            const char escaped = m_text[m_at++];
            switch (escaped) {
                case '"': put('"'); break;
                case '\\': put('\\'); break;
                case '/': put('/'); break;
                case 'b': put('\b'); break;
                case 'f': put('\f'); break;
                case 'n': put('\n'); break;
                case 'r': put('\r'); break;
                case 't': put('\t'); break;
                case 'u': {
                    unsigned code = codeUnit();
                    if (code >= 0xDC00 && code <= 0xDFFF) fail();
                    if (code >= 0xD800 && code <= 0xDBFF) {
                        if (m_text.substr(m_at, 2) != "\\u") fail();
                        m_at += 2;
                        const unsigned low = codeUnit();
                        if (low < 0xDC00 || low > 0xDFFF) fail();
                        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
                    }
                    putCode(code);
                    break;
                }
                default: fail();
            }
        }
    }

    std::string_view m_text;
    const SecretRule& m_isSecret;
    std::size_t m_at = 0;
    int m_depth = 0;
    SecretPath m_path;
};

}  // namespace

SecretMember::SecretMember(SecretPath memberPath, SecretBytes secret)
    : path(std::move(memberPath)), text(std::move(secret)) {}

SecretMember::SecretMember(const SecretMember& other) : path(other.path), text(other.text.copy()) {}

SecretMember& SecretMember::operator=(const SecretMember& other) {
    if (this != &other) {
        path = other.path;
        text = other.text.copy();
    }
    return *this;
}

bool SecretMember::operator==(const SecretMember& other) const {
    return path == other.path && sameBytes(text.view(), other.text.view());
}

const SecretMember* findSecret(const SecretMembers& secrets, const SecretPath& path) {
    // The first match wins. The returned pointer refers into the caller's list and holds only
    // until that list changes; null means no secret has this path.
    const auto found = std::ranges::find(secrets, path, &SecretMember::path);
    return found == secrets.end() ? nullptr : &*found;
}

SecretMembers secretsUnder(const SecretMembers& secrets, const SecretPath& prefix) {
    SecretMembers under;
    for (const SecretMember& secret : secrets) {
        // A secret exactly at the prefix is left out, since its shortened path would be empty.
        // With the prefix ["a"], the path ["a", "b"] becomes ["b"], while ["a"] and ["c"] are
        // skipped.
        if (secret.path.size() <= prefix.size() || !startsWith(secret.path, prefix)) continue;
        under.emplace_back(SecretPath(secret.path.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                                      secret.path.end()),
                           secret.text.copy());
    }
    return under;
}

SecretMembers secretsAt(SecretMembers secrets, const SecretPath& prefix) {
    // The reverse of secretsUnder: with the prefix ["a"], the path ["b"] becomes ["a", "b"]. The
    // list is taken by value, so a caller that moves it in avoids copying the secrets.
    for (SecretMember& secret : secrets) secret.path.insert(secret.path.begin(), prefix.begin(), prefix.end());
    return secrets;
}

void replaceSecretsUnder(SecretMembers& secrets, const SecretPath& prefix, SecretMembers fresh) {
    // Unlike secretsUnder this also drops a secret exactly at the prefix, and an empty prefix
    // clears the list. The fresh secrets are added with their paths unchanged, so they must
    // already carry full ones, as secretsAt makes them.
    std::erase_if(secrets, [&prefix](const SecretMember& secret) { return startsWith(secret.path, prefix); });
    for (SecretMember& secret : fresh) secrets.push_back(std::move(secret));
}

SecretBytes toSecretJsonText(const Value& value, const SecretMembers& secrets) {
    std::vector<const SecretMember*> candidates;
    for (const SecretMember& secret : secrets) {
        if (secret.path.empty()) throw ArgumentError("Secret member without a place");
        candidates.push_back(&secret);
    }
    std::vector<const SecretMember*> used;
    const WritingTree tree = toTree(value, std::move(candidates), 0, used);
    // Sorted by address so that each secret can be looked up by binary search. This works because
    // candidates and used point at the elements of secrets themselves, which stay in place
    // throughout.
    std::ranges::sort(used);
    for (const SecretMember& secret : secrets) {
        // Catches a secret whose member is absent from the value, lies below a plain value or
        // another secret, or shares its path with a later secret. Without this check the secret
        // would silently be missing from the written text.
        if (!std::ranges::binary_search(used, &secret)) throw ArgumentError("Secret member without a place");
    }
    try {
        // The dump throws a type_error on text that isn't valid UTF-8, be it a secret, a name or
        // an ordinary value; callers see it as an ArgumentError like the other refusals here.
        const WipingString text = tree.dump();
        return SecretBytes(asBytes(std::string_view(text.data(), text.size())));
    } catch (const WritingTree::type_error&) {
        throw ArgumentError("Cannot convert invalid UTF-8 text to JSON");
    }
}

SecretJsonDocument parseSecretJson(std::string_view text, const SecretRule& isSecret) {
    return SecretReader(text, isSecret).read();
}

}  // namespace ulvox
