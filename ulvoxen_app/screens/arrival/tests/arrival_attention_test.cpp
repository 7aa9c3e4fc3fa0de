// The arrival attention banner: whom it names, when the own trip shows,
// when its tick runs, and a suspend (the protocol clock jumping ahead by
// the suspended time) seen at the next tick; in the application root, over
// every page, with its button named; and screenshots in every look.
#include <gtest/gtest.h>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/arrival/arrival_attention_controller.h"
#include "ulvoxen_app/screens/arrival/tests/arrival_attention_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"

namespace ulvox {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test::FakeArrivalAttentionSource;
using test::ownTrip;
using test::receivedArrival;

// Drives the banner's controller on its own with virtual timers, then the same banner inside the
// loaded application root. In the controller tests the fake source's fields are set first,
// attach() hands the source to the controller, and later edits reach it through changed() or a
// timer tick. Two clocks are involved: the source's protocol clock decides what is overdue, while
// the virtual timers decide when the controller looks again. The screen tests register the source
// before the root is loaded.
AppLocalizations attentionTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

class ArrivalAttentionTest : public ::testing::Test {
protected:
    // Tests fill m_source before calling this, so the first evaluation already sees their
    // check-ins. The texts go in as a callback rather than a value.
    void attach() {
        m_controller.attach(m_source, m_timers, [] { return attentionTexts(); });
    }

    // Members are destroyed in reverse order, so the controller goes before the timers and the
    // source it was attached to.
    VirtualTimerFactory m_timers;
    std::shared_ptr<FakeArrivalAttentionSource> m_source = std::make_shared<FakeArrivalAttentionSource>();
    ArrivalAttentionController m_controller;
};

// Ann has 30 minutes left; Bob is 1 h 50 min past due and Cy 2 h 50 min. Bob wins by his place in
// the list, not by lateness, and he also goes ahead of the own trip, which is 55 minutes past due.
TEST_F(ArrivalAttentionTest, NamesTheFirstOverdueSenderBeforeTheOwnTrip) {
    const auto start = m_source->clock;
    m_source->received = {receivedArrival('a', "Ann", start, minutes(30)),
                          receivedArrival('b', "Bob", start - hours(2), minutes(10)),
                          receivedArrival('c', "Cy", start - hours(3), minutes(10))};
    m_source->plan = ownTrip(start - hours(1), minutes(5));
    attach();
    ASSERT_TRUE(m_controller.shown());
    // The banner id carries the check-in's own 24-letter id, not the entry's one-letter id "b".
    EXPECT_EQ(m_controller.bannerId(), QStringLiteral("arrival-") + QString(24, u'b'));
    EXPECT_EQ(m_controller.text(), QStringLiteral("\u2068Bob\u2069 has not confirmed arrival"));
    EXPECT_EQ(m_controller.openLabel(), QStringLiteral("Let my contacts know if I don't arrive"));
}

TEST_F(ArrivalAttentionTest, TheOwnTripPastItsDueMomentAsksForTheConfirmation) {
    const auto start = m_source->clock;
    m_source->received = {receivedArrival('a', "Ann", start - minutes(20), minutes(10))};
    // Started 10 minutes ago and due after 10, the trip has exactly zero time left, so the due
    // moment itself already counts as due.
    m_source->plan = ownTrip(start - minutes(10), minutes(10));
    attach();
    ASSERT_TRUE(m_controller.shown()) << "Ann is 10 minutes late, within her grace; the own trip is due";
    EXPECT_EQ(m_controller.bannerId(), QStringLiteral("arrival-confirm"));
    EXPECT_EQ(m_controller.text(), QStringLiteral("I have arrived"));
    EXPECT_TRUE(m_controller.ticking());
}

TEST_F(ArrivalAttentionTest, NothingAndNoTickWithoutCommunicationOrWhilePaused) {
    const auto start = m_source->clock;
    m_source->received = {receivedArrival('a', "Ann", start - hours(1), minutes(10))};
    m_source->communicate = false;
    attach();
    EXPECT_FALSE(m_controller.shown());
    EXPECT_FALSE(m_controller.ticking());

    m_source->communicate = true;
    // Writing a field tells the controller nothing; it evaluates again only once changed() calls
    // its listener.
    m_source->changed();
    EXPECT_TRUE(m_controller.shown());
    EXPECT_TRUE(m_controller.ticking());

    m_controller.setLifecycle(AppLifecycleState::paused);
    EXPECT_FALSE(m_controller.ticking());
    m_controller.setLifecycle(AppLifecycleState::resumed);
    EXPECT_TRUE(m_controller.ticking());

    // Nothing active: nothing to watch, no tick.
    m_source->received = {receivedArrival('a', "Ann", start - hours(1), minutes(10), ArrivalState::confirmed)};
    // A confirmed check-in leaves nothing that could become overdue, so the controller must drop
    // the tick as well as the banner.
    m_source->changed();
    EXPECT_FALSE(m_controller.shown());
    EXPECT_FALSE(m_controller.ticking());
}

TEST_F(ArrivalAttentionTest, ASuspendShowsTheOverdueCheckInAtTheNextTick) {
    const auto start = m_source->clock;
    m_source->received = {receivedArrival('a', "Ann", start, minutes(30))};
    attach();
    EXPECT_FALSE(m_controller.shown());
    ASSERT_TRUE(m_controller.ticking());
    // The device slept for an hour: the protocol clock counted it, the
    // timers did not run.
    m_source->clock = start + hours(1);
    EXPECT_FALSE(m_controller.shown()) << "nothing changed yet that the banner heard of";
    // Only the timers move here. The tick rereads the protocol clock, now an hour on: Ann was due
    // after 30 minutes, so she is 30 minutes late and beyond the 15-minute grace.
    m_timers.advance(ArrivalAttentionController::kTick);
    EXPECT_TRUE(m_controller.shown());
    EXPECT_EQ(m_controller.bannerId(), QStringLiteral("arrival-") + QString(24, u'a'));
}

class ArrivalAttentionPageTest : public test::ScreenFixture {
protected:
    // Must run before loadRoot(), which needs the source registered. Ann is 50 minutes past due,
    // so the banner has someone to name from the start.
    std::shared_ptr<FakeArrivalAttentionSource> install() {
        auto source = std::make_shared<FakeArrivalAttentionSource>();
        source->received = {receivedArrival('a', "Ann", source->clock - hours(1), minutes(10))};
        graph().registerService<ArrivalAttentionSource>(source);
        return source;
    }
};

TEST_F(ArrivalAttentionPageTest, OverEveryPageWithItsButtonNamed) {
    const auto source = install();
    loadRoot();
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("arrivalBanner")));
    EXPECT_TRUE(unnamedControls().empty());
    QQuickItem* banner = item(QStringLiteral("arrivalBanner"));
    QQuickItem* stack = item(QStringLiteral("rootStack"));
    ASSERT_NE(stack, nullptr);
    // Scene coordinates make the stack comparable with the banner although they may have different
    // parents; the one pixel allows for rounding.
    EXPECT_GE(stack->mapToScene(QPointF(0, 0)).y(), banner->height() - 1) << "the pages start below the banner";
    tap(QStringLiteral("arrivalBannerOpen"));
    EXPECT_EQ(source->opened, 1);

    source->received.clear();
    source->changed();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("arrivalBanner")));
    EXPECT_EQ(stack->mapToScene(QPointF(0, 0)).y(), 0.0) << "without a banner the pages fill the window";
}

TEST_F(ArrivalAttentionPageTest, NoSourceNoBanner) {
    loadRoot();
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("arrivalBanner")));
}

class ArrivalAttentionScreenshotTest : public test::ScreenFixture {};

TEST_F(ArrivalAttentionScreenshotTest, TheBannerInEveryLook) {
    auto source = std::make_shared<FakeArrivalAttentionSource>();
    source->received = {receivedArrival('a', "Ann of the north ridge hikers", source->clock - hours(1), minutes(10))};
    graph().registerService<ArrivalAttentionSource>(source);
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        loadRoot(look.size);
        settleScreen();
        auto* attention = qobject_cast<ArrivalAttentionController*>(
            item(QStringLiteral("arrivalAttention"))->property("controller").value<QObject*>());
        ASSERT_NE(attention, nullptr);
        // Rereads the texts after the look has been applied, then settles again so that the
        // screenshot shows the new layout.
        attention->retranslate();
        settleScreen();
        saveScreenshot(QStringLiteral("arrival_attention_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
