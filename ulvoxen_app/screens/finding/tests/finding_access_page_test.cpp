// "Who can find me" over a finding runtime on the in-memory native service:
// who is listed (and who drops out with a changed fingerprint), giving a
// permission only with notifications, taking it back without asking and
// even while the revocation journal is unavailable, one change for two
// quick presses, a change dropped once the application leaves the
// foreground, the precise-ranging choice only with the hardware, and the
// screenshots in every look (under Xvfb only).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timeouts.h"
#include "ulvoxen_app/finding/finding_permission_repository.h"
#include "ulvoxen_app/finding/runtime/finding_runtime.h"
#include "ulvoxen_app/finding/search/finding_uwb_preference.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/finding/beacon_setup_controller.h"
#include "ulvoxen_app/screens/finding/finding_access_controller.h"
#include "ulvoxen_app/screens/finding/finding_opener.h"
#include "ulvoxen_app/screens/finding/tests/finding_page_fixture.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using finding::FindingRuntime;
using test::awaitResult;
using test::runTask;

constexpr const char* kPermission = "Permission is required to continue.";
constexpr const char* kStorage = "Your local data cannot be read or saved right now. Please try again.";

// Hands out a copy of a public list, so a test can empty it and the next page opened sees the
// change without a new registration.
class FixedNames final : public FindingContactNames {
public:
    std::vector<std::pair<std::string, QString>> knownContacts() override { return names; }
    std::vector<std::pair<std::string, QString>> names;
};

class FindingAccessPageTest : public test::FindingPageFixture {
protected:

    // Ana and Ben are reachable by finding, Cy is a known contact whom it
    // does not reach; the runtime is ready before the page opens.
    void install() {
        // Cy has a name below but no fingerprint here, and that keeps the contact off the page. Cy
        // stands between the other two names, so the listing has to skip an entry and still keep
        // the order.
        device.fingerprints = {{"ana-peer", std::string(64, 'a')}, {"ben-peer", std::string(64, 'b')}};
        names->names = {{"ana-peer", QStringLiteral("Ana")},
                        {"cy-peer", QStringLiteral("Cy")},
                        {"ben-peer", QStringLiteral("Ben")}};
        graph().registerService<FindingContactNames>(names);
        ASSERT_TRUE(startRuntime());
    }
    // Goes straight to the runtime and past the page, so no notification question is asked and the
    // count of questions stays at 0.
    void allow(const std::string& peer) {
        runTask(runtime->setAllowed(peer, true, [] { return true; }));
        settle();
    }
    // Loads a fresh placeholder each time and pushes the page above it, so a test can open the
    // page again in another size or with other names.
    void open(QSize size = {480, 800}) {
        load(ScreenFixture::moduleUrl("Finding", "FindingPlaceholderPage.qml"), size,
             {{QStringLiteral("pageName"), QStringLiteral("Settings")}});
        navigator().push(RouteKind::page, QUrl(QString::fromLatin1(kFindingAccessPageUrl)));
        settleScreen();
    }
    FindingAccessController* access() {
        return qobject_cast<FindingAccessController*>(find(QStringLiteral("findingAccessController")));
    }
    QString rowOf(const char* peer) { return QStringLiteral("finding-contact-") + QString::fromLatin1(peer); }
    // A peer may have no stored permission at all, which counts as not allowed, just like one that
    // does not grant.
    bool allowed(const std::string& peer) {
        const auto permission = runtime->permissions()->permissionOf(peer);
        return permission && permission->grants();
    }
    QString subtitleOf(const char* peer) { return item(rowOf(peer))->property("subtitle").toString(); }
    bool changeable(const char* peer) { return item(rowOf(peer))->property("changeable").toBool(); }
    void waitFor(const std::function<bool()>& done) { waitForChange(QStringLiteral("findingAccessController"), done); }
    // Until the controller has no change running.
    void waitIdle() {
        waitFor([this] {
            return !access()->pending("ana-peer") && !access()->pending("ben-peer") && !access()->retrying();
        });
    }

    std::shared_ptr<FixedNames> names = std::make_shared<FixedNames>();
};

TEST_F(FindingAccessPageTest, ListsOnlyTheContactsFindingReachesInTheBooksOrder) {
    install();
    // Given before the page opens, so the two rows show different states at the first look.
    allow("ben-peer");
    open();
    const QVariantList rows = access()->entries();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toMap().value(QStringLiteral("peer")).toString(), QStringLiteral("ana-peer"));
    EXPECT_EQ(rows[1].toMap().value(QStringLiteral("peer")).toString(), QStringLiteral("ben-peer"));
    EXPECT_FALSE(shows(QStringLiteral("finding-contact-cy-peer")));
    EXPECT_EQ(subtitleOf("ana-peer"), QStringLiteral("Not allowed"));
    EXPECT_EQ(subtitleOf("ben-peer"), QStringLiteral("Can find me"));
    EXPECT_TRUE(shows(QStringLiteral("findingAccessSummary")));
    EXPECT_FALSE(shows(QStringLiteral("findingAccessNoVerified")));
    EXPECT_FALSE(shows(QStringLiteral("findingAccessError")));
    EXPECT_TRUE(shows(QStringLiteral("findingAccessOutdoorSummary")));
    EXPECT_TRUE(unnamedControls().empty());

    // A contact whose verified fingerprint changed drops out until it is
    // verified again.
    device.fingerprints.erase("ana-peer");
    Q_EMIT runtime->permissions()->changed();
    settleScreen();
    EXPECT_FALSE(shows(rowOf("ana-peer")));
    EXPECT_TRUE(shows(rowOf("ben-peer")));
}

TEST_F(FindingAccessPageTest, WithNobodyToListItOffersAddingAContactInPerson) {
    install();
    // Must follow install(), which fills the list.
    names->names.clear();
    int added = 0;
    auto entry = std::make_shared<InPersonAddEntry>();
    // The coroutine just counts its calls. It has to be registered before the page opens and the
    // button is pressed.
    entry->open = [&added](std::string) -> QCoro::Task<void> {
        ++added;
        co_return;
    };
    graph().registerService(entry);
    open({360, 640});
    EXPECT_TRUE(shows(QStringLiteral("findingAccessNoVerified")));
    EXPECT_FALSE(shows(QStringLiteral("findingAccessSummary")));
    EXPECT_TRUE(item(QStringLiteral("findingAccessPage"))->property("titleInBody").toBool())
        << "the title is a heading in the body";
    tap(QStringLiteral("findingAccessAddContact"));
    settle();
    EXPECT_EQ(added, 1);
}

TEST_F(FindingAccessPageTest, GivingAPermissionNeedsNotificationsTakingItBackNeverAsks) {
    install();
    open();
    struct Case {
        const char* name;
        bool granted;
        bool allowedAfter;
        const char* error;
    };
    // The second row starts from the state the first leaves: still not allowed and with an error
    // showing. It therefore also proves that a successful change clears the error; an empty text
    // means that no error is shown.
    const Case cases[] = {
        {"notifications refused", false, false, kPermission},
        {"notifications granted", true, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications->granted = c.granted;
        // Held before the tap so that the question stays open and the pending row can be examined;
        // release() then lets the answer through.
        notifications->hold();
        tap(rowOf("ana-peer"));
        EXPECT_EQ(subtitleOf("ana-peer"), QStringLiteral("In progress…"));
        EXPECT_FALSE(changeable("ana-peer")) << "a pending row cannot be touched";
        notifications->release();
        waitIdle();
        EXPECT_EQ(allowed("ana-peer"), c.allowedAfter);
        EXPECT_EQ(access()->error(), QString::fromUtf8(c.error));
        EXPECT_EQ(shows(QStringLiteral("findingAccessError")), *c.error != '\0');
    }
    // Ana is allowed by now, so the same tap takes the permission back. The count is taken here
    // because the rows above have already asked.
    const int asked = notifications->asked;
    tap(rowOf("ana-peer"));
    waitIdle();
    EXPECT_FALSE(allowed("ana-peer"));
    EXPECT_EQ(notifications->asked, asked) << "switching off never asks";
    EXPECT_EQ(subtitleOf("ana-peer"), QStringLiteral("Not allowed"));
}

TEST_F(FindingAccessPageTest, TwoQuickPressesMakeOneChange) {
    install();
    open();
    notifications->hold();
    tap(rowOf("ana-peer"));
    tap(rowOf("ana-peer"));
    // Calls the controller directly, past the row that is already blocked, so the controller
    // itself must refuse a second change. Had the second press counted, it could have asked again
    // or switched the contact off.
    access()->setContact(QStringLiteral("ana-peer"), true);
    notifications->release();
    waitIdle();
    EXPECT_EQ(notifications->asked, 1);
    EXPECT_TRUE(allowed("ana-peer"));
}

TEST_F(FindingAccessPageTest, LeavingTheForegroundDropsAChangeWithoutAWord) {
    install();
    open();
    notifications->hold();
    tap(rowOf("ana-peer"));
    // The application leaves before the answer arrives, so a granted answer meets a paused
    // application and must change nothing.
    setLifecycle(AppLifecycleState::paused);
    notifications->release();
    waitIdle();
    EXPECT_FALSE(allowed("ana-peer"));
    EXPECT_TRUE(access()->error().isEmpty());
    setLifecycle(AppLifecycleState::resumed);
    settleScreen();
    EXPECT_TRUE(changeable("ana-peer"));
}

TEST_F(FindingAccessPageTest, WithTheJournalUnavailableOnlyTakingBackWorksUntilRetry) {
    install();
    // Has to happen while the journal still works, because no permission can be given without it.
    allow("ben-peer");
    device.native().storeReady = false;
    // The refresh makes the host take over the changed state of the native service; the assertion
    // below confirms that it did before the page opens.
    runTask(awaitResult(runtime->host()->refresh()));
    settle();
    ASSERT_FALSE(runtime->host()->revocationJournalAvailable());
    open();
    EXPECT_EQ(access()->error(), QString::fromUtf8(kStorage));
    EXPECT_TRUE(shows(QStringLiteral("findingAccessRetry")));
    EXPECT_FALSE(changeable("ana-peer")) << "nobody can be given permission";
    EXPECT_TRUE(changeable("ben-peer")) << "an allowed contact can still be switched off";
    tap(rowOf("ben-peer"));
    waitIdle();
    EXPECT_FALSE(allowed("ben-peer"));
    EXPECT_EQ(notifications->asked, 0);

    // Retry repairs the journal; then permissions can be given again.
    device.native().storeReady = true;
    device.native().hold("retryRevocations");
    tap(QStringLiteral("findingAccessRetry"));
    EXPECT_TRUE(access()->retrying());
    EXPECT_FALSE(changeable("ben-peer")) << "nothing changes while a retry runs";
    device.native().release("retryRevocations");
    waitIdle();
    EXPECT_TRUE(runtime->host()->revocationJournalAvailable());
    EXPECT_TRUE(access()->error().isEmpty());
    EXPECT_FALSE(shows(QStringLiteral("findingAccessRetry")));
    EXPECT_TRUE(changeable("ana-peer"));
}

TEST_F(FindingAccessPageTest, ThePreciseChoiceStandsOnlyWithTheHardware) {
    for (const bool hardware : {true, false}) {
        SCOPED_TRACE(hardware ? "with ultra-wideband" : "without ultra-wideband");
        // Set before install() because the runtime is started there and has to find the hardware
        // state in place.
        device.native().state.set("uwbHardware", hardware);
        // On the second pass the names service and the runtime of the first pass are removed, so
        // that install() can register and start them anew.
        if (runtime) {
            runTask(graph().remove<FindingContactNames>());
            removeRuntime();
        }
        install();
        open();
        EXPECT_EQ(shows(QStringLiteral("finding-precise-choice")), hardware);
        EXPECT_EQ(shows(QStringLiteral("findingPreciseHint")), hardware);
        if (hardware) {
            EXPECT_FALSE(item(QStringLiteral("finding-precise-choice"))->property("switchedOn").toBool());
        }
    }
}

TEST_F(FindingAccessPageTest, CancelWhilePreciseRangingAsksLeavesItOff) {
    install();
    open();
    // These two assertions check the starting point: this test does not set the hardware state
    // itself, and a tap on a blocked choice would ask nothing.
    ASSERT_TRUE(shows(QStringLiteral("finding-precise-choice")));
    ASSERT_TRUE(item(QStringLiteral("finding-precise-choice"))->property("changeable").toBool());
    // Keeps the permission question open, since the choice can be cancelled just while it is being
    // asked.
    device.native().hold("requestUwbPermission");
    tap(QStringLiteral("finding-precise-choice"));
    ASSERT_TRUE(device.native().holding("requestUwbPermission"));
    EXPECT_TRUE(shows(QStringLiteral("findingPreciseBusy")));
    const QVariantMap choice = access()->precise();
    ASSERT_TRUE(choice.value(QStringLiteral("cancellable")).toBool())
        << "busy " << choice.value(QStringLiteral("busy")).toBool() << " asking " << access()->asking();
    // The order is the point of the test: the cancel comes first and the native answer after it,
    // so the answer arrives for a request that is already given up.
    tap(QStringLiteral("findingPreciseCancel"));
    device.native().release("requestUwbPermission");
    // Waits for the preference's own request to end. waitIdle() would return at once, because no
    // contact change or retry is running.
    waitFor([this] { return !runtime->uwbPreference()->inFlight(); });
    EXPECT_FALSE(runtime->uwbPreference()->enabled());
    EXPECT_FALSE(item(QStringLiteral("finding-precise-choice"))->property("switchedOn").toBool());
    EXPECT_FALSE(shows(QStringLiteral("findingPreciseBusy")));
    EXPECT_TRUE(access()->error().isEmpty()) << "the late answer is dropped without a word";
}

class FindingAccessScreenshotTest : public FindingAccessPageTest {};

TEST_F(FindingAccessScreenshotTest, TheListInEveryLook) {
    install();
    // One contact is allowed and the other not, so every picture shows both kinds of row. The
    // permission lasts through the loop because just the page is reloaded.
    allow("ben-peer");
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        open(look.size);
        saveScreenshot(QStringLiteral("finding_access_") + QString::fromLatin1(look.name));
    }
    // Changes the list that is already registered, so opening the page again is enough to picture
    // it with nobody to list.
    names->names.clear();
    applyLook(screenshotLooks().front());
    open({360, 640});
    saveScreenshot(QStringLiteral("finding_access_empty_narrow"));
}

}  // namespace
}  // namespace ulvox
