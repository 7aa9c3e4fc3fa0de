// The login controller: the profile load, the communication predicates over
// the registered services, serialized profile writes and closing.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/text_and_values.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/reactive_cells.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/contact_book/ports/safety_ports.h"
#include "ulvoxen_app/kernel/testing/log_capture.h"
#include "ulvoxen_app/storage/testing/gated_preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using test::MemoryPreferencesStore;

// Keeps the birth-date record in memory, so a gate built on it reads whatever the test put there
// and no disk is touched. An absent optional stands for a record that was never written.
class LoginAgeRecords final : public AgeRecordStore {
public:
    explicit LoginAgeRecords(std::optional<std::string> text) : stored(std::move(text)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        // The record is copied out, so reading leaves stored in place and a later read gets the
        // same text.
        auto text = stored;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        stored = text;
        co_return;
    }
    std::optional<std::string> stored;
};

// The real policies, never loaded: each test sets their cells itself.
class LoginCommunityPolicy final : public CommunityPolicyService {
public:
    explicit LoginCommunityPolicy(PreferencesStore& store) : CommunityPolicyService(store, nullptr) {}
    void onInit() override {}
};

class LoginContactAccess final : public ContactAccessService {
public:
    LoginContactAccess(PreferencesStore& store, std::shared_ptr<AgeGateService> gate)
        : ContactAccessService(store, std::move(gate)) {}
    void onInit() override {}
};

// Answers allowsOrdinary with the value given at construction. Its configuration is always null,
// so a test using it can exercise no more than the ordinary or not ordinary distinction.
class LoginBeacon final : public BeaconMode {
public:
    explicit LoginBeacon(bool isOrdinary) : ordinary(isOrdinary) {}
    bool allowsOrdinary() const override { return ordinary; }
    const BeaconConfiguration* configuration() const override { return nullptr; }
    bool ordinary;
};

class LoginControllerTest : public test::AsyncTest {
protected:
    // The reset is a task and has to be run to its end while the base fixture is still up, so it
    // comes before the base TearDown.
    void TearDown() override {
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    // Registers a gate whose clock stands at noon on 16 December 2026, which keeps the expected
    // ages the same on whatever day the tests run. A birth date of 1990-01-01 gives 36 there.
    // Passing nullopt gives a gate with no record behind it. The tests call this before openLogin,
    // so the gate is present when the controller loads.
    std::shared_ptr<AgeGateService> registerAgeGate(std::optional<std::string> birthDate) {
        auto gate = std::make_shared<AgeGateService>(std::make_shared<LoginAgeRecords>(std::move(birthDate)), timers,
                                                     [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); });
        services.registerService(gate);
        return gate;
    }

    // The gate made here belongs to the contact-access object and is not put into services, so a
    // test that wants no registered age gate still has none after this call. The concrete type is
    // returned so that tests can set the cells; they register it under its base type.
    std::shared_ptr<LoginContactAccess> makeContactAccess() {
        auto gate = std::make_shared<AgeGateService>(std::make_shared<LoginAgeRecords>(std::nullopt), timers);
        return std::make_shared<LoginContactAccess>(preferences, std::move(gate));
    }

    // Registers the controller and waits for ready, so the cells hold loaded values on return.
    // Other services a test needs are registered beforehand. The store is passed on by reference,
    // not copied, which lets a test change the store's behaviour after the controller is open.
    std::shared_ptr<LoginController> openLogin(PreferencesStore& store,
                                               ProfileMigrationMode mode = ProfileMigrationMode::ordinary) {
        auto login = services.registerService(std::make_shared<LoginController>(services, store, mode));
        run(test::awaitResult(login->ready()));
        return login;
    }

    // Members are destroyed in reverse order, so preferences goes before services. Objects in
    // services may refer to that store, which is why TearDown resets services while both still
    // exist.
    AppServices services;
    MemoryPreferencesStore preferences;
};

// Runs the load over a table of stored maps and compares the cells with the expected values. The
// rows also pin down what makes a profile complete: a nickname of three characters is enough, even
// with age and gender empty, while two characters are not.
TEST_F(LoginControllerTest, LoadsTheStoredProfile) {
    struct Case {
        const char* name;
        std::map<std::string, PreferenceValue> stored;
        std::optional<std::string> birthDate;  // no age gate when absent
        std::string username;
        std::string age;
        std::string gender;
        bool discoverable;
        bool shareAge;
        bool shareGender;
        bool complete;
    };
    // Ten characters over the limit: the row that stores this expects the first 40 back.
    const std::string fifty = test::repeat("n", 50);
    // In the row where the gate wins, 2008-01-01 is 18 years before the fixed clock's date, so 18
    // replaces the stored 40. When the gate is there but has no date, the age comes out empty and
    // does not fall back to 40.
    const Case cases[] = {
        {"nothing stored", {}, std::nullopt, "", "", "", true, false, false, false},
        {"a full profile",
         {{"username", std::string("Mira")},
          {"age", std::string("33")},
          {"gender", std::string("female")},
          {"discoverable", false},
          {"share_age", true},
          {"share_gender", true}},
         std::nullopt,
         "Mira",
         "33",
         "female",
         false,
         true,
         true,
         true},
        {"a long nickname is cut",
         {{"username", fifty}},
         std::nullopt,
         test::repeat("n", 40),
         "",
         "",
         true,
         false,
         false,
         true},
        {"two characters are not enough",
         {{"username", std::string("ab")}},
         std::nullopt,
         "ab",
         "",
         "",
         true,
         false,
         false,
         false},
        {"three are", {{"username", std::string("abc")}}, std::nullopt, "abc", "", "", true, false, false, true},
        {"the age gate's age wins",
         {{"age", std::string("40")}},
         "2008-01-01",
         "",
         "18",
         "",
         true,
         false,
         false,
         false},
        {"an age gate without a date empties the age",
         {{"age", std::string("40")}},
         std::string(),
         "",
         "",
         "",
         true,
         false,
         false,
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The store is assigned in place, so it stays the same object that the fixture hands out
        // by reference. The services of the previous row have been reset by then.
        preferences = MemoryPreferencesStore(entry.stored);
        // The field has three states: absent registers no gate, an empty text registers a gate
        // without a record, and a date registers a gate holding that date.
        if (entry.birthDate) registerAgeGate(entry.birthDate->empty() ? std::nullopt : entry.birthDate);
        auto login = openLogin(preferences);
        EXPECT_FALSE(login->isLoading.value());
        EXPECT_EQ(login->username.value().toStdString(), entry.username);
        EXPECT_EQ(login->age.value().toStdString(), entry.age);
        EXPECT_EQ(login->gender.value().toStdString(), entry.gender);
        EXPECT_EQ(login->discoverable.value(), entry.discoverable);
        EXPECT_EQ(login->shareAge.value(), entry.shareAge);
        EXPECT_EQ(login->shareGender.value(), entry.shareGender);
        EXPECT_EQ(login->isUserInfoComplete(), entry.complete);
        // TearDown runs once, after the last row. Without this reset, a gate registered for one
        // row would still be there for the next one.
        run(test::awaitResult(services.reset()));
    }
}

// The controller is opened first and the date arrives later, so the new age has to reach the cell
// through the gate and not through another profile load. On the fixed date, 1990-01-01 gives 36.
TEST_F(LoginControllerTest, TheAgeFollowsTheAgeGate) {
    auto gate = registerAgeGate(std::nullopt);
    auto login = openLogin(preferences);
    EXPECT_TRUE(login->age.value().isEmpty());
    run(gate->submit(QDate(1990, 1, 1)));
    EXPECT_EQ(login->age.value().toStdString(), "36");
}

// The rows show how the predicates build on each other. Safety alerts need current terms and an
// accepted age. Communication also needs the ordinary mode and loaded contact access. From there,
// canCommunicate adds that a beacon, if present, is in its ordinary state, and beaconOwnerEligible
// adds an age of 18. Arrival alarms are more lenient: previous terms suffice once the policy
// settings are loaded.
TEST_F(LoginControllerTest, Predicates) {
    // With none, no BeaconMode is registered at all; the other two register one that answers true
    // or false. The none and ordinary rows expect the same results, so a missing beacon service
    // must not block communication.
    enum class Beacon { none, ordinary, held };
    struct Case {
        const char* name;
        ProfileMigrationMode mode;
        std::optional<std::string> birthDate;  // absent: no age gate
        bool policy;                           // a community policy is registered
        bool terms;
        bool previousTerms;
        bool policyLoaded;
        bool contacts;  // a contact-access service is registered and loaded
        Beacon beacon;
        bool alerts, communication, communicate, beaconOwner, arrivalAlarms;
    };
    using M = ProfileMigrationMode;
    // Ages are counted at 16 December 2026. Someone born on 2009-01-01 is still 17, someone born
    // on 2008-12-16 turns 18 that very day and already counts as an adult, and someone born on
    // 2015-01-01 is 11 and is blocked from everything here.
    const Case cases[] = {
        {"all in place, adult", M::ordinary, "1990-01-01", true, true, false, true, true, Beacon::none,  //
         true, true, true, true, true},
        {"seventeen", M::ordinary, "2009-01-01", true, true, false, true, true, Beacon::none,  //
         true, true, true, false, true},
        {"eighteen today", M::ordinary, "2008-12-16", true, true, false, true, true, Beacon::none,  //
         true, true, true, true, true},
        {"receiving a profile", M::receiving, "1990-01-01", true, true, false, true, true, Beacon::none,  //
         true, false, false, false, true},
        {"profile moved away", M::moved, "1990-01-01", true, true, false, true, true, Beacon::none,  //
         true, false, false, false, true},
        {"beacon in its ordinary state", M::ordinary, "1990-01-01", true, true, false, true, true, Beacon::ordinary,
         true, true, true, true, true},
        {"beacon not ordinary", M::ordinary, "1990-01-01", true, true, false, true, true, Beacon::held,  //
         true, true, false, true, true},
        {"no age gate", M::ordinary, std::nullopt, true, true, false, true, true, Beacon::none,  //
         false, false, false, false, false},
        {"age gate blocks", M::ordinary, "2015-01-01", true, true, false, true, true, Beacon::none,  //
         false, false, false, false, false},
        {"no date given yet", M::ordinary, std::string(), true, true, false, true, true, Beacon::none,  //
         false, false, false, false, false},
        {"no community policy", M::ordinary, "1990-01-01", false, false, false, false, true, Beacon::none,  //
         false, false, false, false, false},
        {"previous terms only, settings loaded", M::ordinary, "1990-01-01", true, false, true, true, true, Beacon::none,
         false, false, false, false, true},
        {"previous terms only, settings loading", M::ordinary, "1990-01-01", true, false, true, false, true,
         Beacon::none, false, false, false, false, false},
        {"contact access not loaded", M::ordinary, "1990-01-01", true, true, false, true, false, Beacon::none,  //
         true, false, false, false, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (entry.birthDate) registerAgeGate(entry.birthDate->empty() ? std::nullopt : entry.birthDate);
        if (entry.policy) {
            auto policy = std::make_shared<LoginCommunityPolicy>(preferences);
            policy->termsAccepted = entry.terms;
            policy->previousTermsAccepted = entry.previousTerms;
            policy->loaded = entry.policyLoaded;
            // Naming the type registers the object as CommunityPolicyService; otherwise the
            // argument would make it the test's own class.
            services.registerService<CommunityPolicyService>(policy);
        }
        auto contacts = makeContactAccess();
        // The service is registered in every row and the flag sets just its loaded cell, so the
        // last row covers a service that is present but has not loaded.
        contacts->loaded = entry.contacts;
        services.registerService<ContactAccessService>(contacts);
        if (entry.beacon != Beacon::none) {
            services.registerService<BeaconMode>(std::make_shared<LoginBeacon>(entry.beacon == Beacon::ordinary));
        }
        // Opened after the other services, so the controller finds them in place from its first
        // load on.
        auto login = openLogin(preferences, entry.mode);
        EXPECT_EQ(login->canShowSafetyAlerts(), entry.alerts);
        EXPECT_EQ(login->communicationAllowed().value(), entry.communication);
        EXPECT_EQ(login->canCommunicate(), entry.communicate);
        EXPECT_EQ(login->beaconOwnerEligible(), entry.beaconOwner);
        EXPECT_EQ(login->canMaintainArrivalAlarms(), entry.arrivalAlarms);
        run(test::awaitResult(services.reset()));
    }
}

// Changes the inputs one at a time and records what a watcher hears. The watcher is told when the
// combined result changes, not when an input does.
TEST_F(LoginControllerTest, CommunicationAllowedTellsItsWatchersOfEveryInput) {
    auto gate = registerAgeGate(std::nullopt);
    auto policy = std::make_shared<LoginCommunityPolicy>(preferences);
    services.registerService<CommunityPolicyService>(policy);
    auto contacts = makeContactAccess();
    services.registerService<ContactAccessService>(contacts);
    auto login = openLogin(preferences);

    std::vector<bool> seen;
    // The callback writes to a local vector, while the controller lives on until TearDown. The
    // watch therefore has to be stopped before the test body ends.
    const auto stop = observe(login->communicationAllowed(), [&](bool value) { seen.push_back(value); });
    policy->termsAccepted = true;
    contacts->loaded = true;
    EXPECT_TRUE(seen.empty()) << "the age gate still asks for a date";
    run(gate->submit(QDate(1990, 1, 1)));
    EXPECT_EQ(seen, std::vector<bool>({true}));
    // The first change turns the result false. Withdrawing the terms changes nothing more, and
    // loading the contacts again does not help while the terms are missing, so a single false is
    // recorded for the three steps.
    contacts->loaded = false;
    policy->termsAccepted = false;
    contacts->loaded = true;
    EXPECT_EQ(seen, std::vector<bool>({true, false}));
    // This restores the last missing input, so the result must still react to the terms after they
    // changed while it was already false.
    policy->termsAccepted = true;
    EXPECT_EQ(seen, std::vector<bool>({true, false, true}));
    stop();
}

// Asks twice, with a reset between: a controller without the service answers false, and a new one
// over a service with a chosen restriction answers true.
TEST_F(LoginControllerTest, RestrictedContactsReadsTheContactAccessService) {
    auto login = openLogin(preferences);
    EXPECT_FALSE(login->restrictedContacts()) << "without the service";
    run(test::awaitResult(services.reset()));

    auto contacts = makeContactAccess();
    contacts->restrictionChosen = true;
    contacts->loaded = true;
    services.registerService<ContactAccessService>(contacts);
    login = openLogin(preferences);
    EXPECT_TRUE(login->restrictedContacts());
}

// The gated store leaves a write unanswered until the test answers it, which makes the order of
// writes visible. Two saves are queued, then a close is started behind them.
TEST_F(LoginControllerTest, SavesRunInCallOrderAndCloseWaitsForThem) {
    test::GatedPreferencesStore gated;
    auto login = openLogin(gated);
    // Saving drops the outer spaces and shrinks inner runs to one, giving "First Name". The cell
    // shows the tidied name before the first write has been answered.
    login->username = QStringLiteral("  First   Name ");
    auto first = login->saveUserInfo();
    login->discoverable = false;
    auto second = login->saveUserInfo();
    settle();
    EXPECT_EQ(gated.started, std::vector<std::string>({"username"})) << "one write at a time";
    // This counts queued saves, not keys: two saves are pending although twelve keys are still to
    // be written.
    EXPECT_EQ(login->pendingWrites(), 2);
    EXPECT_EQ(login->username.value().toStdString(), "First Name");

    // The close is started without being waited for. Running it to its end here would hang, since
    // the writes it waits for are answered further down.
    auto closing = SharedResult<void>::fromTask(login->onClose());
    // Saves are refused from the moment closing begins, even though the two accepted earlier still
    // have to finish.
    test::expectTaskError<StateError>(test::awaitResult(login->saveUserInfo()), "Profile is closed");
    test::expectTaskError<StateError>(test::awaitResult(login->saveDiscoverability(true)), "Profile is closed");

    // Two saves of six keys make twelve writes. Closing is checked before each answer, so it must
    // stay open up to the twelfth. Settling after an answer lets the next write start, so that the
    // following answer has one to act on.
    for (int write = 0; write < 12; ++write) {
        EXPECT_FALSE(closing.isFinished());
        gated.answer(true);
        settle();
    }
    run(test::awaitResult(first));
    run(test::awaitResult(second));
    run(test::awaitResult(closing));
    const std::vector<std::string> six{"username", "age", "gender", "discoverable", "share_age", "share_gender"};
    std::vector<std::string> twice = six;
    twice.insert(twice.end(), six.begin(), six.end());
    // The six keys appear as two whole runs, which shows that the second save did not start among
    // the writes of the first.
    EXPECT_EQ(gated.started, twice);
    EXPECT_EQ(gated.stored.at("username"), PreferenceValue(std::string("First Name")));
    EXPECT_EQ(gated.stored.at("discoverable"), PreferenceValue(false));
    // A second close answers at once.
    run(login->onClose());
}

// The first key is accepted and the second refused, so the save ends there and the other four keys
// are never started. The nickname already written stays stored; a save is not undone as a whole.
TEST_F(LoginControllerTest, ARefusedWriteStopsTheSave) {
    test::LogCapture logs;
    // Registered before the controller opens, so that its messages end up in the capture.
    services.registerService<LoggingService>(logs.service());
    test::GatedPreferencesStore gated;
    auto login = openLogin(gated);
    login->username = QStringLiteral("Mira");
    auto save = login->saveUserInfo();
    settle();
    gated.answer(true);
    // Lets the save move on to the age, so that the refusal below meets that write and not the
    // first.
    settle();
    gated.answer(false);
    test::expectTaskError<StateError>(test::awaitResult(save), "Profile could not be saved");
    EXPECT_EQ(gated.started, std::vector<std::string>({"username", "age"}));
    EXPECT_EQ(gated.stored.at("username"), PreferenceValue(std::string("Mira")));
    EXPECT_TRUE(logs.contains({LogLevel::error, "Error saving user info: Profile could not be saved"}));

    // The failed write does not stop the next one.
    auto next = login->saveDiscoverability(false);
    settle();
    gated.answer(true);
    run(test::awaitResult(next));
    EXPECT_FALSE(login->discoverable.value());
}

TEST_F(LoginControllerTest, ARefusedVisibilityKeepsTheOldValue) {
    preferences = MemoryPreferencesStore({{"discoverable", true}});
    auto login = openLogin(preferences);
    // Switched on after the load, so the refusal hits the save alone.
    preferences.refuseWrites = true;
    test::expectTaskError<StateError>(test::awaitResult(login->saveDiscoverability(false)),
                                      "Visibility could not be saved");
    EXPECT_TRUE(login->discoverable.value());
    // The refusal causes one reload of the store, which brings its readable copy back in line with
    // what is really stored.
    EXPECT_EQ(preferences.reloads, 1);
    EXPECT_EQ(preferences.getBool("discoverable"), true) << "the refused value is dropped from the copy";

    preferences.refuseWrites = false;
    run(test::awaitResult(login->saveDiscoverability(false)));
    EXPECT_FALSE(login->discoverable.value());
    EXPECT_EQ(preferences.stored.at("discoverable"), PreferenceValue(false));
}

// Each privacy switch is stored the moment it flips, so a restart reads it
// back without a "Save Changes"; a refusal keeps the stored value and names
// the switch.
TEST_F(LoginControllerTest, EachPrivacySwitchIsStoredAtOnce) {
    struct Case {
        const char* key;
        bool initial;
        const char* refusal;
        // Member pointers let one loop drive both switches, pairing the method that saves with the
        // cell that shows the result.
        SharedResult<void> (LoginController::*save)(bool);
        QProperty<bool> LoginController::*cell;
    };
    // Both initial values equal what an empty store loads as: discoverable true, gender sharing
    // false. After the flip, a restarted controller can show the opposite value only by reading it
    // from the store.
    const Case cases[] = {
        {"discoverable", true, "Visibility could not be saved", &LoginController::saveDiscoverability,
         &LoginController::discoverable},
        {"share_gender", false, "Gender sharing could not be saved", &LoginController::saveGenderSharing,
         &LoginController::shareGender},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        preferences = MemoryPreferencesStore({{c.key, c.initial}});
        {
            auto login = openLogin(preferences);
            preferences.refuseWrites = true;
            // The inner parentheses are required, because a call binds more tightly than the
            // member-pointer operator. For discoverable this asks for false, is refused, and must
            // leave both the cell and the stored value at true.
            test::expectTaskError<StateError>(test::awaitResult(((*login).*c.save)(!c.initial)), c.refusal);
            EXPECT_EQ(((*login).*c.cell).value(), c.initial);
            EXPECT_EQ(preferences.getBool(c.key), c.initial);

            preferences.refuseWrites = false;
            run(test::awaitResult(((*login).*c.save)(!c.initial)));
            EXPECT_EQ(((*login).*c.cell).value(), !c.initial);
            EXPECT_EQ(preferences.stored.at(c.key), PreferenceValue(!c.initial));
            // Ends the first controller but leaves preferences untouched, so the one opened next
            // reads what the first one wrote.
            run(test::awaitResult(services.reset()));
        }
        // The next start reads the choice back.
        auto restarted = openLogin(preferences);
        EXPECT_EQ(((*restarted).*c.cell).value(), !c.initial);
        run(test::awaitResult(services.reset()));
    }
}

// A value of the wrong type is not converted: the number 30 does not become the age "30", and the
// text "no" does not turn discoverability off. The cells take the values an empty store would
// give.
TEST_F(LoginControllerTest, ValuesOfAnotherTypeReadAsAbsent) {
    test::LogCapture logs;
    services.registerService<LoggingService>(logs.service());
    preferences = MemoryPreferencesStore({{"username", true},
                                          {"age", std::int64_t{30}},
                                          {"discoverable", std::string("no")},
                                          {"share_age", std::vector<std::string>{"x", "y"}}});
    auto login = openLogin(preferences);
    EXPECT_TRUE(login->username.value().isEmpty());
    EXPECT_TRUE(login->age.value().isEmpty());
    EXPECT_TRUE(login->discoverable.value());
    EXPECT_FALSE(login->shareAge.value());
    // The load still reports a normal end, so mismatched values do not make it fail.
    EXPECT_TRUE(logs.contains({LogLevel::info, "User info loaded"}));
}

}  // namespace
}  // namespace ulvox
