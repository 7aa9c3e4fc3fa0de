// The people radar in a window: six contacts above and six others below on
// the chart from 304 wide, the legend centred below it, the two lists below,
// the empty text without readings; a tap on a person opens the person, as
// the people list does, only while the reading holds; and its screenshots
// (written under Xvfb only).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include <QCoroTask>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/people_radar_view.h"

namespace ulvox {
namespace {

// Stands in for the radar's lease by reading the port's map through a pointer, so a test that
// edits the map changes what the next call to readings() returns. The map is not owned: the port
// has to outlive each lease it opens.
class PageLease final : public RadarLease {
public:
    explicit PageLease(const std::map<std::string, Entry>* readings) : m_readings(readings) {}
    void close() override {}
    bool current() const override { return true; }
    std::map<std::string, Entry> readings() const override { return *m_readings; }

private:
    const std::map<std::string, Entry>* m_readings;
};

// Supplies the page with readings and contacts that a test sets by hand. Each open succeeds with a
// new lease over the same map, and the callback asking whether the radar may look is ignored, so
// permission to look plays no part in these tests.
class PagePort final : public PeopleRadarPort {
public:
    std::unique_ptr<RadarLease> openPeopleRadar(std::function<bool()>) override {
        return std::make_unique<PageLease>(&readings);
    }
    // A person counts as a contact purely by having their id in the set; fill puts the "c" ids
    // there and leaves the "o" ids out.
    bool hasKnownIdentity(const std::string& id) const override { return contacts.count(id) != 0; }
    bool closed() const override { return false; }
    std::map<std::string, RadarLease::Entry> readings;
    std::set<std::string> contacts;
};

class PeopleRadarPageTest : public test::ScreenFixture {
protected:
    // Puts perSide contacts and perSide others into the port, then attaches the view and refreshes
    // its radar. Tests call it before loading the page. With 0 the view is still attached, but to
    // a port without readings or people.
    void fill(int perSide) {
        const char* names[] = {"Ana", "Bo", "Chidi", "Dana", "Emil", "Fatma", "Goran", "Hana", "Ivo", "Jun",
                               "Kemal", "Lea"};
        const SignalBand bands[] = {SignalBand::hot, SignalBand::warm, SignalBand::cold};
        std::vector<Device> people;
        for (int i = 0; i < perSide * 2; ++i) {
            Device device;
            // The index starts again at 0 for the others: with perSide 3, i = 4 gives "o1", named
            // "Emil" and with a warm reading.
            device.id = (i < perSide ? "c" : "o") + std::to_string(i % perSide);
            device.username = names[i % 12];
            if (i < perSide) port.contacts.insert(device.id);
            // The first member is the check whether the reading still holds, here always true; a
            // test may replace it for one person.
            port.readings[device.id] = {[] { return true; }, {bands[i % 3], std::chrono::seconds(1)}};
            people.push_back(device);
        }
        view.attach(port, timers, lookupAppLocalizations(LocaleCode::parse(u"en")));
        view.radar()->setPeople(people);
        // The readings are already in the port and the people are set, so this refresh can match
        // one to the other.
        view.radar()->signalsChanged();
        settle();
    }
    // Each load gets the same view, so a test can show the same people again at another size
    // without calling fill again.
    QVariantMap properties() { return {{QStringLiteral("view"), QVariant::fromValue<QObject*>(&view)}}; }

    // Declared before the view, so it is destroyed after it: a lease the view still holds never
    // points to a map that is gone.
    PagePort port;
    PeopleRadarView view;
};

TEST_F(PeopleRadarPageTest, SixPeopleASideOnTheChartAndInTheLists) {
    fill(6);
    load(moduleUrl("People", "PeopleRadar.qml"), {360, 900}, properties());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("peopleRadarChart")));
    EXPECT_FALSE(shows(QStringLiteral("peopleRadarEmpty")));
    std::set<int> contactPositions;
    for (int i = 0; i < 6; ++i) {
        QQuickItem* contact = item(QStringLiteral("radar-person-c%1").arg(i));
        QQuickItem* other = item(QStringLiteral("radar-person-o%1").arg(i));
        ASSERT_NE(contact, nullptr);
        ASSERT_NE(other, nullptr);
        EXPECT_LT(contact->y() + 24, view.side() / 2) << "contacts above";
        EXPECT_GT(other->y() + 24, view.side() / 2) << "the others below";
    }
    // The set drops duplicates, so its size reaches 6 only when no two contacts share a position.
    for (const auto& person : view.radar()->entries()) {
        if (person.contact) contactPositions.insert(person.position);
    }
    EXPECT_EQ(contactPositions.size(), 6u) << "six people of a half take the six positions";

    // One below the 304 from which the chart is drawn, so the switch is tested right at its edge.
    load(moduleUrl("People", "PeopleRadar.qml"), {303, 900}, properties());
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("peopleRadarChart")));
    EXPECT_TRUE(shows(QStringLiteral("radar-person-o5"))) << "the compact list";

    // Where its one line fits, the legend is as wide as the line and centred.
    load(moduleUrl("People", "PeopleRadar.qml"), {600, 900}, properties());
    settleScreen();
    QQuickItem* legend = item(QStringLiteral("peopleRadarLegend"));
    ASSERT_NE(legend, nullptr);
    // The legend's x is relative to its parent, so the centre is measured against the parent's
    // width and not the window's.
    const qreal width = legend->parentItem()->width();
    EXPECT_GT(legend->width(), 0);
    // A legend stretched across the whole row would be centred too; this bound rules that out.
    EXPECT_LT(legend->width(), width - 32);
    EXPECT_NEAR(legend->x() + legend->width() / 2, width / 2, 1.0);
}

TEST_F(PeopleRadarPageTest, WithoutReadingsOnlyTheEmptyTextAndLearnMore) {
    fill(0);
    load(moduleUrl("People", "PeopleRadar.qml"), {360, 700}, properties());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("peopleRadarEmpty")));
    EXPECT_FALSE(shows(QStringLiteral("peopleRadarLegend")));
    EXPECT_TRUE(shows(QStringLiteral("peopleRadarLearnMore")));
}

TEST_F(PeopleRadarPageTest, ATapOpensThePersonWhileTheReadingHolds) {
    fill(3);
    std::vector<std::string> opened;
    std::vector<std::string> requested;
    bool readingHolds = true;
    // The flag is captured by reference, so even copies of this entry already handed out by
    // readings() follow it when it changes later.
    port.readings["o1"].current = [&readingHolds] { return readingHolds; };
    PeopleRadarView::Opening opening;
    // While a lookup is held, the history answers only once it is let go.
    std::optional<SharedResult<void>> lookup;
    opening.ports.hasConversationHistory = [&lookup](std::string id) -> QCoro::Task<bool> {
        if (lookup) {
            // The copy lives in the coroutine's frame while it waits and shares its outcome with
            // the original, so completing `lookup` resumes it.
            const SharedResult<void> held = *lookup;
            co_await held;
        }
        // Only c0 has a history, which is what sends o1 down the path of a connection request.
        co_return id == "c0";
    };
    opening.ports.openConversation = [&opened](const Device& device) { opened.push_back(device.id); };
    opening.ports.requestConnection = [&requested](const Device& device) { requested.push_back(device.id); };
    opening.status = [](const std::string&) { return DeviceStatus::nearby; };
    view.setOpening(std::move(opening));
    // fill refreshed the radar before o1's check was replaced, so the radar is told once more.
    view.radar()->signalsChanged();
    settle();

    struct Row {
        QSize size;
        QString person;
        bool holds;
        std::vector<std::string> opened;
        std::vector<std::string> requested;
    };
    const Row rows[] = {
        // On the chart: a contact with history opens its conversation; a
        // nearby person without any is asked for a connection.
        {{360, 900}, QStringLiteral("c0"), true, {"c0"}, {}},
        {{360, 900}, QStringLiteral("o1"), true, {}, {"o1"}},
        // A reading that ran out: the tap does nothing.
        {{360, 900}, QStringLiteral("o1"), false, {}, {}},
        // The compact list opens the same way.
        {{303, 900}, QStringLiteral("c0"), true, {"c0"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.person.toStdString() + (row.holds ? " holding" : " run out"));
        // Both lists are emptied for each row; otherwise the "c0" opened by the first row would
        // fail the second, which expects nothing opened.
        opened.clear();
        requested.clear();
        // The radar is not told of this change, so the check has to be made at the tap itself.
        readingHolds = row.holds;
        load(moduleUrl("People", "PeopleRadar.qml"), row.size, properties());
        settleScreen();
        tap(QStringLiteral("radar-person-") + row.person);
        settleScreen();
        EXPECT_EQ(opened, row.opened);
        EXPECT_EQ(requested, row.requested);
    }

    // The person left the list while the history was looked up: nothing opens.
    opened.clear();
    readingHolds = true;
    // From here the history lookup waits. The person is removed before it completes; completing it
    // first would let the conversation open. The reading of c0 still holds, so only the removal
    // can stop it.
    lookup.emplace();
    view.openPerson(QStringLiteral("c0"));
    view.radar()->setPeople({});
    lookup->complete();
    settleScreen();
    EXPECT_TRUE(opened.empty());
}

TEST_F(PeopleRadarPageTest, ScreenshotPeopleRadar) {
    fill(6);
    const QString folder = QString::fromUtf8(ULVOX_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    struct Variant {
        const char* name;
        QSize size;
        bool dark;
    };
    for (const Variant& variant : {Variant{"narrow", {360, 760}, false}, Variant{"wide", {1280, 800}, false},
                                   Variant{"compact", {300, 900}, false}, Variant{"dark", {360, 760}, true}}) {
        // Set for each variant before its page loads, so no variant depends on the theme left by
        // the one before.
        theme().setSystemDark(variant.dark);
        load(moduleUrl("People", "PeopleRadar.qml"), variant.size, properties());
        settleFrames();
        // The variant's name becomes part of the file name, as in people_radar_narrow.png, so two
        // variants with the same name would overwrite each other.
        window().grabWindow().save(folder + QStringLiteral("/people_radar_") + QString::fromLatin1(variant.name) +
                                   QStringLiteral(".png"));
    }
}

}  // namespace
}  // namespace ulvox
