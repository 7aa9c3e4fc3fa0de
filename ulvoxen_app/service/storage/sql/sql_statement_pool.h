// SqlStatementPool: the idle prepared statements of one connection, keyed by
// their SQL text. Internal to the SQL layer: SqlDatabase fills and empties
// it, SqlStatement leases give their statement back to it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct sqlite3_stmt;

namespace ulvox {

class SqlStatementPool {
public:
    // Takes an idle statement for this SQL text, or null when none is idle.
    sqlite3_stmt* take(std::string_view sql);
    // Keeps a statement that was reset and unbound for the next lease, or
    // finalizes it when enough of its kind are idle already.
    void giveBack(sqlite3_stmt* statement) noexcept;
    // Finalizes every idle statement; statements given back afterwards are
    // finalized at once.
    void finalizeAll() noexcept;

private:
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    static constexpr std::size_t kMaxIdlePerText = 4;

    std::unordered_map<std::string, std::vector<sqlite3_stmt*>, TextHash, std::equal_to<>> m_idle;
    bool m_closed = false;
};

}  // namespace ulvox
