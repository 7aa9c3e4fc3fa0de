// What the group media tests build on: a group of Alice (this device), Bob
// and Carol with posts carrying attachments of Alice's and of Bob's, every
// member a reachable contact, and parcels sealed as each member would.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/groups/group_media_parcel.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"

namespace ulvox::group_media_fixture {

using test::GroupEngineBed;
using test::runTask;

// Gives media tests a started engine whose store already holds one group of three and six posts
// with attachments. The free functions build the pieces by member name: profiles, post entries,
// headers and sealed parcels. SetUp() seeds them into the bed before the engine is built, and
// tests then change posts through editPost() and read them back with statusOf() and post().
// TearDown() closes the engine again.
inline constexpr const char* kGroup = "MediaGroupMediaGroupMedi";
// Every entry from postEntry() expires at this time, and the preparation tests expect queued
// probes and blocks to take it over.
inline constexpr std::int64_t kExpires = 5'000'000;

// Built on first use from fixed seeds and kept for the whole run, so the keys are the same in
// every test and the reference stays valid.
inline const MeshIdentity& carol() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x65), Bytes(32, 0x66));
    return identity;
}

inline PeerProfile carolProfile() {
    PeerProfile profile;
    profile.id = "carol";
    profile.name = "Carol";
    profile.identity = carol().publicKeys();
    return profile;
}

// The part before the colon is the id of the author's identity, not the member name "alice" that
// headers and status maps use.
inline std::string ownPost(const std::string& token) { return GroupEngineBed::alice().id() + ":" + token; }
inline std::string bobPost(const std::string& token) { return GroupEngineBed::bob().id() + ":" + token; }

// Attachments made here differ in size only; two posts of equal size carry equal attachments.
inline GroupAttachment attachmentOf(std::int64_t size) {
    return GroupAttachment(std::string(64, 'f'), std::string("image/png"), "photo.png", false, size);
}

inline ValueMap postEntry(const std::string& id, const std::string& author, std::int64_t size, ValueMap statuses = {}) {
    ValueMap entry{{"id", id},          {"author", author},  {"text", "photo"},
                   {"time", 1},         {"expires", kExpires}, {"status", Value(ValueMap{})},
                   {"attachment", Value(attachmentOf(size).toJson())}};
    // Only alice's entries get a status map for the other members. For any other author the
    // statuses argument is dropped.
    if (author == "alice") entry.append("attachmentStatus", Value(std::move(statuses)));
    return entry;
}

// The starting state of an own post: one entry for each other member and none for alice herself.
inline const ValueMap kPending{{"bob", "pending"}, {"carol", "pending"}};

inline GroupMediaHeader header(const std::string& sender, const std::string& recipient, const std::string& postId,
                        const std::string& kind, std::int64_t epoch = 1) {
    // Only an "ack" header names an acknowledged packet; for other kinds the field stays empty.
    // Route and revision are fixed, so equal arguments give equal headers.
    std::optional<std::string> acknowledged;
    if (kind == "ack") acknowledged = std::string(64, 'e');
    return GroupMediaHeader(GroupMediaHeader::Fields{1, kGroup, epoch, sender, recipient, postId, kind, acknowledged,
                                                     std::string(64, 'a'), 1});
}

// Any name other than "alice" and "bob" yields Carol, so a misspelt member does not fail.
// profileOf() falls back in the same way, which keeps profile and identity of one member together.
inline const MeshIdentity& identityOf(const std::string& member) {
    if (member == "alice") return GroupEngineBed::alice();
    if (member == "bob") return GroupEngineBed::bob();
    return carol();
}

inline PeerProfile profileOf(const std::string& member) {
    if (member == "alice") return GroupEngineBed::aliceProfile();
    if (member == "bob") return GroupEngineBed::bobProfile();
    return carolProfile();
}

// A parcel as the sender member seals it.
inline GroupMediaParcel parcel(const GroupMediaHeader& header, ByteView payload = {}) {
    const auto& f = header.fields();
    const Bytes plain(payload.begin(), payload.end());
    // The sender's name picks both the profile and the identity that seals, so a parcel always
    // comes from the member its header names.
    return GroupMediaParcel::seal(profileOf(f.sender), profileOf(f.recipient), identityOf(f.sender),
                                  GroupMediaSealFields{f.groupId, f.epoch, f.postId, f.kind, f.acknowledged, f.route,
                                                       f.routeRevision},
                                  plain);
}

class GroupMediaEngineTest : public test::AsyncTest {
protected:
    // Group, posts and contacts must all be in the bed before build() and start(), because the
    // engine takes its state from there.
    void SetUp() override {
        // Members and roster are replaced together: each of the three profiles needs a matching
        // commitment made with this group's id.
        PrivateGroup group = GroupEngineBed::group(kGroup, [](ValueMap& manifest) {
            manifest.set("members", Value(ValueList{Value(GroupEngineBed::aliceProfile().toJson()),
                                                    Value(GroupEngineBed::bobProfile().toJson()),
                                                    Value(carolProfile().toJson())}));
            manifest.set("roster", Value(ValueList{
                                       Value(PrivateGroup::memberCommitment(kGroup, GroupEngineBed::aliceProfile())),
                                       Value(PrivateGroup::memberCommitment(kGroup, GroupEngineBed::bobProfile())),
                                       Value(PrivateGroup::memberCommitment(kGroup, carolProfile()))}));
        });
        group.joined = {"alice", "bob", "carol"};
        bed.seedGroup(group);
        bed.seedMessage(kGroup, postEntry(ownPost("OwnSmallOwnSmallOwnSmall"), "alice", 1000, kPending));
        // This post and the next have 262,144 and 262,145 bytes, which gives tests a file on
        // either side of that step.
        bed.seedMessage(kGroup, postEntry(ownPost("OwnLimitOwnLimitOwnLimit"), "alice", 262'144, kPending));
        bed.seedMessage(kGroup, postEntry(ownPost("OwnLargeOwnLargeOwnLarge"), "alice", 262'145, kPending));
        bed.seedMessage(kGroup, postEntry(bobPost("BobPostsBobPostsBobPosts"), "bob", 1000));
        // Mixed statuses: Bob has failed while Carol is still to be served.
        bed.seedMessage(kGroup, postEntry(ownPost("FailedOwnFailedOwnFailed"), "alice", 1000,
                                          ValueMap{{"bob", "failed"}, {"carol", "pending"}}));
        bed.seedMessage(kGroup, postEntry(bobPost("BobLargeBobLargeBobLarge"), "bob", 262'145));
        bed.contacts = {GroupEngineBed::bobProfile(), carolProfile()};
        engine = bed.build();
        runTask(engine->start());
    }

    void TearDown() override {
        runTask(engine->close());
        test::AsyncTest::TearDown();
    }

    // Edits a stored post of the group in one committed change.
    void editPost(const std::string& postId, const std::function<void(ValueMap&)>& edit) {
        // The id and the edit are captured by value, so the closure does not depend on the
        // caller's arguments.
        std::function<QCoro::Task<void>()> mutation = [this, postId, edit]() -> QCoro::Task<void> {
            PrivateGroup* group = engine->state().editGroup(kGroup);
            // Walks a copy of the list, so the loop does not depend on the group's own list
            // staying unchanged while editMessage works. An unknown id edits nothing and raises no
            // error.
            for (const auto& entry : std::vector<GroupEntryMap>(group->messages)) {
                if (entry->get("id") == Value(postId)) edit(engine->state().editMessage(*group, entry));
            }
            co_return;
        };
        runTask(engine->change(std::move(mutation)));
    }

    // Use it for alice's posts, as postEntry() gives no others a status map. An unknown post gives
    // an empty string, where post() throws.
    std::string statusOf(const std::string& postId, const std::string& member) {
        for (const auto& entry : (*engine->state().tables.groups.find(kGroup))->messages) {
            if (entry->get("id") == Value(postId)) return entry->get("attachmentStatus").asMap().get(member).asText();
        }
        return {};
    }

    // The reference points into the engine's table; fetch it again after a change.
    const ValueMap& post(const std::string& postId) {
        for (const auto& entry : (*engine->state().tables.groups.find(kGroup))->messages) {
            if (entry->get("id") == Value(postId)) return *entry;
        }
        throw StateError("no such post");
    }

    GroupEngineBed bed;
    // Declared after the bed, so it is destroyed first, while the bed it was built from still
    // exists.
    std::unique_ptr<PrivateGroupEngine> engine;
    // The token must match the one seeded in SetUp().
    const std::string small = ownPost("OwnSmallOwnSmallOwnSmall");
    const std::string bobs = bobPost("BobPostsBobPostsBobPosts");
};

}  // namespace ulvox::group_media_fixture
