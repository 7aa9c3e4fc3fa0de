// A formed group on the in-memory network (device 0 owns it) with writers
// of the packets members send each other: posts with polls or mentions,
// reactions, poll controls and transient controls, sealed and signed by any
// device as its own engine would.
#pragma once

#include <string>

#include "test_support/expect_error.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_protocol/sealed_payload.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/group_parcels.h"
#include "ulvox_transport/groups/group_polls.h"
#include "ulvox_transport/groups/group_reactions.h"
#include "ulvox_transport/groups/group_transient_controls.h"
#include "ulvox_transport/groups/tests/group_network_fixture.h"

namespace ulvox::test {

// A quiet refusal: GroupAdmissionCancelled.
template <typename Operation>
void expectCancelled(Operation&& operation) {
    // The text matches what deliver returns for the same refusal, so a test can check it by thrown
    // type here or by returned string there.
    expectError<GroupAdmissionCancelled>(std::forward<Operation>(operation), "GroupAdmissionCancelled");
}

// pollControl, reaction and transient only build bytes, and no engine sees them until deliver
// hands them over, so a test can repeat a packet or choose who passes it on. The group must be
// formed first, because they read groupId and the author's epoch.
class GroupFeaturesFixture : public GroupNetworkFixture {
public:
    // Every member other than the owner posts once, so that each learns the
    // others handle polls and reactions.
    void announce() {
        // Each post finishes before the next begins. Index 0 is included, so a group of three
        // makes three posts.
        for (std::size_t i = 0; i < network.size(); ++i) runTask(post(i, "hello from " + std::to_string(i)), kLimit);
        // Posting alone does not mean the others hold the message yet; settling lets the queued
        // parcels and their answers travel before the test goes on.
        runTask(network.settle(), kLimit);
    }

    // Read from the device's own copy of the group, so two devices can give different numbers
    // while a membership change has reached only one of them.
    std::int64_t epoch(std::size_t device) const { return group(device)->epoch(); }

    std::string commitment(std::size_t member) {
        return PrivateGroup::memberCommitment(groupId, network.device(member).profile);
    }

    // The parameters are taken by value because the coroutine can suspend, and references to a
    // caller's temporaries could dangle by then.
    QCoro::Task<std::string> postPoll(std::size_t device, std::string question, std::vector<std::string> options,
                                      bool multiple) {
        GroupPostRequest request;
        request.groupId = groupId;
        // The question travels as the text of the post; the poll is created from the options and
        // the multiple flag alone.
        request.text = std::move(question);
        request.poll = GroupPoll::create(options, multiple);
        auto posting = network.engine(device).post(std::move(request));
        std::string id = co_await posting;
        co_return id;
    }

    GroupEntry entry(std::size_t device, const std::string& messageId) {
        for (const auto& held : group(device)->messages) {
            if (held->get("id") == Value(messageId)) return held;
        }
        // Null means this device holds no such message, so check the result before reading through
        // it.
        return nullptr;
    }

    // A signed body with the signing members appended, as bytes.
    Bytes signedPacket(std::size_t signer, ValueMap body, std::int64_t lifetimeMs = 86'400'000,
                       std::optional<std::int64_t> hops = std::nullopt) {
        // Stamped from the network's clock, not the wall clock: adding 20'000 to nowMs after
        // building a packet makes it 20 seconds old.
        body.append("createdAt", isoTimeText(ProtocolTime(std::chrono::milliseconds(network.nowMs))));
        body.append("lifetimeMs", lifetimeMs);
        const std::string text = toJsonText(Value(body));
        // The signature covers exactly the string that is embedded. Anything added to the body
        // must go in before it is serialized.
        ValueMap outer{{"body", text}, {"signature", network.device(signer).identity->sign(text)}};
        // The hop count sits beside the signed body, so changing it leaves the signature valid.
        // The test is for presence, not value: a count of 0 is still written, while nullopt leaves
        // the field out.
        if (hops) outer.append("hops", *hops);
        const std::string bytes = toJsonText(Value(outer));
        return Bytes(bytes.begin(), bytes.end());
    }

    // A "pollVote" or "pollClose" of the author to the target carrying the
    // payload's JSON text.
    Bytes pollControl(std::size_t author, std::size_t target, const std::string& kind, const std::string& messageId,
                      const Value& payload) {
        // One id serves both the body and the sealing context below, as do the epoch and the
        // target, so the two describe the same packet.
        const std::string packetId = newToken();
        const auto& to = network.device(target).profile;
        ValueMap body;
        body.append("id", packetId);
        body.append("kind", kind);
        body.append("group", groupId);
        body.append("epoch", epoch(author));
        body.append("author", profile(author).id);
        body.append("target", to.id);
        body.append("message", messageId);
        body.append("sealed", Value(SealedPayload::seal(*to.identity, toJsonText(payload),
                                                        groupPollParcelContext(groupId, epoch(author), packetId, to.id))));
        return signedPacket(author, std::move(body));
    }

    Bytes reaction(std::size_t author, std::size_t target, const PrivateReaction& reaction) {
        const std::string packetId = newToken();
        const auto& to = network.device(target).profile;
        ValueMap body;
        body.append("id", packetId);
        body.append("kind", "reaction");
        body.append("group", groupId);
        body.append("epoch", epoch(author));
        body.append("author", profile(author).id);
        body.append("target", to.id);
        // Sealed to the target's identity under the reaction context, which differs from the one
        // for poll controls. The body names no message in the clear, unlike pollControl.
        body.append("sealed", Value(SealedPayload::seal(*to.identity, toJsonText(reaction.toWire()),
                                                        groupReactionContext(groupId, epoch(author), packetId, to.id))));
        return signedPacket(author, std::move(body));
    }

    struct Transient {
        // Each new Transient draws its own token, while a copy keeps it, so passing one shape
        // twice gives two packets with the same id.
        std::string id = newToken();
        std::int64_t hops = 0;
        std::int64_t hopLimit = 15;
        std::int64_t lifetimeMs = 20'000;
        bool liveVideo = false;
    };
    // A talkie floor claim (or a live-video invitation) of the author for
    // the target.
    Bytes transient(std::size_t author, std::size_t target, const Transient& shape) {
        const auto& to = network.device(target).profile;
        // The two kinds encode their payload differently, but both end up in the same application
        // frame.
        const Bytes payload = shape.liveVideo
                                  ? GroupLiveVideoInvitation(std::string(64, 'a'), newToken()).toWire()
                                  : BinaryCodec::encodeMap(TalkieFloorSignal(newToken(), true).toJson());
        const Bytes frame = BinaryCodec::frame(BinaryFrameType::applicationFrame, payload);
        ValueMap body;
        body.append("kind", shape.liveVideo ? "groupLiveVideo" : "talkieFloor");
        body.append("group", groupId);
        body.append("epoch", epoch(author));
        body.append("id", shape.id);
        body.append("author", profile(author).id);
        body.append("target", to.id);
        // The context takes the kind, group, epoch and id, but not the target as the poll and
        // reaction contexts do.
        body.append("sealed", Value(SealedPayload::sealGroupMedia(
                                  *to.identity, frame,
                                  groupTransientContext(shape.liveVideo, groupId, epoch(author), shape.id))));
        // The limit is inside the signed body, while the hops used so far go outside it through
        // signedPacket.
        body.append("hopLimit", shape.hopLimit);
        return signedPacket(author, std::move(body), shape.lifetimeMs, shape.hops);
    }

    // Hands the bytes to the device as delivered by the peer; the error's
    // text, or empty when it took them.
    std::string deliver(std::size_t from, std::size_t to, Bytes bytes, GroupReceiveRoute route = {}) {
        try {
            // The sender named here is the peer handing the packet over, which need not be its
            // author, so a relayed packet can be imitated.
            runTask(network.engine(to).receive(profile(from), std::move(bytes), std::move(route)), kLimit);
        } catch (const GroupAdmissionCancelled&) {
            // Caught ahead of the general handler so that a quiet refusal comes back under a fixed
            // name, whatever text the exception carries.
            return "GroupAdmissionCancelled";
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
};

}  // namespace ulvox::test
