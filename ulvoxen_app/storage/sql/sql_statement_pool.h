// SqlStatementPool: the idle prepared statements of one connection, keyed by
// their SQL text, with the parameter names of each text. Internal to the SQL layer: SqlDatabase fills and empties
// it, SqlStatement leases give their statement back to it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace ulvox {

class SqlColumnNames;

// The parameter names of one SQL text by number ("" for a numbered "?N"),
// read once from its first prepared statement and shared by every lease of
// the text, so that binding by name does not search SQLite's list of names
// for every value.
class SqlParameterNames {
public:
    explicit SqlParameterNames(sqlite3_stmt* statement);

    // The number of the parameter of that name ("" never matches), trying
    // `next` first; 0 when none has it. Inline: a row of many columns binds
    // each by name, and the guess is nearly always right.
    int indexOf(std::string_view name, int next) const {
        if (name.empty()) return 0;
        if (next >= 1 && static_cast<std::size_t>(next) <= m_names.size() &&
            m_names[static_cast<std::size_t>(next) - 1] == name) {
            return next;
        }
        return search(name);
    }

private:
    int search(std::string_view name) const;

    // m_names[i] names parameter i + 1.
    std::vector<std::string> m_names;
};

// What the pool keeps for one SQL text. Entries live as long as their pool
// (it never drops one), so a lease may hold on to its entry.
struct SqlPoolEntry {
    std::vector<sqlite3_stmt*> idle;
    std::shared_ptr<const SqlParameterNames> parameters;
    // The column names of the text's rows as last read; a lease checks them
    // against its statement before it shares them.
    std::shared_ptr<const SqlColumnNames> columns;
};

class SqlStatementPool {
public:
    struct Lease {
        sqlite3_stmt* statement = nullptr;
        SqlPoolEntry* entry = nullptr;
    };

    // Takes an idle statement for this SQL text; a null statement when none
    // is idle.
    Lease take(std::string_view sql);
    // The entry of a statement just prepared, its parameter names read.
    SqlPoolEntry& entryOf(sqlite3_stmt* statement);
    // Keeps a statement that was reset and unbound for the next lease of its
    // entry, or finalizes it when enough of its kind are idle already.
    void giveBack(sqlite3_stmt* statement, SqlPoolEntry& entry) noexcept;
    // Finalizes every idle statement; statements given back afterwards are
    // finalized at once.
    void finalizeAll() noexcept;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    static constexpr std::size_t kMaxIdlePerText = 4;

    // A text looked up lately, by where its caller keeps it.
    struct RecentText {
        const char* data = nullptr;
        const std::string* key = nullptr;
        SqlPoolEntry* entry = nullptr;
    };
    static constexpr std::size_t kRecentTexts = 8;

    // The entry of a text looked up lately from the same place, found
    // without hashing the text again (a long insert hashes hundreds of
    // bytes per row); null when none.
    SqlPoolEntry* recentEntry(std::string_view sql) const;

    std::unordered_map<std::string, SqlPoolEntry, TextHash, std::equal_to<>> m_entries;
    std::array<RecentText, kRecentTexts> m_recent{};
    std::size_t m_nextRecent = 0;
    bool m_closed = false;
};

}  // namespace ulvox
