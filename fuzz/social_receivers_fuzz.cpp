// Drives the transport's social receivers (contact moments, profile photos,
// the social profile) as the transport hands them what peers send: two
// services whose users paired over the mesh, each with a social profile
// endpoint, a sociable runtime and a moments endpoint attached, and Bob
// sealing application maps the fuzzer writes on his mesh private session
// to Alice, so that her whole receive path (the datagram, its session, its
// moment scope, the dispatch) hands them on. Beside that path the dispatch
// is handed maps straight from Bob, from a stranger and from Bob's public
// alias over no session or a foreign one, and the public controls get
// frames from Bob's alias and from a stranger that never paired.
//
// Whatever arrives, Alice's endpoints stay within their bounds (pending
// queries and answers, photo offers, downloads and sends), a moment is
// received only from Bob and only on a port the transport owns, and
// refusals are only the system's own errors (a map of anyone but Bob with
// "Unapproved application peer").
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 Bob seals {"type": T, "payload": P} on his mesh session to Alice: T
//     the type the choice's bits 0-1 pick ("profile", "profilePublic",
//     "profilePhoto", "moment"), P the canonical CBOR after a two-byte
//     length
//   1 Bob seals the bytes after a two-byte length as they are
//   2 the dispatch gets {"type": T, "payload": P} as in 0, from the sender
//     and over the session the choice's bits 2-4 pick
//   3 a public control: the bytes after a two-byte length, to the photo or
//     the social profile receiver (bit 0), from Bob's alias or a stranger
//     (bit 1)
//   4 time moves on: the choice's count of turns, or minutes (bit 4 set)
//   5, 7 Alice's endpoint is switched off, its viewer refused or its
//     public photo scope replaced, or back
//   6 Bob signs a moment of the text after a length byte and sends it on
//     his port with a lifetime of the choice's bits 1-4 in two hours (bit 0
//     clear), or seals its bytes as a map of his own with the byte at the
//     position after the text changed (bit 0 set)
// The bed is built once per process; each input leaves it as it found it:
// its switches back, its work run out.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_mesh_contacts_bed.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_control.h"
#include "ulvoxen_app/social/profile_photo_network.h"
#include "ulvoxen_app/social/social_profile_requests.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/social/transport/transport_contact_moments.h"
#include "ulvoxen_app/transport_service/testing/fake_sociable_runtime.h"
#include "ulvoxen_app/transport_service/testing/mesh_contacts_fixture.h"
#include "ulvoxen_app/social/transport/testing/social_feature.h"
#include "ulvoxen_app/social/transport/testing/social_profile_side.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"

namespace {

using ulvox::fuzz::require;
using ulvox::test::social;
using namespace std::chrono_literals;

const char* const kSocialFuzzTypes[] = {"profile", "profilePublic", "profilePhoto", "moment"};

// One side's moments runtime: it keeps what it received.
struct SocialFuzzMoments {
    ulvox::test::FakeSociableRuntime sociable;
    std::shared_ptr<ulvox::transport::ContactMomentEndpoint> endpoint;
    std::function<QCoro::Task<void>()> detach;
    std::vector<std::string> from;
    std::size_t unowned = 0;
};

QCoro::Task<void> socialFuzzDone() { co_return; }

class SocialFuzzBed final : public ulvox::fuzz::MeshContactsFuzzBed {
public:
    void open() {
        SetUp();
        // As the composition attaches it.
        ulvox::transport::attachSocial(*service);
        ulvox::transport::attachSocial(*other.service);
        alice.sociable.attach(*service);
        bob.sociable.attach(*other.service);
        aliceProfile.attach(*service, timers);
        bobProfile.attach(*other.service, other.timers);
        announceBoth();
        pair();
        attachMoments(*service, alice);
        attachMoments(*other.service, bob);
        require(service->meshPrivacy().meshNoise(bobId()) != nullptr);
    }

    void attachMoments(ulvox::transport::TransportService& device, SocialFuzzMoments& side) {
        auto endpoint = std::make_shared<ulvox::transport::ContactMomentEndpoint>();
        endpoint->sociable = side.sociable.endpoint;
        endpoint->ownerId = device.localProfile().id;
        endpoint->audiencePolicy = [] { return std::function<bool()>([] { return true; }); };
        ulvox::transport::TransportService* owner = &device;
        endpoint->receive = [&side, owner](ulvox::transport::ContactMomentReceipt receipt) {
            if (!social(*owner).moments().ownsReceipt(receipt)) ++side.unowned;
            side.from.push_back(receipt.port.contactId);
            return socialFuzzDone();
        };
        endpoint->synchronize = [](ulvox::transport::ContactMomentPort) { return socialFuzzDone(); };
        endpoint->resumeReadyPeer = [](std::string) { return socialFuzzDone(); };
        side.endpoint = endpoint;
        side.detach = social(device).moments().attach(endpoint);
        turnUntil([] { return false; }, 5);
    }

    // Bob signs a moment for Alice and sends it on his port, or seals its
    // bytes with the one at `at` changed as a map of his own.
    void bobMoment(const std::string& text, std::uint8_t choice, std::uint8_t at) {
        // Refused with MomentOperationCancelled while Bob's side is not
        // current.
        std::optional<ulvox::transport::ContactMomentAuthor> author;
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
            author = social(*other.service).moments().prepareAuthor(bob.endpoint, aliceId(), [] { return true; });
        });
        if (!author) return;
        std::optional<ulvox::SignedMoment> moment;
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
            moment = runTurning(author->publish(ulvox::SocialProfileControl::newToken(), text, [] { return true; }));
        });
        if (!moment) return;
        if ((choice & 1) == 0) {
            const auto port = social(*other.service).moments().connectedPort(bob.endpoint, aliceId());
            if (!port) return;
            // Lifetimes from none to past a day.
            const auto lifetime = std::chrono::microseconds(std::chrono::hours((choice >> 1) * 2));
            ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
                runTurning(port->send(
                    *moment, [lifetime] { return lifetime; }, [] { return true; }));
            });
        } else {
            ulvox::Bytes bytes = moment->bytes();
            if (!bytes.empty()) bytes[at % bytes.size()] ^= static_cast<std::uint8_t>(1 + (choice >> 1));
            const ulvox::ValueMap map{{"type", std::string("moment")},
                                      {"payload", ulvox::Value(ulvox::ValueMap{{"data", ulvox::Value(bytes)}})}};
            bobSealsMap(map);
        }
        turnUntil([] { return false; }, 4);
    }

    // The dispatch's own entry, as each path calls it; a sender that is not
    // Bob is refused before any feature sees the map.
    void dispatch(const std::string& sender, ulvox::ValueMap map, ulvox::transport::PrivateDelivery delivery) {
        const bool contact = sender == bobId();
        try {
            runTurning(
                service->applicationDispatch().receiveApplicationData(sender, std::move(map), std::move(delivery)));
            require(contact);
        } catch (const ulvox::StateError& error) {
            require(contact || std::string(error.what()) == ulvox::transport::kUnapprovedApplicationPeer);
        } catch (const ulvox::Error&) {
            require(contact);
        }
    }

    void publicControl(const char* key, ulvox::MeshPeer peer, const ulvox::Bytes& frame) {
        const auto receiver = service->applicationDispatch().publicControls.find(key);
        if (!receiver.decode || !receiver.receive) return;
        std::optional<ulvox::Value> control;
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] { control = receiver.decode(frame); });
        if (!control) return;
        ulvox::fuzz::refuseOnlyWithOwnErrors(
            [&] { runTurning(receiver.receive(std::move(peer), std::move(*control))); });
    }

    ulvox::MeshPeer bobPeer() {
        const ulvox::MeshPeer* peer = service->mesh().routes().peers().find(bobAlias());
        if (peer != nullptr) return *peer;
        ulvox::MeshPeer made;
        made.profile = other.service->publicProfile();
        return made;
    }

    void check() {
        const auto& endpoint = aliceProfile.endpoint;
        require(endpoint->requests()->pending() <= ulvox::SocialProfileRequests::kMaxPending);
        require(endpoint->responder()->answering() <= ulvox::SocialProfileResponder::kMaxAnswers);
        const auto photos = endpoint->photos();
        require(photos->liveOffers() <= ulvox::ProfilePhotoNetwork::kMaxOffers);
        require(photos->runningDownloads() <= ulvox::ProfilePhotoNetwork::kMaxDownloads);
        require(photos->sendsInFlight() <= ulvox::ProfilePhotoNetwork::kMaxSends);
        require(alice.unowned == 0);
        for (const std::string& from : alice.from) require(from == bobId());
    }

    // The endpoints first, then the two services.
    void close() {
        for (SocialFuzzMoments* side : {&alice, &bob}) {
            if (side->detach) runAdvancing(side->detach());
        }
        for (ulvox::test::SocialProfileSide* side : {&aliceProfile, &bobProfile}) {
            if (side->endpoint) runAdvancing(side->endpoint->close());
        }
        TearDown();
    }

    // What an input changed goes back; what it started runs out.
    void reset() {
        aliceProfile.enabled = true;
        aliceProfile.permitted = true;
        ageAndAnnounce();
        alice.from.clear();
        aliceProfile.asked.clear();
        bobProfile.asked.clear();
    }

    SocialFuzzMoments alice;
    SocialFuzzMoments bob;
    ulvox::test::SocialProfileSide aliceProfile;
    ulvox::test::SocialProfileSide bobProfile;
};

std::optional<ulvox::ValueMap> socialFuzzMap(ulvox::fuzz::FuzzInput& input, std::uint8_t choice) {
    std::optional<ulvox::Value> payload = ulvox::fuzz::lengthPrefixedCbor(input);
    if (!payload) return std::nullopt;
    return ulvox::ValueMap{{"type", std::string(kSocialFuzzTypes[choice % 4])}, {"payload", std::move(*payload)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    auto& bed = ulvox::fuzz::rebuiltFuzzBed<SocialFuzzBed>();
    ulvox::fuzz::FuzzInput input(data, size);
    for (int step = 0; step < 48 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t choice = operation >> 3;
        switch (operation & 7) {
            case 0:
                if (auto map = socialFuzzMap(input, choice)) bed.bobSealsMap(*map);
                break;
            case 1:
                bed.bobSeals(ulvox::fuzz::lengthPrefixedBytes(input));
                break;
            case 2: {
                auto map = socialFuzzMap(input, choice);
                if (!map) break;
                // Bob over his mesh session, a stranger, Bob's public alias, Bob
                // over no session; bit 4 names Bob's own end of the session.
                const int sender = (choice >> 2) & 3;
                const std::string senders[] = {bed.bobId(), "device-stranger", bed.bobAlias(), bed.bobId()};
                ulvox::transport::PrivateDelivery delivery;
                const auto* own = bed.service->meshPrivacy().meshNoise(bed.bobId());
                const auto* foreign = bed.other.service->meshPrivacy().meshNoise(bed.aliceId());
                if ((choice & 16) != 0) {
                    if (foreign != nullptr) delivery.socialSession = foreign->session.get();
                } else if (sender != 3 && own != nullptr) {
                    delivery.socialSession = own->session.get();
                }
                bed.dispatch(senders[sender], std::move(*map), std::move(delivery));
                break;
            }
            case 3: {
                const ulvox::Bytes frame = ulvox::fuzz::lengthPrefixedBytes(input);
                ulvox::MeshPeer peer;
                if ((choice & 2) == 0) {
                    peer = bed.bobPeer();
                } else {
                    peer.profile.id = "stranger-alias";
                    peer.profile.name = "Stranger";
                }
                bed.publicControl(
                    (choice & 1) == 0 ? ulvox::transport::kPublicProfilePhoto : ulvox::transport::kPublicSocialProfile,
                    std::move(peer), frame);
                break;
            }
            case 4:
                bed.passTime(choice);
                break;
            case 6: {
                const std::size_t length = input.byte();
                const std::string text = input.text(length);
                const std::uint8_t at = input.byte();
                bed.bobMoment(text, choice, at);
                break;
            }
            default:
                switch (choice % 3) {
                    case 0: bed.aliceProfile.enabled = !bed.aliceProfile.enabled; break;
                    case 1: bed.aliceProfile.permitted = !bed.aliceProfile.permitted; break;
                    default: bed.aliceProfile.publicScope = std::make_shared<int>(choice); break;
                }
                break;
        }
        bed.check();
    }
    bed.reset();
    return 0;
}
