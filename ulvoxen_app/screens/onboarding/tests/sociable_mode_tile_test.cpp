// The sociable mode card: what the switch shows and allows in each state of
// the stored choice, the retry after a failed read or write, a change given
// up when the application leaves the foreground, an owner that keeps the
// choice itself; then the card by its keys, and in the setup step.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/onboarding/sociable_mode_tile_state.h"
#include "ulvoxen_app/screens/onboarding/sociable_setup_port.h"

namespace ulvox {
namespace {

// A sociable mode service whose reads and writes the test holds, answers
// or refuses. A write keeps its choice pending until it ends; a write whose
// action is no longer live is refused, as the real service does.
class FakeSociableMode final : public SociableSetupPort {
public:
    // The choice shown is the pending one where there is one: stored off with a change to on
    // pending reads as on, also after that write has failed.
    const LoginController* login() const override { return owner; }
    bool current() const override { return true; }
    bool eligible() const override { return isEligible; }
    bool loaded() const override { return isLoaded; }
    bool enabled() const override { return pending.value_or(stored); }
    bool reading() const override { return held.has_value() && holding == "read"; }
    bool writePending() const override { return pending.has_value(); }
    // A failure counts as the write's while a choice is pending; a failed read with nothing
    // pending shows only in lastOperationFailed().
    bool writeFailed() const override { return failure && pending.has_value(); }
    bool lastOperationFailed() const override { return failure; }
    std::uint64_t attempt() const override { return attempts; }
    SetupPublicPhoto* publicPhoto() override { return nullptr; }

    SharedResult<void> ready() override { return read("ready"); }
    SharedResult<void> retryRead() override { return read("read again"); }
    // The pending choice, the action and the cleared failure are set before either way out, so a
    // held write already shows the new value and release() finds the action it must check.
    SharedResult<void> setEnabled(bool enable, std::shared_ptr<SetupAction> action) override {
        calls.push_back(enable ? "enable" : "disable");
        ++attempts;
        failure = false;
        pending = enable;
        lastAction = action;
        if (holding == "write") {
            // The result is kept in held and a copy is handed out; release() ends it through the
            // kept one, which ends the caller's wait. Listeners are told now because the choice is
            // already pending.
            held = SharedResult<void>();
            notifyChanged();
            return *held;
        }
        return endWrite(failing != "write");
    }

    // Lets the held read or write end, well or not.
    void release(bool ok) {
        // Needs a held operation, as an empty held must not be dereferenced. The result and the
        // kind of operation are copied out before both fields are cleared, and clearing holding
        // lets the next read or write end at once.
        SharedResult<void> result = *held;
        const bool write = holding == "write";
        held.reset();
        holding.clear();
        if (write) {
            // An accepted write still becomes a refusal when its action has died in the meantime,
            // so release(true) after a give-up leaves stored as it was and the choice pending.
            if (ok && !lastAction->live()) ok = false;
            if (ok) {
                stored = *pending;
                pending.reset();
            } else {
                failure = true;
            }
        } else {
            // A failed read does not take back an earlier good one: with isLoaded true and ok
            // false the choice stays loaded and only failure is set.
            isLoaded = isLoaded || ok;
            failure = !ok;
        }
        // The flags are final before listeners are told, and both come before the result ends, so
        // whoever waits on it finds the new state.
        notifyChanged();
        if (ok) {
            result.complete();
        } else {
            result.fail(std::make_exception_ptr(StateError("Refused")));
        }
    }

    const LoginController* owner = nullptr;
    std::vector<std::string> calls;
    // "read" or "write" makes that kind of operation fail until the test clears it. The field
    // holding takes the same two words but is emptied by release(), and it wins when both name the
    // same kind.
    std::string failing;
    std::string holding;
    std::optional<SharedResult<void>> held;
    bool isEligible = true;
    bool isLoaded = true;
    bool stored = false;
    std::optional<bool> pending;
    bool failure = false;
    std::uint64_t attempts = 0;
    std::shared_ptr<SetupAction> lastAction;

private:
    // Neither of the immediate ends calls notifyChanged(), so the caller learns of them through
    // the returned result; a held read leaves isLoaded and failure alone until release().
    SharedResult<void> read(const char* name) {
        calls.emplace_back(name);
        ++attempts;
        if (holding == "read") {
            held = SharedResult<void>();
            return *held;
        }
        if (failing == "read") {
            failure = true;
            return SharedResult<void>::failed(StateError("Refused"));
        }
        isLoaded = true;
        failure = false;
        return SharedResult<void>::completed();
    }
    // Commits under the same rule as release(): the write must be accepted and its action still
    // live. A refusal keeps the pending choice, which is what a retry writes again.
    SharedResult<void> endWrite(bool ok) {
        if (ok && lastAction->live()) {
            stored = *pending;
            pending.reset();
            return SharedResult<void>::completed();
        }
        failure = true;
        return SharedResult<void>::failed(StateError("Refused"));
    }
};

class SociableModeTileTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The lifecycle binding is one instance for the whole process, so a paused state left by
        // another test would carry over; it is reset here and again in TearDown.
        AppLifecycleBinding::instance().reset();
        haptics.resetCount();
        services.storedBirthDate() = "2000-01-01";
        // The value is put in the store first and then reloaded, so the preferences have read it
        // by the time the services are registered.
        services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
        sociable->owner = services.login.get();
        graph().registerService<SociableSetupPort>(sociable);
    }
    void TearDown() override {
        AppLifecycleBinding::instance().reset();
        test::ScreenFixture::TearDown();
    }
    // settle() lets the opening read end, so a test that uses tile() finds "ready" as the first
    // entry in calls. The tile is given a pointer to haptics, which belongs to the fixture and
    // outlives a tile local to a test.
    std::unique_ptr<SociableModeTileState> tile() {
        auto made = std::make_unique<SociableModeTileState>();
        made->attach(graph(), &haptics);
        settle();
        return made;
    }

    test::FirstRunServices services;
    std::shared_ptr<FakeSociableMode> sociable = std::make_shared<FakeSociableMode>();
    HapticFeedback haptics;
};

TEST_F(SociableModeTileTest, TheSwitchFollowsTheStoredChoiceAndWhatTheUserMayDo) {
    struct Case {
        const char* name;
        bool stored;
        std::optional<bool> pending;
        bool eligible;
        bool loaded;
        bool failure;
        bool value;
        bool enabled;
        bool saving;
        bool failed;
        bool unavailable;
    };
    const Case cases[] = {
        {"stored off", false, std::nullopt, true, true, false, false, true, false, false, false},
        {"stored on", true, std::nullopt, true, true, false, true, true, false, false, false},
        // Not eligible: shown off whatever is stored, and not offered.
        {"stored on, not eligible", true, std::nullopt, false, true, false, false, false, false, false, true},
        // A pending change shows its value at once and locks the switch.
        {"turning on", false, true, true, true, false, true, false, true, false, false},
        {"write failed", false, true, true, true, true, true, true, false, true, false},
        {"read failed", false, std::nullopt, true, false, true, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        sociable->stored = c.stored;
        sociable->pending = c.pending;
        sociable->isEligible = c.eligible;
        sociable->isLoaded = c.loaded;
        // The opening read must end as the row says: it fails only in "read failed", the one row
        // that is not loaded. A successful read would set isLoaded.
        sociable->failing = c.failure && !c.loaded ? "read" : "";
        auto state = tile();
        // Set after tile(), because a successful opening read clears the flag. Otherwise the
        // "write failed" row, with its choice pending and no failure, would look just like
        // "turning on".
        sociable->failure = c.failure;
        EXPECT_EQ(state->switchValue(), c.value) << c.name;
        EXPECT_EQ(state->switchEnabled(), c.enabled) << c.name;
        EXPECT_EQ(state->saving(), c.saving) << c.name;
        EXPECT_EQ(state->failed(), c.failed) << c.name;
        EXPECT_EQ(state->retryShown(), c.failed && !c.saving) << c.name;
        EXPECT_EQ(state->unavailable(), c.unavailable) << c.name;
    }
}

TEST_F(SociableModeTileTest, RetryReReadsAfterAFailedReadAndRewritesAfterAFailedWrite) {
    sociable->isLoaded = false;
    sociable->failing = "read";
    auto state = tile();
    ASSERT_TRUE(state->failed());
    EXPECT_FALSE(state->switchEnabled());
    // No choice is pending, so the retry is expected to read and not to write; it arrives as "read
    // again", which tells it from the opening "ready".
    sociable->failing.clear();
    state->retry();
    settle();
    EXPECT_EQ(sociable->calls, (std::vector<std::string>{"ready", "read again"}));
    EXPECT_FALSE(state->failed());
    EXPECT_TRUE(state->switchEnabled());

    sociable->calls.clear();
    sociable->failing = "write";
    state->change(true);
    settle();
    ASSERT_TRUE(state->failed());
    ASSERT_TRUE(state->retryShown());
    EXPECT_TRUE(state->switchValue()) << "the failed choice stays pending";
    sociable->failing.clear();
    // The retry takes no value: it sends the choice still pending, true, so the second call is
    // "enable" like the first.
    state->retry();
    settle();
    EXPECT_EQ(sociable->calls, (std::vector<std::string>{"enable", "enable"}));
    EXPECT_FALSE(state->failed());
    EXPECT_TRUE(sociable->stored);
    // One selection for the failed write and its successful retry together.
    EXPECT_EQ(haptics.selections(), 1);
}

TEST_F(SociableModeTileTest, TurningOnIsRefusedBeforeTheServiceWhenNotEligible) {
    sociable->isEligible = false;
    auto state = tile();
    state->change(true);
    settle();
    // The opening read still happens, so "ready" is the only call; a change that reached the
    // service would have added "enable".
    EXPECT_TRUE(sociable->calls == std::vector<std::string>{"ready"});
    EXPECT_EQ(haptics.selections(), 0);
}

TEST_F(SociableModeTileTest, LeavingTheForegroundGivesUpAChangeAndRetryWritesItAgain) {
    auto state = tile();
    sociable->holding = "write";
    state->change(true);
    settle();
    ASSERT_EQ(state->liveActions(), 1);
    EXPECT_TRUE(state->saving());
    EXPECT_FALSE(state->switchEnabled());
    setLifecycle(AppLifecycleState::paused);
    EXPECT_EQ(state->liveActions(), 0);
    EXPECT_FALSE(sociable->lastAction->live());
    // The service refuses to commit the given-up change.
    sociable->release(true);
    settle();
    EXPECT_FALSE(sociable->stored);
    EXPECT_EQ(haptics.selections(), 0);
    setLifecycle(AppLifecycleState::resumed);
    EXPECT_TRUE(state->failed());
    EXPECT_TRUE(state->retryShown());
    EXPECT_TRUE(state->switchValue());
    // release() has emptied holding, so this write ends at once, and it is committed because it
    // comes with an action that is live.
    state->retry();
    settle();
    EXPECT_EQ(sociable->calls, (std::vector<std::string>{"ready", "enable", "enable"}));
    EXPECT_TRUE(sociable->stored);
    EXPECT_FALSE(state->failed());
}

TEST_F(SociableModeTileTest, AnOwnerThatKeepsTheChoiceGetsTheChangeAndTheRetry) {
    auto state = tile();
    // The service stores off here, so a switch shown on proves that the owner's value is the one
    // used.
    state->setValue(true);
    state->setOwnChange(true);
    state->setOwnRetry(true);
    QSignalSpy changes(state.get(), &SociableModeTileState::changeRequested);
    QSignalSpy retries(state.get(), &SociableModeTileState::retryRequested);
    EXPECT_TRUE(state->switchValue());
    state->change(false);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(changes.at(0).at(0).toBool());
    EXPECT_EQ(haptics.selections(), 1);
    sociable->failure = true;
    state->retry();
    EXPECT_EQ(retries.count(), 1);
    EXPECT_EQ(sociable->calls, std::vector<std::string>{"ready"}) << "the service is never asked";
    // The owner's check turning false stops both.
    state->setHolds(false);
    state->change(true);
    state->retry();
    EXPECT_EQ(changes.count(), 1);
    EXPECT_EQ(retries.count(), 1);
}

// ---- the card ------------------------------------------------------------

TEST_F(SociableModeTileTest, TheCardIsUsedByItsKeys) {
    QQuickItem* card = load(moduleUrl("Onboarding", "SociableModeTile.qml"), {360, 640});
    ASSERT_NE(card, nullptr);
    EXPECT_TRUE(shows(QStringLiteral("sociableModeSwitch")));
    EXPECT_EQ(textOf(QStringLiteral("sociableRecipientHint")).toStdString(),
              "Your photo may be sent to the person you say hello to.");
    EXPECT_FALSE(shows(QStringLiteral("sociablePhotoHint")));
    tap(QStringLiteral("sociableModeLearnMore-header"));
    EXPECT_EQ(textOf(QStringLiteral("sociablePhotoHint")).toStdString(),
              "Saying hello can share your photo if the other person asks to see it.");
    sociable->failing = "write";
    // The write fails at once and keeps its choice pending, which brings up the notice and the
    // retry control; clearing failing then lets the retry commit it.
    tap(QStringLiteral("sociableModeSwitch"));
    EXPECT_EQ(textOf(QStringLiteral("sociableModeNotice")).toStdString(),
              "Your local data cannot be read or saved right now. Please try again.");
    sociable->failing.clear();
    tap(QStringLiteral("sociableModeRetry"));
    EXPECT_FALSE(shows(QStringLiteral("sociableModeRetry")));
    EXPECT_EQ(sociable->calls, (std::vector<std::string>{"ready", "enable", "enable"}));
    EXPECT_TRUE(sociable->stored);
    EXPECT_TRUE(unnamedControls().empty());

    sociable->isEligible = false;
    // The card's bindings are evaluated again on a notification; changing the flag alone would
    // leave the screen as it was.
    sociable->notifyChanged();
    settleScreen();
    EXPECT_EQ(textOf(QStringLiteral("sociableModeNotice")).toStdString(),
              "Return to Home to finish setting up Ulvoxen.");
}

// The profile moved to another device: the user may not communicate here
// any more, and the card must not send them to finish a setup that is over.
TEST_F(SociableModeTileTest, OnADeviceWhoseProfileMovedAwayTheCardIsGone) {
    services.login->setMigrationMode(ProfileMigrationMode::moved);
    sociable->isEligible = false;
    QQuickItem* card = load(moduleUrl("Onboarding", "SociableModeTile.qml"), {360, 640});
    ASSERT_NE(card, nullptr);
    EXPECT_FALSE(shows(QStringLiteral("sociableModeSwitch")));
    EXPECT_FALSE(shows(QStringLiteral("sociableModeNotice")));
    // No height either, so the hidden card leaves no gap in a layout that goes by implicit height.
    EXPECT_EQ(card->implicitHeight(), 0);
}

TEST_F(SociableModeTileTest, InTheSetupStepAroundFlipsOnlyTheProposal) {
    QQuickItem* page = load(moduleUrl("Onboarding", "InitialProfileFlow.qml"), {480, 800},
                            {{QStringLiteral("showSetup"), true}});
    ASSERT_NE(page, nullptr);
    // Choosing "around" and going on leads to the sociable step with the proposal already on; the
    // switch there turns only the flow's own sociableValue off.
    tap(QStringLiteral("setup-use-around"));
    tap(QStringLiteral("setupMain"));
    ASSERT_TRUE(shows(QStringLiteral("setup-sociable")));
    QObject* flow = page->property("controller").value<QObject*>();
    ASSERT_NE(flow, nullptr);
    EXPECT_TRUE(flow->property("sociableValue").toBool());
    tap(QStringLiteral("setup-sociable-switch"));
    EXPECT_FALSE(flow->property("sociableValue").toBool());
    EXPECT_FALSE(item(QStringLiteral("setup-sociable-switch"))->property("switchedOn").toBool());
    EXPECT_EQ(sociable->calls, std::vector<std::string>{"ready"}) << "nothing is saved before Finish";
}

// Screenshots under Xvfb only (label "screenshots"); they assert nothing.
// The card alone after a failed write, and in the setup step for "around".
TEST_F(SociableModeTileTest, ScreenshotSociableModeTile) {
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
        qreal scale;
    };
    const Variant variants[] = {
        {"narrow", {360, 640}, false, 1},
        {"wide", {1280, 800}, false, 1},
        {"dark", {360, 640}, true, 1},
        {"scale2", {360, 640}, false, 2},
    };
    const auto shoot = [&](const char* page, const Variant& variant) {
        // Frames are settled first so that the grab shows the page after its last change. The
        // failed card in the narrow variant is saved as sociable_tile_failed_narrow.png.
        settleFrames();
        window().grabWindow().save(folder + QStringLiteral("/sociable_tile_") + QString::fromLatin1(page) + u'_' +
                                   QString::fromLatin1(variant.name) + QStringLiteral(".png"));
    };
    for (const Variant& variant : variants) {
        theme().setSystemDark(variant.dark);
        theme().setTextScale(variant.scale);
        // The fake lives through all variants, so each round starts by clearing what a failed
        // write leaves behind.
        sociable->pending.reset();
        sociable->failure = false;
        sociable->failing = "write";
        load(moduleUrl("Onboarding", "SociableModeTile.qml"), variant.size);
        tap(QStringLiteral("sociableModeSwitch"));
        tap(QStringLiteral("sociableModeLearnMore-header"));
        shoot("failed", variant);
        // Without this the setup step would start with the pending choice and the failure of the
        // card just captured.
        sociable->pending.reset();
        sociable->failure = false;
        sociable->failing.clear();
        QQuickItem* flow =
            load(moduleUrl("Onboarding", "InitialProfileFlow.qml"), variant.size, {{QStringLiteral("showSetup"), true}});
        // By the controller: at large text the uses are below the fold.
        QObject* setup = flow->property("controller").value<QObject*>();
        QMetaObject::invokeMethod(setup, "toggle", Q_ARG(QString, QStringLiteral("around")));
        QMetaObject::invokeMethod(setup, "proceed");
        settleScreen();
        shoot("setup", variant);
    }
}

}  // namespace
}  // namespace ulvox
