// The people radar in a window: six contacts above and six others below on
// the chart from 304 wide, the two lists below, the empty text without
// readings; and its screenshots (written under Xvfb only).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "test_support/screens/screen_fixture.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/people_radar_view.h"

namespace ulvox {
namespace {

class PageLease final : public RadarLease {
public:
    explicit PageLease(const std::map<std::string, Entry>* readings) : m_readings(readings) {}
    void close() override {}
    bool current() const override { return true; }
    std::map<std::string, Entry> readings() const override { return *m_readings; }

private:
    const std::map<std::string, Entry>* m_readings;
};

class PagePort final : public PeopleRadarPort {
public:
    std::unique_ptr<RadarLease> openPeopleRadar(std::function<bool()>) override {
        return std::make_unique<PageLease>(&readings);
    }
    bool hasKnownIdentity(const std::string& id) const override { return contacts.count(id) != 0; }
    bool closed() const override { return false; }
    std::map<std::string, RadarLease::Entry> readings;
    std::set<std::string> contacts;
};

class PeopleRadarPageTest : public test::ScreenFixture {
protected:
    void fill(int perSide) {
        const char* names[] = {"Ana", "Bo", "Chidi", "Dana", "Emil", "Fatma", "Goran", "Hana", "Ivo", "Jun",
                               "Kemal", "Lea"};
        const SignalBand bands[] = {SignalBand::hot, SignalBand::warm, SignalBand::cold};
        std::vector<Device> people;
        for (int i = 0; i < perSide * 2; ++i) {
            Device device;
            device.id = (i < perSide ? "c" : "o") + std::to_string(i % perSide);
            device.username = names[i % 12];
            if (i < perSide) port.contacts.insert(device.id);
            port.readings[device.id] = {[] { return true; }, {bands[i % 3], std::chrono::seconds(1)}};
            people.push_back(device);
        }
        view.attach(port, timers, lookupAppLocalizations(LocaleCode::parse(u"en")));
        view.radar()->setPeople(people);
        view.radar()->signalsChanged();
        settle();
    }
    QVariantMap properties() { return {{QStringLiteral("view"), QVariant::fromValue<QObject*>(&view)}}; }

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
    for (const auto& person : view.radar()->entries()) {
        if (person.contact) contactPositions.insert(person.position);
    }
    EXPECT_EQ(contactPositions.size(), 6u) << "six people of a half take the six positions";

    load(moduleUrl("People", "PeopleRadar.qml"), {303, 900}, properties());
    settleScreen();
    EXPECT_FALSE(shows(QStringLiteral("peopleRadarChart")));
    EXPECT_TRUE(shows(QStringLiteral("radar-person-o5"))) << "the compact list";
}

TEST_F(PeopleRadarPageTest, WithoutReadingsOnlyTheEmptyTextAndLearnMore) {
    fill(0);
    load(moduleUrl("People", "PeopleRadar.qml"), {360, 700}, properties());
    settleScreen();
    EXPECT_TRUE(shows(QStringLiteral("peopleRadarEmpty")));
    EXPECT_FALSE(shows(QStringLiteral("peopleRadarLegend")));
    EXPECT_TRUE(shows(QStringLiteral("peopleRadarLearnMore")));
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
        theme().setSystemDark(variant.dark);
        load(moduleUrl("People", "PeopleRadar.qml"), variant.size, properties());
        settleFrames();
        window().grabWindow().save(folder + QStringLiteral("/people_radar_") + QString::fromLatin1(variant.name) +
                                   QStringLiteral(".png"));
    }
}

}  // namespace
}  // namespace ulvox
