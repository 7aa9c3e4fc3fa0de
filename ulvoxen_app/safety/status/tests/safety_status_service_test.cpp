// The safety status service on fakes: a send's request and posts, what a
// second caller gets, groups already posted, left or gone, the day's limit,
// the selection's rules, loading damaged records, the notice chain, and
// clearing.
#include <gtest/gtest.h>

#include <functional>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/safety/status/tests/safety_status_fixture.h"

namespace ulvox::test {
namespace {

using namespace ulvox::safety;
using std::chrono::hours;
using std::chrono::seconds;

class SafetyStatusServiceTest : public SafetyStatusTest {
protected:
    void SetUp() override {
        // The epochs differ, so a post made at the other group's epoch would show.
        host.addGroup("g1", "Family", 3);
        host.addGroup("g2", "Hikers", 1);
    }
    void openSelecting(std::vector<std::string> ids = {"g1", "g2"}) {
        // The groups have to be on the host by now, because selecting keeps only those it finds
        // available there.
        open();
        select(std::move(ids));
    }
};

TEST_F(SafetyStatusServiceTest, ASendPostsToEveryChosenGroupAtItsEpochAndForgetsTheRequest) {
    openSelecting();
    // A send returns how many groups hold the post, here both, and the text goes out trimmed at
    // both ends.
    EXPECT_EQ(send("  I am safe \n"), 2);
    ASSERT_EQ(host.posts.size(), 2u);
    EXPECT_EQ(host.posts[0].groupId, "g1");
    EXPECT_EQ(host.posts[0].epoch, 3);
    EXPECT_EQ(host.posts[0].text, "I am safe");
    // Each group gets a token derived from the request's own, which is the first one the fake host
    // hands out.
    EXPECT_EQ(host.posts[0].token, safetyGroupToken("tok1AAAAAAAAAAAAAAAAAAAA", "g1"));
    EXPECT_EQ(host.posts[1].groupId, "g2");
    EXPECT_FALSE(service->hasPending());
    EXPECT_FALSE(records.rows.contains(kPendingRecord));
    settle();
    EXPECT_FALSE(service->sending());
    EXPECT_EQ(service->notice(), std::nullopt);
}

TEST_F(SafetyStatusServiceTest, ASendIsRefusedWithoutGroupsTextOrService) {
    open();
    expectTaskError<StateError>(awaitResult(service->send("safe")), kNoGroupsSelected);
    select({"g1"});
    const struct {
        const char* name;
        std::string text;
    } refused[] = {{"empty", ""}, {"blank", " \t\n "}, {"2049 bytes", std::string(2049, 'a')},
                   {"2049 bytes before trimming", std::string(2048, 'a') + " "}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expectTaskError<ArgumentError>(awaitResult(service->send(c.text)), kInvalidText);
        // Lets the refused send finish completely, so that the next case starts an action of its
        // own.
        settle();
    }
    EXPECT_TRUE(host.posts.empty());
    EXPECT_EQ(send(std::string(2048, 'a')), 1);
    // The teardown closes this service a second time, so onClose has to bear being called twice.
    run(service->onClose());
    expectTaskError<StateError>(awaitResult(service->send("safe")), kServiceUnavailable);
}

TEST_F(SafetyStatusServiceTest, ASendDuringAResumeGetsThatResumeAndItsTextIsNotUsed) {
    openSelecting();
    // Both posts fail, which leaves a request with two targets for the resume to work on.
    host.failPosts = 2;
    EXPECT_EQ(send("first"), 0);
    ASSERT_TRUE(service->hasPending());
    // The hold has to be in place before the resume starts; it stops the resume inside its first
    // post, so the send arrives while that action is still running.
    host.hold = SharedResult<void>();
    auto resumed = service->resume();
    auto sent = service->send("second");
    EXPECT_TRUE(service->sending());
    host.hold->complete();
    // Both callers get the same count of 2, and two posts exist rather than four. The second text
    // is dropped, not queued for later.
    EXPECT_EQ(run(awaitResult(sent)), 2);
    EXPECT_EQ(run(awaitResult(resumed)), 2);
    ASSERT_EQ(host.posts.size(), 2u);
    EXPECT_EQ(host.posts[0].text, "first");
    EXPECT_EQ(host.posts[1].text, "first");
}

TEST_F(SafetyStatusServiceTest, ASendWithARequestPendingDispatchesTheStoredOne) {
    openSelecting();
    // Only the first post fails, so g2 is reached and g1 alone stays in the stored request. The
    // next send finishes that request with its old text and returns 1 for the group it reached.
    host.failPosts = 1;
    EXPECT_EQ(send("first"), 1);
    EXPECT_EQ(storedRequest()->targets, (std::vector<SafetyTarget>{{"g1", 3}}));
    EXPECT_EQ(send("other text"), 1);
    ASSERT_EQ(host.posts.size(), 2u);
    EXPECT_EQ(host.posts[1].groupId, "g1");
    EXPECT_EQ(host.posts[1].text, "first");
    EXPECT_FALSE(service->hasPending());
}

TEST_F(SafetyStatusServiceTest, AFailedPostIsTriedAgainAtTheNextTick) {
    openSelecting({"g2"});
    host.failPosts = 1;
    EXPECT_EQ(send("safe"), 0);
    EXPECT_TRUE(service->hasPending());
    // The retry comes with the 30-second tick: nothing happens after 29 seconds, and one more
    // second brings the post. Advancing the timers does not move the host's clock, so the request
    // does not age here.
    advance(seconds(29));
    settle();
    EXPECT_TRUE(host.posts.empty());
    advance(seconds(1));
    settle();
    EXPECT_EQ(host.postsTo("g2"), 1u);
    EXPECT_FALSE(service->hasPending());
}

TEST_F(SafetyStatusServiceTest, AGroupThatAlreadyHoldsThePostIsCountedWithoutPostingAgain) {
    openSelecting();
    host.failPosts = 2;
    send("safe");
    // The post made before a restart: same token and text, by this device.
    host.posts.push_back({"g1", "safe", 3, safetyGroupToken(storedRequest()->token, "g1"), host.device});
    // The count is 2 although only g2 is posted to now. The post already at g1 is found by its
    // group token and text, and counts as delivered.
    EXPECT_EQ(run(awaitResult(service->resume())), 2);
    EXPECT_EQ(host.postsTo("g1"), 1u);
    EXPECT_EQ(host.postsTo("g2"), 1u);
}

TEST_F(SafetyStatusServiceTest, AnUnreachableGroupIsNamedInTheNoticeAndNotCounted) {
    open();
    const struct {
        const char* name;
        // Each change is applied while a request for g1 at epoch 3 is pending. A permanent one
        // makes the resume give the group up and name it in the notice; the unchanged case shows
        // that the same steps otherwise deliver the post.
        std::function<void(SafetyGroupView&)> change;
        bool permanent;
    } cases[] = {
        {"left (not joined)", [](SafetyGroupView& g) { g.joinedByLocal = false; }, true},
        {"moved to another epoch", [](SafetyGroupView& g) { g.epoch = 9; }, true},
        {"declined", [](SafetyGroupView& g) { g.declined = true; }, true},
        {"no longer accepted", [](SafetyGroupView& g) { g.accepted = false; }, true},
        {"roster without me", [](SafetyGroupView& g) { g.rosterHasLocal = false; }, true},
        {"unchanged", [](SafetyGroupView&) {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A notice outlasts the request it came from, so without this the unchanged case would
        // still find the name left by the case before it.
        if (const auto notice = service->notice()) run(service->dismissNotice(*notice));
        const SafetyGroupView saved = host.groupList[0];
        select({"g1"});
        // The first post must fail, or the request would be complete before the change could
        // matter.
        host.failPosts = 1;
        send(c.name);
        c.change(host.groupList[0]);
        EXPECT_EQ(run(awaitResult(service->resume())), c.permanent ? 0 : 1);
        EXPECT_EQ(host.postsTo("g1"), c.permanent ? 0u : 1u);
        EXPECT_FALSE(service->hasPending());
        EXPECT_EQ(service->notice(), c.permanent ? std::optional<SafetyNotice>(SafetyNotice{{"Family"}, false})
                                                 : std::nullopt);
        host.groupList[0] = saved;
        host.posts.clear();
    }

    // A group gone from the engine is named by its name at send time; the
    // same name again changes nothing stored.
    const SafetyGroupView family = host.groupList[0];
    host.groupList.erase(host.groupList.begin());
    // The first pass stores a new notice; the second finds Family already named and writes only
    // the request. The number in the list is the notice writes expected.
    for (const int noticeWrites : {1, 0}) {
        SCOPED_TRACE(noticeWrites);
        host.groupList.insert(host.groupList.begin(), family);
        select({"g1"});
        host.failPosts = 1;
        send("safe");
        host.groupList.erase(host.groupList.begin());
        // Taken after the send, so the puts that stored the request are not counted. Removing a
        // record does not add to puts either.
        const int writes = records.puts;
        EXPECT_EQ(run(awaitResult(service->resume())), 0);
        EXPECT_EQ(service->notice(), (SafetyNotice{{"Family"}, false}));
        EXPECT_EQ(records.puts, writes + 1 + noticeWrites);  // the request's own rewrite, and the notice's
    }
}

// An absent group is given up only when the host has started and does not report it as
// quarantined. Until then its absence proves nothing, and dropping the target would lose the
// message.
TEST_F(SafetyStatusServiceTest, GroupsNotStartedOrQuarantinedStayPending) {
    openSelecting({"g1"});
    host.failPosts = 1;
    send("safe");
    host.groupList.clear();
    host.started = false;
    // Set again before each of these resumes, so that a post tried in this state fails instead of
    // completing the request.
    host.failPosts = 1;
    EXPECT_EQ(run(awaitResult(service->resume())), 0);
    host.started = true;
    host.quarantined.insert("g1");
    host.failPosts = 1;
    EXPECT_EQ(run(awaitResult(service->resume())), 0);
    EXPECT_TRUE(service->hasPending());
    EXPECT_EQ(service->notice(), std::nullopt);
    host.quarantined.clear();
    EXPECT_EQ(run(awaitResult(service->resume())), 0);
    // The group list is empty by now, so the name can only come from the stored request.
    EXPECT_EQ(service->notice()->groups, std::vector<std::string>{"Family"});
}

TEST_F(SafetyStatusServiceTest, ARequestADayOldExpiresAtTheNextTick) {
    openSelecting({"g1"});
    host.failPosts = 1000;
    send("safe");
    // The host's clock and the timers move separately. At the first tick the request is 23:59:29
    // old and stays; 31 seconds more make it exactly 24 hours, which already counts as expired.
    host.clock += hours(24) - seconds(31);
    advance(seconds(30));
    settle();
    EXPECT_TRUE(service->hasPending());
    host.clock += seconds(31);
    advance(seconds(30));
    settle();
    EXPECT_FALSE(service->hasPending());
    EXPECT_FALSE(records.rows.contains(kPendingRecord));
    ASSERT_TRUE(service->notice().has_value());
    EXPECT_TRUE(service->notice()->expired);
    // An expiry sets its flag and names no groups, unlike the notice for a group that was given
    // up.
    EXPECT_TRUE(service->notice()->groups.empty());
}

TEST_F(SafetyStatusServiceTest, SelectingKeepsAvailableGroupsAndIsRefusedWhilePending) {
    host.addGroup("g3", "Alone").otherJoined = false;
    open();
    // The unknown id, the group with no other joined member and the repeated g2 all drop out,
    // while the order of choice stays: g2 before g1.
    select({"g2", "gone", "g3", "g1", "g2"});
    EXPECT_EQ(service->selection(), (std::vector<std::string>{"g2", "g1"}));
    EXPECT_EQ(preferences.getStringList(kSelectionPreference), (std::vector<std::string>{"g2", "g1"}));

    // A chosen group no longer available is skipped by a send.
    host.groupList[1].permitted = false;
    // The one failure falls on g1, which keeps the request pending so that its targets can be read
    // and a new selection refused.
    host.failPosts = 1;
    EXPECT_EQ(send("safe"), 0);
    EXPECT_EQ(storedRequest()->targets, (std::vector<SafetyTarget>{{"g1", 3}}));
    expectTaskError<StateError>(service->select({"g1"}), kRequestPending);

    // With the request still pending, the next select would be refused for that reason and never
    // reach the failing write.
    run(service->clearPending());
    preferences.refuseWrites = true;
    // A selection that cannot be saved is not taken over in memory either, so the service and the
    // preferences still agree.
    expectTaskError<StateError>(service->select({"g1"}), kSelectionNotSaved);
    EXPECT_EQ(service->selection(), (std::vector<std::string>{"g2", "g1"}));
}

TEST_F(SafetyStatusServiceTest, LoadingBoundsTheSelectionAndDropsRequestsItCannotTrust) {
    // Forty-two entries are stored. The repeated g1 goes first, then the list is cut to 32: g1 and
    // x0 to x30. The x ids match no group on the host, so loading does not filter by availability.
    std::vector<std::string> stored{"g1", "g1"};
    for (int i = 0; i < 40; ++i) stored.push_back("x" + std::to_string(i));
    preferences.stored[kSelectionPreference] = stored;
    run(preferences.reload());
    SafetyRequest foreign;
    // The owner is what sets this request apart: its token and text are well formed, and it was
    // created at the host's current time, so it has not expired.
    foreign.owner = "someone-else";
    foreign.token = "tok9AAAAAAAAAAAAAAAAAAAA";
    foreign.created = host.clock;
    foreign.text = "safe";
    foreign.targets = {{"g1", 3}};
    const struct {
        const char* name;
        std::optional<std::string> pending;
        std::optional<std::string> notice;
        bool keptPending;
        std::optional<SafetyNotice> loadedNotice;
    } cases[] = {
        {"nothing stored", std::nullopt, std::nullopt, false, std::nullopt},
        {"an unreadable request", "{\"owner\":1}", std::nullopt, false, std::nullopt},
        {"another device's request", safetyRequestJson(foreign), std::nullopt, false, std::nullopt},
        {"an unreadable notice", std::nullopt, "[1]", false, SafetyNotice{{""}, false}},
        {"a notice", std::nullopt, safetyNoticeJson({{"Hikers"}, true}), false, SafetyNotice{{"Hikers"}, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.rows.clear();
        if (c.pending) records.rows[kPendingRecord] = *c.pending;
        if (c.notice) records.rows[kNoticeRecord] = *c.notice;
        reopen();
        EXPECT_EQ(service->selection().size(), 32u);
        EXPECT_EQ(service->selection()[1], "x0");
        EXPECT_EQ(service->hasPending(), c.keptPending);
        EXPECT_EQ(records.rows.contains(kPendingRecord), c.keptPending);
        EXPECT_EQ(service->notice(), c.loadedNotice);
    }
    EXPECT_TRUE(host.posts.empty());
}

TEST_F(SafetyStatusServiceTest, AStoredRequestResumesAtLoad) {
    openSelecting();
    host.failPosts = 2;
    send("safe");
    // Nothing here calls resume: the failures were used up by the send, and the new service posts
    // to both groups as part of loading.
    reopen();
    EXPECT_EQ(host.postsTo("g1"), 1u);
    EXPECT_EQ(host.postsTo("g2"), 1u);
    EXPECT_FALSE(service->hasPending());
}

TEST_F(SafetyStatusServiceTest, AFailedFirstLoadIsTriedAgainByTheSend) {
    records.failReads = 1;
    open();
    // Stored only after the first load has failed, so seeing it below proves that the records were
    // read again. The select already does that, before the send.
    records.rows[kNoticeRecord] = safetyNoticeJson({{"Hikers"}, false});
    select({"g1"});
    EXPECT_EQ(service->notice()->groups, std::vector<std::string>{"Hikers"});
    EXPECT_EQ(send("safe"), 1);
}

TEST_F(SafetyStatusServiceTest, AFailedFirstLoadIsTriedAgainAtTheNextTickAndResumesTheRequest) {
    openSelecting({"g1"});
    host.failPosts = 1;
    send("safe");
    // A failed read differs from an unreadable record: the service reports nothing pending, but
    // the row stays stored, and the next tick can load it and finish the request.
    records.failReads = 1;
    reopen();
    EXPECT_FALSE(service->hasPending()) << "the first load failed";
    advance(seconds(30));
    settle();
    EXPECT_EQ(host.postsTo("g1"), 1u);
    EXPECT_FALSE(service->hasPending());
}

TEST_F(SafetyStatusServiceTest, DismissingLeavesANoticeThatReplacedTheOneShown) {
    records.rows[kNoticeRecord] = safetyNoticeJson({{"Hikers"}, false});
    openSelecting({"g1"});
    // A copy of what the user saw, because the service's own notice changes below.
    const SafetyNotice shown = *service->notice();
    host.failPosts = 1;
    send("safe");
    // The request was made at epoch 3, so g1 now counts as unreachable and Family joins the notice
    // after Hikers.
    host.groupList[0].epoch = 4;
    run(awaitResult(service->resume()));
    EXPECT_EQ(service->notice()->groups, (std::vector<std::string>{"Hikers", "Family"}));
    // Dismissing compares the notice passed in with the current one. The old copy no longer
    // matches, so the name the user has not yet seen survives.
    run(service->dismissNotice(shown));
    EXPECT_TRUE(service->notice().has_value());
    run(service->dismissNotice(*service->notice()));
    EXPECT_EQ(service->notice(), std::nullopt);
    EXPECT_FALSE(records.rows.contains(kNoticeRecord));
}

TEST_F(SafetyStatusServiceTest, ClearingWaitsForTheActionInFlightAndDropsTheRequest) {
    openSelecting();
    host.failPosts = 2;
    send("safe");
    // Keeps the resume inside its post to g1, so that clearing begins with an action in flight.
    host.hold = SharedResult<void>();
    auto resumed = service->resume();
    bool cleared = false;
    // The coroutine reads its captures from the lambda, which must outlive it.
    const auto clear = [&]() -> QCoro::Task<void> {
        co_await service->clearPending();
        cleared = true;
    };
    auto clearing = clear();
    settle();
    EXPECT_FALSE(cleared);
    // A resume asked for during clearing returns 0 at once instead of joining the one that is
    // still held.
    EXPECT_EQ(run(awaitResult(service->resume())), 0);  // while clearing
    host.hold->complete();
    run(std::move(clearing));
    EXPECT_TRUE(cleared);
    // The clearing flag stopped the pass before its second group.
    EXPECT_EQ(run(awaitResult(resumed)), 1);
    EXPECT_FALSE(service->hasPending());
    EXPECT_FALSE(records.rows.contains(kPendingRecord));
}

}  // namespace
}  // namespace ulvox::test
