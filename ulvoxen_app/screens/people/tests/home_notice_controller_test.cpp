// The notice slot over the real contact access service: the normal-mode
// offer appears on the 16th birthday of a protected user, never at 15, a
// choice is stored once however often it is pressed, and a refused store
// keeps the card and says so.
#include "ulvoxen_app/screens/people/home_notice_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/safety/status/testing/safety_status_fakes.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// Runs the home notice controller over real services, with fakes at their edges: a birth date kept
// as text, preferences and safety records in memory, a user interface that collects its messages
// and a date the test can move. The controller finds the services through attach and shows one
// notice at a time, so the tests change a service's state or the clock, let pending work settle
// and read the slot again. The services have to be registered and ready before attach for the
// first notice to be right.
class NoticeAgeRecords final : public AgeRecordStore {
public:
    explicit NoticeAgeRecords(std::string text) : stored(std::move(text)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> text = stored;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        stored = std::move(text);
        co_return;
    }
    std::string stored;
};

class NoticeUi final : public AppUi {
public:
    using AppUi::AppUi;
    // Keeps the title and the text and leaves out the two optional numbers, which these tests do
    // not check.
    void message(const std::string& title, const std::string& text, std::optional<std::uint32_t>,
                 std::optional<std::uint32_t>) override {
        messages.emplace_back(title, text);
    }
    std::vector<std::pair<std::string, std::string>> messages;
};

class HomeNoticeControllerTest : public test::AsyncTest {
protected:
    // The services close first, while the timers, the store and the date they use still exist:
    // members are destroyed in reverse order, so the store would otherwise go before the services.
    // The lifecycle binding is one shared instance and is reset so that the next test starts
    // afresh.
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        binding.reset();
        test::AsyncTest::TearDown();
    }

    // A protected user born on 17 December 2010, on 16 December 2026.
    std::shared_ptr<ContactAccessService> openProtected() {
        // The clock function reads the shared date at each call, so a test that changes the date
        // also moves the gate's idea of today.
        auto gate = services.registerService(std::make_shared<AgeGateService>(
            std::make_shared<NoticeAgeRecords>("2010-12-17"), timers,
            [this] { return QDateTime(*today, QTime(12, 0)); }));
        auto access = services.registerService(std::make_shared<ContactAccessService>(store, gate));
        // The stored settings are loaded by the time this returns, so a controller attached next
        // sees the real state.
        run(test::awaitResult(access->ready()));
        return access;
    }

    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    AppServices services;
    // Registered under the base type, which is the type the code under test asks for.
    std::shared_ptr<NoticeUi> ui = services.registerService<AppUi>(std::make_shared<NoticeUi>(&binding));
    std::shared_ptr<QDate> today = std::make_shared<QDate>(2026, 12, 16);
    // The contact restriction is already on when the services load, as the offer is meant for a
    // restricted user.
    test::MemoryPreferencesStore store{{{kContactRestrictionKey, true}, {kProtectedModeSeenKey, true}}};
};

TEST_F(HomeNoticeControllerTest, TheOfferAtFifteenAndSixteenYears) {
    auto access = openProtected();
    HomeNoticeController notice;
    notice.attach(services);
    EXPECT_EQ(notice.notice().kind, HomeNoticeKind::none) << "15 years old";

    *today = today->addDays(1);
    // Changing the date announces nothing. The gate looks at its clock again at its refresh
    // interval, so that much virtual time has to pass before the birthday is noticed.
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(AgeGateService::kRefreshInterval));
    settle();
    EXPECT_EQ(notice.notice().kind, HomeNoticeKind::normalModeOffer) << "the 16th birthday";
    EXPECT_EQ(notice.title(), QStringLiteral("Broaden your conversations"));

    // Pressed twice: one choice stored, and the card goes by itself.
    notice.chooseNormal(false);
    // Pressed before the first choice has settled, and with the opposite value, so the stored
    // result tells which of the two presses counted.
    notice.chooseNormal(true);
    settle();
    EXPECT_EQ(notice.notice().kind, HomeNoticeKind::none);
    EXPECT_TRUE(access->restricted.value()) << "the first choice, keep the chosen contacts, won";
    EXPECT_TRUE(ui->messages.empty());
}

TEST_F(HomeNoticeControllerTest, ARefusedChoiceSaysSoAndADismissalLasts) {
    *today = QDate(2027, 1, 1);
    openProtected();
    {
        // The dismissal is kept in the controller and not in the services, so it ends with this
        // block and the next controller offers the choice again.
        HomeNoticeController notice;
        notice.attach(services);
        ASSERT_EQ(notice.notice().kind, HomeNoticeKind::normalModeOffer);
        notice.dismiss();
        EXPECT_EQ(notice.notice().kind, HomeNoticeKind::none) << "dismissed for as long as the state lives";
        // Working the notice out again must not bring back what was dismissed.
        notice.refresh();
        EXPECT_EQ(notice.notice().kind, HomeNoticeKind::none);
    }
    HomeNoticeController notice;
    notice.attach(services);
    ASSERT_EQ(notice.notice().kind, HomeNoticeKind::normalModeOffer) << "a new list starts with nothing dismissed";
    // Refused after loading, so the services start normally and the failure strikes the choice
    // alone.
    store.refuseWrites = true;
    notice.chooseNormal(true);
    settle();
    EXPECT_FALSE(notice.busy()) << "the buttons work again";
    ASSERT_EQ(ui->messages.size(), 1u);
    EXPECT_EQ(ui->messages[0], std::make_pair(std::string("Settings"),
                                              std::string("Your local data cannot be read or saved right now. "
                                                          "Please try again.")));
}

}  // namespace
}  // namespace ulvox

namespace ulvox {
namespace {

// The safety status's notice in the slot: shown with its sentence while the
// service holds one, again once it changes after a dismissal, and gone once
// the service forgets it.
TEST_F(HomeNoticeControllerTest, TheSafetyNoticeFollowsTheSafetyStatus) {
    test::MemoryPreferencesStore preferences;
    test::MemorySafetyRecords records;
    // Stored before the service is created, so the service finds the notice while it loads, as
    // after a restart.
    records.rows[safety::kNoticeRecord] = safety::safetyNoticeJson({{"Family"}, false});
    test::FakeSafetyHost host;
    auto status = services.registerService(
        std::make_shared<safety::SafetyStatusService>(preferences, records, host, timers));
    run(test::awaitResult(status->ready()));
    HomeNoticeController notice;
    notice.attach(services);
    EXPECT_EQ(notice.kindName(), QStringLiteral("safetyStatus"));
    EXPECT_EQ(notice.title(), QStringLiteral("Your status could not be sent to some groups."));
    EXPECT_EQ(notice.reviewText(), QStringLiteral("Review send"));
    // Hides the notice in this controller alone; the service still holds it.
    notice.dismiss();
    EXPECT_EQ(notice.kindName(), QString());

    // The notice changes (a request expired): it shows again, expired.
    host.addGroup("g1", "Family");
    run(status->select({"g1"}));
    // One failed post leaves the send pending. Moving the host's clock on by 24 hours and resuming
    // then turns it into an expired request, whose notice differs from the dismissed one.
    host.failPosts = 1;
    run(test::awaitResult(status->send("safe")));
    host.clock += std::chrono::hours(24);
    run(test::awaitResult(status->resume()));
    settle();
    EXPECT_EQ(notice.kindName(), QStringLiteral("safetyStatus"));
    EXPECT_EQ(notice.title(),
              QStringLiteral("Your pending send expired. Send a new status only if it is still accurate."));
    // Dismissed in the service this time, so the slot empties because there is no longer a notice
    // to show.
    run(status->dismissNotice(*status->notice()));
    settle();
    EXPECT_EQ(notice.kindName(), QString());
}

}  // namespace
}  // namespace ulvox
