/*
 * Exercises the Bitchat mode runtime over real age gate, policy, login and history services, with
 * preferences, age records and transport replaced by in-memory versions. start() builds the
 * service graph for an account of a given age, registers a runtime on it and waits until the mode
 * choice has been read. The tests then change one input directly and compare the runtime's live
 * answers with captures taken earlier. Tests that loop over cases reset the services and drop the
 * runtime after each round, while the database, preferences and transport belong to the fixture
 * and carry over.
 */
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox::bitchat {
namespace {

using test::awaitResult;
using test::expectTaskError;
using test::runTask;

// Has the 64 lower-case hexadecimal digits required of an owner id; it also ends the namespace of
// the stored choice.
const std::string kMeshId(64, 'e');
const QString kAccount = QStringLiteral("device-1");
// The age gate's local date in these tests.
const QDate kToday(2026, 12, 16);

// Keeps the age record in memory; a write replaces the text, so a later read of the same object
// sees it.
class ModeAgeRecords final : public AgeRecordStore {
public:
    explicit ModeAgeRecords(std::optional<std::string> text) : m_stored(std::move(text)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        auto text = m_stored;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        m_stored = std::move(text);
        co_return;
    }

private:
    std::optional<std::string> m_stored;
};

// One instance serves the community rules, the contact access and the login controller. It is a
// fixture member, so values written in one round of a looped test are still there in the next.
class ModePreferences final : public PreferencesStore {
public:
    QCoro::Task<void> reload() override { co_return; }
    std::vector<std::string> keys() const override {
        std::vector<std::string> keys;
        for (const auto& entry : m_values) keys.push_back(entry.first);
        return keys;
    }
    bool containsKey(const std::string& key) const override { return m_values.contains(key); }
    QCoro::Task<bool> remove(std::string key) override {
        // Removing a key that is absent also reports success.
        m_values.erase(key);
        co_return true;
    }
    std::optional<PreferenceValue> value(const std::string& key) const override {
        const auto found = m_values.find(key);
        if (found == m_values.end()) return std::nullopt;
        return found->second;
    }
    QCoro::Task<bool> write(std::string key, PreferenceValue value) override {
        m_values.insert_or_assign(std::move(key), std::move(value));
        co_return true;
    }

private:
    std::map<std::string, PreferenceValue> m_values;
};

// The real policies, never loaded from storage: the tests set their cells.
class ModeCommunityPolicy final : public CommunityPolicyService {
public:
    explicit ModeCommunityPolicy(PreferencesStore& store) : CommunityPolicyService(store, nullptr) {}
    void onInit() override {}
};

class ModeContactAccess final : public ContactAccessService {
public:
    ModeContactAccess(PreferencesStore& store, std::shared_ptr<AgeGateService> gate)
        : ContactAccessService(store, std::move(gate)) {}
    void onInit() override {}
};

// The tests switch its public fields to make the transport closed, foreign or without an identity.
class ModeTransport final : public BitchatModeTransport {
public:
    bool closed() const override { return isClosed; }
    std::string meshIdentityId() const override {
        // Resetting the id makes this throw, which lets a test check that a transport unable to
        // name its identity counts as not current.
        if (!id) throw StateError("Transport service is not initialized");
        return *id;
    }
    // Compares addresses, so a transport whose home is still null belongs to no registry.
    bool registeredIn(const AppServices& services) const override { return home == &services; }

    bool isClosed = false;
    std::optional<std::string> id = kMeshId;
    const AppServices* home = nullptr;
};

// The three extra days put the birthday safely in the past: for 16 years and a local date of 16
// December 2026 the birth date is 13 December 2010, so the account has just turned 16.
std::string birthDateAged(int years) { return AgeGateService::encodeDate(kToday.addYears(-years).addDays(-3)); }

// One account's graph: the age gate, the community rules, the contact
// access and the login controller as registered services, the history
// database with the feature records, and the transport port.
class BitchatModeRuntimeTest : public test::AsyncTest {
public:
    BitchatModeRuntimeTest() {
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); });
        runTask(database->open());
        store = std::make_shared<FeatureStore>(*database);
    }
    ~BitchatModeRuntimeTest() override {
        // The services go first because they may still use the feature store, which works on this
        // database.
        runTask(awaitResult(services.reset()));
        runTask(database->closeAndWait());
    }

    // Builds the graph in order of dependency: the contact access takes the gate, and the login
    // controller takes the registry and the preferences. The gate must be ready before the others
    // are built on it.
    void buildGraph(int years) {
        services.registerService(database);
        gate = services.registerService(std::make_shared<AgeGateService>(
            std::make_shared<ModeAgeRecords>(birthDateAged(years)), timers,
            [] { return QDateTime(kToday, QTime(12, 0)); }));
        runTask(awaitResult(gate->ready()));
        // The explicit type argument registers the test class as its base, and the pointer that
        // comes back has the base type too.
        community = services.registerService<CommunityPolicyService>(std::make_shared<ModeCommunityPolicy>(preferences));
        // Set by hand, as is the loaded flag below, because the test classes replace onInit() with
        // an empty body and nothing else would open these policies.
        community->termsAccepted = true;
        access = services.registerService<ContactAccessService>(std::make_shared<ModeContactAccess>(preferences, gate));
        access->loaded = true;
        login = services.registerService(
            std::make_shared<LoginController>(services, preferences, ProfileMigrationMode::ordinary));
        runTask(awaitResult(login->ready()));
        login->userId = kAccount;
        login->username = QStringLiteral("Mira");
        // Without this the transport belongs to no registry and the runtime would refuse it.
        transport->home = &services;
    }
    // Only constructs the runtime, without registering it, so a test can also use it to provoke a
    // constructor error.
    std::shared_ptr<BitchatModeRuntime> makeRuntime() {
        return std::make_shared<BitchatModeRuntime>(
            access, login, [this](const std::string& text) { errors.push_back(text); }, services, store, transport);
    }
    // Returns once the mode choice is known. The looped tests save nothing, so each of their
    // rounds finds no record and starts from the defaults, with Bitchat enabled.
    std::shared_ptr<BitchatModeRuntime> start(int years) {
        buildGraph(years);
        runtime = services.registerService(makeRuntime());
        runTask(awaitResult(runtime->ready()));
        return runtime;
    }
    // Gives a new action each time, since a save claims the action it is handed.
    std::shared_ptr<SocialProfileAction> action() {
        return std::make_shared<SocialProfileAction>([] { return true; });
    }
    // Returns the enabled state of the saved choice, so false is the expected result of a
    // successful switch to off.
    bool saved(const SharedResult<bool>& result) { return runTask(awaitResult(result)); }

    test::TemporaryFolder m_folder;
    AppServices services;
    ModePreferences preferences;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FeatureStore> store;
    std::shared_ptr<ModeTransport> transport = std::make_shared<ModeTransport>();
    std::shared_ptr<AgeGateService> gate;
    std::shared_ptr<CommunityPolicyService> community;
    std::shared_ptr<ContactAccessService> access;
    std::shared_ptr<LoginController> login;
    std::shared_ptr<BitchatModeRuntime> runtime;
    std::vector<std::string> errors;
};

TEST_F(BitchatModeRuntimeTest, EligibilityAndImagesFollowTheAge) {
    struct Case {
        int years;
        bool eligible;
        bool images;
    };
    // Covers both sides of the two limits: 15 allows nothing, 16 and 17 allow reading and
    // visibility but no images, and 18 allows images as well.
    const Case cases[] = {{15, false, false}, {16, true, false}, {17, true, false}, {18, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.years);
        const auto mode = start(c.years);
        EXPECT_EQ(mode->eligible(), c.eligible);
        EXPECT_EQ(mode->canRead(), c.eligible);
        EXPECT_EQ(mode->canBeVisible(), c.eligible);
        EXPECT_EQ(mode->canUseImages(), c.images);
        // The second pair of parentheses asks the capture just taken, so this checks that a fresh
        // capture agrees with the live answer.
        EXPECT_EQ(mode->captureRead()(), c.eligible);
        EXPECT_EQ(mode->captureImages()(), c.images);
        // The old graph has to be gone before the next start() registers the same kinds of
        // services again.
        runTask(awaitResult(services.reset()));
        runtime.reset();
    }
}

TEST_F(BitchatModeRuntimeTest, AStaleAgeMakesTheAccountIneligible) {
    const auto mode = start(18);
    ASSERT_TRUE(mode->canUseImages());
    // The age no longer matches the birth date until the gate recomputes it.
    gate->age = 19;
    // An age of 19 would be old enough by itself; the account is refused because the value
    // disagrees with the birth date of an 18-year-old. refresh() sets it back to 18 and access
    // returns without a new runtime.
    EXPECT_FALSE(mode->eligible());
    EXPECT_FALSE(mode->canRead());
    EXPECT_FALSE(mode->canUseImages());
    gate->refresh();
    EXPECT_TRUE(mode->eligible());
    EXPECT_TRUE(mode->canUseImages());
}

// Most cases change a value and put it back, so a capture that merely compared values would still
// hold. They pass only if the change itself is noticed, even when nothing asked the capture in
// between.
TEST_F(BitchatModeRuntimeTest, EveryPolicyInputEndsEveryCapture) {
    struct Case {
        const char* name;
        std::function<void(BitchatModeRuntimeTest&)> change;
    };
    // Each change leaves a state that allows the same as before.
    const Case cases[] = {
        {"the user name", [](BitchatModeRuntimeTest& t) { t.login->username = QStringLiteral("Mira B"); }},
        {"the discoverable setting",
         [](BitchatModeRuntimeTest& t) {
             t.login->discoverable = false;
             t.login->discoverable = true;
         }},
        {"the permission to communicate",
         [](BitchatModeRuntimeTest& t) {
             t.community->termsAccepted = false;
             t.community->termsAccepted = true;
         }},
        {"the contact restriction",
         [](BitchatModeRuntimeTest& t) {
             t.access->restrictionChosen = true;
             t.access->restrictionChosen = false;
         }},
        {"the age gate's change marker",
         [](BitchatModeRuntimeTest& t) { t.gate->revision = std::make_shared<const AgeGateRevision>(); }},
        {"the access state",
         [](BitchatModeRuntimeTest& t) {
             t.gate->access = AgeAccess::checking;
             t.gate->access = AgeAccess::allowed;
         }},
        {"the birth date",
         [](BitchatModeRuntimeTest& t) {
             const auto born = t.gate->birthDate.value();
             t.gate->birthDate = std::nullopt;
             t.gate->birthDate = born;
         }},
        {"the age",
         [](BitchatModeRuntimeTest& t) {
             // refresh() computes 20 again from the birth date, so only the brief mismatch remains
             // to be noticed.
             t.gate->age = 40;
             t.gate->refresh();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto mode = start(20);
        const auto read = mode->captureRead();
        const auto visible = mode->captureVisibility();
        const auto images = mode->captureImages();
        // All three have to hold at first, or their refusal below would prove nothing.
        ASSERT_TRUE(read() && visible() && images());
        c.change(*this);
        // Shows that access is still allowed after the change, so the refusals that follow come
        // from the change and not from a lost permission.
        ASSERT_TRUE(mode->canUseImages() && mode->canBeVisible());
        EXPECT_FALSE(read());
        EXPECT_FALSE(visible());
        EXPECT_FALSE(images());
        // Only captures taken earlier end; a new one works at once.
        EXPECT_TRUE(mode->captureImages()());
        runTask(awaitResult(services.reset()));
        runtime.reset();
    }
}

TEST_F(BitchatModeRuntimeTest, TheModeChoiceGatesReadingAndItsNickname) {
    const auto mode = start(20);
    // No record is stored yet, so the default choice applies: enabled, with the information
    // unread.
    EXPECT_TRUE(mode->mode()->informationPending());
    EXPECT_EQ(mode->nickname(), "Mira");
    const auto read = mode->captureRead();
    // False is the saved state here, not a failure.
    EXPECT_FALSE(saved(mode->mode()->setEnabled(false, action())));
    EXPECT_FALSE(read());
    EXPECT_FALSE(mode->canRead());
    EXPECT_FALSE(mode->captureRead()());
    EXPECT_TRUE(saved(mode->mode()->setEnabled(true, action())));
    // The earlier capture stays closed although the mode is on again; access needs a new capture
    // like this one.
    EXPECT_TRUE(mode->captureRead()());

    // Without a chosen nickname the user name is cut to 25 UTF-8 bytes
    // (whole characters); an empty one makes the account invisible.
    std::string thirteen;
    // Each of these letters takes two bytes in UTF-8, so thirteen make 26. The limit of 25 falls
    // in the middle of the last letter, which is dropped whole, leaving twelve letters in 24
    // bytes.
    for (int i = 0; i < 13; ++i) thirteen += "É";
    login->username = QString::fromStdString(thirteen);
    EXPECT_EQ(mode->nickname(), thirteen.substr(0, 24));
    login->username = QString();
    EXPECT_EQ(mode->nickname(), "");
    // An empty name affects visibility alone; reading needs no name.
    EXPECT_TRUE(mode->canRead());
    EXPECT_FALSE(mode->canBeVisible());
    EXPECT_FALSE(mode->captureVisibility()());
    EXPECT_TRUE(saved(mode->mode()->setNickname("Bitty", action())));
    // The chosen nickname takes the place of the user name, which is still empty at this point,
    // and so makes the account visible again.
    EXPECT_EQ(mode->nickname(), "Bitty");
    EXPECT_TRUE(mode->canBeVisible());

    // The choice is the account's record in the history.
    const auto stored = runTask(store->read("bitchat_mode_v1:" + kMeshId, "local"));
    // Compares the exact text, so a change in field order or namespace also fails. The information
    // counts as seen although it was never acknowledged, because switching Bitchat off earlier set
    // that flag and switching it on kept it.
    EXPECT_EQ(stored, R"({"version":1,"owner":")" + kMeshId +
                          R"(","enabled":true,"informationSeen":true,"nickname":"Bitty"})");
}

TEST_F(BitchatModeRuntimeTest, AnotherAccountClosesTheRuntime) {
    const auto mode = start(20);
    const auto read = mode->captureRead();
    login->userId = QStringLiteral("device-2");
    // Asking the capture is enough to find out that the account has changed.
    EXPECT_FALSE(read());
    EXPECT_FALSE(mode->current());
    EXPECT_FALSE(mode->mode()->enabled());
    expectTaskError<FeatureAdmissionCancelled>(awaitResult(mode->ready()), "FeatureAdmissionCancelled");
    // Lets events that are already queued run before the close is awaited.
    QCoreApplication::processEvents();
    runTask(mode->onClose());
    EXPECT_TRUE(mode->isClosed());
    EXPECT_TRUE(mode->mode()->isClosed());
    // The same account again does not bring it back.
    login->userId = kAccount;
    // The loss of currency is final: a runtime that has seen another account stays closed to the
    // first one too.
    EXPECT_FALSE(mode->current());
    EXPECT_FALSE(mode->captureRead()());
}

TEST_F(BitchatModeRuntimeTest, TheTransportAndTheLoginDecideCurrency) {
    struct Case {
        const char* name;
        std::function<void(BitchatModeRuntimeTest&)> change;
    };
    const Case cases[] = {
        {"transport closed", [](BitchatModeRuntimeTest& t) { t.transport->isClosed = true; }},
        {"another mesh identity", [](BitchatModeRuntimeTest& t) { t.transport->id = std::string(64, 'f'); }},
        {"no mesh identity", [](BitchatModeRuntimeTest& t) { t.transport->id.reset(); }},
        {"login closed", [](BitchatModeRuntimeTest& t) { runTask(t.login->onClose()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The transport outlives the service graph, so what the previous case changed has to be
        // undone before the next start().
        transport->isClosed = false;
        transport->id = kMeshId;
        const auto mode = start(20);
        const auto read = mode->captureRead();
        c.change(*this);
        // These questions come before the checks of retired(), because in the mode service that
        // method just reports a flag and examines nothing itself.
        EXPECT_FALSE(read());
        EXPECT_FALSE(mode->current());
        EXPECT_TRUE(mode->retired());
        EXPECT_TRUE(mode->mode()->retired());
        EXPECT_EQ(mode->nickname(), "");
        runTask(awaitResult(services.reset()));
        runtime.reset();
    }
}

// Each case replaces one argument and keeps the others valid, so a refusal can be traced to that
// argument.
TEST_F(BitchatModeRuntimeTest, RefusesServicesFromAnotherGraph) {
    buildGraph(20);
    AppServices other;
    ModePreferences otherPreferences;
    // Uses the registered gate but is itself in no registry, so sharing a dependency is not enough
    // to be accepted.
    const auto foreignAccess = std::make_shared<ModeContactAccess>(otherPreferences, gate);
    test::TemporaryFolder otherFolder;
    // This database is never opened; the constructor is expected to refuse the store without
    // reading from it.
    DatabaseService otherDatabase(
        encryptedHistoryOptions((otherFolder.path() / "history.db").string(), SecretBytes(Bytes(32, 6))),
        [] { return ProtocolTime(std::chrono::microseconds(0)); });
    const auto foreignStore = std::make_shared<FeatureStore>(otherDatabase);
    const auto foreignTransport = std::make_shared<ModeTransport>();
    // Gives the transport a real but different home, so the case tests a mismatch and not a
    // missing registry.
    foreignTransport->home = &other;
    const auto errorSink = [](const std::string&) {};
    struct Case {
        const char* name;
        std::function<void()> build;
    };
    const Case cases[] = {
        {"another contact access",
         [&] { BitchatModeRuntime(foreignAccess, login, errorSink, services, store, transport); }},
        {"another store", [&] { BitchatModeRuntime(access, login, errorSink, services, foreignStore, transport); }},
        {"another transport",
         [&] { BitchatModeRuntime(access, login, errorSink, services, store, foreignTransport); }},
        {"another registry", [&] { BitchatModeRuntime(access, login, errorSink, other, store, transport); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::expectError<ArgumentError>(c.build, "Bitchat requires the original account graph");
    }
    // The graph is valid here, so construction gets past the checks above and fails on the form of
    // the id, with the message of the mode service's own constructor.
    transport->id = "not an id";
    test::expectError<ArgumentError>([&] { makeRuntime(); }, "Invalid Bitchat choice owner");
}

}  // namespace
}  // namespace ulvox::bitchat
