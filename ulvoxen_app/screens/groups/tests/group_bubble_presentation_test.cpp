// What a group message bubble shows, from the stored message alone: the
// delivery footer among the members, the safety statement without its
// text, the SOS updates around the final time, the bold mentions at UTF-16
// offsets, when the translation slot applies, when stopping a transfer is
// offered, the actions sheet's entries and the information dialog's lines.
#include "ulvoxen_app/screens/groups/group_bubble_presentation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ulvoxen_app/screens/groups/tests/group_bubble_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"

namespace ulvox {
namespace {

using test::bubbleEntry;
using test::bubbleGroup;
using test::englishTexts;
using test::statusMap;

// Builds the inputs for a group whose only stored message is the one shown, and bubbleShown turns
// them into the presentation that the tests check. The mine flag is passed separately and is not
// derived from the stored author, so a test states both and some leave them apart on purpose.
// English and UTC keep time texts such as 12:00 PM the same on every machine. Switches for
// reactions, quoting, translation, mentions and announcements are left to the test that needs
// them.
GroupBubbleInputs bubbleInputsFor(GroupEntryMap message, bool mine = false) {
    GroupBubbleInputs inputs;
    inputs.message = message;
    // The message is part of the group's list too. The SOS test appends updates to this list,
    // because that is where a bubble finds them.
    inputs.groupMessages = {message};
    inputs.mine = mine;
    const Value* text = message->find("text");
    // A missing text key and a text value that isn't a string both end as an empty string, so the
    // pointer from find is tested before it is followed.
    inputs.text = QString::fromStdString(text != nullptr && text->text() ? *text->text() : std::string());
    inputs.author = QStringLiteral("Ben");
    inputs.locale = LocaleCode::parse(u"en");
    inputs.zone = QTimeZone::utc();
    return inputs;
}

GroupBubblePresentation bubbleShown(const GroupBubbleInputs& inputs) { return groupBubblePresentation(inputs, englishTexts()); }

TEST(GroupBubblePresentationTest, TheFooterCountsTheMembersReached) {
    const QString notSent = englishTexts().message_not_sent();
    // The fraction counts members at delivered or read, out of the members in the map. The word
    // names the state furthest behind: read, delivered and pending give 2/3 with Pending, and a
    // single failure among reads gives 2/3 with the not-sent text. With a readable attachment its
    // own map is used, so the photo case gives 1/2 although the post's map would give 2/2.
    struct Case {
        const char* name;
        bool mine;
        std::vector<std::pair<std::string, Value>> extra;
        QString status;
    } cases[] = {
        {"one pending", true, {{"status", statusMap({{"ben", "read"}, {"chiara", "delivered"}, {"dan", "pending"}})}},
         QStringLiteral("2/3 · Pending")},
        {"all read", true, {{"status", statusMap({{"ben", "read"}, {"chiara", "read"}, {"dan", "read"}})}},
         QStringLiteral("3/3 · Read")},
        {"one failed", true, {{"status", statusMap({{"ben", "failed"}, {"chiara", "read"}, {"dan", "read"}})}},
         QStringLiteral("2/3 · ") + notSent},
        {"delivered and read", true, {{"status", statusMap({{"ben", "delivered"}, {"chiara", "read"}})}},
         QStringLiteral("2/2 · Delivered")},
        {"an empty map shows only the time", true, {{"status", statusMap({})}}, QString()},
        {"no map at all", true, {}, QString()},
        {"another's message", false, {{"status", statusMap({{"ben", "read"}})}}, QString()},
        {"an attachment counts its own statuses", true,
         {{"attachment", test::photoAttachment()},
          {"attachmentStatus", statusMap({{"ben", "pending"}, {"chiara", "read"}})},
          {"status", statusMap({{"ben", "read"}, {"chiara", "read"}})}},
         QStringLiteral("1/2 · Pending")},
        {"a broken attachment counts the post's", true,
         {{"attachment", test::photoAttachment(2)},
          {"attachmentStatus", statusMap({{"ben", "pending"}})},
          {"status", statusMap({{"ben", "read"}})}},
         QStringLiteral("1/1 · Read")},
    };
    for (auto& c : cases) {
        // The entries are moved out of the case, which is why the loop takes it by non-const
        // reference. The time is 1781524800 seconds after the epoch, exactly noon UTC, which the
        // time check below relies on.
        const auto bubble = bubbleShown(bubbleInputsFor(bubbleEntry("m1", c.mine ? "olga" : "ben", 1781524800000, "Hi",
                                                        std::move(c.extra)),
                                            c.mine));
        EXPECT_EQ(bubble.statusText, c.status) << c.name;
        // The time-of-day form of every other list and bubble (a narrow
        // no-break space before the day period, as ICU writes it).
        EXPECT_EQ(bubble.timeText, QStringLiteral("12:00\u202fPM")) << c.name;
    }
}

TEST(GroupBubblePresentationTest, ASafetyStatementOfTheStandardTextShowsOnlyItsTitle) {
    // Whitespace around the standard sentence is ignored when deciding whether the body is
    // redundant, while one more sentence after it brings the whole text back. The last case
    // differs from the first only in the mine flag: the title stays and the delay note goes.
    struct Case {
        std::string text;
        bool mine;
        GroupBubbleBody body;
        bool note;
    } cases[] = {
        {"I\u2019m safe.", false, GroupBubbleBody::none, true},
        {"  I\u2019m safe. \n", false, GroupBubbleBody::none, true},
        {"I\u2019m safe. At the school.", false, GroupBubbleBody::text, true},
        {"I\u2019m safe.", true, GroupBubbleBody::none, false},
    };
    for (const auto& c : cases) {
        // The author stays ben even in the case with mine set, so the missing note there follows
        // from the flag and not from the stored author.
        const auto bubble = bubbleShown(bubbleInputsFor(bubbleEntry("m1", "ben", 0, c.text, {{"safety", Value(true)}}), c.mine));
        EXPECT_EQ(bubble.heading, GroupBubbleHeading::safety) << c.text;
        EXPECT_EQ(bubble.headingText, QStringLiteral("I\u2019m safe")) << c.text;
        EXPECT_EQ(bubble.body, c.body) << c.text;
        // The flag says that a note is expected, hence the negation against isEmpty.
        EXPECT_EQ(bubble.delayedNote.isEmpty(), !c.note) << c.text;
        EXPECT_FALSE(bubble.translatable);
    }
    // Safety and SOS at once: the SOS.
    const auto both = bubbleShown(bubbleInputsFor(bubbleEntry("m2", "ben", 0, "I\u2019m safe.",
                                                  {{"sos", Value(true)}, {"safety", Value(true)}})));
    // The text is still the standard safety sentence here, so heading, title and note together
    // show that the sos key wins over the safety key.
    EXPECT_EQ(both.heading, GroupBubbleHeading::sos);
    EXPECT_EQ(both.headingText, QStringLiteral("SOS"));
    EXPECT_EQ(both.delayedNote, englishTexts().sosMayBeDelayed());
}

TEST(GroupBubblePresentationTest, AResolvedSosHidesUpdatesFromItsFinalTimeAndEndsWithTheFinalOne) {
    using test::sosUpdateValue;
    // Makes an SOS by ben at 500, earlier than each update below, and adds the given final-state
    // keys after the sos key. The list is taken by value so that its entries can be moved.
    const auto sos = [](std::vector<std::pair<std::string, Value>> final) {
        std::vector<std::pair<std::string, Value>> extra{{"sos", Value(true)}};
        for (auto& entry : final) extra.push_back(std::move(entry));
        return bubbleEntry("s1", "ben", 500, "Help", std::move(extra));
    };
    // The order is deliberately not by time, so the expected lists also prove the sorting. u2 and
    // uf share the time 3000 but differ in status, which tests the boundary itself. x1 comes from
    // someone other than the SOS author and x2 points at another alert, so neither may ever
    // appear.
    const std::vector<GroupEntryMap> updates{
        bubbleEntry("u3", "ben", 4000, "later", {{"sosUpdate", sosUpdateValue("s1", "info")}}),
        bubbleEntry("u1", "ben", 1000, "on my way", {{"sosUpdate", sosUpdateValue("s1", "info")}}),
        bubbleEntry("u2", "ben", 3000, "at the end", {{"sosUpdate", sosUpdateValue("s1", "info")}}),
        bubbleEntry("uf", "ben", 3000, "All good", {{"sosUpdate", sosUpdateValue("s1", "resolved")}}),
        bubbleEntry("x1", "chiara", 2000, "not the author", {{"sosUpdate", sosUpdateValue("s1", "info")}}),
        bubbleEntry("x2", "ben", 2000, "another alert", {{"sosUpdate", sosUpdateValue("s9", "info")}}),
    };

    // With the final time at 3000, u1 at 1000 stays, u2 at exactly 3000 is already hidden, and so
    // is u3 at 4000. uf matches both the final status and the final time, so it closes the list
    // and supplies the text, which leaves two entries.
    auto resolved = bubbleInputsFor(sos({{"sosFinalStatus", Value("resolved")}, {"sosFinalAt", Value(3000)}}));
    // The SOS itself is already in the list, so only the updates are added.
    resolved.groupMessages.insert(resolved.groupMessages.end(), updates.begin(), updates.end());
    const auto ended = bubbleShown(resolved);
    // An assertion that stops the test, since the lines after it index into the list.
    ASSERT_EQ(ended.updates.size(), 2U);
    EXPECT_EQ(ended.updates[0], (GroupBubbleUpdate{AuthorUpdateStatus::info, 1000, QStringLiteral("on my way")}));
    EXPECT_EQ(ended.updates[1], (GroupBubbleUpdate{AuthorUpdateStatus::resolved, 3000, QStringLiteral("All good")}));
    EXPECT_EQ(ended.colour, GroupBubbleColour::plain);
    EXPECT_TRUE(ended.delayedNote.isEmpty()) << "a resolved SOS no longer warns";

    // A final time no update matches: the final view without a text.
    auto untold = bubbleInputsFor(sos({{"sosFinalStatus", Value("falseAlarm")}, {"sosFinalAt", Value(3500)}}));
    untold.groupMessages.insert(untold.groupMessages.end(), updates.begin(), updates.end());
    const auto alarm = bubbleShown(untold);
    // The three are u1, one entry at 3000, and a closing entry built from the SOS's own final
    // keys. u3 at 4000 lies past the final time of 3500, and uf is left out because it says
    // resolved while the SOS ended as a false alarm.
    ASSERT_EQ(alarm.updates.size(), 3U);
    EXPECT_EQ(alarm.updates[1].atMs, 3000);
    // The missing text is nullopt and not an empty string, so a view can tell an ending without a
    // message from one with an empty message.
    EXPECT_EQ(alarm.updates[2], (GroupBubbleUpdate{AuthorUpdateStatus::falseAlarm, 3500, std::nullopt}));

    // Still open: every info update in time order, the alert colours and the
    // delayed note for the others, never for the author.
    auto open = bubbleInputsFor(sos({{"sosFinalStatus", Value("info")}, {"sosFinalAt", Value(3000)}}));
    // A final status of info does not end the SOS, so the final time of 3000 cuts nothing off: u1,
    // u2 and u3 are listed, the last of them at 4000. uf is not an info update and stays out.
    open.groupMessages.insert(open.groupMessages.end(), updates.begin(), updates.end());
    const auto alert = bubbleShown(open);
    ASSERT_EQ(alert.updates.size(), 3U);
    EXPECT_EQ(alert.updates[0].atMs, 1000);
    EXPECT_EQ(alert.updates[2].atMs, 4000);
    EXPECT_EQ(alert.colour, GroupBubbleColour::alert);
    EXPECT_EQ(alert.delayedNote, englishTexts().sosMayBeDelayed());
    // Only the flag changes and the stored data stays the same, so the differences in colour, note
    // and author line come from mine alone.
    open.mine = true;
    const auto own = bubbleShown(open);
    EXPECT_EQ(own.colour, GroupBubbleColour::own);
    EXPECT_TRUE(own.delayedNote.isEmpty());
    EXPECT_FALSE(own.showsAuthor);
}

// Every bubble and its actions button read "Message actions": the summary
// a screen reader hears instead names the author, the message and its time.
TEST(GroupBubblePresentationTest, TheSummaryTellsOneBubbleFromAnother) {
    // The double space and the line break are there to show that the summary joins the text into
    // one line with single spaces.
    const auto theirs = bubbleShown(bubbleInputsFor(bubbleEntry("m1", "ben", 1781524800000, "Lunch  at\nnoon?"), false));
    ASSERT_TRUE(theirs.showsAuthor);
    EXPECT_EQ(theirs.summary(), QStringLiteral("Ben, Lunch at noon?, 12:00\u202fPM"));
    const auto mine = bubbleShown(bubbleInputsFor(bubbleEntry("m2", "olga", 1781524860000, "Yes"), true));
    // An own bubble has no author line, so its summary starts with the text. The time is 60000 ms
    // after the first message, hence 12:01.
    EXPECT_EQ(mine.summary(), QStringLiteral("Yes, 12:01\u202fPM"));
    // The variant map must carry the same sentence as the method, or a reader of the map would
    // announce something else.
    EXPECT_EQ(theirs.toVariant().value(QStringLiteral("summary")).toString(), theirs.summary());
}

TEST(GroupBubblePresentationTest, MentionsAreBoldAtUtf16OffsetsAroundEmoji) {
    // U+1F44B and U+1F389 take two UTF-16 code units each.
    const std::string text = "\U0001F44B @Ben and @Chiara \U0001F389!";
    const QString q = QString::fromStdString(text);
    // Offsets are searched in the QString, whose index counts UTF-16 units. The waving hand fills
    // 0 and 1 and the space 2, so the mention starts at 3. Counting code points would give 2, and
    // counting UTF-8 bytes 5.
    const auto ben = static_cast<std::int64_t>(q.indexOf(QStringLiteral("@Ben")));
    const auto chiara = static_cast<std::int64_t>(q.indexOf(QStringLiteral("@Chiara")));
    ASSERT_EQ(ben, 3);
    auto inputs = bubbleInputsFor(bubbleEntry("m1", "olga", 0, text));
    // The end is exclusive: four units for @Ben make 3 to 7, and seven for @Chiara make 12 to 19.
    inputs.mentions = {{ben, ben + 4, "c-ben"}, {chiara, chiara + 7, "c-chiara"}};
    inputs.translationSlot = true;
    const auto bubble = bubbleShown(inputs);
    // The runs cover the text without gaps or overlaps, so joining them gives the message back,
    // spaces and emoji included.
    const std::vector<GroupBubbleRun> runs{{QStringLiteral("\U0001F44B "), false},
                                           {QStringLiteral("@Ben"), true},
                                           {QStringLiteral(" and "), false},
                                           {QStringLiteral("@Chiara"), true},
                                           {QStringLiteral(" \U0001F389!"), false}};
    EXPECT_EQ(bubble.runs, runs);
    EXPECT_TRUE(bubble.translatable);
    EXPECT_EQ(bubble.toVariant().value(QStringLiteral("richText")).toString(),
              QStringLiteral("\U0001F44B <span style=\"font-weight:600\">@Ben</span> and "
                             "<span style=\"font-weight:600\">@Chiara</span> \U0001F389!"));

    // A mention at the very end, and one out of range that is left plain.
    inputs.mentions = {{chiara, chiara + 7, "c-chiara"}, {0, 3, "c-late"}, {q.size() - 1, q.size() + 4, "c-out"}};
    // The text is 23 units long. The mention from 12 to 19 is used. The one from 0 to 3 is within
    // range but starts before the end of the one listed ahead of it, and the last runs from 22 to
    // 27, past the end of the text. Both are skipped without spoiling the valid one, so three runs
    // remain: before, bold, after.
    const auto guarded = bubbleShown(inputs);
    ASSERT_EQ(guarded.runs.size(), 3U);
    EXPECT_EQ(guarded.runs[1], (GroupBubbleRun{QStringLiteral("@Chiara"), true}));

    // No mentions: one plain run, whatever at signs the text holds; markup
    // in the text is shown, not read.
    auto plain = bubbleInputsFor(bubbleEntry("m2", "olga", 0, "mail @Ben <b>now</b>"));
    const auto one = bubbleShown(plain);
    ASSERT_EQ(one.runs.size(), 1U);
    EXPECT_FALSE(one.runs[0].bold);
    // Angle brackets in a message must be escaped here, because the same string also carries the
    // real span tags for mentions, and a typed tag would otherwise be rendered.
    EXPECT_EQ(one.toVariant().value(QStringLiteral("richText")).toString(),
              QStringLiteral("mail @Ben &lt;b&gt;now&lt;/b&gt;"));

    // An announcement key: plain, no bold, no translation.
    inputs.mentions = {{ben, ben + 4, "c-ben"}};
    // These inputs still have a valid mention and the translation slot switched on, so the
    // announcement flag alone is what turns both off.
    inputs.announcement = true;
    const auto pinned = bubbleShown(inputs);
    EXPECT_TRUE(pinned.plainAnnouncement);
    ASSERT_EQ(pinned.runs.size(), 1U);
    EXPECT_FALSE(pinned.runs[0].bold);
    EXPECT_FALSE(pinned.translatable);
}

TEST(GroupBubblePresentationTest, TheBodyByKindAndWhenTheTranslationSlotApplies) {
    // The coordinates are integers in units of a ten-millionth of a degree: 488584000 is 48.8584
    // and 22945000 is 2.2945. The geo line below spells the same point with seven decimals.
    const Value where(ValueMap{{Value("latitudeE7"), Value(488584000)}, {Value("longitudeE7"), Value(22945000)}});
    const std::string geo = "\ngeo:48.8584000,2.2945000";
    // The geo line is cut from the body where the message kind has a location, as with a meeting
    // point or an SOS. On a plain post no card would show the place, so the line stays in the
    // text. An SOS with an unreadable location keeps its body and simply has no card. An
    // attachment of a version that isn't supported falls back to ordinary text, and that makes it
    // translatable again.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, Value>> extra;
        GroupBubbleBody body;
        bool translatable;
        bool location;
        QString bodyText;
    } cases[] = {
        {"plain text", "Hello", {}, GroupBubbleBody::text, true, false, QStringLiteral("Hello")},
        {"text content type", "Hello", {{"contentType", Value("text")}}, GroupBubbleBody::text, true, false,
         QStringLiteral("Hello")},
        {"keys held as null count as absent", "Hello",
         {{"express", Value::null()}, {"location", Value::null()}, {"poll", Value::null()},
          {"sosUpdate", Value::null()}},
         GroupBubbleBody::text, true, false, QStringLiteral("Hello")},
        {"blank", "   ", {}, GroupBubbleBody::text, false, false, QStringLiteral("   ")},
        {"express", "Water", {{"express", Value(3)}}, GroupBubbleBody::text, false, false, QStringLiteral("Water")},
        {"meeting point", "Here" + geo, {{"contentType", Value("meeting")}, {"location", where}},
         GroupBubbleBody::text, false, true, QStringLiteral("Here")},
        {"a location on a plain post shows no card", "Here" + geo, {{"location", where}}, GroupBubbleBody::text,
         false, false, QString::fromStdString("Here" + geo)},
        {"SOS with a location", "Help" + geo, {{"sos", Value(true)}, {"location", where}}, GroupBubbleBody::text,
         true, true, QStringLiteral("Help")},
        {"a broken location", "Help", {{"sos", Value(true)}, {"location", Value("north")}}, GroupBubbleBody::text,
         true, false, QStringLiteral("Help")},
        {"poll", "Where?", {{"poll", Value(ValueMap{{Value("options"), Value(Value::List{Value("a"), Value("b")})}})}},
         GroupBubbleBody::poll, false, false, QStringLiteral("Where?")},
        {"attachment", "photo", {{"attachment", test::photoAttachment()}}, GroupBubbleBody::attachment, false, false,
         QStringLiteral("photo")},
        {"an attachment of another version is text", "photo", {{"attachment", test::photoAttachment(2)}},
         GroupBubbleBody::text, true, false, QStringLiteral("photo")},
    };
    for (auto& c : cases) {
        auto inputs = bubbleInputsFor(bubbleEntry("m1", "ben", 0, c.text, std::move(c.extra)));
        // The slot is first on, so that a false result comes from the message itself, and then
        // off, which must rule out translation for every kind.
        inputs.translationSlot = true;
        const auto bubble = bubbleShown(inputs);
        EXPECT_EQ(bubble.body, c.body) << c.name;
        EXPECT_EQ(bubble.translatable, c.translatable) << c.name;
        EXPECT_EQ(bubble.location.has_value(), c.location) << c.name;
        EXPECT_EQ(bubble.bodyText, c.bodyText) << c.name;
        inputs.translationSlot = false;
        EXPECT_FALSE(bubbleShown(inputs).translatable) << c.name;
    }
}

TEST(GroupBubblePresentationTest, StoppingIsOfferedForAPendingOwnFileOrOneStillArriving) {
    // An own photo that ben has already read, with chiara's state left open, so that this one
    // status decides whether anything is still pending.
    const auto own = [](const char* status) {
        return bubbleShown(bubbleInputsFor(bubbleEntry("m1", "olga", 0, "photo",
                                           {{"attachment", test::photoAttachment()},
                                            {"attachmentStatus", statusMap({{"ben", "read"}, {"chiara", status}})}}),
                               true));
    };
    const auto others = bubbleShown(bubbleInputsFor(bubbleEntry("m2", "ben", 0, "photo", {{"attachment", test::photoAttachment()}})));
    // By position, the first flag is set for a stopped transfer and the second for a file that is
    // complete. The third matters in the information dialog, where it marks the file as read.
    const GroupBubbleFile arriving{false, false, false};
    const GroupBubbleFile held{false, true, false};
    const GroupBubbleFile stopped{true, false, false};
    // For an own file the offer depends on a member still pending, even though the file is
    // complete on this side. For another's file it depends on the file not being complete yet. A
    // stopped transfer, or no file record at all, withdraws the offer in both directions.
    struct Case {
        const char* name;
        GroupBubblePresentation bubble;
        std::optional<GroupBubbleFile> file;
        bool offered;
    } cases[] = {
        {"own, one member pending", own("pending"), held, true},
        {"own, pending but stopped", own("pending"), stopped, false},
        {"own, nobody pending", own("delivered"), held, false},
        {"own, no presentation", own("pending"), std::nullopt, false},
        {"another's, still arriving", others, arriving, true},
        {"another's, complete", others, held, false},
        {"another's, stopped", others, stopped, false},
        {"another's, no presentation", others, std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(groupBubbleStopOffered(c.bubble, c.file), c.offered) << c.name;
}

TEST(GroupBubblePresentationTest, TheSheetsEntriesInOrder) {
    using A = GroupBubbleAction;
    auto ownSos = bubbleInputsFor(bubbleEntry("s1", "olga", 0, "Help", {{"sos", Value(true)}}), true);
    ownSos.canReact = true;
    ownSos.canQuote = true;
    auto resolvedSos = ownSos;
    // Only the message is swapped. The permissions to react and quote stay, so the two SOS inputs
    // differ in the end-SOS entry and in nothing else.
    resolvedSos.message = bubbleEntry("s2", "olga", 0, "Help",
                                      {{"sos", Value(true)}, {"sosFinalStatus", Value("resolved")},
                                       {"sosFinalAt", Value(10)}});
    auto othersPoll = bubbleInputsFor(bubbleEntry("p1", "ben", 0, "Where?"));
    // Neither poll message holds a poll key: the close entry follows from this flag, not from the
    // kind of body.
    othersPoll.canClosePoll = false;
    auto ownPoll = bubbleInputsFor(bubbleEntry("p2", "olga", 0, "Where?"), true);
    ownPoll.canClosePoll = true;
    // The facts add entries only where the bubble allows them. The middle one offers ending an
    // SOS, yet with all three set on another's message that entry is missing, because it also
    // needs an own SOS that is still open. Report and block appear only for another's message. The
    // comparison covers the order as well as the contents.
    struct Case {
        const char* name;
        GroupBubbleInputs inputs;
        GroupBubbleMenuFacts facts;
        std::vector<A> actions;
    } cases[] = {
        {"own open SOS with its batch", ownSos, {false, true, false},
         {A::react, A::reply, A::endSos, A::copy, A::info}},
        {"own open SOS without a batch", ownSos, {false, false, false}, {A::react, A::reply, A::copy, A::info}},
        {"own resolved SOS", resolvedSos, {false, true, false}, {A::react, A::reply, A::copy, A::info}},
        {"another's message", othersPoll, {true, true, true},
         {A::stopTransfer, A::copy, A::translate, A::info, A::report, A::block}},
        {"own poll", ownPoll, {}, {A::closePoll, A::copy, A::info}},
    };
    for (const auto& c : cases) EXPECT_EQ(groupBubbleActions(bubbleShown(c.inputs), c.facts), c.actions) << c.name;

    // The rows keep the order of the given actions. Each has a fixed name that code can match on
    // and a label taken from the texts, so only the label may change with the language.
    const auto rows = groupBubbleActionRows({A::reply, A::closePoll, A::block}, englishTexts());
    ASSERT_EQ(rows.size(), 3);
    EXPECT_EQ(rows[0].toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Reply"));
    EXPECT_EQ(rows[1].toMap().value(QStringLiteral("name")).toString(), QStringLiteral("closePoll"));
    EXPECT_EQ(rows[1].toMap().value(QStringLiteral("label")).toString(), QStringLiteral("Close poll"));
    EXPECT_EQ(rows[2].toMap().value(QStringLiteral("label")).toString(), englishTexts().block_user());
}

TEST(GroupBubblePresentationTest, TheInformationDialogsLines) {
    const auto group = bubbleGroup();
    const auto& t = englishTexts();
    using Lines = std::vector<GroupBubbleInfoLine>;
    // A message without member statuses gets one line with an empty name, and an empty map counts
    // as none. For an attachment that line follows the file: waiting until it is complete, then
    // delivered, then read. With statuses there is one line for each member in the map, where
    // queued reads as pending.
    struct Case {
        const char* name;
        GroupEntryMap message;
        std::optional<GroupBubbleFile> file;
        Lines lines;
    } cases[] = {
        {"a read text", bubbleEntry("m1", "ben", 0, "Hi", {{"read", Value(true)}}), std::nullopt,
         {{QString(), t.messageReadLabel()}}},
        {"an unread text", bubbleEntry("m1", "ben", 0, "Hi"), std::nullopt, {{QString(), t.messageDeliveredLabel()}}},
        {"an empty status map", bubbleEntry("m1", "olga", 0, "Hi", {{"status", statusMap({})}}), std::nullopt,
         {{QString(), t.messageDeliveredLabel()}}},
        {"a file not looked up", bubbleEntry("m1", "ben", 0, "f", {{"attachment", test::photoAttachment()}}),
         std::nullopt, {{QString(), t.messageWaitingFileLabel()}}},
        {"a file still arriving", bubbleEntry("m1", "ben", 0, "f", {{"attachment", test::photoAttachment()}}),
         GroupBubbleFile{false, false, false}, {{QString(), t.messageWaitingFileLabel()}}},
        {"a file held", bubbleEntry("m1", "ben", 0, "f", {{"attachment", test::photoAttachment()}}),
         GroupBubbleFile{false, true, false}, {{QString(), t.messageDeliveredLabel()}}},
        {"a file read", bubbleEntry("m1", "ben", 0, "f", {{"attachment", test::photoAttachment()}}),
         GroupBubbleFile{false, true, true}, {{QString(), t.messageReadLabel()}}},
        {"per member in map order, a former member as Members",
         bubbleEntry("m1", "olga", 0, "Hi",
                     {{"status", statusMap({{"chiara", "failed"}, {"dan", "read"}, {"ben", "delivered"},
                                            {"olga", "queued"}})}}),
         std::nullopt,
         {{QStringLiteral("Chiara"), t.message_not_sent()},
          {t.groupMembers(), t.messageReadLabel()},
          {QStringLiteral("Ben"), t.messageDeliveredLabel()},
          {QStringLiteral("Olga"), t.messagePendingLabel()}}},
    };
    for (const auto& c : cases) {
        // The group is passed in to turn member ids into names. It doesn't know dan, so his line
        // falls back to the general word for members and his id is not shown.
        const auto info = groupBubbleInfo(*group, *c.message, QStringLiteral("Ben"), c.file, t);
        EXPECT_EQ(info.title, QStringLiteral("Message Info")) << c.name;
        EXPECT_EQ(info.author, QStringLiteral("Ben")) << c.name;
        EXPECT_EQ(info.lines, c.lines) << c.name;
    }
}

TEST(GroupBubblePresentationTest, TheAuthorsProfileForReportAndBlock) {
    const auto group = bubbleGroup();
    // The name held by the group wins over the one passed in: Benny is given and Ben comes back.
    EXPECT_EQ(groupBubbleAuthorProfile(*group, "ben", QStringLiteral("Benny")).name, "Ben");
    // dan is not in the group, so a profile is built from the id and the given name alone, with
    // neutral values for the rest. This way a message can still be reported or its author blocked
    // after that person has left.
    const PeerProfile gone = groupBubbleAuthorProfile(*group, "dan", QStringLiteral("Dan"));
    EXPECT_EQ(gone.id, "dan");
    EXPECT_EQ(gone.name, "Dan");
    EXPECT_EQ(gone.age, 0);
    EXPECT_EQ(gone.gender, "unspecified");
    EXPECT_TRUE(gone.visible);
    EXPECT_TRUE(gone.recognition.empty());
    EXPECT_FALSE(gone.supportsSocialProfile);
}

TEST(GroupBubblePresentationTest, TheWidthLimit) {
    // 306 is 85 percent of 360. At 1280 the same share would be 1088, so the fixed limit of 560
    // applies. A negative width, given here as -5, yields zero and not a negative limit.
    EXPECT_DOUBLE_EQ(groupBubbleMaxWidth(360), 306);
    EXPECT_DOUBLE_EQ(groupBubbleMaxWidth(1280), 560);
    EXPECT_DOUBLE_EQ(groupBubbleMaxWidth(-5), 0);
}

}  // namespace
}  // namespace ulvox
