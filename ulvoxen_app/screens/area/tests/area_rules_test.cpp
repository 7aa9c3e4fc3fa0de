// The area screens' tables: which parts of the public page show, when a
// card collapses, which menu entries it offers, what the reply button says
// and which relay line an own post shows, and the length bound.
#include <gtest/gtest.h>

#include <string>

#include "ulvoxen_app/screens/area/area_rules.h"

namespace ulvox::area_rules {
namespace {

// Calls the rules directly with values, mostly from tables whose rows hold the inputs and the
// wanted answer. This helper supplies posts with a given number of author updates of one status,
// which is how the tables reach the update limit and the ended states. It takes its post by value,
// so one base post can serve several rows unchanged.
AreaPost withUpdates(AreaPost post, int count, AuthorUpdateStatus status = AuthorUpdateStatus::info) {
    std::vector<AreaPost> updates;
    for (int i = 0; i < count; ++i) {
        AreaPost update;
        update.id = "u" + std::to_string(i);
        update.update = AuthorUpdate{};
        update.update->status = status;
        updates.push_back(update);
    }
    return post.withUpdates(std::move(updates));
}

TEST(AreaRulesTest, ThePageShowsItsPartsAsTheProfileAllows) {
    struct Case {
        bool restricted, discoverable, aidOnly, collapsed;
        double height;
        // Filled by position with seven flags, so the rows depend on the field order of PageParts;
        // swapping two fields there would still compile.
        PageParts want;
    };
    // The second row shows that restriction wins over the aid filter and over being
    // undiscoverable. The rows with 239 and 240 pin the height bound: 240 is already enough for
    // the reach button.
    const Case cases[] = {
        // Restricted: alerts only, the hint, nothing to publish with.
        {true, true, false, false, 800, {false, false, true, false, false, false, false}},
        {true, false, true, false, 800, {false, false, true, false, false, false, false}},
        {false, true, false, false, 800, {true, false, false, false, true, true, true}},
        // The aid filter: its button, no composer.
        {false, true, true, false, 800, {true, true, false, false, true, true, false}},
        {false, false, false, false, 800, {true, false, false, true, true, true, true}},
        // No room or collapsed: no reach button, the composer stays.
        {false, true, false, false, 239, {true, false, false, false, true, false, true}},
        {false, true, false, false, 240, {true, false, false, false, true, true, true}},
        {false, true, false, true, 800, {true, false, false, false, true, false, true}},
    };
    for (const Case& c : cases) {
        const PageParts got = pageParts(c.restricted, c.discoverable, c.aidOnly, c.collapsed, c.height);
        // Names the failing row by its inputs run together, for example falsetruefalsefalse239.
        SCOPED_TRACE(testing::Message() << c.restricted << c.discoverable << c.aidOnly << c.collapsed << c.height);
        EXPECT_EQ(got.aidFilter, c.want.aidFilter);
        EXPECT_EQ(got.aidCreate, c.want.aidCreate);
        EXPECT_EQ(got.inPersonHint, c.want.inPersonHint);
        EXPECT_EQ(got.invisibleButton, c.want.invisibleButton);
        EXPECT_EQ(got.audience, c.want.audience);
        EXPECT_EQ(got.reachButton, c.want.reachButton);
        EXPECT_EQ(got.composer, c.want.composer);
    }
}

TEST(AreaRulesTest, AFlaggedAlertNeverCollapses) {
    // The first argument is what collapses a card, and either of the others prevents it: of these
    // four calls, only the one with true, false, false gives true.
    EXPECT_FALSE(collapsed(true, true, false));
    EXPECT_TRUE(collapsed(true, false, false));
    EXPECT_FALSE(collapsed(true, false, true));
    EXPECT_FALSE(collapsed(false, false, false));
}

TEST(AreaRulesTest, TheUpdateEntryFollowsTheKindAndTheUpdates) {
    AreaPost plain;
    plain.id = "p";
    AreaPost alert = plain;
    alert.alert = true;
    AreaPost aid = plain;
    aid.aid = MutualAid{};
    // Looks at the first entry alone, so these rows also require the update entry to lead the
    // menu; placed further down it would count as missing.
    const auto hasUpdate = [](const AreaPost& post, bool own) {
        const auto entries = menuEntries(post, own, false);
        return !entries.empty() && entries.front() == MenuEntry::update;
    };
    struct Case {
        AreaPost post;
        bool own;
        bool want;
    };
    // A plain post takes three updates: with two the entry is still offered, with three it is
    // gone. Alerts and aid posts pass that number, shown here with three and five.
    const Case cases[] = {
        {plain, true, true},
        {withUpdates(plain, 2), true, true},
        {withUpdates(plain, 3), true, false},
        {withUpdates(alert, 3), true, true},
        {withUpdates(aid, 5), true, true},
        // Ended: no update, whatever the kind.
        {withUpdates(alert, 1, AuthorUpdateStatus::resolved), true, false},
        {withUpdates(aid, 1, AuthorUpdateStatus::falseAlarm), true, false},
        {plain, false, false},
    };
    for (const Case& c : cases) EXPECT_EQ(hasUpdate(c.post, c.own), c.want) << c.post.updates().size() << c.own;

    // Whole lists are compared, so the order counts too. Translation comes between copy and
    // report, and only when the third argument is true.
    EXPECT_EQ(menuEntries(plain, false, false),
              (std::vector<MenuEntry>{MenuEntry::copy, MenuEntry::report, MenuEntry::mute, MenuEntry::block}));
    EXPECT_EQ(menuEntries(plain, false, true), (std::vector<MenuEntry>{MenuEntry::copy, MenuEntry::translation,
                                                                        MenuEntry::report, MenuEntry::mute,
                                                                        MenuEntry::block}));
    // An own post at its update limit is left with copying, since reporting, muting and blocking
    // are for others' posts.
    EXPECT_EQ(menuEntries(withUpdates(plain, 3), true, false), std::vector<MenuEntry>{MenuEntry::copy});
}

TEST(AreaRulesTest, TheReplyButtonAndItsHint) {
    struct Case {
        const char* path;
        bool replying, pending, requested, canReply;
        bool enabled;
        ReplyHint hint;
    };
    // The consent row is the telling one: pending is true there as well, yet the author's request
    // wins, so the button stays enabled and the hint changes from outgoing to consent.
    const Case cases[] = {
        {"reachable", false, false, false, true, true, ReplyHint::none},
        {"request sent", true, false, false, true, false, ReplyHint::outgoing},
        {"session being set up, no request known", false, true, false, true, false, ReplyHint::outgoing},
        {"pending request from the author", false, true, true, true, true, ReplyHint::consent},
        {"out of reach", false, false, false, false, false, ReplyHint::outOfRange},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(replyEnabled(c.replying, c.pending, c.requested, c.canReply), c.enabled) << c.path;
        EXPECT_EQ(replyHint(c.replying, c.pending, c.requested, c.canReply), c.hint) << c.path;
    }
    AreaPost aid;
    aid.aid = MutualAid{};
    // The button belongs to mutual-aid posts that have not ended. A true second argument hides it,
    // and a post without aid never gets it.
    EXPECT_TRUE(replyShown(aid, false));
    EXPECT_FALSE(replyShown(aid, true));
    EXPECT_FALSE(replyShown(withUpdates(aid, 1, AuthorUpdateStatus::resolved), false));
    EXPECT_FALSE(replyShown(AreaPost{}, false));
}

TEST(AreaRulesTest, TheRelayLinesOfOwnPosts) {
    AreaPost plain;
    AreaPost alert;
    alert.alert = true;
    // A resolved update ends the alert, so even a count of four shows no line for it.
    const AreaPost ended = withUpdates(alert, 1, AuthorUpdateStatus::resolved);
    struct Case {
        const char* what;
        AreaPost post;
        bool own;
        std::optional<std::int64_t> count;
        RelayLine line;
        bool relayed;
    };
    // A missing count and a zero both read as stored; the count line starts at one. The relayed
    // hint additionally needs an alert, which is why the plain post with two relays does not get
    // it.
    const Case cases[] = {
        {"someone else's", plain, false, 3, RelayLine::none, false},
        {"own, no count", plain, true, std::nullopt, RelayLine::stored, false},
        {"own, zero", plain, true, 0, RelayLine::stored, false},
        {"own, taken over", plain, true, 2, RelayLine::count, false},
        {"own alert, taken over", alert, true, 1, RelayLine::count, true},
        {"own alert, none yet", alert, true, 0, RelayLine::stored, false},
        {"own ended alert", ended, true, 4, RelayLine::none, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(relayLine(c.post, c.own, c.count), c.line) << c.what;
        EXPECT_EQ(relayedHint(c.post, c.own, c.count), c.relayed) << c.what;
    }
}

TEST(AreaRulesTest, TwoThousandFortyEightBytesPassAndOneMoreDoesNot) {
    EXPECT_FALSE(tooLong(std::string(2048, 'a')));
    EXPECT_TRUE(tooLong(std::string(2049, 'a')));
    // Measured after trimming, in bytes: 1,024 two-byte letters are 2,048.
    std::string accented;
    for (int i = 0; i < 1024; ++i) accented += "\xC3\xA9";
    // Untrimmed this is 2,051 bytes, so it passes only because the two spaces and the line break
    // are not counted.
    EXPECT_FALSE(tooLong("  " + accented + "\n"));
    // One letter more makes 2,049 bytes, although the text has only 1,025 characters.
    EXPECT_TRUE(tooLong(accented + "a"));
}

TEST(AreaRulesTest, ConfirmationOnTheFirstPostAndOnEveryAlert) {
    EXPECT_TRUE(needsConfirmation(false, false, false));
    // With the third argument true an ordinary post goes out unasked, while the next line shows
    // that an alert asks all the same.
    EXPECT_FALSE(needsConfirmation(false, false, true));
    EXPECT_TRUE(needsConfirmation(false, true, true));
    // The picker asked its own.
    EXPECT_FALSE(needsConfirmation(true, false, false));
}

TEST(AreaRulesTest, AnSosPostDropsItsFirstLine) {
    AreaPost sos;
    sos.sos = true;
    // The post's sos flag decides, not its text: the same first line stays in a post without the
    // flag.
    EXPECT_EQ(displayText(sos, "SOS\nStuck at the ridge"), "Stuck at the ridge");
    AreaPost plain;
    EXPECT_EQ(displayText(plain, "SOS\nStuck"), "SOS\nStuck");
}

}  // namespace
}  // namespace ulvox::area_rules
