/*
 * Implements the lookups and edits of the ordered map, and the checked access, comparison and
 * printing of values. A map is a plain vector of entries, so lookups scan from the front and the
 * first match wins. Absent members come back as one shared null value, which lets reads be chained
 * without pointer checks. Equality comes in two forms, one that respects map order and one that
 * does not.
 */
#include "ulvox_protocol/value.h"

#include <cstdio>

#include "ulvox_protocol/errors.h"

namespace ulvox {

// Goes through set, so a repeated key keeps its first place and takes the last value: a:1, b:2,
// a:3 becomes a:3, b:2.
ValueMap::ValueMap(std::initializer_list<Entry> entries) {
    m_entries.reserve(entries.size());
    for (const auto& entry : entries) set(entry.first, entry.second);
}

// Keys of other kinds are skipped. The pointer leads into the entry vector, so adding or erasing
// entries can invalidate it.
const Value* ValueMap::find(std::string_view key) const {
    for (const auto& [k, v] : m_entries) {
        if (const auto* text = k.text(); text != nullptr && *text == key) return &v;
    }
    return nullptr;
}

Value* ValueMap::find(std::string_view key) {
    for (auto& [k, v] : m_entries) {
        if (const auto* text = k.text(); text != nullptr && *text == key) return &v;
    }
    return nullptr;
}

// Finds keys of any kind by exact equality: integer 1 does not match a key stored as real 1.0,
// because the variant compares the held kind first.
const Value* ValueMap::find(const Value& key) const {
    for (const auto& [k, v] : m_entries) {
        if (k == key) return &v;
    }
    return nullptr;
}

const Value& ValueMap::get(std::string_view key) const {
    const auto* found = find(key);
    // A stored null and a missing key look the same here; a caller that must tell them apart uses
    // find.
    return found != nullptr ? *found : Value::null();
}

void ValueMap::set(Value key, Value value) {
    for (auto& [k, v] : m_entries) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    m_entries.emplace_back(std::move(key), std::move(value));
}

// If this adds a key twice, find, set and erase see only the first of the two.
void ValueMap::append(Value key, Value value) {
    m_entries.emplace_back(std::move(key), std::move(value));
}

bool ValueMap::erase(std::string_view key) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (const auto* text = it->first.text(); text != nullptr && *text == key) {
            // The later entries move up, so the order of the rest is kept.
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

// Order counts: the same entries in a different order are not equal.
bool ValueMap::operator==(const ValueMap& other) const { return m_entries == other.m_entries; }

const Value& Value::null() {
    // Built on first use and kept until the program ends, so references to it stay valid for
    // callers.
    static const Value kNull;
    return kNull;
}

const char* kindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::Null: return "null";
        case Value::Kind::Bool: return "bool";
        case Value::Kind::Integer: return "integer";
        case Value::Kind::Real: return "real";
        case Value::Kind::Text: return "text";
        case Value::Kind::ByteArray: return "bytes";
        case Value::Kind::Tag: return "tag";
        case Value::Kind::List: return "list";
        case Value::Kind::Map: return "map";
    }
    return "unknown";
}

// Order is ignored at every depth of map values. Equal sizes plus each key of a being found in b
// are enough as long as keys are unique. The keys themselves are compared exactly, so a map used
// as a key still depends on its order.
bool equalIgnoringKeyOrder(const Value& a, const Value& b) {
    if (const auto* mapA = a.map()) {
        const auto* mapB = b.map();
        if (mapB == nullptr || mapA->size() != mapB->size()) return false;
        for (const auto& [key, entry] : *mapA) {
            const auto* other = mapB->find(key);
            if (other == nullptr || !equalIgnoringKeyOrder(entry, *other)) return false;
        }
        return true;
    }
    if (const auto* listA = a.list()) {
        const auto* listB = b.list();
        if (listB == nullptr || listA->size() != listB->size()) return false;
        // List items are compared place by place; only maps inside them may differ in order.
        for (std::size_t i = 0; i < listA->size(); ++i) {
            if (!equalIgnoringKeyOrder((*listA)[i], (*listB)[i])) return false;
        }
        return true;
    }
    return a == b;
}

namespace {
// Never returns, which is why the accessors below can end with this call and no return value.
[[noreturn]] void wrongKind(const char* expected, Value::Kind actual) {
    throw TypeError(std::string("Expected ") + expected + ", got " + kindName(actual));
}
}  // namespace

bool Value::asBool() const {
    if (const auto* v = boolean()) return *v;
    wrongKind("bool", kind());
}

std::int64_t Value::asInteger() const {
    if (const auto* v = integer()) return *v;
    wrongKind("integer", kind());
}

const std::string& Value::asText() const {
    if (const auto* v = text()) return *v;
    wrongKind("text", kind());
}

const Bytes& Value::asBytes() const {
    if (const auto* v = bytes()) return *v;
    wrongKind("bytes", kind());
}

const Value::List& Value::asList() const {
    if (const auto* v = list()) return *v;
    wrongKind("list", kind());
}

const ValueMap& Value::asMap() const {
    if (const auto* v = map()) return *v;
    wrongKind("map", kind());
}

// Gives null for a non-map as well, so value["payload"]["timestamp"] yields null when either step
// is missing.
const Value& Value::operator[](std::string_view key) const {
    if (const auto* m = map()) return m->get(key);
    return null();
}

std::string Value::debugString() const {
    // The kind is the index of the variant's alternative, so the dereferences below hold only
    // while the Kind enumerators and the variant's types stay in the same order.
    switch (kind()) {
        case Kind::Null: return "null";
        case Kind::Bool: return *boolean() ? "true" : "false";
        case Kind::Integer: return std::to_string(*integer());
        case Kind::Real: {
            char buffer[32];
            // 17 significant digits are enough to tell any two doubles apart. A whole real prints
            // like an integer, so 1.0 shows as 1.
            std::snprintf(buffer, sizeof buffer, "%.17g", *real());
            return buffer;
        }
        case Kind::Text: return "\"" + *text() + "\"";
        case Kind::ByteArray: {
            std::string out = "h'";
            // Room for two hex digits and the terminator; the bytes 01 ff print as h'01ff'.
            char hex[3];
            for (auto b : *bytes()) {
                std::snprintf(hex, sizeof hex, "%02x", b);
                out += hex;
            }
            return out + "'";
        }
        case Kind::Tag: {
            const auto& tagged = std::get<CborBytesTag>(m_data);
            // Wraps the bytes in a Value to reuse the byte rendering, so tag 22 around 01 prints
            // as 22(h'01').
            return std::to_string(tagged.tag) + "(" + Value(tagged.bytes).debugString() + ")";
        }
        case Kind::List: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : *list()) {
                if (!first) out += ", ";
                first = false;
                out += item.debugString();
            }
            return out + "]";
        }
        case Kind::Map: {
            std::string out = "{";
            bool first = true;
            // Entries print in stored order, so two maps that differ only in order can be told
            // apart in a failure message.
            for (const auto& [k, v] : *map()) {
                if (!first) out += ", ";
                first = false;
                out += k.debugString() + ": " + v.debugString();
            }
            return out + "}";
        }
    }
    return "?";
}

}  // namespace ulvox
