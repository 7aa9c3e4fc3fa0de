// The group creation form on its ports: the validation table (blank name,
// no contact, 15 and a 16th), restricted contacts for a gathering, what is
// sent (trimmed name, only contacts still offered), a gathering stored
// after its form was left, the generic notice on failure, and the page.
#include "ulvoxen_app/screens/groups/create_group_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QColor>
#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/groups/tests/groups_test_records.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/kit/interface_font.h"

namespace ulvox {
namespace {

// Drives CreateGroupController through ports backed by an in-memory CreationWorld, first directly
// and then through its QML page. A call to either creation port is recorded as a Created entry,
// then waits on the world's gate, which a test can leave complete, hold open or fail. Tests
// therefore compare what was sent (created) with what followed (opened and errors). Changes to the
// world after a form exists reach it through the ports, since these read the world at each call.
struct Created {
    std::string name;
    std::vector<std::string> members;
    bool gathering = false;
    bool open = false;
};

// Takes its arguments by value because a coroutine can outlive the call that started it. A failed
// gate throws at the co_await, so the failure becomes that of the returned task and no group is
// produced.
QCoro::Task<std::shared_ptr<const PrivateGroup>> answer(SharedResult<void> gate, std::string id) {
    co_await gate;
    co_return test::testGroup(id, "G", test::GroupState::accepted);
}

std::vector<std::string> idsOf(const std::vector<PeerProfile>& members) {
    std::vector<std::string> ids;
    for (const PeerProfile& member : members) ids.push_back(member.id);
    return ids;
}

// Stands in for everything the form reaches outside itself. The ports capture this world's
// address, so it must stay in place and outlive each form built on it.
struct CreationWorld {
    std::vector<PeerProfile> contacts;
    bool restricted = false;
    std::set<std::string> authorized;
    std::vector<Created> created;
    // Complete by default, so creation succeeds without further steps. The ports copy the gate
    // when they are called, so a test has to replace it before create().
    SharedResult<void> gate = SharedResult<void>::completed();
    // Whether the form is still the one on screen; setting it to false plays the user leaving.
    bool current = true;
    std::vector<std::string> opened;
    int errors = 0;

    explicit CreationWorld(int count = 3) {
        for (int i = 0; i < count; ++i) {
            PeerProfile contact;
            contact.id = "c" + std::to_string(i);
            contact.name = "Contact " + std::to_string(i);
            contacts.push_back(contact);
        }
    }

    CreateGroupPorts ports() {
        CreateGroupPorts p;
        // Returns the present list on each call, so removing a contact later changes what the form
        // is offered.
        p.contacts = [this] { return contacts; };
        p.restricted = [this] { return restricted; };
        p.authorized = [this](const std::string& id) { return authorized.count(id) != 0; };
        p.createGroup = [this](std::string name, std::vector<PeerProfile> members) {
            // Recorded before the gate is awaited, so created counts attempts, including ones that
            // later fail or are still waiting.
            created.push_back({name, idsOf(members), false, false});
            return answer(gate, "fixed-1");
        };
        p.createGathering = [this](std::string name, std::vector<PeerProfile> members, CreateGroupPorts::Check, bool open) {
            created.push_back({name, idsOf(members), true, open});
            return answer(gate, "gathering-1");
        };
        // Each capture gets its own latch: once a check has seen current as false, it keeps
        // answering false even if current turns true again. The flag is shared so that copies of
        // the check agree.
        p.capture = [this] {
            auto failed = std::make_shared<bool>(false);
            return CreateGroupPorts::Check([this, failed] {
                if (!current) *failed = true;
                return !*failed;
            });
        };
        p.openChat = [this](std::string id) { opened.push_back(id); };
        p.showError = [this] { ++errors; };
        return p;
    }
};

class CreateGroupTest : public test::ScreenFixture {
protected:
    // Pages bind their controllers until the fixture drops the window, so
    // both outlive the test's body; a world outlives its forms.
    std::vector<std::unique_ptr<CreationWorld>> worlds;
    // Declared after worlds, so members are destroyed in the order forms first, worlds second, and
    // no form is left with ports into a dead world.
    std::vector<std::unique_ptr<CreateGroupController>> forms;

    // Each world is held by pointer, so the returned reference and the address in its ports stay
    // valid when the vector grows.
    CreationWorld& makeWorld(int contacts = 3) { return *worlds.emplace_back(std::make_unique<CreationWorld>(contacts)); }
    CreateGroupController& makeForm(bool gathering, CreationWorld& world,
                                    const AppLocalizations& texts = test::englishTexts()) {
        return *forms.emplace_back(std::make_unique<CreateGroupController>(gathering, world.ports(), texts));
    }
    // The group and the gathering forms in the look, with the texts of its language.
    void shootPages(const ScreenshotLook& look) {
        applyLook(look);
        CreationWorld& world = makeWorld();
        const AppLocalizations texts = AppLocalizations::forLocaleName(QString::fromLatin1(look.locale));
        CreateGroupController& fixed = makeForm(false, world, texts);
        fixed.setName(QStringLiteral("Family"));
        fixed.toggle(QStringLiteral("c1"));
        loadForm(fixed, look.size);
        saveScreenshot(QStringLiteral("groups_create_") + QString::fromLatin1(look.name));
        loadForm(makeForm(true, world, texts), look.size);
        saveScreenshot(QStringLiteral("groups_gathering_") + QString::fromLatin1(look.name));
    }
    void loadForm(CreateGroupController& form, QSize size = {480, 800}) {
        load(moduleUrl("Groups", "CreateGroupPage.qml"), size,
             {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&form)}});
    }
};

// Each case toggles the first contacts in order, then calls create() whether or not submitting is
// enabled, so the controller itself has to refuse an invalid form, not just the button.
TEST_F(CreateGroupTest, AFixedGroupNeedsANameAndOneToFifteenContacts) {
    struct Case {
        const char* name;
        QString typed;
        int chosen;
        bool enabled;
    };
    const std::vector<Case> cases = {
        {"blank name", QStringLiteral("   "), 1, false},
        {"no contact", QStringLiteral("Family"), 0, false},
        {"one contact", QStringLiteral("Family"), 1, true},
        {"fifteen contacts", QStringLiteral("Family"), 15, true},
        {"a sixteenth is refused", QStringLiteral("Family"), 16, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sixteen contacts, c0 to c15, so that the last case has a sixteenth to toggle.
        CreationWorld world(16);
        CreateGroupController form(false, world.ports(), test::englishTexts());
        form.setName(c.typed);
        for (int i = 0; i < c.chosen; ++i) form.toggle(QString::fromStdString(world.contacts[static_cast<std::size_t>(i)].id));
        EXPECT_EQ(form.submitEnabled(), c.enabled);
        // With 16 toggles the last, c15, is ignored: min(16, 15) leaves 15 selected, and the form
        // remains valid.
        EXPECT_EQ(form.selected().size(), static_cast<std::size_t>(std::min(c.chosen, 15)));
        if (c.chosen >= 15) {
            // Unticked rows rest; ticked ones can still be unticked.
            const QVariantList rows = form.candidateRows();
            EXPECT_FALSE(rows.at(15).toMap().value(QStringLiteral("enabled")).toBool());
            EXPECT_TRUE(rows.at(0).toMap().value(QStringLiteral("enabled")).toBool());
        }
        form.create();
        settle();
        EXPECT_EQ(world.created.size(), c.enabled ? 1U : 0U);
        if (c.enabled) {
            EXPECT_EQ(world.created[0].members.size(), static_cast<std::size_t>(std::min(c.chosen, 15)));
            EXPECT_EQ(world.opened, std::vector<std::string>{"fixed-1"});
        }
    }
}

// The selection and the sent members are allowed to differ: a contact that disappears stays
// selected, and is filtered out when the group is created.
TEST_F(CreateGroupTest, SendsTheTrimmedNameAndOnlyContactsStillOffered) {
    CreationWorld world;
    CreateGroupController form(false, world.ports(), test::englishTexts());
    form.setName(QStringLiteral("  Family  "));
    form.toggle(QStringLiteral("c0"));
    form.toggle(QStringLiteral("c2"));
    // Removes c0, the first contact. After the refresh the selection still holds two ids, but only
    // c2 is sent.
    world.contacts.erase(world.contacts.begin());
    form.refresh();
    EXPECT_EQ(form.selected().size(), 2U);
    form.create();
    settle();
    ASSERT_EQ(world.created.size(), 1U);
    EXPECT_EQ(world.created[0].name, "Family");
    EXPECT_EQ(world.created[0].members, std::vector<std::string>{"c2"});
}

// Restriction overrides the user's choice of an open gathering and narrows the candidates to the
// authorized set, here c1 alone of three contacts.
TEST_F(CreateGroupTest, RestrictedContactsCloseTheGatheringAndOfferOnlyAuthorizedContacts) {
    CreationWorld world;
    world.restricted = true;
    world.authorized = {"c1"};
    CreateGroupController form(true, world.ports(), test::englishTexts());
    EXPECT_TRUE(form.effectivelyClosed());
    form.setClosed(false);
    EXPECT_TRUE(form.effectivelyClosed());
    EXPECT_TRUE(form.membersRequired());
    ASSERT_EQ(form.candidateRows().size(), 1);
    EXPECT_EQ(form.candidateRows()[0].toMap().value(QStringLiteral("id")).toString(), QStringLiteral("c1"));
    // c0 exists but is not offered, so toggling it must not select it.
    form.toggle(QStringLiteral("c0"));
    EXPECT_TRUE(form.selected().empty());
    // The hint names one missing thing at a time, the name before the invitation, and is empty
    // once both are given.
    EXPECT_EQ(form.hint(), test::englishTexts().gatheringNameRequired());
    form.setName(QStringLiteral("Picnic"));
    EXPECT_EQ(form.hint(), test::englishTexts().gatheringInviteRequired());
    form.toggle(QStringLiteral("c1"));
    EXPECT_EQ(form.hint(), QString());
    form.create();
    settle();
    ASSERT_EQ(world.created.size(), 1U);
    EXPECT_TRUE(world.created[0].gathering);
    EXPECT_FALSE(world.created[0].open);
    EXPECT_EQ(world.created[0].members, std::vector<std::string>{"c1"});
}

// An open gathering invites nobody, so no candidates are listed and a name is enough to submit.
TEST_F(CreateGroupTest, AnOpenGatheringNeedsOnlyANameAndOneLeftIsKeptUnopened) {
    CreationWorld world;
    CreateGroupController form(true, world.ports(), test::englishTexts());
    EXPECT_FALSE(form.membersRequired());
    EXPECT_TRUE(form.candidateRows().isEmpty());
    form.setName(QStringLiteral("Picnic"));
    EXPECT_TRUE(form.submitEnabled());
    // A fresh, uncompleted result holds the creation in progress, which makes the state between
    // create() and its answer observable.
    world.gate = SharedResult<void>();
    form.create();
    EXPECT_TRUE(form.creating());
    // A second create() and a rename during creation are both ignored: one entry is recorded
    // below, and the name stays "Picnic".
    form.create();
    form.setName(QStringLiteral("Other"));
    EXPECT_EQ(form.name(), QStringLiteral("Picnic"));
    // The form is left while the gathering is stored.
    world.current = false;
    // Completed only after current became false, so the creation succeeds for a form already left:
    // nothing is opened, no error is shown, and creating() still returns to false.
    world.gate.complete();
    settle();
    ASSERT_EQ(world.created.size(), 1U);
    EXPECT_TRUE(world.created[0].open);
    EXPECT_TRUE(world.created[0].members.empty());
    EXPECT_TRUE(world.opened.empty());
    EXPECT_EQ(world.errors, 0);
    EXPECT_FALSE(form.creating());
}

// The request is recorded and then fails through the gate. The name and selection survive and
// submitting is enabled again, so the user can retry without retyping.
TEST_F(CreateGroupTest, AFailureShowsTheGenericNoticeAndKeepsTheInputs) {
    CreationWorld world;
    world.gate = SharedResult<void>::failed(StateError("Group limit reached"));
    CreateGroupController form(false, world.ports(), test::englishTexts());
    form.setName(QStringLiteral("Family"));
    form.toggle(QStringLiteral("c0"));
    form.create();
    settle();
    EXPECT_EQ(world.errors, 1);
    EXPECT_TRUE(world.opened.empty());
    EXPECT_EQ(form.name(), QStringLiteral("Family"));
    EXPECT_EQ(form.selected().size(), 1U);
    EXPECT_TRUE(form.submitEnabled());
}

// Goes through the page's own controls rather than the controller, so it also covers the bindings
// from text field, member row and button to the form.
TEST_F(CreateGroupTest, ThePageCreatesAFixedGroupWithEveryControlNamed) {
    CreationWorld& world = makeWorld();
    CreateGroupController& form = makeForm(false, world);
    loadForm(form);
    EXPECT_FALSE(item(QStringLiteral("groupCreateSubmit"))->isEnabled());
    EXPECT_FALSE(shows(QStringLiteral("gatheringOpen")));
    typeInto(QStringLiteral("group-name"), QStringLiteral("Family"));
    tap(QStringLiteral("group-member-c1"));
    EXPECT_TRUE(item(QStringLiteral("groupCreateSubmit"))->isEnabled());
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    tap(QStringLiteral("groupCreateSubmit"));
    settle();
    ASSERT_EQ(world.created.size(), 1U);
    EXPECT_EQ(world.created[0].members, std::vector<std::string>{"c1"});
    expectNoBindingFaults();
}

// No contacts combined with restriction: the page shows its empty notice, and the open choice is
// disabled with the closed one checked, without any tap.
TEST_F(CreateGroupTest, ThePageShowsNoContactsAndTheGatheringChoice) {
    CreationWorld& world = makeWorld(0);
    world.restricted = true;
    CreateGroupController& form = makeForm(true, world);
    loadForm(form);
    EXPECT_TRUE(shows(QStringLiteral("groupNoContacts")));
    EXPECT_FALSE(item(QStringLiteral("gatheringOpen"))->isEnabled());
    EXPECT_TRUE(item(QStringLiteral("gatheringClosed"))->property("checked").toBool());
    EXPECT_EQ(textOf(QStringLiteral("gatheringHint")), test::englishTexts().gatheringNameRequired());
    // Shown before anything is typed, it guides: it is not drawn as an error.
    const QColor hint = item(QStringLiteral("gatheringHint"))->property("color").value<QColor>();
    EXPECT_NE(hint, theme().error());
    EXPECT_EQ(hint, theme().onSurfaceVariant());
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
}

TEST_F(CreateGroupTest, ScreenshotCreateGroupPage) {
    // Adds three locales at 360 by 1400 to the fixture's standard looks; each look yields one
    // picture of the fixed group form and one of the gathering form.
    std::vector<ScreenshotLook> looks = screenshotLooks();
    // Tall enough at text scale 2 to show the whole form.
    for (const char* locale : {"hu", "ja", "my"}) looks.push_back({locale, {360, 1400}, false, 2, locale});
    for (const ScreenshotLook& look : looks) shootPages(look);
}

// Shahmukhi in its own process: the style keeps the font that was installed
// before its first page, so the Arabic-script font goes in first, as the
// application installs it for its language at start.
class CreateGroupShahmukhiTest : public CreateGroupTest {
protected:
    // Hides the base suite's set-up, so it has to call it explicitly before installing the font.
    // Both run before any test of this suite loads a page.
    static void SetUpTestSuite() {
        CreateGroupTest::SetUpTestSuite();
        installInterfaceFont(u"pa_Arab");
    }
    static void TearDownTestSuite() { installInterfaceFont(); }
};

TEST_F(CreateGroupShahmukhiTest, ScreenshotCreateGroupPageInShahmukhi) {
    shootPages({"pa_Arab", {360, 1400}, false, 2, "pa_Arab"});
}

}  // namespace
}  // namespace ulvox
