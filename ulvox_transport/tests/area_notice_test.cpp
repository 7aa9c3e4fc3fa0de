// The readers of notice contents, withdrawals and notice bodies, the digest
// that ties a withdrawal to its notice, and the stored form of a record.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/tests/area_notice_test_support.h"

namespace ulvox {
namespace {

// Each element is taken as a Value so that a case can put a wrong type in one position, such as a
// number for the title. The leading 1 and 0 are fixed here; cases about the format or the number
// of elements call test::list themselves.
Value noticeContentList(Value title, Value text, Value days, Value category, Value urgent) {
    return test::list({1, 0, std::move(title), std::move(text), std::move(days), std::move(category), std::move(urgent)});
}

TEST(AreaNoticeContentTest, ReadsOnlyWellFormedContents) {
    struct Case {
        const char* name;
        Value wire;
        bool accepted;
    };
    // Two halves give 500 one-byte characters, which leaves 12 bytes of the 512 for the rest of
    // the list. With 13 more characters the title and text come to 513 bytes and exceed the limit
    // before anything else is counted.
    const auto half = test::repeat("a", 250);
    // Lifetimes of 1, 3 and 7 days pass and 2 does not. A category may be null or a positive
    // number, even an unknown one such as 7, while 0 and -1 are refused. Types are not converted:
    // the text "2" is no category and the number 1 is no urgent flag.
    const Case cases[] = {
        {"plain", noticeContentList("Title", "Text", 3, 2, false), true},
        {"no category", noticeContentList("Title", "Text", 1, Value(), true), true},
        // 500 code units fit the 512 bytes of the encoded list just so.
        {"500 code units together", noticeContentList(half, half, 7, Value(), false), true},
        {"513 code units together", noticeContentList(half + test::repeat("b", 13), half, 7, Value(), false), false},
        {"blank title", noticeContentList("   ", "Text", 1, Value(), false), false},
        {"empty text", noticeContentList("Title", "", 1, Value(), false), false},
        {"category 0", noticeContentList("Title", "Text", 1, 0, false), false},
        {"category -1", noticeContentList("Title", "Text", 1, -1, false), false},
        {"unknown category 7", noticeContentList("Title", "Text", 1, 7, false), true},
        {"two days", noticeContentList("Title", "Text", 2, Value(), false), false},
        {"urgent as a number", noticeContentList("Title", "Text", 1, Value(), 1), false},
        {"title not text", noticeContentList(5, "Text", 1, Value(), false), false},
        {"category as text", noticeContentList("Title", "Text", 1, "2", false), false},
        {"a withdrawal's format", test::list({1, 1, "Title", "Text", 1, Value(), false}), false},
        {"six elements", test::list({1, 0, "Title", "Text", 1, Value()}), false},
        {"not a list", Value("Title"), false},
        // Four-byte code points: 126 of them are 252 units, within the unit
        // limit, but 504 bytes, beyond the 512 bytes of the encoded list.
        {"too large encoded", noticeContentList(test::repeat("\xF0\x9F\x98\x80", 126), "Text", 1, Value(), false),
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto content = AreaNoticeContent::tryParse(c.wire);
        EXPECT_EQ(content.has_value(), c.accepted);
        // The check above does not stop the test on a mismatch, so the content needs this guard.
        // The round trip must give back the list unchanged: category 7 has to be written as 7
        // again, although category() reads it as none.
        if (content) {
            EXPECT_EQ(content->toWire(), c.wire);
        }
    }
}

TEST(AreaNoticeContentTest, ComposeTrimsAndCategoriesBeyondTheKnownReadAsNone) {
    // compose takes the text before the title, while the wire list holds the title first. Both are
    // trimmed, including the line break after Music.
    const auto composed =
        AreaNoticeContent::compose(NoticeCategory::event, NoticeLifetime::sevenDays, "  Music \n", "  Fair ", true);
    ASSERT_TRUE(composed);
    EXPECT_EQ(composed->title, "Fair");
    EXPECT_EQ(composed->text, "Music");
    EXPECT_EQ(composed->category(), NoticeCategory::event);
    // The lifetime is written as its number of days, 7, and the event category as 4.
    EXPECT_EQ(composed->toWire(), noticeContentList("Fair", "Music", 7, 4, true));
    // The blank argument is the title; trimmed, nothing remains of it, and compose returns an
    // empty optional instead of throwing.
    EXPECT_FALSE(AreaNoticeContent::compose(std::nullopt, NoticeLifetime::oneDay, "text", " \t ", false));

    const auto unknown = AreaNoticeContent::tryParse(noticeContentList("T", "X", 1, 7, false));
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->category(), std::nullopt);
}

TEST(AreaNoticeWithdrawalTest, DigestsAreSixtyFourLowerCaseHexDigits) {
    const auto digest = test::repeat("ab", 32);
    EXPECT_EQ(AreaNoticeWithdrawal::tryParse(test::list({1, 1, digest})), AreaNoticeWithdrawal{digest});
    EXPECT_EQ(AreaNoticeWithdrawal::forBody(digest).toWire(), test::list({1, 1, digest}));
    const auto upper = test::repeat("AB", 32);
    EXPECT_FALSE(AreaNoticeWithdrawal::tryParse(test::list({1, 1, upper})));
    // The two ways in fail differently: tryParse returns an empty optional for a bad digest, while
    // forBody throws ArgumentError. The next call has 65 valid digits, so there the length alone
    // is wrong.
    test::expectError<ArgumentError>([&] { AreaNoticeWithdrawal::forBody(upper); }, "Invalid notice digest");
    test::expectError<ArgumentError>([&] { AreaNoticeWithdrawal::forBody(digest + "0"); }, "Invalid notice digest");
    // The digest is valid in both lists. The first is refused for the 0 in second place, which
    // marks a notice's content, the second for its fourth element.
    EXPECT_FALSE(AreaNoticeWithdrawal::tryParse(test::list({1, 0, digest})));
    EXPECT_FALSE(AreaNoticeWithdrawal::tryParse(test::list({1, 1, digest, 1})));
}

TEST(AreaNoticeEnvelopeTest, ReadsNoticesAndWithdrawalsAndNothingElse) {
    const auto author = test::noticeTestIdentity(1);
    const auto id = test::noticeTestId(1);
    const auto ref = test::noticeTestId(2);
    const auto digest = test::repeat("0f", 32);
    // A fresh valid body is built on every call and then changed, so a refused case differs from
    // an accepted body just by its change, and no change reaches another case.
    const auto notice = [&](std::function<void(ValueMap&)> change) {
        auto body = test::noticeTestBody(*author, id);
        change(body);
        return body;
    };
    const auto withdrawal = [&](std::function<void(ValueMap&)> change) {
        // id names the withdrawal and ref the notice it takes back; they must differ, since a
        // withdrawal that refers to its own id is refused.
        auto body = test::noticeTestWithdrawalBody(*author, id, ref, digest);
        change(body);
        return body;
    };
    struct Case {
        const char* name;
        ValueMap body;
        const char* shape;  // "notice", "withdrawal" or nullptr for none
    };
    // The refused lifetime of 172,800,000 ms is two days of 86,400,000 ms. An update that is null
    // counts as absent, so that body still reads as a notice.
    const Case cases[] = {
        {"a notice", notice([](ValueMap&) {}), "notice"},
        {"a withdrawal", withdrawal([](ValueMap&) {}), "withdrawal"},
        {"another kind", notice([](ValueMap& b) { b.set("kind", "public"); }), nullptr},
        {"an id of 23 characters", notice([](ValueMap& b) { b.set("id", std::string(23, 'a')); }), nullptr},
        {"reach 3", notice([](ValueMap& b) { b.set("reach", 3); }), nullptr},
        {"two days", notice([](ValueMap& b) { b.set("lifetimeMs", 172'800'000); }), nullptr},
        {"content of seven days in a one-day body",
         notice([](ValueMap& b) {
             // Seven days and one day are both valid lifetimes; the refusal comes from the content
             // and the body disagreeing. A change to one of them needs the same change to the
             // other.
             b.set("notice", test::noticeTestContent(NoticeLifetime::sevenDays).toWire());
             b.set("lifetimeMs", 86'400'000);
         }),
         nullptr},
        {"a notice with an update", notice([&](ValueMap& b) { b.set("update", ValueMap{{"ref", ref}}); }), nullptr},
        {"a notice with a null update", notice([](ValueMap& b) { b.set("update", Value()); }), "notice"},
        {"a profile with a fourth key",
         notice([](ValueMap& b) {
             // The profile is copied out, so the changed copy has to be set back into the body to
             // take effect.
             auto profile = *b.get("profile").map();
             profile.set("age", 30);
             b.set("profile", profile);
         }),
         nullptr},
        {"an identity with a third key",
         notice([&](ValueMap& b) {
             auto profile = *b.get("profile").map();
             auto keys = author->publicKeys();
             keys.set("extra", "x");
             profile.set("identity", keys);
             b.set("profile", profile);
         }),
         nullptr},
        {"a withdrawal whose update has a second key",
         withdrawal([&](ValueMap& b) { b.set("update", ValueMap{{"ref", ref}, {"status", "info"}}); }), nullptr},
        {"a withdrawal of itself", withdrawal([&](ValueMap& b) { b.set("update", ValueMap{{"ref", id}}); }),
         nullptr},
        {"a withdrawal without update", withdrawal([](ValueMap& b) { b.erase("update"); }), nullptr},
        {"a withdrawal of a malformed id", withdrawal([](ValueMap& b) { b.set("update", ValueMap{{"ref", "x"}}); }),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto envelope = AreaNoticeEnvelope::tryParse(c.body);
        if (c.shape == nullptr) {
            EXPECT_FALSE(envelope);
            continue;
        }
        // ASSERT leaves the test here, since the lines below dereference the envelope.
        ASSERT_TRUE(envelope);
        EXPECT_EQ(envelope->id, id);
        EXPECT_EQ(envelope->lifetime, NoticeLifetime::threeDays);
        // Made a std::string so that the characters are compared and not two pointers.
        EXPECT_EQ(envelope->isWithdrawal(), std::string(c.shape) == "withdrawal");
        // A withdrawal carries no content, so code must ask isWithdrawal() before it reads
        // content.
        EXPECT_EQ(envelope->content.has_value(), !envelope->isWithdrawal());
        if (envelope->isWithdrawal()) {
            EXPECT_EQ(envelope->reference, ref);
            EXPECT_EQ(envelope->withdrawal->digest, digest);
        }
    }
}

TEST(AreaNoticeRecordTest, DigestCoversTheSignedBodyAndTheStoredFormNamesItsParts) {
    const auto author = test::noticeTestIdentity(1);
    const auto frame = test::noticeTestFrame(*author, test::noticeTestBody(*author, test::noticeTestId(1)));
    // Same author, id and lifetime as the first frame, with just the title changed, so a different
    // digest shows that the content counts and not the id alone.
    const auto other = test::noticeTestFrame(
        *author, test::noticeTestBody(*author, test::noticeTestId(1), test::noticeTestContent(NoticeLifetime::threeDays,
                                                                                              "Found cat")));
    const auto digest = areaNoticeDigest(frame);
    EXPECT_EQ(digest.size(), 64u);
    EXPECT_EQ(areaNoticeDigest(frame), digest);
    EXPECT_NE(areaNoticeDigest(other), digest);
    test::expectError<FormatError>([] { areaNoticeDigest(ValueMap{}); }, "Notice frame without canonical body");

    const auto envelope = *AreaNoticeEnvelope::tryParse(MeshWire::body(frame));
    const ProtocolTime at = ProtocolTime{} + std::chrono::milliseconds(1'700'000'000'000);
    // The fourth and fifth values are the time of receipt and the expiry; one hour adds 3,600,000
    // ms, which gives the 1,700,003,600,000 expected below.
    AreaNoticeRecord record{frame, envelope, PeerProfile::fromJson(test::noticeTestProfile(*author)), at,
                            at + std::chrono::hours(1), std::nullopt};
    const auto stored = parseJson(record.encode());
    ASSERT_TRUE(stored.map());
    EXPECT_EQ(stored.map()->get("type"), Value("frame"));
    EXPECT_EQ(stored.map()->get("received"), Value(1'700'000'000'000));
    EXPECT_EQ(stored.map()->get("expires"), Value(1'700'003'600'000));
    // With no prepared frame the key is left out, not stored as null.
    EXPECT_FALSE(stored.map()->contains("prepared"));
    record.prepared = other;
    EXPECT_TRUE(parseJson(record.encode()).map()->contains("prepared"));
    EXPECT_TRUE(record.notice().own);
}

}  // namespace
}  // namespace ulvox
