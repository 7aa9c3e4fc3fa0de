// The pending SOS record: its refusals, its JSON form and the lenient
// reading of its failed flag.
#include <gtest/gtest.h>

#include "test_support/text_and_values.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/safety/sos/pending_sos.h"
#include "ulvoxen_app/safety/sos/tests/sos_refusal_table.h"

namespace ulvox {
namespace {

using namespace test::sos_records;
using test::repeat;

// The message for faults of content. A required text of the wrong kind gives a message that names
// the expected and the found kind instead.
constexpr const char* kInvalid = "Invalid SOS work";

TEST(PendingSosTest, RefusesEveryBrokenField) {
    const Value contact = contactJob("bo").toJson();
    // Each row breaks one field of a record that is otherwise valid, mostly by a single step past
    // a limit. 11,999 letters and two quotes make 12,001 bytes; 6,000 quote characters escape to
    // 12,000 and reach 12,002 with the enclosing pair. The id with a dot is 24 characters long,
    // like the ids in use, so its dot is the fault. A missing target gives the content message,
    // unlike a missing text.
    const std::vector<Refusal> table = {
        {"not a map", [](Value& value) { value = Value(ValueList{}); }, "Expected map, got list", Kind::type},
        {"id missing", eraseKey("id"), "Expected text, got null", Kind::type},
        {"text a number", setKey("text", Value(3)), "Expected text, got integer", Kind::type},
        {"author name missing", eraseKey("authorName"), "Expected text, got null", Kind::type},
        {"created a list", setKey("created", Value(ValueList{})), "Expected text, got list", Kind::type},
        {"id of 23 characters", setKey("id", Value(std::string(23, 'a'))), kInvalid},
        {"id with a dot", setKey("id", Value(std::string(23, 'a') + ".")), kInvalid},
        {"target missing", eraseKey("target"), kInvalid},
        {"target with an empty id", inKey("target", setKey("id", Value(""))), kInvalid},
        {"target with a negative epoch", inKey("target", setKey("epoch", Value(-1))), kInvalid},
        {"author name of 257 characters", setKey("authorName", Value(repeat("a", 257))), kInvalid},
        {"blank text", setKey("text", Value(" \n\u00a0")), kInvalid},
        {"text of 11999 bytes and its quotes", setKey("text", Value(repeat("a", 11'999))), kInvalid},
        {"text whose escapes pass 12000 bytes", setKey("text", Value(repeat("\"", 6'000))), kInvalid},
        {"created not a time", setKey("created", Value("yesterday")), kInvalid},
        {"location not a location", setKey("location", Value("48.8,2.2")), kInvalid},
        {"location null", setKey("location", Value()), kInvalid},
        {"location out of range", inKey("location", setKey("latitudeE7", Value(900'000'001))), kInvalid},
    };
    expectRefusals<PendingSos>(contact, table);

    const Value group = groupJob("hikers").toJson();
    // 1,024 letters of two bytes and one of a single byte make 2,049 bytes. That is far below the
    // 12,000 bytes of JSON, so the refusal comes from the group limit.
    expectRefusals<PendingSos>(
        group, {{"group text of 2049 bytes", setKey("text", Value(repeat("é", 1024) + "a")), kInvalid}});
}

// Uses the largest accepted values next to those refused above, so a limit that moves by one in
// either direction breaks one of the two tests.
TEST(PendingSosTest, AcceptsTheLimits) {
    auto contact = contactJob("bo");
    contact.text = repeat("a", 11'998);  // 12000 bytes with its quotes
    contact.authorName = repeat("a", 256);
    EXPECT_EQ(readBack(contact), contact);
    contact.text = repeat("\"", 5'999);  // 11998 bytes escaped, 12000 with quotes
    EXPECT_EQ(readBack(contact), contact);

    auto group = groupJob("hikers");
    group.text = repeat("é", 1024);  // 2048 bytes
    EXPECT_EQ(readBack(group), group);
    // A contact's text is bounded by its JSON size only.
    contact.text = repeat("é", 3000);
    // 3,000 letters of two bytes take 6,002 bytes with quotes: beyond the 2,048 of a group text
    // and still within the JSON limit.
    EXPECT_EQ(readBack(contact), contact);
}

TEST(PendingSosTest, WritesItsKeysInOrderAndReadsThemBack) {
    auto work = groupJob("hikers");
    work.failed = true;
    // Comparing the whole text fixes the order of the keys as well as their values. The second
    // record below shows that an absent location and a false failed flag leave no key behind.
    EXPECT_EQ(toJsonText(work.toJson()),
              "{\"id\":\"hikers000000000000000000\",\"target\":{\"id\":\"hikers\",\"name\":\"Hikers\",\"epoch\":3},"
              "\"text\":\"Fell on the trail, ankle broken\",\"created\":\"2026-12-29T10:00:00.000Z\","
              "\"authorName\":\"Ana\",\"location\":{\"latitudeE7\":485840000,\"longitudeE7\":22945000,"
              "\"accuracyMeters\":12},\"failed\":true}");
    EXPECT_EQ(readBack(work), work);

    auto plain = contactJob("bo");
    plain.location.reset();
    // 250 microseconds do not fit in whole milliseconds, so the time is written with six fraction
    // digits instead of the three seen above.
    plain.created = at(std::chrono::microseconds(250));
    EXPECT_EQ(toJsonText(plain.toJson()),
              "{\"id\":\"bo0000000000000000000000\",\"target\":{\"id\":\"bo\",\"name\":\"Bo\"},"
              "\"text\":\"Fell on the trail, ankle broken\",\"created\":\"2026-12-29T10:00:00.000250Z\","
              "\"authorName\":\"Ana\"}");
    EXPECT_EQ(readBack(plain), plain);
}

TEST(PendingSosTest, ReadsAnyIsoTimeAndOnlyTrueAsFailed) {
    Value value = contactJob("bo").toJson();
    mapOf(value).set(Value("created"), Value("2026-12-29T11:00:00+01:00"));
    // 11:00 at an offset of one hour is 10:00 UTC, the time the test records use by default.
    EXPECT_EQ(PendingSos::parse(value).created, at());
    // Whatever form a time was read from, it is written in the one form and
    // reads back as the same time.
    for (const char* time : {"20261229T100000Z", "2026-12-29 10:00:00,000250", "+012026-12-29T10:00:00Z",
                             "-000001-01-01T00:00:00Z", "0000-02-29T23:59:59.9999999Z"}) {
        SCOPED_TRACE(time);
        mapOf(value).set(Value("created"), Value(time));
        // Declared outside the macro because a variable declared in its statement would be gone by
        // the next line.
        std::optional<PendingSos> read;
        ASSERT_NO_THROW(read = PendingSos::parse(value));
        EXPECT_EQ(readBack(*read), *read);
    }

    // A value other than the boolean true is read as not failed and does not make the record
    // invalid, even when it is a text or a number.
    for (const Value& flag : {Value("true"), Value(1), Value(false), Value()}) {
        SCOPED_TRACE(flag.debugString());
        mapOf(value).set(Value("failed"), flag);
        EXPECT_FALSE(PendingSos::parse(value).failed);
    }
    // Replaces the null left by the last pass of the loop.
    mapOf(value).set(Value("failed"), Value(true));
    EXPECT_TRUE(PendingSos::parse(value).failed);
}

}  // namespace
}  // namespace ulvox
