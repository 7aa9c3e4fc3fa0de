// The moment people page over a scripted runtime: sociable mode without an
// age band, a failed start, the composer's outcome, a pending withdrawal and
// its retry, taps from an older build or a page no longer in front, a person
// who stopped passing the checks, and a renewed selection after a policy
// change; and the page on screen with its screenshots.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QQuickItem>

#include "test_support/async_test.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/moment_people.h"
#include "ulvoxen_app/screens/social/moment_people_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// Two values are enough to make a person; the flag then starts as passing the checks.
struct ScriptedPerson {
    std::string id;
    std::string name;
    // Shared by pointer, so copies of the person and the choices built from it see one flag, and a
    // test can revoke someone after the list was built.
    std::shared_ptr<bool> live = std::make_shared<bool>(true);
};

// Scripts what the page asks of the runtime. Flags answer at once, while three shared results
// decide when the start, the composer and the retry end and how.
class ScriptedPeoplePort final : public MomentPeoplePort {
public:
    bool account() override { return owned; }
    bool foreground() override { return focused; }
    bool band() override { return sociable; }
    bool runtimeBusy() override { return running; }
    std::optional<MomentPendingKind> pending() override { return pendingKind; }
    // Waits on a copy of the result; if a test fails that result, the exception leaves through
    // this task and reaches the page as a failed start.
    QCoro::Task<void> ready() override {
        const auto waiting = readiness;
        co_await waiting;
    }
    // Covers the selection as a whole, whereas a person's own flag covers only that person.
    bool contactsCurrent() override { return selectionLive; }
    std::vector<std::shared_ptr<MomentAudienceChoice>> candidates() override {
        std::vector<std::shared_ptr<MomentAudienceChoice>> out;
        if (!selectionLive) return out;
        for (const auto& person : people) {
            // Captures the shared flag and not the person, so a choice stays usable when people is
            // replaced. Someone whose flag is off is still returned here; leaving them out is up
            // to whoever checks the choice.
            out.push_back(std::make_shared<MomentAudienceChoice>(
                generationToken, MomentAudience{MomentAudience::kContact, person.id, std::nullopt}, person.name,
                [live = person.live] { return *live; }));
        }
        return out;
    }
    void renewContacts() override {
        ++renewals;
        selectionLive = true;
    }
    QCoro::Task<bool> compose() override {
        ++composers;
        const auto waiting = composed;
        co_return co_await waiting;
    }
    // The order matters: it waits, then throws if told to, and only then claims. The pending kind
    // is cleared only by an action that is still valid, so a failed or retired retry leaves the
    // withdrawal pending.
    QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) override {
        ++reconciles;
        const auto waiting = reconciliation;
        const bool answer = co_await waiting;
        if (reconcileFails) throw StateError("storage");
        if (action->claim()) pendingKind.reset();
        co_return answer;
    }
    // Joins both arguments, as in "b2|Bastien", so one comparison covers the id and the name.
    void openContact(const QString& peerId, const QString& name) override { opened.push_back(peerId + u"|"_s + name); }
    bool messageAreaMounted() override { return messageArea; }
    void showSaved() override { ++saved; }

    bool owned = true;
    bool focused = true;
    bool sociable = true;
    bool running = false;
    bool selectionLive = true;
    bool messageArea = true;
    bool reconcileFails = false;
    std::optional<MomentPendingKind> pendingKind;
    std::vector<ScriptedPerson> people;
    std::shared_ptr<const void> generationToken = std::make_shared<int>(0);
    SharedResult<void> readiness = SharedResult<void>::completed();
    // Starts open, so a composer stays open until the test decides its outcome; the start and the
    // retry succeed at once by default.
    SharedResult<bool> composed;
    SharedResult<bool> reconciliation = SharedResult<bool>::completed(true);
    int renewals = 0;
    int composers = 0;
    int reconciles = 0;
    int saved = 0;
    std::vector<QString> opened;
};

class MomentPeopleTest : public test::AsyncTest {
protected:
    MomentPeopleTest() { port->people = {{"a1", "Amira"}, {"b2", "Bastien"}}; }
    // The state may be missing, either because open() was not called or because a test already
    // disposed and reset it.
    ~MomentPeopleTest() override {
        if (state) test::runTask(state->dispose());
    }
    // Kept out of the constructor so that a test can script the port first; what start() finds
    // there decides the first build.
    void open() {
        state = std::make_shared<MomentPeopleState>(port, texts, [] {});
        state->setRouteCurrent(true);
        state->start();
        turn();
    }
    void turn() {
        for (int i = 0; i < 6; ++i) QCoreApplication::processEvents();
    }
    // Reads the list through people(), the way the page does, so it returns only those the state
    // is willing to show.
    std::vector<QString> names() {
        std::vector<QString> out;
        for (const auto& person : state->people()) out.push_back(person.name);
        return out;
    }

    AppLocalizations texts = AppLocalizations::forLocaleName(u"en");
    std::shared_ptr<ScriptedPeoplePort> port = std::make_shared<ScriptedPeoplePort>();
    std::shared_ptr<MomentPeopleState> state;
};

TEST_F(MomentPeopleTest, WithoutAnAgeBandNoOneIsListedAndComposingIsOff) {
    port->sociable = false;
    open();
    // The contacts are there and current in the port, so the empty list comes from the missing
    // band alone.
    EXPECT_FALSE(state->available());
    EXPECT_TRUE(state->people().empty());
    EXPECT_FALSE(state->composeEnabled());
    port->sociable = true;
    // Nothing reports the changed flag by itself; this call makes the state read the port again.
    state->policyChanged();
    EXPECT_EQ(names(), (std::vector<QString>{u"Amira"_s, u"Bastien"_s}));
    EXPECT_TRUE(state->composeEnabled());
}

TEST_F(MomentPeopleTest, AFailedStartSaysSoAndStillListsThePeople) {
    // Replaced before open(), because ready() copies the result when it is called.
    port->readiness = SharedResult<void>();
    open();
    EXPECT_TRUE(state->loading());
    EXPECT_FALSE(state->composeEnabled());
    // Ends the wait with an exception, so loading has to end on the failure path too.
    port->readiness.fail(std::make_exception_ptr(StateError("storage")));
    turn();
    EXPECT_FALSE(state->loading());
    EXPECT_EQ(state->message(), texts.storageUnavailableBody());
    // The list does not depend on the start having succeeded, so an error message and both people
    // appear together.
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(MomentPeopleTest, OnlyAPublishedMomentShowsSavedAndOnlyWhileTheAccountAndMessageAreaHold) {
    // The two "after" flags are applied while the composer is open, so a page that checked them
    // only when opening it would fail.
    struct Case {
        const char* name;
        bool published;
        bool ownedAfter;
        bool areaAfter;
        int saved;
    };
    // Only the first row saves. The second has the right surroundings but no publication; the last
    // two were published but lose the account or the message area before the answer arrives.
    const Case cases[] = {
        {"published", true, true, true, 1},
        {"cancelled", false, true, true, 0},
        {"published after the account changed", true, false, true, 0},
        {"published with the message area gone", true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        port = std::make_shared<ScriptedPeoplePort>();
        port->composed = SharedResult<bool>();
        open();
        state->compose(state->generation());
        // A second press while the composer is open opens no other.
        state->compose(state->generation());
        turn();
        EXPECT_EQ(port->composers, 1);
        // Changed between the press and the result, without telling the state.
        port->owned = c.ownedAfter;
        port->messageArea = c.areaAfter;
        port->composed.complete(c.published);
        turn();
        EXPECT_EQ(port->saved, c.saved);
        // Each round opens a new state, so the old one is disposed here; the reset then keeps the
        // destructor from disposing it a second time.
        test::runTask(state->dispose());
        state.reset();
    }
}

TEST_F(MomentPeopleTest, APendingWithdrawalTurnsComposingOffUntilItsRetrySettlesIt) {
    // Set before open(), so the page starts with the withdrawal already pending.
    port->pendingKind = MomentPendingKind::withdrawal;
    open();
    EXPECT_TRUE(state->withdrawalPending());
    EXPECT_FALSE(state->composeEnabled());
    EXPECT_TRUE(state->recoverEnabled());
    state->compose(state->generation());
    turn();
    // A press that arrives despite the disabled button must not reach the port either.
    EXPECT_EQ(port->composers, 0);
    // A failed retry says so and keeps the retry.
    port->reconcileFails = true;
    state->recover(state->generation());
    turn();
    EXPECT_EQ(state->message(), texts.storageUnavailableBody());
    EXPECT_TRUE(state->recoverEnabled());
    port->reconcileFails = false;
    // An open result keeps the next retry running, so a further press can be tried in the
    // meantime.
    port->reconciliation = SharedResult<bool>();
    state->recover(state->generation());
    turn();
    // One at a time.
    EXPECT_FALSE(state->recoverEnabled());
    state->recover(state->generation());
    port->reconciliation.complete(true);
    turn();
    // One failed retry and one successful one; the press made while the second was running is not
    // counted.
    EXPECT_EQ(port->reconciles, 2);
    // A successful retry also removes the error left by the failed one.
    EXPECT_TRUE(state->message().isEmpty());
    EXPECT_FALSE(state->withdrawalPending());
    EXPECT_TRUE(state->composeEnabled());
}

TEST_F(MomentPeopleTest, ARetryThatEndsAfterThePageLeftTheFrontChangesNothing) {
    port->pendingKind = MomentPendingKind::withdrawal;
    // With both set, the retry throws, but only after the test lets it continue, by which time the
    // page has left the front.
    port->reconcileFails = true;
    port->reconciliation = SharedResult<bool>();
    open();
    state->recover(state->generation());
    turn();
    state->setResumed(false);
    // The value does not matter, as the port throws before it could return it.
    port->reconciliation.complete(false);
    turn();
    state->setResumed(true);
    // Back in front there is no message, so the late failure was dropped and not kept for later.
    // The withdrawal still stands because the throw comes before the claim.
    EXPECT_TRUE(state->message().isEmpty());
    EXPECT_TRUE(state->withdrawalPending());
}

TEST_F(MomentPeopleTest, APublicationInDoubtTurnsComposeIntoRetryWhichStillOpensTheComposer) {
    port->pendingKind = MomentPendingKind::publication;
    open();
    // A pending publication keeps the compose button usable, unlike a pending withdrawal: settling
    // it is the composer's work, so the page's own retry stays off.
    EXPECT_TRUE(state->composeRetries());
    EXPECT_TRUE(state->publicationPending());
    EXPECT_TRUE(state->composeEnabled());
    EXPECT_FALSE(state->recoverEnabled());
    state->compose(state->generation());
    turn();
    EXPECT_EQ(port->composers, 1);
    // Lets the open composer return before the fixture disposes the state.
    port->composed.complete(false);
    turn();
}

TEST_F(MomentPeopleTest, ATapCountsOnlyFromTheCurrentBuildInFrontAndForAPersonStillCurrent) {
    open();
    ASSERT_EQ(names().size(), 2u);
    // Keeps the number of the build on screen, so that later taps can pretend to come from that
    // older build.
    const std::uint64_t built = state->generation();
    // Out of the foreground: refused, and the page retires its controls.
    port->focused = false;
    state->openPerson(built, u"a1"_s);
    port->focused = true;
    // The refused tap alone moved the generation on; no setter was called.
    EXPECT_NE(state->generation(), built);
    // Focus is back, so what refuses this tap and the compose press is the outdated build number.
    state->openPerson(built, u"a1"_s);
    state->compose(built);
    turn();
    EXPECT_TRUE(port->opened.empty());
    EXPECT_EQ(port->composers, 0);
    // Rebuilt: the tap opens the person by the choice it was built from.
    names();
    *port->people[0].live = false;
    // All three taps carry the current build. Amira was listed but her flag is now off, "zz" is
    // not in the list, and only Bastien passes.
    state->openPerson(state->generation(), u"a1"_s);
    state->openPerson(state->generation(), u"zz"_s);
    state->openPerson(state->generation(), u"b2"_s);
    EXPECT_EQ(port->opened, std::vector<QString>{u"b2|Bastien"_s});
}

TEST_F(MomentPeopleTest, APolicyChangeRenewsARetiredSelectionOnlyWhileTheModeReportsABand) {
    open();
    // Retires the whole selection, so the port has no candidates until it is renewed.
    port->selectionLive = false;
    port->sociable = false;
    state->policyChanged();
    // Without a band there is nobody to list, so the retired selection is left alone for now.
    EXPECT_EQ(port->renewals, 0);
    EXPECT_TRUE(state->people().empty());
    port->sociable = true;
    state->policyChanged();
    // With the band back, the same call renews the selection once, and both people return.
    EXPECT_EQ(port->renewals, 1);
    EXPECT_EQ(names().size(), 2u);
    // A selection still current is kept.
    state->policyChanged();
    EXPECT_EQ(port->renewals, 1);
}

class MomentPeoplePageTest : public test::ScreenFixture {
protected:
    ~MomentPeoplePageTest() override {
        if (controller) test::runTask(controller->dispose());
    }
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 900}) {
        // Ends the previous controller's tasks before the new one takes its place.
        if (controller) test::runTask(controller->dispose());
        controller = std::make_unique<MomentPeopleController>(port, texts);
        QQuickItem* shown = load(moduleUrl("Social", "MomentPeoplePage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        return shown;
    }

    std::shared_ptr<ScriptedPeoplePort> port = std::make_shared<ScriptedPeoplePort>();
    std::unique_ptr<MomentPeopleController> controller;
};

TEST_F(MomentPeoplePageTest, ThePeopleAreRowsThatOpenAndComposeOpensTheComposer) {
    // Set before the page is shown, since the default port has nobody.
    port->people = {{"a1", "Amira"}, {"b2", "Bastien"}};
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    EXPECT_TRUE(shows(u"moments-person-a1"_s));
    EXPECT_TRUE(shows(u"moments-person-b2"_s));
    EXPECT_FALSE(shows(u"moments-empty"_s));
    EXPECT_FALSE(shows(u"moments-mode-required"_s));
    EXPECT_EQ(textOf(u"moments-contacts"_s), u"My contacts"_s);
    EXPECT_EQ(textOf(u"moments-lifetime"_s), u"Private · 24 hours"_s);
    tap(u"moments-person-b2"_s);
    // The tap reaches the port directly, whereas the composer below runs as a task and needs the
    // screen to settle first.
    EXPECT_EQ(port->opened, std::vector<QString>{u"b2|Bastien"_s});
    tap(u"moments-compose"_s);
    settleScreen();
    EXPECT_EQ(port->composers, 1);
    port->composed.complete(true);
    settleScreen();
    // The composer answered that it published while the account and the message area still held,
    // so the saved note is shown once.
    EXPECT_EQ(port->saved, 1);
}

TEST_F(MomentPeoplePageTest, TheTextsForNoContactsNoBandAndAPendingWithdrawal) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    // The page opens on a port without people, and the band is on, so this text means no contacts
    // and not a disabled mode.
    EXPECT_EQ(textOf(u"moments-empty"_s), u"No saved contacts yet"_s);
    EXPECT_FALSE(shows(u"moments-retry"_s));
    port->sociable = false;
    port->pendingKind = MomentPendingKind::withdrawal;
    // Goes to the state behind the controller, because the port's changed flags are not announced.
    controller->state().policyChanged();
    settleScreen();
    // The list is still empty, but the text about the mode takes the place of the one about
    // contacts.
    EXPECT_FALSE(shows(u"moments-empty"_s));
    EXPECT_EQ(textOf(u"moments-mode-required"_s), u"Turn on Sociable mode in Settings to share a moment."_s);
    EXPECT_FALSE(item(u"moments-compose"_s)->isEnabled());
    // Retry shows although the mode is off: a withdrawal already begun can still be settled
    // without a band.
    EXPECT_TRUE(shows(u"moments-retry"_s));
    EXPECT_EQ(textOf(u"moments-pending"_s), AppLocalizations::forLocaleName(u"en").storageUnavailableBody());
    saveScreenshot(u"moment_people_mode_off_withdrawal_pending"_s);
}

TEST_F(MomentPeoplePageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // Falls back to English when the look's locale is not accepted.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // A new port per look, so nothing recorded or left open by the look before carries over.
        port = std::make_shared<ScriptedPeoplePort>();
        port->people = {{"a1", "Amira"}, {"b2", "Bastien"}, {"c3", "Camille"}};
        ASSERT_NE(showPage(texts, look.size), nullptr);
        saveScreenshot(u"moment_people_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
