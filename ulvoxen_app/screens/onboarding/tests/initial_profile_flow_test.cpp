// The setup step at the end of the first run: which uses are offered, the
// conditions every action checks, the pages and their way back, and the
// apply of the recommended settings (each step failing in turn, a late
// result after the application left the foreground); then the page by its
// keys, and its action area at two text scales in a small window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <QQuickItem>
#include <QSignalSpy>

#include "ulvoxen_app/screens/testing/first_run_services.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/app/profile_migration_flow.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/kit/haptic_feedback.h"
#include "ulvoxen_app/screens/onboarding/initial_profile_flow_controller.h"
#include "ulvoxen_app/screens/onboarding/sociable_setup_port.h"

namespace ulvox {
namespace {

// Answers each step as the test says: done, refused, or held until the
// test lets it through.
class StepAnswers {
public:
    // The step is recorded before its outcome is chosen, so a refused or held step still shows up
    // in the list of calls. A name set in both failing and holding is refused, because failing is
    // compared first.
    SharedResult<void> answer(const std::string& step) {
        calls.push_back(step);
        if (step == failing) return SharedResult<void>::failed(StateError("Refused"));
        if (step == holding) {
            // The result stays pending and is kept here so that the test can complete it later.
            // Holding a second step replaces the first one.
            held = SharedResult<void>();
            return *held;
        }
        return SharedResult<void>::completed();
    }
    // Both fakes write into this one list, so a test can compare the order of sociable and photo
    // steps as a single sequence.
    std::vector<std::string> calls;
    // Stays set until a test replaces it, so a retry is refused at the same step again.
    std::string failing;
    std::string holding;
    // Empty until the held step has been reached. A test may dereference it only after the
    // controller has got that far.
    std::optional<SharedResult<void>> held;
};

class FakePublicPhoto final : public SetupPublicPhoto {
public:
    // Keeps a reference only, so the answers must outlive this object. They do here, as both are
    // members of the same FakeSociable.
    explicit FakePublicPhoto(StepAnswers& answers) : m_answers(answers) {}
    bool current() const override { return true; }
    bool adultChoicePermitted() const override { return adult; }
    bool known() const override { return true; }
    bool approved() const override { return isApproved; }
    bool lastApprovalFailed() const override { return false; }
    SharedResult<void> ready() override { return m_answers.answer("photo ready"); }
    SharedResult<void> withdraw() override {
        SharedResult<void> result = m_answers.answer("withdraw");
        // Any result that has not failed clears the approval, a held one included. This is looser
        // than approve(), which needs a finished result and a live action.
        if (!result.isFailed()) isApproved = false;
        return result;
    }
    SharedResult<void> approve(std::shared_ptr<SetupAction> action) override {
        SharedResult<void> result = m_answers.answer("approve");
        // Checked once, when the call is made. A step that is held and completed later does not
        // set the approval.
        if (result.isFinished() && !result.isFailed() && action->live()) isApproved = true;
        return result;
    }
    // Set apart from the birth date: a test can refuse the photo choice while the account itself
    // still counts as an adult.
    bool adult = true;
    bool isApproved = false;

private:
    StepAnswers& m_answers;
};

class FakeSociable final : public SociableSetupPort {
public:
    // Null until the test names an owner, which start() does with the login of the same services.
    const LoginController* login() const override { return owner; }
    bool current() const override { return true; }
    bool eligible() const override { return isEligible; }
    bool loaded() const override { return true; }
    bool enabled() const override { return isEnabled; }
    bool reading() const override { return false; }
    bool writePending() const override { return false; }
    bool writeFailed() const override { return false; }
    bool lastOperationFailed() const override { return false; }
    SharedResult<void> ready() override { return answers.answer("ready"); }
    SharedResult<void> retryRead() override { return answers.answer("read again"); }
    SharedResult<void> setEnabled(bool enable, std::shared_ptr<SetupAction> action) override {
        // Stored before the answer is worked out, so the action can be examined even when the step
        // is refused or held.
        lastAction = action;
        SharedResult<void> result = answers.answer(enable ? "enable" : "disable");
        // A choice takes effect only if the step has finished, did not fail and its action is
        // still live at that moment. A held "enable" therefore leaves the mode as it was.
        if (result.isFinished() && !result.isFailed() && action->live()) isEnabled = enable;
        return result;
    }
    SetupPublicPhoto* publicPhoto() override { return &photo; }

    StepAnswers answers;
    // Refers to the member above, so a test resets the answers by assigning to them in place. The
    // photo then records into the fresh list without being rebuilt.
    FakePublicPhoto photo{answers};
    const LoginController* owner = nullptr;
    bool isEligible = true;
    bool isEnabled = false;
    std::shared_ptr<SetupAction> lastAction;
};

// Turns a shared result into a task that run() can drive. The parameter is taken by value so the
// coroutine keeps its own copy while it is suspended.
QCoro::Task<void> awaited(SharedResult<void> result) { co_await result; }

std::vector<std::string> keysOf(const std::vector<SetupUse>& uses) {
    // Indexed by the numeric value of SetupUse, so the order here must follow the enumeration. A
    // use added there needs its name at the same position.
    static const char* const names[] = {"closePeople", "around", "emergency", "quiet"};
    std::vector<std::string> keys;
    for (SetupUse use : uses) keys.emplace_back(names[static_cast<int>(use)]);
    return keys;
}

class InitialProfileFlowTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        // The binding is one instance for the whole process. A test that ends paused would
        // otherwise make the next one start out of the foreground.
        AppLifecycleBinding::instance().reset();
        haptics.resetCount();
    }
    void TearDown() override {
        AppLifecycleBinding::instance().reset();
        test::ScreenFixture::TearDown();
    }
    // An adult (or the birth date's age) who accepted the rules, with the
    // sociable port registered unless said otherwise.
    void start(const char* birthDate = "2000-01-01", bool withSociable = true) {
        // The birth date and the accepted terms are put in place and reloaded before the services
        // are registered, so a controller attached afterwards finds both. Tests call this before
        // flow().
        services.storedBirthDate() = birthDate;
        services.preferences.stored.emplace("community_terms_version", std::int64_t{3});
        run(services.preferences.reload());
        services.registerOn(graph(), timers);
        if (withSociable) {
            // The port has to report the login it belongs to before a controller can look it up on
            // the graph.
            sociable->owner = services.login.get();
            graph().registerService<SociableSetupPort>(sociable);
        }
    }
    // Each call gives a new controller over the same services: ticks and errors start afresh,
    // while the fakes keep their state. With showSetup the flow opens at the setup step instead of
    // the profile form.
    std::unique_ptr<InitialProfileFlowController> flow(bool showSetup = true) {
        auto made = std::make_unique<InitialProfileFlowController>();
        made->attach(graph(), &haptics);
        made->setShowSetup(showSetup);
        return made;
    }
    // Ticks "Connect with people around me" and opens the settings page.
    void toAroundSettings(InitialProfileFlowController& controller) {
        controller.toggle(QStringLiteral("around"));
        controller.proceed();
        // A failed ASSERT leaves only this helper, not the test that called it, so the checks
        // after the call still run.
        ASSERT_TRUE(controller.settingsPage());
    }

    test::FirstRunServices services;
    // Shared, since the graph is given it as a service while the test goes on reading and changing
    // it.
    std::shared_ptr<FakeSociable> sociable = std::make_shared<FakeSociable>();
    HapticFeedback haptics;
};

// "closePeople" and "emergency" appear in all four cases. "around" needs a registered and eligible
// port, and a birth date that does not restrict contacts. "quiet" depends on the restriction
// alone: the 2012 case loses it although its port is eligible.
TEST_F(InitialProfileFlowTest, TheUsesOfferedFollowTheContactRestrictionAndSociableMode) {
    struct Case {
        const char* name;
        const char* birthDate;
        bool withSociable;
        bool eligible;
        std::vector<std::string> offered;
    };
    const Case cases[] = {
        {"an adult with sociable mode", "2000-01-01", true, true, {"closePeople", "around", "emergency", "quiet"}},
        {"an adult without a sociable runtime", "2000-01-01", false, true, {"closePeople", "emergency", "quiet"}},
        {"an adult not eligible for sociable mode", "2000-01-01", true, false, {"closePeople", "emergency", "quiet"}},
        {"a restricted minor", "2012-01-01", true, true, {"closePeople", "emergency"}},
    };
    for (const Case& c : cases) {
        test::FirstRunServices local;
        auto port = std::make_shared<FakeSociable>();
        // Set before the controller is attached, so the first list it builds already reflects it.
        port->isEligible = c.eligible;
        auto graphHere = std::make_shared<AppServices>();
        // Each case on a graph of its own: the fixture's holds the screens root.
        local.storedBirthDate() = c.birthDate;
        local.preferences.stored.emplace("community_terms_version", std::int64_t{3});
        run(local.preferences.reload());
        local.registerOn(*graphHere, timers);
        // Without the registration the port's eligible flag has no influence, which is why the
        // second case can leave it true.
        if (c.withSociable) {
            port->owner = local.login.get();
            graphHere->registerService<SociableSetupPort>(port);
        }
        InitialProfileFlowController controller;
        controller.attach(*graphHere, &haptics);
        controller.setShowSetup(true);
        // Compares the order as well as the members, since the vectors must match element by
        // element.
        EXPECT_EQ(keysOf(controller.offered()), c.offered) << c.name;
        EXPECT_EQ(controller.uses().size(), static_cast<int>(c.offered.size())) << c.name;
        // The graph is emptied while the services, the port and the controller are still alive.
        // They are destroyed right after, at the end of the loop body.
        run(awaited(graphHere->reset()));
    }
}

// Each case breaks one condition of an otherwise working flow, then tries every kind of action on
// it. Ticking, continuing and skipping must do nothing in all three. Going back is treated
// differently: it is refused only when the account has changed.
TEST_F(InitialProfileFlowTest, EveryActionWaitsUntilTheFlowIsCurrentAndInFront) {
    struct Case {
        const char* name;
        std::function<void(test::FirstRunServices&, Navigator&)> change;
        // Whether back() still emits backRequested once the condition is broken.
        bool backActs;
    };
    const Case cases[] = {
        {"the account changed", [](test::FirstRunServices& s, Navigator&) { s.login->userId = QStringLiteral("other"); },
         false},
        {"the application was paused",
         [](test::FirstRunServices&, Navigator&) { AppLifecycleBinding::instance().setState(AppLifecycleState::paused); },
         true},
        {"another page covers the flow",
         [](test::FirstRunServices&, Navigator& navigator) {
             // Brings the navigator to depth two, so the flow's own route is no longer the one on
             // top.
             navigator.push(RouteKind::page, test::ScreenFixture::moduleUrl("Onboarding", "WelcomePage.qml"));
         },
         true},
    };
    start();
    // The flow's route: the first page of the root navigator.
    load(moduleUrl("Onboarding", "WelcomePage.qml"));
    // Read before the loop, because the first case overwrites the user id and the later ones need
    // the original back.
    const QString account = services.login->userId.value();
    for (const Case& c : cases) {
        // Undoes the previous case: lifecycle, account and covering page. The last loop stops at
        // depth 1, which leaves the flow's own route in place.
        AppLifecycleBinding::instance().reset();
        services.login->userId = account;
        while (navigator().depth() > 1) navigator().pop();
        auto controller = flow();
        QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
        QSignalSpy back(controller.get(), &InitialProfileFlowController::backRequested);
        // Proves the starting point. Without it, the refusals below could come from a flow that
        // never was in front.
        ASSERT_TRUE(controller->foreground()) << c.name;
        c.change(services, navigator());
        EXPECT_FALSE(controller->foreground()) << c.name;
        EXPECT_FALSE(controller->mainEnabled()) << c.name;
        controller->toggle(QStringLiteral("closePeople"));
        EXPECT_FALSE(controller->ticked(SetupUse::closePeople)) << c.name;
        controller->proceed();
        controller->skip();
        // With nothing ticked, either call would end a flow that is in front, so a count of zero
        // shows that both were stopped by the condition.
        EXPECT_EQ(finished.count(), 0) << c.name;
        EXPECT_FALSE(controller->settingsPage()) << c.name;
        controller->back();
        EXPECT_EQ(back.count(), c.backActs ? 1 : 0) << c.name;
    }
    // The count covers all three cases: a refused tick must not give haptic feedback either.
    EXPECT_EQ(haptics.selections(), 0);
}

TEST_F(InitialProfileFlowTest, ContinueWithNothingTickedOrSkipEndsTheFirstRunAndBackKeepsTheTicks) {
    start();
    {
        auto controller = flow();
        QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
        // Nothing is ticked, so there are no settings to show and the flow ends from the first
        // page.
        controller->proceed();
        EXPECT_EQ(finished.count(), 1);
        EXPECT_TRUE(controller->finished());
        // Finished: nothing more happens in it.
        controller->toggle(QStringLiteral("closePeople"));
        controller->skip();
        EXPECT_EQ(finished.count(), 1);
    }
    {
        auto controller = flow();
        QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
        controller->skip();
        EXPECT_EQ(finished.count(), 1);
    }
    auto controller = flow();
    QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
    QSignalSpy back(controller.get(), &InitialProfileFlowController::backRequested);
    controller->toggle(QStringLiteral("emergency"));
    // An accepted tick gives exactly one selection feedback.
    EXPECT_EQ(haptics.selections(), 1);
    controller->proceed();
    EXPECT_TRUE(controller->settingsPage());
    EXPECT_EQ(controller->title().toStdString(), "Your settings");
    EXPECT_EQ(controller->mainText().toStdString(), "Finish");
    EXPECT_TRUE(controller->emergencyShown());
    EXPECT_EQ(controller->sosAdvice().toStdString(),
              "If you need help, the SOS button lets you alert people around you.");
    // From the settings page this only returns to the list of uses, so no signal goes out. The
    // second back(), made from the first page, is the one that asks the owner to leave.
    controller->back();
    EXPECT_FALSE(controller->settingsPage());
    EXPECT_TRUE(controller->ticked(SetupUse::emergency));
    EXPECT_EQ(back.count(), 0);
    controller->back();
    EXPECT_EQ(back.count(), 1);
    // Emergency alone has nothing to apply: "Finish" ends the first run.
    controller->proceed();
    // The first proceed() opens the settings page again with the kept tick, and this one is
    // "Finish".
    controller->proceed();
    EXPECT_EQ(finished.count(), 1);
    // Not even "ready" was asked, so the sociable port stays untouched when "around" is not
    // ticked.
    EXPECT_TRUE(sociable->answers.calls.empty());
}

TEST_F(InitialProfileFlowTest, AroundProposesSociableModeAndThePhotoAndFinishAppliesBoth) {
    start();
    auto controller = flow();
    QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
    toAroundSettings(*controller);
    EXPECT_TRUE(controller->proposedMode());
    EXPECT_TRUE(controller->photoProposal());
    EXPECT_TRUE(controller->photoChoiceShown());
    // This is the proposed value. The port itself still says the mode is off, as checked next.
    EXPECT_TRUE(controller->sociableValue());
    // Nothing is saved before "Finish".
    EXPECT_FALSE(sociable->isEnabled);
    EXPECT_TRUE(sociable->answers.calls.empty());
    controller->proceed();
    settle();
    // The mode is enabled before the photo is dealt with, and an earlier approval is withdrawn
    // before the new one is given. If "approve" then fails, the photo is left without approval
    // rather than with an old one.
    EXPECT_EQ(sociable->answers.calls, (std::vector<std::string>{"ready", "enable", "photo ready", "withdraw", "approve"}));
    EXPECT_TRUE(sociable->isEnabled);
    EXPECT_TRUE(sociable->photo.isApproved);
    EXPECT_EQ(finished.count(), 1);
    // Each action started by the apply has to be released when it ends, on success as well as on
    // failure.
    EXPECT_EQ(controller->runningActions(), 0);
}

TEST_F(InitialProfileFlowTest, UntickingThePhotoEnablesSociableModeAndWithdrawsAnApproval) {
    start();
    // Starts as approved, so the false at the end can only come from the withdrawal.
    sociable->photo.isApproved = true;
    auto controller = flow();
    QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
    toAroundSettings(*controller);
    controller->changePhotoProposal(false);
    EXPECT_FALSE(controller->photoProposal());
    controller->proceed();
    settle();
    // Refusing the photo goes straight to "withdraw". Neither "photo ready" nor "approve" is
    // asked, but the mode is still enabled.
    EXPECT_EQ(sociable->answers.calls, (std::vector<std::string>{"ready", "enable", "withdraw"}));
    EXPECT_FALSE(sociable->photo.isApproved);
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(InitialProfileFlowTest, AMinorIsNeverOfferedThePhoto) {
    start();
    // The stored birth date is still an adult's. The photo choice follows what the port permits,
    // not the date.
    sociable->photo.adult = false;
    auto controller = flow();
    toAroundSettings(*controller);
    EXPECT_TRUE(controller->proposedMode());
    EXPECT_FALSE(controller->photoProposal());
    EXPECT_FALSE(controller->photoChoiceShown());
    // Asking for the photo directly must have no effect while the choice is not permitted, even
    // though the page hides it already.
    controller->changePhotoProposal(true);
    EXPECT_FALSE(controller->photoProposal());
}

TEST_F(InitialProfileFlowTest, AnApplyFailingAtEachStepShowsItsMessageAndFinishThenEndsWithoutTrying) {
    const char* const storage = "Your local data cannot be read or saved right now. Please try again.";
    const char* const photoFailure =
        "Your sharing choice could not be saved. Your photo may become public again after restarting. Try again.";
    struct Case {
        const char* step;
        // Tells the two halves of the apply apart. Failing at "ready" or "enable" gives the
        // storage message. Failing at one of the three photo steps, which come after the mode is
        // enabled, gives the photo message.
        bool photoFailed;
        const char* message;
    };
    const Case cases[] = {
        {"ready", false, storage},
        {"enable", false, storage},
        {"photo ready", true, photoFailure},
        {"withdraw", true, photoFailure},
        {"approve", true, photoFailure},
    };
    start();
    for (const Case& c : cases) {
        // A case that fails at a photo step leaves the mode enabled, so the state is put back
        // before the next controller is made.
        sociable->isEnabled = false;
        sociable->photo.isApproved = false;
        // Clears the calls and the failing step of the last case. The new failing step must be set
        // after this, or it would be wiped too.
        sociable->answers = StepAnswers{};
        sociable->answers.failing = c.step;
        auto controller = flow();
        QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
        toAroundSettings(*controller);
        controller->proceed();
        settle();
        EXPECT_TRUE(controller->failed()) << c.step;
        EXPECT_EQ(controller->photoFailed(), c.photoFailed) << c.step;
        EXPECT_EQ(controller->failureText().toStdString(), c.message) << c.step;
        EXPECT_FALSE(controller->applying()) << c.step;
        EXPECT_TRUE(controller->retryEnabled()) << c.step;
        EXPECT_EQ(finished.count(), 0) << c.step;
        // A failed apply must leave no action running, otherwise the retry below would compete
        // with it.
        EXPECT_EQ(controller->runningActions(), 0) << c.step;

        // Retry runs the apply again; "Finish" after a failure only ends.
        sociable->answers.calls.clear();
        controller->retryApply();
        settle();
        // The failing step is still set, so failed() would be true even if nothing had been
        // retried. The recorded calls are what prove a second run.
        EXPECT_FALSE(sociable->answers.calls.empty()) << c.step;
        EXPECT_TRUE(controller->failed()) << c.step;
        sociable->answers.calls.clear();
        controller->proceed();
        // After a failure the main button no longer applies anything: it ends the flow with
        // whatever was saved before the failing step.
        EXPECT_TRUE(sociable->answers.calls.empty()) << c.step;
        EXPECT_EQ(finished.count(), 1) << c.step;
    }
}

TEST_F(InitialProfileFlowTest, LeavingTheForegroundStopsAnApplySilently) {
    start();
    // "ready" completes and "enable" stays pending, which leaves the apply suspended halfway.
    sociable->answers.holding = "enable";
    auto controller = flow();
    QSignalSpy finished(controller.get(), &InitialProfileFlowController::flowFinished);
    toAroundSettings(*controller);
    controller->proceed();
    settle();
    ASSERT_TRUE(controller->applying());
    ASSERT_TRUE(sociable->lastAction);
    // Live before the pause, so the false after it is caused by leaving the foreground.
    EXPECT_TRUE(sociable->lastAction->live());
    AppLifecycleBinding::instance().setState(AppLifecycleState::paused);
    // The service must not commit a choice made under a retired action.
    EXPECT_FALSE(sociable->lastAction->live());
    EXPECT_EQ(controller->runningActions(), 0);
    // The late success arrives after the action was retired. It must neither resume the apply nor
    // finish the flow.
    sociable->answers.held->complete();
    settle();
    AppLifecycleBinding::instance().setState(AppLifecycleState::resumed);
    EXPECT_FALSE(controller->applying());
    EXPECT_FALSE(controller->failed());
    EXPECT_TRUE(controller->failureText().isEmpty());
    // The user is still on the settings page with no error shown, as if "Finish" had not been
    // pressed.
    EXPECT_TRUE(controller->settingsPage());
    EXPECT_EQ(finished.count(), 0);
    // No photo step follows, so the late completion did not carry the sequence on.
    EXPECT_EQ(sociable->answers.calls, (std::vector<std::string>{"ready", "enable"}));
}

TEST_F(InitialProfileFlowTest, BothVisibilityUsesAskForAChoiceThatReseedsTheProposal) {
    start();
    auto controller = flow();
    controller->toggle(QStringLiteral("around"));
    controller->toggle(QStringLiteral("quiet"));
    controller->proceed();
    ASSERT_TRUE(controller->settingsPage());
    EXPECT_TRUE(controller->choiceShown());
    EXPECT_FALSE(controller->visibilityShown());
    // The two ticks point in opposite directions, visible and hidden. Until the user picks one, no
    // mode is proposed and the visibility setting is held back.
    EXPECT_FALSE(controller->proposedMode());
    controller->chooseVisibility(QStringLiteral("around"));
    EXPECT_TRUE(controller->visibilityShown());
    EXPECT_EQ(controller->visibilityLabel().toStdString(), "Visible to people around you");
    EXPECT_TRUE(controller->proposedMode());
    controller->chooseVisibility(QStringLiteral("quiet"));
    EXPECT_EQ(controller->visibilityLabel().toStdString(), "Keep a low profile");
    // Choosing again replaces the earlier proposal: the mode and the photo proposed for "around"
    // must not survive the change to "quiet".
    EXPECT_FALSE(controller->proposedMode());
    EXPECT_FALSE(controller->photoProposal());
    // Visible now: "Keep a low profile" reads off; switching it on hides
    // the device, saved at once.
    EXPECT_FALSE(controller->visibilityValue());
    controller->saveVisibility(true);
    settle();
    // Under "quiet" the switch reads as the inverse of discoverable: saving true stores false, and
    // the switch then shows true.
    EXPECT_FALSE(services.login->discoverable.value());
    EXPECT_TRUE(controller->visibilityValue());
    EXPECT_FALSE(controller->visibilityFailed());
}

TEST_F(InitialProfileFlowTest, AFailedVisibilitySaveOffersARetryOfTheSameValue) {
    start();
    auto controller = flow();
    controller->toggle(QStringLiteral("quiet"));
    controller->proceed();
    // Writes are refused only after the settings page is open, so the failure belongs to the
    // visibility save.
    services.preferences.refuseWrites = true;
    controller->saveVisibility(true);
    settle();
    EXPECT_TRUE(controller->visibilityFailed());
    // A refused save must leave the login's value alone: the device is still discoverable although
    // the user asked to hide it.
    EXPECT_TRUE(services.login->discoverable.value());
    EXPECT_TRUE(controller->visibilityRetryEnabled());
    services.preferences.refuseWrites = false;
    // Takes no value, so the controller has to remember the one that failed. Here that is true,
    // which makes discoverable false once writes work again.
    controller->retryVisibility();
    settle();
    EXPECT_FALSE(controller->visibilityFailed());
    EXPECT_FALSE(services.login->discoverable.value());
}

// ---- the page ------------------------------------------------------------

class InitialProfileFlowPageTest : public InitialProfileFlowTest {};

TEST_F(InitialProfileFlowPageTest, TheSetupStepIsWalkedByItsKeys) {
    // No sociable port is registered, which is why the "around" entry must be absent below.
    start("2000-01-01", false);
    QQuickItem* page = load(moduleUrl("Onboarding", "InitialProfileFlow.qml"), {480, 800},
                            {{QStringLiteral("showSetup"), true}});
    ASSERT_NE(page, nullptr);
    // Connected by signature text, because the signal is reached through a plain QQuickItem that
    // does not declare it.
    QSignalSpy finished(page, SIGNAL(finished()));
    EXPECT_EQ(textOf(QStringLiteral("setupTitle")).toStdString(), "How would you like to use Ulvoxen?");
    EXPECT_EQ(textOf(QStringLiteral("setupProgress")).toStdString(), "Step 4 of 4");
    EXPECT_FALSE(shows(QStringLiteral("setup-use-around")));
    tap(QStringLiteral("setup-use-closePeople"));
    tap(QStringLiteral("setup-use-emergency"));
    tap(QStringLiteral("setupMain"));
    EXPECT_EQ(textOf(QStringLiteral("setupTitle")).toStdString(), "Your settings");
    EXPECT_TRUE(shows(QStringLiteral("setupIntro")));
    EXPECT_EQ(textOf(QStringLiteral("setupCloseAdvice-2")).toStdString(),
              "Baby monitor: use two devices with a verified contact.");
    EXPECT_TRUE(shows(QStringLiteral("setupSosAdvice")));
    EXPECT_FALSE(shows(QStringLiteral("setup-visibility")));
    // The system back goes one page back; it never leaves the flow.
    EXPECT_TRUE(navigator().handleBack());
    EXPECT_EQ(textOf(QStringLiteral("setupTitle")).toStdString(), "How would you like to use Ulvoxen?");
    // The ticks survived going back, so the first tap opens the settings page again and the second
    // one finishes.
    tap(QStringLiteral("setupMain"));
    tap(QStringLiteral("setupMain"));
    EXPECT_EQ(finished.count(), 1);
}

TEST_F(InitialProfileFlowPageTest, TheProfileFormOffersTheTransferOnlyWhereAProfileCanMoveHere) {
    start("2000-01-01", false);
    load(moduleUrl("Onboarding", "InitialProfileFlow.qml"));
    EXPECT_FALSE(shows(QStringLiteral("profileTransfer")));

    // Registered after the first load, so the page is loaded again to see the port.
    graph().registerService<ProfileMigrationPort>(std::make_shared<ProfileMigrationFlow>(sharedGraph(), nullptr));
    load(moduleUrl("Onboarding", "InitialProfileFlow.qml"));
    ASSERT_TRUE(shows(QStringLiteral("profileTransfer")));
    EXPECT_EQ(textOf(QStringLiteral("profileTransfer")).toStdString(), "From my old phone");
    // Not while the application is away; then the receiving form on top.
    setLifecycle(AppLifecycleState::paused);
    tap(QStringLiteral("profileTransfer"));
    // The last route is still the flow's own, which shows that the tap made while paused pushed
    // nothing.
    EXPECT_EQ(routes.back(), "push InitialProfileFlow.qml");
    setLifecycle(AppLifecycleState::resumed);
    tap(QStringLiteral("profileTransfer"));
    EXPECT_EQ(routes.back(), "push ProfileMigrationPage.qml");
    ASSERT_TRUE(shows(QStringLiteral("profileTransferPage")));
    // The old phone sends, so the page opened from here has to take the receiving side.
    EXPECT_TRUE(page()->property("isReceiver").toBool());
    EXPECT_EQ(textOf(QStringLiteral("profileTransferShowCode")).toStdString(), "Show the code");
}

TEST_F(InitialProfileFlowPageTest, TheActionAreaIsPinnedUntilLargeTextScrollsItWithTheList) {
    start("2000-01-01", false);
    struct Case {
        QSize size;
        qreal scale;
        bool pinned;
    };
    // Neither a low window nor large text is enough alone. Only 240 high at scale 3.0 makes the
    // actions scroll with the list.
    const Case cases[] = {
        {{640, 480}, 1.0, true},
        {{640, 480}, 3.0, true},
        {{640, 240}, 1.0, true},
        {{640, 240}, 3.0, false},
    };
    for (const Case& c : cases) {
        // Set before the page is loaded, so its first layout already uses this scale.
        theme().setTextScale(c.scale);
        load(moduleUrl("Onboarding", "InitialProfileFlow.qml"), c.size, {{QStringLiteral("showSetup"), true}});
        const std::string name = std::to_string(c.size.height()) + " high at " + std::to_string(c.scale);
        // The four checks belong together: exactly one action area and one "Skip" may show at a
        // time, and both switch in the same step.
        EXPECT_EQ(shows(QStringLiteral("setupPinnedActions")), c.pinned) << name;
        EXPECT_EQ(shows(QStringLiteral("setupScrolledActions")), !c.pinned) << name;
        EXPECT_EQ(shows(QStringLiteral("setupSkipInBar")), !c.pinned) << name;
        EXPECT_EQ(shows(QStringLiteral("setupSkip")), c.pinned) << name;
        // The main button keeps a touch height of at least 48 in either place, even in the lowest
        // window.
        EXPECT_GE(item(QStringLiteral("setupMain"))->height(), 48) << name;
        // "Skip" acts from wherever it sits.
        QSignalSpy finished(page(), SIGNAL(finished()));
        tap(c.pinned ? QStringLiteral("setupSkip") : QStringLiteral("setupSkipInBar"));
        EXPECT_EQ(finished.count(), 1) << name;
    }
}

}  // namespace
}  // namespace ulvox
