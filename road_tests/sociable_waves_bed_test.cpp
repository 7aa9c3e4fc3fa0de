// Waves on the bed, between strangers over the radio only (no device
// announces a LAN host): adults A and B and teenager C, each with a
// sociable runtime. A waves at B; B's request lets B read A's photo under a
// read permit before accepting, and the two become contacts. A's wave at C
// crosses the bands: C retires it at the pairing state and never shows it.
// C does not tell A, so A's wave stays pending until A restricts its
// contacts, which ends it and leaves the session a neutral one until the
// pairing times out.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QProperty>

#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/contacts/transport_sociable.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace ulvox::test {
namespace {

class SociableWavesBedTest : public ::testing::Test {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.announceHosts = false;
        // The social feature, attached as the composition attaches it.
        bed.attachFeatures = [](TestbedDevice&, transport::TransportService& service) {
            transport::attachSocial(service);
        };
        bed.addDevices({"A", "B", "C"});
        atA.attach(a().transport());
        atB.attach(b().transport());
        atC.attach(c().transport());
        for (TestbedDevice* device : bed.devices()) bed.start(*device);
    }

    TestbedDevice& a() { return bed.device("A"); }
    TestbedDevice& b() { return bed.device("B"); }
    TestbedDevice& c() { return bed.device("C"); }
    static std::string alias(TestbedDevice& device) { return device.transport().publicDiscoveryId(); }

    static std::vector<std::shared_ptr<PeerConnectionRequest>> shown(TestbedDevice& device) {
        return device.transport().pairing().requests().connectionRequests.value();
    }

    // The mesh pairing session the device runs with the alias, or null.
    static std::shared_ptr<SecureSession> pairingWith(TestbedDevice& device, const std::string& peerAlias) {
        const auto& sessions = device.transport().meshPairing().pairingSessions;
        const auto found = sessions.find(peerAlias);
        return found == sessions.end() ? nullptr : found->second;
    }

    // A waits until it may wave at the device over a direct radio link,
    // and the device has heard A as well, then waves.
    void wave(TestbedDevice& at) {
        const std::string to = alias(at);
        ASSERT_TRUE(bed.advanceUntil([&] { return a().transport().canRequestWave(to); }))
            << "A may never wave at " << at.name();
        ASSERT_TRUE(bed.advanceUntil([&] { return at.transport().mesh().hasRoute(alias(a())); }))
            << at.name() << " never heard A";
        EXPECT_FALSE(a().transport().mesh().directLinkIds(to).empty()) << "A and " << at.name() << " share no link";
        auto waving = SharedResult<bool>::fromTask(a().transport().requestWave(to, [] { return true; }));
        ASSERT_TRUE(bed.advanceUntil([&] { return waving.isFinished(); }));
        ASSERT_TRUE(waving.value()) << "A's wave at " << at.name() << " did not go";
        EXPECT_TRUE(a().transport().wavePending(to));
        EXPECT_FALSE(a().transport().canRequestWave(to)) << "a second wave to the same person";
    }

    // Declared before the bed: the transports read the runtimes until they
    // shut down.
    FakeSociableRuntime atA{WaveAgeBand::adults};
    FakeSociableRuntime atB{WaveAgeBand::adults};
    FakeSociableRuntime atC{WaveAgeBand::teenagers};
    TransportTestbed bed;
};

TEST_F(SociableWavesBedTest, AdultsMeetThroughAWaveATeenagerNeverSeesItAndRestrictingEndsWhatIsPending) {
    const std::string aId = a().identity().id();
    const std::string bId = b().identity().id();
    const std::string bAlias = alias(b());
    const std::string cAlias = alias(c());

    // 1. A waves at B; B's request reads A's photo through a read permit.
    ASSERT_NO_FATAL_FAILURE(wave(b()));
    ASSERT_TRUE(bed.advanceUntil([&] { return !shown(b()).empty(); })) << "B never showed A's wave";
    ASSERT_EQ(shown(b()).size(), 1u);
    const auto request = shown(b()).front();
    EXPECT_TRUE(request->fields().wave);
    EXPECT_FALSE(request->fields().outgoing);
    ASSERT_TRUE(request->fields().wavePhoto) << "B's request has no photo channel";
    ASSERT_TRUE(bed.advanceUntil([&] { return request->wavePhotoAvailable(); })) << "A never announced its photo";

    const auto consultation = request->fields().wavePhoto->open([] { return true; });
    ASSERT_TRUE(consultation->permit());
    EXPECT_TRUE(consultation->current());
    auto reading = SharedResult<std::optional<ProfileThumbnail>>::fromTask(consultation->request({}));
    ASSERT_TRUE(bed.advanceUntil([&] { return reading.isFinished(); })) << "A's photo never arrived";
    ASSERT_TRUE(reading.value()) << "A answered that it has no photo";
    EXPECT_EQ(*reading.value(), waveThumbnail());
    // B asked (a query, then the blocks); A offered and served every block.
    EXPECT_EQ(atB.photos->sent, (std::vector<ProfilePhotoMethod>{ProfilePhotoMethod::query, ProfilePhotoMethod::request}));
    EXPECT_EQ(atA.photos->received,
              (std::vector<ProfilePhotoMethod>{ProfilePhotoMethod::query, ProfilePhotoMethod::request}));
    auto closing = consultation->close();
    ASSERT_TRUE(bed.advanceUntil([&] { return closing.isFinished(); }));
    closing.value();
    EXPECT_FALSE(consultation->current());

    // 2. B accepts; they become contacts and the wave is over.
    auto accepting = SharedResult<void>::fromTask(request->accept());
    ASSERT_TRUE(bed.advanceUntil([&] { return accepting.isFinished(); }));
    accepting.value();
    ASSERT_TRUE(bed.advanceUntil([&] {
        return a().transport().contactBook().hasKnownIdentity(bId) &&
               b().transport().contactBook().hasKnownIdentity(aId);
    })) << "A and B did not become contacts";
    ASSERT_TRUE(bed.advanceUntil([&] { return !a().transport().wavePending(bAlias); }));
    EXPECT_TRUE(shown(b()).empty());

    // 3. A waves at C, a teenager: C retires the wave when its pairing
    // reaches the pairing state and shows nothing, at any moment.
    bool cShowedSomething = false;
    auto& cRequests = c().transport().pairing().requests().connectionRequests;
    const auto cWatch = cRequests.addNotifier([&] { cShowedSomething |= !cRequests.value().empty(); });
    ASSERT_NO_FATAL_FAILURE(wave(c()));
    std::shared_ptr<SecureSession> atCSide;
    ASSERT_TRUE(bed.advanceUntil([&] {
        atCSide = pairingWith(c(), alias(a()));
        return atCSide != nullptr && atCSide->waveRetired();
    })) << "C never retired A's wave";
    EXPECT_EQ(atCSide->peerWaveBand(), WaveAgeBand::adults);
    EXPECT_FALSE(atCSide->incomingWaveVisible());
    EXPECT_NE(atCSide->state(), SessionState::closed) << "only the wave ends";
    bed.advance(std::chrono::seconds(5));
    EXPECT_FALSE(cShowedSomething);
    EXPECT_TRUE(shown(c()).empty());

    // 4. A was not told and still waits on C; restricting its contacts ends
    // that wave, and the session stays as a neutral one.
    const auto atASide = pairingWith(a(), cAlias);
    ASSERT_NE(atASide, nullptr);
    ASSERT_TRUE(a().transport().wavePending(cAlias));
    ASSERT_FALSE(atASide->waveRetired());
    const auto access = a().services().read<ContactAccessService>();
    bed.run(awaitShared(access->setRestricted(true)));
    ASSERT_TRUE(bed.advanceUntil([&] { return atASide->waveRetired(); })) << "A's pending wave did not end";
    EXPECT_NE(atASide->state(), SessionState::closed);
    EXPECT_TRUE(shown(a()).empty());
    // The neutral session counts as pending until its pairing time runs out.
    ASSERT_TRUE(bed.advanceUntil([&] { return !a().transport().wavePending(cAlias); }, std::chrono::minutes(3)));
    EXPECT_EQ(atASide->state(), SessionState::closed);
}

}  // namespace
}  // namespace ulvox::test
