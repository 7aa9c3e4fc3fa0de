// Feeds group packets to the private group engine's receive, as a member's
// device hands them over, on one engine that serves the whole run.
//
// Input: one mode byte, then the packet's bytes. With bit 0 of the mode set
// and an outer form that reads, the body is signed again by Bob, a member,
// so that mutated bodies get past the signature check; with bit 1 a body's
// "content" is first sealed for Alice (a post's content, a reaction's or
// poll control's payload, a transient control's packed map); with bit 2
// the packet comes through the Bitchat tunnel. Only the protocol's own
// errors and the admission marker may come out, and the engine's tables
// stay within their bounds from input to input.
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
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/group_transient_controls.h"
#include "ulvox_transport/groups/group_store.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace {

using ulvox::Bytes;
using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::require;

constexpr const char* kGroupReceiveFuzzGroup = "fuzzgroup";

struct GroupReceiveFuzzHarness {
    std::int64_t nowMs = 1'767'225'600'000;
    std::shared_ptr<ulvox::fuzz::FuzzGroupStore> store = std::make_shared<ulvox::fuzz::FuzzGroupStore>();
    std::unique_ptr<ulvox::PrivateGroupEngine> engine;
    ulvox::PeerProfile alice = ulvox::fuzz::fuzzGroupProfile(ulvox::fuzz::FuzzParty::alice, "alice");
    ulvox::PeerProfile bob = ulvox::fuzz::fuzzGroupProfile(ulvox::fuzz::FuzzParty::bob, "bob");

    GroupReceiveFuzzHarness() {
        const ValueMap manifest = ulvox::fuzz::fuzzGroupManifest(kGroupReceiveFuzzGroup, "Fuzz", 1, {&alice, &bob});
        ulvox::fuzz::storeFuzzGroup(*store, kGroupReceiveFuzzGroup, manifest, ulvox::fuzz::FuzzParty::alice,
                                    {&alice, &bob});
        auto inputs =
            ulvox::fuzz::fuzzGroupInputs(ulvox::fuzz::FuzzParty::alice, [this] { return alice; }, store, &nowMs);
        inputs.blocked = [](const std::string& peer) { return peer == "mallory"; };
        engine = std::make_unique<ulvox::PrivateGroupEngine>(std::move(inputs));
        ulvox::fuzz::runFuzzGroupTask(engine->start());
    }

    // The packet with its content sealed and its body signed as the mode asks.
    Bytes prepare(std::uint8_t mode, Bytes bytes) const {
        if ((mode & 3) == 0) return bytes;
        try {
            const std::string text(bytes.begin(), bytes.end());
            Value outer = ulvox::parseJson(text);
            ValueMap packet = outer.asMap();
            ValueMap body = ulvox::parseJson(packet.get("body").asText()).asMap();
            if ((mode & 2) != 0 && body.contains("content")) {
                const auto* epoch = body.get("epoch").integer();
                const std::int64_t at = epoch != nullptr ? *epoch : 0;
                const std::string id = body.get("id").isText() ? body.get("id").asText() : "";
                const std::string kind = body.get("kind").isText() ? body.get("kind").asText() : "";
                const std::string content = ulvox::toJsonText(body.get("content"));
                ValueMap sealed;
                if (kind == "reaction") {
                    sealed = ulvox::SealedPayload::seal(
                        *alice.identity, content, ulvox::groupReactionContext(kGroupReceiveFuzzGroup, at, id, "alice"));
                } else if (kind == "pollVote" || kind == "pollClose") {
                    sealed = ulvox::SealedPayload::seal(
                        *alice.identity, content, ulvox::groupPollParcelContext(kGroupReceiveFuzzGroup, at, id, "alice"));
                } else if ((kind == "talkieFloor" || kind == "groupLiveVideo") && body.get("content").isMap()) {
                    // The control's payload: the content map packed, in an
                    // application frame.
                    const Bytes frame = ulvox::BinaryCodec::frame(
                        ulvox::BinaryFrameType::applicationFrame, ulvox::BinaryCodec::encodeMap(body.get("content").asMap()));
                    sealed = ulvox::SealedPayload::sealGroupMedia(
                        *alice.identity, frame,
                        ulvox::groupTransientContext(kind == "groupLiveVideo", kGroupReceiveFuzzGroup, at, id));
                } else if (body.get("content").isMap()) {
                    sealed = ulvox::SealedPayload::seal(*alice.identity, content,
                                                        ulvox::groupPostContext(kGroupReceiveFuzzGroup, at, id));
                } else {
                    return bytes;
                }
                body.erase("content");
                body.set("sealed", Value(sealed));
            }
            const std::string signedBody = ulvox::toJsonText(Value(body));
            packet.set("body", signedBody);
            if ((mode & 1) != 0) {
                packet.set("signature", ulvox::fuzz::fuzzIdentity(ulvox::fuzz::FuzzParty::bob).sign(signedBody));
            }
            const std::string again = ulvox::toJsonText(Value(packet));
            return Bytes(again.begin(), again.end());
        } catch (const ulvox::Error&) {
            return bytes;
        } catch (const std::exception&) {
            return bytes;
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    ulvox::fuzz::quietApplication();
    // Kept for the whole run: the engine's owned work may still be queued
    // on the loop when an input ends.
    static auto* harness = new GroupReceiveFuzzHarness();
    harness->nowMs += 1000;
    const std::uint8_t mode = data[0];
    const Bytes bytes = harness->prepare(mode, Bytes(data + 1, data + size));
    ulvox::GroupReceiveRoute route;
    if ((mode & 4) != 0) route.tunnelAdmission = [] { return true; };
    ulvox::fuzz::runFuzzGroupTask(harness->engine->receive(harness->bob, bytes, std::move(route)));
    const auto& state = harness->engine->state();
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
    for (const auto& [id, group] : state.tables.groups) {
        require(group->messages.size() <= ulvox::GroupEngineState::kMaxMessages);
    }
    return 0;
}
