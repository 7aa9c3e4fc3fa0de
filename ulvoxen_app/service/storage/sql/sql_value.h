// SqlValue and SqlRow: a column value as SQLite stores it (null, integer,
// real, text or blob) and a result row keyed by column name, for code that
// reads rows whose columns vary (legacy tables, mapping rows to records).
#pragma once

#include <cstdint>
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

// One result row: the columns in statement order with their names.
class SqlRow {
public:
    void append(std::string name, SqlValue value) { m_columns.emplace_back(std::move(name), std::move(value)); }

    // The value of a column, or null when the row has no such column.
    const SqlValue* find(std::string_view name) const {
        for (const auto& [columnName, value] : m_columns) {
            if (columnName == name) return &value;
        }
        return nullptr;
    }
    // The value of a column; a null value when absent.
    const SqlValue& get(std::string_view name) const {
        static const SqlValue kNull;
        const auto* value = find(name);
        return value == nullptr ? kNull : *value;
    }
    bool contains(std::string_view name) const { return find(name) != nullptr; }
    const std::vector<std::pair<std::string, SqlValue>>& columns() const { return m_columns; }

private:
    std::vector<std::pair<std::string, SqlValue>> m_columns;
};

}  // namespace ulvox
