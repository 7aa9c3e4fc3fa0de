// The public area's small values that other records carry: shared
// locations (bounds, JSON, coordinates, the geo URI fallback, ageing),
// author updates and mutual-aid markers.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

TEST(SharedLocationTest, ConstructionEnforcesEveryBound) {
    // Coordinates are whole numbers of 1e-7 degree, so 90 degrees is 900,000,000 and 180 degrees
    // is 1,800,000,000. Accuracy and fix age run from 0 to 4,294,967,295, the largest unsigned
    // 32-bit value, and the limits themselves are allowed.
    EXPECT_NO_THROW(SharedLocation(900'000'000, -1'800'000'000, 0, 4'294'967'295));
    EXPECT_NO_THROW(SharedLocation(-900'000'000, 1'800'000'000));
    struct Case {
        const char* name;
        std::int64_t latitude;
        std::int64_t longitude;
        std::optional<std::int64_t> accuracy;
        std::optional<std::int64_t> fixAge;
    };
    // Each case breaks one bound by a single unit and keeps the other values valid. An empty
    // optional means unknown, which is not the same as 0.
    const Case cases[] = {
        {"latitude above", 900'000'001, 0, {}, {}},
        {"latitude below", -900'000'001, 0, {}, {}},
        {"longitude above", 0, 1'800'000'001, {}, {}},
        {"longitude below", 0, -1'800'000'001, {}, {}},
        {"negative accuracy", 0, 0, -1, {}},
        {"accuracy past 32 bits", 0, 0, 4'294'967'296, {}},
        {"negative fix age", 0, 0, {}, -1},
        {"fix age past 32 bits", 0, 0, {}, 4'294'967'296},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<FormatError>([&] { SharedLocation(c.latitude, c.longitude, c.accuracy, c.fixAge); },
                                       "Invalid location");
    }
}

TEST(SharedLocationTest, JsonLeavesUnknownFieldsOutAndReadsLeniently) {
    // Unknown accuracy and fix age are left out of the text instead of being written as null.
    EXPECT_EQ(toJsonText(SharedLocation(1, 2).toJson()), R"({"latitudeE7":1,"longitudeE7":2})");
    EXPECT_EQ(toJsonText(SharedLocation(1, 2, 3, 4).toJson()),
              R"({"latitudeE7":1,"longitudeE7":2,"accuracyMeters":3,"fixAgeSeconds":4})");
    EXPECT_EQ(SharedLocation::tryParse(parseJson(R"({"latitudeE7":1,"longitudeE7":2,"accuracyMeters":12})")),
              SharedLocation(1, 2, 12));
    // The reader takes null as unknown, although the writer never produces it here.
    EXPECT_EQ(SharedLocation::tryParse(parseJson(R"({"latitudeE7":1,"longitudeE7":2,"fixAgeSeconds":null})")),
              SharedLocation(1, 2));
    // One bad optional field refuses the whole location, not just that field. A real such as 1.0
    // does not count as an integer even though its value is whole, and a latitude out of range
    // answers none where the constructor would throw.
    for (const char* bad :
         {R"({"latitudeE7":1,"longitudeE7":2,"accuracyMeters":12.5})",
          R"({"latitudeE7":1,"longitudeE7":2,"fixAgeSeconds":"3"})", R"({"latitudeE7":900000001,"longitudeE7":0})",
          R"({"latitudeE7":1.0,"longitudeE7":2})", R"({"latitudeE7":1})", R"([1,2])", R"("geo:1,2")"}) {
        EXPECT_FALSE(SharedLocation::tryParse(parseJson(bad))) << bad;
    }
}

TEST(SharedLocationTest, ParsesTypedCoordinates) {
    // A comma may stand for the decimal point and outer spaces are ignored: 48,8584 times
    // 10,000,000 is 488,584,000. In the rounding check below, 0.00000025 degrees is 2.5 units and
    // becomes 3.
    EXPECT_EQ(SharedLocation::parseCoordinates(" 48,8584 ", "2.2945"), SharedLocation(488'584'000, 22'945'000));
    EXPECT_EQ(SharedLocation::parseCoordinates("-90", "+180"), SharedLocation(-900'000'000, 1'800'000'000));
    // Halves round away from zero.
    EXPECT_EQ(SharedLocation::parseCoordinates("0.00000025", "-0.00000025"), SharedLocation(3, -3));
    // Besides values past the bounds, this holds texts that common number parsers let through,
    // such as "Infinity" and "nan", and a number that has both a comma and a point.
    for (const auto& [latitude, longitude] :
         {std::pair{"91", "0"}, std::pair{"0", "180.1"}, std::pair{"abc", "0"}, std::pair{"1,234.5", "0"},
          std::pair{"Infinity", "0"}, std::pair{"nan", "0"}, std::pair{"", "0"}, std::pair{"--1", "0"}}) {
        EXPECT_FALSE(SharedLocation::parseCoordinates(latitude, longitude)) << latitude << " " << longitude;
    }
}

TEST(SharedLocationTest, TextFormsAndFallback) {
    const SharedLocation location(488'584'000, -22'945'000, 12);
    // Seven decimals are always written, trailing zeros included, so -22,945,000 reads -2.2945000.
    EXPECT_EQ(location.coordinates(), "48.8584000, -2.2945000");
    EXPECT_EQ(location.uri(), "geo:48.8584000,-2.2945000;u=12");
    // The whole-degree part of -1 unit is 0, which has no sign of its own, so the minus must be
    // written separately. With no accuracy known, the "u" parameter is left out.
    EXPECT_EQ(SharedLocation(-1, 5).uri(), "geo:-0.0000001,0.0000005");

    // The message is trimmed before the URI goes on a line of its own.
    const std::string withFallback = location.withFallback("  meet here \n");
    EXPECT_EQ(withFallback, "meet here\ngeo:48.8584000,-2.2945000;u=12");
    EXPECT_EQ(location.withoutFallback(withFallback), "meet here");
    // Only the location's own URI is taken off. A text that ends in the URI of another place comes
    // back unchanged.
    EXPECT_EQ(SharedLocation(1, 2).withoutFallback(withFallback), withFallback);
}

TEST(SharedLocationTest, AgesOnlyAKnownFixAge) {
    // 90,900 ms counts as 90 full seconds, so a fix age of 10 becomes 100 and the part second is
    // dropped.
    EXPECT_EQ(SharedLocation(1, 2, 3, 10).agedBy(90'900ms), SharedLocation(1, 2, 3, 100));
    // An unknown age stays unknown; counting up from 0 would claim a fresh fix.
    EXPECT_EQ(SharedLocation(1, 2, 3).agedBy(1h), SharedLocation(1, 2, 3));
    // 4,294,967,290 plus 10 would pass the 32-bit bound that the constructor enforces, so the age
    // stops at the limit.
    EXPECT_EQ(SharedLocation(1, 2, {}, 4'294'967'290).agedBy(10s), SharedLocation(1, 2, {}, 4'294'967'295));
    // This location has no fix age, yet a negative time is still refused, so the check does not
    // depend on there being an age to change.
    test::expectError<ArgumentError>([] { SharedLocation(1, 2).agedBy(-1us); }, "Negative elapsed time");
}

TEST(AuthorUpdateTest, ReadsReferencesOfOneTo128CodeUnits) {
    // The additional key "extra" is in every map built here, which shows that unknown keys do not
    // stop the reader.
    const auto map = [](const Value& reference, const Value& status) {
        return Value(ValueMap{{"ref", reference}, {"status", status}, {"extra", 1}});
    };
    EXPECT_EQ(AuthorUpdate::tryParse(map(test::repeat("r", 128), "resolved")),
              (AuthorUpdate{test::repeat("r", 128), AuthorUpdateStatus::resolved}));
    // Counted in UTF-16 code units: 64 characters outside the BMP are 128.
    EXPECT_TRUE(AuthorUpdate::tryParse(map(test::repeat("\U0001F600", 64), "info")));
    // 65 such characters are 130 code units, two over the limit, although a count of characters
    // would let them pass.
    EXPECT_FALSE(AuthorUpdate::tryParse(map(test::repeat("\U0001F600", 65), "info")));
    EXPECT_FALSE(AuthorUpdate::tryParse(map(test::repeat("r", 129), "info")));
    EXPECT_FALSE(AuthorUpdate::tryParse(map("", "info")));
    EXPECT_FALSE(AuthorUpdate::tryParse(map("r", "Resolved")));
    EXPECT_FALSE(AuthorUpdate::tryParse(map(5, "info")));
    EXPECT_FALSE(AuthorUpdate::tryParse(Value("r")));
    EXPECT_EQ(toJsonText(AuthorUpdate{"sos-1", AuthorUpdateStatus::falseAlarm}.toJson()),
              R"({"ref":"sos-1","status":"falseAlarm"})");
    EXPECT_EQ(authorUpdateStatusFromWire("falseAlarm"), AuthorUpdateStatus::falseAlarm);
    // Wire names match letter for letter, so neither another case nor an underscore form is
    // accepted.
    EXPECT_FALSE(authorUpdateStatusFromWire("false_alarm"));
}

TEST(MutualAidTest, ReadsKnownTypesAndCategoryCodesOnly) {
    EXPECT_EQ(MutualAid::tryParse(parseJson(R"({"type":"offer","category":9})")),
              (MutualAid{AidType::offer, AidCategory::other}));
    // Category codes 0 and 10 lie outside the table, while 9 was read above. A code given as text,
    // a type in another case, a missing type and a list are refused too.
    for (const char* bad :
         {R"({"type":"need","category":10})", R"({"type":"need","category":0})", R"({"type":"need","category":"1"})",
          R"({"type":"Need","category":1})", R"({"category":1})", R"(["need",1])"}) {
        EXPECT_FALSE(MutualAid::tryParse(parseJson(bad))) << bad;
    }
    EXPECT_EQ(toJsonText(MutualAid{AidType::need, AidCategory::charging}.toJson()), R"({"type":"need","category":3})");
}

}  // namespace
}  // namespace ulvox
