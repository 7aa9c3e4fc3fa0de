// The application lock: locking by life cycle, unlocking and confirming
// through the device authentication, switching the setting with its window
// protection and stored value, exposure guards.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include <QSignalSpy>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/lock/application_lock.h"
#include "ulvoxen_app/lock/application_lock_window.h"
#include "ulvoxen_app/lock/system_local_authentication.h"
#include "ulvoxen_app/storage/testing/memory_preferences_store.h"

namespace ulvox {
namespace {

using test::MemoryPreferencesStore;

// Prompts the test answers one by one.
class FakeAuthentication final : public SystemLocalAuthentication {
public:
    QCoro::Task<bool> isAvailable() override { co_return available; }
    // Stays suspended until the test answers, which lets a test change the life cycle, the window
    // or the admission while the prompt is open.
    QCoro::Task<bool> authenticate(QString reason) override {
        reasons.push_back(reason);
        // The copy stored in `prompts` and the one awaited here share one result, so completing
        // the stored copy resumes this coroutine.
        SharedResult<bool> prompt;
        prompts.push_back(prompt);
        const bool accepted = co_await prompt;
        co_return accepted;
    }
    // Completes the recorded prompts with false, which is what the interface promises of a
    // dismissed authenticate, and counts the call.
    QCoro::Task<void> cancel() override {
        ++cancels;
        for (auto& prompt : prompts) prompt.complete(false);
        co_return;
    }
    // Answers the latest prompt. One must exist, since back() on an empty vector is undefined, so
    // tests settle the loop first to let the attempt reach authenticate.
    void answer(bool accepted) { prompts.back().complete(accepted); }

    bool available = true;
    std::vector<QString> reasons;
    std::vector<SharedResult<bool>> prompts;
    int cancels = 0;
};

// Reads its window text at each identity() call, so a test can replace the window between two
// steps of an attempt.
class FakeLockWindow final : public ApplicationLockWindow {
public:
    QCoro::Task<std::optional<QString>> identity() override { co_return std::optional<QString>(window); }
    QCoro::Task<bool> protect(QString identity, bool enabled) override {
        // Recorded before the refusal is decided, so `calls` lists requests, while `protectedNow`
        // changes only with a confirmed one.
        calls.push_back({identity, enabled});
        // Only switching protection on can be refused; lifting it succeeds even with the flag set.
        if (enabled && refuseProtection) co_return false;
        protectedNow = enabled;
        co_return true;
    }
    QCoro::Task<std::optional<QString>> ticket() override { co_return u"ticket"_qs; }
    QCoro::Task<bool> painted(QString) override { co_return true; }

    struct Call {
        QString window;
        bool enabled;
        // Lets whole call lists be compared with EXPECT_EQ, order included.
        bool operator==(const Call&) const = default;
    };
    std::optional<QString> window = u"window-1"_qs;
    bool refuseProtection = false;
    bool protectedNow = false;
    std::vector<Call> calls;
};

// Gives the event loop four turns, so that an attempt advances through the steps that need no
// answer from the test and comes to rest at its prompt. An attempt that gains suspending steps may
// need more turns.
void settleLoop() {
    test::runTask([]() -> QCoro::Task<void> {
        for (int i = 0; i < 4; ++i) {
            auto turn = yieldToEventLoop();
            co_await std::move(turn);
        }
    }());
}

// Waits until the result is complete, so the prompt must have been answered, or the attempt ended
// some other way, before the call. The result is a parameter and not a capture, so the coroutine
// frame owns its copy.
bool outcome(const SharedResult<bool>& result) {
    return test::runTask([](SharedResult<bool> r) -> QCoro::Task<bool> {
        const bool value = co_await r;
        co_return value;
    }(result));
}

class ApplicationLockTest : public ::testing::Test {
protected:
    // Seeds the stored setting and registers the store before installing, because the installation
    // reads the setting from the registry. The fixture keeps the fakes, so tests can still steer
    // them afterwards.
    std::shared_ptr<ApplicationLock> make(bool enabled) {
        preferences = std::make_shared<MemoryPreferencesStore>(
            std::map<std::string, PreferenceValue>{{kApplicationLockEnabledKey, enabled}});
        services.registerService<PreferencesStore>(preferences);
        lock = installApplicationLock(services, authentication, window, [this]() -> QCoro::Task<bool> {
            ++retirements;
            co_return retireAnswer;
        });
        return lock;
    }

    void resume() { lock->setLifecycle(AppLifecycleState::resumed); }

    std::shared_ptr<FakeAuthentication> authentication = std::make_shared<FakeAuthentication>();
    std::shared_ptr<FakeLockWindow> window = std::make_shared<FakeLockWindow>();
    std::shared_ptr<MemoryPreferencesStore> preferences;
    AppServices services;
    std::shared_ptr<ApplicationLock> lock;
    // What the preview retirement answers; false makes switching on fail.
    bool retireAnswer = true;
    int retirements = 0;
    const ApplicationLock::Admission always = [] { return true; };
};

TEST_F(ApplicationLockTest, StartsLockedWhenOnAndLocksWhenLeavingTheForeground) {
    make(true);
    EXPECT_TRUE(lock->locked());
    EXPECT_FALSE(lock->mayReveal());
    resume();
    EXPECT_TRUE(lock->canUnlock());
    auto unlocking = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    // The prompt is still unanswered here, so this shows that protection is requested before the
    // owner is asked.
    EXPECT_EQ(window->calls, (std::vector<FakeLockWindow::Call>{{u"window-1"_qs, true}}));
    authentication->answer(true);
    EXPECT_TRUE(outcome(unlocking));
    EXPECT_FALSE(lock->locked());
    EXPECT_TRUE(lock->mayReveal());
    // Each pass starts unlocked, locks through one state and unlocks again, so the next state is
    // tested from an open lock. Resuming alone must not reveal anything.
    for (const auto state : {AppLifecycleState::hidden, AppLifecycleState::paused, AppLifecycleState::detached}) {
        resume();
        lock->setLifecycle(state);
        EXPECT_TRUE(lock->locked()) << appLifecycleStateName(state);
        resume();
        EXPECT_TRUE(lock->canUnlock());
        EXPECT_FALSE(lock->mayReveal());
        auto again = lock->unlock(u"Unlock"_qs, always);
        settleLoop();
        authentication->answer(true);
        EXPECT_TRUE(outcome(again));
    }
}

TEST_F(ApplicationLockTest, InactiveDoesNotLockButKillsEarlierExposureGuards) {
    make(true);
    resume();
    auto unlocking = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    authentication->answer(true);
    ASSERT_TRUE(outcome(unlocking));
    // Captured while the content is revealable, so the guard starts out alive.
    const auto guard = lock->captureExposure();
    EXPECT_TRUE(guard());
    lock->setLifecycle(AppLifecycleState::inactive);
    EXPECT_FALSE(lock->locked());
    EXPECT_FALSE(lock->mayReveal());
    resume();
    EXPECT_FALSE(lock->locked());
    EXPECT_TRUE(lock->mayReveal());
    // Returning to the foreground does not revive an old guard; only one captured afterwards
    // holds.
    EXPECT_FALSE(guard()) << "renewed while inactive";
    EXPECT_TRUE(lock->captureExposure()());
    lock->setLifecycle(AppLifecycleState::inactive);
    EXPECT_FALSE(lock->captureExposure()()) << "captured while not revealable";
}

TEST_F(ApplicationLockTest, ASecondUnlockWhileOneRunsIsRefused) {
    make(true);
    resume();
    auto first = lock->unlock(u"Unlock"_qs, always);
    EXPECT_FALSE(lock->canUnlock());
    // The second caller gets false at once and does not share the first attempt, whose prompt
    // stays open and can still succeed.
    auto second = lock->unlock(u"Unlock"_qs, always);
    EXPECT_FALSE(outcome(second));
    settleLoop();
    authentication->answer(true);
    EXPECT_TRUE(outcome(first));
}

TEST_F(ApplicationLockTest, PausedDuringThePromptRetiresTheAttemptAndCancelsThePrompt) {
    make(true);
    resume();
    auto unlocking = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    ASSERT_EQ(authentication->prompts.size(), 1u);
    lock->setLifecycle(AppLifecycleState::paused);
    // The test never answers the prompt: the false comes from leaving the foreground, which also
    // cancels the prompt exactly once.
    EXPECT_FALSE(outcome(unlocking));
    EXPECT_EQ(authentication->cancels, 1);
    EXPECT_TRUE(lock->locked());
    EXPECT_FALSE(lock->hasAttempt());
}

TEST_F(ApplicationLockTest, SuccessWhileInactiveWaitsForResumed) {
    make(true);
    resume();
    auto unlocking = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    lock->setLifecycle(AppLifecycleState::inactive);
    // The owner is accepted while the application is merely inactive. The attempt neither fails
    // nor unlocks yet, but waits for the next life cycle change.
    authentication->answer(true);
    settleLoop();
    EXPECT_FALSE(unlocking.isFinished());
    EXPECT_TRUE(lock->locked());
    resume();
    EXPECT_TRUE(outcome(unlocking));
    EXPECT_FALSE(lock->locked());

    // Paused before the return: false.
    lock->setLifecycle(AppLifecycleState::hidden);
    // Being hidden has locked the application again, so the second attempt starts from a locked,
    // resumed state.
    resume();
    auto again = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    lock->setLifecycle(AppLifecycleState::inactive);
    authentication->answer(true);
    settleLoop();
    lock->setLifecycle(AppLifecycleState::paused);
    EXPECT_FALSE(outcome(again));
    EXPECT_TRUE(lock->locked());
}

TEST_F(ApplicationLockTest, AdmissionWindowAndProtectionAreCheckedAtEveryStep) {
    make(true);
    resume();
    bool admitted = true;
    // Captures the flag by reference, so changing it below withdraws the admission while the
    // prompt is open.
    auto unlocking = lock->unlock(u"Unlock"_qs, [&] { return admitted; });
    settleLoop();
    admitted = false;
    authentication->answer(true);
    EXPECT_FALSE(outcome(unlocking));
    EXPECT_TRUE(lock->locked());

    window->refuseProtection = true;
    EXPECT_FALSE(outcome(lock->unlock(u"Unlock"_qs, always)));
    // The one prompt is left over from the first attempt: refused protection ends the second
    // before the owner is asked.
    EXPECT_TRUE(authentication->prompts.size() == 1u) << "no prompt without protection";
    window->refuseProtection = false;

    auto replaced = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    // The attempt began with "window-1" and finds "window-2" after the prompt, so even an accepted
    // owner does not unlock.
    window->window = u"window-2"_qs;
    authentication->answer(true);
    EXPECT_FALSE(outcome(replaced));
    // Without an identity the attempt ends by itself; no prompt has to be answered.
    window->window.reset();
    EXPECT_FALSE(outcome(lock->unlock(u"Unlock"_qs, always)));
}

TEST_F(ApplicationLockTest, SwitchingOnAndOff) {
    make(false);
    resume();
    // A request for the value already set gives false, so false does not by itself mean that the
    // owner was refused.
    EXPECT_FALSE(outcome(lock->requestSetting(false, u"App lock"_qs, always))) << "already off";
    auto on = lock->requestSetting(true, u"App lock"_qs, always);
    settleLoop();
    authentication->answer(true);
    EXPECT_TRUE(outcome(on));
    EXPECT_EQ(retirements, 1);
    EXPECT_TRUE(lock->enabled());
    EXPECT_FALSE(lock->locked()) << "the user who just authenticated stays in";
    EXPECT_EQ(preferences->stored[kApplicationLockEnabledKey], PreferenceValue(true));
    EXPECT_TRUE(window->protectedNow);

    auto off = lock->requestSetting(false, u"App lock"_qs, always);
    settleLoop();
    // Counted after settling, so protection calls made before the prompt are left out and just
    // those following the answer are compared.
    const auto callsBefore = window->calls.size();
    authentication->answer(true);
    EXPECT_TRUE(outcome(off));
    EXPECT_FALSE(lock->enabled());
    EXPECT_EQ(preferences->stored[kApplicationLockEnabledKey], PreferenceValue(false));
    // The protection is lifted once, after the setting was stored.
    ASSERT_EQ(window->calls.size(), callsBefore + 1);
    EXPECT_EQ(window->calls.back(), (FakeLockWindow::Call{u"window-1"_qs, false}));
}

TEST_F(ApplicationLockTest, PreviewsThatCannotBeRetiredKeepTheLockOff) {
    make(false);
    resume();
    retireAnswer = false;
    auto on = lock->requestSetting(true, u"App lock"_qs, always);
    settleLoop();
    // The prompt is open but not yet answered: `enabling` does not cover the time spent waiting
    // for the owner.
    EXPECT_FALSE(lock->enabling());
    authentication->answer(true);
    EXPECT_FALSE(outcome(on));
    EXPECT_FALSE(lock->enabled());
    EXPECT_FALSE(lock->enabling());
    // No write was even tried, so the previews must be retired before the setting is stored.
    EXPECT_TRUE(preferences->writes.empty());
}

TEST_F(ApplicationLockTest, ARefusedWriteWhoseReloadFailsLeavesTheLockOnAndLocked) {
    make(false);
    resume();
    // The write is refused and the value cannot be read back, so the stored state stays unknown.
    // The lock then takes the stricter side: the request reports false, yet the lock is on and
    // locked.
    preferences->refuseWrites = true;
    preferences->failReload = true;
    const auto guard = lock->captureExposure();
    auto on = lock->requestSetting(true, u"App lock"_qs, always);
    settleLoop();
    authentication->answer(true);
    EXPECT_FALSE(outcome(on));
    EXPECT_TRUE(lock->enabled());
    EXPECT_TRUE(lock->locked());
    EXPECT_TRUE(window->protectedNow) << "the window stays protected";
    // The guard was alive while the lock was off and resumed; locking withdraws it.
    EXPECT_FALSE(guard());
}

TEST_F(ApplicationLockTest, ARefusedWriteReadBackDecides) {
    make(false);
    resume();
    // Unlike the case above, the reload works here and still finds the stored false, so the lock
    // ends off and the protection is taken back.
    preferences->refuseWrites = true;
    auto on = lock->requestSetting(true, u"App lock"_qs, always);
    settleLoop();
    authentication->answer(true);
    EXPECT_FALSE(outcome(on));
    EXPECT_FALSE(lock->enabled());
    EXPECT_FALSE(window->protectedNow) << "protection lifted when the setting did not stick";
    EXPECT_EQ(preferences->reloads, 1);
}

TEST_F(ApplicationLockTest, ConfirmActionAndAvailability) {
    make(false);
    // A new lock has not been told of any life cycle state, so an action is refused until the
    // first resume, even with the lock off.
    EXPECT_FALSE(outcome(lock->confirmAction(u"Leave"_qs, always))) << "not resumed";
    resume();
    auto confirming = lock->confirmAction(u"Leave"_qs, always);
    settleLoop();
    EXPECT_TRUE(window->calls.empty()) << "off: no protection step";
    authentication->answer(true);
    EXPECT_TRUE(outcome(confirming));
    EXPECT_TRUE(test::runTask(lock->available()));
    // Availability is asked again at each call, so the change shows without a new lock.
    authentication->available = false;
    EXPECT_FALSE(test::runTask(lock->available()));
}

TEST_F(ApplicationLockTest, ClosingRetiresTheAttempt) {
    make(true);
    resume();
    auto unlocking = lock->unlock(u"Unlock"_qs, always);
    settleLoop();
    // Closes with the prompt still open; the pending unlock must finish with false and not be left
    // hanging.
    test::runTask(lock->onClose());
    EXPECT_FALSE(outcome(unlocking));
    EXPECT_FALSE(lock->mayReveal());
    EXPECT_FALSE(outcome(lock->unlock(u"Unlock"_qs, always)));
    // After closing, the answer is nothing rather than false: whether the owner could authenticate
    // is no longer known.
    EXPECT_FALSE(test::runTask(lock->actionAuthenticationAvailable()).has_value());
}

}  // namespace
}  // namespace ulvox
