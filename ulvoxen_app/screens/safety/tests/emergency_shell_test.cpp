// The emergency shell's choice and state: which SOS is announced (private,
// then group, then public) through the gates and policies, the dismissed
// set's bound and its stored list, folded refreshes, the public expiry on
// the 60-second timer and the lifecycle.
#include <gtest/gtest.h>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/safety/emergency_shell_controller.h"
#include "ulvoxen_app/screens/safety/tests/emergency_shell_fakes.h"

namespace ulvox {
namespace {

using test::FakeEmergencySource;
using test::groupSos;
using test::incomingSosFrom;
using test::joinedGroup;
using test::publicSos;

// The choice and the dismissed set are tested first as plain values, with no controller or event
// loop. The controller tests then follow the whole path: the source changes, its listener is told,
// the private list is read, a choice is made and the banner shows it. That read is asynchronous,
// so a test settles after messagesChanged, whereas stateChanged redraws at once. Time moves only
// through advance, and the source's counters and logs show what the shell asked for.
const AppLocalizations& shellTexts() {
    static const AppLocalizations texts = lookupAppLocalizations(LocaleCode::parse(u"en"));
    return texts;
}

// The private list is handed to the choice separately, as the choice does not read it from the
// source itself. A private or public SOS is known by its own id, a group one by "group:", the
// group's id and the post's id.
std::optional<std::string> chosenId(const FakeEmergencySource& source, const DismissedSos& dismissed = {}) {
    const auto choice = chooseIncomingSos(source, source.privateSos, dismissed);
    if (!choice.announced) return std::nullopt;
    return choice.announced->id;
}

// One SOS of each kind, all of them announceable, so the result depends only on the order of the
// kinds and on what a test dismisses.
FakeEmergencySource allThree() {
    FakeEmergencySource source;
    source.privateSos = {incomingSosFrom("p1", "ada", "Ada")};
    source.groupList = {joinedGroup("g1", "Family", {groupSos("post1", "bo", "Bo")})};
    source.posts = {publicSos("a1", "Cy")};
    return source;
}

// Dismissing the announced SOS uncovers the next kind each time, until the last dismissal leaves
// nothing to announce.
TEST(IncomingSosChoiceTest, PrivateThenGroupThenPublic) {
    FakeEmergencySource source = allThree();
    DismissedSos dismissed;
    EXPECT_EQ(chosenId(source, dismissed), "p1");
    dismissed.add("p1");
    EXPECT_EQ(chosenId(source, dismissed), "group:g1:post1");
    dismissed.add("group:g1:post1");
    EXPECT_EQ(chosenId(source, dismissed), "a1");
    dismissed.add("a1");
    EXPECT_EQ(chosenId(source, dismissed), std::nullopt);
}

TEST(IncomingSosChoiceTest, NamesOfEachKind) {
    FakeEmergencySource source = allThree();
    DismissedSos dismissed;
    // Chooses anew on each call, so it follows the dismissals and edits made in between. It reads
    // the announced SOS without checking for one, so something must still be left to announce.
    const auto name = [&] { return chooseIncomingSos(source, source.privateSos, dismissed).announced->name; };
    EXPECT_EQ(name(), "Ada");
    dismissed.add("p1");
    EXPECT_EQ(name(), "Bo");
    // Only the author's name is emptied; the post is still chosen, and the name falls back to
    // "Family".
    source.groupList[0].posts[0].authorName.clear();
    EXPECT_EQ(name(), "Family") << "a post without a name takes its group's";
    dismissed.add("group:g1:post1");
    EXPECT_EQ(name(), "Cy");
}

// Each row changes one thing of a source that announces only one kind, and
// says whether that SOS is still announced.
struct GateCase {
    const char* name;
    const char* kind;  // "private", "group" or "public"
    std::function<void(FakeEmergencySource&)> change;
    bool announced;
};

// The other kinds are removed so that they cannot hide a closed gate: with all three present, a
// private SOS that is already read would give way to the group's, and the row would still find
// something announced.
FakeEmergencySource only(const std::string& kind) {
    FakeEmergencySource source = allThree();
    if (kind != "private") source.privateSos.clear();
    if (kind != "group") source.groupList.clear();
    if (kind != "public") source.posts.clear();
    return source;
}

// The two general gates cover different kinds: turning safety alerts off silences private and
// group SOS but not public ones, while losing the right to communicate silences the public ones
// and leaves private ones. Restricted contacts need an authorized sender, and in a group also a
// permitted group. A group SOS ends only with the status "resolved" or "falseAlarm"; an unknown
// status keeps it announced, so a new value does not silence a call for help.
TEST(IncomingSosChoiceTest, GatesAndPolicies) {
    const std::vector<GateCase> cases = {
        {"as it is", "private", [](auto&) {}, true},
        {"read", "private", [](auto& s) { s.privateSos[0].isRead = true; }, false},
        {"unknown identity", "private", [](auto& s) { s.unknown.insert("ada"); }, false},
        {"restricted, not authorized", "private", [](auto& s) { s.restricted = true; }, false},
        {"restricted, authorized", "private", [](auto& s) { s.restricted = true; s.authorized.insert("ada"); }, true},
        {"blacklisted", "private", [](auto& s) { s.blacklisted.insert("ada"); }, false},
        {"hidden by the policy", "private", [](auto& s) { s.hiddenMessages.insert("p1"); }, false},
        {"no safety alerts", "private", [](auto& s) { s.safetyAlerts = false; }, false},
        {"may not communicate", "private", [](auto& s) { s.communicate = false; }, true},
        {"as it is", "group", [](auto&) {}, true},
        {"status info", "group", [](auto& s) { s.groupList[0].posts[0].sosFinalStatus = "info"; }, true},
        {"status unknown", "group", [](auto& s) { s.groupList[0].posts[0].sosFinalStatus = "later"; }, true},
        {"resolved", "group", [](auto& s) { s.groupList[0].posts[0].sosFinalStatus = "resolved"; }, false},
        {"false alarm", "group", [](auto& s) { s.groupList[0].posts[0].sosFinalStatus = "falseAlarm"; }, false},
        {"own post", "group", [](auto& s) { s.groupList[0].posts[0].author = "me"; }, false},
        {"not sos", "group", [](auto& s) { s.groupList[0].posts[0].sos = false; }, false},
        {"read post", "group", [](auto& s) { s.groupList[0].posts[0].read = true; }, false},
        {"muted or hidden", "group", [](auto& s) { s.hiddenMessages.insert("post1"); }, false},
        {"blacklisted author", "group", [](auto& s) { s.blacklisted.insert("bo"); }, false},
        {"restricted, author not authorized", "group",
         [](auto& s) { s.restricted = true; }, false},
        {"restricted, group not permitted", "group",
         [](auto& s) { s.restricted = true; s.authorized.insert("bo"); s.groupList[0].permitted = false; }, false},
        {"restricted, permitted and authorized", "group",
         [](auto& s) { s.restricted = true; s.authorized.insert("bo"); }, true},
        {"not accepted", "group", [](auto& s) { s.groupList[0].accepted = false; }, false},
        {"declined", "group", [](auto& s) { s.groupList[0].declined = true; }, false},
        {"not joined", "group", [](auto& s) { s.groupList[0].joined = false; }, false},
        {"no safety alerts", "group", [](auto& s) { s.safetyAlerts = false; }, false},
        {"as it is", "public", [](auto&) {}, true},
        {"may not communicate", "public", [](auto& s) { s.communicate = false; }, false},
        {"no safety alerts", "public", [](auto& s) { s.safetyAlerts = false; }, true},
        {"own", "public", [](auto& s) { s.own.insert("a1"); }, false},
        {"hidden", "public", [](auto& s) { s.hidden.insert("a1"); }, false},
        {"not an alert", "public", [](auto& s) { s.posts[0].alert = false; }, false},
        {"an alert, not sos", "public", [](auto& s) { s.posts[0].sos = false; }, false},
        {"ended by an update", "public",
         [](auto& s) {
             // The update has an id of its own and names a1 as the post it belongs to. Its
             // resolved status ends the SOS, whereas the info update in the next row leaves it
             // active.
             AreaPost update = publicSos("u1", "Cy");
             update.update = AuthorUpdate{"a1", AuthorUpdateStatus::resolved};
             s.posts[0] = s.posts[0].withUpdates({update});
         },
         false},
        {"an info update", "public",
         [](auto& s) {
             AreaPost update = publicSos("u1", "Cy");
             update.update = AuthorUpdate{"a1", AuthorUpdateStatus::info};
             s.posts[0] = s.posts[0].withUpdates({update});
         },
         true},
    };
    for (const GateCase& row : cases) {
        // A new source for each row, so one row's change cannot reach the next.
        FakeEmergencySource source = only(row.kind);
        row.change(source);
        EXPECT_EQ(chosenId(source).has_value(), row.announced) << row.kind << ": " << row.name;
    }
}

// The private list is taken from its front, the other two kinds from their end. For groups the
// last candidate counts across all groups: x and y in g1 are passed over for z in g2.
TEST(IncomingSosChoiceTest, TheLastGroupAndPublicCandidatesAndTheFirstPrivate) {
    FakeEmergencySource source;
    source.privateSos = {incomingSosFrom("newest", "ada", "Ada"), incomingSosFrom("older", "bo", "Bo")};
    EXPECT_EQ(chosenId(source), "newest");
    source.privateSos.clear();
    source.groupList = {joinedGroup("g1", "One", {groupSos("x", "bo"), groupSos("y", "bo")}),
                        joinedGroup("g2", "Two", {groupSos("z", "cy")})};
    EXPECT_EQ(chosenId(source), "group:g2:z");
    source.groupList.clear();
    source.posts = {publicSos("first", "A"), publicSos("last", "B")};
    EXPECT_EQ(chosenId(source), "last");
}

TEST(DismissedSosTest, KeepsTheNewest128) {
    DismissedSos dismissed;
    // Adds sos0 to sos128, which is one more than fits, so the oldest entry, sos0, drops out and
    // sos1 becomes the first.
    for (int at = 0; at < 129; ++at) dismissed.add("sos" + std::to_string(at));
    ASSERT_EQ(dismissed.ids().size(), 128u);
    EXPECT_FALSE(dismissed.contains("sos0"));
    EXPECT_EQ(dismissed.ids().front(), "sos1");
    EXPECT_EQ(dismissed.ids().back(), "sos128");
    // If a repeat moved to the end, sos5 would now be last; dismissing the same SOS again does not
    // make it newer.
    dismissed.add("sos5");
    EXPECT_EQ(dismissed.ids().back(), "sos128") << "a repeat keeps its place";

    // Loading keeps the other end of a list that is too long: the first 128 entries, old0 to
    // old127, whereas adding drops from the front.
    std::vector<std::string> stored;
    for (int at = 0; at < 200; ++at) stored.push_back("old" + std::to_string(at));
    DismissedSos loaded;
    loaded.load(stored);
    EXPECT_EQ(loaded.ids().size(), 128u);
    EXPECT_TRUE(loaded.contains("old127"));
    EXPECT_FALSE(loaded.contains("old128")) << "only the first 128 entries are read";
}

class EmergencyShellTest : public test::AsyncTest {
protected:
    // The lifecycle binding is one instance for the whole process, so a state left by an earlier
    // test would otherwise decide whether the timer runs here.
    void SetUp() override { AppLifecycleBinding::instance().reset(); }
    void TearDown() override {
        // The controller was attached to the base fixture's timers, so it is destroyed before the
        // base is torn down.
        controller.reset();
        test::AsyncTest::TearDown();
    }
    // What the source holds at this point is what the first read finds. Changes made after start
    // need a call to the listener, the timer or a return to the foreground to be noticed.
    void start() {
        controller = std::make_unique<EmergencyShellController>();
        controller->attach(source, timers, shellTexts());
        settle();
    }
    std::shared_ptr<FakeEmergencySource> source = std::make_shared<FakeEmergencySource>();
    std::unique_ptr<EmergencyShellController> controller;
};

TEST_F(EmergencyShellTest, PrivateAndPublicTogetherThenDismissals) {
    source->privateSos = {incomingSosFrom("p1", "ada", "Ada")};
    source->posts = {publicSos("a1", "Cy")};
    start();
    ASSERT_TRUE(controller->shown());
    EXPECT_EQ(controller->text(), QStringLiteral("SOS from \u2068Ada\u2069"));
    // Viewing opens the conversation but does not dismiss, so the same SOS is still shown for the
    // next line to dismiss.
    controller->view();
    controller->dismissShown();
    settle();
    EXPECT_EQ(controller->bannerId(), QStringLiteral("a1")) << "the public SOS takes its place";
    controller->view();
    EXPECT_EQ(source->opened, (std::vector<std::string>{"chat:ada", "area:a1"}));
    controller->dismissShown();
    settle();
    EXPECT_FALSE(controller->shown());
    ASSERT_EQ(source->writes.size(), 2u);
    EXPECT_EQ(source->writes[0], std::vector<std::string>{"p1"});
    // Each write carries the whole dismissed list, not just the new id.
    EXPECT_EQ(source->writes[1], (std::vector<std::string>{"p1", "a1"}));
}

// The dismissals are a0 and then other1 to other128, 129 in all for 128 places. The last one
// pushes a0 out, and as its post is still active, it is announced again.
TEST_F(EmergencyShellTest, The129thDismissalBringsTheFirstBack) {
    source->posts = {publicSos("a0", "Cy")};
    start();
    for (int at = 0; at < 129; ++at) controller->dismiss(at == 0 ? "a0" : "other" + std::to_string(at));
    settle();
    EXPECT_EQ(controller->bannerId(), QStringLiteral("a0")) << "still active, no longer dismissed";
    ASSERT_FALSE(source->writes.empty());
    // No settling happens inside the loop, so the writes may still be pending when the next
    // dismissal comes; they must neither be merged nor overtake each other.
    EXPECT_EQ(source->writes.size(), 129u) << "one write per dismissal, in order";
    EXPECT_EQ(source->writes.back().size(), 128u);
    EXPECT_EQ(source->writes.back().front(), "other1");
}

// Of p0 to p199 only p0 to p127 count as dismissed. So p100 stays silent and p150 is announced;
// had the whole list been read, there would be no banner at all.
TEST_F(EmergencyShellTest, AStoredListOf200ReadsItsFirst128) {
    for (int at = 0; at < 200; ++at) source->stored.push_back("p" + std::to_string(at));
    source->privateSos = {incomingSosFrom("p150", "ada", "Ada"), incomingSosFrom("p100", "bo", "Bo")};
    start();
    EXPECT_EQ(controller->dismissed().ids().size(), 128u);
    EXPECT_EQ(controller->bannerId(), QStringLiteral("p150")) << "beyond the first 128, not dismissed";
}

TEST_F(EmergencyShellTest, APublicSosPastItsDeadlineGoesWithin60Seconds) {
    source->posts = {publicSos("a1", "Cy")};
    start();
    // The timer runs while there is a public SOS to consider, as its end may come without any
    // notice from the source.
    ASSERT_TRUE(controller->expiryRunning());
    source->posts.clear();  // its visibility ended; nothing tells the shell
    // One second before the timer fires the outdated banner is still there; the next second
    // completes the minute, redraws it and finds nothing left to wait for.
    advance(std::chrono::seconds(59));
    EXPECT_TRUE(controller->shown());
    advance(std::chrono::seconds(1));
    EXPECT_FALSE(controller->shown());
    EXPECT_FALSE(controller->expiryRunning()) << "no public SOS left to consider";
}

TEST_F(EmergencyShellTest, BackgroundStopsTheExpiryAndTheForegroundRestartsIt) {
    source->posts = {publicSos("a1", "Cy")};
    start();
    AppLifecycleBinding::instance().setState(AppLifecycleState::paused);
    EXPECT_FALSE(controller->expiryRunning());
    source->posts.clear();
    // Two full timer periods pass without a redraw, so the banner still shows a post that the
    // source no longer has.
    advance(std::chrono::seconds(120));
    EXPECT_TRUE(controller->shown()) << "no redraw in the background";
    // Taken just before the return to the foreground, so the comparison below counts only the read
    // that the return causes.
    const int reads = source->reads;
    AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    settle();
    EXPECT_EQ(source->reads, reads + 1) << "the private list is read again";
    EXPECT_FALSE(controller->shown());
}

TEST_F(EmergencyShellTest, RefreshesAskedForMeanwhileAreOneMorePass) {
    // The copy placed in hold shares its state with gate, so completing gate releases the read
    // that waits on the copy.
    SharedResult<void> gate;
    source->hold = gate;
    start();
    ASSERT_EQ(source->reads, 1);
    ASSERT_NE(source->listener, nullptr);
    // Set while the first read is held. The fake copies its list only once released, so even that
    // first read would return p1; the count of 2 is what proves the extra pass, not the banner.
    source->privateSos = {incomingSosFrom("p1", "ada", "Ada")};
    source->listener->messagesChanged();
    source->listener->messagesChanged();
    source->listener->messagesChanged();
    settle();
    EXPECT_EQ(source->reads, 1) << "no overlapping read";
    // Emptied before the release so that the follow-up read does not wait. The first read holds
    // its own copy of the result and is still released by gate.
    source->hold.reset();
    gate.complete();
    settle();
    EXPECT_EQ(source->reads, 2);
    EXPECT_EQ(controller->bannerId(), QStringLiteral("p1"));
}

TEST_F(EmergencyShellTest, AFailedReadKeepsTheListAndMarkingReadRemovesIt) {
    source->privateSos = {incomingSosFrom("p1", "ada", "Ada")};
    start();
    ASSERT_TRUE(controller->shown());
    // The read now throws. An error must not look like an empty list, or a passing fault in the
    // history would take an active SOS off the screen.
    source->failRead = true;
    source->listener->messagesChanged();
    settle();
    EXPECT_TRUE(controller->shown()) << "the previous list stays";
    source->failRead = false;
    source->privateSos.clear();  // read through the conversation
    source->listener->messagesChanged();
    settle();
    EXPECT_FALSE(controller->shown());
}

// There is no settling between stateChanged and the check, so the redraw has to happen within that
// call. The banner is known by group and post, but viewing it opens the group, so only g1 is
// logged.
TEST_F(EmergencyShellTest, GroupSosOpensItsGroupAndStateChangesRedraw) {
    start();
    EXPECT_FALSE(controller->shown());
    source->groupList = {joinedGroup("g1", "Family", {groupSos("post1", "bo", "Bo")})};
    source->listener->stateChanged();
    ASSERT_EQ(controller->bannerId(), QStringLiteral("group:g1:post1"));
    controller->view();
    EXPECT_EQ(source->opened, std::vector<std::string>{"group:g1"});
}

// Destroying the controller must release its Watch, which sets the listener to null. The fixture
// still holds the source, so it can be checked afterwards.
TEST_F(EmergencyShellTest, DisposalEndsTheSubscription) {
    start();
    ASSERT_NE(source->listener, nullptr);
    controller.reset();
    EXPECT_EQ(source->listener, nullptr);
}

}  // namespace
}  // namespace ulvox
