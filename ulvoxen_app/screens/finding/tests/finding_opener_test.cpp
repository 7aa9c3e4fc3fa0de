// The finding openers over a finding runtime on the in-memory native
// service: nothing without a runtime; the page once the runtime is ready and
// the entry is available; the storage message when the entry is not, or
// readiness failed; and nothing at all when the calling screen was covered
// or left before readiness completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include <QQuickItem>

#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/finding_entry_watch.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/native/finding_native_host.h"
#include "ulvoxen_app/screens/finding/tests/finding_screen_runtime.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using finding::FindingRuntime;
using test::runTask;

// One flag answers for all three entries. Only the search check records its peer, so `asked` shows
// whether a search opener got as far as asking at all.
class FixedEntries final : public FindingEntryChecks {
public:
    bool accessAvailable(AppServices&) override { return available; }
    bool lostAvailable(AppServices&) override { return available; }
    bool searchAvailable(AppServices&, const std::string& peer) override {
        asked.push_back(peer);
        return available;
    }
    bool available = true;
    std::vector<std::string> asked;
};

// Compared whole with the recorded message, the leading bar included.
constexpr const char* kStorage = "|Your local data cannot be read or saved right now. Please try again.";

class FindingOpenerTest : public test::ScreenFixture {
protected:
    // The history has to be open before makeRuntime() hands it to a runtime.
    FindingOpenerTest() { runTask(device.open()); }
    // The graph belongs to the base class and outlives `device`, while the runtime works on the
    // device's ports and database. It is therefore taken off the graph here, before the members
    // go.
    ~FindingOpenerTest() override {
        if (runtime) {
            runTask(graph().remove<FindingRuntime>());
            runtime.reset();
        }
    }
    // Builds and registers a runtime without waiting for its readiness, so a test can act in
    // between; completeReadiness() does the waiting. A runtime from an earlier case is removed
    // first, which lets a loop call this once per case.
    void install() {
        if (runtime) {
            runTask(graph().remove<FindingRuntime>());
            runtime.reset();
        }
        runtime = device.makeRuntime();
        graph().registerService<FindingRuntime>(runtime);
    }
    // A page over the first one: the calling screen.
    FindingCaller caller() {
        // The page below gives the caller something to be popped to, which the "left before
        // readiness" case needs.
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), {480, 800},
             {{QStringLiteral("pageName"), QStringLiteral("Chat")}});
        settleScreen();
        const auto pushed = navigator().push(RouteKind::page,
                                             ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"),
                                             {{QStringLiteral("pageName"), QStringLiteral("Caller")}});
        settleScreen();
        EXPECT_TRUE(pushed && pushed->view->data());
        FindingCaller made = FindingCaller::of(pushed->view->data());
        EXPECT_EQ(made.route, std::optional<Navigator::RouteId>(pushed->id));
        // Forgets the routes made here, so a test that reads `routes` afterwards sees only what
        // the opener did.
        routes.clear();
        return made;
    }
    // Lets the runtime's readiness, which the opener waits for, complete
    // (or fail), then the opener go on from it.
    void completeReadiness() {
        // A failed readiness is one of the cases and reaches the opener through its own wait, so
        // the exception is dropped here. The turns that follow let the opener resume and the page
        // settle.
        try {
            runTask(test::awaitResult(runtime->ready()));
        } catch (const std::exception&) {
        }
        settle();
        settleScreen();
    }

    test::ScreenFindingDevice device{std::string(64, 'a'), timers};
    std::shared_ptr<FindingRuntime> runtime;
    std::shared_ptr<FixedEntries> entries = std::make_shared<FixedEntries>();
};

TEST_F(FindingOpenerTest, WithoutARuntimeNothingOpensAndNothingIsSaid) {
    // The entries are registered and answer available, so the missing runtime is the only reason
    // for nothing to open.
    graph().registerService<FindingEntryChecks>(entries);
    const FindingCaller from = caller();
    runTask(showFindingAccess(from));
    settle();
    settleScreen();
    EXPECT_TRUE(routes.empty());
    EXPECT_TRUE(messages.empty());
}

TEST_F(FindingOpenerTest, EachOpenerWaitsForReadinessAndAsksItsEntry) {
    graph().registerService<FindingEntryChecks>(entries);
    // What happens to the calling page between the opener's start and the readiness: nothing,
    // another page pushed over it, or the page itself popped.
    enum class Meanwhile { nothing, cover, leave };
    // `available` and `meanwhile` are the input. An entry that is not available gives the storage
    // message, but a caller covered or gone gets neither page nor message, even though its entry
    // is available.
    struct Case {
        const char* name;
        bool available;
        Meanwhile meanwhile;
        bool opens;
        bool says;
    };
    const Case cases[] = {
        {"available", true, Meanwhile::nothing, true, false},
        {"unavailable", false, Meanwhile::nothing, false, true},
        {"covered before readiness", true, Meanwhile::cover, false, false},
        {"left before readiness", true, Meanwhile::leave, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entries->available = c.available;
        messages.clear();
        // A runtime of its own, whose readiness is still to come.
        install();
        const FindingCaller from = caller();
        // The task runs at once up to its wait for the readiness, so the cover or the pop below
        // falls in the middle of the opener.
        auto opening = showFindingSearch(from, QStringLiteral("Ada"), "ada-peer");
        if (c.meanwhile == Meanwhile::cover)
            navigator().push(RouteKind::page, ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"),
                             {{QStringLiteral("pageName"), QStringLiteral("Cover")}});
        if (c.meanwhile == Meanwhile::leave) navigator().pop();
        completeReadiness();
        EXPECT_EQ(shows(QStringLiteral("findingSearchPage")), c.opens);
        if (c.opens) {
            const auto* search = find(QStringLiteral("findingSearchController"));
            ASSERT_NE(search, nullptr);
            EXPECT_EQ(search->property("peer").toString(), QStringLiteral("ada-peer"));
            EXPECT_EQ(search->property("name").toString(), QStringLiteral("Ada"));
        }
        // Only the last message counts, and the emptiness test comes first because back() needs an
        // element.
        EXPECT_EQ(!messages.empty() && messages.back() == kStorage, c.says);
        if (c.opens) {
            EXPECT_FALSE(opening.isReady()) << "the opener waits until the page closes";
            // The task is still waiting for the search page to close, so without this pop the run
            // below would not end.
            navigator().pop();
        }
        settleScreen();
        // Each opener is finished within its case, so none is left waiting when the next install()
        // replaces the runtime.
        runTask(std::move(opening));
    }
    // Only the first two of the four cases reach the check, one entry each; the covered and the
    // left caller add nothing.
    EXPECT_EQ(entries->asked, (std::vector<std::string>{"ada-peer", "ada-peer"}))
        << "a caller gone or covered is never asked about";
}

TEST_F(FindingOpenerTest, AReadinessWithoutTheProfileOpensNothingAndSaysNothing) {
    // Without the profile's ownership the runtime is no longer the
    // profile's: nobody is told, whether in front or covered.
    device.ownershipFails = true;
    install();
    graph().registerService<FindingEntryChecks>(entries);
    const FindingCaller from = caller();
    auto opening = showFindingLost(from);
    completeReadiness();
    runTask(std::move(opening));
    EXPECT_FALSE(shows(QStringLiteral("findingLostPage")));
    EXPECT_TRUE(messages.empty());
    EXPECT_TRUE(entries->asked.empty());
}

TEST_F(FindingOpenerTest, APageThatCannotBeBuiltSaysSoOnlyToACurrentCaller) {
    install();
    const FindingCaller from = caller();
    // The co_return after the throw is not reached, but it makes the lambda a coroutine: the
    // exception then travels in the task and comes out where the opener awaits it, not at the
    // call.
    const auto failing = [](AppServices&, Navigator&, FindingNotificationPreparation) -> QCoro::Task<void> {
        throw StateError("Page unavailable");
        co_return;
    };
    // openFinding takes its check as an argument, so this test registers no entry checks.
    const auto available = [](AppServices&) { return true; };
    auto covered = openFinding(from, available, failing);
    const auto cover = navigator().push(RouteKind::page,
                                        ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"),
                                        {{QStringLiteral("pageName"), QStringLiteral("Cover")}});
    ASSERT_TRUE(cover);
    completeReadiness();
    runTask(std::move(covered));
    EXPECT_TRUE(messages.empty()) << "the caller was covered";
    navigator().pop();
    settleScreen();
    // The cover is gone and the runtime is ready, so the same failure now meets a caller in front.
    runTask(openFinding(from, available, failing));
    settleScreen();
    // The whole list is compared: one message, from the second call, and none late from the
    // covered one.
    EXPECT_EQ(messages, (std::vector<std::string>{kStorage}));
}

TEST_F(FindingOpenerTest, AnEntryIsBuiltAgainOnceReadyAndAtEveryPermissionChange) {
    // Watches a graph that has no runtime yet; the second watch below starts once one is
    // registered.
    FindingEntryWatch bare;
    bare.watch(&graph());
    settle();
    EXPECT_EQ(bare.revision(), 0) << "without a runtime nothing rebuilds the entry";
    EXPECT_FALSE(bare.accessAvailable());

    install();
    graph().registerService<FindingEntryChecks>(entries);
    FindingEntryWatch watch;
    watch.watch(&graph());
    EXPECT_FALSE(watch.ready());
    EXPECT_FALSE(watch.lostAvailable()) << "nothing shows before the runtime is ready";
    completeReadiness();
    EXPECT_TRUE(watch.ready());
    // The revision counts the rebuilds: 0 before readiness, 1 after it, then one more for each of
    // the two signals emitted below.
    EXPECT_EQ(watch.revision(), 1);
    EXPECT_TRUE(watch.accessAvailable());
    EXPECT_TRUE(watch.searchAvailable(QStringLiteral("ada-peer")));
    entries->available = false;
    // The revision is read right after the emit without a turn of the loop, so the watch has to
    // react within the signal itself.
    Q_EMIT runtime->permissions()->changed();
    EXPECT_EQ(watch.revision(), 2);
    EXPECT_FALSE(watch.accessAvailable());
    // A change in the host's revocations counts just like a permission change, although the
    // entry's answer stays the same.
    Q_EMIT runtime->host()->revocationChanges();
    EXPECT_EQ(watch.revision(), 3);
}

}  // namespace
}  // namespace ulvox
