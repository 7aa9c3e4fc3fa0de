// Adding a contact in person on the transport bed, A's page shown in the
// test window and B's controller running without one. Two strangers without
// a Bluetooth adapter offer each other's LAN announcement; joined by a
// loopback LAN session while both pages are open, they see the session as
// an in-person request on both; in radio range
// instead, each page lists the other under nearby and a pick asks. Both
// compare the code and show the other as added; "Chat" opens the
// conversation once the devices list the contact. A page opened after that
// shows nothing as added, and its window survives the first page's close;
// the window ends after its time, and a window that cannot open says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTest>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/app/transport_screen_bindings.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_radio.h"
#include "ulvoxen_app/screens/contacts/in_person_add_controller.h"
#include "ulvoxen_app/screens/kit/app_theme_controller.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_screen.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class InPersonAddBedTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.extendDevice = [this](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            auto& screen = screens[device.name()];
            if (!screen) screen = std::make_shared<TestbedScreen>();
            screen->install(dependencies);
            // Outside the graph, never started: the page reads its list.
            auto list = std::make_shared<DevicesController>(device.services(), bed.timers());
            devices[device.name()] = list;
            dependencies.devices = [list] { return list; };
        };
        // The devices list reads the connection registry, which runs first.
        giveConnectionRegistries(bed);
        bed.addDevices({"A", "B"});
        if (overRadio()) {
            bed.setLanCut("A", "B", true);
        } else {
            bed.setInRange("A", "B", false);
            // As on this Linux build: no Bluetooth adapter on either device.
            // The Bluetooth start reports it unavailable and the window
            // still opens.
            for (TestbedDevice* device : bed.devices()) device->radio()->setState(BleRadioState::unsupported);
        }
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }
    // In radio range with the LAN cut, instead of joined over the LAN only.
    virtual bool overRadio() const { return false; }
    void TearDown() override {
        // The window goes before the controllers its page shows.
        test::ScreenFixture::TearDown();
        pages.clear();
        bed.shutdownAll();
    }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    std::string aId() { return a().identity().id(); }
    std::string bId() { return b().identity().id(); }

    InPersonAddController& open(TestbedDevice& device, transport::IdentityChangeNotice notice = nullptr) {
        InPersonAddPorts ports;
        ports.openChat = [this, name = device.name()](const Device& chosen) {
            chats.push_back(name + " " + chosen.id);
        };
        auto controller = std::make_unique<InPersonAddController>(
            bindInPersonAdd(device.services().read<transport::TransportService>()), devices[device.name()],
            std::move(notice), std::move(ports), test::englishTexts());
        pages.push_back(std::move(controller));
        return *pages.back();
    }
    // A's page in the window, started as its first frame starts it.
    InPersonAddController& showOnA() {
        InPersonAddController& page = open(a());
        load(moduleUrl("Contacts", "InPersonAddPage.qml"), {420, 900},
             {{u"controller"_qs, QVariant::fromValue<QObject*>(&page)}});
        settleScreen();
        return page;
    }
    std::shared_ptr<PeerConnectionRequest> shownRequest(InPersonAddController& page) {
        const QVariantList requests = page.requests();
        if (requests.isEmpty()) return nullptr;
        auto* raw =
            qobject_cast<PeerConnectionRequest*>(requests.front().toMap().value(u"request"_qs).value<QObject*>());
        return raw != nullptr ? raw->shared_from_this() : nullptr;
    }

    // Each step at phone and desktop width, dark, and at text scale 2.
    void shootAll(const QString& step) {
        struct Variant {
            const char* name;
            QSize size;
            bool dark;
            qreal scale;
        };
        const Variant variants[] = {{"narrow", {360, 720}, false, 1},
                                    {"wide", {1280, 800}, false, 1},
                                    {"dark", {360, 720}, true, 1},
                                    {"scale2", {360, 720}, false, 2}};
        QDir().mkpath(QString::fromUtf8(ULVOX_SCREENSHOT_DIR));
        for (const Variant& variant : variants) {
            theme().setSystemDark(variant.dark);
            theme().setTextScale(variant.scale);
            window().resize(variant.size);
            if (appRoot() != nullptr) appRoot()->setSize(QSizeF(variant.size));
            settleFrames();
            window().grabWindow().save(QString::fromUtf8(ULVOX_SCREENSHOT_DIR) + u"/in_person_"_qs + step + u'_' +
                                       QString::fromLatin1(variant.name) + u".png"_qs);
        }
        theme().setSystemDark(false);
        theme().setTextScale(1);
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    std::map<std::string, std::shared_ptr<DevicesController>> devices;
    std::vector<std::unique_ptr<InPersonAddController>> pages;
    std::vector<std::string> chats;
    // Answers still running, kept to the end of the test.
    std::vector<SharedResult<void>> held;
};

// Joined over the LAN while both pages are open, the session is an
// in-person request on both: the pairing card replaces the nearby list.
TEST_F(InPersonAddBedTest, TwoPagesJoinedOverTheLanShowTheRequestPairAndBothShowTheContactAdded) {
    InPersonAddController& onA = showOnA();
    InPersonAddController& onB = open(b());
    onB.start();
    ASSERT_TRUE(bed.advanceUntil([&] { return !onA.starting() && !onB.starting(); }));
    EXPECT_TRUE(a().transport().inPersonAdditionActive()) << "no Bluetooth, and the window opened";
    EXPECT_TRUE(b().transport().inPersonAdditionActive());
    settleScreen();
    // B's LAN announcement is offered; the join below is the one a pick makes.
    EXPECT_EQ(onA.section(), InPersonSection::nearby);

    auto joining = SharedResult<bool>::fromTask(a().transport().connect(lanHostUrl(b())));
    ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(onA) && shownRequest(onB); }))
        << "the in-person request never showed on both";
    settleScreen();
    EXPECT_TRUE(shows(u"pairingCard"_qs));
    EXPECT_FALSE(shows(u"inPersonNearby"_qs)) << "a pending request hides the nearby list";
    const auto requestOnA = shownRequest(onA);
    const auto requestOnB = shownRequest(onB);
    EXPECT_TRUE(requestOnA->fields().inPerson);
    EXPECT_EQ(requestOnA->code(), requestOnB->code());
    auto verifyingA = SharedResult<void>::fromTask(requestOnA->verify());
    auto verifyingB = SharedResult<void>::fromTask(requestOnB->verify());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return onA.addedIds() == std::vector<std::string>{bId()} && onB.addedIds() == std::vector<std::string>{aId()};
    })) << "the pairing did not end with both added";
    settleScreen();
    EXPECT_EQ(textOf(u"inPersonAddedTitle"_qs), u"Contact added"_qs);
    EXPECT_EQ(textOf(u"inPersonAddedName"_qs), QString::fromStdString(b().name()));
    EXPECT_FALSE(shows(u"inPersonNearby"_qs));
    EXPECT_FALSE(shows(u"inPersonUnavailable"_qs));

    // Chat follows the devices' list: without B listed it is disabled.
    const QString chat = QString::fromStdString("inPersonChat-" + bId());
    ASSERT_TRUE(a().transport().contactBook().hasConversationConsent(bId()));
    const std::vector<Device> listed = devices["A"]->discoveredDevices();
    ASSERT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const Device& device) { return device.id == bId(); }))
        << "the connected contact is a discovered device";
    EXPECT_TRUE(item(chat)->isEnabled());
    devices["A"]->setDiscoveredDevices({});
    settleScreen();
    EXPECT_FALSE(item(chat)->isEnabled());
    tap(chat);
    EXPECT_TRUE(chats.empty());
    devices["A"]->setDiscoveredDevices(listed);
    settleScreen();
    ASSERT_TRUE(item(chat)->isEnabled());
    tap(chat);
    EXPECT_EQ(chats, std::vector<std::string>{"A " + bId()});
    (void)joining;
    (void)verifyingA;
    (void)verifyingB;
}

// Without Bluetooth nothing links two strangers on the LAN: each knows the
// other only by its DNS-SD announcement, a "join:" row of its devices list.
// While the windows are open each page offers the other; A's pick joins B's
// host, which both open windows take as an in-person pairing. A contact is
// not offered again, and a closed window offers nothing.
TEST_F(InPersonAddBedTest, AStrangerAnnouncedOnTheLanIsOfferedAndThePickJoinsItsHostInPerson) {
    InPersonAddController& onA = showOnA();
    InPersonAddController& onB = open(b());
    onB.start();
    const std::string bAlias = b().transport().publicDiscoveryId();
    const std::string aAlias = a().transport().publicDiscoveryId();
    ASSERT_TRUE(bed.advanceUntil([&] {
        return onA.nearbyAliases() == std::vector<std::string>{bAlias} &&
               onB.nearbyAliases() == std::vector<std::string>{aAlias};
    })) << "the pages never offered each other's announcement";
    settleScreen();
    const QString row = QString::fromStdString("inPersonNearby-" + bAlias);
    ASSERT_TRUE(shows(row));
    EXPECT_FALSE(shows(u"inPersonNoDevices"_qs));

    tap(row);
    ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(onA) && shownRequest(onB); }))
        << "the join never showed as an in-person request on both";
    settleScreen();
    EXPECT_TRUE(shownRequest(onA)->fields().inPerson);
    EXPECT_EQ(shownRequest(onA)->code(), shownRequest(onB)->code());
    EXPECT_FALSE(shows(row)) << "a pending request hides the nearby list";
    auto verifyingA = SharedResult<void>::fromTask(shownRequest(onA)->verify());
    auto verifyingB = SharedResult<void>::fromTask(shownRequest(onB)->verify());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return onA.addedIds() == std::vector<std::string>{bId()} && onB.addedIds() == std::vector<std::string>{aId()};
    })) << "the pairing did not end with both added";
    settleScreen();
    EXPECT_FALSE(shows(u"inPersonUnavailable"_qs));
    EXPECT_TRUE(onA.nearbyAliases().empty()) << "an authorized contact is offered again";

    // Once the window ended, a stranger's announcement is not offered.
    Device stranger;
    stranger.id = "stranger-alias";
    stranger.username = "Cy";
    stranger.endpointId = "join:ws://127.0.0.1:9";
    bed.advance(transport::InPersonAddition::kWindow);
    devices["A"]->setDiscoveredDevices({stranger});
    settleScreen();
    EXPECT_FALSE(a().transport().inPersonAdditionActive());
    EXPECT_TRUE(onA.nearbyAliases().empty());
    (void)verifyingA;
    (void)verifyingB;
}

TEST_F(InPersonAddBedTest, AContactAuthorizedBeforeThePageOpenedIsNeverAddedAndTheNewWindowOutlivesTheOldPage) {
    InPersonAddController& first = open(a());
    InPersonAddController& onB = open(b());
    first.start();
    onB.start();
    ASSERT_TRUE(bed.advanceUntil([&] { return !first.starting() && !onB.starting(); }));
    auto joining = SharedResult<bool>::fromTask(a().transport().connect(lanHostUrl(b())));
    ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(first) && shownRequest(onB); }));
    auto verifyingA = SharedResult<void>::fromTask(shownRequest(first)->verify());
    auto verifyingB = SharedResult<void>::fromTask(shownRequest(onB)->verify());
    ASSERT_TRUE(bed.advanceUntil([&] { return a().transport().contactBook().isAuthorizedContact(bId()); }));

    InPersonAddController& second = open(a());
    second.start();
    ASSERT_TRUE(bed.advanceUntil([&] { return !second.starting(); }));
    ASSERT_TRUE(second.windowToken().has_value());
    EXPECT_NE(second.windowToken(), first.windowToken());
    bed.advance(1s);
    EXPECT_TRUE(second.addedIds().empty()) << "B was an authorized contact when the page opened";
    EXPECT_TRUE(second.nearbyAliases().empty()) << "an authorized contact is not offered again";

    // The first page goes; the window of the second stays.
    pages.erase(pages.begin());
    EXPECT_TRUE(a().transport().inPersonAdditionActive());
    EXPECT_EQ(a().transport().contactTrust().inPerson().inPersonAdditionGeneration(), *second.windowToken());
    (void)joining;
    (void)verifyingA;
    (void)verifyingB;
}

TEST_F(InPersonAddBedTest, TheWindowEndsAfterItsTimeAndTheRetryOpensANewOne) {
    InPersonAddController& onA = showOnA();
    ASSERT_TRUE(bed.advanceUntil([&] { return !onA.starting(); }));
    settleScreen();
    EXPECT_EQ(onA.section(), InPersonSection::nearby);
    EXPECT_TRUE(shows(u"inPersonConnectionOptions"_qs));
    const auto token = onA.windowToken();
    bed.advance(transport::InPersonAddition::kWindow + 1s);
    settleScreen();
    EXPECT_FALSE(a().transport().inPersonAdditionActive());
    EXPECT_EQ(onA.section(), InPersonSection::stopped);
    EXPECT_TRUE(shows(u"inPersonSearchStopped"_qs));
    tap(u"inPersonRetry"_qs);
    ASSERT_TRUE(bed.advanceUntil([&] { return !onA.starting(); }));
    EXPECT_TRUE(a().transport().inPersonAdditionActive());
    EXPECT_NE(onA.windowToken(), token);
}

TEST_F(InPersonAddBedTest, AWindowThatCannotOpenShowsTheFailureAndTheStoppedSearch) {
    screens["A"]->setForeground(a().transport(), false);
    InPersonAddController& onA = showOnA();
    ASSERT_TRUE(bed.advanceUntil([&] { return !onA.starting(); }));
    settleScreen();
    EXPECT_TRUE(onA.failed());
    EXPECT_FALSE(onA.windowToken().has_value());
    EXPECT_EQ(
        textOf(u"inPersonUnavailable"_qs),
        u"The code could not be compared. Keep the devices close and use a recent version of Ulvoxen on both."_qs);
    EXPECT_TRUE(shows(u"inPersonSearchStopped"_qs));
}

// In radio range with the LAN cut: each page lists the other under nearby,
// a pick asks for the in-person pairing, and both end with the other added.
class InPersonAddRadioBedTest : public InPersonAddBedTest {
protected:
    bool overRadio() const override { return true; }
};

TEST_F(InPersonAddRadioBedTest, EachPageListsTheOtherUnderNearbyAndAPickPairsThem) {
    InPersonAddController& onA = showOnA();
    InPersonAddController& onB = open(b());
    onB.start();
    ASSERT_TRUE(bed.advanceUntil([&] { return !onA.nearbyAliases().empty() && !onB.nearbyAliases().empty(); }))
        << "the pages never listed each other";
    settleScreen();
    const std::string bAlias = b().transport().publicDiscoveryId();
    EXPECT_EQ(onA.nearbyAliases(), std::vector<std::string>{bAlias});
    ASSERT_TRUE(shows(QString::fromStdString("inPersonNearby-" + bAlias)));
    EXPECT_FALSE(shows(u"inPersonNoDevices"_qs));

    tap(QString::fromStdString("inPersonNearby-" + bAlias));
    ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(onA) && shownRequest(onB); }))
        << "the in-person request never showed on both";
    settleScreen();
    EXPECT_TRUE(shows(u"pairingCard"_qs));
    EXPECT_FALSE(shows(u"inPersonNearby"_qs));
    auto verifyingA = SharedResult<void>::fromTask(shownRequest(onA)->verify());
    auto verifyingB = SharedResult<void>::fromTask(shownRequest(onB)->verify());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return onA.addedIds() == std::vector<std::string>{bId()} && onB.addedIds() == std::vector<std::string>{aId()};
    })) << "the pairing did not end with both added";
    settleScreen();
    EXPECT_EQ(textOf(u"inPersonAddedTitle"_qs), u"Contact added"_qs);
    EXPECT_TRUE(onA.nearbyAliases().empty()) << "an authorized contact is no longer offered";
    // The window's card sender offers the contact card until the window ends.
    const QString card = QString::fromStdString("inPersonCard-" + bId());
    ASSERT_TRUE(bed.advanceUntil([&] {
        settleScreen();
        return shows(card);
    })) << "the contact card was never offered";
    EXPECT_EQ(textOf(card), u"Exchange contact details too?"_qs);
    bed.advance(transport::InPersonAddition::kWindow);
    settleScreen();
    EXPECT_FALSE(a().transport().inPersonAdditionActive());
    EXPECT_FALSE(shows(card)) << "the sender ended with the window";
    EXPECT_TRUE(shows(u"inPersonAddedTitle"_qs)) << "the added contact stays";
    EXPECT_FALSE(shows(u"inPersonSearchStopped"_qs));
    (void)verifyingA;
    (void)verifyingB;
}

// Under restricted contacts B comes back with new keys. A's and B's pages
// meet again and A asks B: A refuses the new keys and holds the notice. A's
// page for the notice lists nothing nearby, although B is; it accepts the
// change, both compare the renewal's code, and only once the change has
// completed does the page show B as added.
TEST_F(InPersonAddRadioBedTest, APageForAnIdentityChangeListsNothingNearbyAndShowsTheContactOnceTheChangeCompleted) {
    {
        InPersonAddController& onA = open(a());
        InPersonAddController& onB = open(b());
        onA.start();
        onB.start();
        ASSERT_TRUE(bed.advanceUntil([&] { return !onA.nearbyAliases().empty() && !onB.nearbyAliases().empty(); }));
        onA.request(QString::fromStdString(onA.nearbyAliases().front()));
        ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(onA) && shownRequest(onB); }));
        held.push_back(SharedResult<void>::fromTask(shownRequest(onA)->verify()));
        held.push_back(SharedResult<void>::fromTask(shownRequest(onB)->verify()));
        ASSERT_TRUE(bed.advanceUntil([&] { return !onA.addedIds().empty() && !onB.addedIds().empty(); }));
    }
    pages.clear();
    for (TestbedDevice* device : bed.devices()) {
        auto access = device->services().read<ContactAccessService>();
        bed.run(awaitShared(access->setRestricted(true)));
    }
    const std::string bDevice = b().deviceId();
    bed.replaceIdentity(b());
    bed.start(b());
    const std::string newFingerprint = b().identity().id();

    auto& changes = a().transport().contactTrust().identityChanges();
    {
        InPersonAddController& onA = open(a());
        InPersonAddController& onB = open(b());
        onA.start();
        onB.start();
        ASSERT_TRUE(bed.advanceUntil([&] { return !onA.nearbyAliases().empty() && !onB.nearbyAliases().empty(); }))
            << "B's new keys are not an authorized contact: A lists B again";
        onA.request(QString::fromStdString(onA.nearbyAliases().front()));
        ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(onA) && shownRequest(onB); }));
        held.push_back(SharedResult<void>::fromTask(shownRequest(onA)->verify()));
        held.push_back(SharedResult<void>::fromTask(shownRequest(onB)->verify()));
        ASSERT_TRUE(bed.advanceUntil([&] { return !changes.contactIdentityChangeNotices().empty(); }))
            << "A never saw the identity change";
        ASSERT_TRUE(bed.advanceUntil([&] { return !shownRequest(onA) && !shownRequest(onB); }));
    }
    const transport::IdentityChangeNotice notice = changes.contactIdentityChangeNotices().front();
    ASSERT_EQ(notice->contactId, bDevice);
    // A's first page goes; B's stays open.
    pages.erase(pages.begin());
    InPersonAddController& renewing = open(a(), notice);
    InPersonAddController& onB = *pages.front();
    renewing.start();
    ASSERT_TRUE(bed.advanceUntil([&] { return shownRequest(renewing) && shownRequest(onB); }))
        << "the renewal's in-person request never showed on both";
    EXPECT_TRUE(renewing.nearbyAliases().empty()) << "a page for a notice lists nobody nearby";
    EXPECT_TRUE(renewing.addedIds().empty()) << "nothing is added before the change completed";
    auto renewingA = SharedResult<void>::fromTask(shownRequest(renewing)->verify());
    auto renewingB = SharedResult<void>::fromTask(shownRequest(onB)->verify());
    ASSERT_TRUE(bed.advanceUntil([&] { return !renewing.addedIds().empty(); }))
        << "the page never showed B once the change completed";
    EXPECT_EQ(renewing.addedIds(), std::vector<std::string>{bDevice});
    EXPECT_EQ(a().transport().contactBook().contactIdentityFingerprint(bDevice), newFingerprint);
    EXPECT_TRUE(a().transport().contactBook().isAuthorizedContact(bDevice));
    EXPECT_FALSE(renewing.failed());
    (void)renewingA;
    (void)renewingB;
}

// Screenshots (under Xvfb only, asserting nothing): the page while it
// searches, with the other device listed, with the pairing card, and with
// the contact added.
TEST_F(InPersonAddRadioBedTest, ScreenshotInPersonAddSteps) {
    InPersonAddController& onA = showOnA();
    InPersonAddController& onB = open(b());
    onB.start();
    bed.advanceUntil([&] { return !onA.starting() && !onB.starting(); });
    shootAll(u"searching"_qs);
    if (!bed.advanceUntil([&] { return !onA.nearbyAliases().empty() && !onB.nearbyAliases().empty(); })) return;
    shootAll(u"nearby"_qs);
    onA.request(QString::fromStdString(onA.nearbyAliases().front()));
    if (!bed.advanceUntil([&] { return shownRequest(onA) && shownRequest(onB); })) return;
    shootAll(u"request"_qs);
    auto verifyingA = SharedResult<void>::fromTask(shownRequest(onA)->verify());
    auto verifyingB = SharedResult<void>::fromTask(shownRequest(onB)->verify());
    if (!bed.advanceUntil([&] { return !onA.addedIds().empty(); })) return;
    shootAll(u"added"_qs);
    (void)verifyingA;
    (void)verifyingB;
}

}  // namespace
}  // namespace ulvox
