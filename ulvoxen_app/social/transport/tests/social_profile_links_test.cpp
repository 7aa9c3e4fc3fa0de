// Social profiles and their photos between two transport services whose mesh
// routers are joined by one link and who paired over the mesh: the private
// link takes the mesh private session, a query is answered through it with
// the profile the other side shows its contact, a photo is downloaded in
// blocks over it (and over a stranger's public link), and each link stops
// being current when what it was made under changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QProcess>
#include <QStringList>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/transport_service/testing/mesh_contacts_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/inventory_ids.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/contacts/mesh_pairing_exchange.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/social/transport/transport_profile_photos.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/social/transport/testing/social_profile_side.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A picture GStreamer made (testdata/bitchat_media, README there).
Bytes linkPicture() {
    // The picture lies beside the vector folder, so the path climbs one level from
    // ULVOX_VECTORS_DIR. A file that cannot be opened throws with its path, so a failing test
    // names what is absent instead of going on with an empty picture.
    const std::string path = std::string(ULVOX_VECTORS_DIR) + "/../bitchat_media/photo_448.jpg";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("missing picture " + path);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What ImageMagick's identify reads of the bytes: format, width, height.
QStringList identified(const Bytes& bytes) {
    TemporaryFolder folder;
    const std::string path = folder.file("received.jpg");
    // The stream is a temporary and is destroyed at the end of this statement, which flushes and
    // closes the file before identify opens it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    QProcess identify;
    identify.start(QStringLiteral("/usr/bin/identify"),
                   {QStringLiteral("-format"), QStringLiteral("%m %w %h"), QString::fromStdString(path)});
    // A run that does not finish within 30 seconds or exits with an error gives an empty list,
    // which a caller notices by its size. A good run prints for instance "JPEG 448 300", which
    // splits into three entries.
    if (!identify.waitForFinished(30000) || identify.exitCode() != 0) return {};
    return QString::fromUtf8(identify.readAllStandardOutput()).split(QLatin1Char(' '));
}

using SocialSide = SocialProfileSide;

// Two services, each with a social side: alice sits on the fixture's own service and timers, bob
// on those of the other one.
class SocialProfileLinksTest : public MeshContactsFixture {
protected:
    // The social feature goes onto both services first, then each side attaches its endpoint, and
    // the announcement comes last, so it is made with both endpoints in place.
    void SetUp() override {
        MeshContactsFixture::SetUp();
        transport::attachSocial(*service);
        transport::attachSocial(*other.service);
        alice.attach(*service, timers);
        bob.attach(*other.service, other.timers);
        announceBoth();
    }
    void TearDown() override {
        // The null check covers a test that dropped a side's endpoint itself. The others are
        // closed while their services still exist, before the base class tears those down.
        for (SocialSide* side : {&alice, &bob}) {
            if (side->endpoint) runAdvancing(side->endpoint->close());
        }
        MeshContactsFixture::TearDown();
    }

    // Call it after pair(), since the entry for Bob is dereferenced directly. The pointer is
    // borrowed from that entry.
    SecureSession* meshSessionToBob() { return service->meshPrivacy().meshNoise(bobId())->session.get(); }

    // The tests steer a side through its fields, such as enabled, photo and publicScope, and read
    // from asked which surfaces it was queried for.
    SocialSide alice;
    SocialSide bob;
};

TEST_F(SocialProfileLinksTest, APrivateQueryGoesOverTheMeshSessionAndBobAnswersAsToAContact) {
    pair();
    const auto link = social(*service).profile().privateLink(bobId());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->surface, ProfileSurface::encryptedProfile);
    // An assertion that stops the test, since the next line indexes field 3 and must not run on a
    // shorter list.
    ASSERT_EQ(link->audience.fields.size(), 5U);
    EXPECT_TRUE(link->audience.fields[3].starts_with("mesh:"));

    // Only the mesh session itself is taken when one is expected.
    EXPECT_TRUE(social(*service).profile().privateLink(bobId(), meshSessionToBob()));
    // This is Bob's end of the same pairing, a different object from the session Alice's service
    // holds, so expecting it must give no link although the contact matches.
    SecureSession* elsewhere = other.service->meshPrivacy().meshNoise(aliceId())->session.get();
    EXPECT_FALSE(social(*service).profile().privateLink(bobId(), elsewhere));

    const auto request = alice.endpoint->requests()->request(*link, [] { return true; });
    const auto answer = runTurning(request->result());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->about, "Near the river");
    // The surface is searched for rather than compared with the whole list, because Bob's side may
    // have been asked for others before.
    EXPECT_NE(std::find(bob.asked.begin(), bob.asked.end(), ProfileSurface::encryptedProfile), bob.asked.end());

    // Announcing again joins the running profile announcement.
    runTurning(social(*service).profile().refresh());

    // A preparation reuses the open session.
    const auto prepared =
        runTurning(social(*service).profile().preparePrivateLink(alice.endpoint, bobId(), [] { return true; }));
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->audience, link->audience);
}

TEST_F(SocialProfileLinksTest, APeerWithoutSocialProfilesGetsNoLink) {
    // Bob's profile was shown without social profile support.
    runAdvancing(bob.detach());
    // With the pointer empty, TearDown skips Bob's side, whose endpoint is already detached.
    bob.endpoint.reset();
    pair();
    EXPECT_FALSE(social(*service).profile().privateLink(bobId()));
    EXPECT_FALSE(social(*service).profile().publicLink(bobAlias()));
    EXPECT_FALSE(social(*service).photos().contactLink(bobId()));
    // An id no announcement has named must give an empty link too, not an exception.
    EXPECT_FALSE(social(*service).profile().publicLink("unknown-peer"));
}

// A session takes the profile it shows once, when it is made: one made
// while Bob's endpoint did not answer (a save of his profile pending) still
// declares social profiles, so Alice gets her link once he answers again.
TEST_F(SocialProfileLinksTest, ASessionMadeWhileTheEndpointIsBusyStillCarriesSocialProfiles) {
    // The disabled side shows two separate facts: support is still declared, while the profile
    // itself is left out.
    bob.enabled = false;
    const PeerProfile shown = other.service->localProfile();
    EXPECT_TRUE(shown.supportsSocialProfile);
    EXPECT_FALSE(shown.socialProfile);
    pair();
    // Switched back only after pairing, so the session under test is the one made while the
    // endpoint did not answer.
    bob.enabled = true;
    const auto link = social(*service).profile().privateLink(bobId());
    ASSERT_TRUE(link);
    const auto request = alice.endpoint->requests()->request(*link, [] { return true; });
    const auto answer = runTurning(request->result());
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->about, "Near the river");
}

TEST_F(SocialProfileLinksTest, AMeshSendGoneStaleWhileSealingSendsNothing) {
    pair();
    const auto link = social(*service).profile().privateLink(bobId());
    ASSERT_TRUE(link);
    int received = 0;
    // The handler counts the profile frames that reach Bob's dispatch. The registration is
    // declared after received and is thus destroyed before the counter its handler refers to.
    const auto counting = other.service->applicationDispatch().profiles.add(
        "profile", [&received](PeerProfile, ValueMap, transport::PrivateDelivery,
                               transport::PrivateProfileAudience) -> QCoro::Task<void> {
            ++received;
            co_return;
        });
    // Wanted when asked before sealing, no longer after it.
    int asked = 0;
    // The post-increment makes the first call compare 0 and give true, and the second compare 1
    // and give false, as do the later ones.
    const auto wanted = [&asked] { return asked++ == 0; };
    expectTaskError<SocialProfileRequestCancelled>(
        link->send(SocialProfileControl::query(SocialProfileControl::newToken(), ProfileSurface::encryptedProfile),
                   wanted),
        SocialProfileRequestCancelled::kMessage);
    // The condition cannot hold, so the loop turns up to its limit. That gives a frame sent by
    // mistake the time to arrive before the count is read.
    turnUntil([] { return false; }, 100);
    EXPECT_EQ(received, 0);
    // Cancelling one send leaves the link itself current, which the second send below depends on.
    EXPECT_TRUE(link->current());

    // The same send while wanted arrives.
    runTurning(link->send(
        SocialProfileControl::query(SocialProfileControl::newToken(), ProfileSurface::encryptedProfile),
        [] { return true; }));
    turnUntil([&] { return received == 1; });
    EXPECT_EQ(received, 1);
}

TEST_F(SocialProfileLinksTest, ABlockedContactsProfileFrameIsRefusedBeforeTheEndpoint) {
    pair();
    // This copies the shared pointer, so the session object lives through the blacklisting even if
    // the service drops its entry for Alice.
    const auto sessionFromAlice = other.service->meshPrivacy().meshNoise(aliceId())->session;
    runAdvancing(awaitResult(other.blacklist->add(aliceId())));
    // Counted after the blacklisting, so a difference at the end can come only from the refused
    // frame.
    const std::size_t before = bob.asked.size();
    transport::PrivateDelivery delivery;
    // The frame is handed straight to Bob's dispatch, with the session filled in as though it had
    // arrived over it.
    delivery.socialSession = sessionFromAlice.get();
    const ValueMap frame{
        {"type", std::string("profile")},
        {"payload",
         SocialProfileControl::query(SocialProfileControl::newToken(), ProfileSurface::encryptedProfile).toPayload()}};
    expectTaskError<StateError>(
        other.service->applicationDispatch().receiveApplicationData(aliceId(), frame, delivery),
        "Unapproved application peer");
    // Lets queued work run first, so a query that reached the endpoint late would still show in
    // the count.
    settle();
    EXPECT_EQ(bob.asked.size(), before);
}

TEST_F(SocialProfileLinksTest, PublicLinksEndWithDiscoverabilityRestrictionDetachOrRotation) {
    // One condition a public link rests on: change breaks it, restore brings it back for the next
    // round, and name labels a failure.
    struct Case {
        const char* name;
        std::function<void()> change;
        std::function<void()> restore;
    };
    // The cases run one after another on the same two services, so each has to leave them able to
    // make a new link. The rotation has nothing to restore, since the next round makes its link
    // under the new identity.
    const std::vector<Case> cases{
        {"not discoverable", [this] { login->discoverable = false; }, [this] { login->discoverable = true; }},
        {"contacts restricted", [this] { runAdvancing(awaitResult(access->setRestricted(true))); },
         [this] { runAdvancing(awaitResult(access->setRestricted(false))); }},
        {"discovery rotated", [this] { runAdvancing(awaitResult(service->discoveryIdentity().rotate(true))); },
         [] {}},
        {"endpoint detached", [this] { runAdvancing(alice.detach()); },
         [this] {
             // The detach emptied Alice's slot, so an endpoint is attached again and both sides
             // announce anew. The old link must stay ended even with an endpoint back in place.
             alice.attach(*service, timers);
             announceBoth();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round waits until Alice's router holds Bob's record with social support, since an
        // announcement may still be under way and the link below is asserted.
        turnUntil([&] {
            const MeshPeer* peer = service->mesh().routes().peers().find(bobAlias());
            return peer != nullptr && peer->profile.supportsSocialProfile;
        });
        const auto link = social(*service).profile().publicLink(bobAlias());
        ASSERT_TRUE(link);
        EXPECT_EQ(link->surface, ProfileSurface::encryptedPublicProfile);
        c.change();
        EXPECT_FALSE(link->current());
        c.restore();
        // Once false, false for good.
        EXPECT_FALSE(link->current());
    }
}

TEST_F(SocialProfileLinksTest, AStrangersQueryGoesAsTransientMeshFramesAndIsAnsweredForAStranger) {
    turnUntil([&] {
        const MeshPeer* peer = service->mesh().routes().peers().find(bobAlias());
        return peer != nullptr && peer->profile.supportsSocialProfile;
    });
    const auto link = social(*service).profile().publicLink(bobAlias());
    ASSERT_TRUE(link);
    // Cleared so that the surface found below stems from this query and not from something asked
    // earlier.
    bob.asked.clear();
    const auto request = alice.endpoint->requests()->request(*link, [] { return true; });
    const auto answer = runTurning(request->result());
    ASSERT_TRUE(answer);
    // A paired contact reads "Near the river" instead, so mixing up the two audiences would fail
    // here.
    EXPECT_EQ(answer->about, "Somewhere");
    EXPECT_NE(std::find(bob.asked.begin(), bob.asked.end(), ProfileSurface::encryptedPublicProfile), bob.asked.end());
}

TEST_F(SocialProfileLinksTest, APrivateLinkEndsWithTheEndpointOrTheDiscoveryIdentity) {
    pair();
    auto link = social(*service).profile().privateLink(bobId());
    ASSERT_TRUE(link);
    runAdvancing(awaitResult(service->discoveryIdentity().rotate(true)));
    EXPECT_FALSE(link->current());

    // The private session outlived the rotation, so a new link can be made at once; only the one
    // made under the former discovery identity has ended.
    link = social(*service).profile().privateLink(bobId());
    ASSERT_TRUE(link);
    // Disabling the endpoint has two effects to check: the link already made ends, and no new one
    // is given.
    alice.enabled = false;
    EXPECT_FALSE(link->current());
    EXPECT_FALSE(social(*service).profile().privateLink(bobId()));
}

TEST_F(SocialProfileLinksTest, BobsPhotoArrivesInBlocksOverTheMeshSession) {
    const Bytes picture = linkPicture();
    bob.photo = ProfileThumbnail::make(picture);
    pair();
    const auto link = social(*service).photos().contactLink(bobId());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->purpose, ProfilePhotoPurpose::consentedContact);
    const auto download = alice.endpoint->photos()->open(*link, [] { return true; });
    const auto photo = runTurning(download->request([] { return true; }));
    ASSERT_TRUE(photo);
    // The expected hash is computed from the file itself, so a match shows that the blocks arrived
    // complete and in order.
    EXPECT_EQ(photo->hash(), hexEncode(crypto::sha256(picture)));
    const QStringList read = identified(photo->bytes());
    // A failed identify run gives an empty list and stops the test here, before the three entries
    // are indexed.
    ASSERT_EQ(read.size(), 3);
    EXPECT_EQ(read[0], QStringLiteral("JPEG"));
    EXPECT_LE(read[1].toInt(), 448);
    EXPECT_LE(read[2].toInt(), 448);

    // Without a photo Bob answers absent.
    bob.photo.reset();
    // The same link serves a second download, because Bob's missing photo changes his answer and
    // nothing the link was made under.
    const auto again = alice.endpoint->photos()->open(*link, [] { return true; });
    EXPECT_FALSE(runTurning(again->request([] { return true; })));
}

TEST_F(SocialProfileLinksTest, AStrangersPublicPhotoArrivesOverTheDirectMeshLink) {
    const Bytes picture = linkPicture();
    bob.photo = ProfileThumbnail::make(picture);
    turnUntil([&] {
        const MeshPeer* peer = service->mesh().routes().peers().find(bobAlias());
        return peer != nullptr && peer->profile.supportsSocialProfile;
    });
    const auto link = social(*service).photos().publicLink(bobAlias());
    ASSERT_TRUE(link);
    EXPECT_TRUE(social(*service).photos().ownsPublicLink(*link));
    const auto download = alice.endpoint->photos()->open(*link, [] { return true; });
    const auto photo = runTurning(download->request([] { return true; }));
    ASSERT_TRUE(photo);
    // Compared byte for byte with the file, so neither making the thumbnail nor the transfer may
    // alter this picture.
    EXPECT_EQ(photo->bytes(), picture);

    // A new public photo scope on Alice's side ends the link.
    alice.publicScope = std::make_shared<int>(2);
    // Both views must agree after the change: the link's own check and the photo feature's test of
    // whether the link is still its own.
    EXPECT_FALSE(link->current());
    EXPECT_FALSE(social(*service).photos().ownsPublicLink(*link));
}

}  // namespace
}  // namespace ulvox::test
