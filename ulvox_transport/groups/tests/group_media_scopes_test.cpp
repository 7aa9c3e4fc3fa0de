// The engine's group media scopes: the media check as a table of one failing
// step per row, the size rule per link, live and committed copies that
// differ, every captured value turning a scope stale, the author's
// attachment statuses under acknowledgements and stops, local stops, and the
// retirement of a peer's media and of a post's bytes.
#include "ulvox_transport/groups/group_media_scopes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/group_errors.h"
#include "ulvox_protocol/groups/group_media_ack.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/groups/testing/group_engine_bed.h"
#include "ulvox_transport/groups/tests/group_media_fixture.h"

namespace ulvox::group_media_scope_cases {
namespace {

using test::expectError;
using test::GroupEngineBed;
using test::runTask;

using namespace group_media_fixture;
// The cases run as Alice's device. The post small is her own, with Bob and Carol as recipients;
// bobs is a post of Bob's that Alice and Carol receive. Who counts as author or recipient in a
// header therefore depends on which of the two posts it names.
class GroupMediaScopesTest : public GroupMediaEngineTest {};

// Rows starting with mediaSendScope ask whether this device may send, rows with mediaScope whether
// it may accept an incoming parcel, and the relay rows whether it may pass on a parcel between two
// others. The direction matters: Bob may acknowledge Alice's post, but his block for that same
// post is refused, since blocks flow from the author to the members.
TEST_F(GroupMediaScopesTest, TheMediaCheckRefusesEachBrokenStep) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const PeerProfile carolPeer = carolProfile();
    // Bob's delivery of this post has already failed. A block to him is refused, yet a stop still
    // gets a scope, so a recipient can be told to stop after the failure.
    const std::string failed = ownPost("FailedOwnFailedOwnFailed");
    const struct {
        const char* name;
        // A closure rather than a ready value, because some rows change the bed first. It has to
        // run inside the loop, between saving and restoring those settings.
        std::function<bool()> granted;
        bool expected;
    } cases[] = {
        {"own block to a member", [&] { return engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false).has_value(); }, true},
        {"own query", [&] { return engine->mediaSendScope(header("alice", "bob", small, "query"), bob, false).has_value(); }, true},
        {"member's ack to the author", [&] { return engine->mediaScope(parcel(header("bob", "alice", small, "ack")), bob, false).has_value(); }, true},
        {"member's block to the author", [&] { return engine->mediaScope(parcel(header("bob", "alice", small, "block")), bob, false).has_value(); }, false},
        {"author's ack to a member", [&] { return engine->mediaScope(parcel(header("bob", "alice", bobs, "ack")), bob, false).has_value(); }, false},
        {"author's block to this member", [&] { return engine->mediaScope(parcel(header("bob", "alice", bobs, "block")), bob, false).has_value(); }, true},
        {"inventory from the author", [&] { return engine->mediaScope(parcel(header("bob", "alice", bobs, "inventory")), bob, false).has_value(); }, false},
        {"between two members, neither the author", [&] { return engine->mediaSendScope(header("alice", "carol", bobs, "block"), carolPeer, false).has_value(); }, false},
        {"addressed to somebody else", [&] { return engine->mediaScope(parcel(header("bob", "carol", small, "ack")), bob, false).has_value(); }, false},
        {"sent as somebody else", [&] { return engine->mediaSendScope(header("bob", "carol", bobs, "block"), carolPeer, false).has_value(); }, false},
        {"peer is the local member", [&] { return engine->mediaSendScope(header("alice", "bob", small, "block"), GroupEngineBed::aliceProfile(), false).has_value(); }, false},
        {"peer with other keys", [&] {
             // The profile keeps Bob's name and takes Carol's keys, so a matching name alone is
             // not enough to get a scope.
             PeerProfile other = bob;
             other.identity = carol().publicKeys();
             return engine->mediaSendScope(header("alice", "bob", small, "block"), other, false).has_value();
         }, false},
        {"peer not reachable", [&] {
             // Only Carol is left among the contacts, while Bob's profile and the header stay
             // valid. The refusal therefore comes from the contact list alone.
             bed.contacts = {carolPeer};
             return engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false).has_value();
         }, false},
        {"peer blocked", [&] {
             bed.blocked = {"bob"};
             return engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false).has_value();
         }, false},
        {"other epoch", [&] { return engine->mediaSendScope(header("alice", "bob", small, "block", 2), bob, false).has_value(); }, false},
        {"group not permitted", [&] {
             // The permission covers the whole group, so the same header and peer that pass in the
             // first row fail here.
             bed.permitted = false;
             return engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false).has_value();
         }, false},
        {"unknown post", [&] { return engine->mediaSendScope(header("alice", "bob", ownPost("NoSuchPostNoSuchPostNoSu"), "block"), bob, false).has_value(); }, false},
        {"post expired", [&] {
             // The clock stands exactly at kExpires, not past it, so the expiry moment itself
             // already counts as expired.
             bed.nowMs = kExpires;
             return engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false).has_value();
         }, false},
        {"recipient failed", [&] { return engine->mediaSendScope(header("alice", "bob", failed, "block"), bob, false).has_value(); }, false},
        {"a stop to a failed recipient", [&] { return engine->mediaSendScope(header("alice", "bob", failed, "stop"), bob, false).has_value(); }, true},
        {"unknown kind", [&] {
             // The header constructor takes this kind without throwing, otherwise the row would
             // end the test with an exception. The refusal has to come from mediaSendScope.
             const GroupMediaHeader poke(GroupMediaHeader::Fields{1, kGroup, 1, "alice", "bob", small, "poke", std::nullopt, std::nullopt, 0});
             return engine->mediaSendScope(poke, bob, false).has_value();
         }, false},
        {"relay to the peer itself", [&] { return engine->mediaRelayScope(parcel(header("bob", "carol", bobs, "block")), bob, bob, false, false).has_value(); }, false},
        {"relay of the author's block", [&] { return engine->mediaRelayScope(parcel(header("bob", "carol", bobs, "block")), bob, carolPeer, false, false).has_value(); }, true},
        {"relay of a block to a blocked next hop", [&] {
             // The sender Bob stays unblocked, and only the next hop is blocked. A relay needs
             // both neighbours to be acceptable, not just the one the parcel came from.
             bed.blocked = {"carol"};
             return engine->mediaRelayScope(parcel(header("bob", "carol", bobs, "block")), bob, carolPeer, false, false).has_value();
         }, false},
        {"carrying a stop without a next hop", [&] { return engine->mediaStopCarryScope(parcel(header("bob", "carol", bobs, "stop")), bob).has_value(); }, true},
        {"carrying a block without a next hop", [&] { return engine->mediaStopCarryScope(parcel(header("bob", "carol", bobs, "block")), bob).has_value(); }, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The tuple holds copies of the four bed settings that rows may change. A new row that
        // changes another setting must add it both here and in the restore below, or its change
        // leaks into the rows after it.
        const auto saved = std::tuple{bed.contacts, bed.blocked, bed.permitted, bed.nowMs};
        // EXPECT rather than ASSERT, so a wrong row still reaches the restore and the rows after
        // it run under the usual settings.
        EXPECT_EQ(entry.granted(), entry.expected);
        std::tie(bed.contacts, bed.blocked, bed.permitted, bed.nowMs) = saved;
    }
}

// The limit is inclusive: 262144 bytes pass over the mesh and 262145 do not. It applies to the
// size of the post's attachment and only to blocks, so a query or completion for the larger post
// still passes.
TEST_F(GroupMediaScopesTest, TheSizeRuleKeepsLargeBlocksOffTheMesh) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const PeerProfile carolPeer = carolProfile();
    const std::string limit = ownPost("OwnLimitOwnLimitOwnLimit");
    const std::string large = ownPost("OwnLargeOwnLargeOwnLarge");
    const std::string bobsLarge = bobPost("BobLargeBobLargeBobLarge");
    const struct {
        const char* name;
        std::string post;
        const char* kind;
        // Says whether the link to the peer is a fast one. With true the 262145-byte block is
        // granted, with false it is refused, all else being equal.
        bool highBandwidth;
        bool expected;
    } sends[] = {
        {"262144 bytes over the mesh", limit, "block", false, true},
        {"262145 bytes over the mesh", large, "block", false, false},
        {"262145 bytes over a fast lane or direct session", large, "block", true, true},
        {"a query of 262145 bytes over the mesh", large, "query", false, true},
        {"a completion of 262145 bytes over the mesh", large, "complete", false, true},
    };
    for (const auto& entry : sends) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(engine->mediaSendScope(header("alice", "bob", entry.post, entry.kind), bob, entry.highBandwidth)
                      .has_value(),
                  entry.expected);
    }
    // Bob's large block for Carol crosses two links when this device relays it, and each link has
    // its own flag. One fast link is not enough, whichever side it is on; only the call with both
    // flags true gets a scope.
    const GroupMediaParcel block = parcel(header("bob", "carol", bobsLarge, "block"));
    EXPECT_FALSE(engine->mediaRelayScope(block, bob, carolPeer, true, false));
    EXPECT_FALSE(engine->mediaRelayScope(block, bob, carolPeer, false, true));
    EXPECT_TRUE(engine->mediaRelayScope(block, bob, carolPeer, true, true));
}

// Inside a running change the live group is already edited while the committed one is not. No
// scope may be given in that window, because the edit can still be rolled back, as happens here
// for each row.
TEST_F(GroupMediaScopesTest, CopiesThatDifferGiveNoScopeAndStaleAnEarlierOne) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const struct {
        const char* name;
        // Receives the live group inside the change, so whatever it edits differs from the
        // committed copy until the change ends.
        std::function<void(PrivateGroup&)> edit;
    } edits[] = {
        {"next epoch", [](PrivateGroup& group) {
             // The live manifest moves to epoch 2 while the committed copy and the header stay at
             // their own epoch, so the live and committed copies no longer agree about the group
             // itself.
             group.takeManifest(GroupEngineBed::group(kGroup, [](ValueMap& m) { m.set("epoch", Value(std::int64_t{2})); }));
         }},
        {"other attachment", [this](PrivateGroup& group) {
             // The loop walks a copy of the message list, so editMessage may alter group.messages
             // without disturbing the iteration.
             for (const auto& entry : std::vector<GroupEntryMap>(group.messages)) {
                 if (entry->get("id") == Value(small)) {
                     engine->state().editMessage(group, entry).set("attachment", Value(attachmentOf(999).toJson()));
                 }
             }
         }},
    };
    for (const auto& entry : edits) {
        SCOPED_TRACE(entry.name);
        const auto earlier = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false);
        ASSERT_TRUE(earlier);
        // Both flags start as true, so the checks below fail if the mutation never ran, instead of
        // passing by default.
        bool during = true;
        bool earlierDuring = true;
        // The mutation writes to locals of this test by reference, so it has to finish before the
        // row ends. The expectTaskError call runs it to its error before the flags are read.
        std::function<QCoro::Task<void>()> mutation = [&]() -> QCoro::Task<void> {
            entry.edit(*engine->state().editGroup(kGroup));
            during = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false).has_value();
            earlierDuring = earlier->isCurrent();
            // The throw makes the change roll back, and the text "undo" shows that the change
            // ended for this reason and not through an earlier error.
            throw StateError("undo");
        };
        test::expectTaskError<StateError>(engine->change(std::move(mutation)), "undo");
        EXPECT_FALSE(during);
        // The scope taken before the edit is stale only while the copies differ. It does not stay
        // stale: isCurrent looks at the present state on each call, which is why the same scope is
        // valid again after the rollback.
        EXPECT_FALSE(earlierDuring);
        // Rolled back, the copies agree again.
        EXPECT_TRUE(earlier->isCurrent());
    }
}

// Every row takes its scopes first and makes exactly one change afterwards, so a stale scope can
// be traced to that single value.
TEST_F(GroupMediaScopesTest, EachCapturedValueChangedStalesTheScope) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const PeerProfile carolPeer = carolProfile();
    const struct {
        const char* name;
        // Runs after both scopes have been taken; a change made earlier would simply be captured
        // by them and prove nothing.
        std::function<void()> change;
    } changes[] = {
        {"local contact revision", [&] { ++bed.revisions["alice"]; }},
        {"peer contact revision", [&] { ++bed.revisions["bob"]; }},
        {"next hop contact revision", [&] { ++bed.revisions["carol"]; }},
        {"policy generation", [&] { ++bed.policyGeneration; }},
        {"local keys", [&] { bed.local.identity = carol().publicKeys(); }},
        {"blocked next hop", [&] { bed.blocked = {"carol"}; }},
        {"attachment text", [&] {
             // Only the stored attachment description changes, from outside any open scope. The
             // scope must notice that the post no longer carries the attachment it was granted
             // for.
             editPost(bobs, [](ValueMap& p) { p.set("attachment", Value(attachmentOf(1001).toJson())); });
         }},
        {"post stopped", [&] { editPost(bobs, [](ValueMap& p) { p.set("attachmentStopped", Value(true)); }); }},
        {"bytes of the post retired", [&] { engine->retireMediaBytes(kGroup, bobs); }},
    };
    for (const auto& entry : changes) {
        SCOPED_TRACE(entry.name);
        // A fresh engine over the untouched store for every row.
        runTask(engine->close());
        bed = GroupEngineBed();
        // The test framework calls SetUp once per test, not once per row, so it is called by hand
        // to build an engine on the new bed. The old engine is closed before its bed is replaced.
        SetUp();
        // Both scopes concern Bob's post, but one passes its block on to Carol and the other
        // receives a block for Alice. One change can thus be checked against a relay and a
        // reception together.
        const auto relay = engine->mediaRelayScope(parcel(header("bob", "carol", bobs, "block")), bob, carolPeer,
                                                   false, false);
        const auto block = engine->mediaScope(parcel(header("bob", "alice", bobs, "block")), bob, false);
        ASSERT_TRUE(relay);
        ASSERT_TRUE(block);
        entry.change();
        // This is the expected answer for the relay: true in the row that retires the bytes, false
        // in the others. The conversion to std::string makes the comparison go by text and not by
        // pointer.
        const bool relayIsBytes = std::string(entry.name) == "bytes of the post retired";
        // A relay carries bytes it cannot read: retiring them leaves it be.
        EXPECT_EQ(relay->isCurrent(), relayIsBytes);
        // Carol takes no part in Bob's block to Alice, so the two rows about the next hop claim
        // nothing about that scope.
        if (std::string(entry.name) != "next hop contact revision" && std::string(entry.name) != "blocked next hop") {
            EXPECT_FALSE(block->isCurrent());
        }
    }
}

// Retirement works by kind. Alice's block and completion deliver the attachment and end with its
// bytes, while acknowledgements and stops must still get through so that the exchange can be
// settled.
TEST_F(GroupMediaScopesTest, RetiringBytesEndsBlocksButNotAcknowledgements) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const auto block = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false);
    const auto complete = engine->mediaSendScope(header("alice", "bob", small, "complete"), bob, false);
    const auto query = engine->mediaSendScope(header("alice", "bob", small, "query"), bob, false);
    const auto ack = engine->mediaScope(parcel(header("bob", "alice", small, "ack")), bob, false);
    const auto stop = engine->mediaScope(parcel(header("bob", "alice", small, "stop")), bob, false);
    ASSERT_TRUE(block && complete && query && ack && stop);
    engine->retireMediaBytes(kGroup, small);
    EXPECT_FALSE(block->isCurrent());
    EXPECT_FALSE(complete->isCurrent());
    // A query of an attachment without a voice-clip offer carries no bytes.
    EXPECT_TRUE(query->isCurrent());
    EXPECT_TRUE(ack->isCurrent());
    EXPECT_TRUE(stop->isCurrent());
    // Sealing checks the scope again, so code that kept it across the retirement gets an error
    // instead of a parcel with retired bytes.
    expectError<StateError>([&] { block->seal(Bytes{1}); }, "Group media transmission retired");
    EXPECT_NO_THROW(query->seal(Bytes{0x81, 0x01}));
    // Once more for the same post: a scope taken after the first retirement holds until the next.
    const auto again = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false);
    // The new scope captures the generation left by the retirement, so it is current although the
    // earlier block scope for the same header is not.
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->isCurrent());
    // One retirement gives generation 1. Taking scopes before and after it leaves the number
    // alone.
    EXPECT_EQ(engine->mediaScopes().mediaAttachmentGeneration(kGroup, small), 1);
}

TEST_F(GroupMediaScopesTest, ScopesSealOpenAndRelay) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const PeerProfile carolPeer = carolProfile();
    const auto send = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false);
    ASSERT_TRUE(send);
    // The scope supplies the keys and the header, and the caller only the payload. Opening the
    // result as Bob, with Alice as the expected sender, gives back the same two bytes.
    const GroupMediaParcel sealed = send->seal(Bytes{7, 7});
    EXPECT_EQ(sealed.open(GroupEngineBed::aliceProfile(), [] { return true; }, GroupEngineBed::bob(), bob), (Bytes{7, 7}));
    // Alice wrote this post, so her block moves away from the author, toward Bob.
    EXPECT_FALSE(send->towardAuthor());
    EXPECT_EQ(send->author(), "alice");

    const auto incoming = engine->mediaScope(parcel(header("bob", "alice", bobs, "block"), Bytes{3}), bob, false);
    ASSERT_TRUE(incoming);
    // No keys are passed here: the scope opens the parcel it was made for on behalf of the local
    // member.
    EXPECT_EQ(incoming->open(), (Bytes{3}));

    const GroupMediaParcel forwarded = parcel(header("bob", "carol", bobs, "block"), Bytes{4});
    const auto relay = engine->mediaRelayScope(forwarded, bob, carolPeer, false, false);
    ASSERT_TRUE(relay);
    // The relay hands on the received parcel byte for byte. This device is neither its sender nor
    // its recipient, so it does not seal it anew.
    EXPECT_EQ(relay->authenticatedBytes(), Bytes(forwarded.bytes().begin(), forwarded.bytes().end()));
    // A changed contact revision of the next hop ends the relay, and reading the bytes repeats
    // that check, so nothing is forwarded on the strength of the earlier grant.
    ++bed.revisions["carol"];
    expectError<StateError>([&] { relay->authenticatedBytes(); }, "Group media relay retired");
}

// One acknowledgement applied to Bob's status: the status before, the state he reports and the
// status after.
struct ReceiptCase {
    const char* name;
    const char* before;
    GroupMediaAckState state;
    const char* after;
    // What applyMediaReceipt returns. It is false when the status stays as it was, as for a
    // delivered that arrives after read.
    bool changed;
};

// The order is pending, delivered, read. A receipt may skip a step, so read takes pending straight
// to read, but a late or repeated one changes nothing. A stored receipt leaves the status at
// pending.
TEST_F(GroupMediaScopesTest, AcknowledgementsMoveTheStatusOnlyForward) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const ReceiptCase cases[] = {
        {"stored", "pending", GroupMediaAckState::stored, "pending", false},
        {"delivered", "pending", GroupMediaAckState::delivered, "delivered", true},
        {"read at once", "pending", GroupMediaAckState::read, "read", true},
        {"read after delivered", "delivered", GroupMediaAckState::read, "read", true},
        {"delivered after read", "read", GroupMediaAckState::delivered, "read", false},
        {"delivered twice", "delivered", GroupMediaAckState::delivered, "delivered", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Only Bob's entry is set, on a copy of the status map, so the other recipients keep
        // theirs. This puts the status back to the row's starting point, whatever the row before
        // left.
        editPost(small, [&](ValueMap& p) {
            ValueMap statuses = p.get("attachmentStatus").asMap();
            statuses.set("bob", Value(entry.before));
            p.set("attachmentStatus", Value(std::move(statuses)));
        });
        const auto send = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false);
        ASSERT_TRUE(send);
        // Each row seals its own request, because the receipt has to name the id of the request it
        // answers.
        const GroupMediaParcel request = send->seal(Bytes{1});
        GroupMediaHeader::Fields fields = header("bob", "alice", small, "ack").fields();
        fields.acknowledged = request.id();
        const auto ack = engine->mediaScope(parcel(GroupMediaHeader(fields), GroupMediaAck(entry.state).encode()), bob,
                                            false);
        ASSERT_TRUE(ack);
        EXPECT_EQ(runTask(engine->applyMediaReceipt(*ack, [] { return true; }, request)), entry.changed);
        EXPECT_EQ(statusOf(small, "bob"), entry.after);
    }
}

TEST_F(GroupMediaScopesTest, ReceiptsMustAnswerTheDevicesOwnRequest) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const GroupMediaParcel request = engine->mediaSendScope(header("alice", "bob", small, "block"), bob, false)->seal(Bytes{1});
    // Builds a receipt that correctly answers the request and lets the caller spoil one field. The
    // altered header still gets its scope, so the refusals below come from applyMediaReceipt
    // comparing the receipt with the request.
    const auto ackFor = [&](const std::function<void(GroupMediaHeader::Fields&)>& change) {
        GroupMediaHeader::Fields fields = header("bob", "alice", small, "ack").fields();
        fields.acknowledged = request.id();
        change(fields);
        return *engine->mediaScope(parcel(GroupMediaHeader(fields), GroupMediaAck(GroupMediaAckState::read).encode()),
                                   bob, false);
    };
    test::expectTaskError<FormatError>(
        engine->applyMediaReceipt(ackFor([](auto& f) { f.acknowledged = std::string(64, '0'); }), [] { return true; }, request),
        "Unbound group byte receipt");
    // The id is right here and only the route revision differs, so a receipt is bound to the route
    // of the request as well as to its id.
    test::expectTaskError<FormatError>(
        engine->applyMediaReceipt(ackFor([](auto& f) { f.routeRevision = 2; }), [] { return true; }, request),
        "Unbound group byte receipt");
    // The request must be this device's own, signed by it: here Carol's
    // keys signed it under Alice's name.
    PeerProfile impostor = GroupEngineBed::aliceProfile();
    impostor.identity = carol().publicKeys();
    // Route and revision come from a regular header, so the foreign parcel differs from a real
    // request in its keys and not in its route.
    const GroupMediaHeader::Fields asked = header("alice", "bob", small, "block").fields();
    const GroupMediaParcel foreign = GroupMediaParcel::seal(
        impostor, bob, carol(), GroupMediaSealFields{kGroup, 1, small, "block", std::nullopt, asked.route, asked.routeRevision},
        Bytes{1});
    // The receipt names the foreign parcel's own id, so it passes the binding check that stopped
    // the two cases above. The different error text shows that the request itself was refused.
    test::expectTaskError<FormatError>(
        engine->applyMediaReceipt(ackFor([&](auto& f) { f.acknowledged = foreign.id(); }), [] { return true; }, foreign),
        "Invalid saved group media request");
    // Nothing in this receipt is altered. The callback returning false is enough to cancel it.
    test::expectTaskError<GroupAdmissionCancelled>(
        engine->applyMediaReceipt(ackFor([](auto&) {}), [] { return false; }, request), "GroupAdmissionCancelled");
    // None of the refused receipts reported anything less than read, so a pending status shows
    // that not one of them was applied.
    EXPECT_EQ(statusOf(small, "bob"), "pending");
}

TEST_F(GroupMediaScopesTest, StopsFailOnlyPendingDeliveries) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const Bytes stopPayload{0x81, 0x01};
    // The two recipients start from different statuses, so the same kind of stop can be seen to
    // act on one and not on the other.
    editPost(small, [](ValueMap& p) {
        p.set("attachmentStatus", Value(ValueMap{{"bob", "delivered"}, {"carol", "pending"}}));
    });
    const auto fromBob = engine->mediaScope(parcel(header("bob", "alice", small, "stop"), stopPayload), bob, false);
    ASSERT_TRUE(fromBob);
    runTask(engine->applyMediaStop(*fromBob, [] { return true; }));
    // Bob already has the attachment, so his stop is accepted without an error but does not turn a
    // finished delivery into a failed one.
    EXPECT_EQ(statusOf(small, "bob"), "delivered");

    const auto fromCarol = engine->mediaScope(parcel(header("carol", "alice", small, "stop"), stopPayload),
                                              carolProfile(), false);
    ASSERT_TRUE(fromCarol);
    runTask(engine->applyMediaStop(*fromCarol, [] { return true; }));
    // Carol's delivery was still pending, so her stop ends it as failed.
    EXPECT_EQ(statusOf(small, "carol"), "failed");

    // The scope is granted from the header, before the payload is judged. The wrong payload only
    // comes to light when the stop is applied.
    const auto bad = engine->mediaScope(parcel(header("bob", "alice", small, "stop"), Bytes{0x80}), bob, false);
    test::expectTaskError<FormatError>(engine->applyMediaStop(*bad, [] { return true; }), "Invalid group media stop");
    // An acknowledgement gets a valid scope too, so applyMediaStop has to check the kind itself.
    // It reports this with another text than a stop with a bad payload.
    const auto ack = engine->mediaScope(parcel(header("bob", "alice", small, "ack")), bob, false);
    test::expectTaskError<FormatError>(engine->applyMediaStop(*ack, [] { return true; }), "Unbound group media stop");
}

TEST_F(GroupMediaScopesTest, ALocalStopFailsTheRecipientAndMarksThePost) {
    // No peer profile is needed for a local stop, only the header, so a delivery can be cancelled
    // without a link to the recipient.
    const auto stop = engine->mediaStopScope(header("alice", "bob", small, "stop"));
    ASSERT_TRUE(stop);
    runTask(engine->cancelMediaRecipient(*stop));
    EXPECT_EQ(statusOf(small, "bob"), "failed");
    // The stop names Bob alone, so Carol's delivery goes on, although the mark checked next is set
    // on the post as a whole.
    EXPECT_EQ(statusOf(small, "carol"), "pending");
    EXPECT_TRUE(post(small).get("attachmentStopRequested").isTrue());
    // The local scope is limited to stops that this device sends. A block is refused for its kind,
    // and a stop from Bob because Alice is not its sender.
    EXPECT_FALSE(engine->mediaStopScope(header("alice", "bob", small, "block")));
    EXPECT_FALSE(engine->mediaStopScope(header("bob", "alice", small, "stop")));
    // A stop toward the author is this device's reception, not its delivery.
    const auto toward = engine->mediaStopScope(header("alice", "bob", bobs, "stop"));
    ASSERT_TRUE(toward);
    EXPECT_TRUE(toward->towardAuthor());
    // Bob's post has no recipient status for Alice's device to fail, so the cancel is refused even
    // though the scope itself is valid.
    test::expectTaskError<FormatError>(engine->cancelMediaRecipient(*toward), "Invalid local group file stop");
}

TEST_F(GroupMediaScopesTest, RetiringAPeerRunsOnceAndEndsItsMedia) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    const auto earlier = engine->mediaScope(parcel(header("bob", "alice", small, "ack")), bob, false);
    ASSERT_TRUE(earlier);
    const SharedResult<void> first = engine->mediaScopes().retireMediaForPeer("bob");
    // The second call comes while the first retirement is still running. It joins that run and
    // returns the same result instead of starting another.
    const SharedResult<void> second = engine->mediaScopes().retireMediaForPeer("bob");
    EXPECT_TRUE(first.sameAs(second));
    // The generation has already moved, and only once for the two calls, before the result is
    // awaited. Scopes for Bob go stale at once and do not wait for the store.
    EXPECT_EQ(engine->mediaScopes().mediaPeerGeneration("bob"), 1);
    EXPECT_FALSE(earlier->isCurrent());
    // New scopes are refused too while the retirement is under way, so no media of Bob's can slip
    // in between the first step and the commit.
    EXPECT_FALSE(engine->mediaScope(parcel(header("bob", "alice", small, "ack")), bob, false));
    runTask(test::awaitResult(first));
    // Bob leaves the set once the retirement has been committed. From then on the stored statuses
    // and stop marks keep his old media out, not the set.
    EXPECT_TRUE(engine->mediaScopes().retiredMediaPeers().empty());
    EXPECT_EQ(statusOf(small, "bob"), "failed");
    EXPECT_EQ(statusOf(small, "carol"), "pending");
    EXPECT_TRUE(post(bobs).get("attachmentStopped").isTrue());
    // Stopped, Bob's post admits no media from now on.
    EXPECT_FALSE(engine->mediaScope(parcel(header("bob", "alice", bobs, "block")), bob, false));
    EXPECT_TRUE(engine->mediaScope(parcel(header("carol", "alice", small, "ack")), carolProfile(), false));
}

TEST_F(GroupMediaScopesTest, AFailedRetirementLeavesThePeerRefused) {
    const PeerProfile bob = GroupEngineBed::bobProfile();
    // The commit fails, so the retirement cannot be recorded. Bob must then stay in the retired
    // set, because the stored post still shows his delivery as pending and would otherwise admit
    // his media again.
    bed.store->commitFailure = "disk full";
    test::expectTaskError<StateError>(engine->retireMediaForPeer("bob"), "disk full");
    EXPECT_TRUE(engine->mediaScopes().retiredMediaPeers().contains("bob"));
    EXPECT_FALSE(engine->mediaScope(parcel(header("bob", "alice", small, "ack")), bob, false));
    EXPECT_EQ(statusOf(small, "bob"), "pending");
    bed.store->commitFailure.reset();
    // A failed run is not reused: this call starts a new one, which succeeds and clears the set.
    runTask(engine->retireMediaForPeer("bob"));
    EXPECT_TRUE(engine->mediaScopes().retiredMediaPeers().empty());
    // The failed run and the successful one each raise the generation, which gives 2. A scope
    // taken before either of them cannot become current again.
    EXPECT_EQ(engine->mediaScopes().mediaPeerGeneration("bob"), 2);
}

TEST_F(GroupMediaScopesTest, ProtectedDeliveriesGoOnlyWhileAccessIsRestricted) {
    // Without restricted access the call must not write at all, so the commit count is compared
    // and not just the statuses.
    const std::size_t commits = bed.store->commits();
    runTask(engine->retireProtectedDeliveries());
    EXPECT_EQ(bed.store->commits(), commits);
    bed.restricted = true;
    bed.authorized = {"carol"};
    runTask(engine->retireProtectedDeliveries());
    // Bob is no authorized contact: his pending deliveries were purged.
    EXPECT_EQ(statusOf(small, "bob"), "failed");
}

}  // namespace
}  // namespace ulvox::group_media_scope_cases
