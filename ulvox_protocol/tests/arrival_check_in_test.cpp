// Arrival check-ins: every bound of the constructor on both sides, the JSON
// form with and without a note, and a reader that answers none, never an
// error, for a map of the wrong shape.
#include "ulvox_protocol/groups/arrival_check_in.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"

namespace ulvox::arrival_check_in_cases {
namespace {

// 24 characters, with "_" and "-" from the URL-safe alphabet. The refused cases swap in "+" and
// "/" or change the length by one.
const std::string kId = "Abc_def-0123456789ABCDEF";

// The fields after the name follow the order of the constructor's arguments; valid chooses between
// the two checks in the loop.
struct ConstructCase {
    const char* name;
    std::string id;
    std::int64_t revision;
    ArrivalState state;
    std::int64_t remainingSeconds;
    std::string note;
    bool valid;
};

TEST(ArrivalCheckInTest, ConstructorBounds) {
    // "é" takes two bytes: 1,024 of them fill the note's 2,048 bytes.
    std::string twoByteNote;
    for (int index = 0; index < 1024; ++index) twoByteNote += "\xC3\xA9";
    // Seconds run from 0 to 86,400 while the state is active, but a confirmed or cancelled
    // check-in may have none left. The revision ends at 2,147,483,647, the largest signed 32-bit
    // value. The note is measured in bytes, not characters: 1,024 two-byte characters fit exactly,
    // and one "x" more makes 2,049 bytes.
    const std::vector<ConstructCase> cases{
        {"active with seconds", kId, 0, ArrivalState::active, 5, "", true},
        {"confirmed with seconds", kId, 1, ArrivalState::confirmed, 5, "", false},
        {"confirmed at zero", kId, 1, ArrivalState::confirmed, 0, "", true},
        {"cancelled with seconds", kId, 1, ArrivalState::cancelled, 1, "", false},
        {"one day", kId, 0, ArrivalState::active, 86'400, "", true},
        {"one day and a second", kId, 0, ArrivalState::active, 86'401, "", false},
        {"negative seconds", kId, 0, ArrivalState::active, -1, "", false},
        {"largest revision", kId, 2'147'483'647, ArrivalState::active, 0, "", true},
        {"revision past 31 bits", kId, 2'147'483'648, ArrivalState::active, 0, "", false},
        {"negative revision", kId, -1, ArrivalState::active, 0, "", false},
        {"note of 2048 bytes", kId, 0, ArrivalState::active, 0, std::string(2048, 'n'), true},
        {"note of 2049 bytes", kId, 0, ArrivalState::active, 0, std::string(2049, 'n'), false},
        {"2048 bytes in 1024 characters", kId, 0, ArrivalState::active, 0, twoByteNote, true},
        {"one byte more in 1025 characters", kId, 0, ArrivalState::active, 0, twoByteNote + "x", false},
        {"id of 23", kId.substr(1), 0, ArrivalState::active, 0, "", false},
        {"id of 25", kId + "A", 0, ArrivalState::active, 0, "", false},
        {"id with plus", "Abc+def-0123456789ABCDEF", 0, ArrivalState::active, 0, "", false},
        {"id with slash", "Abc/def-0123456789ABCDEF", 0, ArrivalState::active, 0, "", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Accepted and refused cases go through this one call, so they differ only in their
        // values.
        const auto build = [&] {
            return ArrivalCheckIn(testCase.id, testCase.revision, testCase.state, testCase.remainingSeconds,
                                  testCase.note);
        };
        if (testCase.valid) {
            // An exception from build would fail the test here, so this line also proves
            // acceptance. Comparing the note shows that a note at the limit is kept whole.
            EXPECT_EQ(build().note(), testCase.note);
        } else {
            // The constructor throws one message for any broken rule. The reader tested below must
            // turn the same condition into an empty answer.
            test::expectError<ArgumentError>(build, "Invalid arrival check-in");
        }
    }
}

TEST(ArrivalCheckInTest, JsonFormRoundTripsAndLeavesAnEmptyNoteOut) {
    const ArrivalCheckIn bare(kId, 3, ArrivalState::active, 600);
    // The whole text is compared, so the order of the keys is fixed as well as their values, and
    // an empty note must not appear as an empty string.
    EXPECT_EQ(toJsonText(bare.toJson()),
              R"({"id":"Abc_def-0123456789ABCDEF","revision":3,"state":"active","remainingSeconds":600})");
    EXPECT_EQ(ArrivalCheckIn::tryParse(bare.toJson()), bare);
    // Cancelled needs 0 seconds, which makes this the allowed counterpart of the refused
    // "cancelled with seconds" case.
    const ArrivalCheckIn noted(kId, 4, ArrivalState::cancelled, 0, "late train");
    EXPECT_EQ(toJsonText(noted.toJson()),
              R"({"id":"Abc_def-0123456789ABCDEF","revision":4,"state":"cancelled","remainingSeconds":0,)"
              R"("note":"late train"})");
    EXPECT_EQ(ArrivalCheckIn::tryParse(noted.toJson()), noted);
}

TEST(ArrivalCheckInTest, ReaderAnswersNoneForMapsOfTheWrongShape) {
    // A valid id and an open object, which the cases complete. The fault therefore always lies in
    // the fields that follow, except for the list, which does not use this text.
    const std::string head = R"({"id":"Abc_def-0123456789ABCDEF",)";
    // 3.0 and 5.0 are whole in value but arrive as reals and are refused. "broken rule" has the
    // right shape but pairs confirmed with 5 seconds, so the reader must also catch what the
    // constructor would reject.
    const std::vector<std::pair<const char*, std::string>> refused{
        {"state of another case", head + R"("revision":1,"state":"Active","remainingSeconds":5})"},
        {"real revision", head + R"("revision":3.0,"state":"active","remainingSeconds":5})"},
        {"real seconds", head + R"("revision":3,"state":"active","remainingSeconds":5.0})"},
        {"revision as text", head + R"("revision":"3","state":"active","remainingSeconds":5})"},
        {"no state", head + R"("revision":3,"remainingSeconds":5})"},
        {"note a number", head + R"("revision":3,"state":"active","remainingSeconds":5,"note":1})"},
        {"broken rule", head + R"("revision":3,"state":"confirmed","remainingSeconds":5})"},
        {"a list", "[1,2]"},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ArrivalCheckIn::tryParse(parseJson(text)).has_value());
    }
    // A null note reads like a missing one and both give an empty note, whereas a note of another
    // type refuses the whole map.
    const auto nullNote = ArrivalCheckIn::tryParse(
        parseJson(head + R"("revision":3,"state":"active","remainingSeconds":5,"note":null})"));
    // Stops the test here, since reading through an empty optional on the next line would be
    // undefined behaviour.
    ASSERT_TRUE(nullNote.has_value());
    EXPECT_EQ(nullNote->note(), "");
    const auto noNote =
        ArrivalCheckIn::tryParse(parseJson(head + R"("revision":3,"state":"active","remainingSeconds":5})"));
    ASSERT_TRUE(noNote.has_value());
    EXPECT_EQ(noNote->note(), "");
}

}  // namespace
}  // namespace ulvox::arrival_check_in_cases
