// ulvox::Value: the dynamic value tree of the wire and of JSON (null, bool,
// integer, real, text, bytes, tagged bytes, list and insertion-ordered map).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

// A CBOR tag (22 or 23 on the wire) around a byte string.
struct CborBytesTag {
    std::uint64_t tag = 0;
    Bytes bytes;
    bool operator==(const CborBytesTag&) const = default;
};

class Value;

// Map with keys of any value kind, kept in insertion (or wire) order. Maps of
// the protocol hold at most a few hundred entries, so lookups are linear.
class ValueMap {
public:
    using Entry = std::pair<Value, Value>;
    using Entries = std::vector<Entry>;

    ValueMap() = default;
    ValueMap(std::initializer_list<Entry> entries);

    // Defined below Value: clang instantiates these where they stand, and
    // Value is still incomplete here.
    std::size_t size() const;
    bool empty() const;
    Entries::const_iterator begin() const;
    Entries::const_iterator end() const;
    Entries::iterator begin();
    Entries::iterator end();
    const Entries& entries() const { return m_entries; }

    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    const Value* find(const Value& key) const;
    const Value* find(const char* key) const { return find(std::string_view(key)); }
    Value* find(const char* key) { return find(std::string_view(key)); }
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value under a text key, or a null value when it is absent.
    const Value& get(std::string_view key) const;

    // Replaces the value of an existing key or appends a new entry.
    void set(Value key, Value value);
    // Appends without looking for an existing key (decoders check themselves).
    void append(Value key, Value value);
    bool erase(std::string_view key);
    void reserve(std::size_t count);

    bool operator==(const ValueMap& other) const;

private:
    Entries m_entries;
};

class Value {
public:
    using List = std::vector<Value>;
    enum class Kind { Null, Bool, Integer, Real, Text, ByteArray, Tag, List, Map };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool value) : m_data(value) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    Value(T value) : m_data(static_cast<std::int64_t>(value)) {}
    Value(double value) : m_data(value) {}
    Value(const char* text) : m_data(std::string(text)) {}
    Value(std::string text) : m_data(std::move(text)) {}
    Value(std::string_view text) : m_data(std::string(text)) {}
    Value(Bytes bytes) : m_data(std::move(bytes)) {}
    Value(CborBytesTag tag) : m_data(std::move(tag)) {}
    Value(List list) : m_data(std::move(list)) {}
    Value(ValueMap map) : m_data(std::move(map)) {}

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isInteger() const { return kind() == Kind::Integer; }
    bool isReal() const { return kind() == Kind::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isText() const { return kind() == Kind::Text; }
    bool isBytes() const { return kind() == Kind::ByteArray; }
    bool isTag() const { return kind() == Kind::Tag; }
    bool isList() const { return kind() == Kind::List; }
    bool isMap() const { return kind() == Kind::Map; }
    // Exactly the boolean true: wire flags hold only when a peer sent true
    // itself, never 1, "true" or any other truthy value.
    bool isTrue() const {
        const bool* flag = std::get_if<bool>(&m_data);
        return flag != nullptr && *flag;
    }

    // Pointer accessors: null when the value is of another kind.
    const bool* boolean() const { return std::get_if<bool>(&m_data); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&m_data); }
    const double* real() const { return std::get_if<double>(&m_data); }
    const std::string* text() const { return std::get_if<std::string>(&m_data); }
    const Bytes* bytes() const { return std::get_if<Bytes>(&m_data); }
    const CborBytesTag* tag() const { return std::get_if<CborBytesTag>(&m_data); }
    const List* list() const { return std::get_if<List>(&m_data); }
    const ValueMap* map() const { return std::get_if<ValueMap>(&m_data); }
    std::string* text() { return std::get_if<std::string>(&m_data); }
    Bytes* bytes() { return std::get_if<Bytes>(&m_data); }
    CborBytesTag* tag() { return std::get_if<CborBytesTag>(&m_data); }
    List* list() { return std::get_if<List>(&m_data); }
    ValueMap* map() { return std::get_if<ValueMap>(&m_data); }

    // Checked accessors: a TypeError naming the expected kind otherwise.
    bool asBool() const;
    std::int64_t asInteger() const;
    const std::string& asText() const;
    const Bytes& asBytes() const;
    const List& asList() const;
    const ValueMap& asMap() const;

    // Member of a map by text key; a null value when absent or not a map.
    const Value& operator[](std::string_view key) const;

    bool operator==(const Value& other) const { return m_data == other.m_data; }

    // A short, readable rendering for test failure messages and logs.
    std::string debugString() const;

    static const Value& null();

private:
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Bytes, CborBytesTag, List,
                 ValueMap>
        m_data;
};

using ValueList = Value::List;

inline std::size_t ValueMap::size() const { return m_entries.size(); }
inline bool ValueMap::empty() const { return m_entries.empty(); }
inline ValueMap::Entries::const_iterator ValueMap::begin() const { return m_entries.begin(); }
inline ValueMap::Entries::const_iterator ValueMap::end() const { return m_entries.end(); }
inline ValueMap::Entries::iterator ValueMap::begin() { return m_entries.begin(); }
inline ValueMap::Entries::iterator ValueMap::end() { return m_entries.end(); }
inline void ValueMap::reserve(std::size_t count) { m_entries.reserve(count); }

const char* kindName(Value::Kind kind);

// Equality in which maps compare as sets of entries: decoders hand back keys
// in canonical or wire order, which need not be the order they were built in.
bool equalIgnoringKeyOrder(const Value& a, const Value& b);

}  // namespace ulvox
