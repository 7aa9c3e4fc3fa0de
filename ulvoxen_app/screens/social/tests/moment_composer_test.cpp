// The moment composer over a scripted runtime: the draft's status line as a
// table, sharing that disables everything while it runs, a plan returned
// out of the foreground closed at once, a recipient that stops passing the
// checks, an uncertain publication settled by Retry, and sociable mode
// switched off; and the page on screen with its screenshots.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QQuickItem>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/moment_composer.h"
#include "ulvoxen_app/screens/social/moment_composer_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/social/moments/moment_database_store.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// A plan can end in two ways: lapse() stands for a recipient failing the checks, close() for the
// holder letting go. Either one makes current() false, but the names stay readable, so hiding them
// is up to the state.
class ScriptedPlan final : public MomentComposerPlan {
public:
    explicit ScriptedPlan(std::vector<QString> names) : m_names(std::move(names)) {}
    bool current() override { return live && !closed; }
    std::vector<QString> names() override { return m_names; }
    // Holds one watcher; a later call replaces the earlier one.
    void watch(std::function<void()> changed) override { notify = std::move(changed); }
    void close() override { closed = true; }
    // The flag drops before the callback runs, because a watcher that asks current() from inside
    // it must already get false. Without a watcher the plan lapses silently.
    void lapse() {
        live = false;
        if (notify) notify();
    }
    bool live = true;
    // Kept apart from live so that a test can tell a plan closed by the state from one that merely
    // lapsed.
    bool closed = false;
    std::function<void()> notify;

private:
    std::vector<QString> m_names;
};

// Plain flags answer the synchronous questions, while two shared results hold the picker and the
// publication open until a test completes them. The counters and the list of texts record what the
// state really asked for.
class ScriptedComposerPort final : public MomentComposerPort {
public:
    bool account() override { return owned; }
    bool foreground() override { return focused; }
    bool band() override { return sociable; }
    bool runtimeBusy() override { return running; }
    // A held item is reported as a publication whatever its origin; telling an own one from an
    // earlier composer's is left to the state.
    std::optional<MomentPendingKind> pending() override {
        if (!pendingItemHeld) return std::nullopt;
        return MomentPendingKind::publication;
    }
    // The address serves purely as an identity. Tests point it at pendingSlot, whose value is not
    // read.
    const void* pendingItem() override { return pendingItemHeld; }
    QCoro::Task<void> ready() override { co_return; }
    QCoro::Task<std::shared_ptr<MomentComposerPlan>> chooseAudience() override {
        ++pickers;
        // Waits on a copy that shares its outcome with picked. A test can put a new result into
        // picked for the next picker without disturbing this one.
        const auto waiting = picked;
        co_return co_await waiting;
    }
    // Records the text before waiting, so published lists attempts and not successes: an empty
    // list means that the state did not call at all.
    QCoro::Task<bool> publish(std::shared_ptr<SocialProfileAction> action, std::shared_ptr<MomentComposerPlan>,
                              MomentDraftText text) override {
        published.push_back(text.text());
        running = true;
        const auto waiting = publication;
        const bool answer = co_await waiting;
        // Cleared before the throw below, so an uncertain outcome does not leave the runtime
        // looking busy.
        running = false;
        // Works once: the flag resets itself, leaves an item pending and throws, and the action
        // stays unclaimed.
        if (uncertainNext) {
            uncertainNext = false;
            pendingItemHeld = &pendingSlot;
            throw MomentPublicationUncertain(nullptr, {});
        }
        // The claim comes after the wait, so an action retired in the meantime turns a positive
        // answer into false. A negative answer short-circuits and claims nothing.
        co_return answer && action->claim();
    }
    // Succeeds at once and clears the pending item, without looking at the action.
    QCoro::Task<bool> reconcile(std::shared_ptr<SocialProfileAction>) override {
        ++reconciles;
        pendingItemHeld = nullptr;
        co_return true;
    }
    void selectionFeedback() override {}

    bool owned = true;
    bool focused = true;
    bool sociable = true;
    bool running = false;
    bool uncertainNext = false;
    int pendingSlot = 0;
    const void* pendingItemHeld = nullptr;
    int pickers = 0;
    int reconciles = 0;
    std::vector<std::string> published;
    SharedResult<std::shared_ptr<MomentComposerPlan>> picked;
    // Completed from the start, so a share runs through unless a test puts an open result here;
    // picked starts open instead.
    SharedResult<bool> publication = SharedResult<bool>::completed(true);
};

TEST(MomentDraftReadingTest, TheStatusLineFollowsTheDraftRule) {
    const AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    const QString invalid = texts.momentTextInvalid();
    QString fourteenLines;
    // Joins fourteen one-letter lines with thirteen breaks: short in characters, so only the
    // number of lines can make it invalid.
    for (int i = 0; i < 14; ++i) fourteenLines += (i ? u"\n"_s : QString()) + u"l"_s;
    struct Case {
        const char* name;
        QString text;
        QString recipient;
        QString status;
        bool share;
    };
    // The rows sit at the edges of separate limits: 700 characters pass and 701 do not. 683
    // characters of three bytes each are under 700 but make 2,049 bytes. The 2,049 spaces and one
    // letter would clean down to a single character, so the raw input must be measured too.
    const Case cases[] = {
        {"empty", QString(), u"Amira"_s, texts.momentTextRequired(), false},
        {"spaces and line breaks", u"  \n \r\n  "_s, u"Amira"_s, texts.momentTextRequired(), false},
        {"700 characters", QString(700, u'a'), u"Amira"_s, QString(), true},
        {"701 characters", QString(701, u'a'), u"Amira"_s, invalid, false},
        {"14 lines", fourteenLines, u"Amira"_s, invalid, false},
        {"683 three-byte characters", QString(683, QChar(0x20AC)), u"Amira"_s, invalid, false},
        {"2,049 code units", QString(2049, u' ') + u"a"_s, u"Amira"_s, invalid, false},
        {"no recipient", u"Hello"_s, QString(), texts.momentAudienceRequired(), false},
        {"a recipient whose name cleans to nothing", u"Hello"_s, u"\u200b"_s, texts.momentAudienceRequired(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Passes true for enabled and false for sharing; the two readings after the loop flip one
        // of these at a time.
        const MomentDraftReading reading = readMomentDraft(c.text, true, false, c.recipient, u"blocked"_s, texts);
        EXPECT_EQ(reading.status, c.status);
        EXPECT_EQ(reading.shareEnabled, c.share);
    }
    // The draft itself is valid here, so the sharing status and the disabled controls come from
    // the running share alone.
    const auto sharing = readMomentDraft(u"Hello"_s, true, true, u"Amira"_s, u"blocked"_s, texts);
    EXPECT_EQ(sharing.status, texts.momentSharing());
    EXPECT_FALSE(sharing.interactive);
    EXPECT_FALSE(sharing.shareEnabled);
    const auto blocked = readMomentDraft(u"Hello"_s, false, false, u"Amira"_s, u"blocked"_s, texts);
    // A blocked page shows the text it was given unchanged, even though the draft and the
    // recipient are fine.
    EXPECT_EQ(blocked.status, u"blocked"_s);
}

class MomentComposerTest : public test::AsyncTest {
protected:
    // The route is marked as front before start(), and the turn lets the start finish, so tests
    // begin with a loaded, editable composer.
    MomentComposerTest() {
        state = std::make_shared<MomentComposerState>(
            port, texts, [] {}, [this] { ++finished; });
        state->setRouteCurrent(true);
        state->start();
        turn();
    }
    // Runs the disposal to its end while the fixture still exists, because the callback given to
    // the state captures it.
    ~MomentComposerTest() override { test::runTask(state->dispose()); }

    void turn() {
        // A resumed coroutine can queue further events, so one pass may not be enough to let a
        // chain of waits settle.
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }
    // Opens the picker on a fresh result, then answers it with a plan of these names. The first
    // turn lets the state reach the picker and the second lets it take the plan, which is returned
    // so that a test can lapse it or see whether it was closed.
    std::shared_ptr<ScriptedPlan> choose(std::vector<QString> names) {
        port->picked = SharedResult<std::shared_ptr<MomentComposerPlan>>();
        state->chooseAudience(state->generation());
        turn();
        auto plan = std::make_shared<ScriptedPlan>(std::move(names));
        port->picked.complete(plan);
        turn();
        return plan;
    }

    AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    std::shared_ptr<ScriptedComposerPort> port = std::make_shared<ScriptedComposerPort>();
    std::shared_ptr<MomentComposerState> state;
    int finished = 0;
};

TEST_F(MomentComposerTest, SharingRunsOnceAndClosesThePageWithTrue) {
    EXPECT_FALSE(state->loading());
    const auto plan = choose({u"Amira"_s});
    EXPECT_EQ(state->recipients(), std::vector<QString>{u"Amira"_s});
    // An open result keeps the share running until the test completes it, which is what makes the
    // busy phase observable.
    port->publication = SharedResult<bool>();
    // Outer spaces go and inner runs shrink to one, so the port receives "Hello there".
    state->share(state->generation(), u"  Hello   there "_s);
    turn();
    EXPECT_TRUE(state->busy());
    // While it runs: a second share and the picker do nothing.
    state->share(state->generation(), u"Again"_s);
    state->chooseAudience(state->generation());
    turn();
    // The one picker is the one opened by choose(); the attempt during the share added none.
    EXPECT_EQ(port->pickers, 1);
    EXPECT_EQ(port->published, std::vector<std::string>{"Hello there"});
    port->publication.complete(true);
    turn();
    EXPECT_TRUE(state->published());
    // A published composer is finished as well: it stays disabled, now with the saved text as its
    // reason.
    EXPECT_FALSE(state->enabled());
    EXPECT_EQ(state->blockedMessage(), texts.notificationActionSaved());
    EXPECT_EQ(finished, 1);
}

TEST_F(MomentComposerTest, APlanReturnedOutOfTheForegroundIsClosedAndTheEarlierOneStays) {
    const auto first = choose({u"Amira"_s});
    port->picked = SharedResult<std::shared_ptr<MomentComposerPlan>>();
    state->chooseAudience(state->generation());
    turn();
    // The page leaves the front while the second picker is still open and returns only after its
    // plan has arrived.
    state->setResumed(false);
    auto late = std::make_shared<ScriptedPlan>(std::vector<QString>{u"Bastien"_s});
    port->picked.complete(late);
    turn();
    state->setResumed(true);
    EXPECT_TRUE(late->closed);
    // The earlier plan is not given up when a picker opens, only when a new plan is accepted, so a
    // rejected answer costs the user nothing.
    EXPECT_FALSE(first->closed);
    EXPECT_EQ(state->recipients(), std::vector<QString>{u"Amira"_s});
}

TEST_F(MomentComposerTest, ARecipientLosingItsStandingTakesTheNamesAndTheShareAway) {
    const auto plan = choose({u"Amira"_s, u"Bastien"_s});
    EXPECT_EQ(state->recipients().size(), 2u);
    // The plan calls its watcher directly, so the names are gone without a turn of the event loop.
    // Both go, because the plan is valid as a whole or not at all.
    plan->lapse();
    EXPECT_TRUE(state->recipients().empty());
    state->share(state->generation(), u"Hello"_s);
    turn();
    EXPECT_TRUE(port->published.empty());
    // A new plan replaces it; the old one is closed.
    const auto next = choose({u"Camille"_s});
    EXPECT_TRUE(plan->closed);
    EXPECT_EQ(state->recipients(), std::vector<QString>{u"Camille"_s});
}

TEST_F(MomentComposerTest, AnUncertainPublicationOffersRetryWhichClosesWithTrue) {
    choose({u"Amira"_s});
    // Set before the share, since the port reads it once its wait is over.
    port->uncertainNext = true;
    state->share(state->generation(), u"Hello"_s);
    turn();
    EXPECT_EQ(state->message(), texts.storageUnavailableBody());
    // The item left pending blocks the draft, so the same text cannot be shared again before Retry
    // has settled the first attempt.
    EXPECT_FALSE(state->enabled());
    EXPECT_EQ(state->blockedMessage(), texts.storageUnavailableBody());
    EXPECT_TRUE(state->retryShown());
    EXPECT_TRUE(state->retryEnabled());
    // An uncertain outcome must not close the page, or the user would lose sight of Retry.
    EXPECT_EQ(finished, 0);
    state->reconcile(state->generation());
    turn();
    EXPECT_EQ(port->reconciles, 1);
    // The pending item came from this composer's own share, so settling it counts as publishing
    // and finishes the page.
    EXPECT_TRUE(state->published());
    EXPECT_EQ(finished, 1);
}

TEST_F(MomentComposerTest, AnEarlierComposersPendingPublicationSettledOnlyMakesThePageEditable) {
    // Plants a pending item without any share by this state, as if it had been there before the
    // composer opened.
    port->pendingItemHeld = &port->pendingSlot;
    EXPECT_FALSE(state->enabled());
    EXPECT_TRUE(state->retryShown());
    state->reconcile(state->generation());
    turn();
    // Settling someone else's item says nothing about this draft, so the page stays open and
    // becomes editable.
    EXPECT_FALSE(state->published());
    EXPECT_EQ(finished, 0);
    EXPECT_TRUE(state->enabled());
}

TEST_F(MomentComposerTest, SociableModeSwitchedOffDisablesTheDraftNamingTheMode) {
    port->sociable = false;
    // The port changes silently, so the state has to be told to look again.
    state->dependenciesChanged();
    EXPECT_FALSE(state->enabled());
    EXPECT_EQ(state->blockedMessage(), texts.momentModeRequired(texts.sociableModeTitle()));
    // A refused publication keeps the draft and says so.
    port->sociable = true;
    choose({u"Amira"_s});
    // Answers false without an exception, so no item is left pending: the draft can be shared
    // again, unlike after an uncertain outcome.
    port->publication = SharedResult<bool>::completed(false);
    state->share(state->generation(), u"Hello"_s);
    turn();
    EXPECT_EQ(state->message(), texts.storageUnavailableBody());
    EXPECT_FALSE(state->published());
}

TEST_F(MomentComposerTest, LeavingTheForegroundRetiresTheGestureOfARunningShare) {
    choose({u"Amira"_s});
    port->publication = SharedResult<bool>();
    state->share(state->generation(), u"Hello"_s);
    turn();
    // Leaving happens between the start of the share and its answer, which is the moment when the
    // action can still be retired.
    state->setRouteCurrent(false);
    port->publication.complete(true);
    turn();
    // The action was retired before the claim: nothing was published.
    EXPECT_FALSE(state->published());
    EXPECT_EQ(finished, 0);
    // The user has left the page, so no error is shown for the share that was given up; a refusal
    // in front does show one.
    EXPECT_TRUE(state->message().isEmpty());
}

class MomentComposePageTest : public test::ScreenFixture {
protected:
    ~MomentComposePageTest() override {
        if (controller) test::runTask(controller->dispose());
    }
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 900}) {
        // The old controller is disposed before it is replaced, so its tasks end while it still
        // exists.
        if (controller) test::runTask(controller->dispose());
        controller = std::make_unique<MomentComposerController>(port, texts);
        QQuickItem* shown = load(moduleUrl("Social", "MomentComposePage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        return shown;
    }

    std::shared_ptr<ScriptedComposerPort> port = std::make_shared<ScriptedComposerPort>();
    std::unique_ptr<MomentComposerController> controller;
};

TEST_F(MomentComposePageTest, TheShareButtonWaitsForTextAndRecipients) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_FALSE(item(u"moment-draft-share"_s)->isEnabled());
    // The English wording is spelled out here and below, so a changed text fails the test as well
    // as a wrong state.
    EXPECT_EQ(textOf(u"moment-draft-status"_s), u"Write your moment."_s);
    typeInto(u"moment-draft-text"_s, u"Hello"_s);
    // The status names one missing thing at a time: with text present it moves on to the
    // recipients.
    EXPECT_EQ(textOf(u"moment-draft-status"_s), u"Choose who can see this moment."_s);
    tap(u"moment-draft-audience"_s);
    // The tap has opened the picker, and this completes the result it is waiting on.
    port->picked.complete(std::make_shared<ScriptedPlan>(std::vector<QString>{u"Amira"_s}));
    settleScreen();
    EXPECT_TRUE(shows(u"moment-draft-recipient"_s));
    EXPECT_TRUE(item(u"moment-draft-share"_s)->isEnabled());
    // Created before the tap, because earlier emissions are not counted.
    QSignalSpy done(controller.get(), &MomentComposerController::finished);
    tap(u"moment-draft-share"_s);
    settleScreen();
    EXPECT_EQ(done.count(), 1);
    EXPECT_EQ(port->published, std::vector<std::string>{"Hello"});
}

TEST_F(MomentComposePageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // An unknown locale falls back to English, so the look is still captured.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // The picker result of the look before is already completed, so a new port gives this look
        // an open one and a clean list of texts.
        port = std::make_shared<ScriptedComposerPort>();
        ASSERT_NE(showPage(texts, look.size), nullptr);
        typeInto(u"moment-draft-text"_s, u"Tea by the river at five"_s);
        tap(u"moment-draft-audience"_s);
        port->picked.complete(std::make_shared<ScriptedPlan>(std::vector<QString>{u"Amira"_s, u"Bastien"_s}));
        settleScreen();
        saveScreenshot(u"moment_composer_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
