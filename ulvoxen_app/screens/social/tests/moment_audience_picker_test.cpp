// The moment audience picker over a scripted selection: no candidates,
// nothing chosen, the search (case-insensitive "contains", keeping the
// choice when it matches nothing), a gesture out of the foreground closing
// the selection, a contact blocked while the page is open, and one plan for
// two confirmations; and the page on screen with its screenshots.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <QQuickItem>
#include <QSignalSpy>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/social/moment_audience_picker.h"
#include "ulvoxen_app/screens/social/moment_audience_picker_controller.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"

namespace ulvox {
namespace {

using namespace Qt::StringLiterals;

// A selection as the moments offer one: eligible contacts only, picks
// pruned when a contact stops being eligible, a plan only for current picks.
class ScriptedOffer final : public MomentAudienceOffer {
public:
    // Tests flip eligible on a stored entry while the page is open. A choice looks its entry up
    // again at each check, so the change also reaches choices handed out earlier.
    struct Contact {
        std::string id;
        std::string name;
        bool eligible = true;
    };
    explicit ScriptedOffer(std::vector<Contact> contacts) : contacts(std::move(contacts)) {}

    // Nothing here resets closed, so once close() has run the offer lists nothing, refuses to
    // confirm, and each choice it handed out fails its check.
    bool current() override { return !closed && owner; }
    std::vector<std::shared_ptr<MomentAudienceChoice>> candidates() override {
        std::vector<std::shared_ptr<MomentAudienceChoice>> out;
        if (!current()) return out;
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            // The check holds this and an index instead of a copy of the contact. The offer must
            // therefore outlive its choices, and contacts must keep its order and length while a
            // choice is held; that is why a block is scripted through eligible and not by erasing
            // the entry.
            auto choice = std::make_shared<MomentAudienceChoice>(
                generation, MomentAudience::contact(contacts[i].id), contacts[i].name,
                [this, i] { return current() && contacts[i].eligible; });
            // The choice's own check decides whether it is listed, so listing and pruning follow
            // one rule. It has to run before the move, which empties the local pointer.
            if (choice->current()) out.push_back(std::move(choice));
        }
        return out;
    }
    // Pruning first makes a pick that lost its eligibility read as not selected. Picks are
    // compared by audience and not by pointer, because candidates() builds new choice objects on
    // each call.
    bool selected(const MomentAudience& audience) override {
        prune();
        return std::any_of(picks.begin(), picks.end(), [&](const auto& pick) { return pick->audience() == audience; });
    }
    // Adds or removes by audience, so a second toggle takes the pick out again. The choice's check
    // is not consulted here, so a toggle that the state should have refused would show up as a
    // changed picks.size().
    void toggle(const std::shared_ptr<MomentAudienceChoice>& choice) override {
        const auto found = std::find_if(picks.begin(), picks.end(),
                                        [&](const auto& pick) { return pick->audience() == choice->audience(); });
        if (found != picks.end())
            picks.erase(found);
        else
            picks.push_back(choice);
    }
    // Prunes before testing for emptiness, so picks that have all lapsed count as no pick. The
    // picks stay after a success, and a second call would therefore grant a second plan: stopping
    // that is left to the caller.
    bool confirm() override {
        prune();
        if (!current() || picks.empty()) return false;
        ++plans;
        return true;
    }
    void close() override {
        closed = true;
        picks.clear();
    }
    // Reads a plain flag and notifies nobody, so the state learns of lost focus only by asking.
    bool foreground() override { return focused; }
    void selectionFeedback() override {}

    void prune() {
        std::erase_if(picks, [](const auto& pick) { return !pick->current(); });
    }

    std::vector<Contact> contacts;
    // One token for the whole life of the offer, shared by the choices it builds, so they all
    // carry the same generation.
    std::shared_ptr<const void> generation = std::make_shared<int>(0);
    std::vector<std::shared_ptr<MomentAudienceChoice>> picks;
    bool owner = true;
    bool closed = false;
    bool focused = true;
    int plans = 0;
};

// Keeps the order of the rows, so comparing the result checks the order as well as the membership.
std::vector<std::string> idsOf(const std::vector<MomentAudienceItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.audience.id);
    return ids;
}

class MomentAudiencePickerTest : public test::AsyncTest {
protected:
    // Marks the page as the front route, since most cases start from an enabled picker; the cases
    // that leave the front undo this themselves.
    MomentAudiencePickerTest() { state->setRouteCurrent(true); }

    // Has to stay declared above state: members are initialised in declaration order, and the
    // initialiser of state passes this pointer on.
    std::shared_ptr<ScriptedOffer> offer = std::make_shared<ScriptedOffer>(std::vector<ScriptedOffer::Contact>{
        {"amira-device", "Amira"}, {"bastien-device", "Bastien"}, {"camille-device", "Camille"}});
    int finished = 0;
    // The last callback counts how often the picker reports that it has finished. It captures the
    // fixture, so a test that replaces state keeps using the same counter.
    std::unique_ptr<MomentAudiencePickerState> state = std::make_unique<MomentAudiencePickerState>(
        offer, [] {}, [this] { ++finished; });
};

TEST(MomentAudienceSearchTest, TheSearchIsACaseInsensitiveContainsOverTheTrimmedQuery) {
    const std::vector<MomentAudienceItem> items = {{MomentAudience::contact("amira-device"), u"Amira"_s, false},
                                                   {MomentAudience::contact("bastien-device"), u"Bastien"_s, true},
                                                   {MomentAudience::contact("camille-device"), u"Camille"_s, false}};
    struct Case {
        QString query;
        std::vector<std::string> shown;
    };
    // A query of spaces trims to nothing and shows every row, like an empty one. "AM" finds Amira
    // at its start and Camille at its second letter, which rules out a prefix match, and "  bast "
    // matches only once its outer spaces are gone.
    const Case cases[] = {
        {u""_s, {"amira-device", "bastien-device", "camille-device"}},
        {u"   "_s, {"amira-device", "bastien-device", "camille-device"}},
        {u"AM"_s, {"amira-device", "camille-device"}},
        {u"  bast "_s, {"bastien-device"}},
        {u"tien"_s, {"bastien-device"}},
        {u"zoe"_s, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        // Bastien is marked as selected in the input but is still filtered out by "AM": the choice
        // plays no part in what the search shows.
        EXPECT_EQ(idsOf(visibleAudienceItems(items, c.query)), c.shown);
    }
}

TEST_F(MomentAudiencePickerTest, NothingChosenConfirmsNothingAndOneChoiceGivesOnePlanForTwoPresses) {
    EXPECT_TRUE(state->enabled());
    EXPECT_EQ(idsOf(state->items()), (std::vector<std::string>{"amira-device", "bastien-device", "camille-device"}));
    // With no pick the plan count must stay at zero and the picker must stay open, so that the
    // user can still choose.
    state->confirm();
    EXPECT_EQ(offer->plans, 0);
    EXPECT_FALSE(state->done());

    state->toggle(MomentAudience::contact("bastien-device"));
    const auto rows = state->items();
    // Rows follow the order of the contacts, so index 1 is Bastien and index 0 is Amira.
    EXPECT_TRUE(rows[1].selected);
    EXPECT_FALSE(rows[0].selected);
    state->confirm();
    // The scripted offer would grant this second request, as its pick is still there. A count of
    // one therefore shows that the state itself stops after the first plan.
    state->confirm();
    EXPECT_EQ(offer->plans, 1);
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(state->done());
    // Done: nothing more is toggled.
    state->toggle(MomentAudience::contact("amira-device"));
    // Had the toggle reached the offer, Amira would have joined Bastien and the size would be 2.
    EXPECT_EQ(offer->picks.size(), 1u);
}

TEST_F(MomentAudiencePickerTest, NoCandidatesListsNothingAndConfirmsNothing) {
    // Emptied before the rows are first read, so no listed choice refers to a removed entry.
    offer->contacts.clear();
    EXPECT_TRUE(state->items().empty());
    // An empty list is not a closed selection: the picker stays enabled and simply has nothing to
    // offer.
    EXPECT_TRUE(state->enabled());
    state->toggle(MomentAudience::contact("amira-device"));
    state->confirm();
    EXPECT_EQ(offer->plans, 0);
}

TEST_F(MomentAudiencePickerTest, AGestureOutOfTheForegroundClosesTheSelectionForGood) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas in the table capture nothing;
        // each gets the state and the offer it acts on as arguments.
        void (*leave)(MomentAudiencePickerState&, ScriptedOffer&);
    };
    // The first two cases go through the state's setters. The third changes only the offer's flag,
    // so it passes only if the state asks foreground() itself.
    const Case cases[] = {
        {"the app in the background", [](MomentAudiencePickerState& s, ScriptedOffer&) { s.setResumed(false); }},
        {"another page above", [](MomentAudiencePickerState& s, ScriptedOffer&) { s.setRouteCurrent(false); }},
        {"the window without focus", [](MomentAudiencePickerState&, ScriptedOffer& o) { o.focused = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closing is permanent, so each case needs its own offer, and a new state too, since the
        // previous one holds the previous offer.
        offer = std::make_shared<ScriptedOffer>(std::vector<ScriptedOffer::Contact>{{"amira-device", "Amira"}});
        state = std::make_unique<MomentAudiencePickerState>(
            offer, [] {}, [this] { ++finished; });
        state->setRouteCurrent(true);
        state->items();
        state->toggle(MomentAudience::contact("amira-device"));
        // Makes sure that a pick exists before leaving. Without it the later check for zero plans
        // would also pass for an empty selection and prove nothing.
        ASSERT_EQ(offer->picks.size(), 1u);
        c.leave(*state, *offer);
        // Asked while the page is still out of front, so the state meets the lost foreground
        // before the flags are restored below.
        EXPECT_FALSE(state->enabled());
        state->confirm();
        EXPECT_TRUE(offer->closed);
        EXPECT_EQ(offer->plans, 0);
        // Back in front: the list stays empty.
        state->setResumed(true);
        // All the front conditions are restored whichever one the case changed, so what still
        // keeps the list empty is the closed offer.
        state->setRouteCurrent(true);
        offer->focused = true;
        EXPECT_TRUE(state->items().empty());
        EXPECT_FALSE(state->enabled());
    }
}

TEST_F(MomentAudiencePickerTest, AContactBlockedWhileOpenLeavesTheListAndThePicks) {
    state->items();
    state->toggle(MomentAudience::contact("amira-device"));
    state->toggle(MomentAudience::contact("camille-device"));
    // Index 0 is Amira. Her entry stays in place with the flag off, so the index held by Camille's
    // choice still points at Camille.
    offer->contacts[0].eligible = false;
    // The scripted offer sends no signal of its own, so the test reports the change to the state.
    state->selectionChanged();
    const auto rows = state->items();
    EXPECT_EQ(idsOf(rows), (std::vector<std::string>{"bastien-device", "camille-device"}));
    // With Amira gone the rows are Bastien at 0 and Camille at 1, so this checks that Camille's
    // pick survived.
    EXPECT_TRUE(rows[1].selected);
    // A toggle of the blocked contact from an older listing does nothing.
    state->toggle(MomentAudience::contact("amira-device"));
    EXPECT_EQ(offer->picks.size(), 1u);
    state->confirm();
    // Losing one pick does not spoil the rest: Camille alone is enough for a plan.
    EXPECT_EQ(offer->plans, 1);
}

class MomentAudiencePickerPageTest : public test::ScreenFixture {
protected:
    // Builds the controller from the current offer and hands it to the page as a property. A test
    // that wants other contacts has to change or replace the offer before calling this.
    QQuickItem* showPage(const AppLocalizations& texts, QSize size = {480, 900}) {
        controller = std::make_unique<MomentAudiencePickerController>(offer, texts);
        QQuickItem* shown = load(moduleUrl("Social", "MomentAudiencePickerPage.qml"), size,
                                 {{u"controller"_s, QVariant::fromValue<QObject*>(controller.get())}});
        settleScreen();
        return shown;
    }

    std::shared_ptr<ScriptedOffer> offer = std::make_shared<ScriptedOffer>(
        std::vector<ScriptedOffer::Contact>{{"amira-device", "Amira"}, {"bastien-device", "Bastien"}});
    std::unique_ptr<MomentAudiencePickerController> controller;
};

TEST_F(MomentAudiencePickerPageTest, ASearchMatchingNothingKeepsTheChoiceAndConfirmStaysUsable) {
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    // Nothing is picked yet, so the button starts disabled; the same button is read again after
    // the tap and after the search.
    EXPECT_FALSE(item(u"moment-audience-confirm"_s)->isEnabled());
    EXPECT_EQ(textOf(u"moment-audience-notice"_s), AppLocalizations::forLocaleName(u"en").momentLifetimeNotice());
    tap(u"moment-audience-check-amira-device"_s);
    settleScreen();
    EXPECT_TRUE(item(u"moment-audience-confirm"_s)->isEnabled());
    tap(u"moment-audience-search"_s);
    settleScreen();
    // Neither name contains "zz", so the search hides both rows, including the one just chosen.
    typeInto(u"moment-audience-query"_s, u"zz"_s);
    EXPECT_FALSE(shows(u"moment-audience-row-amira-device"_s));
    EXPECT_TRUE(shows(u"moment-audience-confirm"_s));
    // Usable although the chosen row is hidden: the button follows the picks and not the visible
    // rows.
    EXPECT_TRUE(item(u"moment-audience-confirm"_s)->isEnabled());
    // A spy counts only what is emitted after it is made, so it has to exist before the tap on
    // confirm.
    QSignalSpy confirmed(controller.get(), &MomentAudiencePickerController::confirmed);
    saveScreenshot(u"moment_audience_picker_search"_s);
    tap(u"moment-audience-confirm"_s);
    settleScreen();
    EXPECT_EQ(confirmed.count(), 1);
    EXPECT_EQ(offer->plans, 1);
}

TEST_F(MomentAudiencePickerPageTest, WithoutContactsTheNoticeSaysSo) {
    offer->contacts.clear();
    ASSERT_NE(showPage(AppLocalizations::forLocaleName(u"en")), nullptr);
    // The same text item shows the lifetime notice when there are contacts and this one when there
    // are none.
    EXPECT_EQ(textOf(u"moment-audience-notice"_s), AppLocalizations::forLocaleName(u"en").arrivalNoRecipients());
    EXPECT_FALSE(item(u"moment-audience-confirm"_s)->isEnabled());
}

TEST_F(MomentAudiencePickerPageTest, Screenshot) {
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // Called on the spot so that texts can be const. A look whose locale cannot be parsed or
        // looked up falls back to English instead of ending the test.
        const AppLocalizations texts = [&look] {
            try {
                return lookupAppLocalizations(LocaleCode::parse(QString::fromLatin1(look.locale)));
            } catch (const std::exception&) {
                return AppLocalizations::forLocaleName(u"en");
            }
        }();
        // A reused offer would still hold Bastien from the look before, and the tap below would
        // then remove the pick instead of adding it.
        offer = std::make_shared<ScriptedOffer>(
            std::vector<ScriptedOffer::Contact>{{"amira-device", "Amira"}, {"bastien-device", "Bastien"}});
        ASSERT_NE(showPage(texts, look.size), nullptr);
        tap(u"moment-audience-check-bastien-device"_s);
        settleScreen();
        // The look's name is part of the file name, so each look is saved under its own name.
        saveScreenshot(u"moment_audience_picker_"_s + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
