// Feeds arbitrary bytes to the reader of a history's write-ahead log that
// finds the salts of its page-1 frames, as a damaged or planted "-wal"
// beside the history would hold them: the whole input is the log.
//
// The reader never reads outside the input, answers at most its bound of
// distinct salts, each one bytes of a page-1 frame of the input, and the
// same answer on every call.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "fuzz/support/fuzz_support.h"
#include "ulvoxen_app/storage/history/history_log_salts.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    const auto length = static_cast<std::int64_t>(size);
    const auto readAt = [data, length](std::span<std::uint8_t> out, std::int64_t offset) -> std::size_t {
        require(offset >= 0 && offset <= length);
        const auto available = static_cast<std::size_t>(length - offset);
        const auto count = std::min(out.size(), available);
        if (count > 0) std::memcpy(out.data(), data + offset, count);
        return count;
    };
    const auto salts = ulvox::historyLogSalts(length, readAt);
    require(salts.size() <= ulvox::kMostHistoryLogSalts);
    require(salts.empty() || size >= 32 + 24 + ulvox::kHistorySaltSize);
    for (const auto& salt : salts) {
        require(std::search(data, data + size, salt.begin(), salt.end()) != data + size);
    }
    require(ulvox::historyLogSalts(length, readAt) == salts);
    return 0;
}
