/*
 * Provides tests with a private group engine that runs as alice, with bob as the other member, and
 * with the groups, posts and queued parcels to fill its store. The engine's callbacks read the
 * bed's fields at each call, so a test can change the clock, the contacts or the permissions after
 * build. Rows are seeded straight into the store, so they must be there before the engine's start
 * reads it.
 */
#include "ulvox_transport/groups/testing/group_engine_bed.h"

#include <chrono>
#include <utility>

#include "ulvox_protocol/json.h"

namespace ulvox::test {
namespace {

// The id is the short name given, such as "alice", and not the id() of the identity; only the
// public keys come from the identity.
PeerProfile profileOf(const MeshIdentity& identity, const std::string& id, const std::string& name) {
    PeerProfile profile;
    profile.id = id;
    profile.name = name;
    profile.identity = identity.publicKeys();
    return profile;
}

}  // namespace

GroupEngineBed::GroupEngineBed() : local(aliceProfile()) {}

// Fixed seeds give the same keys in every run. The static is built once and shared by all beds, so
// the reference stays valid between them.
const MeshIdentity& GroupEngineBed::alice() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x61), Bytes(32, 0x62));
    return identity;
}

const MeshIdentity& GroupEngineBed::bob() {
    static const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(Bytes(32, 0x63), Bytes(32, 0x64));
    return identity;
}

PeerProfile GroupEngineBed::aliceProfile() { return profileOf(alice(), "alice", "Alice"); }
PeerProfile GroupEngineBed::bobProfile() { return profileOf(bob(), "bob", "Bob"); }

// The callbacks capture this, so the bed must outlive the engine. Engines built from one bed share
// its store, which lets a second one restore what the first saved. Inputs not set here, among them
// the sends, stay empty.
std::unique_ptr<PrivateGroupEngine> GroupEngineBed::build() {
    PrivateGroupEngineInputs inputs;
    inputs.identity = std::shared_ptr<const MeshIdentity>(new MeshIdentity(alice().copy()));
    inputs.localProfile = [this] { return local; };
    inputs.store = store;
    inputs.blocked = [this](const std::string& peer) { return blocked.contains(peer); };
    inputs.contactAccessRestricted = [this] { return restricted; };
    inputs.isAuthorizedContact = [this](const std::string& peer) { return authorized.contains(peer); };
    inputs.onChanged = [this] { ++changes; };
    inputs.permitted = [this](const PrivateGroup&) { return permitted; };
    inputs.groupContacts = [this] { return contacts; };
    // Every contact counts as reachable, as both lists come from the same field.
    inputs.reachableGroupContacts = [this] { return contacts; };
    // A peer without an entry has revision 0.
    inputs.contactRevision = [this](const std::string& peer) {
        const auto found = revisions.find(peer);
        return found == revisions.end() ? std::int64_t{0} : found->second;
    };
    inputs.policyGeneration = [this] { return policyGeneration; };
    inputs.now = [this] { return ProtocolTime(std::chrono::milliseconds(nowMs)); };
    return std::make_unique<PrivateGroupEngine>(std::move(inputs));
}

// For the id "g1" this gives the name "Group g1" at epoch 1, owned by alice and joined by both
// members.
PrivateGroup GroupEngineBed::group(const std::string& id, const std::function<void(ValueMap&)>& edit) {
    ValueMap manifest;
    manifest.append("id", id);
    manifest.append("name", "Group " + id);
    manifest.append("owner", "alice");
    manifest.append("epoch", 1);
    manifest.append("members", Value(ValueList{Value(aliceProfile().toJson()), Value(bobProfile().toJson())}));
    manifest.append("roster", Value(ValueList{Value(PrivateGroup::memberCommitment(id, aliceProfile())),
                                              Value(PrivateGroup::memberCommitment(id, bobProfile()))}));
    // Runs before the signing, so an edited manifest still carries a matching signature. The
    // roster is already computed by then: an edit that changes the members or the id must renew
    // the commitments itself.
    if (edit) edit(manifest);
    // One string is both signed and stored; a second serialization could differ from the signed
    // bytes.
    const std::string text = toJsonText(Value(manifest));
    PrivateGroup record(text, alice().sign(text));
    record.accepted = true;
    record.joined = {"alice", "bob"};
    return record;
}

std::string GroupEngineBed::groupText(const PrivateGroup& group) { return toJsonText(Value(group.toJson(false))); }

// The prefix is the id derived from alice's identity, while the author field of message holds
// "alice".
std::string GroupEngineBed::messageId(const std::string& token) { return alice().id() + ":" + token; }

ValueMap GroupEngineBed::message(const std::string& token, std::int64_t time, std::int64_t expires) {
    return ValueMap{{"id", messageId(token)}, {"author", "alice"},     {"text", "post " + token},
                    {"time", time},           {"expires", expires},     {"status", Value(ValueMap{{"bob", "pending"}})}};
}

// A queued record has "group" and "sent" besides the packet and expiry; an unqueued one lacks
// both. The body is JSON text inside the packet, not a nested map.
ValueMap GroupEngineBed::work(const std::string& groupId, const std::string& packetId, const std::string& kind,
                              bool queued, std::int64_t expires, const std::string& target) {
    ValueMap body{{"id", packetId}, {"kind", kind}, {"group", groupId}, {"author", "alice"}};
    if (!target.empty()) body.append("target", target);
    ValueMap record;
    if (queued) record.append("group", groupId);
    record.append("packet", Value(ValueMap{{"body", toJsonText(Value(body))}, {"signature", "signature"}}));
    record.append("expires", expires);
    if (queued) record.append("sent", Value(ValueMap{}));
    return record;
}

// The entry must have a text "id", which is dereferenced unchecked and becomes the last part of
// the key.
void GroupEngineBed::seedMessage(const std::string& groupId, const ValueMap& entry) {
    store->seed("message|" + groupId + "|" + *entry.get("id").text(), toJsonText(Value(entry)));
}

// The key holds the packet id alone, so two groups seeded with the same packet id would share one
// row.
void GroupEngineBed::seedQueue(const std::string& groupId, const std::string& packetId, const std::string& kind) {
    store->seed("queue|" + packetId, toJsonText(Value(work(groupId, packetId, kind, true))));
}

}  // namespace ulvox::test
