// The arrival check-ins page: where the contacts' trips go and in what
// order, the own trip's lines and controls (the extensions near the day's
// limit, busy), the deliveries' buttons, the received cards' lines, the
// fall-detection note, the actions and their confirmations, the timer; on
// the screen with every control named, and screenshots in every look.
#include <gtest/gtest.h>

#include "ulvox_async/virtual_timer_factory.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/arrival/arrival_check_ins_controller.h"
#include "ulvoxen_app/screens/arrival/tests/arrival_check_ins_fakes.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "test_support/async_test.h"

namespace ulvox {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using test::FakeCheckInsSource;
using test::receivedCheckIn;
using test::tripOf;

// Checks the page's controller through the values it offers to QML, then the QML page itself with
// a controller of its own. A test sets the fake source's fields, makes the controller or calls
// changed(), and reads the resulting maps and lists; actions are judged by the calls the source
// recorded. The controller reaches dialogs and messages through ports, which the tests replace
// with recorders or fixed answers. Time comes from the source's clock and from virtual timers, and
// the two have to be moved separately.
AppLocalizations checkInsTexts() { return lookupAppLocalizations(LocaleCode::parse(u"en")); }

QVariantMap at(const QVariantList& list, int index) { return list.at(index).toMap(); }

// Keeps the cards' order, so comparing with a list checks the sorting and not just the content.
QStringList ids(const QVariantList& cards) {
    QStringList out;
    for (const QVariant& card : cards) out << card.toMap().value(QStringLiteral("id")).toString();
    return out;
}

ArrivalDelivery deliveryTo(const std::string& token, const std::string& target, ArrivalDeliveryState state,
                           ArrivalState revision = ArrivalState::active) {
    // An active revision is due after 600 seconds, which is 10 minutes; a finished one carries 0,
    // as in the fakes' builders.
    const ArrivalCheckIn update(std::string(24, 'T'), 0, revision, revision == ArrivalState::active ? 600 : 0);
    std::optional<std::string> messageId;
    // Only a queued or delivered send has a message id; a pending or failed one is built without
    // it.
    if (state == ArrivalDeliveryState::queued || state == ArrivalDeliveryState::delivered) messageId = "m-" + token;
    // The target's id doubles as its name, so an issue is keyed by the same word that a row shows.
    return ArrivalDelivery(token, PrivateTarget(target, target), update, "text", ProtocolTime{}, "Me", state,
                           std::nullopt, messageId);
}

class ArrivalCheckInsControllerTest : public test::AsyncTest {
protected:
    // Set the source's fields first if the initial state matters; for later edits call changed().
    // The ports write into this fixture's lists, which tests read after an action.
    std::unique_ptr<ArrivalCheckInsController> make(bool protection = false, bool mobile = false) {
        ArrivalCheckInsPorts ports;
        // Takes the text by value because a coroutine's parameters must outlive a suspension. It
        // never suspends, so an action that asks for confirmation goes on within the same call.
        ports.confirm = [this](QString text) -> QCoro::Task<bool> {
            asked.push_back(text);
            co_return answer;
        };
        ports.message = [this](const QString& text) { messages.push_back(text); };
        ports.create = [this] { ++creations; };
        return std::make_unique<ArrivalCheckInsController>(source, std::move(ports), timers, checkInsTexts(),
                                                           protection, mobile);
    }

    std::shared_ptr<FakeCheckInsSource> source = std::make_shared<FakeCheckInsSource>();
    QStringList asked;
    QStringList messages;
    // The reply to the confirmation questions; a test sets it to false to play a user who
    // declines.
    bool answer = true;
    int creations = 0;
};

TEST_F(ArrivalCheckInsControllerTest, TheReceivedSectionsPlaceAndTheCardsOrder) {
    const auto now = source->clock;
    // A pair of overdue ones (the larger id first), two active by the nearer
    // alert, then the finished ones by the larger id.
    source->cells.received = {receivedCheckIn('a', "Ann", now, minutes(30)),
                              receivedCheckIn('b', "Bob", now - hours(2), minutes(10)),
                              receivedCheckIn('c', "Cy", now, minutes(20)),
                              receivedCheckIn('d', "Di", now, minutes(5), ArrivalState::confirmed),
                              receivedCheckIn('e', "Ed", now - hours(3), minutes(10)),
                              receivedCheckIn('f', "Flo", now, minutes(5), ArrivalState::cancelled)};
    source->cells.plan = tripOf(now, minutes(30));
    const auto controller = make();
    // Ed and Bob are overdue. Of the active ones, Cy's alert comes in 20 + 15 = 35 minutes and
    // Ann's in 45, so Cy is nearer. Flo and Di are finished, and "f" sorts before "d" because
    // larger ids come first.
    EXPECT_EQ(ids(controller->received()), (QStringList{u"e"_qs, u"b"_qs, u"c"_qs, u"a"_qs, u"f"_qs, u"d"_qs}));
    EXPECT_TRUE(controller->receivedFirst()) << "an overdue check-in goes first";

    // With nobody overdue, the received section leads only if it has an active check-in and there
    // is no active trip of one's own.
    const struct {
        const char* name;
        bool ownTrip;
        ArrivalState ownState;
        std::vector<ArrivalReceivedEntry> received;
        bool first;
    } cases[] = {
        {"no trip, one active received", false, ArrivalState::active, {receivedCheckIn('a', "Ann", now, minutes(30))},
         true},
        {"active trip, nothing overdue", true, ArrivalState::active, {receivedCheckIn('a', "Ann", now, minutes(30))},
         false},
        {"finished trip, one active received", true, ArrivalState::confirmed,
         {receivedCheckIn('a', "Ann", now, minutes(30))}, true},
        {"no trip, only finished received", false, ArrivalState::active,
         {receivedCheckIn('a', "Ann", now, minutes(30), ArrivalState::confirmed)}, false},
    };
    for (const auto& c : cases) {
        source->cells.plan = c.ownTrip ? std::optional(tripOf(now, minutes(30), c.ownState)) : std::nullopt;
        source->cells.received = c.received;
        // Called after both fields are set, so the controller does not evaluate a mix of two
        // cases.
        source->changed();
        EXPECT_EQ(controller->receivedFirst(), c.first) << c.name;
    }
}

// An extension is offered only if the time left plus the extension stays within 24 hours. With 23
// h 50 min left, 15 more would make 24 h 05 min and is refused; with 23 h 40 min it makes 23 h 55
// min and is allowed.
TEST_F(ArrivalCheckInsControllerTest, ExtensionsStayWithinADay) {
    const struct {
        std::chrono::seconds left;
        bool enabled[3];
    } cases[] = {
        {hours(23) + minutes(50), {false, false, false}},
        {hours(23) + minutes(40), {true, false, false}},
        {hours(23) + minutes(10), {true, true, false}},
        {minutes(10), {true, true, true}},
    };
    const auto controller = make();
    for (const auto& c : cases) {
        source->cells.plan = tripOf(source->clock, c.left);
        source->changed();
        const QVariantList items = controller->trip().value(u"extensions"_qs).toList();
        ASSERT_EQ(items.size(), 3);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(at(items, i).value(u"enabled"_qs).toBool(), c.enabled[i]) << c.left.count() << " item " << i;
        }
        EXPECT_EQ(at(items, 0).value(u"label"_qs).toString(), u"+ 15 min"_qs);
    }
    source->cells.plan = tripOf(source->clock, hours(23) + minutes(50));
    source->changed();
    // Calls the method directly, past the disabled button, so the limit has to be kept by extend()
    // as well as by the item's "enabled" value.
    controller->extend(15);
    controller->extend(45);
    EXPECT_TRUE(source->calls.empty()) << "past a day, or not an offered item";
    source->cells.plan = tripOf(source->clock, hours(23) + minutes(40));
    source->changed();
    // 23 h 55 min in total fits into the day, so this time the request reaches the source, as 15
    // whole minutes.
    controller->extend(15);
    EXPECT_EQ(source->calls, (std::vector<std::string>{"extend 15"}));
}

TEST_F(ArrivalCheckInsControllerTest, TheTripsLines) {
    const auto now = source->clock;
    source->cells.plan = tripOf(now, minutes(10), ArrivalState::active, "Via the ridge");
    const auto controller = make();
    QVariantMap trip = controller->trip();
    EXPECT_EQ(trip.value(u"status"_qs).toString(), u"Time remaining: 10 min"_qs);
    // The source's local time is 12:00 and 10 minutes are left, hence 12:10. Formatting through
    // QLocale here keeps the test independent of how the locale data writes a short time.
    EXPECT_EQ(trip.value(u"expected"_qs).toString(), u"Expected arrival around "_qs + QLocale(u"en"_qs).toString(QTime(12, 10), QLocale::ShortFormat));
    EXPECT_EQ(trip.value(u"note"_qs).toString(), u"Via the ridge"_qs);
    // Names are wrapped in the Unicode isolates U+2068 and U+2069, so a name written right to left
    // cannot reorder the rest of the line.
    EXPECT_EQ(trip.value(u"recipients"_qs).toString(), u"Recipients: \u2068Ann\u2069, \u2068Hikers\u2069"_qs);
    EXPECT_EQ(trip.value(u"stepAlert"_qs).toString(),
              u"Without news 15 min after the expected arrival, your contacts get an alert on their phones."_qs);

    // Past its due moment: "I have arrived" as the status, no expected arrival.
    source->clock = now + minutes(11);
    // Eleven minutes into a 10-minute trip it is one minute late. It stays active, since it can
    // still be confirmed.
    source->changed();
    trip = controller->trip();
    EXPECT_EQ(trip.value(u"status"_qs).toString(), u"I have arrived"_qs);
    EXPECT_TRUE(trip.value(u"expected"_qs).toString().isEmpty());
    EXPECT_TRUE(trip.value(u"active"_qs).toBool());

    const struct {
        ArrivalState state;
        const char* status;
    } finished[] = {{ArrivalState::confirmed, "Arrival confirmed"}, {ArrivalState::cancelled, "Check-in cancelled"}};
    for (const auto& c : finished) {
        source->cells.plan = tripOf(now, minutes(10), c.state);
        source->changed();
        trip = controller->trip();
        EXPECT_EQ(trip.value(u"status"_qs).toString(), QString::fromUtf8(c.status));
        EXPECT_FALSE(trip.value(u"active"_qs).toBool());
        EXPECT_TRUE(trip.value(u"stepAlert"_qs).toString().isEmpty());
        // Once the trip is finished, a new one can be started from below it.
        EXPECT_TRUE(controller->startAfterTrip());
    }
}

TEST_F(ArrivalCheckInsControllerTest, AnExpectedArrivalOnTheNextDayShowsTheDate) {
    const QLocale english(u"en"_qs);
    const QDateTime evening(QDate(2026, 3, 10), QTime(23, 30));
    // 23:30 plus 20 minutes is 23:50, still the same day, so the time alone is enough.
    EXPECT_EQ(arrivalLocalTime(english, evening, minutes(20)), english.toString(QTime(23, 50), QLocale::ShortFormat));
    // 23:30 plus 40 minutes is 00:10 on 11 March; without the date the reader would take it for
    // the day that is ending.
    EXPECT_EQ(arrivalLocalTime(english, evening, minutes(40)),
              english.toString(QDate(2026, 3, 11), QLocale::ShortFormat) + u' ' +
                  english.toString(QTime(0, 10), QLocale::ShortFormat));
}

TEST_F(ArrivalCheckInsControllerTest, BusyDisablesTheSenderControlsButNotTheDeletes) {
    source->cells.plan = tripOf(source->clock, minutes(30));
    source->cells.deliveries = {deliveryTo(std::string(24, 'p'), "ann", ArrivalDeliveryState::pending),
                                deliveryTo(std::string(24, 'f'), "bob", ArrivalDeliveryState::failed),
                                deliveryTo(std::string(24, 'd'), "cy", ArrivalDeliveryState::delivered)};
    source->cells.received = {receivedCheckIn('a', "Ann", source->clock, minutes(30))};
    // The issue belongs to the target, not to the delivery. It blocks sending again but not giving
    // up, so only the retry button of Bob's row is disabled.
    source->issues["bob"] = ArrivalDeliveryIssue::consent;
    const auto controller = make();
    QVariantList rows = controller->deliveries();
    ASSERT_EQ(rows.size(), 3);
    EXPECT_TRUE(at(rows, 0).value(u"retryEnabled"_qs).toBool());
    EXPECT_FALSE(at(rows, 1).value(u"retryEnabled"_qs).toBool()) << "the target has an issue";
    EXPECT_TRUE(at(rows, 1).value(u"abandonEnabled"_qs).toBool());
    EXPECT_FALSE(at(rows, 2).value(u"open"_qs).toBool()) << "delivered: no buttons";

    source->cells.senderBusy = true;
    source->changed();
    EXPECT_TRUE(controller->busy());
    rows = controller->deliveries();
    // Stops after two rows because the third is delivered and has no buttons.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(at(rows, i).value(u"retryEnabled"_qs).toBool());
        EXPECT_FALSE(at(rows, i).value(u"abandonEnabled"_qs).toBool());
    }
    for (const QVariant& item : controller->trip().value(u"extensions"_qs).toList()) {
        EXPECT_FALSE(item.toMap().value(u"enabled"_qs).toBool());
    }
    // These calls bypass the disabled controls: each method must itself refuse while the sender is
    // busy, or two operations could overlap.
    controller->confirmArrival();
    controller->extend(15);
    controller->cancelTrip();
    controller->retryDelivery(QString(24, u'p'));
    controller->abandonDelivery(QString(24, u'p'));
    controller->create();
    EXPECT_TRUE(source->calls.empty());
    EXPECT_EQ(creations, 0);
    // Deleting a received card does not go through the sender, so it works while the sender is
    // busy. The fixture's default answer accepts the confirmation.
    controller->removeReceived(u"a"_qs);
    EXPECT_EQ(source->calls, (std::vector<std::string>{"remove a"})) << "a received card's delete is never disabled";
}

TEST_F(ArrivalCheckInsControllerTest, TheReceivedCardsLines) {
    const auto now = source->clock;
    auto late = receivedCheckIn('l', "Lu", now - hours(2), minutes(10));
    // Builds a late confirmation in the order it would happen: received two hours ago and due
    // after 10 minutes, the alert recorded, then the confirmation applied now. Cyd's card below is
    // confirmed with no alert before it and reads without "late".
    late.watch = late.watch.withAlertRecorded(true).apply(
        ArrivalCheckIn(std::string(24, 'l'), 1, ArrivalState::confirmed, 0), now);
    // Ode is 50 minutes past due, beyond the 15-minute grace, so her card is an alert with advice.
    // Gil is 5 minutes past due, within the grace, and only waits.
    source->cells.received = {receivedCheckIn('o', "Ode", now - hours(1), minutes(10)),
                              receivedCheckIn('g', "Gil", now - minutes(15), minutes(10)),
                              receivedCheckIn('r', "Rae", now, minutes(90), ArrivalState::active, "Back by dusk"), late,
                              receivedCheckIn('c', "Cyd", now, minutes(5), ArrivalState::confirmed)};
    source->cells.received[1].origin.groupName = "Hikers";
    // Keyed by the author, which receivedCheckIn() builds as "author-" plus the letter, not by the
    // card's id.
    source->lastMessages["author-r"] = QDateTime(QDate(2026, 3, 10), QTime(9, 5), Qt::UTC);
    const auto controller = make();
    // The last messages come from a coroutine, so pending work is finished before the cards are
    // read.
    settle();
    std::map<QString, QVariantMap> cards;
    // Indexed by id so that the checks below do not depend on the sorting, which has its own test.
    for (const QVariant& card : controller->received()) cards[card.toMap().value(u"id"_qs).toString()] = card.toMap();
    EXPECT_EQ(cards[u"o"_qs].value(u"status"_qs).toString(), u"\u2068Ode\u2069 has not confirmed arrival"_qs);
    EXPECT_TRUE(cards[u"o"_qs].value(u"alert"_qs).toBool());
    EXPECT_FALSE(cards[u"o"_qs].value(u"advice"_qs).toString().isEmpty());
    EXPECT_EQ(cards[u"g"_qs].value(u"status"_qs).toString(), u"Waiting for confirmation · 15-minute grace period"_qs);
    EXPECT_EQ(cards[u"g"_qs].value(u"group"_qs).toString(), u"\u2068Hikers\u2069"_qs);
    EXPECT_TRUE(cards[u"g"_qs].value(u"advice"_qs).toString().isEmpty());
    EXPECT_EQ(cards[u"r"_qs].value(u"status"_qs).toString(), u"90 min"_qs);
    EXPECT_EQ(cards[u"r"_qs].value(u"note"_qs).toString(), u"Back by dusk"_qs);
    EXPECT_TRUE(cards[u"r"_qs].value(u"lastMessage"_qs).toString().startsWith(u"Last message saved: "_qs));
    EXPECT_TRUE(cards[u"o"_qs].value(u"lastMessage"_qs).toString().isEmpty()) << "no message from Ode";
    EXPECT_EQ(cards[u"l"_qs].value(u"status"_qs).toString(), u"Arrival confirmed late"_qs);
    EXPECT_EQ(cards[u"c"_qs].value(u"status"_qs).toString(), u"Arrival confirmed"_qs);
}

// Both places need the page to be opened for protection; being on a phone then picks the line over
// the rules. Without protection neither appears, and the title depends on protection alone.
TEST_F(ArrivalCheckInsControllerTest, FallDetectionIsNamedFirstOnPhonesAndInTheRulesElsewhere) {
    const struct {
        bool protection;
        bool mobile;
        bool line;
        bool inRules;
        const char* title;
    } cases[] = {
        {true, false, false, true, "Protection"},
        {true, true, true, false, "Protection"},
        {false, false, false, false, "Let my contacts know if I don't arrive"},
        {false, true, false, false, "Let my contacts know if I don't arrive"},
    };
    for (const auto& c : cases) {
        const auto controller = make(c.protection, c.mobile);
        EXPECT_EQ(controller->fallLine(), c.line);
        EXPECT_EQ(controller->fallNoteInRules(), c.inRules);
        EXPECT_EQ(controller->title(), QString::fromUtf8(c.title));
    }
}

TEST_F(ArrivalCheckInsControllerTest, ActionsConfirmationsAndFailures) {
    source->cells.plan = tripOf(source->clock, minutes(30));
    const auto controller = make();
    // The fake finishes without suspending, so its call can be checked straight after the action
    // with no settling.
    controller->confirmArrival();
    EXPECT_EQ(source->calls, (std::vector<std::string>{"confirm"}));
    // The text comes from the controller's own textFor callback, run on a confirmed update by the
    // fake.
    EXPECT_EQ(source->texts, (std::vector<std::string>{"Arrival confirmed"}));
    EXPECT_TRUE(asked.isEmpty()) << "arriving asks nothing";

    // The answer must be set before the action, because the confirmation is answered inside the
    // call.
    answer = false;
    controller->cancelTrip();
    EXPECT_EQ(asked, QStringList{u"Cancellation will be sent to your contacts. Their alerts remain active until they "
                                 u"receive it."_qs});
    EXPECT_EQ(source->calls.size(), 1u) << "declined: nothing sent";
    answer = true;
    controller->cancelTrip();
    EXPECT_EQ(source->calls.back(), "cancel");

    controller->abandonDelivery(QString(24, u'p'));
    EXPECT_EQ(asked.back(), u"Abandon the remaining send on this device? This does not cancel alerts already received "
                            u"by your contacts."_qs);
    EXPECT_EQ(source->calls.back(), "abandon " + std::string(24, 'p'));

    // The fake records the call before it throws, so "refresh" is still the last call. The
    // controller turns the exception into one general message for the user; the single entry in
    // the list also shows that the earlier, successful actions reported nothing.
    source->fails = true;
    controller->retry();
    EXPECT_EQ(source->calls.back(), "refresh");
    EXPECT_EQ(messages, QStringList{u"Something went wrong. Please try again."_qs});
}

TEST_F(ArrivalCheckInsControllerTest, TheTimerRunsInFrontAndAReturnRefreshes) {
    source->cells.received = {receivedCheckIn('a', "Ann", source->clock, minutes(5))};
    const auto controller = make();
    EXPECT_TRUE(controller->ticking());
    EXPECT_EQ(at(controller->received(), 0).value(u"status"_qs).toString(), u"5 min"_qs);
    source->clock += minutes(3);
    // Moving the source's clock alone would leave the old text in place; the tick makes the
    // controller read it again: 5 - 3 = 2 minutes.
    advance(ArrivalCheckInsController::kTick);
    EXPECT_EQ(at(controller->received(), 0).value(u"status"_qs).toString(), u"2 min"_qs);

    controller->setLifecycle(AppLifecycleState::paused);
    EXPECT_FALSE(controller->ticking());
    // Inactive must not restart a timer that the pause stopped; it starts again on resumed.
    controller->setLifecycle(AppLifecycleState::inactive);
    EXPECT_FALSE(controller->ticking()) << "other changes do nothing";
    source->clock += hours(1);
    // By now 63 minutes have passed against a due time of 5, so Ann is 58 minutes late. The cards
    // must be rebuilt on the return itself, since no tick has run since the pause.
    controller->setLifecycle(AppLifecycleState::resumed);
    EXPECT_TRUE(controller->ticking());
    // Exactly one refresh: neither making the controller nor pausing it asked for any.
    EXPECT_EQ(source->calls, (std::vector<std::string>{"refresh"}));
    EXPECT_TRUE(at(controller->received(), 0).value(u"alert"_qs).toBool()) << "rebuilt on the return";
}

class ArrivalCheckInsPageTest : public test::ScreenFixture {
protected:
    // Call it before show(), which passes the current controller to the page. The texts are fixed
    // when the controller is made, so another language needs a new one.
    ArrivalCheckInsController& open(bool protection = true, AppLocalizations texts = checkInsTexts()) {
        ArrivalCheckInsPorts ports;
        // Declines each question, so an action behind a confirmation must leave the source
        // untouched.
        ports.confirm = [](QString) -> QCoro::Task<bool> { co_return false; };
        ports.message = [](const QString&) {};
        ports.create = [] {};
        // An earlier look's page may still read its controller while it goes.
        if (m_controller) m_earlier.push_back(std::move(m_controller));
        m_controller = std::make_unique<ArrivalCheckInsController>(source, std::move(ports), m_timers, std::move(texts),
                                                                   protection, false);
        return *m_controller;
    }
    void show(QSize size = {480, 800}) {
        // The page gets a plain pointer; the fixture keeps ownership, so the controller has to
        // stay alive while the page uses it.
        load(moduleUrl("Arrival", "ArrivalCheckInsPage.qml"), size,
             {{u"controller"_qs, QVariant::fromValue<QObject*>(m_controller.get())}});
        settleScreen();
    }
    // Only sets fields and does not call changed(), so it belongs before open(). Ode is 50 minutes
    // late and brings the received section to the top, while the trip still has 40 minutes left.
    void fillEverything() {
        const auto now = source->clock;
        source->cells.plan = tripOf(now, minutes(40), ArrivalState::active, "Taking the coast path");
        source->cells.deliveries = {deliveryTo(std::string(24, 'p'), "Ann", ArrivalDeliveryState::failed),
                                    deliveryTo(std::string(24, 'd'), "Bob", ArrivalDeliveryState::delivered)};
        source->cells.received = {receivedCheckIn('o', "Ode of the north ridge", now - hours(1), minutes(10)),
                                  receivedCheckIn('r', "Rae", now, minutes(90))};
        source->cells.alarmFailures = 1;
    }

    std::shared_ptr<FakeCheckInsSource> source = std::make_shared<FakeCheckInsSource>();
    // Declared before the controllers, so it is destroyed after them and their timers do not
    // outlive the factory.
    VirtualTimerFactory m_timers;
    std::unique_ptr<ArrivalCheckInsController> m_controller;
    std::vector<std::unique_ptr<ArrivalCheckInsController>> m_earlier;
};

TEST_F(ArrivalCheckInsPageTest, EveryPartInItsPlaceAndEveryControlNamed) {
    fillEverything();
    open();
    show();
    EXPECT_TRUE(unnamedControls().empty());
    EXPECT_TRUE(shows(u"arrivalUnavailable"_qs));
    EXPECT_TRUE(shows(u"arrivalReceivedFirst"_qs)) << "Ode is overdue";
    EXPECT_FALSE(shows(u"arrivalReceivedAfter"_qs));
    EXPECT_FALSE(shows(u"arrivalIntroduction"_qs));
    // open() makes the controller as not mobile, so even with protection the fall line stays
    // hidden.
    EXPECT_FALSE(shows(u"arrivalFallLine"_qs));
    // The sections may sit in different parents, so their positions are compared in scene
    // coordinates.
    const qreal received = item(u"arrivalReceivedFirst"_qs)->mapToScene(QPointF(0, 0)).y();
    const qreal trip = item(u"arrivalTrip"_qs)->mapToScene(QPointF(0, 0)).y();
    const qreal sending = item(u"arrivalSending"_qs)->mapToScene(QPointF(0, 0)).y();
    EXPECT_LT(received, trip);
    EXPECT_LT(trip, sending);
    EXPECT_EQ(textOf(u"arrivalTripStatus"_qs), u"Time remaining: 40 min"_qs);
    // This delivery failed, but its target has no issue and the sender is idle, so sending again
    // is offered.
    EXPECT_TRUE(item(u"arrivalDeliveryRetry-"_qs + QString(24, u'p'))->isEnabled());

    // With Ode gone nobody is overdue and the own trip is active, so the received section moves
    // below it. The sender is made busy in the same step to check the controls together.
    source->cells.received = {receivedCheckIn('r', "Rae", source->clock, minutes(90))};
    source->cells.senderBusy = true;
    source->changed();
    settleScreen();
    EXPECT_FALSE(shows(u"arrivalReceivedFirst"_qs));
    EXPECT_TRUE(shows(u"arrivalReceivedAfter"_qs));
    EXPECT_FALSE(item(u"arrivalConfirm"_qs)->isEnabled());
    EXPECT_FALSE(item(u"arrivalDeliveryRetry-"_qs + QString(24, u'p'))->isEnabled());
    EXPECT_TRUE(item(u"arrivalReceivedDelete-r"_qs)->isEnabled());

    tap(u"arrivalReceivedDelete-r"_qs);
    // The tap starts a coroutine that asks first; it is allowed to finish before the call list is
    // checked.
    settle();
    EXPECT_TRUE(source->calls.empty()) << "the confirmation was declined";
}

TEST_F(ArrivalCheckInsPageTest, WithoutATripTheIntroductionAsksToStartOne) {
    // The source is left empty, so there is neither a trip nor a delivery to show. Opened without
    // protection, the page offers the introduction with its button for starting a trip.
    open(false);
    show();
    EXPECT_TRUE(shows(u"arrivalIntroduction"_qs));
    EXPECT_FALSE(shows(u"arrivalTrip"_qs));
    EXPECT_FALSE(shows(u"arrivalSending"_qs));
    EXPECT_TRUE(item(u"arrivalCreateIntro"_qs)->isEnabled());
    EXPECT_TRUE(unnamedControls().empty());
}

// Adds nothing to the page fixture; the separate name gives the screenshots a test suite that can
// be selected or left out by filter.
class ArrivalCheckInsScreenshotTest : public ArrivalCheckInsPageTest {};

TEST_F(ArrivalCheckInsScreenshotTest, ThePageInEveryLook) {
    // Filled once, because the looks share one source; only the controller and the page are made
    // anew for each.
    fillEverything();
    for (const ScreenshotLook& look : screenshotLooks()) {
        applyLook(look);
        // Comes after applyLook() and before show(): the controller takes the texts of the look's
        // locale, and the page is then loaded with it at the look's size.
        open(true, AppLocalizations::forLocaleName(QString::fromLatin1(look.locale)));
        show(look.size);
        saveScreenshot(QStringLiteral("arrival_check_ins_") + QString::fromLatin1(look.name));
    }
}

}  // namespace
}  // namespace ulvox
