// The range check of readers and writers of offsets, at the edges of the
// 64-bit range where a sum would overflow.
#include "ulvox_protocol/bytes.h"

#include <gtest/gtest.h>

#include <limits>

namespace ulvox {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(RangeWithin, HoldsOnlyRangesInsideTheSizeWithoutOverflowing) {
    struct Case {
        std::int64_t offset;
        std::int64_t length;
        std::int64_t size;
        bool within;
    };
    for (const auto& c : {
             // An empty range may start right at the end (100 of 100) but not past it (101). With
             // kMax as offset and length, a wrapped sum would be -2 and seem to fit, so the check
             // must not add the two. A negative offset, length or size is refused even where the
             // other numbers would fit.
             Case{0, 0, 0, true},
             Case{0, 100, 100, true},
             Case{100, 0, 100, true},
             Case{99, 1, 100, true},
             Case{99, 2, 100, false},
             Case{101, 0, 100, false},
             Case{-1, 1, 100, false},
             Case{0, -1, 100, false},
             Case{kMin, 0, 100, false},
             Case{0, kMin, 100, false},
             Case{kMax, 1, 100, false},
             Case{1, kMax, 100, false},
             Case{kMax, kMax, kMax, false},
             Case{kMax, 0, kMax, true},
             Case{kMax - 1, 1, kMax, true},
             Case{kMax - 1, 2, kMax, false},
             Case{0, kMax, kMax, true},
             Case{0, 0, -1, false},
         }) {
        // The message prints the numbers because the cases have no names.
        EXPECT_EQ(rangeWithin(c.offset, c.length, c.size), c.within)
            << c.offset << " + " << c.length << " within " << c.size;
    }
}

}  // namespace
}  // namespace ulvox
