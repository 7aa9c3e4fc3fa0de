// The social profile's editing sheets apart from their views: the about and
// avatar input rules on each edit (as tables), which visibilities a field
// offers by age, contact restriction and public photo, the interests' order
// and the availability sheet's "today" rule on a day of 25 hours.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QString>
#include <QTimeZone>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/social/social_input_rules.h"
#include "ulvoxen_app/screens/social/social_profile_labels.h"
#include "ulvoxen_app/screens/social/social_profile_sheets.h"
#include "ulvoxen_app/screens/social/social_sheets_controller.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// Builds long inputs from one unit, such as 64 flags for the byte limit; zero times gives an empty
// text.
QString repeated(const QString& unit, int times) {
    QString text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// Each of the two code points takes a surrogate pair, so the flag is 4 code units in a QString.
// One flag therefore counts as 1 character, 8 bytes and 4 caret positions, and the table below
// relies on all three.
const QString kFlag = QString::fromUtf8("\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7");  // France: two code points, 8 bytes
const QString kGrin = QString::fromUtf8("\xF0\x9F\x98\x80");                  // 4 bytes, 2 code units

// One edit and its outcome. The avatar flag picks the formatter, the cursors count UTF-16 code
// units, and adjusted says whether the formatter must report that it changed the text.
struct RuleCase {
    const char* name;
    bool avatar;
    QString text;
    int cursor;
    bool composing;
    QString expected;
    int expectedCursor;
    bool adjusted;
};

TEST(SocialInputRules, EachEditFollowsTheFieldsRule) {
    // Characters and bytes are limited separately. 127 grins take 508 bytes, so "abcde" makes 513
    // and loses its "e" although only 132 characters are there; the caret goes from 259 to 258, as
    // a grin is 2 units. 139 letters and a flag are 140 characters but 143 units, and nothing is
    // cut. The avatar's 33 bytes are one "x" and 16 accents of 2 bytes each; as a single cluster
    // it cannot be shortened, so nothing is left.
    const std::vector<RuleCase> cases{
        {"two spaces between words", false, u"one  two"_s, 5, false, u"one two"_s, 4, true},
        {"a trailing space stays while typing", false, u"one "_s, 4, false, u"one "_s, 4, false},
        {"leading spaces go", false, u"  one"_s, 5, false, u"one"_s, 3, true},
        {"a caret after removed spaces moves back", false, u"ab  cd"_s, 4, false, u"ab cd"_s, 3, true},
        {"pasted line breaks join with one space", false, u"one\ntwo\r\nthree"_s, 14, false, u"one two three"_s, 13,
         true},
        {"the 141st character is cut, the caret at the end", false, repeated(u"x"_s, 141), 141, false,
         repeated(u"x"_s, 140), 140, true},
        {"no trailing space at 140 characters", false, repeated(u"x"_s, 140) + u" "_s, 141, false,
         repeated(u"x"_s, 140), 140, true},
        {"the 513th byte is cut with fewer characters", false, repeated(kGrin, 127) + u"abcde"_s, 259, false,
         repeated(kGrin, 127) + u"abcd"_s, 258, true},
        {"a flag is one character under the 140 limit", false, repeated(u"a"_s, 139) + kFlag, 143, false,
         repeated(u"a"_s, 139) + kFlag, 143, false},
        {"a flag past 140 characters is cut", false, repeated(u"a"_s, 140) + kFlag, 144, false, repeated(u"a"_s, 140),
         140, true},
        {"64 flags fill the 512 bytes", false, repeated(kFlag, 64), 256, false, repeated(kFlag, 64), 256, false},
        {"a 65th flag is past the bytes", false, repeated(kFlag, 65), 260, false, repeated(kFlag, 64), 256, true},
        {"a composition is left alone", false, u"one  two"_s, 5, true, u"one  two"_s, 5, false},
        {"no selection maps to the end", false, u"a  b"_s, -1, false, u"a b"_s, 3, true},
        {"ab leaves a", true, u"ab"_s, 2, false, u"a"_s, 1, true},
        {"one symbol stays", true, kFlag, 4, false, kFlag, 4, false},
        {"a 33-byte cluster leaves nothing", true, u"x"_s + repeated(QString(QChar(0x0301)), 16), 17, false, u""_s, 0,
         true},
        {"a composing symbol is left alone", true, u"ab"_s, 2, true, u"ab"_s, 2, false},
        {"spaces are no symbol", true, u"  "_s, 2, false, u""_s, 0, true},
    };
    for (const RuleCase& test : cases) {
        SCOPED_TRACE(test.name);
        bool adjusted = false;
        SocialEditValue value;
        value.text = test.text;
        value.selectionBase = test.cursor;
        value.selectionExtent = test.cursor;
        // The whole text is marked as being composed. In those rows the text must come back
        // untouched, double space and second letter included, because the input method is still
        // working on it.
        if (test.composing) {
            value.composingStart = 0;
            value.composingEnd = static_cast<int>(test.text.size());
        }
        // The flag is created anew for each row, so a report from one row cannot pass for
        // another's.
        const auto note = [&adjusted] { adjusted = true; };
        // The old value is empty in every row: the expected results follow from the new value
        // alone.
        const SocialEditValue result = test.avatar ? SocialAvatarInputFormatter(note).formatEditUpdate({}, value)
                                                   : SocialAboutInputFormatter(note).formatEditUpdate({}, value);
        EXPECT_EQ(result.text, test.expected);
        EXPECT_EQ(result.selectionBase, test.expectedCursor);
        // Base and extent were set to the same position, so the caret must stay a caret after the
        // mapping. In the row with -1 both land at the end of the shortened text.
        EXPECT_EQ(result.selectionExtent, test.expectedCursor);
        EXPECT_EQ(adjusted, test.adjusted);
        // A composing range holds offsets into the text as it was; once the text has changed they
        // would point at the wrong letters, so the range must be gone.
        if (test.adjusted) EXPECT_FALSE(result.composing());
    }
}

TEST(SocialInputRules, ASelectionMapsBothEndsAndTheCounterCountsClusters) {
    SocialEditValue value;
    value.text = u"a  b  c"_s;
    // The selection runs from just before "b" to the end. One space is removed before position 3
    // and two before position 7, so the ends become 2 and 5.
    value.selectionBase = 3;
    value.selectionExtent = 7;
    const SocialEditValue result = projectSocialEdit(value, socialAboutRule, {});
    EXPECT_EQ(result.text, u"a b c"_s);
    EXPECT_EQ(result.selectionBase, 2);
    EXPECT_EQ(result.selectionExtent, 5);

    SocialSheetsController sheets;
    sheets.setTexts(AppLocalizations::forLocaleName(u"en"));
    // The flag's 4 code units and 8 bytes count as one, the same way the limit of 140 counts.
    EXPECT_EQ(sheets.aboutCounter(kFlag), u"1/140"_s);
    EXPECT_EQ(sheets.aboutCounter(repeated(u"x"_s, 140)), u"140/140"_s);
    // "Apply" gives the kept text, without the typing space.
    EXPECT_EQ(sheets.aboutResult(u"one two "_s), u"one two"_s);
    // The avatar of an emptied field shows the nickname's first character.
    EXPECT_EQ(sheets.avatarSymbol(u"x"_s + repeated(QString(QChar(0x0301)), 16), u"Mira"_s), u"M"_s);
    // With neither a symbol nor a nickname there is no character to take, and the question mark
    // stands in.
    EXPECT_EQ(sheets.avatarSymbol(u""_s, u""_s), u"?"_s);
}

// The input for one field and the sheet it must give. The value for everyoneEnabled matters only
// where everyone is offered; in the other rows nothing compares it.
struct VisibilityCase {
    const char* name;
    SocialVisibilityInput input;
    ProfileVisibility marked;
    std::vector<ProfileVisibility> offered;
    bool ageNotice;
    SocialPhotoNotice photoNotice;
    bool everyoneEnabled;
};

// Keeps the options' order, so comparing with a row's list checks both which values are offered
// and how they are arranged.
std::vector<ProfileVisibility> valuesOf(const SocialVisibilityChoices& choices) {
    std::vector<ProfileVisibility> values;
    for (const SocialVisibilityOption& option : choices.options) values.push_back(option.value);
    return values;
}

TEST(SocialVisibilitySheet, OptionsFollowTheAgeTheRestrictionAndThePublicPhoto) {
    using V = ProfileVisibility;
    using F = SocialProfileField;
    const std::vector<V> all{V::everyone, V::contacts, V::nobody};
    const std::vector<V> closed{V::contacts, V::nobody};
    // The age rows ask for everyone with no restriction and no photo flags, so the years alone
    // decide their outcome.
    const auto age = [](std::optional<std::int64_t> years) {
        return SocialVisibilityInput{F::age, V::everyone, years, false, false, false, false};
    };
    // A stored choice of everyone is marked as contacts when it cannot apply. For the age that
    // means under 18 or unknown, and the notice appears only when a known age is the reason. The
    // two rows of the offered photo without restriction differ in one flag: without it everyone
    // stays in the list but is disabled, and the mark falls back to contacts.
    const std::vector<VisibilityCase> cases{
        {"age unknown", age(std::nullopt), V::contacts, closed, false, SocialPhotoNotice::none, true},
        {"age 15", age(15), V::contacts, closed, true, SocialPhotoNotice::none, true},
        {"age 16", age(16), V::contacts, closed, true, SocialPhotoNotice::none, true},
        {"age 17", age(17), V::contacts, closed, true, SocialPhotoNotice::none, true},
        {"age 18", age(18), V::everyone, all, false, SocialPhotoNotice::none, true},
        {"age 18 restricted",
         {F::age, V::everyone, 18, true, false, false, false},
         V::contacts,
         closed,
         false,
         SocialPhotoNotice::none,
         true},
        {"about for everyone",
         {F::about, V::everyone, std::nullopt, false, false, false, false},
         V::everyone,
         all,
         false,
         SocialPhotoNotice::none,
         true},
        {"about restricted",
         {F::about, V::everyone, 30, true, false, false, false},
         V::contacts,
         closed,
         false,
         SocialPhotoNotice::none,
         true},
        {"photo not offered",
         {F::photo, V::contacts, 30, false, false, false, false},
         V::contacts,
         closed,
         false,
         SocialPhotoNotice::privateHint,
         true},
        {"photo offered and allowed",
         {F::photo, V::everyone, 30, false, true, true, true},
         V::everyone,
         all,
         false,
         SocialPhotoNotice::publicNotice,
         true},
        {"photo offered, not allowed now",
         {F::photo, V::everyone, 30, false, false, true, true},
         V::contacts,
         all,
         false,
         SocialPhotoNotice::publicNotice,
         false},
        {"photo offered, restricted",
         {F::photo, V::everyone, 30, true, true, false, true},
         V::contacts,
         closed,
         false,
         SocialPhotoNotice::publicNotice,
         true},
        {"nobody stays nobody",
         {F::interests, V::nobody, 30, false, false, false, false},
         V::nobody,
         all,
         false,
         SocialPhotoNotice::none,
         true},
    };
    for (const VisibilityCase& test : cases) {
        SCOPED_TRACE(test.name);
        const SocialVisibilityChoices choices = socialVisibilityChoices(test.input);
        EXPECT_EQ(choices.marked, test.marked);
        EXPECT_EQ(valuesOf(choices), test.offered);
        EXPECT_EQ(choices.ageNotice, test.ageNotice);
        EXPECT_EQ(choices.photoNotice, test.photoNotice);
        int marks = 0;
        for (const SocialVisibilityOption& option : choices.options) {
            marks += option.marked ? 1 : 0;
            EXPECT_EQ(option.marked, option.value == test.marked);
            // An option can be listed and still not be selectable, which is why enabled is checked
            // apart from the list of values.
            if (option.value == V::everyone) EXPECT_EQ(option.enabled, test.everyoneEnabled);
        }
        // Together with the check in the loop this proves that exactly one option is marked and
        // that it is the expected one, which must therefore be among those offered.
        EXPECT_EQ(marks, 1);
    }
}

TEST(SocialVisibilitySheet, ThePhotoHintFollowsOnlyThePublicNotice) {
    SocialSheetsController sheets;
    sheets.setTexts(AppLocalizations::forLocaleName(u"en"));
    // The sheet takes fields and visibilities as plain integers, so the enumerations are passed by
    // their positions.
    const int photo = static_cast<int>(SocialProfileField::photo);
    const int everyone = static_cast<int>(ProfileVisibility::everyone);
    QVariantMap offered = sheets.visibilitySheet(photo, everyone, 30, false, true, u"Approved today"_s, true);
    EXPECT_EQ(offered.value(u"title"_s).toString(), u"Photo"_s);
    EXPECT_TRUE(offered.value(u"photoNotice"_s).toString().startsWith(QString::fromUtf8("With “Everyone”")));
    EXPECT_EQ(offered.value(u"photoHint"_s).toString(), u"Approved today"_s);
    // Only the last argument differs from the call before. The hint is handed over both times, but
    // without the public notice the sheet must drop it.
    QVariantMap closed = sheets.visibilitySheet(photo, everyone, 30, false, true, u"Approved today"_s, false);
    EXPECT_EQ(closed.value(u"photoNotice"_s).toString(),
              u"Your photo is sent only to authorized contacts who ask to see it."_s);
    EXPECT_EQ(closed.value(u"photoHint"_s).toString(), u""_s);
    // At 16 the stored choice of everyone is not offered: the list shrinks to the two closed
    // values and the notice gives the reason.
    const QVariantMap teen =
        sheets.visibilitySheet(static_cast<int>(SocialProfileField::age), everyone, 16, false, false, u""_s, false);
    EXPECT_EQ(teen.value(u"ageNotice"_s).toString(), u"Everyone is available from age 18."_s);
    EXPECT_EQ(teen.value(u"options"_s).toList().size(), 2);
    // Positions outside the enumerations give nothing.
    EXPECT_TRUE(sheets.visibilitySheet(9, everyone, 30, false, false, u""_s, false).isEmpty());
}

TEST(SocialInterestsSheet, TheChoiceKeepsTheOrderOfTheTicks) {
    using I = ProfileInterest;
    // The repeated travel is dropped at construction and the first one keeps its place.
    SocialInterestsDraft draft({I::travel, I::music, I::travel});
    EXPECT_EQ(draft.values(), (std::vector<I>{I::travel, I::music}));
    // Toggling adds at the end or removes. Music was already chosen, so it goes, and the other
    // three follow travel in the order they were ticked, not in the order of the enumeration.
    for (const I interest : {I::sport, I::conversation, I::music, I::hiking}) draft.toggle(interest);
    EXPECT_EQ(draft.values(), (std::vector<I>{I::travel, I::sport, I::conversation, I::hiking}));

    SocialSheetsController sheets;
    sheets.setTexts(AppLocalizations::forLocaleName(u"en"));
    QVariantList chosen;
    // The controller returns the new list instead of keeping it, so each result has to be passed
    // into the next call.
    for (const int interest : {5, 0, 9}) chosen = sheets.toggleInterest(chosen, interest);
    EXPECT_EQ(chosen, (QVariantList{5, 0, 9}));
    // The rows cover the whole catalogue in its fixed order, whatever was ticked first: 5 was
    // chosen before 0, yet row 0 comes first and is ticked, and row 1 is not.
    const QVariantList rows = sheets.interestRows(chosen);
    ASSERT_EQ(rows.size(), 11);
    EXPECT_EQ(rows.at(0).toMap().value(u"label"_s).toString(), u"Chatting"_s);
    EXPECT_TRUE(rows.at(0).toMap().value(u"ticked"_s).toBool());
    EXPECT_FALSE(rows.at(1).toMap().value(u"ticked"_s).toBool());
    EXPECT_EQ(rows.at(10).toMap().value(u"label"_s).toString(), u"Volunteering"_s);
}

// Berlin leaves summer time at 03:00 on 25 October 2026: that local day
// lasts 25 hours.
ProtocolTime utc(int year, int month, int day, int hour, int minute) {
    // The time is built in UTC, so the instant is the same whatever zone the test machine is set
    // to.
    const QDateTime time(QDate(year, month, day), QTime(hour, minute), QTimeZone::utc());
    return ProtocolTime(std::chrono::milliseconds(time.toMSecsSinceEpoch()));
}

TEST(SocialStatusSheet, TodayIsOfferedOnlyWhileMidnightIsADayAway) {
    // The zone is passed in explicitly instead of using the machine's. The check below stops the
    // test if the zone data is not available, since the times would mean nothing then.
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    using namespace std::chrono;
    // 00:30 local on the long day: midnight is 24 h 30 min away.
    EXPECT_EQ(socialTodayRemaining(utc(2026, 10, 24, 22, 30), berlin), microseconds(hours(24) + minutes(30)));
    // 22:30 UTC is 00:30 in Berlin, still at UTC+2. The next midnight is at UTC+1, so at 23:00 UTC
    // on the 25th, 24 and a half hours later and past the limit of one day.
    EXPECT_FALSE(socialTodaySupported(utc(2026, 10, 24, 22, 30), berlin));
    // 00:59 local: still more than a day away; 01:00 local: exactly a day.
    EXPECT_FALSE(socialTodaySupported(utc(2026, 10, 24, 22, 59), berlin));
    // From 23:00 UTC to the same hour on the 25th is exactly 24 hours, so the limit itself is
    // still allowed.
    EXPECT_TRUE(socialTodaySupported(utc(2026, 10, 24, 23, 0), berlin));
    // An ordinary evening: 22:00 local in winter, two hours left.
    EXPECT_EQ(socialTodayRemaining(utc(2026, 12, 30, 21, 0), berlin), microseconds(hours(2)));
    // Midnight itself starts a day of 24 hours.
    EXPECT_TRUE(socialTodaySupported(utc(2026, 12, 30, 23, 0), berlin));
}

TEST(SocialStatusSheet, ApplyBuildsTheDeadlineFromTheGivenClock) {
    using namespace std::chrono;
    const QTimeZone berlin("Europe/Berlin");
    ASSERT_TRUE(berlin.isValid());
    // The wall clock decides how long "today" lasts; here it is 22:00 in Berlin, which leaves two
    // hours. It is not const because the end of the test moves it under an open sheet.
    ProtocolTime wall = utc(2026, 12, 30, 21, 0);
    // The protocol clock is set years apart from the wall clock, so a deadline started from the
    // wrong one would fail the check on its start.
    const ProtocolTime start = utc(2030, 1, 1, 0, 0);
    // Both clocks are captured by reference and read through callbacks, so a sheet made earlier
    // sees a later change of the wall clock. The locals must outlive the sheet for that.
    const auto sheetAt = [&](ProfileAvailability availability) {
        return SocialStatusSheet(
            availability, [&] { return start; }, [&] { return wall; }, berlin);
    };
    // The deadline column is a length, not an instant; nullopt means that the draft must carry
    // none.
    struct Case {
        const char* name;
        ProfileAvailability availability;
        SocialStatusDuration duration;
        std::optional<microseconds> deadline;
    };
    // The two hours of "today" are the time to midnight on the wall clock. Without an availability
    // there is nothing to end, so the chosen duration is ignored there.
    const std::vector<Case> cases{
        {"one hour", ProfileAvailability::busy, SocialStatusDuration::hour, hours(1)},
        {"today until midnight", ProfileAvailability::available, SocialStatusDuration::today, hours(2)},
        {"until changed", ProfileAvailability::busy, SocialStatusDuration::untilChanged, std::nullopt},
        {"not specified has no deadline", ProfileAvailability::none, SocialStatusDuration::hour, std::nullopt},
        {"not specified with today", ProfileAvailability::none, SocialStatusDuration::today, std::nullopt},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        SocialStatusSheet sheet = sheetAt(test.availability);
        sheet.select(test.duration);
        const auto draft = sheet.apply();
        ASSERT_TRUE(draft.has_value());
        EXPECT_EQ(draft->availability, test.availability);
        // This has to stop the test on a mismatch, because the lines below read the deadline
        // without asking again.
        ASSERT_EQ(draft->deadline.has_value(), test.deadline.has_value());
        if (test.deadline) {
            EXPECT_EQ(draft->deadline->startsAt(), start);
            EXPECT_EQ(draft->deadline->maximum(), *test.deadline);
        }
    }

    SocialStatusSheet sheet = sheetAt(ProfileAvailability::available);
    // At 22:00 "today" is supported, so all three durations are there; a sheet without an
    // availability offers none.
    EXPECT_EQ(sheet.durations().size(), 3u);
    EXPECT_TRUE(sheetAt(ProfileAvailability::none).durations().empty());
    // The choice is valid when it is made and becomes too long only when the clock moves, so the
    // sheet has to check again on applying.
    sheet.select(SocialStatusDuration::today);
    // Applied at 00:30 of the long day, "today" is past 24 hours: the sheet
    // stays open on one hour, and no longer offers "today".
    wall = utc(2026, 10, 24, 22, 30);
    // The refused call returns no draft but also changes the selection, as the next two checks
    // show. The user sees the new duration before anything is applied.
    EXPECT_FALSE(sheet.apply().has_value());
    EXPECT_EQ(sheet.duration(), SocialStatusDuration::hour);
    EXPECT_EQ(sheet.durations(), (std::vector{SocialStatusDuration::hour, SocialStatusDuration::untilChanged}));
    // The second call goes through without another selection, with one hour instead of "today"; a
    // refusal does not block the sheet.
    const auto again = sheet.apply();
    ASSERT_TRUE(again.has_value());
    ASSERT_TRUE(again->deadline.has_value());
    EXPECT_EQ(again->deadline->maximum(), microseconds(hours(1)));
}

TEST(SocialProfileLabels, EveryValueHasItsCatalogueText) {
    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    const SocialProfileLabels labels = socialProfileLabels(texts);
    // These texts are compared word for word with the English catalogue, so rewording an entry
    // there has to be followed here.
    EXPECT_EQ(labels.save, u"Save"_s);
    EXPECT_EQ(labels.saving, QString::fromUtf8("Saving…"));
    EXPECT_EQ(labels.preview, u"What others see"_s);
    EXPECT_EQ(labels.optional, u"Optional profile"_s);
    EXPECT_EQ(labels.field(SocialProfileField::age), u"Age"_s);
    EXPECT_EQ(labels.availability(ProfileAvailability::none), u"Not specified"_s);
    EXPECT_EQ(labels.availability(ProfileAvailability::doNotDisturb), u"Do not disturb"_s);
    EXPECT_EQ(labels.visibility(ProfileVisibility::contacts), u"My contacts"_s);
    EXPECT_EQ(labels.colour(ProfileAvatarColor::violet), u"Violet"_s);
    EXPECT_EQ(labels.age(17), u"17 years old"_s);
    // The loops run over the lists of fields and interests, so a value added to a list without a
    // text of its own fails here if its label comes back empty.
    for (const SocialProfileField field : kSocialProfileFields) EXPECT_FALSE(labels.field(field).isEmpty());
    for (const ProfileInterest interest : kProfileInterests) EXPECT_FALSE(labels.interest(interest).isEmpty());
    // Another locale reads its own catalogue.
    const AppLocalizations german = AppLocalizations::forLocaleName(u"de");
    // Comparing with the English word shows that the German labels do not silently fall back to
    // English, without fixing the translation itself.
    EXPECT_NE(socialProfileLabels(german).field(SocialProfileField::interests), u"Interests"_s);
}

}  // namespace
}  // namespace ulvox
