// The contact policies kept in the preferences: the contact-access
// restriction and its age rules, the blacklist (whose changes run one at a
// time, so quick changes never lose one another), the community settings
// and the trusted peers; refused writes, and a restart over the same
// settings file.
#include <gtest/gtest.h>

#include <QSettings>
#include <QString>

#include <cctype>
#include <chrono>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/gated_preferences_store.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/ports/contacts_ports.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {
namespace {

using Ids = std::vector<std::string>;
using test::MemoryPreferencesStore;

// Age record held in memory, so a test can pick any birth date, or none with nullopt, without a
// database. Setting held before the gate is created keeps its first read suspended, which freezes
// the load of whatever waits for the age.
class PoliciesAgeRecords final : public AgeRecordStore {
public:
    explicit PoliciesAgeRecords(std::optional<std::string> text) : stored(std::move(text)) {}
    QCoro::Task<std::optional<std::string>> read() override {
        if (held) {
            // The coroutine waits on its own copy, which lives in its frame, so the wait does not
            // depend on the optional staying as it is. Copies share one completion: completing
            // held from the test also wakes this read.
            const SharedResult<void> waiting = *held;
            co_await waiting;
        }
        // Taken after the wait, so a record written while the read was suspended is the one
        // returned.
        auto text = stored;
        co_return text;
    }
    QCoro::Task<void> write(std::string text) override {
        stored = text;
        co_return;
    }
    std::optional<std::string> stored;
    // The read waits until the test completes it.
    std::optional<SharedResult<void>> held;
};

// Counts the refreshes instead of running any, so a test can tell a change that triggered
// discovery from one that did not.
class PoliciesDiscovery final : public DiscoveryRefresh {
public:
    QCoro::Task<void> refreshDiscovery() override {
        ++refreshes;
        co_return;
    }
    int refreshes = 0;
};

// The INI format with an explicit path keeps the settings in the test's own folder and away from
// the platform's native settings. The returned store owns the QSettings object.
std::unique_ptr<SettingsPreferencesStore> policiesSettings(const std::string& file) {
    return std::make_unique<SettingsPreferencesStore>(
        std::make_unique<QSettings>(QString::fromStdString(file), QSettings::IniFormat));
}

// QSettings shares one cache per file within a process: a copy of the file
// under a new name is what the next start of the application reads.
std::unique_ptr<SettingsPreferencesStore> policiesRestart(const test::TemporaryFolder& folder, const std::string& file,
                                                          int start) {
    // The start number makes the name, so 2 gives start2.ini. Each number can be used once per
    // folder, because copy_file throws when the target already exists.
    const auto copy = folder.file("start" + std::to_string(start) + ".ini");
    // Copies only what has reached the disk. The store that wrote the file must be gone, or
    // synced, before this runs, or its last changes would be missing from the copy.
    std::filesystem::copy_file(file, copy);
    return policiesSettings(copy);
}

// A missing key and an empty list both come back as an empty list. A test that must know whether
// the key was written at all checks the stored map instead.
Ids storedIds(const PreferencesStore& store, const std::string& key) {
    return store.getStringList(key).value_or(Ids{});
}

// Gives each test an empty service container and helpers that open one policy service on it and
// wait for its load. Preferences are passed in by the test, which can therefore seed them
// beforehand, make them refuse writes, and look at what was stored.
class ContactPoliciesTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // Services are closed before the base class is torn down, because closing them still needs
        // run and the timers that the base provides.
        run(test::awaitResult(services.reset()));
        test::AsyncTest::TearDown();
    }

    // Today is 2026-12-16 for the age gate.
    std::shared_ptr<AgeGateService> ageGate(std::optional<std::string> birthDate) {
        // The fixed clock makes each birth date give the same age on whatever day the tests run.
        // The timers are the fixture's own, which a test moves forward with advance.
        return std::make_shared<AgeGateService>(std::make_shared<PoliciesAgeRecords>(std::move(birthDate)), timers,
                                                [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); });
    }

    // Registers the age gate first, since the access service is built on it. Waiting for ready
    // means the load has ended, not that it succeeded: after a bad value or a refused write the
    // service comes back with storageFailed set, so callers check the cells themselves.
    std::shared_ptr<ContactAccessService> openAccess(PreferencesStore& store,
                                                     std::optional<std::string> birthDate = std::nullopt) {
        auto gate = services.registerService(ageGate(std::move(birthDate)));
        auto access = services.registerService(std::make_shared<ContactAccessService>(store, gate));
        run(test::awaitResult(access->ready()));
        return access;
    }

    // Opens a service that finds its dependencies through the container. Init completes before the
    // service is registered, so whatever is found in the container has already loaded.
    template <typename Service>
    std::shared_ptr<Service> openComponent(std::shared_ptr<PreferencesStore> store) {
        // Only the first call registers its store. A later call in the same test ignores its
        // argument and works on the registered store, so a test that wants a new store must reset
        // the container first.
        if (!services.contains<PreferencesStore>()) services.registerService<PreferencesStore>(std::move(store));
        auto service = std::make_shared<Service>(services);
        run(service->init());
        return services.registerService(service);
    }

    std::shared_ptr<CommunityPolicyService> openCommunity(PreferencesStore& store) {
        // The null second argument stands where a feature store can be given, so these tests run
        // without a history database. The deletion of old reports is tested by
        // CommunityReportsTest, which passes one.
        auto policy = services.registerService(std::make_shared<CommunityPolicyService>(store, nullptr));
        run(test::awaitResult(policy->ready()));
        return policy;
    }

    // Closes every service, as a quit of the application does.
    void restartGraph() { run(test::awaitResult(services.reset())); }

    // The test framework builds a new fixture object for each test, so no service carries over
    // from one test to the next. Tests that loop over cases have to reset this container
    // themselves.
    AppServices services;
};

// --- contact access ---------------------------------------------------------

TEST_F(ContactPoliciesTest, ContactsCountAsRestrictedUntilTheFirstLoadEnds) {
    // The stored choice is false, so a restricted value seen below can only come from the load not
    // having ended yet.
    MemoryPreferencesStore store({{kContactRestrictionKey, false}});
    auto records = std::make_shared<PoliciesAgeRecords>(std::nullopt);
    // Set before the gate is built, so that its very first read finds it and waits.
    records->held = SharedResult<void>();
    auto gate = services.registerService(std::make_shared<AgeGateService>(records, timers));
    auto access = services.registerService(std::make_shared<ContactAccessService>(store, gate));
    settle();
    EXPECT_TRUE(access->restricted.value());
    // While loading, even a change towards more restriction is refused, although contacts already
    // count as restricted.
    test::expectError<StateError>([&] { run(test::awaitResult(access->setRestricted(true))); },
                                  kContactPolicyChangeUnavailable);
    // Lets the age read end without a birth date. Nothing forces the restriction then, so the
    // stored false takes effect.
    records->held->complete();
    run(test::awaitResult(access->ready()));
    EXPECT_TRUE(access->loaded.value());
    EXPECT_FALSE(access->restricted.value());
}

TEST_F(ContactPoliciesTest, TheAgeDecidesWhetherTheRestrictionIsForced) {
    struct Case {
        const char* name;
        std::optional<std::string> birthDate;
        bool forced;
    };
    // The limit is the sixteenth birthday itself, measured on 2026-12-16. Born 2010-12-17 is still
    // 15 and forced, born 2010-12-16 is 16 that day and free. An unknown age does not force the
    // restriction.
    const Case cases[] = {
        {"13 today", "2013-12-16", true},
        {"15, a day before 16", "2010-12-17", true},
        {"16 today", "2010-12-16", false},
        {"no age yet", std::nullopt, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        MemoryPreferencesStore store;
        auto access = openAccess(store, entry.birthDate);
        EXPECT_TRUE(access->loaded.value());
        EXPECT_EQ(access->requiresProtection(), entry.forced);
        EXPECT_EQ(access->restricted.value(), entry.forced);
        // The store starts empty, so this value was written by the load. An unforced start writes
        // false rather than leaving the key out.
        EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(entry.forced))
            << "a first start stores the choice";
        // The mark is written only when protection was forced. Otherwise the key stays absent
        // instead of being stored as false.
        EXPECT_EQ(store.stored.contains(kProtectedModeSeenKey), entry.forced);
        EXPECT_EQ(access->protectedModeSeen.value(), entry.forced);
        if (entry.forced) {
            // Under a forced restriction the change is refused and the cell keeps its value;
            // without one, the choice can be switched both ways.
            test::expectError<StateError>([&] { run(test::awaitResult(access->setRestricted(false))); },
                                          kContactPolicyChangeUnavailable);
            EXPECT_TRUE(access->restricted.value());
        } else {
            run(test::awaitResult(access->setRestricted(true)));
            EXPECT_TRUE(access->restricted.value());
            run(test::awaitResult(access->setRestricted(false)));
            EXPECT_FALSE(access->restricted.value());
        }
        // Closes this pass's services while its store still exists, and empties the container for
        // the next pass.
        run(test::awaitResult(services.reset()));
    }
}

TEST_F(ContactPoliciesTest, TheSixteenthBirthdayLiftsTheForcedRestrictionButNotTheChoice) {
    // The date is shared with the gate's clock function, so changing it here changes the day the
    // gate sees.
    auto today = std::make_shared<QDate>(2026, 12, 16);
    // Born 2010-12-17: 15 on the first day of the test and 16 on the next, so moving the date by a
    // single day crosses the limit.
    auto gate = services.registerService(std::make_shared<AgeGateService>(
        std::make_shared<PoliciesAgeRecords>("2010-12-17"), timers, [today] { return QDateTime(*today, QTime(12, 0)); }));
    MemoryPreferencesStore store;
    auto access = services.registerService(std::make_shared<ContactAccessService>(store, gate));
    run(test::awaitResult(access->ready()));
    ASSERT_TRUE(access->requiresProtection());
    // While protection is forced there is no normal choice to make, so none is offered either.
    EXPECT_FALSE(access->canChooseNormal());
    EXPECT_FALSE(access->needsNormalChoice());
    test::expectError<StateError>([&] { run(test::awaitResult(access->setRestricted(false))); },
                                  kContactPolicyChangeUnavailable);

    *today = today->addDays(1);
    // A new date alone does not update the age cell. Moving the timers forward by one refresh
    // interval makes the gate work out the age again, now for 2026-12-17.
    advance(std::chrono::duration_cast<std::chrono::milliseconds>(AgeGateService::kRefreshInterval));
    // Lets the access service react to the new age before the cells are checked.
    settle();
    ASSERT_EQ(gate->age.value(), std::optional<int>(16));
    EXPECT_FALSE(access->requiresProtection());
    EXPECT_TRUE(access->restricted.value()) << "the protected choice stays until the user changes it";
    EXPECT_TRUE(access->canChooseNormal());
    EXPECT_TRUE(access->needsNormalChoice());

    // Lifting the restriction also answers the open offer: the new choice and the mark that the
    // question was answered are both stored.
    run(test::awaitResult(access->setRestricted(false)));
    EXPECT_FALSE(access->restricted.value());
    EXPECT_FALSE(access->needsNormalChoice());
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(false));
    EXPECT_EQ(store.stored.at(kProtectedNormalChoiceKey), PreferenceValue(true));
}

TEST_F(ContactPoliciesTest, AnAdultWhoWasProtectedIsOfferedTheNormalChoice) {
    // State left by an earlier protected time: restricted, with the protected mode seen, but no
    // answer yet to the normal choice. The birth date puts the user well past 16, so nothing
    // forces the restriction any more.
    MemoryPreferencesStore store({{kContactRestrictionKey, true}, {kProtectedModeSeenKey, true}});
    auto access = openAccess(store, "1990-01-01");
    EXPECT_TRUE(access->canChooseNormal());
    EXPECT_TRUE(access->needsNormalChoice());
    // Keeping the restriction is an answer as well. The normal-choice key becomes true while the
    // restriction key stays true, so that key records that the question was settled and not which
    // way.
    run(test::awaitResult(access->keepChosenContacts()));
    EXPECT_FALSE(access->needsNormalChoice());
    EXPECT_TRUE(access->restricted.value());
    EXPECT_EQ(store.stored.at(kProtectedNormalChoiceKey), PreferenceValue(true));
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(true));
}

TEST_F(ContactPoliciesTest, ATextWhereTheBooleanBelongsFailsTheLoad) {
    // A value of the wrong type must not pass for a missing one. With no age, a missing value
    // would lead to false being stored and contacts being opened; here the load fails, contacts
    // stay restricted and the text is left in place.
    MemoryPreferencesStore store({{kContactRestrictionKey, std::string("sometimes")}});
    auto access = openAccess(store);
    EXPECT_FALSE(access->loaded.value());
    EXPECT_TRUE(access->storageFailed.value());
    EXPECT_TRUE(access->restricted.value());
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(std::string("sometimes")));
}

TEST_F(ContactPoliciesTest, RefusedWritesKeepContactsRestrictedUntilARetrySucceeds) {
    MemoryPreferencesStore store;
    // Refusing from the start hits the write of the first choice. With no age that choice would be
    // false, but it does not take effect until it can be stored.
    store.refuseWrites = true;
    auto access = openAccess(store);
    EXPECT_TRUE(access->storageFailed.value());
    EXPECT_TRUE(access->restricted.value());
    EXPECT_FALSE(store.stored.contains(kContactRestrictionKey));

    store.refuseWrites = false;
    // Runs the failed load again. Now the default of false is stored and contacts open.
    run(access->retryStorage());
    EXPECT_FALSE(access->storageFailed.value());
    EXPECT_FALSE(access->restricted.value());
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(false));

    store.refuseWrites = true;
    // Deliberately not waited for yet, so the next check sees the state between the request and
    // the end of its write.
    auto restricting = access->setRestricted(true);
    EXPECT_TRUE(access->restricted.value()) << "a restriction holds before it is stored";
    test::expectError<StateError>([&] { run(test::awaitResult(restricting)); }, kContactPolicyNotSaved);
    EXPECT_TRUE(access->restricted.value());
    EXPECT_TRUE(access->storageFailed.value());

    store.refuseWrites = false;
    // The store still holds false from the earlier retry. Reading it back would silently undo the
    // user's restriction, so the retry has to write the pending true.
    run(access->retryStorage());
    EXPECT_TRUE(access->loaded.value());
    EXPECT_TRUE(access->restricted.value()) << "the choice left pending is the one stored";
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(true));
}

TEST_F(ContactPoliciesTest, OfTwoQuickChangesOnlyTheLastSetsTheChoice) {
    // This store keeps each write open until the test answers it, which makes the overlap of the
    // two changes repeatable.
    test::GatedPreferencesStore store;
    // With a choice already stored and no age, the load ends without any answered write. The
    // answers below therefore go to the two changes alone.
    store.stored[kContactRestrictionKey] = true;
    auto gate = services.registerService(ageGate(std::nullopt));
    auto access = services.registerService(std::make_shared<ContactAccessService>(store, gate));
    settle();
    ASSERT_TRUE(access->loaded.value());
    ASSERT_TRUE(access->restricted.value());

    // Both are requested before either write is answered, so the later request is known by the
    // time the earlier one completes.
    auto lifting = access->setRestricted(false);
    auto restricting = access->setRestricted(true);
    settle();
    store.answer(true);
    run(test::awaitResult(lifting));
    EXPECT_TRUE(access->restricted.value()) << "the earlier change must not lift the later restriction";
    // Gives the second change time to start its write before that write is answered.
    settle();
    store.answer(true);
    run(test::awaitResult(restricting));
    EXPECT_TRUE(access->restricted.value());
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(true));
}

TEST_F(ContactPoliciesTest, AnAgeThatNowRequiresProtectionIsStoredAsRestricted) {
    MemoryPreferencesStore store;
    auto access = openAccess(store);
    ASSERT_FALSE(access->restricted.value());
    // openAccess returns only the access service, so the gate is fetched from the container.
    const auto gate = services.read<AgeGateService>();
    // Born 2012-06-01 means 14 on the fixed day. The first start stored false, so the newly known
    // age has to overwrite a choice and not just fill in a missing one.
    run(gate->submit(QDate(2012, 6, 1)));
    settle();
    EXPECT_TRUE(access->loaded.value());
    EXPECT_TRUE(access->restrictionChosen.value());
    EXPECT_EQ(store.stored.at(kContactRestrictionKey), PreferenceValue(true));
    EXPECT_EQ(store.stored.at(kProtectedModeSeenKey), PreferenceValue(true));
}

// --- blacklist --------------------------------------------------------------

TEST_F(ContactPoliciesTest, BlockingStoresAnIdOnceAndUntrustsIt) {
    auto store = std::make_shared<MemoryPreferencesStore>(
        std::map<std::string, PreferenceValue>{{kTrustedPeersKey, Ids{"peer-a", "peer-b"}}});
    // Opened alongside the blacklist on the same store, so that blocking has a loaded trusted list
    // to take the id from. Both the live list and the stored one must lose it.
    auto trusted = openComponent<TrustedPeersService>(store);
    auto blacklist = openComponent<BlacklistService>(store);
    EXPECT_TRUE(blacklist->blockedIds.value().empty());
    run(test::awaitResult(blacklist->add("peer-a")));
    // Blocking an id again succeeds quietly and adds no second entry.
    run(test::awaitResult(blacklist->add("peer-a")));
    EXPECT_EQ(blacklist->blockedIds.value(), Ids{"peer-a"});
    EXPECT_EQ(storedIds(*store, kBlacklistKey), Ids{"peer-a"});
    EXPECT_TRUE(blacklist->isBlacklisted("peer-a"));
    EXPECT_EQ(trusted->peers.value(), Ids{"peer-b"});
    EXPECT_EQ(storedIds(*store, kTrustedPeersKey), Ids{"peer-b"});
}

TEST_F(ContactPoliciesTest, UnblockingKeepsTheOrderAndRefreshesDiscoveryOnlyWhenSomethingChanged) {
    auto store = std::make_shared<MemoryPreferencesStore>(
        std::map<std::string, PreferenceValue>{{kBlacklistKey, Ids{"a", "b", "c"}}});
    // Registered under the interface type, which is what the blacklist can look up, while the
    // returned pointer still gives access to the counter.
    auto discovery = services.registerService<DiscoveryRefresh>(std::make_shared<PoliciesDiscovery>());
    auto blacklist = openComponent<BlacklistService>(store);
    // The id is not on the list, so the call succeeds without a refresh.
    run(test::awaitResult(blacklist->remove("x")));
    EXPECT_EQ(discovery->refreshes, 0);
    run(test::awaitResult(blacklist->remove("b")));
    // The extra parentheses are needed because the macro would otherwise split the braced list at
    // its comma.
    EXPECT_EQ(blacklist->blockedIds.value(), (Ids{"a", "c"}));
    EXPECT_EQ(storedIds(*store, kBlacklistKey), (Ids{"a", "c"}));
    EXPECT_EQ(discovery->refreshes, 1);
}

TEST_F(ContactPoliciesTest, ARefusedBlockOrUnblockChangesNeitherList) {
    auto store = std::make_shared<MemoryPreferencesStore>(
        std::map<std::string, PreferenceValue>{{kBlacklistKey, Ids{"a"}}});
    auto blacklist = openComponent<BlacklistService>(store);
    // Switched on only after the service has loaded, so the refusals meet the changes and not the
    // load.
    store->refuseWrites = true;
    test::expectError<StateError>([&] { run(test::awaitResult(blacklist->add("b"))); }, kBlockNotSaved);
    test::expectError<StateError>([&] { run(test::awaitResult(blacklist->remove("a"))); }, kUnblockNotSaved);
    EXPECT_EQ(blacklist->blockedIds.value(), Ids{"a"});
    EXPECT_EQ(storedIds(*store, kBlacklistKey), Ids{"a"});
    EXPECT_EQ(store->getStringList(kBlacklistKey), Ids{"a"}) << "the in-memory copy was read back";
}

TEST_F(ContactPoliciesTest, QuickBlocksAndUnblocksWhoseWritesCompleteLaterAllHold) {
    struct Case {
        const char* name;
        Ids initially;
        bool firstBlocks;
        bool secondBlocks;
        Ids expected;
    };
    // In each case the second change must build on the result of the first. In the first case, a
    // list computed from the empty start would be written as only "second" and lose "first".
    const Case cases[] = {
        {"two blocks", {}, true, true, {"first", "second"}},
        {"a block and an unblock", {"second"}, true, false, {"first"}},
        {"an unblock and a block", {"first"}, false, true, {"second"}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto store = std::make_shared<test::GatedPreferencesStore>();
        store->stored[kBlacklistKey] = entry.initially;
        auto blacklist = openComponent<BlacklistService>(store);
        // Starts the change and returns its pending result, so that two can be under way at once.
        auto change = [&](bool block, const char* id) { return block ? blacklist->add(id) : blacklist->remove(id); };
        auto first = change(entry.firstBlocks, "first");
        auto second = change(entry.secondBlocks, "second");
        settle();
        ASSERT_EQ(store->started.size(), 1U) << "the second change waits for the first";
        store->answer(true);
        // After the first write is answered, the second change may run; only now does its write
        // appear in the store's list.
        settle();
        ASSERT_EQ(store->started.size(), 2U);
        store->answer(true);
        run(test::awaitResult(first));
        run(test::awaitResult(second));
        EXPECT_EQ(blacklist->blockedIds.value(), entry.expected);
        EXPECT_EQ(storedIds(*store, kBlacklistKey), entry.expected);
        // Without this the next pass would keep using the registered store of this one, because
        // openComponent does not replace it.
        restartGraph();
    }
}

// --- community policy -------------------------------------------------------

TEST_F(ContactPoliciesTest, CommunityLoadReadsTheTermsAndDropsObsoleteSettings) {
    // The accepted terms are at 2 while agree below stores 3. An older number therefore does not
    // count as acceptance but is reported as earlier terms having been accepted.
    MemoryPreferencesStore store({{kCommunityTermsKey, std::int64_t{2}},
                                  {"community_filter", true},
                                  {"community_filter_words", Ids{"word"}},
                                  {kCommunityHiddenKey, Ids{"h"}}});
    auto policy = openCommunity(store);
    EXPECT_TRUE(policy->loaded.value());
    EXPECT_FALSE(policy->termsAccepted.value());
    EXPECT_TRUE(policy->previousTermsAccepted.value());
    EXPECT_EQ(policy->hiddenContent.value(), Ids{"h"});
    // The load removes these two settings from the store itself; the hidden list next to them is
    // kept.
    EXPECT_FALSE(store.stored.contains("community_filter"));
    EXPECT_FALSE(store.stored.contains("community_filter_words"));
    test::expectError<ArgumentError>(
        [&] { run(test::awaitResult(policy->report({"m1", "text", {}}, "private"))); }, kInvalidReport);
    run(policy->agree());
    EXPECT_TRUE(policy->termsAccepted.value());
    EXPECT_EQ(store.stored.at(kCommunityTermsKey), PreferenceValue(std::int64_t{3}));
}

TEST_F(ContactPoliciesTest, ReportsHideOnlyKnownKindsAndMayMuteTheAuthor) {
    MemoryPreferencesStore store({{kCommunityTermsKey, std::int64_t{3}}});
    auto policy = openCommunity(store);
    for (const char* kind : {"area", "private", "group", "profile", "liveVideo"}) {
        SCOPED_TRACE(kind);
        run(test::awaitResult(policy->report({std::string("content-") + kind, "", {}}, kind)));
        EXPECT_TRUE(policy->isHidden(std::string("content-") + kind));
    }
    // Kinds are matched exactly: an empty kind, a different capital letter and an unknown word are
    // all refused, and the refused report hides nothing.
    for (const char* kind : {"", "Area", "moment"}) {
        SCOPED_TRACE(kind);
        test::expectError<ArgumentError>(
            [&] { run(test::awaitResult(policy->report({"other", "", {}}, kind))); }, kInvalidReport);
    }
    EXPECT_FALSE(policy->isHidden("other"));
    // The optional last argument mutes the author in the same call as hiding the content.
    run(test::awaitResult(policy->report({"m9", "", {}}, "private", std::string("author-1"))));
    EXPECT_EQ(policy->mutedAuthors.value(), Ids{"author-1"});
    EXPECT_EQ(storedIds(store, kCommunityMutedKey), Ids{"author-1"});

    Message sent;
    sent.sent = true;
    sent.uniqueId = "m9";
    sent.fromDeviceId = "author-1";
    // The user's own message stays visible although its device id is the muted one.
    EXPECT_TRUE(policy->showsPrivateMessage(sent));
    // The copy differs only in its direction, so that alone decides between shown and not shown
    // here.
    Message received = sent;
    received.sent = false;
    EXPECT_FALSE(policy->showsPrivateMessage(received));
    EXPECT_FALSE(policy->showsProfile("author-1"));
    EXPECT_FALSE(policy->showsGroupMessage("g1", "author-1"));
    EXPECT_TRUE(policy->showsGroupMessage("g1", "author-2"));
}

TEST_F(ContactPoliciesTest, CommunityListsDropTheOldestPastTheirLimits) {
    struct Case {
        const char* name;
        const char* key;
        std::size_t limit;
        bool muting;
    };
    const Case cases[] = {
        {"hidden content", kCommunityHiddenKey, CommunityPolicyService::kHiddenLimit, false},
        {"muted authors", kCommunityMutedKey, CommunityPolicyService::kMutedLimit, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        Ids full;
        // Fills the list exactly to its limit, with id0 as the oldest entry at the front.
        for (std::size_t index = 0; index < entry.limit; ++index) full.push_back("id" + std::to_string(index));
        MemoryPreferencesStore store({{entry.key, full}, {kCommunityTermsKey, std::int64_t{3}}});
        auto policy = openCommunity(store);
        auto add = [&](const std::string& id) {
            if (entry.muting) return policy->mute(id, true);
            return policy->report({id, "", {}}, "area");
        };
        // A reference to the live cell, so each check below reads the list as it is after the
        // latest change.
        auto& cell = entry.muting ? policy->mutedAuthors : policy->hiddenContent;
        // Adding id0 again moves it to the end, which leaves id1 at the front and the size
        // unchanged.
        run(test::awaitResult(add("id0")));
        EXPECT_EQ(cell.value().size(), entry.limit) << "a re-added id does not grow the list";
        EXPECT_EQ(cell.value().back(), "id0");
        EXPECT_EQ(cell.value().front(), "id1");
        // A new id takes the list one past its limit, so the front entry id1 is dropped and id2
        // becomes the oldest.
        run(test::awaitResult(add("newest")));
        EXPECT_EQ(cell.value().size(), entry.limit);
        EXPECT_EQ(cell.value().front(), "id2");
        EXPECT_EQ(cell.value().back(), "newest");
        EXPECT_EQ(storedIds(store, entry.key), cell.value());
        run(test::awaitResult(services.reset()));
    }
}

TEST_F(ContactPoliciesTest, BitchatHidingTakesOnlyLowerCaseDigests) {
    MemoryPreferencesStore store({{kCommunityTermsKey, std::int64_t{3}}});
    auto policy = openCommunity(store);
    const auto id = CommunityPolicyService::bitchatContentId("msg", "noise", false, "owner", "persona");
    ASSERT_EQ(id.size(), 64U);
    run(test::awaitResult(policy->hideBitchat(id, true)));
    EXPECT_TRUE(policy->isBitchatHidden(id));
    std::string upper = id;
    // The cast to unsigned char is required because toupper is undefined for negative char values.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Three near misses: the right digest in upper case, one character short at 63, and an id with
    // a prefix instead of a digest.
    for (const std::string& bad : {upper, id.substr(1), std::string("profile:x")}) {
        test::expectError<ArgumentError>([&] { run(test::awaitResult(policy->hideBitchat(bad, true))); },
                                         kUnavailableForeignContentChoice);
    }
    run(test::awaitResult(policy->hideBitchat(id, false)));
    EXPECT_FALSE(policy->isBitchatHidden(id));
    EXPECT_NE(CommunityPolicyService::bitchatContentId("msg", "noise", true, "owner", "persona"), id)
        << "the direction is part of the id";
}

TEST_F(ContactPoliciesTest, ARefusedCommunityWriteLeavesTheCellsAsTheyWere) {
    MemoryPreferencesStore store({{kCommunityTermsKey, std::int64_t{3}}});
    auto policy = openCommunity(store);
    store.refuseWrites = true;
    test::expectError<StateError>([&] { run(test::awaitResult(policy->mute("a", true))); },
                                  kCommunitySettingNotSaved);
    // A refused mute leaves the cell unchanged, unlike the trusted peers, which keep a refused
    // change in memory.
    EXPECT_TRUE(policy->mutedAuthors.value().empty());
    test::expectTaskError<StateError>(policy->acknowledgePublicNotice(), kPublicNoticeNotSaved);
    EXPECT_FALSE(policy->publicNoticeAcknowledged.value());
}

// Its own fixture, because these reports live in the history database and not in the preferences.
class CommunityReportsTest : public test::StorageTest {};

TEST_F(CommunityReportsTest, EveryLoadDeletesTheObsoleteReports) {
    auto service = openService();
    FeatureStore features(*service);
    test::runTask(features.put("reports", "r1", "{}"));
    test::runTask(features.put("reports", "r2", "{}"));
    // An entry of another feature, to show that the load deletes by feature and does not clear the
    // store.
    test::runTask(features.put("other", "kept", "{}"));
    MemoryPreferencesStore store;
    // Built directly and not through a container, so nothing closes it automatically; the test
    // calls onClose itself while the feature store still exists.
    auto policy = std::make_shared<CommunityPolicyService>(store, &features);
    test::runTask(test::awaitResult(policy->ready()));
    EXPECT_TRUE(test::runTask(features.list("reports")).empty());
    EXPECT_EQ(test::runTask(features.list("other")).size(), 1U);
    test::runTask(policy->onClose());
}

// --- trusted peers ----------------------------------------------------------

TEST_F(ContactPoliciesTest, TrustedPeersWriteOnlyWhatChanges) {
    auto store = std::make_shared<MemoryPreferencesStore>();
    auto trusted = openComponent<TrustedPeersService>(store);
    EXPECT_TRUE(trusted->peers.value().empty());
    run(test::awaitResult(trusted->remove("a")));
    EXPECT_TRUE(store->writes.empty()) << "removing an unknown id writes nothing";
    run(test::awaitResult(trusted->add("a")));
    run(test::awaitResult(trusted->add("b")));
    // Compared with a count taken here, so the test does not depend on how many writes one
    // successful add makes.
    const auto writes = store->writes.size();
    run(test::awaitResult(trusted->add("a")));
    EXPECT_EQ(store->writes.size(), writes) << "adding a trusted id writes nothing";
    run(test::awaitResult(trusted->remove("a")));
    EXPECT_EQ(storedIds(*store, kTrustedPeersKey), Ids{"b"});
    EXPECT_TRUE(trusted->isTrusted("b"));
    EXPECT_FALSE(trusted->isTrusted("a"));
}

TEST_F(ContactPoliciesTest, ARefusedTrustedPeerWriteKeepsTheChangeForTheNextWrite) {
    auto store = std::make_shared<MemoryPreferencesStore>();
    auto trusted = openComponent<TrustedPeersService>(store);
    store->refuseWrites = true;
    test::expectError<StateError>([&] { run(test::awaitResult(trusted->add("a"))); }, kTrustedPeersNotSaved);
    // The refused id is kept in memory although nothing was stored, so memory and store differ
    // until a later write succeeds.
    EXPECT_EQ(trusted->peers.value(), Ids{"a"});
    EXPECT_FALSE(store->stored.contains(kTrustedPeersKey));
    store->refuseWrites = false;
    // This write carries the whole list, which is how the earlier "a" reaches the store together
    // with "b".
    run(test::awaitResult(trusted->add("b")));
    EXPECT_EQ(storedIds(*store, kTrustedPeersKey), (Ids{"a", "b"}));
}

// --- restart ----------------------------------------------------------------

TEST_F(ContactPoliciesTest, EveryPolicySurvivesARestartOverTheSameSettingsFile) {
    // Declared first and so destroyed last, after the stores that use its files.
    test::TemporaryFolder folder;
    const auto file = folder.file("settings.ini");
    {
        std::shared_ptr<PreferencesStore> store = policiesSettings(file);
        auto access = openAccess(*store);
        run(test::awaitResult(access->setRestricted(true)));
        auto policy = openCommunity(*store);
        run(policy->agree());
        run(test::awaitResult(policy->report({"hidden-1", "", {}}, "group", std::string("muted-1"))));
        auto trusted = openComponent<TrustedPeersService>(store);
        run(test::awaitResult(trusted->add("trusted-1")));
        auto blacklist = openComponent<BlacklistService>(store);
        // The second block is requested before the first is waited for, so the file must hold both
        // changes of an overlapping pair, in order.
        auto first = blacklist->add("blocked-1");
        auto second = blacklist->add("blocked-2");
        run(test::awaitResult(first));
        run(test::awaitResult(second));
        // Closes the services before the block releases the last hold on the store, so the
        // settings are on disk before the copy is made.
        restartGraph();
    }
    std::shared_ptr<PreferencesStore> store = policiesRestart(folder, file, 2);
    auto access = openAccess(*store);
    // No birth date is given in this start either, so the restriction can only come from the
    // stored choice.
    EXPECT_TRUE(access->restricted.value());
    EXPECT_TRUE(access->loaded.value());
    auto policy = openCommunity(*store);
    EXPECT_TRUE(policy->termsAccepted.value());
    EXPECT_EQ(policy->hiddenContent.value(), Ids{"hidden-1"});
    EXPECT_EQ(policy->mutedAuthors.value(), Ids{"muted-1"});
    auto trusted = openComponent<TrustedPeersService>(store);
    EXPECT_EQ(trusted->peers.value(), Ids{"trusted-1"});
    auto blacklist = openComponent<BlacklistService>(store);
    EXPECT_EQ(blacklist->blockedIds.value(), (Ids{"blocked-1", "blocked-2"}));
}

}  // namespace
}  // namespace ulvox
