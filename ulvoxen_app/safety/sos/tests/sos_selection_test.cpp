// The remembered SOS target choice: its refusals and its JSON form.
#include <gtest/gtest.h>

#include "test_support/text_and_values.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/sos_selection.h"
#include "ulvoxen_app/safety/sos/tests/sos_refusal_table.h"

namespace ulvox {
namespace {

using namespace test::sos_records;
using test::repeat;

constexpr const char* kInvalidSelection = "Invalid SOS selection";

// Each row breaks one thing in a record that is otherwise valid, so its message can come only from
// that edit. Faults in the map or its keys share one message; a wrong nearby has its own.
TEST(SosSelectionTest, RefusesEveryBrokenField) {
    const SosSelection valid{{"contact:bo", "group:g"}, true};
    ValueList thousandAndOne;
    // The keys run from contact:0 to contact:1000, all different and short, so only their number
    // can cause the refusal.
    for (int index = 0; index < 1001; ++index) thousandAndOne.emplace_back("contact:" + std::to_string(index));
    const std::vector<Refusal> table = {
        {"not a map", [](Value& value) { value = Value(ValueList{}); }, kInvalidSelection},
        {"keys missing", eraseKey("keys"), kInvalidSelection},
        {"keys a text", setKey("keys", Value("contact:bo")), kInvalidSelection},
        {"a key that is a number", setKey("keys", Value(ValueList{Value(3)})), kInvalidSelection},
        {"a key of 141 characters", setKey("keys", Value(ValueList{Value(repeat("k", 141))})), kInvalidSelection},
        {"1001 keys", setKey("keys", Value(thousandAndOne)), kInvalidSelection},
        {"nearby a text", setKey("nearby", Value("yes")), "Invalid SOS public selection"},
        {"nearby null", setKey("nearby", Value()), "Invalid SOS public selection"},
    };
    expectRefusals<SosSelection>(valid.toJson("me"), table);
}

TEST(SosSelectionTest, ReadsBackWhatItWritesAndReadsAnAbsentNearbyAsFalse) {
    // The key is compared whole after the round trip, so a reader that shortened it would fail
    // here.
    const SosSelection longest{{repeat("k", 140)}, true};
    EXPECT_EQ(SosSelection::parse(parseJson(toJsonText(longest.toJson("me")))), longest);
    const Value written = longest.toJson("me");
    EXPECT_EQ(toJsonText(written), "{\"owner\":\"me\",\"keys\":[\"" + repeat("k", 140) + "\"],\"nearby\":true}");
    // This text has no owner either and its key list is empty: neither stops the reader.
    EXPECT_FALSE(SosSelection::parse(parseJson(R"({"keys":[]})")).nearby);
}

}  // namespace
}  // namespace ulvox
