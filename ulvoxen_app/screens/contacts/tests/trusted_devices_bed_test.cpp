// The trusted-devices page over a real transport on the bed: A's seeded
// contacts B and C are verified, their recognition allowed; a contact
// restriction leaves them unpermitted and their switches off; turning B's
// recognition off shows at once and stays once the discovery identity has
// stored it, while C's switch stays on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <QQuickItem>

#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/people/tests/bed_screen_ports.h"
#include "ulvoxen_app/screens/contacts/trusted_devices_controller.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

class TrustedDevicesBedTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.addDevices({"A", "B", "C"});
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        bindScreenPorts(bed);
        // A's page shows on the test window.
        a().services().registerService<AppUi>(graph().read<AppUi>());
        load(moduleUrl("Home", "PlaceholderPage.qml"), {420, 900}, {{u"pageName"_qs, u"Home"_qs}});
        openTrustedDevices(a().services());
        settleScreen();
    }
    void TearDown() override {
        test::ScreenFixture::TearDown();
        bed.shutdownAll();
    }
    TestbedDevice& a() { return bed.device("A"); }
    QString id(const char* name) { return QString::fromStdString(bed.device(name).identity().id()); }
    bool switchOn(const char* name) { return item(u"recognition-"_qs + id(name))->property("switchedOn").toBool(); }

    TransportTestbed bed;
};

TEST_F(TrustedDevicesBedTest, SeededContactsAreVerifiedAndARestrictionTurnsTheirSwitchesOff) {
    ASSERT_TRUE(shows(u"trustedDevicesPage"_qs));
    for (const char* name : {"B", "C"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(textOf(u"trustedName-"_qs + id(name)), QString::fromLatin1(name));
        EXPECT_EQ(textOf(u"trustedStatus-"_qs + id(name)), u"Verified device"_qs);
        EXPECT_TRUE(switchOn(name));
        EXPECT_EQ(textOf(u"reset-"_qs + id(name)), u"Untrust"_qs);
    }
    auto access = a().services().read<ContactAccessService>();
    bed.run(awaitShared(access->setRestricted(true)));
    settleScreen();
    EXPECT_FALSE(switchOn("B")) << "a contact not added in person is not permitted under the restriction";
    EXPECT_FALSE(switchOn("C"));
}

TEST_F(TrustedDevicesBedTest, TurningRecognitionOffShowsAtOnceAndHoldsOnceStored) {
    tap(u"recognition-"_qs + id("B"));
    settleScreen();
    EXPECT_FALSE(switchOn("B")) << "the recorded choice shows before the identity stored it";
    EXPECT_TRUE(switchOn("C"));
    const std::string b = id("B").toStdString();
    ASSERT_TRUE(bed.advanceUntil([&] { return !a().transport().discoveryIdentity().allowsRecognition(b); }));
    // The change goes on to announce the profile and refresh the peers;
    // then B leaves the busy set.
    ASSERT_TRUE(bed.advanceUntil([&] { return item(u"recognition-"_qs + id("B"))->isEnabled(); }))
        << "B never left the busy set";
    settleScreen();
    EXPECT_FALSE(switchOn("B"));
}

}  // namespace
}  // namespace ulvox
