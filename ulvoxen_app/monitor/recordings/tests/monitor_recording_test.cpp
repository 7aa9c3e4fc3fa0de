// The recording record: construction checks, its JSON text of every
// version, the canonical creation time and state changes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/monitor/recordings/tests/recording_test_values.h"
#include "ulvoxen_app/monitor/recordings/monitor_recording.h"

namespace ulvox {
namespace {

// Checks a value type built from a plain Fields struct: the tests start from the small valid set
// in base(), change a few fields and look at the result. The encoding table runs its texts in both
// directions, while the decoding table adds texts that must give an empty optional instead of an
// exception. The construction table feeds in broken fields and expects an error with an exact
// message. Later tests derive new records with withState and compare them with the record they
// came from, which stays usable.
constexpr const char* kId = "AAAAAAAAAAAAAAAAAAAAAAAA";


// No reservation, closed size, kind or proof is set, so this record encodes as version 1. The time
// counts microseconds since 1970: 1'714'557'600 seconds is 2024-05-01T10:00:00Z, the time in the
// expected texts.
MonitorRecording::Fields base() {
    return {.id = kId, .account = "me", .peer = "monitor", .createdAt = test::recordingTime(1'714'557'600'000'000)};
}

TEST(MonitorRecordingTest, EncodesEachVersionWithItsKeysInOrder) {
    struct Case {
        const char* name;
        MonitorRecording::Fields fields;
        std::string text;
    };
    auto reserved = base();
    reserved.reservedBytes = 5000;
    // Copied only after the reservation is set, so this record holds both 5000 reserved and 1000
    // closed bytes.
    auto partial = reserved;
    partial.closedBytes = 1000;
    auto video = base();
    video.kind = MonitorRecordingKind::audioVideo;
    // Needed for the kind set above: a video record without a reservation is refused at
    // construction. The ready state likewise needs bytes, durationMs and sha256 together.
    video.reservedBytes = 5000;
    video.state = MonitorRecordingState::ready;
    video.bytes = 4000;
    video.durationMs = 12;
    video.sha256 = test::kRecordingDigest;
    auto micro = base();
    // 250 microseconds past the whole second, which a text in milliseconds would lose. The
    // expected text therefore has six digits, .000250Z, where the other cases have three, .000Z.
    micro.createdAt = test::recordingTime(1'714'557'600'000'250);
    const std::string head = R"("id":"AAAAAAAAAAAAAAAAAAAAAAAA","account":"me","peer":"monitor",)";
    // The version follows from the fields that are set: none of the optional ones gives 1,
    // reservedBytes gives 2, closedBytes gives 3 and the audioVideo kind gives 4. Unset fields
    // leave no key behind, and the kind is written only in the version 4 text.
    const std::vector<Case> cases = {
        {"plain audio", base(), R"({"version":1,)" + head + R"("createdAt":"2024-05-01T10:00:00.000Z","state":"pending"})"},
        {"reserved", reserved,
         R"({"version":2,)" + head + R"("createdAt":"2024-05-01T10:00:00.000Z","state":"pending","reservedBytes":5000})"},
        {"closed partial", partial,
         R"({"version":3,)" + head +
             R"("createdAt":"2024-05-01T10:00:00.000Z","state":"pending","reservedBytes":5000,"closedBytes":1000})"},
        {"video", video,
         R"({"version":4,)" + head +
             R"("createdAt":"2024-05-01T10:00:00.000Z","state":"ready","kind":"audioVideo","reservedBytes":5000,)"
             R"("bytes":4000,"durationMs":12,"sha256":")" + test::kRecordingDigest + R"("})"},
        {"microseconds", micro,
         R"({"version":1,)" + head + R"("createdAt":"2024-05-01T10:00:00.000250Z","state":"pending"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const MonitorRecording record(c.fields);
        EXPECT_EQ(record.encode(), c.text);
        const auto decoded = MonitorRecording::decode(c.text);
        // An assertion that ends the test, because the next line dereferences the optional.
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(*decoded, record);
    }
}

TEST(MonitorRecordingTest, DecodesOnlyValidTextsOfAKnownVersion) {
    const std::string head = R"("id":"AAAAAAAAAAAAAAAAAAAAAAAA","account":"me","peer":"monitor",)";
    const std::string created = R"("createdAt":"2024-05-01T10:00:00.000Z",)";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // Key order is free when reading, but the form of the time is not: 12:00:00.000+02:00 is the
    // same instant as 10:00:00.000Z and is still refused, as are a missing fraction and a written
    // .000000. Each version also fixes its set of keys: version 2 needs reservedBytes and takes no
    // closedBytes, version 3 needs closedBytes but can do without a reservation.
    const std::vector<Case> cases = {
        {"keys in another order", R"({"id":"AAAAAAAAAAAAAAAAAAAAAAAA","version":1,"account":"me","peer":"monitor",)" +
                                      created + R"("state":"pending"})",
         true},
        {"time without fraction",
         R"({"version":1,)" + head + R"("createdAt":"2024-05-01T10:00:00Z","state":"pending"})", false},
        {"time with an offset",
         R"({"version":1,)" + head + R"("createdAt":"2024-05-01T12:00:00.000+02:00","state":"pending"})", false},
        {"time with zero microseconds written",
         R"({"version":1,)" + head + R"("createdAt":"2024-05-01T10:00:00.000000Z","state":"pending"})", false},
        {"extra key", R"({"version":1,)" + head + created + R"("state":"pending","note":1})", false},
        {"version 2 with kind",
         R"({"version":2,)" + head + created + R"("state":"pending","kind":"audio","reservedBytes":5})", false},
        {"version 4 without kind", R"({"version":4,)" + head + created + R"("state":"pending","reservedBytes":5})",
         false},
        {"version 4 audio", R"({"version":4,)" + head + created + R"("state":"pending","kind":"audio","reservedBytes":5})",
         true},
        {"version 4 unknown kind",
         R"({"version":4,)" + head + created + R"("state":"pending","kind":"film","reservedBytes":5})", false},
        {"version 1 with reservation", R"({"version":1,)" + head + created + R"("state":"pending","reservedBytes":5})",
         false},
        {"version 2 without reservation", R"({"version":2,)" + head + created + R"("state":"pending"})", false},
        {"version 2 with closed partial",
         R"({"version":2,)" + head + created + R"("state":"pending","reservedBytes":5,"closedBytes":1})", false},
        {"version 3 without closed partial", R"({"version":3,)" + head + created + R"("state":"pending"})", false},
        {"version 3 without reservation", R"({"version":3,)" + head + created + R"("state":"pending","closedBytes":0})",
         true},
        {"version 5", R"({"version":5,)" + head + created + R"("state":"pending"})", false},
        {"version as text", R"({"version":"1",)" + head + created + R"("state":"pending"})", false},
        {"reservation as real", R"({"version":2,)" + head + created + R"("state":"pending","reservedBytes":5.0})",
         false},
        {"unknown state", R"({"version":1,)" + head + created + R"("state":"lost"})", false},
        {"bad id", R"({"version":1,"id":"short","account":"me","peer":"monitor",)" + created + R"("state":"pending"})",
         false},
        {"ready without proof", R"({"version":1,)" + head + created + R"("state":"ready"})", false},
        {"upper-case digest",
         R"({"version":1,)" + head + created + R"("state":"ready","bytes":1,"durationMs":1,"sha256":")" +
             std::string(64, 'A') + R"("})",
         false},
        {"a list", "[1]", false},
        {"not JSON", "{", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused text must come back as an empty optional. An exception from decode would fail
        // the test even for an invalid case.
        EXPECT_EQ(MonitorRecording::decode(c.text).has_value(), c.valid);
    }
}

TEST(MonitorRecordingTest, ConstructionRefusesEachBrokenInvariant) {
    struct Case {
        const char* name;
        MonitorRecording::Fields fields;
        const char* message;
    };
    // Builds a new base() for each call, so a change made for one case can't leak into the next.
    auto f = [](auto change) {
        auto fields = base();
        change(fields);
        return fields;
    };
    using F = MonitorRecording::Fields;
    // The numbers sit one past their limits: 257 characters against 256, 2'000'000'001 bytes
    // against a budget of 2'000'000'000, and a partial of 11 against a reservation of 10. Each
    // case breaks one rule, so the exact message shows which check refused it.
    const std::vector<Case> cases = {
        {"empty account", f([](F& x) { x.account = ""; }), "Invalid local recording binding"},
        {"account of 257", f([](F& x) { x.account = std::string(257, 'a'); }), "Invalid local recording binding"},
        {"peer of 257", f([](F& x) { x.peer = std::string(257, 'p'); }), "Invalid local recording binding"},
        {"video without reservation", f([](F& x) { x.kind = MonitorRecordingKind::audioVideo; }),
         "Video recording requires a fresh reservation"},
        {"reservation of 0", f([](F& x) { x.reservedBytes = 0; }), "Invalid recording byte reservation"},
        {"reservation past the budget", f([](F& x) { x.reservedBytes = 2'000'000'001; }),
         "Invalid recording byte reservation"},
        {"negative partial", f([](F& x) { x.closedBytes = -1; }), "Invalid closed partial size"},
        {"partial past the reservation", f([](F& x) {
             x.reservedBytes = 10;
             x.closedBytes = 11;
         }),
         "Invalid closed partial size"},
        {"proof in part", f([](F& x) { x.bytes = 5; }), "Invalid closed recording metadata"},
        {"ready without proof", f([](F& x) { x.state = MonitorRecordingState::ready; }),
         "Closed recording metadata required"},
        {"pending with proof", f([](F& x) {
             // The state is still pending from base(), and the proof is complete on purpose. With
             // bytes alone the "proof in part" message would come instead.
             x.bytes = 5;
             x.durationMs = 1;
             x.sha256 = test::kRecordingDigest;
         }),
         "Pending recording has no closed-file proof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<ArgumentError>([&] { MonitorRecording{c.fields}; }, c.message);
    }
    // A malformed id raises FormatError, not ArgumentError, so it can't share the loop above.
    test::expectError<FormatError>([&] { MonitorRecording(f([](F& x) { x.id = "not-an-id"; })); },
                                   "Invalid inventory ID");
    // The longest account allowed. Together with the 257 case it pins the limit from both sides.
    EXPECT_NO_THROW(MonitorRecording(f([](F& x) { x.account = std::string(256, 'a'); })));
    // A deleting record may carry its proof or not.
    EXPECT_NO_THROW(MonitorRecording(f([](F& x) { x.state = MonitorRecordingState::deleting; })));
    EXPECT_NO_THROW(MonitorRecording(f([](F& x) {
        x.state = MonitorRecordingState::deleting;
        x.bytes = 5;
        x.durationMs = 1;
        x.sha256 = test::kRecordingDigest;
    })));
}

TEST(MonitorRecordingTest, CompletionMustAgreeWithTheClosedPartial) {
    auto fields = base();
    fields.reservedBytes = 5000;
    fields.closedBytes = 1000;
    // The closed size of 1000 fixes the length that a later proof must state: 999 is refused below
    // although it fits the reservation of 5000, and 1000 is accepted.
    const MonitorRecording pending(fields);
    test::expectError<ArgumentError>(
        [&] {
            pending.withState(MonitorRecordingState::ready, {.bytes = 999, .durationMs = 10, .sha256 = test::kRecordingDigest});
        },
        "Invalid closed partial size");
    const auto ready =
        pending.withState(MonitorRecordingState::ready, {.bytes = 1000, .durationMs = 10, .sha256 = test::kRecordingDigest});
    EXPECT_EQ(ready.bytes(), 1000);
    // State and proof are not part of the purpose, so a completed record still matches its pending
    // one.
    EXPECT_TRUE(ready.samePurpose(pending));
    EXPECT_EQ(ready.budgetCost(), 1000);
    // The closed size counts as soon as it is known: this pending record costs 1000, not its
    // reservation of 5000.
    EXPECT_EQ(pending.budgetCost(), 1000);
    // A value is replaced, never removed.
    const auto deleting = ready.withState(MonitorRecordingState::deleting);
    // withState was called without a proof here, and the digest of the ready record is carried
    // over.
    EXPECT_EQ(deleting.sha256(), test::kRecordingDigest);
}

TEST(MonitorRecordingTest, PurposeIsTheImmutableBinding) {
    const MonitorRecording record(base());
    auto other = base();
    other.peer = "another";
    EXPECT_FALSE(record.samePurpose(MonitorRecording(other)));
    other = base();
    // One microsecond later is already another purpose, so the comparison must not be cut to
    // milliseconds.
    other.createdAt = test::recordingTime(1'714'557'600'000'001);
    EXPECT_FALSE(record.samePurpose(MonitorRecording(other)));
    other = base();
    // base() has no reservation, so this compares an absent one with a reservation of 1 byte.
    other.reservedBytes = 1;
    EXPECT_FALSE(record.samePurpose(MonitorRecording(other)));
    EXPECT_TRUE(record.samePurpose(record.withState(MonitorRecordingState::deleting)));
}

// Rounding is a floor, not the truncation of integer division. 1'999 microseconds give 1, but -1
// gives -1 where -1 / 1000 would give 0, and -1'001 gives -2. An exact -1'000 stays -1.
TEST(MonitorRecordingTest, MillisecondsRoundTowardThePast) {
    EXPECT_EQ(monitorRecordingMilliseconds(test::recordingTime(1'999)), 1);
    EXPECT_EQ(monitorRecordingMilliseconds(test::recordingTime(-1)), -1);
    EXPECT_EQ(monitorRecordingMilliseconds(test::recordingTime(-1'000)), -1);
    EXPECT_EQ(monitorRecordingMilliseconds(test::recordingTime(-1'001)), -2);
}

}  // namespace
}  // namespace ulvox
