// The people views on the transport bed: whole devices side by side, their
// pending requests shown through the pairing dialog in the test window. B
// asks A for a verification: A's verification page shows the code B shows;
// "Codes match" on both makes each the other's "Verified device". C
// introduces A and B through its sheet; both accept and become contacts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/screens/testing/screen_fixture.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"
#include "ulvoxen_app/screens/people/tests/bed_screen_ports.h"
#include "ulvoxen_app/screens/people/home_notice_controller.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/screens/people/people_views_bindings.h"
#include "ulvoxen_app/screens/people/tests/people_test_texts.h"
#include "ulvoxen_app/screens/people/verification_controller.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Strangers with an attached screen each: a verification needs a contact
// with conversation consent and no verification yet, which only a real
// pairing gives (a seeded contact is verified, and clearing that leaves it
// no consent, so a request for it does nothing).
class PeopleBedTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.addDevices({"A", "B"});
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        bindScreenPorts(bed);
    }
    void TearDown() override {
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    std::string aId() { return a().identity().id(); }
    std::string bId() { return b().identity().id(); }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        return device.transport().pairing().requests().connectionRequests.value();
    }

    // A asks for B and B's user accepts: contacts with consent, unverified.
    void pair() {
        const std::string bAlias = b().transport().publicDiscoveryId();
        const std::string aAlias = a().transport().publicDiscoveryId();
        ASSERT_TRUE(bed.advanceUntil([&] {
            return a().transport().canRequestPeer(bAlias) && b().transport().mesh().hasRoute(aAlias);
        })) << "A and B never saw each other";
        auto asking = SharedResult<void>::fromTask(a().transport().requestPeer(bAlias));
        ASSERT_TRUE(bed.advanceUntil([&] { return !shown(b()).empty(); })) << "B shows no request";
        auto accepting = SharedResult<void>::fromTask(shown(b()).front()->accept());
        ASSERT_TRUE(bed.advanceUntil([&] {
            return accepting.isFinished() && asking.isFinished() && shown(a()).empty() && shown(b()).empty() &&
                   a().transport().contactBook().hasConversationConsent(bId()) &&
                   b().transport().contactBook().hasConversationConsent(aId());
        })) << "the pairing did not complete";
        accepting.value();
        asking.value();
    }

    // The badge of `contactId` on the device, attached to its transport.
    std::unique_ptr<VerificationStatusController> badge(TestbedDevice& device, const std::string& contactId) {
        auto status = std::make_unique<VerificationStatusController>();
        status->setProperty("deviceId", QString::fromStdString(contactId));
        status->attach(device.services());
        return status;
    }

    // Shows the device's pending request the way the device's home does.
    void showRequest(TestbedDevice& device, std::shared_ptr<PeerConnectionRequest> request) {
        [](AppUi* on, std::shared_ptr<PeopleScreensTransport> transport,
           std::shared_ptr<PeerConnectionRequest> held) -> QCoro::Task<void> {
            co_await showPairingDialog(*on, std::move(transport), std::move(held));
        }(&ui(), device.services().read<PeopleScreensTransport>(), std::move(request));
        settleScreen();
    }

    TransportTestbed bed;
};

// The Chats tab's notice follows the device's identity store: while the
// mesh identity is not in the secure store the temporary-identity notice
// shows, and it goes once the identity is stored.
TEST_F(PeopleBedTest, TheHomeNoticeTellsOfATemporaryIdentityWhileItIsNotStored) {
    HomeNoticeController notice;
    notice.attach(a().services());
    QBindable<bool> persisted = a().transport().identityState().bindableIdentityPersisted();
    for (const bool stored : {false, true, false}) {
        SCOPED_TRACE(stored ? "stored" : "not stored");
        persisted.setValue(stored);
        EXPECT_EQ(notice.kindName(), stored ? QString() : QStringLiteral("temporaryIdentity"));
        EXPECT_EQ(notice.title(), stored ? QString() : test::englishTexts().temporaryIdentityNotice());
    }
}

TEST_F(PeopleBedTest, BsVerificationRequestShowsAsPageWithBsCodeAndCodesMatchOnBothVerifiesBoth) {
    // The home under the pages, as in the application: the stack's first
    // page never leaves it.
    load(moduleUrl("Home", "PlaceholderPage.qml"), {420, 800}, {{QStringLiteral("pageName"), QStringLiteral("Home")}});
    ASSERT_NO_FATAL_FAILURE(pair());
    const auto onA = badge(a(), bId());
    const auto onB = badge(b(), aId());
    EXPECT_EQ(onA->text(), QStringLiteral("Not verified"));
    EXPECT_EQ(onB->text(), QStringLiteral("Not verified"));
    // What each badge's bindings read when it says it changed: A did not
    // ask, so only the contact state tells its badge.
    std::vector<QString> toldA;
    std::vector<QString> toldB;
    QObject::connect(onA.get(), &VerificationStatusController::changed, [&] { toldA.push_back(onA->text()); });
    QObject::connect(onB.get(), &VerificationStatusController::changed, [&] { toldB.push_back(onB->text()); });

    auto requesting = SharedResult<void>::fromTask(b().transport().requestVerification(aId()));
    EXPECT_EQ(onB->text(), QStringLiteral("Verification requested"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }))
        << "the verification request never showed on both";
    const auto atA = shown(a()).front();
    const auto atB = shown(b()).front();
    ASSERT_TRUE(atA->fields().verificationOnly);
    ASSERT_TRUE(atB->fields().verificationOnly);
    ASSERT_EQ(atB->code().size(), 6u);

    showRequest(a(), atA);
    ASSERT_TRUE(shows(QStringLiteral("verificationPage")));
    const auto pageOfA = navigator().currentRoute();
    const QString code = QString::fromStdString(atB->code());
    EXPECT_EQ(textOf(QStringLiteral("verificationCodeLine")), code.left(3) + QLatin1Char(' ') + code.mid(3))
        << "A's page shows the code B shows";
    tap(QStringLiteral("verification-match"));
    settleScreen();
    EXPECT_FALSE(item(QStringLiteral("verification-match"))->isEnabled()) << "busy until B answers";
    // Leaving the page leaves A's answer standing.
    const std::size_t outlived = TaskOwner::outlivedCoroutines();
    tap(QStringLiteral("topBarBack"));
    settleScreen();
    ASSERT_FALSE(navigator().contains(*pageOfA));
    EXPECT_FALSE(shown(a()).empty()) << "leaving the page leaves the request pending";
    EXPECT_EQ(TaskOwner::outlivedCoroutines(), outlived) << "the page's wait for the answer ends with it";

    showRequest(b(), atB);
    const auto pageOfB = navigator().currentRoute();
    ASSERT_NE(pageOfB, pageOfA);
    tap(QStringLiteral("verification-match"));
    settleScreen();

    ASSERT_TRUE(bed.advanceUntil([&] {
        return requesting.isFinished() && a().transport().contactBook().hasVerifiedIdentity(bId()) &&
               b().transport().contactBook().hasVerifiedIdentity(aId()) && shown(a()).empty() && shown(b()).empty();
    })) << "the comparison did not verify both";
    requesting.value();
    settleScreen();
    EXPECT_FALSE(navigator().contains(*pageOfB)) << "B's page closed with its request";
    EXPECT_EQ(onA->text(), QStringLiteral("Verified device"));
    EXPECT_EQ(onB->text(), QStringLiteral("Verified device"));
    for (const auto* told : {&toldA, &toldB}) {
        ASSERT_FALSE(told->empty()) << "a badge never said it changed";
        EXPECT_EQ(told->back(), QStringLiteral("Verified device")) << "a badge left its page saying it is not verified";
    }
}

// C, a contact of both, introduces A and B through its introduction sheet;
// each answers the request made from its incoming introduction (what its
// pairing card accepts), and A and B become contacts with consent.
class PeopleIntroductionBedTest : public test::ScreenFixture {
protected:
    void SetUp() override {
        bed.announceHosts = false;
        bed.strangers.insert({"A", "B"});
        bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
        };
        bed.addDevices({"C", "A", "B"});
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
        bindScreenPorts(bed);
    }
    void TearDown() override {
        bed.shutdownAll();
        test::ScreenFixture::TearDown();
    }
    std::string id(const std::string& name) { return bed.device(name).identity().id(); }
    // The request the device's card shows for its one incoming introduction.
    std::shared_ptr<PeerConnectionRequest> incoming(TestbedDevice& device, std::string& name) {
        const auto requests = device.transport().introductionRequests();
        if (requests.size() != 1) return nullptr;
        name = requests.front().name;
        transport::TransportService* transport = &device.transport();
        const std::string uid = requests.front().uid;
        return introductionRequestFor(requests.front().name, [transport, uid](bool accept) {
            return transport->answerIntroduction(uid, accept, {});
        });
    }

    TransportTestbed bed;
};

TEST_F(PeopleIntroductionBedTest, CIntroducesAAndBBothAcceptAndBecomeContacts) {
    load(moduleUrl("Home", "PlaceholderPage.qml"), {420, 800}, {{QStringLiteral("pageName"), QStringLiteral("Home")}});
    TestbedDevice& c = bed.device("C");
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    ASSERT_TRUE(bed.advanceUntil([&] {
        return c.transport().introductionsAvailable() && c.transport().introductionChoices(id("A")).size() == 1;
    })) << "C never could introduce A";

    showContactIntroduction(ui(), test::englishTexts(), introductionSheetPorts(c.services().read<PeopleScreensTransport>(), id("A")),
                            "A", id("A"));
    settleScreen();
    ASSERT_TRUE(shows(QStringLiteral("introductionSheet")));
    tap(QString::fromStdString("introduction-choice-" + id("B")));
    settleScreen();
    tap(QStringLiteral("send-introduction"));
    settleScreen();

    std::shared_ptr<PeerConnectionRequest> atA;
    std::shared_ptr<PeerConnectionRequest> atB;
    std::string nameAtA;
    std::string nameAtB;
    ASSERT_TRUE(bed.advanceUntil([&] {
        if (!atA) atA = incoming(a, nameAtA);
        if (!atB) atB = incoming(b, nameAtB);
        return atA && atB;
    })) << "the introduction never showed on both";
    EXPECT_EQ(nameAtA, "B");
    EXPECT_EQ(nameAtB, "A");
    auto acceptingA = SharedResult<void>::fromTask(atA->accept());
    auto acceptingB = SharedResult<void>::fromTask(atB->accept());
    ASSERT_TRUE(bed.advanceUntil(
        [&] {
            return acceptingA.isFinished() && acceptingB.isFinished() &&
                   a.transport().contactBook().hasConversationConsent(id("B")) &&
                   b.transport().contactBook().hasConversationConsent(id("A"));
        },
        5min))
        << "A and B did not become contacts";
    EXPECT_FALSE(atA->failed());
    EXPECT_FALSE(atB->failed());
    EXPECT_TRUE(a.transport().contactBook().hasKnownIdentity(id("B")));
    EXPECT_TRUE(b.transport().contactBook().hasKnownIdentity(id("A")));
}

// Why a verification needs a real pairing: a seeded contact's only consent
// is its verification, so clearing that ends the consent, and a request
// for it then does nothing (no request on either side, no pending mark).
TEST(PeopleSeededBed, ClearingASeededVerificationEndsItsOnlyConsentAndARequestThenDoesNothing) {
    TransportTestbed bed;
    bed.extendDevice = [](TestbedDevice&, transport::TransportDependencies& dependencies) {
        dependencies.discovery = std::make_shared<BedScreen>();
    };
    bed.addDevices({"A", "B"});
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    bindScreenPorts(bed);
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    const std::string aId = a.identity().id();
    const std::string bId = b.identity().id();
    ASSERT_TRUE(b.transport().contactBook().hasConversationConsent(aId));
    bed.run(a.transport().clearVerification(bId));
    bed.run(b.transport().clearVerification(aId));
    EXPECT_TRUE(b.transport().contactBook().hasKnownIdentity(aId));
    EXPECT_FALSE(b.transport().contactBook().hasConversationConsent(aId));
    bed.run(b.transport().requestVerification(aId));
    EXPECT_TRUE(b.transport().pairing().requests().verificationsUnderWay.value().empty());
    bed.advance(10s);
    EXPECT_TRUE(a.transport().pairing().requests().connectionRequests.value().empty());
    EXPECT_TRUE(b.transport().pairing().requests().connectionRequests.value().empty());
    bed.shutdownAll();
}

}  // namespace
}  // namespace ulvox
