// Drives the transport's live media receivers (walkie-talkie floors, the
// Bluetooth talkie signal, the live talkie, the baby monitor signal and the
// direct live video) as the transport hands them what peers send: two
// services whose users paired over the mesh, and Bob sealing application
// maps the fuzzer writes on his mesh private session to Alice, so that her
// whole receive path hands them on. Floor observations reach Alice's ports
// from the three places the transport core makes them: the application
// dispatch (a contact's private floor), the router's public floor flood
// (Bob's own public floor port signs and floods a signal the fuzzer
// writes) and the group engine's inputs (a group floor map from any
// sender). Beside those, the dispatch is handed maps straight from Bob, a
// stranger and Bob's public alias.
//
// Whatever arrives, each of Alice's ports hears only its own scope (the
// private port only Bob, the stranger's private port nothing, a group port
// only its group), a monitor port only its session, the public port nobody
// Alice blocked, and refusals are only the system's own errors (a map of
// anyone but Bob with "Unapproved application peer").
//
// A block of Bob's silences both his private and his public floor.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 Bob seals {"type": T, "payload": P} on his mesh session to Alice: T
//     the type the choice's bits 0-2 pick (modulo 5: "talkieFloor",
//     "talkieBle", "talkieLive", "babyMonitor", "liveVideo"), P the
//     canonical CBOR after a two-byte length
//   1 Bob seals the bytes after a two-byte length as they are
//   2 the dispatch gets {"type": T, "payload": P} as in 0, from the sender
//     the choice's bits 3-4 pick (Bob over his session, a stranger, Bob's
//     alias, Bob over no session)
//   3 Bob's public floor port sends a claim (bit 0 set) or release of the
//     24-character intent after it
//   4 time moves on: the choice's count of turns, or minutes (bit 4 set)
//   5 Alice blocks Bob, or unblocks him (bit 0)
//   6 the group engine observes the map after a two-byte length (canonical
//     CBOR) in group "g1" or "g2" (bit 0) from Bob or a stranger (bit 1)
// The bed is built once per process; each input leaves it as it found it:
// Bob unblocked, its work run out.
#include <chrono>
#include <cstddef>
#include <cstdint>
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
#include "ulvox_protocol/media/baby_monitor_signal.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/private_group_engine_inputs.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"
#include "ulvoxen_app/talkie/talkie_floors_transport_binding.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/monitor/baby_monitor_transport_binding.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/transport_service/testing/mesh_contacts_fixture.h"

namespace {

using ulvox::fuzz::require;
using namespace std::chrono_literals;

const char* const kLiveMediaFuzzTypes[] = {"talkieFloor", "talkieBle", "talkieLive", "babyMonitor", "liveVideo"};
const std::string kLiveMediaFuzzMonitor = "MonitorMonitorMonitorMon";
const std::string kLiveMediaFuzzStranger = "device-stranger";

// What one of Alice's floor ports heard.
struct HeardFloor {
    std::shared_ptr<ulvox::transport::FeatureSubscription> subscription;
    std::vector<ulvox::transport::TalkieFloorObservation> heard;
};

class LiveMediaFuzzBed final : public ulvox::fuzz::MeshContactsFuzzBed {
public:
    void open() {
        SetUp();
        // Both take part in the live talkie and the floors, as the
        // composition root has them; they take their maps, signals and
        // observations from the moment they are attached.
        ulvox::transport::attachLiveTalkie(*service);
        ulvox::transport::attachLiveTalkie(*other.service);
        ulvox::transport::attachTalkieFloors(*service);
        ulvox::transport::attachTalkieFloors(*other.service);
        ulvox::transport::attachBabyMonitor(*service);
        ulvox::transport::attachBabyMonitor(*other.service);
        // Both users have read the public notice, so Bob may speak on the
        // area's floor and Alice hears it.
        runTurning(community->acknowledgePublicNotice());
        runTurning(other.community->acknowledgePublicNotice());
        announceBoth();
        pair();
        require(service->meshPrivacy().meshNoise(bobId()) != nullptr);
        auto& floors = ulvox::transport::registeredTalkieFloors(*service);
        listen(publicFloor, floors.publicTalkieFloor());
        listen(bobFloor, floors.privateTalkieFloor(bobId()));
        listen(strangerFloor, floors.privateTalkieFloor(kLiveMediaFuzzStranger));
        listen(groupFloor, floors.groupTalkieFloor("g1"));
        auto& monitor = ulvox::test::registeredFeature<ulvox::transport::TransportBabyMonitor>(service->features());
        const ulvox::transport::BabyMonitorPort port = monitor.babyMonitorPort(bobId(), kLiveMediaFuzzMonitor);
        monitorSubscription = port.signals.listen(
            [this](const ulvox::BabyMonitorSignal& signal) {
                require(signal.session() == kLiveMediaFuzzMonitor);
                ++monitorSignals;
            },
            [] {});
        bobPublicFloor = std::make_unique<ulvox::transport::TalkieFloorPort>(
            ulvox::transport::registeredTalkieFloors(*other.service).publicTalkieFloor());
    }

    static void listen(HeardFloor& floor, const ulvox::transport::TalkieFloorPort& port) {
        floor.subscription = port.observations.listen(
            [&floor](const ulvox::transport::TalkieFloorObservation& observation) {
                floor.heard.push_back(observation);
            },
            [] {});
    }

    // The dispatch's own entry; a sender that is not Bob is refused before
    // any feature sees the map.
    void dispatch(const std::string& sender, ulvox::ValueMap map, ulvox::transport::PrivateDelivery delivery) {
        const bool contact = sender == bobId();
        const std::size_t before = bobFloor.heard.size();
        try {
            runTurning(
                service->applicationDispatch().receiveApplicationData(sender, std::move(map), std::move(delivery)));
        } catch (const ulvox::StateError& error) {
            require(contact || std::string(error.what()) == ulvox::transport::kUnapprovedApplicationPeer);
        } catch (const ulvox::Error&) {
            require(contact);
        }
        if (bobBlocked) require(bobFloor.heard.size() == before);
    }

    void bobFloods(const std::string& intent, bool claim) {
        std::optional<ulvox::TalkieFloorSignal> signal;
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] { signal = ulvox::TalkieFloorSignal(intent, claim); });
        if (!signal) return;
        const std::size_t before = publicFloor.heard.size();
        ulvox::fuzz::refuseOnlyWithOwnErrors(
            [&] { runTurning(bobPublicFloor->send(std::move(*signal), [] { return true; })); });
        turnUntil([] { return false; }, 6);
        // Alice hears nothing of a speaker she blocked.
        if (bobBlocked) require(publicFloor.heard.size() == before);
    }

    void groupObserves(const std::string& groupId, bool fromBob, ulvox::ValueMap map) {
        ulvox::PeerProfile sender;
        if (fromBob) {
            sender = other.service->localProfile();
        } else {
            sender.id = kLiveMediaFuzzStranger;
            sender.name = "Stranger";
        }
        const auto& observe = service->groupEngine().inputs().observeTalkieFloor;
        require(static_cast<bool>(observe));
        const std::size_t before = groupFloor.heard.size();
        observe(groupId, sender, std::move(map));
        // The group port of "g1" hears g1's signals and nothing of g2's.
        if (groupId != "g1") require(groupFloor.heard.size() == before);
    }

    void block(bool blocked) {
        bobBlocked = blocked;
        ulvox::fuzz::refuseOnlyWithOwnErrors([&] {
            if (blocked) {
                runTurning(ulvox::test::awaitResult(blacklist->add(bobId())));
            } else {
                runTurning(ulvox::test::awaitResult(blacklist->remove(bobId())));
            }
        });
    }

    void check() {
        for (const auto& observation : bobFloor.heard) {
            require(observation.scope == "private:" + bobId());
            require(observation.peerId == bobId());
        }
        require(strangerFloor.heard.empty());
        for (const auto& observation : groupFloor.heard) require(observation.scope == "group:g1");
        for (const auto& observation : publicFloor.heard) require(observation.scope == "public");
    }

    // What an input changed goes back; what it started runs out.
    void reset() {
        if (bobBlocked) block(false);
        ageAndAnnounce();
        for (HeardFloor* floor : {&publicFloor, &bobFloor, &strangerFloor, &groupFloor}) floor->heard.clear();
    }

    void close() {
        for (HeardFloor* floor : {&publicFloor, &bobFloor, &strangerFloor, &groupFloor}) floor->subscription.reset();
        monitorSubscription.reset();
        bobPublicFloor.reset();
        TearDown();
    }

    using MeshContactsFixture::community;

    HeardFloor publicFloor;
    HeardFloor bobFloor;
    HeardFloor strangerFloor;
    HeardFloor groupFloor;
    std::shared_ptr<ulvox::transport::FeatureSubscription> monitorSubscription;
    std::size_t monitorSignals = 0;
    std::unique_ptr<ulvox::transport::TalkieFloorPort> bobPublicFloor;
    bool bobBlocked = false;
};

std::optional<ulvox::ValueMap> liveMediaFuzzMap(ulvox::fuzz::FuzzInput& input, std::uint8_t choice) {
    std::optional<ulvox::Value> payload = ulvox::fuzz::lengthPrefixedCbor(input);
    if (!payload) return std::nullopt;
    return ulvox::ValueMap{{"type", std::string(kLiveMediaFuzzTypes[(choice & 7) % 5])},
                           {"payload", std::move(*payload)}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    auto& bed = ulvox::fuzz::rebuiltFuzzBed<LiveMediaFuzzBed>();
    ulvox::fuzz::FuzzInput input(data, size);
    for (int step = 0; step < 48 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t choice = operation >> 3;
        switch (operation & 7) {
            case 0:
                if (auto map = liveMediaFuzzMap(input, choice)) bed.bobSealsMap(*map);
                break;
            case 1:
                bed.bobSeals(ulvox::fuzz::lengthPrefixedBytes(input));
                break;
            case 2: {
                auto map = liveMediaFuzzMap(input, choice);
                if (!map) break;
                const int sender = (choice >> 3) & 3;
                const std::string senders[] = {bed.bobId(), kLiveMediaFuzzStranger, bed.bobAlias(), bed.bobId()};
                ulvox::transport::PrivateDelivery delivery;
                const auto* own = bed.service->meshPrivacy().meshNoise(bed.bobId());
                if (sender != 3 && own != nullptr) delivery.socialSession = own->session.get();
                bed.dispatch(senders[sender], std::move(*map), std::move(delivery));
                break;
            }
            case 3:
                bed.bobFloods(input.text(24), (choice & 1) != 0);
                break;
            case 4:
                bed.passTime(choice);
                break;
            case 5:
                bed.block((choice & 1) == 0);
                break;
            case 6: {
                std::optional<ulvox::Value> payload = ulvox::fuzz::lengthPrefixedCbor(input);
                if (!payload || payload->map() == nullptr) break;
                bed.groupObserves((choice & 1) == 0 ? "g1" : "g2", (choice & 2) == 0, *payload->map());
                break;
            }
            default:
                bed.turnUntil([] { return false; }, 2);
                break;
        }
        bed.check();
    }
    bed.reset();
    return 0;
}
