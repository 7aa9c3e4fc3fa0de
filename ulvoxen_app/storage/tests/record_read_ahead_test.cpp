// The window of records opened ahead: every read answers its own record or
// its own error whatever the walk, a reader that jumps about starts no work,
// and stop() returns only once no opening is in progress or can begin.
#include "ulvoxen_app/storage/files/record_read_ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"

namespace ulvox {
namespace {

constexpr std::int64_t kRecords = 20;

std::int64_t widthOf(std::int64_t index) { return index == kRecords - 1 ? 7 : 64; }

Bytes recordBytes(std::int64_t index) {
    Bytes bytes(static_cast<std::size_t>(widthOf(index)));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(static_cast<std::size_t>(index) * 31 + i);
    return bytes;
}

// Opens records as a file would, counting the openings of each record, and
// failing the one named.
class Records {
public:
    explicit Records(std::int64_t failing = -1) : m_failing(failing), m_openings(static_cast<std::size_t>(kRecords)) {}

    void open(std::int64_t index, std::span<std::uint8_t> out) {
        m_openings[static_cast<std::size_t>(index)].fetch_add(1);
        if (index == m_failing) throw FormatError("Local file authentication failed");
        ASSERT_EQ(out.size(), static_cast<std::size_t>(widthOf(index)));
        const auto bytes = recordBytes(index);
        std::copy(bytes.begin(), bytes.end(), out.begin());
    }

    RecordReadAhead::OpenRecord opener() {
        return [this](std::int64_t index, std::span<std::uint8_t> out, Bytes&) { open(index, out); };
    }

    // What a reader gets for record `index`: the record opened ahead, else its own opening.
    Bytes read(RecordReadAhead& ahead, std::int64_t index) {
        if (auto ready = ahead.take(index)) return std::move(*ready);
        Bytes out(static_cast<std::size_t>(widthOf(index)));
        open(index, out);
        return out;
    }

    int openings(std::int64_t index) const { return m_openings[static_cast<std::size_t>(index)].load(); }

private:
    std::int64_t m_failing;
    std::vector<std::atomic<int>> m_openings;
};

TEST(RecordReadAhead, EveryReadAnswersItsOwnRecordOrError) {
    struct Walk {
        const char* name;
        std::vector<std::int64_t> records;
    };
    const Walk walks[] = {
        {"forward", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}},
        {"forward with jumps", {0, 1, 2, 3, 12, 13, 14, 4, 5, 6, 18, 19, 19, 18}},
        {"skips within the window", {2, 3, 5, 9, 10, 12, 13, 14}},
        {"again and back", {4, 5, 6, 6, 5, 4, 3, 10, 11}},
    };
    for (const std::int64_t failing : {std::int64_t{-1}, std::int64_t{9}}) {
        for (const auto& walk : walks) {
            SCOPED_TRACE(testing::Message() << walk.name << ", failing " << failing);
            Records records(failing);
            RecordReadAhead ahead(kRecords, widthOf, records.opener());
            for (const auto index : walk.records) {
                if (index == failing) {
                    test::expectError<FormatError>([&] { records.read(ahead, index); },
                                                   "Local file authentication failed");
                } else {
                    EXPECT_EQ(records.read(ahead, index), recordBytes(index)) << "record " << index;
                }
            }
            ahead.stop();
            EXPECT_EQ(ahead.pending(), 0u);
            EXPECT_FALSE(ahead.take(walk.records.back() + 1));
        }
    }
}

// A reader that never takes two records in a row costs no work elsewhere.
TEST(RecordReadAhead, AReaderThatJumpsAboutStartsNoWork) {
    Records records;
    RecordReadAhead ahead(kRecords, widthOf, records.opener());
    for (const std::int64_t index : {5, 4, 3, 10, 8, 0, 19, 17, 17}) {
        EXPECT_EQ(records.read(ahead, index), recordBytes(index));
        EXPECT_EQ(ahead.pending(), 0u) << index;
    }
    ahead.stop();
    const std::map<std::int64_t, int> opened{{0, 1}, {3, 1}, {4, 1}, {5, 1}, {8, 1}, {10, 1}, {17, 2}, {19, 1}};
    for (std::int64_t index = 0; index < kRecords; ++index) {
        EXPECT_EQ(records.openings(index), opened.contains(index) ? opened.at(index) : 0) << index;
    }
}

// The window never reaches past the last record, nor holds more than its
// size, and does not run dry while records are left.
TEST(RecordReadAhead, TheWindowStaysWithinTheFile) {
    Records records;
    RecordReadAhead ahead(kRecords, widthOf, records.opener());
    for (std::int64_t index = 0; index < kRecords; ++index) {
        EXPECT_EQ(records.read(ahead, index), recordBytes(index));
        const auto left = static_cast<std::size_t>(kRecords - 1 - index);
        EXPECT_LE(ahead.pending(), std::min(static_cast<std::size_t>(RecordReadAhead::kWindow), left)) << index;
        if (index > 0 && left > 0) {
            EXPECT_GT(ahead.pending(), 0u) << index;
        }
    }
    ahead.stop();
    for (std::int64_t index = 0; index < kRecords; ++index) EXPECT_EQ(records.openings(index), 1) << index;
}

// The file and key an opening reads go away once stop() returns: it must
// wait for openings in progress, and none may begin afterwards.
TEST(RecordReadAhead, StopWaitsForOpeningsInProgress) {
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> finished = false;
    std::atomic<bool> stopped = false;
    std::atomic<int> afterStop = 0;
    RecordReadAhead ahead(kRecords, widthOf, [&](std::int64_t index, std::span<std::uint8_t>, Bytes&) {
        if (stopped.load()) afterStop.fetch_add(1);
        if (index == 2) {
            entered.set_value();
            released.wait();
            finished.store(true);
        }
    });
    EXPECT_FALSE(ahead.take(0));
    EXPECT_FALSE(ahead.take(1));
    entered.get_future().wait();
    bool finishedBeforeStopReturned = false;
    std::thread stopping([&] {
        ahead.stop();
        finishedBeforeStopReturned = finished.load();
        stopped.store(true);
    });
    release.set_value();
    stopping.join();
    EXPECT_TRUE(finishedBeforeStopReturned);
    EXPECT_EQ(ahead.pending(), 0u);
    EXPECT_FALSE(ahead.take(2));
    EXPECT_FALSE(ahead.take(3));
    EXPECT_EQ(afterStop.load(), 0);
}

}  // namespace
}  // namespace ulvox
