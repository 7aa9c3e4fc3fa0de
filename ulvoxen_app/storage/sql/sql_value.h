// SqlValue and SqlRow: a column value as SQLite stores it (null, integer,
// real, text or blob) and a result row keyed by column name, for code that
// reads rows whose columns vary (legacy tables, mapping rows to records).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class SqlValue {
public:
    enum class Kind { Null, Integer, Real, Text, Blob };

    SqlValue() = default;
    SqlValue(std::nullptr_t) {}
    SqlValue(std::int64_t value) : m_data(value) {}
    SqlValue(double value) : m_data(value) {}
    SqlValue(std::string value) : m_data(std::move(value)) {}
    SqlValue(Bytes value) : m_data(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(m_data.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&m_data); }
    const double* real() const { return std::get_if<double>(&m_data); }
    const std::string* text() const { return std::get_if<std::string>(&m_data); }
    const Bytes* blob() const { return std::get_if<Bytes>(&m_data); }

    // The text moved out (the value keeps an empty text); the empty text for
    // every other kind.
    std::string takeText() {
        auto* value = std::get_if<std::string>(&m_data);
        return value == nullptr ? std::string() : std::move(*value);
    }
    // The text, or none for every other kind.
    std::optional<std::string> optionalText() const {
        if (const auto* value = text()) return *value;
        return std::nullopt;
    }
    std::optional<std::int64_t> optionalInteger() const {
        if (const auto* value = integer()) return *value;
        return std::nullopt;
    }
    // Flags count as set only when the stored value is exactly the integer 1.
    bool isFlagSet() const {
        const auto* value = integer();
        return value != nullptr && *value == 1;
    }

    bool operator==(const SqlValue&) const = default;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Bytes> m_data;
};

// The column names of a statement's rows, shared by every row it yields,
// with a lookup by name.
class SqlColumnNames {
public:
    explicit SqlColumnNames(std::vector<std::string> names) : m_names(std::move(names)) {
        for (std::size_t column = 0; column < m_names.size(); ++column) {
            const auto& name = m_names[column];
            if (name.size() >= m_byLength.size()) m_byLength.resize(name.size() + 1);
            m_byLength[name.size()].emplace_back(name, static_cast<int>(column));
        }
    }
    SqlColumnNames(const SqlColumnNames&) = delete;
    SqlColumnNames& operator=(const SqlColumnNames&) = delete;

    std::size_t size() const { return m_names.size(); }
    const std::string& name(std::size_t column) const { return m_names.at(column); }
    // The column's position, or -1 when no column has that name.
    // The first of two columns of one name is the one found.
    int indexOf(std::string_view name) const {
        if (name.size() >= m_byLength.size()) return -1;
        for (const auto& [candidate, column] : m_byLength[name.size()]) {
            if ((name.empty() || candidate[0] == name[0]) && candidate == name) return column;
        }
        return -1;
    }

private:
    std::vector<std::string> m_names;
    // The names by their length, in column order: a lookup, asked for every
    // column of every row mapped, compares only names of its own length,
    // most of them told apart by their first byte. The views see m_names,
    // which never changes after construction.
    std::vector<std::vector<std::pair<std::string_view, int>>> m_byLength;
};

// One result row: the values in statement order and their column names.
class SqlRow {
public:
    SqlRow() = default;
    SqlRow(std::shared_ptr<const SqlColumnNames> names, std::vector<SqlValue> values)
        : m_names(std::move(names)), m_values(std::move(values)) {}

    // The value of a column, or null when the row has no such column.
    const SqlValue* find(std::string_view name) const {
        if (!m_names) return nullptr;
        const int column = m_names->indexOf(name);
        if (column < 0 || static_cast<std::size_t>(column) >= m_values.size()) return nullptr;
        return &m_values[static_cast<std::size_t>(column)];
    }
    // The value at a position (SqlColumnNames::indexOf), or null when the
    // row has none there; the mutable one for a reader that takes values
    // out of a row it owns.
    const SqlValue* at(int column) const {
        if (column < 0 || static_cast<std::size_t>(column) >= m_values.size()) return nullptr;
        return &m_values[static_cast<std::size_t>(column)];
    }
    SqlValue* at(int column) {
        if (column < 0 || static_cast<std::size_t>(column) >= m_values.size()) return nullptr;
        return &m_values[static_cast<std::size_t>(column)];
    }
    // The names the row's values are found by (null for an empty row).
    const std::shared_ptr<const SqlColumnNames>& names() const { return m_names; }
    // The value of a column; a null value when absent.
    const SqlValue& get(std::string_view name) const {
        static const SqlValue kNull;
        const auto* value = find(name);
        return value == nullptr ? kNull : *value;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    std::size_t size() const { return m_values.size(); }

private:
    std::shared_ptr<const SqlColumnNames> m_names;
    std::vector<SqlValue> m_values;
};

}  // namespace ulvox
