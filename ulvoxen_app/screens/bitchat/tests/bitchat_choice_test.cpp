// The Bitchat mode choice over the real mode runtime and service, whose
// record store the test holds or makes fail: what the choice derives from
// each state of the service, leaving the tab while a choice is saved, the
// nickname's limits, when the information card shows; then both forms by
// their names, and their screenshots.
#include "ulvoxen_app/screens/bitchat/bitchat_choice_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroSignal>
#include <QCoroTask>
#include <QQuickItem>

#include "test_support/temporary_folder.h"
#include "ulvox_protocol/bitchat/bitchat_mode_record.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

using test::awaitResult;
using test::runTask;

// One id serves as the mesh identity, as the end of the record's namespace and as the owner given
// when decoding. If they differed, the stored record would not be found again.
const std::string kChoiceOwner(64, 'c');

class ChoiceTransport final : public bitchat::BitchatModeTransport {
public:
    bool closed() const override { return false; }
    std::string meshIdentityId() const override { return kChoiceOwner; }
    bool registeredIn(const AppServices& services) const override { return home == &services; }
    const AppServices* home = nullptr;
};

// The feature store as the mode sees it, with a gate before each read and
// commit: the next one held until released, or failing once.
struct ChoiceStore {
    // hold parks the next operation until release, and fail makes it throw before it reaches the
    // store.
    enum class Next { pass, hold, fail };

    // Applies to one operation and then falls back to pass, so a retry goes through without
    // further setup.
    struct Gate {
        Next next = Next::pass;
        std::optional<SharedResult<void>> held;

        QCoro::Task<void> pass() {
            const Next now = next;
            // Reset before acting: the failing or held call has used up the setting, and a second
            // call that comes meanwhile passes.
            next = Next::pass;
            if (now == Next::fail) throw StateError("Unavailable local store");
            if (now == Next::hold) {
                held = SharedResult<void>();
                // The coroutine waits on its own copy, because release() empties held before it
                // completes the result.
                const SharedResult<void> waiting = *held;
                co_await waiting;
            }
        }
        // Ends the wait of the held operation. With ok false that operation throws as if the store
        // had failed. Releasing with nothing held fails the test.
        void release(bool ok = true) {
            ASSERT_TRUE(held.has_value());
            SharedResult<void> result = *held;
            // Emptied first, so that finish() no longer takes the operation for a held one and
            // waits until it really ended.
            held.reset();
            next = Next::pass;
            if (ok) {
                result.complete();
            } else {
                result.fail(std::make_exception_ptr(StateError("Unavailable local store")));
            }
        }
    };

    // The real store's operations, each behind its gate. The lambdas keep a pointer to this
    // object, so it has to outlive the runtime that is given them.
    bitchat::BitchatModeStore operations() {
        bitchat::BitchatModeStore ops;
        ops.read = [this](std::string nameSpace, std::string id) -> QCoro::Task<std::optional<std::string>> {
            co_await reads.pass();
            co_return co_await store->read(std::move(nameSpace), std::move(id));
        };
        ops.commitGuarded = [this](std::string nameSpace, FeatureUpserts upserts, FeatureDeletes removals,
                                   AdmissionCheck canCommit) -> QCoro::Task<void> {
            // The gate comes before the store and before canCommit is handed on, so a change made
            // while the commit is held can still turn the commit down.
            co_await commits.pass();
            co_await store->commitGuarded(std::move(nameSpace), std::move(upserts), std::move(removals),
                                          std::move(canCommit));
        };
        return ops;
    }

    std::shared_ptr<FeatureStore> store;
    Gate reads;
    Gate commits;
};

// Puts real mode parts on a real encrypted database in a temporary folder, while login, contacts
// and preferences come from the first run services. Tests set a gate, act on a choice and call
// finish() before they look at the result.
class BitchatChoiceTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The binding is a single object for the whole process, so a state left by another test is
        // cleared here and again in TearDown.
        AppLifecycleBinding::instance().reset();
        AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
        services.storedBirthDate() = "2000-01-01";
        // Stored before the reload below, which is what brings the value into the preferences.
        services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
        runTask(services.preferences.reload());
        services.registerOn(graph(), timers);
        services.login->userId = QStringLiteral("choice-account");
        services.login->username = QStringLiteral("Mira");
        // A fixed clock keeps the stored times the same in each run.
        m_database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((m_folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [] { return ProtocolTime(std::chrono::microseconds(1'767'225'600'000'000)); });
        runTask(m_database->open());
        graph().registerService(m_database);
        // The feature store refers to the database without owning it, so m_database must stay
        // alive as long as the store is used.
        store.store = std::make_shared<FeatureStore>(*m_database);
    }

    void TearDown() override {
        // The choices are attached to the graph and go before the fixture takes the rest down.
        m_states.clear();
        ScreenFixture::TearDown();
        AppLifecycleBinding::instance().reset();
    }

    ~BitchatChoiceTest() override {
        // Closed here and not in TearDown, so the database is still open while the base fixture
        // takes the graph down. SetUp may have failed before making it.
        if (m_database) test::runTask(m_database->closeAndWait());
    }

    // The runtime, registered; its first read is left to the choice.
    void startRuntime() {
        auto transport = std::make_shared<ChoiceTransport>();
        // Lets registeredIn answer true for this graph.
        transport->home = &graph();
        // Gets both the plain store and the gated operations. The mode's reads and commits go
        // through the latter, which is what lets a test hold them.
        runtime = graph().registerService(std::make_shared<bitchat::BitchatModeRuntime>(
            services.contacts, services.login, [](const std::string&) {}, graph(), store.store, transport,
            store.operations()));
        settle();
    }

    // Runs the loop until the service's read and save ended, unless the
    // test holds them (the database answers from its own thread), then lets
    // the choice take the outcome.
    void finish() {
        if (runtime) {
            const std::shared_ptr<bitchat::BitchatModeService> mode = runtime->mode();
            const auto working = [this, mode] {
                // A failed save leaves its choice pending, but nothing runs for it any more.
                // Without the second condition the wait would never end.
                const bool saving = mode->pendingChoice() != nullptr && !mode->pendingFailed();
                // A held operation cannot end by itself, so it does not count as work. This lets a
                // test look at the state in the middle of a read or a save.
                return (mode->reading() && !store.reads.held) || (saving && !store.commits.held);
            };
            // The conditions are tested again after each changed signal. The runtime and the test
            // come as parameters and so live in the coroutine's own frame.
            runTask([](std::shared_ptr<bitchat::BitchatModeRuntime> shown, auto stillWorking) -> QCoro::Task<void> {
                while (stillWorking()) co_await qCoro(shown.get(), &AppLifecycle::changed);
            }(runtime, working));
        }
        settle();
    }

    // A record as a previous run stored it.
    void storeChoice(bool enabled, bool informationSeen) {
        startRuntime();
        runTask(awaitResult(runtime->ready()));
        auto gesture = std::make_shared<SocialProfileAction>([] { return true; });
        // Turning off ignores informationSeen. With enabled true and informationSeen false neither
        // branch runs, and the account is left without a record, as a new one.
        if (!enabled) {
            runTask(awaitResult(runtime->mode()->setEnabled(false, gesture)));
        } else if (informationSeen) {
            runTask(awaitResult(runtime->mode()->acknowledgeInformation(gesture)));
        }
        // A new runtime reads the record again, as after a restart.
        runTask(graph().remove<bitchat::BitchatModeRuntime>());
        // The test's own hold is dropped too, so the removed runtime does not live on beside the
        // new one.
        runtime.reset();
        startRuntime();
    }

    // Makes the information card's state for true and the settings tile's for false, and returns
    // it once its first read ended or is held. The fixture owns it through a pointer, so the
    // reference stays valid when later calls let the list grow.
    BitchatChoiceState& choice(bool information) {
        auto made = std::make_unique<BitchatChoiceState>();
        made->setInformation(information);
        made->attach(graph(), &haptics);
        finish();
        m_states.push_back(std::move(made));
        return *m_states.back();
    }

    // What the stored record says, read past the test's gates.
    std::optional<bool> storedEnabled() {
        // Goes to the feature store directly, so it works while a gate is set and does not use
        // that gate up. No record gives an empty result, which differs from a stored false.
        const auto text = test::runTask(store.store->read(runtime->mode()->nameSpace(), bitchat::kBitchatModeRecordId));
        if (!text) return std::nullopt;
        return bitchat::BitchatModeRecord::decode(*text, kChoiceOwner).enabled;
    }

    test::FirstRunServices services;
    ChoiceStore store;
    std::shared_ptr<bitchat::BitchatModeRuntime> runtime;
    HapticFeedback haptics;

private:
    test::TemporaryFolder m_folder;
    std::shared_ptr<DatabaseService> m_database;
    std::vector<std::unique_ptr<BitchatChoiceState>> m_states;
};

// Walks through a table of service states and compares all that the choice derives. In "turning
// off failed", for example, the commit fails, so failed and offUnsettled are true while the
// control stays interactive for another try.
TEST_F(BitchatChoiceTest, WhatTheChoiceDerivesFromEachStateOfTheService) {
    // What is held or made to fail after the stored starting state is in place.
    enum class Step { none, holdRead, failRead, holdOff, failOff, failOn, failAcknowledge };
    struct Case {
        const char* name;
        bool storedOn;
        Step step;
        bool busy;
        bool failed;
        bool offUnsettled;
        bool readFailure;
        bool interactive;
    };
    const Case cases[] = {
        {"read running", true, Step::holdRead, true, false, false, false, false},
        {"read failed", true, Step::failRead, false, true, false, true, false},
        {"stored on", true, Step::none, false, false, false, false, true},
        {"stored off", false, Step::none, false, false, false, false, true},
        {"turning off", true, Step::holdOff, true, false, true, false, false},
        {"turning off failed", true, Step::failOff, false, true, true, false, true},
        {"turning on failed", false, Step::failOn, false, true, false, false, true},
        {"acknowledging failed", true, Step::failAcknowledge, false, true, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes down the previous case's runtime, so that its state does not reach into this one.
        if (runtime) {
            runTask(graph().remove<bitchat::BitchatModeRuntime>());
            runtime.reset();
        }
        // Deletes the previous record as well, so each case begins as a new account before
        // storeChoice writes what it needs.
        runTask(store.store->commitGuarded("bitchat_mode_v1:" + kChoiceOwner, {}, {bitchat::kBitchatModeRecordId}, [] { return true; }));
        storeChoice(c.storedOn, true);
        if (c.step == Step::failAcknowledge) {
            // A record with the information still to read.
            runTask(graph().remove<bitchat::BitchatModeRuntime>());
            // storeChoice has just acknowledged the information. Without its record the account
            // has it to read again, and acknowledging has something to save.
            runTask(store.store->commitGuarded("bitchat_mode_v1:" + kChoiceOwner, {}, {bitchat::kBitchatModeRecordId}, [] { return true; }));
            startRuntime();
        }
        // Set before the choice is made, because attaching it is what starts the first read.
        if (c.step == Step::holdRead) store.reads.next = ChoiceStore::Next::hold;
        if (c.step == Step::failRead) store.reads.next = ChoiceStore::Next::fail;
        BitchatChoiceState& state = choice(false);
        // Commits are gated only now, after the saves of storeChoice, which would otherwise have
        // used the gate up.
        if (c.step == Step::holdOff) store.commits.next = ChoiceStore::Next::hold;
        if (c.step == Step::failOff || c.step == Step::failOn || c.step == Step::failAcknowledge) {
            store.commits.next = ChoiceStore::Next::fail;
        }
        if (c.step == Step::holdOff || c.step == Step::failOff) state.toggle(false);
        if (c.step == Step::failOn) state.toggle(true);
        if (c.step == Step::failAcknowledge) state.acknowledge();
        finish();
        EXPECT_EQ(state.busy(), c.busy);
        EXPECT_EQ(state.failed(), c.failed);
        EXPECT_EQ(state.offUnsettled(), c.offUnsettled);
        EXPECT_EQ(state.readFailure(), c.readFailure);
        EXPECT_EQ(state.interactive(), c.interactive);
        EXPECT_EQ(state.retryShown(), c.failed && !c.busy);
        // The progress of saving differs from that of reading: "turning off" is busy and shows it,
        // "read running" is busy too but does not.
        EXPECT_EQ(state.savingShown(), c.busy && !c.readFailure && c.step != Step::holdRead);
        const std::string failure = state.failureText().toStdString();
        if (!c.failed) {
            EXPECT_EQ(failure, "");
        } else if (c.offUnsettled) {
            // A failed turning off has its own words, since the stored record still says on and a
            // restart would read that.
            EXPECT_EQ(failure, "Turning Bitchat off could not be saved. It may turn on again after a restart. Please retry.");
        } else {
            EXPECT_EQ(failure, "Your local data cannot be read or saved right now. Please try again.");
        }
        // A held operation is let go, so that its coroutine ends before the next case removes the
        // runtime.
        if (store.reads.held) store.reads.release();
        if (store.commits.held) store.commits.release();
        // Clears a setting that no operation used, which would otherwise hit the setup of the next
        // case.
        store.reads.next = store.commits.next = ChoiceStore::Next::pass;
        finish();
    }
}

// Turning on needs the user to be there until it is stored. Leaving during the commit refuses it,
// and the choice waits as a failed one that Retry can save.
TEST_F(BitchatChoiceTest, LeavingTheTabWhileTurningOnStoresNothingAndRetryStoresIt) {
    storeChoice(false, true);
    BitchatChoiceState& tile = choice(false);
    ASSERT_TRUE(tile.interactive());
    store.commits.next = ChoiceStore::Next::hold;
    tile.toggle(true);
    finish();
    // The switch already shows the choice while its commit is still held.
    EXPECT_TRUE(tile.switchValue());
    // Left while the commit waits at the gate, so the store sees a tab that is no longer active
    // when the commit goes on.
    tile.setActive(false);
    store.commits.release();
    finish();
    EXPECT_EQ(haptics.selections(), 0);
    // Still the value from storeChoice at the top: the released commit wrote nothing.
    EXPECT_EQ(storedEnabled(), false);
    tile.setActive(true);
    EXPECT_TRUE(tile.switchValue()) << "the failed choice stays in force";
    EXPECT_EQ(tile.failureText().toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
    ASSERT_TRUE(tile.retryShown());
    tile.retry();
    finish();
    EXPECT_EQ(storedEnabled(), true);
    EXPECT_FALSE(tile.failed());
    EXPECT_TRUE(tile.switchValue());
    // One feedback for the retry that succeeded, and none for the first attempt.
    EXPECT_EQ(haptics.selections(), 1);
}

// The opposite rule to turning on: a choice to turn off is stored even when the tab is left during
// the commit.
TEST_F(BitchatChoiceTest, LeavingTheTabWhileTurningOffStillStoresIt) {
    storeChoice(true, true);
    BitchatChoiceState& tile = choice(false);
    store.commits.next = ChoiceStore::Next::hold;
    tile.toggle(false);
    finish();
    tile.setActive(false);
    store.commits.release();
    finish();
    EXPECT_EQ(storedEnabled(), false);
    EXPECT_EQ(haptics.selections(), 0) << "no feedback once the tab is left";
    tile.setActive(true);
    EXPECT_FALSE(tile.switchValue());
    EXPECT_FALSE(tile.failed());
}

// The limit counts UTF-8 bytes after cleaning, not characters: 12 letters of two bytes and one of
// a single byte make 25 and pass, while 13 letters of two bytes make 26 and do not.
TEST_F(BitchatChoiceTest, TheNicknameIsCheckedByItsCleanedBytes) {
    storeChoice(true, true);
    BitchatChoiceState& tile = choice(false);
    tile.editName();
    ASSERT_TRUE(tile.editing());
    // With no nickname stored, the field starts from the login's user name.
    EXPECT_EQ(tile.nameText().toStdString(), "Mira");
    struct Case {
        const char* name;
        QString text;
        bool valid;
        const char* error;
    };
    // "é" is two bytes in UTF-8.
    const Case cases[] = {
        {"25 bytes", QString(12, QChar(0xE9)) + u'a', true, ""},
        {"26 bytes", QString(13, QChar(0xE9)), false, "Choose a shorter name."},
        {"spaces only", QStringLiteral("    "), false, "Nickname cannot be empty."},
        {"control characters only", QStringLiteral("\t\u0007"), false, "Nickname cannot be empty."},
        {"surrounding spaces", QStringLiteral("  Ola  "), true, ""},
    };
    // The cases just set the text. Nothing is applied, so the nickname stays as it was for the
    // steps after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tile.setNameText(c.text);
        EXPECT_EQ(tile.nameValid(), c.valid);
        EXPECT_EQ(tile.nameError().toStdString(), c.error);
    }
    // An invalid name is not saved.
    tile.setNameText(QString(13, QChar(0xE9)));
    // Applying is ignored and not reported as a failure: the field stays open and the old nickname
    // holds.
    tile.applyName();
    finish();
    EXPECT_TRUE(tile.editing());
    EXPECT_EQ(runtime->nickname(), "Mira");
    tile.setNameText(QString(12, QChar(0xE9)) + u'a');
    tile.applyName();
    finish();
    EXPECT_FALSE(tile.editing());
    EXPECT_EQ(QString::fromStdString(runtime->nickname()), QString(12, QChar(0xE9)) + u'a');
    EXPECT_EQ(haptics.selections(), 1);
}

// A failed rename stays pending with the name it was asked for. What is typed afterwards does not
// change it.
TEST_F(BitchatChoiceTest, AFailedRenameIsRetriedWithItsNameOrGivenUpByCancel) {
    storeChoice(true, true);
    BitchatChoiceState& tile = choice(false);
    tile.editName();
    tile.setNameText(QStringLiteral("Ola"));
    store.commits.next = ChoiceStore::Next::fail;
    tile.applyName();
    finish();
    EXPECT_TRUE(tile.failed());
    EXPECT_TRUE(tile.editing());
    // The field now differs from the failed name, which shows which of the two Retry takes.
    tile.setNameText(QStringLiteral("Other"));
    tile.retry();
    finish();
    EXPECT_EQ(runtime->nickname(), "Ola") << "Retry saves the name that failed";
    EXPECT_FALSE(tile.editing());

    tile.editName();
    EXPECT_EQ(tile.nameText().toStdString(), "Ola");
    tile.setNameText(QStringLiteral("Third"));
    store.commits.next = ChoiceStore::Next::fail;
    tile.applyName();
    finish();
    ASSERT_TRUE(tile.failed());
    // Cancel has to drop the pending rename too, or it would remain in force as a failed choice.
    tile.cancelName();
    finish();
    EXPECT_FALSE(tile.editing());
    EXPECT_FALSE(tile.failed());
    EXPECT_EQ(runtime->nickname(), "Ola");
    EXPECT_EQ(runtime->mode()->pendingChoice(), nullptr);
}

// Follows the card through its ways out: acknowledged, turned off with a failure in between, and
// the account no longer being eligible. The tile stays shown where the card goes.
TEST_F(BitchatChoiceTest, TheInformationCardShowsUntilTheInformationIsSettled) {
    startRuntime();
    BitchatChoiceState& card = choice(true);
    BitchatChoiceState& tile = choice(false);
    EXPECT_TRUE(card.shown()) << "a new account has the information to read";
    EXPECT_TRUE(card.answersShown());
    EXPECT_TRUE(tile.shown());
    card.acknowledge();
    finish();
    EXPECT_FALSE(card.shown());
    EXPECT_TRUE(tile.shown());
    EXPECT_EQ(haptics.selections(), 1);

    // Turning off from the card: shown while it is unsettled, then gone.
    runTask(store.store->commitGuarded("bitchat_mode_v1:" + kChoiceOwner, {}, {bitchat::kBitchatModeRecordId}, [] { return true; }));
    // With the record deleted just before, the new runtime finds none, and the information is to
    // be read again.
    runTask(graph().remove<bitchat::BitchatModeRuntime>());
    startRuntime();
    BitchatChoiceState& again = choice(true);
    ASSERT_TRUE(again.shown());
    store.commits.next = ChoiceStore::Next::fail;
    again.turnOff();
    finish();
    EXPECT_TRUE(again.shown());
    EXPECT_TRUE(again.offUnsettled());
    // The answer has been given and just needs saving, so the card offers Retry and not the
    // answers.
    EXPECT_FALSE(again.answersShown());
    again.retry();
    finish();
    EXPECT_FALSE(again.shown());
    EXPECT_EQ(storedEnabled(), false);

    // No longer eligible: neither form shows.
    BitchatChoiceState& settings = choice(false);
    ASSERT_TRUE(settings.shown());
    // Takes effect at the next question without a run of the loop, because shown() asks the
    // contacts each time.
    services.contacts->restricted = true;
    EXPECT_FALSE(settings.shown());
    EXPECT_FALSE(again.shown());
}

TEST_F(BitchatChoiceTest, AnUnreadableChoiceShowsRetryWhichReadsAgain) {
    // Set before the runtime starts, so that the very first read is the one that fails.
    store.reads.next = ChoiceStore::Next::fail;
    startRuntime();
    BitchatChoiceState& card = choice(true);
    EXPECT_TRUE(card.shown());
    EXPECT_TRUE(card.readFailure());
    EXPECT_FALSE(card.noticesShown());
    // Holding the second read keeps the progress in sight, which would otherwise be over before
    // finish() returns.
    store.reads.next = ChoiceStore::Next::hold;
    card.retry();
    finish();
    EXPECT_TRUE(card.busy()) << "Retry shows the progress again";
    store.reads.release();
    finish();
    EXPECT_FALSE(card.failed());
    EXPECT_TRUE(card.known());
    EXPECT_TRUE(card.answersShown());
}

// Drives both QML forms by their object names over the same runtime, so what the card stores is
// what the tile shows next.
TEST_F(BitchatChoiceTest, BothFormsByTheirNames) {
    startRuntime();
    QQuickItem* card = load(moduleUrl("Bitchat", "BitchatInformationCard.qml"), {400, 720});
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(textOf(QStringLiteral("bitchatInformation-heading")).toStdString(), "Bitchat room");
    EXPECT_EQ(textOf(QStringLiteral("bitchatInformation-notice-0")).toStdString(),
              "Bitchat is another app. Its users do not go through our age check or moderation.");
    // Controls without an accessible name would be listed here. The check is repeated with the
    // name editor open, which brings further controls.
    EXPECT_TRUE(unnamedControls().empty());
    tap(QStringLiteral("bitchatInformation-okay"));
    finish();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("bitchatInformation-heading")));

    QQuickItem* tile = load(moduleUrl("Bitchat", "BitchatModeTile.qml"), {400, 720});
    finish();
    settleScreen();
    ASSERT_NE(tile, nullptr);
    EXPECT_TRUE(item(QStringLiteral("bitchatMode-switch"))->property("switchedOn").toBool());
    // The name stands between U+2068 and U+2069, the Unicode marks that isolate its direction, so
    // a name written right to left does not reorder the text around it.
    EXPECT_EQ(item(QStringLiteral("bitchatMode-name"))->property("subtitle").toString().toStdString(),
              "\u2068Mira\u2069");
    tap(QStringLiteral("bitchatMode-name"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("bitchatMode-name-field")));
    // At least 26 bytes whatever the field held before, so the error shows and Apply is disabled.
    typeInto(QStringLiteral("bitchatMode-name-field"), QString(13, QChar(0xE9)));
    EXPECT_EQ(textOf(QStringLiteral("bitchatMode-name-error")).toStdString(), "Choose a shorter name.");
    EXPECT_FALSE(item(QStringLiteral("bitchatMode-name-apply"))->isEnabled());
    EXPECT_TRUE(unnamedControls().empty());
    tap(QStringLiteral("bitchatMode-name-cancel"));
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("bitchatMode-name")));
    tap(QStringLiteral("bitchatMode-name"));
    settleScreen();
    // The editor opens with the present nickname, so the field is emptied first to leave just the
    // typed name.
    item(QStringLiteral("bitchatMode-name-field"))->setProperty("text", QString());
    typeInto(QStringLiteral("bitchatMode-name-field"), QStringLiteral("Ola"));
    tap(QStringLiteral("bitchatMode-name-apply"));
    finish();
    settleScreen();
    EXPECT_EQ(runtime->nickname(), "Ola");
    ASSERT_TRUE(shows(QStringLiteral("bitchatMode-name")));
    EXPECT_EQ(item(QStringLiteral("bitchatMode-name"))->property("subtitle").toString().toStdString(),
              "\u2068Ola\u2069");
    tap(QStringLiteral("bitchatMode-switch"));
    finish();
    settleScreen();
    EXPECT_EQ(storedEnabled(), false);
    // With Bitchat off the name editor is not shown.
    EXPECT_FALSE(shows(QStringLiteral("bitchatMode-name-field")));
}

TEST_F(BitchatChoiceTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        SCOPED_TRACE(look.name);
        applyLook(look);
        // One runtime serves all looks. Starting it again would register it a second time.
        if (!runtime) startRuntime();
        load(moduleUrl("Bitchat", "BitchatInformationCard.qml"), look.size);
        finish();
        settleScreen();
        saveScreenshot(QStringLiteral("bitchat_information_card_%1").arg(QString::fromLatin1(look.name)));
        load(moduleUrl("Bitchat", "BitchatModeTile.qml"), look.size);
        finish();
        settleScreen();
        tap(QStringLiteral("bitchatMode-name"));
        // An overlong name brings the error into the picture. It is never applied, so the next
        // look starts from the same nickname.
        typeInto(QStringLiteral("bitchatMode-name-field"), QString(13, QChar(0xE9)));
        tap(QStringLiteral("bitchatMode-learn-more-header"));
        settleScreen();
        saveScreenshot(QStringLiteral("bitchat_mode_tile_%1").arg(QString::fromLatin1(look.name)));
    }
}

}  // namespace
}  // namespace ulvox
