// The gathering QR sheet on its ports: the offer it opens at once, a reset
// and turning approval off replacing the offer and its code, an offer that
// arrives after the sheet went, the failures, the arrivals with Accept and
// Ignore (only Ignore while one waits for the owner) and the page.
#include "ulvoxen_app/screens/groups/gathering_qr_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/kit/interface_font.h"

namespace ulvox {
namespace {

// Shared by the world and by the closures of the offer the sheet receives, so a test can still
// inspect it after the sheet has let go.
struct FakeOffer {
    std::string code;
    // The choice the sheet passed when it opened this offer.
    bool approve = true;
    // Turns false as soon as a later opening begins, even if that opening then fails.
    bool current = true;
    int closes = 0;
};

struct QrWorld {
    // In the order of opening. An entry is added before its opening waits or fails, so the size
    // counts attempts and not successes.
    std::vector<std::shared_ptr<FakeOffer>> offers;
    std::vector<GatheringArrivalEntry> arrivals;
    std::vector<std::string> answers;
    // Openings wait on this. It is completed by default; a test puts in a pending result to hold
    // an opening in mid-air.
    SharedResult<void> gate = SharedResult<void>::completed();
    // What an arrival's Accept or Ignore returns; a failed result here plays an answer that did
    // not get through.
    SharedResult<void> answered = SharedResult<void>::completed();
    bool fails = false;
    bool current = true;
    int haptics = 0;

    // The id is copied into both closures, while `answered` is read when an answer is given. A
    // delegated entry gets a working accept too, so a sheet that wrongly called it would leave a
    // trace in `answers`.
    GatheringArrivalEntry arrival(const std::string& id, const std::string& name, bool delegated) {
        GatheringArrivalEntry entry;
        entry.id = id;
        entry.nickname = name;
        entry.delegated = delegated;
        entry.accept = [this, id] {
            answers.push_back("accept " + id);
            return answered;
        };
        entry.decline = [this, id] {
            answers.push_back("decline " + id);
            return answered;
        };
        return entry;
    }

    // Static with its inputs as parameters, because those are copied into the coroutine's frame
    // and survive a sheet that is destroyed during the wait. The world is a bare pointer and must
    // live until the opening has ended.
    static QCoro::Task<std::shared_ptr<GatheringQrOffer>> opened(QrWorld* world, SharedResult<void> gate, bool fails,
                                                                 std::shared_ptr<FakeOffer> offer,
                                                                 GatheringQrPorts::Check check) {
        co_await gate;
        // `fails` was copied when the opening began, so changing the world's field during the wait
        // does not affect it.
        if (fails) throw StateError("Groups unavailable");
        // As the transport does: a check that turned false while it waited
        // closes the offer it made.
        if (!check()) {
            // The sheet has not received this offer yet and could not close it, so it is closed
            // here before the error goes out.
            ++offer->closes;
            throw GroupAdmissionCancelled();
        }
        auto shown = std::make_shared<GatheringQrOffer>();
        // Asked anew at each call: the code vanishes when a newer offer replaces this one and also
        // when this one is closed.
        shown->qr = [offer]() -> std::optional<std::string> {
            if (!offer->current || offer->closes > 0) return std::nullopt;
            return offer->code;
        };
        // Returns the world's present list, so a test changes `arrivals` and then calls refresh.
        shown->arrivals = [world] { return world->arrivals; };
        shown->close = [offer] {
            ++offer->closes;
            return SharedResult<void>::completed();
        };
        co_return shown;
    }

    GatheringQrPorts ports() {
        GatheringQrPorts p;
        p.capture = [this] {
            // Latches like a real departure: a check that has once seen `current` false stays
            // false. Each capture gets its own flag.
            auto failed = std::make_shared<bool>(false);
            return GatheringQrPorts::Check([this, failed] {
                if (!current) *failed = true;
                return !*failed;
            });
        };
        p.open = [this](std::string group, bool approve, GatheringQrPorts::Check check) {
            // Opening closes this device's previous offer, as the transport does.
            for (const auto& offer : offers) offer->current = false;
            auto offer = std::make_shared<FakeOffer>();
            // Numbered before the offer is added: with none open yet, the group picnic gets
            // code-1-picnic, and the next opening code-2-picnic. No two offers of a world share a
            // code.
            offer->code = "code-" + std::to_string(offers.size() + 1) + "-" + group;
            offer->approve = approve;
            offers.push_back(offer);
            // The gate and `fails` are handed over by value, so this opening keeps those it began
            // with even if the test replaces them for the next one.
            return opened(this, gate, fails, offer, std::move(check));
        };
        p.selectionClick = [this] { ++haptics; };
        return p;
    }
};

class GatheringQrTest : public test::ScreenFixture {
protected:
    std::vector<std::unique_ptr<QrWorld>> worlds;
    // Declared after `worlds`, so that the sheets are destroyed while the worlds their ports point
    // into still exist.
    std::vector<std::unique_ptr<GatheringQrController>> sheets;

    QrWorld& makeWorld() { return *worlds.emplace_back(std::make_unique<QrWorld>()); }
    GatheringQrController& makeSheet(QrWorld& world, const AppLocalizations& texts = test::englishTexts()) {
        return *sheets.emplace_back(std::make_unique<GatheringQrController>("picnic", world.ports(), texts));
    }
    // The sheet with two arrivals in the look, with the texts of its language.
    void shootSheet(const ScreenshotLook& look) {
        applyLook(look);
        QrWorld& world = makeWorld();
        // One arrival of each kind, so the picture shows a row with Accept and a row that waits
        // for the owner.
        world.arrivals = {world.arrival("s1", "Ben", false), world.arrival("s2", "Chiara", true)};
        GatheringQrController& sheet =
            makeSheet(world, AppLocalizations::forLocaleName(QString::fromLatin1(look.locale)));
        loadSheet(sheet, look.size);
        saveScreenshot(QStringLiteral("gathering_qr_") + QString::fromLatin1(look.name));
    }
    void loadSheet(GatheringQrController& sheet, QSize size = {480, 1100}) {
        // The sheet is pushed over a page, so a placeholder is loaded first to lie beneath it.
        load(moduleUrl("Home", "PlaceholderPage.qml"), size, {{QStringLiteral("pageName"), QStringLiteral("GroupChatPage")}});
        navigator().push(RouteKind::bottomSheet, moduleUrl("Groups", "GatheringQrSheet.qml"),
                         {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(&sheet)}});
        settleScreen();
    }
};

TEST_F(GatheringQrTest, OpensWithApprovalAndEveryChangeShowsANewCode) {
    QrWorld world;
    GatheringQrController sheet("picnic", world.ports(), test::englishTexts());
    sheet.start();
    settle();
    ASSERT_EQ(world.offers.size(), 1U);
    EXPECT_TRUE(world.offers[0]->approve);
    EXPECT_EQ(sheet.qrText(), QStringLiteral("code-1-picnic"));
    EXPECT_TRUE(sheet.approve());
    // The first offer that appears clicks once, with no press by the user.
    EXPECT_EQ(world.haptics, 1);

    struct Step {
        const char* name;
        std::function<void()> act;
        bool approve;
    };
    const std::vector<Step> steps = {
        {"approval off", [&sheet] { sheet.setApprove(false); }, false},
        {"reset keeps the choice", [&sheet] { sheet.reset(); }, false},
        {"approval on", [&sheet] { sheet.setApprove(true); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        // Taken before the step. With one offer open it is 1, so the old offer is at index 0 and
        // the step must bring the count to 2.
        const std::size_t before = world.offers.size();
        const QString old = sheet.qrText();
        // A pending gate keeps the step's opening waiting, which gives the test time to press
        // other things.
        world.gate = SharedResult<void>();
        step.act();
        EXPECT_TRUE(sheet.busy());
        // Nothing else opens meanwhile.
        sheet.reset();
        // Asks for the opposite of the step. If it were obeyed, the approval compared below would
        // come out wrong.
        sheet.setApprove(!step.approve);
        // Holds while the opening waits; the same check after the gate opens shows that the
        // ignored presses were not queued for later.
        EXPECT_EQ(world.offers.size(), before + 1);
        world.gate.complete();
        settle();
        ASSERT_EQ(world.offers.size(), before + 1);
        EXPECT_EQ(world.offers.back()->approve, step.approve);
        EXPECT_EQ(sheet.approve(), step.approve);
        EXPECT_NE(sheet.qrText(), old);
        // The old code is no longer any offer's.
        EXPECT_FALSE(world.offers[before - 1]->current);
        EXPECT_FALSE(sheet.busy());
    }
    // The code disappears once its invitation is no longer current.
    world.offers.back()->current = false;
    // The transport bed connects this call to the gatherings' revision signal; here the test makes
    // it by hand after changing the offer.
    sheet.refresh();
    EXPECT_FALSE(sheet.showsQr());
}

TEST_F(GatheringQrTest, ClosingTheSheetClosesItsOfferAndALateOneToo) {
    QrWorld world;
    auto sheet = std::make_unique<GatheringQrController>("picnic", world.ports(), test::englishTexts());
    sheet->start();
    settle();
    ASSERT_EQ(world.offers.size(), 1U);
    (void)sheet->close();
    // Read without turning the loop, so close has to reach the offer before it returns.
    EXPECT_EQ(world.offers[0]->closes, 1);
    // Closed: nothing opens any more.
    sheet->reset();
    EXPECT_EQ(world.offers.size(), 1U);

    // An offer that comes after the sheet was covered is closed at once.
    QrWorld late;
    late.gate = SharedResult<void>();
    GatheringQrController covered("picnic", late.ports(), test::englishTexts());
    covered.start();
    // Set after the opening began and before the gate completes, so the check turns false during
    // the wait and `opened` closes the offer itself.
    late.current = false;
    late.gate.complete();
    settle();
    ASSERT_EQ(late.offers.size(), 1U);
    EXPECT_EQ(late.offers[0]->closes, 1);
    EXPECT_FALSE(covered.showsQr());
    // An offer that was not shown must not click.
    EXPECT_EQ(late.haptics, 0);

    // And one whose sheet is destroyed meanwhile.
    QrWorld gone;
    gone.gate = SharedResult<void>();
    auto destroyed = std::make_unique<GatheringQrController>("picnic", gone.ports(), test::englishTexts());
    destroyed->start();
    // `current` stays true in this world, so the world's own check would still pass; the offer has
    // to be closed because its sheet is gone.
    destroyed.reset();
    gone.gate.complete();
    settle();
    ASSERT_EQ(gone.offers.size(), 1U);
    EXPECT_EQ(gone.offers[0]->closes, 1);
}

TEST_F(GatheringQrTest, FailuresShowTheConnectionLineAndKeepTheOffer) {
    QrWorld world;
    GatheringQrController sheet("picnic", world.ports(), test::englishTexts());
    sheet.start();
    settle();
    world.fails = true;
    sheet.reset();
    settle();
    EXPECT_EQ(sheet.failure(), test::englishTexts().connectionFailed());
    EXPECT_FALSE(sheet.busy());
    // A failed opening does not empty the sheet's offer, but the attempt has already marked that
    // offer as replaced, so it no longer yields a code.
    ASSERT_NE(sheet.offer(), nullptr);
    // The kept offer was replaced by the failed opening: its code is gone.
    EXPECT_FALSE(sheet.showsQr());
    world.fails = false;
    sheet.reset();
    settle();
    // A later opening that succeeds clears the failure line.
    EXPECT_EQ(sheet.failure(), QString());
    EXPECT_TRUE(sheet.showsQr());

    world.arrivals = {world.arrival("s1", "Ben", false)};
    world.answered = SharedResult<void>::failed(StateError("Gathering exchange ended"));
    // The arrival was added after the sheet opened, so the sheet must read the list again before
    // s1 can be answered.
    sheet.refresh();
    sheet.answer(QStringLiteral("s1"), true);
    settle();
    EXPECT_EQ(sheet.failure(), test::englishTexts().connectionFailed());
}

TEST_F(GatheringQrTest, ArrivalsAreAnsweredAndADelegatedOneIsOnlyIgnored) {
    QrWorld world;
    world.arrivals = {world.arrival("s1", "Ben", false), world.arrival("s2", "Chiara", true)};
    GatheringQrController sheet("picnic", world.ports(), test::englishTexts());
    sheet.start();
    settle();
    EXPECT_EQ(sheet.arrivalsTitle(), QStringLiteral("2 people are waiting"));
    // s2 is delegated, so accepting it does nothing, while declining it two lines below goes
    // through.
    sheet.answer(QStringLiteral("s2"), true);
    sheet.answer(QStringLiteral("s1"), true);
    sheet.answer(QStringLiteral("s2"), false);
    // An id that is not in the list is ignored, as when the person left just before the tap.
    sheet.answer(QStringLiteral("gone"), false);
    settle();
    EXPECT_EQ(world.answers, (std::vector<std::string>{"accept s1", "decline s2"}));
    // One click came with the opening, as in the first test, so the two answers together add one
    // more.
    EXPECT_EQ(world.haptics, 2);
    // Removes the delegated s2, which leaves one person and the singular title.
    world.arrivals.pop_back();
    sheet.refresh();
    EXPECT_EQ(sheet.arrivalsTitle(), QStringLiteral("1 person is waiting"));
    world.arrivals.clear();
    sheet.refresh();
    // With nobody waiting the title is empty instead of counting zero.
    EXPECT_EQ(sheet.arrivalsTitle(), QString());
}

TEST_F(GatheringQrTest, TheSheetShowsTheCodeAndTheArrivalsWithEveryControlNamed) {
    QrWorld& world = makeWorld();
    world.arrivals = {world.arrival("s1", "Ben", false), world.arrival("s2", "Chiara", true)};
    GatheringQrController& sheet = makeSheet(world);
    loadSheet(sheet);
    // Gives the sheet further turns, since it starts its opening after its first frame and not
    // while it loads.
    settleScreen();
    ASSERT_EQ(world.offers.size(), 1U) << "the sheet opens its offer after its first frame";
    EXPECT_TRUE(shows(QStringLiteral("gatheringQrCode")));
    EXPECT_TRUE(shows(QStringLiteral("gatheringQrHint")));
    EXPECT_TRUE(shows(QStringLiteral("gathering-arrival-accept-s1")));
    EXPECT_FALSE(shows(QStringLiteral("gathering-arrival-accept-s2")));
    EXPECT_TRUE(shows(QStringLiteral("gathering-arrival-ignore-s2")));
    EXPECT_TRUE(shows(QStringLiteral("gathering-arrival-pending-s2")));
    EXPECT_FALSE(shows(QStringLiteral("gathering-arrival-pending-s1")));
    EXPECT_TRUE(unnamedControls().empty()) << testing::PrintToString(unnamedControls());
    tap(QStringLiteral("gathering-arrival-accept-s1"));
    settleScreen();
    EXPECT_EQ(world.answers, std::vector<std::string>{"accept s1"});
    // The switch starts on, so one tap turns approval off and opens the second offer.
    tap(QStringLiteral("gatheringApproveArrivals"));
    settleScreen();
    ASSERT_EQ(world.offers.size(), 2U);
    EXPECT_FALSE(world.offers[1]->approve);
    tap(QStringLiteral("gatheringResetCode"));
    settleScreen();
    // A reset opens a third offer, although the approval choice has not changed.
    EXPECT_EQ(world.offers.size(), 3U);
    expectNoBindingFaults();
}

TEST_F(GatheringQrTest, ScreenshotGatheringQrSheet) {
    std::vector<ScreenshotLook> looks = screenshotLooks();
    // Tall enough at text scale 2 to show the people waiting below the code.
    for (const char* locale : {"hu", "ja", "my"}) looks.push_back({locale, {360, 1400}, false, 2, locale});
    // Each look builds its own world and sheet, and the fixture keeps the earlier ones alive until
    // the test ends.
    for (const ScreenshotLook& look : looks) shootSheet(look);
}

// Shahmukhi in its own process: the style keeps the font that was installed
// before its first page, so the Arabic-script font goes in first, as the
// application installs it for its language at start.
class GatheringQrShahmukhiTest : public GatheringQrTest {
protected:
    static void SetUpTestSuite() {
        // A static member hides the base's and does not override it, so the base's setup has to be
        // called by name, before the font is put in.
        GatheringQrTest::SetUpTestSuite();
        installInterfaceFont(u"pa_Arab");
    }
    static void TearDownTestSuite() { installInterfaceFont(); }
};

TEST_F(GatheringQrShahmukhiTest, ScreenshotGatheringQrSheetInShahmukhi) {
    // The same size and text scale as the extra looks of the test above, so the pictures can be
    // compared.
    shootSheet({"pa_Arab", {360, 1400}, false, 2, "pa_Arab"});
}

}  // namespace
}  // namespace ulvox
