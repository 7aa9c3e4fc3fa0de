// The root screen's decision: the rule table, and the controller following
// the real login controller, age gate and community rules through the first
// run to the home shell.
#include "ulvoxen_app/app/root_decision.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/app/loading_controller.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/model/beacon_configuration.h"
#include "ulvoxen_app/safety/beacon/beacon_mode.h"
#include "ulvoxen_app/safety/beacon/testing/memory_beacon_records.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

// Inputs of a user who passed everything and whose profile is complete.
RootInputs settledUser() {
    // Base of the table's rows: a row changes just the fields it is about, so the page it expects
    // follows from that one difference. Left unchanged and with an empty memory, these inputs lead
    // to home, as the row "complete profile" shows.
    RootInputs inputs;
    inputs.loading = false;
    inputs.loginLoading = false;
    // The login 7 and the device "device-a" are what the flow rows play against: flowOf(7,
    // "device-a") is a flow of this very user, flowOf(3, "device-a") one of another login.
    inputs.login = 7;
    inputs.userId = QStringLiteral("device-a");
    inputs.profileComplete = true;
    inputs.access = AgeAccess::allowed;
    inputs.rulesAccepted = true;
    return inputs;
}

// The memory of a profile flow under way. It is advanced by default so that a row can tell a kept
// flow, which stays advanced, from a restarted one, which comes out with the mark cleared.
RootMemory flowOf(std::uint64_t login, const QString& device, bool advanced = true) {
    RootMemory memory;
    memory.flowLogin = login;
    memory.flowDevice = device;
    memory.flowAdvanced = advanced;
    return memory;
}

RootMemory welcomed() {
    RootMemory memory;
    memory.welcomeAcknowledged = true;
    return memory;
}

// One row of the table: change is applied to settledUser(), before is the memory going in, and the
// remaining fields are what must come out. The rows are filled by position, so a field added or
// moved here shifts the meaning of their values.
struct RootCase {
    const char* name;
    std::function<void(RootInputs&)> change;
    RootMemory before;
    RootPage page;
    // Compared for the pages other than spinner and beaconHome; in the rows that expect those two,
    // the value is not looked at.
    bool onboarding;
    // Whether the flow is remembered afterwards, and still advanced.
    bool flowAfter;
    // Compared in every row, also where no flow is remembered; there it must be false.
    bool advancedAfter;
};

TEST(RootDecisionTest, TheRulesApplyInOrder) {
    const RootCase cases[] = {
        {"loading", [](RootInputs& in) { in.loading = true; }, {}, RootPage::spinner, false, false, false},
        {"login loading", [](RootInputs& in) { in.loginLoading = true; }, {}, RootPage::spinner, false, false, false},
        {"beacon with participation",
         [](RootInputs& in) {
             in.beaconBlocksOrdinary = true;
             in.beaconParticipationRegistered = true;
         },
         {},
         RootPage::beaconHome,
         false,
         false,
         false},
        {"beacon without participation",
         [](RootInputs& in) { in.beaconBlocksOrdinary = true; },
         {},
         RootPage::spinner,
         false,
         false,
         false},
        {"new user, age required",
         [](RootInputs& in) {
             // The incomplete profile is what makes this a new user. With the same
             // AgeAccess::required, the row "known user, age required" keeps the complete profile
             // and goes straight to ageGate, without onboarding.
             in.profileComplete = false;
             in.access = AgeAccess::required;
         },
         {},
         RootPage::welcome,
         true,
         false,
         false},
        {"welcome acknowledged",
         [](RootInputs& in) {
             // The same inputs as in the row before; the acknowledged welcome in the memory is the
             // one thing that moves the page from welcome on to ageGate.
             in.profileComplete = false;
             in.access = AgeAccess::required;
         },
         welcomed(), RootPage::ageGate, true, false, false},
        {"known user, age required",
         [](RootInputs& in) { in.access = AgeAccess::required; },
         {},
         RootPage::ageGate,
         false,
         false,
         false},
        {"age blocked",
         [](RootInputs& in) { in.access = AgeAccess::blocked; },
         {},
         RootPage::ageGate,
         false,
         false,
         false},
        {"age storage unavailable",
         [](RootInputs& in) { in.access = AgeAccess::unavailable; },
         {},
         RootPage::ageGate,
         false,
         false,
         false},
        {"rules not accepted",
         [](RootInputs& in) { in.rulesAccepted = false; },
         {},
         RootPage::community,
         false,
         false,
         false},
        {"receiving a transfer",
         [](RootInputs& in) {
             // Both fields are needed: with the receiving mode alone, as in the next row, the
             // decision falls through to home.
             in.migrationMode = ProfileMigrationMode::receiving;
             in.migrationFlowRegistered = true;
         },
         {},
         RootPage::profileMigration,
         false,
         false,
         false},
        {"receiving without a flow",
         [](RootInputs& in) { in.migrationMode = ProfileMigrationMode::receiving; },
         {},
         RootPage::home,
         false,
         false,
         false},
        {"complete profile", [](RootInputs&) {}, {}, RootPage::home, false, false, false},
        {"incomplete profile starts the flow",
         [](RootInputs& in) { in.profileComplete = false; },
         {},
         RootPage::initialProfileFlow,
         true,
         true,
         false},
        {"completing the profile stays in the flow", [](RootInputs&) {}, flowOf(7, QStringLiteral("device-a")),
         RootPage::initialProfileFlow, true, true, true},
        {"a new device identifier restarts the flow", [](RootInputs& in) { in.profileComplete = false; },
         flowOf(7, QStringLiteral("device-old")), RootPage::initialProfileFlow, true, true, false},
        {"another login forgets the flow", [](RootInputs&) {}, flowOf(3, QStringLiteral("device-a")), RootPage::home,
         false, false, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        RootInputs inputs = settledUser();
        row.change(inputs);
        // decideRoot writes to the memory it is given, so each row works on a copy and the table
        // stays as written.
        RootMemory memory = row.before;
        const RootDecision decision = decideRoot(inputs, memory);
        // Comparing names lets a failure print the two pages in words; the std::string makes it a
        // comparison of text.
        EXPECT_EQ(rootPageName(decision.page), std::string(rootPageName(row.page)));
        if (decision.page != RootPage::spinner && decision.page != RootPage::beaconHome) {
            EXPECT_EQ(decision.onboarding, row.onboarding);
        }
        // A present flowLogin marks a remembered flow. In "another login forgets the flow" it goes
        // in as 3, meets the login 7, and must come out empty.
        EXPECT_EQ(memory.flowLogin.has_value(), row.flowAfter);
        if (row.flowAfter) {
            // A restarted flow has to take on the current device: "device-old" goes in, "device-a"
            // must come out. Otherwise the next decision would see a changed device again and
            // restart once more.
            EXPECT_EQ(memory.flowDevice, inputs.userId);
        }
        EXPECT_EQ(memory.flowAdvanced, row.advancedAfter);
    }
}

// The real policies, never loaded: the test sets their cells itself.
class RootCommunityPolicy final : public CommunityPolicyService {
public:
    explicit RootCommunityPolicy(PreferencesStore& store) : CommunityPolicyService(store, nullptr) {}
    void onInit() override {}
};

// An age store without a record: reading finds nothing and a write is accepted and dropped, so the
// gate starts without an earlier answer and the tests set its access cell.
class RootAgeRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override { co_return std::nullopt; }
    QCoro::Task<void> write(std::string) override { co_return; }
};

class RootControllerTest : public test::AsyncTest {
protected:
    RootControllerTest() {
        loading = services.registerService(std::make_shared<LoadingController>(services));
        ageGate =
            services.registerService(std::make_shared<AgeGateService>(std::make_shared<RootAgeRecords>(), timers));
        // Registered under the base type, which is the one the graph's users look up, while the
        // pointer kept here has the derived type.
        community =
            services.registerService<CommunityPolicyService>(std::make_shared<RootCommunityPolicy>(preferences));
        login = services.registerService(
            std::make_shared<LoginController>(services, preferences, ProfileMigrationMode::ordinary));
    }

    // Closing the services is asynchronous and is run through the test base, so it has to come
    // before the base's own TearDown.
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    std::string page(const RootController& root) const { return rootPageName(root.page()); }

    // Declared before the registry, and so destroyed after it: the community and login services
    // were built on this store.
    test::MemoryPreferencesStore preferences;
    AppServices services;
    std::shared_ptr<LoadingController> loading;
    std::shared_ptr<AgeGateService> ageGate;
    std::shared_ptr<RootCommunityPolicy> community;
    std::shared_ptr<LoginController> login;
};

TEST_F(RootControllerTest, FollowsTheFirstRunFromTheSpinnerToTheHomeShell) {
    // One controller is kept through the whole test. No step tells it to decide again; the changed
    // cells alone must move its page.
    RootController root(services);
    EXPECT_EQ(page(root), "spinner");
    loading->loading = false;
    run(test::awaitResult(login->ready()));
    run(test::awaitResult(ageGate->ready()));
    EXPECT_EQ(page(root), "welcome");
    EXPECT_TRUE(root.onboarding());

    root.acknowledgeWelcome();
    EXPECT_EQ(page(root), "ageGate");
    ageGate->access = AgeAccess::allowed;
    EXPECT_EQ(page(root), "community");
    // Taken just before the flow starts. The check below asks for a different number and not for a
    // certain one, so several steps at once would pass too.
    const int generation = root.flowGeneration();
    community->termsAccepted = true;
    EXPECT_EQ(page(root), "initialProfileFlow");
    EXPECT_NE(root.flowGeneration(), generation);

    root.advanceFlow();
    EXPECT_TRUE(root.flowAdvanced());
    root.backFlow();
    EXPECT_FALSE(root.flowAdvanced());
    // Advanced once more, since backFlow() has just cleared the mark; without this the restart
    // below would have nothing to clear.
    root.advanceFlow();

    // A new device identifier starts the flow over from its first position.
    login->userId = QStringLiteral("0123456789ab");
    EXPECT_EQ(page(root), "initialProfileFlow");
    EXPECT_FALSE(root.flowAdvanced());

    // Completing the profile alone does not leave the flow.
    login->username = QStringLiteral("Alice");
    EXPECT_EQ(page(root), "initialProfileFlow");
    // The name has made the profile complete, yet the remembered flow holds the page; ending the
    // flow is what lets the decision reach home.
    root.finishFlow();
    EXPECT_EQ(page(root), "home");
    EXPECT_FALSE(root.onboarding());

    // Loading again shows the spinner without forgetting the welcome.
    loading->loading = true;
    EXPECT_EQ(page(root), "spinner");
    EXPECT_TRUE(root.memory().welcomeAcknowledged);
}

TEST_F(RootControllerTest, FollowsBeaconModeTurningOnAndOff) {
    test::MemoryBeaconRecords records;
    auto mode = std::make_shared<safety::BeaconMode>(records, "profile-owner", [] { return true; },
                                                     [] { return std::string(24, 'A'); });
    // One object under two types: whichever of them a service asks for, it meets the same mode and
    // the same state.
    services.registerService<BeaconMode>(mode);
    services.registerService<safety::BeaconMode>(mode);
    run(mode->load());
    loading->loading = false;
    run(test::awaitResult(login->ready()));
    run(test::awaitResult(ageGate->ready()));
    ageGate->access = AgeAccess::allowed;
    community->termsAccepted = true;
    login->username = QStringLiteral("Alice");
    // Created once the user is settled, so its first page is already home and the later changes
    // come from the beacon mode alone.
    RootController root(services);
    ASSERT_EQ(page(root), "home");

    // No participation is registered: a mode that fences ordinary use keeps
    // the spinner.
    const BeaconContact owner{std::string(64, 'a'), "owner-peer"};
    const auto configuration =
        std::make_shared<const BeaconConfiguration>(std::vector<BeaconContact>{owner}, "Grandma's phone", owner);
    run(mode->activate(configuration, "482915", {}, {}));
    EXPECT_EQ(page(root), "spinner");
    run(mode->exitFromOwnerPhone(configuration, {}, {}, {}));
    EXPECT_EQ(page(root), "home");
    // The records end with this test body, while the registry holds the mode until TearDown; the
    // mode is therefore closed while its records still exist.
    run(mode->onClose());
}

}  // namespace
}  // namespace ulvox
