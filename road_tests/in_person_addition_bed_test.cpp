// Contacts on the bed, from meeting in person to a changed identity.
//
// In person: A and B, in radio range of each other and with their LAN cut,
// open the in-person window, A picks B, both compare the same code and
// approve it; the recording makes each the other's verified, authorized
// contact, which restricted contacts then admit, and texts flow in the
// promoted session. The window's switches (screen, foreground) close it on
// the device that loses them.
//
// A changed identity: A and B start as verified contacts. B loses its key
// store and comes back under its device id with new keys, knowing nobody.
// When A asks for B over the mesh (in radio range, LAN cut) or connects to
// B's host over the LAN (out of radio range), B's new keys are refused and
// A sees the notice; over the LAN it carries B's discovered service as the
// renewal's route. Accepted within 30 seconds, a mesh renewal waits for its
// route, and every session of B's, with the old keys or the new, is refused
// meanwhile. Then the renewal pairs A with B over the mesh, A's book takes
// B's new keys, and texts flow again both ways. Over the LAN the renewal
// connects to B's discovered host at once; B, without A's recognition
// secret, takes it as a stranger asking for a conversation.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/expect_error.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/session/session_wire.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/contacts/private_peer_check.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_envelope_sender.h"
#include "ulvoxen_app/transport_service/core/transport_lan_discovery.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/direct_connection.h"
#include "ulvoxen_app/transport_service/testing/bed/testbed_screen.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// The device's connected direct session with the contact, if any.
SecureSession* directSessionWith(TestbedDevice& device, const std::string& contactId) {
    auto& direct = device.transport().directSessions();
    for (const std::string& endpoint : direct.endpointIds()) {
        SecureSession* session = direct.session(endpoint);
        if (session != nullptr && session->state() == SessionState::connected && session->peerProfile() &&
            session->peerProfile()->id == contactId) {
            return session;
        }
    }
    return nullptr;
}

// Every device gets a screen of its own; A and B then meet over one road
// only: the LAN (out of radio range) or the radio (LAN cut).
void addScreenedPair(TransportTestbed& bed, std::map<std::string, std::shared_ptr<TestbedScreen>>& screens,
                     bool overLan) {
    bed.extendDevice = [&screens](TestbedDevice& device, transport::TransportDependencies& dependencies) {
        auto& screen = screens[device.name()];
        if (!screen) screen = std::make_shared<TestbedScreen>();
        screen->install(dependencies);
    };
    bed.addDevices({"A", "B"});
    if (overLan) {
        bed.setInRange("A", "B", false);
    } else {
        bed.setLanCut("A", "B", true);
    }
}

class InPersonAdditionBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        addScreenedPair(bed, screens, overLan());
        recordTexts(a(), atA);
        recordTexts(b(), atB);
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }

    virtual bool overLan() const { return false; }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    std::string aId() { return a().identity().id(); }
    std::string bId() { return b().identity().id(); }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        return device.transport().pairing().requests().connectionRequests.value();
    }

    static void recordTexts(TestbedDevice& device, std::vector<std::string>& texts) {
        recordBedTexts(device, texts);
    }

    void send(TestbedDevice& from, const std::string& to, const std::string& text) {
        sendBedText(bed, from, to, text);
    }

    bool promoted(TestbedDevice& device, const std::string& contactId) {
        const auto* record = device.transport().meshPrivacy().meshNoise(contactId);
        return record != nullptr && record->session && record->session->state() == SessionState::connected;
    }

    // Waits until A and B reach each other's alias over a Bluetooth link of
    // their own; answers B's alias.
    std::string bAliasInRange() {
        const std::string alias = b().transport().publicDiscoveryId();
        const std::string aAlias = a().transport().publicDiscoveryId();
        EXPECT_TRUE(bed.advanceUntil([&] {
            return a().transport().meshPairing().hasDirectAdditionRoute(alias) &&
                   b().transport().meshPairing().hasDirectAdditionRoute(aAlias);
        })) << "A and B have no direct link to each other";
        return alias;
    }

    // A asks B in person; answers whether the request was made.
    bool requestInPerson(const std::string& alias) {
        auto asking = SharedResult<bool>::fromTask(a().transport().requestInPersonPeer(alias));
        EXPECT_TRUE(bed.advanceUntil([&] { return asking.isFinished(); })) << "the in-person request never ended";
        return asking.isFinished() && asking.value();
    }

    // Both open the window, A picks B, both compare the code and approve.
    void addInPerson() {
        const std::string alias = bAliasInRange();
        a().transport().beginInPersonAddition();
        b().transport().beginInPersonAddition();
        ASSERT_TRUE(a().transport().inPersonAdditionActive());
        ASSERT_TRUE(b().transport().inPersonAdditionActive());
        EXPECT_TRUE(requestInPerson(alias));
        ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }))
            << "the in-person request never showed on both";
        const auto onA = shown(a()).front();
        const auto onB = shown(b()).front();
        EXPECT_TRUE(onA->fields().inPerson);
        EXPECT_TRUE(onB->fields().inPerson);
        EXPECT_EQ(onA->code(), onB->code());
        EXPECT_EQ(onA->code().size(), 6u);
        auto verifyingA = SharedResult<void>::fromTask(onA->verify());
        auto verifyingB = SharedResult<void>::fromTask(onB->verify());
        ASSERT_TRUE(bed.advanceUntil([&] { return promoted(a(), bId()) && promoted(b(), aId()); }))
            << "the in-person pairing was not promoted on both";
        ASSERT_TRUE(bed.advanceUntil([&] { return verifyingA.isFinished() && verifyingB.isFinished(); }));
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    std::vector<std::string> atA;
    std::vector<std::string> atB;
};

TEST_F(InPersonAdditionBedTest, BothAddEachOtherInPersonAndEndVerifiedAuthorizedContacts) {
    addInPerson();
    for (auto [self, other] : {std::pair{&a(), bId()}, std::pair{&b(), aId()}}) {
        const ContactBook& book = self->transport().contactBook();
        EXPECT_TRUE(book.hasKnownIdentity(other)) << self->name();
        EXPECT_TRUE(book.hasVerifiedIdentity(other)) << self->name() << ": the code was compared";
        EXPECT_TRUE(book.isAuthorizedContact(other)) << self->name();
        EXPECT_TRUE(self->transport().contactTrust().inPerson().contactConfirmations().empty())
            << self->name() << ": the confirmation ends when the pairing connects";
    }

    // Restricted contacts admit the contacts added in person.
    for (TestbedDevice* device : bed.devices()) {
        auto access = device->services().read<ContactAccessService>();
        bed.run(awaitShared(access->setRestricted(true)));
    }
    EXPECT_TRUE(a().transport().contactBook().contactPermitted(bId()));
    EXPECT_TRUE(b().transport().contactBook().contactPermitted(aId()));
    send(a(), bId(), "hello B");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId() + ":hello B"});
}

// Under restricted contacts a changed identity is renewed only in person:
// B loses its key store, both open the window again and A asks B in
// person; A refuses B's new keys and shows the notice. A accepts while its
// window is open, and once its 30 seconds are up the renewal pairs with B
// in person over the link the notice came by; both compare the new code and
// A's book takes B's new keys as a verified, authorized contact.
TEST_F(InPersonAdditionBedTest, UnderRestrictedContactsAChangedIdentityIsRenewedInPerson) {
    ASSERT_NO_FATAL_FAILURE(addInPerson());
    for (TestbedDevice* device : bed.devices()) {
        auto access = device->services().read<ContactAccessService>();
        bed.run(awaitShared(access->setRestricted(true)));
    }
    const std::string bDevice = b().deviceId();
    const std::string aDevice = a().deviceId();
    const std::string oldFingerprint = bId();
    bed.replaceIdentity(b());
    bed.start(b());
    recordTexts(b(), atB);
    const std::string newFingerprint = bId();
    const std::string alias = bAliasInRange();

    a().transport().beginInPersonAddition();
    b().transport().beginInPersonAddition();
    auto& changes = a().transport().contactTrust().identityChanges();
    EXPECT_TRUE(requestInPerson(alias));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }))
        << "the in-person request never showed on both";
    auto verifyingA = SharedResult<void>::fromTask(shown(a()).front()->verify());
    auto verifyingB = SharedResult<void>::fromTask(shown(b()).front()->verify());
    ASSERT_TRUE(bed.advanceUntil([&] { return !changes.contactIdentityChangeNotices().empty(); }))
        << "A never saw the identity change";
    const transport::IdentityChangeNotice notice = changes.contactIdentityChangeNotices().front();
    EXPECT_EQ(notice->contactId, bDevice);
    ASSERT_TRUE(changes.presented(bDevice)->exactLink.has_value()) << "the notice came over an in-person link";
    EXPECT_FALSE(changes.presented(bDevice)->lanRoute) << "restricted contacts renew in person only";
    EXPECT_EQ(a().transport().contactBook().contactIdentityFingerprint(bDevice), oldFingerprint);
    ASSERT_TRUE(bed.advanceUntil([&] { return shown(a()).empty() && shown(b()).empty(); }))
        << "the refused request outlived its session";

    const auto check = std::make_shared<const std::function<std::optional<bool>()>>([] { return true; });
    auto accepting = SharedResult<bool>::fromTask(changes.acceptContactIdentityChange(notice, check));
    const auto completed = changes.captureInPersonContactChangeCompletion(notice);
    ASSERT_TRUE(bed.advanceUntil([&] {
        return accepting.isFinished() || (!shown(a()).empty() && !shown(b()).empty());
    })) << "the renewal never went out";
    ASSERT_FALSE(accepting.isFinished() && !accepting.value()) << "the renewal was refused";
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }))
        << "the renewal's in-person request never showed on both";
    const auto onA = shown(a()).front();
    const auto onB = shown(b()).front();
    EXPECT_TRUE(onA->fields().inPerson);
    EXPECT_EQ(onA->code(), onB->code());
    auto renewingA = SharedResult<void>::fromTask(onA->verify());
    auto renewingB = SharedResult<void>::fromTask(onB->verify());
    ASSERT_TRUE(bed.advanceUntil([&] { return completed(); })) << "A never replaced B's keys in person";
    EXPECT_EQ(a().transport().contactBook().contactIdentityFingerprint(bDevice), newFingerprint);
    EXPECT_TRUE(a().transport().contactBook().isAuthorizedContact(bDevice));
    ASSERT_TRUE(bed.advanceUntil([&] { return accepting.isFinished() && !changes.accepted(bDevice); }))
        << "the change outlived its renewal";
    EXPECT_TRUE(accepting.value());
    ASSERT_TRUE(bed.advanceUntil([&] { return b().transport().contactBook().isAuthorizedContact(aDevice); }))
        << "B never took A as an authorized contact";

    ASSERT_NO_FATAL_FAILURE(send(a(), bDevice, "welcome back"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aDevice + ":welcome back"});
}

TEST_F(InPersonAdditionBedTest, LeavingTheForegroundEndsTheWindowAndDeclinesTheUnconnectedPairing) {
    const std::string alias = bAliasInRange();
    const auto generation = a().transport().beginInPersonAddition();
    b().transport().beginInPersonAddition();
    EXPECT_TRUE(requestInPerson(alias));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(a()).empty() && !shown(b()).empty(); }));
    const auto session = a().transport().meshPairing().pairingSessions.at(alias);
    ASSERT_EQ(b().transport().meshPairing().pairingSessions.size(), 1u);
    const auto peerSession = b().transport().meshPairing().pairingSessions.begin()->second;

    screens["A"]->setForeground(a().transport(), false);
    EXPECT_FALSE(a().transport().inPersonAdditionActive());
    EXPECT_NE(a().transport().contactTrust().inPerson().inPersonAdditionGeneration(), generation);
    ASSERT_TRUE(bed.advanceUntil([&] { return shown(a()).empty() && session->state() == SessionState::closed; }))
        << "the in-person pairing outlived the window";
    EXPECT_EQ(session->closeReason(), std::optional<std::string>(session_wire::kPairingDeclined));
    ASSERT_TRUE(bed.advanceUntil([&] { return peerSession->state() == SessionState::closed; }))
        << "B was not told that the pairing ended";
    EXPECT_EQ(peerSession->closeReason(), std::optional<std::string>(session_wire::kPairingDeclined));
    EXPECT_FALSE(a().transport().contactBook().hasKnownIdentity(bId()));
    EXPECT_FALSE(b().transport().contactBook().hasKnownIdentity(aId()));
}

TEST_F(InPersonAdditionBedTest, TheWindowOpensOnlyOnAnAttachedForegroundScreen) {
    screens["A"]->setAttached(false);
    test::expectError<StateError>([&] { a().transport().beginInPersonAddition(); }, transport::kInPersonAdditionUnavailable);
    screens["A"]->setAttached(true);
    screens["A"]->setForeground(a().transport(), false);
    test::expectError<StateError>([&] { a().transport().beginInPersonAddition(); }, transport::kInPersonAdditionUnavailable);
    screens["A"]->setForeground(a().transport(), true);
    a().transport().beginInPersonAddition();
    EXPECT_TRUE(a().transport().inPersonAdditionActive());
}

class InPersonAdditionLanBedTest : public InPersonAdditionBedTest {
protected:
    bool overLan() const override { return true; }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shownDirectly(TestbedDevice& device) {
        std::vector<std::shared_ptr<PeerConnectionRequest>> requests;
        for (const auto& [endpoint, request] : device.transport().directSessions().connectionRequests()) {
            requests.push_back(request);
        }
        return requests;
    }

};

// In person over the LAN: A connects to B's host while both windows are
// open, both compare the code, each records the other while the session
// still pairs, and the session they paired in stays to carry texts.
TEST_F(InPersonAdditionLanBedTest, BothAddEachOtherInPersonOverTheLanAndKeepTheirSession) {
    a().transport().beginInPersonAddition();
    b().transport().beginInPersonAddition();
    auto connecting = SharedResult<bool>::fromTask(a().transport().connect(lanHostUrl(b())));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shownDirectly(a()).empty() && !shownDirectly(b()).empty(); }))
        << "the in-person request never showed on both";
    const auto onA = shownDirectly(a()).front();
    const auto onB = shownDirectly(b()).front();
    EXPECT_TRUE(onA->fields().inPerson);
    EXPECT_TRUE(onB->fields().inPerson);
    EXPECT_EQ(onA->code(), onB->code());
    auto verifyingA = SharedResult<void>::fromTask(onA->verify());
    auto verifyingB = SharedResult<void>::fromTask(onB->verify());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return verifyingA.isFinished() && verifyingB.isFinished() && connecting.isFinished() &&
               a().transport().contactBook().isAuthorizedContact(bId()) &&
               b().transport().contactBook().isAuthorizedContact(aId());
    })) << "the in-person addition over the LAN never completed";
    SecureSession* session = directSessionWith(a(), bId());
    ASSERT_NE(session, nullptr) << "A's session with B did not stay";
    bed.advance(1s);
    ASSERT_EQ(directSessionWith(a(), bId()), session) << "A's session with B did not stay";
    ASSERT_NE(directSessionWith(b(), aId()), nullptr) << "B's session with A did not stay";
    for (auto [self, other] : {std::pair{&a(), bId()}, std::pair{&b(), aId()}}) {
        EXPECT_TRUE(self->transport().contactBook().hasVerifiedIdentity(other)) << self->name();
    }

    send(a(), bId(), "hello B");
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId() + ":hello B"});
}

using transport::ContactIdentityChanges;
using transport::IdentityChangeCheck;
using transport::IdentityChangeNotice;

class IdentityChangeBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        addScreenedPair(bed, screens, overLan());
        for (TestbedDevice* device : bed.devices()) {
            bed.start(*device);
            recordTexts(*device);
        }
    }

    virtual bool overLan() const { return false; }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    ContactIdentityChanges& changesOnA() { return a().transport().contactTrust().identityChanges(); }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        return device.transport().pairing().requests().connectionRequests.value();
    }

    void recordTexts(TestbedDevice& device) { recordBedTexts(device, device.name() == "A" ? atA : atB); }

    void send(TestbedDevice& from, const std::string& to, const std::string& text) {
        sendBedText(bed, from, to, text);
    }

    // B loses its key store; A hears B's new alias and B hears A's.
    std::string replaceB() {
        oldB = std::make_unique<MeshIdentity>(b().identity().copy());
        bed.replaceIdentity(b());
        bed.start(b());
        recordTexts(b());
        const std::string alias = b().transport().publicDiscoveryId();
        const std::string aAlias = a().transport().publicDiscoveryId();
        EXPECT_TRUE(bed.advanceUntil([&] {
            return a().transport().canRequestPeer(alias) && b().transport().mesh().hasRoute(aAlias);
        })) << "A and B never heard each other again";
        return alias;
    }

    // Answers the first request B shows, once it shows.
    void acceptOnB() {
        ASSERT_TRUE(bed.advanceUntil([&] { return !shown(b()).empty(); })) << "B shows no request";
        auto accepting = SharedResult<void>::fromTask(shown(b()).front()->accept());
        ASSERT_TRUE(bed.advanceUntil([&] { return accepting.isFinished(); }));
    }

    // A asks for B, B accepts: A refuses B's new keys and shows the notice.
    IdentityChangeNotice noticeOnA(const std::string& alias) {
        auto asking = SharedResult<void>::fromTask(a().transport().requestPeer(alias));
        EXPECT_NO_FATAL_FAILURE(acceptOnB());
        EXPECT_TRUE(bed.advanceUntil([&] { return !changesOnA().contactIdentityChangeNotices().empty(); }))
            << "A never saw the identity change";
        EXPECT_TRUE(bed.advanceUntil([&] { return asking.isFinished() && shown(a()).empty() && shown(b()).empty(); }))
            << "the refused request outlived its session";
        const auto notices = changesOnA().contactIdentityChangeNotices();
        return notices.empty() ? nullptr : notices.front();
    }

    // Whether A's own check admits a profile of B with the keys given, as
    // it checks every session of B's.
    bool aAdmitsB(const MeshIdentity& keys, const void* session) {
        PeerProfile announced;
        announced.id = b().transport().publicDiscoveryId();
        PeerProfile authenticated;
        authenticated.id = b().deviceId();
        authenticated.identity = keys.publicKeys();
        transport::PrivatePeerCheck check{a().transport().contactBook(), a().transport().discoveryIdentity(),
                                          a().transport().contactState(), &changesOnA()};
        transport::CheckedSession checked;
        checked.key = session;
        checked.mutualManualConsent = true;
        return bed.run(check.verifyPrivatePeer(announced, authenticated, false, checked));
    }

    TransportTestbed bed;
    std::map<std::string, std::shared_ptr<TestbedScreen>> screens;
    std::unique_ptr<MeshIdentity> oldB;
    std::vector<std::string> atA;
    std::vector<std::string> atB;
};

TEST_F(IdentityChangeBedTest, ALearnsOfBsNewKeysAndRefusesEveryOtherSessionOfBWhileItsRenewalWaits) {
    const std::string bId = b().deviceId();
    const std::string oldFingerprint = b().identity().id();
    ASSERT_EQ(a().transport().contactBook().contactIdentityFingerprint(bId), oldFingerprint);

    const std::string alias = replaceB();
    ASSERT_NE(b().identity().id(), oldFingerprint);
    EXPECT_EQ(b().transport().localProfile().id, bId) << "the device id outlives the key store";

    const IdentityChangeNotice notice = noticeOnA(alias);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice->contactId, bId);
    EXPECT_EQ(notice->contactName, "B");
    EXPECT_EQ(a().transport().contactBook().contactIdentityFingerprint(bId), oldFingerprint)
        << "the new keys are refused until the user accepts";
    EXPECT_FALSE(changesOnA().presented(bId)->lanRoute) << "the LAN is cut";

    // Accepted within 30 seconds of the notice, the renewal waits for its
    // mesh route; meanwhile every session of B's is refused, the old keys'
    // as much as the new ones'.
    const auto check = std::make_shared<const std::function<std::optional<bool>()>>([] { return true; });
    auto accepting = SharedResult<bool>::fromTask(changesOnA().acceptContactIdentityChange(notice, check));
    ASSERT_TRUE(bed.runUntil([&] { return changesOnA().isSendingContactIdentityChange(notice); }))
        << "the renewal did not wait for its mesh route";
    EXPECT_TRUE(changesOnA().isWaitingForContactIdentityChange(notice));
    int otherSession = 0;
    EXPECT_FALSE(aAdmitsB(*oldB, &otherSession));
    EXPECT_FALSE(aAdmitsB(b().identity(), &otherSession));

    // The user steps back: the change ends, and B keeps its old keys on A.
    const auto otherCheck = std::make_shared<const std::function<std::optional<bool>()>>([] { return true; });
    changesOnA().cancelPendingContactIdentityChange(notice, otherCheck);
    EXPECT_TRUE(changesOnA().isWaitingForContactIdentityChange(notice)) << "another check object cancels nothing";
    changesOnA().cancelPendingContactIdentityChange(notice, check);
    ASSERT_TRUE(bed.runUntil([&] { return accepting.isFinished(); }));
    EXPECT_FALSE(accepting.value());
    EXPECT_TRUE(changesOnA().contactIdentityChangeNotices().empty());
    EXPECT_EQ(a().transport().contactBook().contactIdentityFingerprint(bId), oldFingerprint);
}

TEST_F(IdentityChangeBedTest, AnAcceptedChangeRenewsBOverTheMeshAndTextsFlowAgain) {
    const std::string bId = b().deviceId();
    const std::string aId = a().deviceId();
    const std::string alias = replaceB();
    const std::string newFingerprint = b().identity().id();
    const IdentityChangeNotice notice = noticeOnA(alias);
    ASSERT_TRUE(notice);

    const auto check = std::make_shared<const std::function<std::optional<bool>()>>([] { return true; });
    auto accepting = SharedResult<bool>::fromTask(changesOnA().acceptContactIdentityChange(notice, check));
    ASSERT_TRUE(bed.runUntil([&] { return changesOnA().isSendingContactIdentityChange(notice); }));
    // Once its 30 seconds are up the renewal goes out over the mesh, and
    // whichever side starts, the pairing with B is the change's session.
    ASSERT_TRUE(bed.advanceUntil([&] { return accepting.isFinished(); })) << "the renewal never went out";
    ASSERT_TRUE(accepting.value());
    ASSERT_TRUE(bed.advanceUntil([&] {
        const auto change = changesOnA().accepted(bId);
        return change && change->renewalSession != nullptr;
    })) << "no pairing took the renewal";
    const auto change = changesOnA().accepted(bId);
    EXPECT_FALSE(change->invitePending);
    EXPECT_EQ(change->renewalSession, a().transport().meshPairing().pairingSessions.at(alias).get());

    // Meanwhile any other session of B's is refused, with the old keys or
    // the new.
    int otherSession = 0;
    EXPECT_FALSE(aAdmitsB(*oldB, &otherSession));
    EXPECT_FALSE(aAdmitsB(b().identity(), &otherSession));

    // B, who knows nobody now, accepts A; A asked, so it consents itself.
    ASSERT_NO_FATAL_FAILURE(acceptOnB());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return a().transport().contactBook().contactIdentityFingerprint(bId) == newFingerprint;
    })) << "A never replaced B's keys";
    ASSERT_TRUE(bed.advanceUntil([&] {
        return changesOnA().contactIdentityChangeNotices().empty() && !changesOnA().accepted(bId);
    })) << "the change outlived its renewal";
    ASSERT_TRUE(bed.advanceUntil([&] { return shown(a()).empty() && shown(b()).empty(); }));

    ASSERT_NO_FATAL_FAILURE(send(a(), bId, "welcome back"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId + ":welcome back"});
    ASSERT_NO_FATAL_FAILURE(send(b(), aId, "thanks"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atA.empty(); }));
    EXPECT_EQ(atA, std::vector<std::string>{bId + ":thanks"});
    EXPECT_FALSE(aAdmitsB(*oldB, &otherSession)) << "the old keys stay refused";
}

class IdentityChangeLanBedTest : public IdentityChangeBedTest {
protected:
    bool overLan() const override { return true; }

    // B's LAN service as A discovered it, under B's current alias.
    bool aDiscoveredB() {
        const std::string alias = b().transport().publicDiscoveryId();
        for (const auto& service : a().transport().lanDiscovery().services()) {
            const std::string* id = service.attribute("id");
            if (id != nullptr && *id == alias) return true;
        }
        return false;
    }
};

TEST_F(IdentityChangeLanBedTest, ALanSessionWithBsNewKeysIsRefusedAndOffersBsDiscoveredService) {
    const std::string bId = b().deviceId();
    const std::string oldFingerprint = b().identity().id();
    oldB = std::make_unique<MeshIdentity>(b().identity().copy());
    bed.replaceIdentity(b());
    bed.start(b());
    recordTexts(b());
    ASSERT_TRUE(bed.advanceUntil([&] { return aDiscoveredB(); })) << "A never discovered B's new service";

    // A connects to B's host and both users consent: A's check of the LAN
    // session refuses B's new keys and offers the change.
    EXPECT_TRUE(connectDirectly(bed, a(), b(), [&] { return !changesOnA().contactIdentityChangeNotices().empty(); }))
        << "A never saw the identity change";
    const auto notices = changesOnA().contactIdentityChangeNotices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices.front()->contactId, bId);
    const auto change = changesOnA().presented(bId);
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->lanRoute.has_value()) << "B's discovered service is the renewal's route";
    EXPECT_TRUE(change->lanRoute->address.starts_with("ws://127.0.0.1:"));
    EXPECT_TRUE(change->lanRoute->address.ends_with("/ulvox/v1"));
    EXPECT_EQ(a().transport().contactBook().contactIdentityFingerprint(bId), oldFingerprint);
}

TEST_F(IdentityChangeLanBedTest, AnAcceptedChangeRenewsBOverItsLanHostAndTextsFlowAgain) {
    const std::string bId = b().deviceId();
    const std::string aId = a().deviceId();
    oldB = std::make_unique<MeshIdentity>(b().identity().copy());
    bed.replaceIdentity(b());
    bed.start(b());
    recordTexts(b());
    const std::string newFingerprint = b().identity().id();
    ASSERT_TRUE(bed.advanceUntil([&] { return aDiscoveredB(); })) << "A never discovered B's new service";
    ASSERT_TRUE(connectDirectly(bed, a(), b(), [&] { return !changesOnA().contactIdentityChangeNotices().empty(); }))
        << "A never saw the identity change";
    const IdentityChangeNotice notice = changesOnA().contactIdentityChangeNotices().front();
    ASSERT_TRUE(changesOnA().presented(bId)->lanRoute.has_value());

    // Accepted, the renewal connects to B's host at once: B, who lost A's
    // recognition secret with its key store, takes it as a stranger asking
    // for a conversation and its user consents.
    const auto check = std::make_shared<const std::function<std::optional<bool>()>>([] { return true; });
    auto accepting = SharedResult<bool>::fromTask(changesOnA().acceptContactIdentityChange(notice, check));
    EXPECT_FALSE(changesOnA().isSendingContactIdentityChange(notice)) << "a LAN renewal waits for no mesh route";
    ASSERT_TRUE(changesOnA().isWaitingForContactIdentityChange(notice));
    int otherSession = 0;
    EXPECT_FALSE(aAdmitsB(*oldB, &otherSession)) << "the old keys are refused while the renewal runs";
    EXPECT_FALSE(aAdmitsB(b().identity(), &otherSession)) << "only the renewal's own session takes the new keys";
    ASSERT_TRUE(answerDirectly(bed, {&a(), &b()}, [&] {
        return accepting.isFinished() &&
               a().transport().contactBook().contactIdentityFingerprint(bId) == newFingerprint;
    })) << "A never replaced B's keys over the LAN";
    ASSERT_TRUE(accepting.value());
    ASSERT_TRUE(bed.advanceUntil([&] {
        return changesOnA().contactIdentityChangeNotices().empty() && !changesOnA().accepted(bId);
    })) << "the change outlived its renewal";
    ASSERT_TRUE(bed.advanceUntil([&] { return b().transport().contactBook().hasKnownIdentity(aId); }))
        << "B never took A as its contact";
    EXPECT_FALSE(a().transport().contactBook().hasVerifiedIdentity(bId)) << "the new keys were never compared";
    // The renewal's session was recorded before it connected; once connected
    // it stays as the link to B rather than replacing B a second time.
    SecureSession* renewal = directSessionWith(a(), bId);
    ASSERT_NE(renewal, nullptr) << "the renewal's session did not stay";
    bed.advance(1s);
    EXPECT_EQ(directSessionWith(a(), bId), renewal) << "the renewal's session did not stay";

    ASSERT_NO_FATAL_FAILURE(send(a(), bId, "welcome back"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atB.empty(); }));
    EXPECT_EQ(atB, std::vector<std::string>{aId + ":welcome back"});
    ASSERT_NO_FATAL_FAILURE(send(b(), aId, "thanks"));
    ASSERT_TRUE(bed.advanceUntil([&] { return !atA.empty(); }));
    EXPECT_EQ(atA, std::vector<std::string>{bId + ":thanks"});
    EXPECT_FALSE(aAdmitsB(*oldB, &otherSession)) << "the old keys stay refused";
}

}  // namespace
}  // namespace ulvox
