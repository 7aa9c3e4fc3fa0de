// Feeds membership packets (invitations, joins and leaves, membership
// updates, closes) to the private group engine's receive, on one engine
// that serves the whole run. The device is Bob: Alice owns "fuzzgroup", of
// which Bob is a member, and Bob owns "fuzzowned", of which Alice is one, so
// updates reach a member and decisions reach an owner.
//
// Input: one mode byte, then the packet's bytes. The packet comes from
// Alice, or from Mallory (no member) with bit 2 of the mode. With bit 0 and
// an outer form that reads, the body is signed again by that sender; with
// bit 1 a body's "manifest" text is signed again by it too, as an owner
// signs its manifests, so that mutated updates and invitations get past
// both signatures. Only the protocol's own errors and the admission marker
// may come out; the engine's tables stay within their bounds; a held
// group's owner never changes and its epoch never goes back.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <QCoreApplication>
#include <QEventLoop>
#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_group_engine.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace {

using ulvox::Bytes;
using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzParty;
using ulvox::fuzz::require;

struct GroupMembershipFuzzHarness {
    std::int64_t nowMs = 1'767'225'600'000;
    std::shared_ptr<ulvox::fuzz::FuzzGroupStore> store = std::make_shared<ulvox::fuzz::FuzzGroupStore>();
    std::unique_ptr<ulvox::PrivateGroupEngine> engine;
    ulvox::PeerProfile alice = ulvox::fuzz::fuzzGroupProfile(FuzzParty::alice, "alice");
    ulvox::PeerProfile bob = ulvox::fuzz::fuzzGroupProfile(FuzzParty::bob, "bob");
    ulvox::PeerProfile mallory = ulvox::fuzz::fuzzGroupProfile(FuzzParty::mallory, "mallory");
    // The owner and the last epoch seen of each group held.
    std::map<std::string, std::pair<std::string, std::int64_t>> held;

    void install(const char* id, const ulvox::PeerProfile& owner, FuzzParty ownerParty,
                 const ulvox::PeerProfile& member) {
        const ValueMap manifest = ulvox::fuzz::fuzzGroupManifest(id, "Fuzz", 1, {&owner, &member});
        ulvox::fuzz::storeFuzzGroup(*store, id, manifest, ownerParty, {&owner, &member});
    }

    GroupMembershipFuzzHarness() {
        install("fuzzgroup", alice, FuzzParty::alice, bob);
        install("fuzzowned", bob, FuzzParty::bob, alice);
        auto inputs = ulvox::fuzz::fuzzGroupInputs(FuzzParty::bob, [this] { return bob; }, store, &nowMs);
        engine = std::make_unique<ulvox::PrivateGroupEngine>(std::move(inputs));
        ulvox::fuzz::runFuzzGroupTask(engine->start());
    }

    // The packet with its manifest and body signed again as the mode asks.
    static Bytes prepare(std::uint8_t mode, FuzzParty signer, Bytes bytes) {
        if ((mode & 3) == 0) return bytes;
        try {
            const std::string text(bytes.begin(), bytes.end());
            ValueMap packet = ulvox::parseJson(text).asMap();
            ValueMap body = ulvox::parseJson(packet.get("body").asText()).asMap();
            const auto& identity = ulvox::fuzz::fuzzIdentity(signer);
            if ((mode & 2) != 0 && body.get("manifest").isText()) {
                body.set("manifestSignature", identity.sign(body.get("manifest").asText()));
            }
            const std::string signedBody = ulvox::toJsonText(Value(body));
            packet.set("body", signedBody);
            if ((mode & 1) != 0) packet.set("signature", identity.sign(signedBody));
            const std::string again = ulvox::toJsonText(Value(packet));
            return Bytes(again.begin(), again.end());
        } catch (const ulvox::Error&) {
            return bytes;
        } catch (const std::exception&) {
            return bytes;
        }
    }

    void checkBounds() {
        const auto& state = engine->state();
        require(state.tables.queue.size() <= ulvox::GroupEngineState::kMaxQueue);
        require(state.heldGroups() <= ulvox::GroupEngineState::kMaxGroups);
        std::map<std::string, std::size_t> invitations;
        for (const auto& [id, group] : state.tables.groups) {
            if (group->pendingInvitation()) ++invitations[group->owner()];
        }
        std::size_t pending = 0;
        for (const auto& [inviter, count] : invitations) {
            require(count <= ulvox::GroupEngineState::kMaxInvitationsPerInviter);
            pending += count;
        }
        require(pending <= ulvox::GroupEngineState::kMaxPendingInvitations);
        require(state.tables.seen.size() <= 4096 + 1);
        // A group dropped may come back by a new invitation, under any owner.
        std::erase_if(held, [&](const auto& entry) { return state.tables.groups.find(entry.first) == nullptr; });
        for (const auto& [id, group] : state.tables.groups) {
            const auto [known, fresh] = held.try_emplace(id, group->owner(), group->epoch());
            if (!fresh) {
                require(known->second.first == group->owner());
                require(group->epoch() >= known->second.second);
                known->second.second = group->epoch();
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ulvox::fuzz::quietApplication();
    // Kept for the whole run: the engine's owned work may still be queued
    // on the loop when an input ends.
    static auto* harness = [] {
        auto* made = new GroupMembershipFuzzHarness();
        made->checkBounds();
        return made;
    }();
    harness->nowMs += 1000;
    const std::uint8_t mode = data[0];
    const bool fromMallory = (mode & 4) != 0;
    const Bytes bytes = GroupMembershipFuzzHarness::prepare(mode, fromMallory ? FuzzParty::mallory : FuzzParty::alice,
                                                            Bytes(data + 1, data + size));
    ulvox::fuzz::runFuzzGroupTask(harness->engine->receive(fromMallory ? harness->mallory : harness->alice, bytes, {}));
    harness->checkBounds();
    return 0;
}
