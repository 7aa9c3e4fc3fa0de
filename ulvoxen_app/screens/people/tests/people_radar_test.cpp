// The people radar: its layout by width, the rings and placement, positions
// and their collisions, readings running out on virtual time, the lease
// held only while the radar is in front of the user, and its people those
// of the people list as the list shows them.
#include "ulvoxen_app/screens/people/people_radar.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/screens/people/people_radar_view.h"

namespace ulvox {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks the radar from its plain geometry up to the people it draws. The first tests call the
// layout, ring, position and expiry functions directly with worked numbers. The controller tests
// then use a fake port whose readings, contacts and counters the test edits and reads, while
// signalsChanged asks for a refresh and settle or advance lets it run on the fixture's timers. The
// last test puts a real list controller behind the radar view, so a change passes from the list's
// source through the rebuilt list to the radar's entries.
TEST(PeopleRadarGeometryTest, LayoutByWidth) {
    struct Case {
        double width;
        std::optional<double> side;
    };
    // 303 is one short of the smallest chart and gives none. From 304 the side equals the width,
    // as 350 shows, until it stops at 384 however wide the window is.
    const Case cases[] = {{303, std::nullopt}, {304, 304.0}, {1000, 384.0}, {350, 350.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(radarChartSide(c.width), c.side);
    }
}

TEST(PeopleRadarGeometryTest, RingsAndTheOuterTouchOfTheSquare) {
    // The outer radius is what a 48-wide button leaves: (304 / 2 - 24) / cos 15° = 128 / 0.9659 =
    // 132.5, and for 384 it is 168 / 0.9659 = 173.9. The inner rings follow in equal steps, 8
    // apart on the small chart and 16 on the large one.
    const RadarRings small = radarRings(304);
    EXPECT_NEAR(small.cold, 132.5, 0.05);
    EXPECT_NEAR(small.warm, 124.5, 0.05);
    EXPECT_NEAR(small.hot, 116.5, 0.05);
    const RadarRings large = radarRings(384);
    EXPECT_NEAR(large.cold, 173.9, 0.05);
    EXPECT_NEAR(large.warm, 157.9, 0.05);
    EXPECT_NEAR(large.hot, 141.9, 0.05);
    // At 15 degrees on the outer ring the button's right edge meets the side.
    const QPointF origin = radarButtonOrigin(384, large.cold, 0, true);
    // The origin is the button's top left corner, so adding its width of 48 gives the right edge,
    // and adding 24 below gives the centre.
    EXPECT_NEAR(origin.x() + 48, 384, 0.01);
    // Contacts above the centre, the others below.
    EXPECT_LT(radarButtonOrigin(384, large.hot, 2, true).y() + 24, 192);
    EXPECT_GT(radarButtonOrigin(384, large.hot, 2, false).y() + 24, 192);
}

TEST(PeopleRadarGeometryTest, PositionCollisionsTakeTheNextFreeWrappingAround) {
    // Find two identifiers with the same base, the base being 5.
    const std::size_t salt = 17;
    // The identifiers are searched for at run time, so the test does not rely on which strings
    // happen to have base 5. The bound of 10000 ends the search if too few exist, and the
    // assertion after it then stops the test before fives is indexed.
    std::vector<std::string> fives;
    for (int i = 0; fives.size() < 3 && i < 10000; ++i) {
        const std::string id = "p" + std::to_string(i);
        if (RadarPositions::base(salt, id) == 5) fives.push_back(id);
    }
    ASSERT_EQ(fives.size(), 3u);
    RadarPositions positions(salt);
    EXPECT_EQ(positions.positionOf(true, fives[0]), 5);
    EXPECT_EQ(positions.positionOf(true, fives[1]), 0) << "counting on from 5 to 0";
    EXPECT_EQ(positions.positionOf(true, fives[2]), 1);
    EXPECT_EQ(positions.positionOf(false, fives[1]), 5) << "the other half has its own positions";
    EXPECT_EQ(positions.positionOf(true, fives[0]), 5) << "a person keeps the position";
    // Only the second person stays, at position 0, so 5 and 1 become free. The third held 1 and
    // would keep it if still remembered; as a forgotten person they start again from their base
    // and get 5.
    positions.keepOnly({{true, fives[1]}});
    EXPECT_EQ(positions.positionOf(true, fives[2]), 5) << "a freed position is taken again";
}

TEST(PeopleRadarGeometryTest, ExpiryFromTheOldestReading) {
    EXPECT_EQ(radarExpiryDelay({}), std::nullopt);
    // The cold reading is the older one: at 12 seconds it has 8 of its 20 seconds left, while the
    // hot one still has 15. The delay runs to the first reading that expires, whatever its band.
    EXPECT_EQ(radarExpiryDelay({{SignalBand::hot, seconds(5)}, {SignalBand::cold, seconds(12)}}), milliseconds(8000));
}

// A lease that reads through pointers into the port that opened it, so edits a test makes to the
// port's readings reach a lease already open. The port must outlive it.
class FakeLease final : public RadarLease {
public:
    explicit FakeLease(std::map<std::string, Entry>* readings, int* closes) : m_readings(readings), m_closes(closes) {}
    // Counts calls to close, not destruction, so a lease that is merely dropped does not raise the
    // count.
    void close() override { ++*m_closes; }
    bool current() const override { return held; }
    std::map<std::string, Entry> readings() const override { return *m_readings; }
    bool held = true;

private:
    std::map<std::string, Entry>* m_readings;
    int* m_closes;
};

// Counts openings and keeps the callback handed over with the latest one; each new opening
// overwrites it.
class FakeRadarPort final : public PeopleRadarPort {
public:
    std::unique_ptr<RadarLease> openPeopleRadar(std::function<bool()> mayLook) override {
        ++opens;
        look = std::move(mayLook);
        // The lease gets the addresses of this port's own map and counter, so all leases from one
        // port share them.
        return std::make_unique<FakeLease>(&readings, &closes);
    }
    bool hasKnownIdentity(const std::string& id) const override { return contacts.count(id) != 0; }
    bool closed() const override { return false; }

    std::map<std::string, RadarLease::Entry> readings;
    std::set<std::string> contacts;
    std::function<bool()> look;
    int opens = 0;
    int closes = 0;
};

class PeopleRadarControllerTest : public test::AsyncTest {
protected:
    static Device device(const std::string& id) {
        Device made;
        made.id = id;
        made.username = id;
        return made;
    }
    static RadarLease::Entry reading(SignalBand band, milliseconds age) {
        // The entry's callable answers true each time; only the band and the age differ between
        // readings.
        return {[] { return true; }, {band, age}};
    }
    FakeRadarPort port;
};

TEST_F(PeopleRadarControllerTest, ReadingsRunOutOnVirtualTime) {
    // b is the older at 12 seconds, so the first expiry is due after 8 seconds; a would follow
    // after 15.
    port.readings = {{"a", reading(SignalBand::hot, seconds(5))}, {"b", reading(SignalBand::warm, seconds(12))}};
    port.contacts = {"a"};
    PeopleRadarController radar(port, timers, 7);
    radar.setPeople({device("a"), device("b"), device("c")});
    radar.signalsChanged();
    settle();
    ASSERT_EQ(radar.entries().size(), 2u) << "c has no reading";
    EXPECT_TRUE(radar.entries()[0].contact);
    EXPECT_FALSE(radar.entries()[1].contact);
    EXPECT_TRUE(radar.expiryPending());

    // b runs out: the transport no longer reports it.
    port.readings.erase("b");
    // The port has already lost b, yet the entries still show it: they hold the last refresh until
    // the expiry timer fires at exactly 8000 ms and reads the port again.
    advance(milliseconds(7999));
    EXPECT_EQ(radar.entries().size(), 2u);
    advance(milliseconds(1));
    ASSERT_EQ(radar.entries().size(), 1u);
    EXPECT_EQ(radar.entries()[0].device.id, "a");
    EXPECT_EQ(port.opens, 1) << "the lease is kept while it holds";
}

TEST_F(PeopleRadarControllerTest, TheLeaseClosesAtOnceWhenCoveredBackgroundedOrHiddenThenReopens) {
    port.readings = {{"a", reading(SignalBand::cold, seconds(1))}};
    PeopleRadarController radar(port, timers, 7);
    radar.setPeople({device("a")});
    radar.signalsChanged();
    settle();
    // None of the three setters has been called yet, so the controller starts out as able to
    // present.
    ASSERT_TRUE(radar.holdsLease());
    ASSERT_TRUE(port.look());

    struct Step {
        const char* name;
        void (PeopleRadarController::*set)(bool);
    };
    // Each setter is switched off alone and on again before the next, which shows that any one of
    // the three is enough to close the lease.
    const Step steps[] = {{"a covering route", &PeopleRadarController::setRouteCurrent},
                          {"the background", &PeopleRadarController::setResumed},
                          {"hidden content", &PeopleRadarController::setContentVisible}};
    // Running totals: each round adds one closing and one opening, so they are raised together at
    // the end of the loop.
    int opens = port.opens;
    int closes = port.closes;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // A copy, because reopening replaces the callback in the port and the one to check belongs
        // to the lease being closed.
        const auto look = port.look;
        (radar.*step.set)(false);
        // No settle comes before these checks: the closing, the dead callback and the refused tap
        // must take effect inside the setter itself.
        EXPECT_FALSE(radar.holdsLease()) << "closed before the end of the frame";
        EXPECT_EQ(port.closes, closes + 1);
        EXPECT_FALSE(look()) << "the old lease's callback answers false";
        EXPECT_FALSE(radar.personForTap("a").has_value());
        settle();
        EXPECT_EQ(port.opens, opens) << "nothing reopens while it may not present";
        EXPECT_TRUE(radar.entries().empty());

        (radar.*step.set)(true);
        settle();
        EXPECT_TRUE(radar.holdsLease());
        EXPECT_EQ(port.opens, opens + 1);
        EXPECT_TRUE(radar.personForTap("a").has_value());
        ++opens;
        ++closes;
    }
}

TEST_F(PeopleRadarControllerTest, RefreshRequestsMergeAndATapNeedsAListedPerson) {
    port.readings = {{"a", reading(SignalBand::cold, seconds(1))}};
    PeopleRadarController radar(port, timers, 7);
    radar.setPeople({device("a")});
    radar.signalsChanged();
    settle();
    ASSERT_EQ(port.opens, 1);
    radar.signalsChanged();
    radar.signalsChanged();
    settle();
    EXPECT_EQ(port.opens, 1) << "requests merge and the lease holds";

    // There is no refresh and no settle here either, so a tap is checked against the new people at
    // once, even though the port still has a reading for a.
    radar.setPeople({});
    EXPECT_FALSE(radar.personForTap("a").has_value()) << "a person who left the list";
}

// The radar draws the people of the people list in the list's order: the
// list's search and sort, not the devices controller's order, decide who
// is drawn and in which order.
TEST_F(PeopleRadarControllerTest, ThePeopleAreThoseOfTheListAsTheListShowsThem) {
    const auto person = [](const std::string& id, const std::string& name, std::int64_t age) {
        Device made;
        made.id = id;
        made.username = name;
        made.age = age;
        return made;
    };
    ConversationDisplay display;
    // The devices controller's order; Bo spoke last.
    display.sources.displayed = {person("chiara", "Chiara", 20), person("ana", "Ana", 30), person("bo", "Bo", 40)};
    display.sources.discovered = display.sources.displayed;
    // Only bo has an activity, so without a sort bo comes first and the other two fall back to
    // their names.
    display.sources.lastActivity = {{"bo", 1000}};
    // Everyone gets the same fresh reading, so a person missing from the radar was left out by the
    // list and not for want of a signal.
    for (const Device& device : display.sources.displayed) port.readings[device.id] = reading(SignalBand::hot, seconds(1));

    ConversationListController list;
    list.setPeopleMode(true);
    // The list fetches a copy of display through this callback, so later changes to the local
    // variable are seen when it rebuilds. The variable is declared first and outlives the list.
    list.attach([&display] { return display; }, lookupAppLocalizations(LocaleCode::parse(u"en")));
    PeopleRadarView view;
    view.attach(port, timers, lookupAppLocalizations(LocaleCode::parse(u"en")));
    view.setList(&list);

    struct Case {
        const char* name;
        SortCriteria sort;
        const char* search;
        std::vector<std::string> drawn;
    };
    const Case cases[] = {
        {"no sort: the latest activity, then the name", SortCriteria::none, "", {"bo", "ana", "chiara"}},
        {"by age, ascending", SortCriteria::ageAsc, "", {"chiara", "ana", "bo"}},
        {"by name, descending", SortCriteria::nameDesc, "", {"chiara", "bo", "ana"}},
        {"a search keeps the names it matches", SortCriteria::none, "A", {"ana", "chiara"}},
        {"a search and a sort", SortCriteria::nameDesc, "a", {"chiara", "ana"}},
        {"a search nobody matches", SortCriteria::none, "zed", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        display.sources.filters.sort = c.sort;
        list.setSearch(QString::fromUtf8(c.search));
        // The sort was changed in the source only, so the list is rebuilt first; the radar refresh
        // after it then reads the new order and not the previous case's.
        list.rebuildNow();
        view.radar()->signalsChanged();
        settle();
        std::vector<std::string> drawn;
        for (const auto& entry : view.radar()->entries()) drawn.push_back(entry.device.id);
        EXPECT_EQ(drawn, c.drawn);
    }

    // Without a list the radar draws nobody.
    view.setList(nullptr);
    view.radar()->signalsChanged();
    settle();
    EXPECT_TRUE(view.radar()->entries().empty());
}

}  // namespace
}  // namespace ulvox
