// Frame ingress on one router: the admission checks in their order, the
// silent drops, the talkie floor and unknown-kind branches, what a frame
// that passes leaves in the tables, and how long a relayed frame is held
// against the receipt that answers it.
#include "ulvox_transport/mesh/mesh_ingress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_protocol/voice/talkie_floor_signal.h"
#include "ulvox_transport/mesh/mesh_frame_tables.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_room_frames.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/tests/mesh_router_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Feeds signed frames to one started router over the link "lan:in" and reads what each one left
// behind: entries in the seen, expiry, queue and route tables, deliveries to the owner's
// callbacks, and writes on "lan:out". A frame is signed first and then given its outer fields,
// receive() encodes it and runs the router while completing the pending writes, and
// forwardedKinds() hands over what went out since it was last asked. The callbacks fill `floor`
// and `rooms`. Within one test the router, its clock and its tables carry over from frame to
// frame, so a frame meant as new needs an id of its own.
QCoro::Task<void> ingressNothing() { co_return; }

class MeshIngressTest : public MeshRouterTest {
protected:
    void SetUp() override {
        MeshRouterTest::SetUp();
        // The build comes before start() and addLink(), since it replaces the router: links added
        // earlier would belong to the one thrown away.
        build();
        run(router->start());
        // "lan:in" is attached with the peer's id as its neighbour, "lan:out" without any. This is
        // what lets a presence signed by `peer` with hops 0 speak for the link in the tests
        // further down.
        run(router->addLink("lan:in", in.writers(), meshTestLinkOf(peer->id())));
        run(router->addLink("lan:out", out.writers()));
    }
    void build() {
        MeshRouterTest::build();
        // Rebuilt with a floor receiver.
        MeshRouterStores stores;
        stores.queue = queueStore;
        MeshRouterCallbacks callbacks;
        // The callbacks read the fixture's members when they are called, not when they are set, so
        // a test may still change the clock shift, the aliases or the limited owner after the
        // router is built.
        callbacks.now = [this] { return clock.now() + clockShift; };
        // Finds one of our own aliases by id; null means the id is none of them.
        callbacks.aliasRecipient = [this](const std::string& id) -> std::shared_ptr<const MeshIdentity> {
            for (const auto& alias : aliases) {
                if (alias->id() == id) return alias;
            }
            return nullptr;
        };
        callbacks.currentLimitedOwner = [this] { return limitedOwner; };
        callbacks.onTalkieFloor = [this](const PeerProfile& profile, const TalkieFloorSignal& signal) {
            floor.emplace_back(profile.id, signal);
        };
        // Keeps the kind and the packet only and returns a task that is already done, so handing a
        // room packet over never holds up receive().
        callbacks.onPrivateRoom = [this](PrivateRoomMeshKind kind, Bytes packet, ProtocolTime, MeshCurrency) {
            rooms.emplace_back(kind, std::move(packet));
            return ingressNothing();
        };
        router = std::make_unique<MeshRouter>(self, stores, std::move(callbacks), timers);
    }

    // A frame of `signer` as it arrives: hops 0 and its whole lifetime left.
    ValueMap frame(const MeshIdentity& signer, const std::string& kind, const std::string& id,
                   std::int64_t lifetimeMs = 60000, ValueMap extra = {}) {
        // `extra` goes into the signed body. remainingMs is set on the outer map after signing, as
        // a test may do with hops and hopLimit, and the signature stays valid.
        auto made = meshTestFrame(signer, kind, id, lifetimeMs, std::move(extra));
        made.map.set("remainingMs", lifetimeMs);
        return made.map;
    }
    // Hands the frame in and writes whatever it floods, noting the kinds.
    void receive(const ValueMap& map, const std::string& linkId = "lan:in") {
        // The task is started but not awaited here: it may wait for writes that end only when
        // noteWrites() completes them, and waiting for it at once could then last forever. Each
        // round lets the router work, then completes what it wrote.
        const auto handled = SharedResult<void>::fromTask(router->receive(linkId, MeshWire::encode(map)));
        for (int round = 0; round < 100; ++round) {
            settle();
            noteWrites();
            if (handled.isFinished()) break;
        }
        // After 100 rounds a call that is still pending fails the test instead of hanging it.
        // Awaiting the finished result then brings out any error the router raised, so a frame
        // counts as silently dropped only if receive() ended normally.
        ASSERT_TRUE(handled.isFinished());
        run(awaitResult(handled));
    }
    void noteWrites() {
        for (auto& write : *out.writes) {
            // `writes` keeps its finished entries, so without this check every kind would be noted
            // again on each pass.
            if (write.done.isFinished()) continue;
            forwarded.push_back(MeshWire::body(MeshWire::decode(write.bytes)).get("kind").asText());
            write.done.complete();
        }
        // Writes back over "lan:in" are completed but not noted: `forwarded` speaks of "lan:out"
        // alone.
        in.completeAll();
    }
    bool seen(const MeshIdentity& signer, const std::string& id) {
        // Frames are told apart by signer and id together, so two signers may use the same id.
        return router->frames().seen().contains(MeshFrameKey{signer.id(), id});
    }
    std::vector<std::string> forwardedKinds() {
        settle();
        noteWrites();
        // Hands the noted kinds over and leaves the list empty, so each call reports only what was
        // forwarded since the one before.
        return std::exchange(forwarded, {});
    }

    std::shared_ptr<const MeshIdentity> peer = meshTestIdentity(0x40);
    ManualMeshLink in;
    ManualMeshLink out;
    std::vector<std::pair<std::string, TalkieFloorSignal>> floor;
    std::vector<std::pair<PrivateRoomMeshKind, Bytes>> rooms;
    std::vector<std::string> forwarded;
};

// A padded frame of exactly `size` wire bytes.
ValueMap ingressSizedFrame(const MeshIdentity& signer, const std::string& id, std::size_t size) {
    // Starts with a guess and corrects the padding by the bytes missing. If 100 characters gave
    // 700 bytes, the next try for 23552 would use 100 + 23552 - 700 = 22952. It takes several
    // attempts because one more character of padding need not add exactly one byte on the wire.
    std::size_t pad = 100;
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto made = meshTestFrame(signer, "future", id, 60000, ValueMap{{"pad", std::string(pad, 'p')}});
        made.map.set("remainingMs", 60000);
        const auto encoded = MeshWire::encode(made.map).size();
        if (encoded == size) return made.map;
        pad = pad + size - encoded;
    }
    // A function that returns a value cannot use a fatal assertion, so the failure is recorded and
    // an empty map goes back.
    ADD_FAILURE() << "no frame of " << size << " bytes";
    return {};
}

TEST_F(MeshIngressTest, TheAdmissionChecksDropBadFramesSilently) {
    // `change` works on the outer map after signing, `extra` on the body before it. A row that
    // alters hops or remainingMs therefore still carries a valid signature and is judged by the
    // altered field alone.
    const auto with = [&](const std::string& id, std::function<void(ValueMap&)> change, ValueMap extra = {},
                          const std::string& kind = "future") {
        auto made = frame(*peer, kind, id, 60000, std::move(extra));
        change(made);
        return made;
    };
    // The peer's own profile under another id, signed by the peer: the signature is right, and
    // only the id disagrees with the signer.
    auto otherProfile = meshTestProfile(*peer);
    otherProfile.set("id", std::string(64, 'f'));
    // A genuine signature of the same peer, but over another body, so the row shows that a
    // signature counts only for the content it was made for.
    const auto forgedSignature = frame(*peer, "future", "other").get("signature");
    struct Case {
        const char* name;
        ValueMap frame;
        bool handled;
    };
    // The rows sit on both sides of a limit where there is one: 23552 bytes pass and 23553 do not;
    // six hops pass without a hop limit, while three hops under a limit of 3 are one too many;
    // 60001 ms remaining exceed a lifetime of 60000. Each row has an id of its own, so none is
    // taken for a copy of an earlier one.
    const std::vector<Case> cases{
        {"valid", with("valid", [](ValueMap&) {}), true},
        {"23552 bytes", ingressSizedFrame(*peer, "largest", 23552), true},
        {"23553 bytes", ingressSizedFrame(*peer, "too-large", 23553), false},
        {"hop limit absent is 7", with("six-hops", [](ValueMap& f) { f.set("hops", 6); }), true},
        {"hop limit 8", with("limit-8", [](ValueMap& f) { f.set("hopLimit", 8); }), false},
        {"hop limit 0", with("limit-0", [](ValueMap& f) { f.set("hopLimit", 0); }), false},
        {"hop limit text", with("limit-text", [](ValueMap& f) { f.set("hopLimit", "7"); }), false},
        {"hops negative", with("hops-negative", [](ValueMap& f) { f.set("hops", -1); }), false},
        {"hops at the limit", with("at-limit", [](ValueMap& f) {
             f.set("hops", 3);
             f.set("hopLimit", 3);
         }),
         false},
        {"remaining 0", with("remaining-0", [](ValueMap& f) { f.set("remainingMs", 0); }), false},
        {"remaining negative", with("remaining-negative", [](ValueMap& f) { f.set("remainingMs", -5); }), false},
        {"remaining above lifetime", with("remaining-long", [](ValueMap& f) { f.set("remainingMs", 60001); }), false},
        {"remaining absent", with("remaining-absent", [](ValueMap& f) { f.erase("remainingMs"); }), false},
        {"other signature", with("signature", [&](ValueMap& f) { f.set("signature", forgedSignature); }), false},
        {"profile of another id", with("profile-id", [](ValueMap&) {}, ValueMap{{"profile", otherProfile}}), false},
        {"direct with a hop", with("direct-hop", [](ValueMap& f) { f.set("hops", 1); },
                                   ValueMap{{"directOnly", true}, {"to", std::string(64, 'a')}}, "data"),
         false},
        {"live-only direct receipt", with("live-direct", [](ValueMap&) {},
                                          ValueMap{{"noStore", true}, {"directOnly", true}, {"ack", "x"}}, "receipt"),
         false},
        {"large on a slow link", with("large", [](ValueMap&) {}, ValueMap{{"large", true}}), true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The id is read back from the signed body, since the sized frames are not made by `with`.
        const auto id = *MeshWire::body(entry.frame).get("id").text();
        receive(entry.frame);
        EXPECT_EQ(seen(*peer, id), entry.handled);
        // A dropped frame must not leave an expiry entry either, or it would take up room in the
        // tables without ever having been accepted.
        if (!entry.handled) {
            EXPECT_FALSE(router->frames().expiry().contains(MeshFrameKey{peer->id(), id}));
        }
    }
}

TEST_F(MeshIngressTest, OwnFramesComingBackAreDropped) {
    const auto alias = meshTestIdentity(0x41);
    // The alias is added after the router was built; aliasRecipient searches the list on each call
    // and so finds it.
    aliases.push_back(alias);
    // Both frames are validly signed and would pass as a stranger's. They are dropped because the
    // signer is this device, under its main identity or an alias, and they are not marked as seen.
    for (const auto& signer : {self, alias}) {
        receive(frame(*signer, "future", "back"));
        EXPECT_FALSE(seen(*signer, "back"));
    }
    EXPECT_TRUE(forwardedKinds().empty());
}

TEST_F(MeshIngressTest, ALifetimeBeyondItsKindsLimitIsAnError) {
    struct Case {
        const char* kind;
        std::int64_t lifetimeMs;
        const char* message;
    };
    // Each lifetime is one millisecond above what its kind allows: 90 s for presence and leave, 60
    // s for a receipt, 30 s for a self-test and a day (86400000 ms) for data.
    const Case cases[] = {
        {"presence", 90001, "Invalid control lifetime"},
        {"leave", 90001, "Invalid control lifetime"},
        {"receipt", 60001, "Invalid control lifetime"},
        {"selfTest", 30001, "Invalid self-test lifetime"},
        {"data", 86400001, "Invalid mesh lifetime/version"},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.kind);
        auto made = frame(*peer, entry.kind, "life", entry.lifetimeMs);
        // One second remaining lies well within each lifetime, so the frame is not dropped for its
        // remaining time and the lifetime is all that is out of range.
        made.set("remainingMs", 1000);
        // Unlike the silent drops, this ends the call with an error, so the router is called
        // directly: receive() expects a normal end.
        expectTaskError<FormatError>(router->receive("lan:in", MeshWire::encode(made)), entry.message);
    }
}

// A relay holds a frame for someone else only until its addressee has
// answered, whichever of frame and receipt reaches the relay first: each
// frame it holds takes one of its sender's few relay places.
TEST_F(MeshIngressTest, ARelayedFrameEndsWithItsReceiptWhicheverArrivesFirst) {
    const auto addressee = meshTestIdentity(0x42);
    const auto stranger = meshTestIdentity(0x43);
    // The last order hands in the same receipt twice, first with 6 hops behind it and then with 1.
    enum class Order { frameFirst, receiptFirst, receiptFirstFromAnother, receiptFirstExpired, receiptTooFarThenCopy };
    struct Case {
        const char* name;
        Order order;
        // The frame is still held for relaying at the end.
        bool held;
        // The frame went on over the other link.
        bool relayed;
        // The receipt went back over the link the frame came in on.
        bool answered;
    };
    // Only a receipt by the addressee that is still alive and can travel on answers a frame that
    // comes later: the frame is then neither relayed nor held, and the receipt goes back to where
    // the frame came from. In the other rows that start with a receipt, the frame is relayed as if
    // none had come.
    const Case cases[] = {
        {"frame, then its receipt", Order::frameFirst, false, true, false},
        {"the receipt before the frame", Order::receiptFirst, false, false, true},
        {"a receipt by another than the addressee first", Order::receiptFirstFromAnother, true, true, false},
        {"a receipt that expired before the frame came", Order::receiptFirstExpired, true, true, false},
        {"a receipt too far to go on, then a nearer copy", Order::receiptTooFarThenCopy, false, true, false},
    };
    // The writes over a link since `from` of the kind acknowledging or being `id`.
    const auto written = [](const ManualMeshLink& link, std::size_t from, const std::string& kind,
                            const std::string& id) {
        std::size_t count = 0;
        // The links keep every write of the whole test, so counting starts at the index noted
        // before the step in question.
        for (std::size_t i = from; i < link.writes->size(); ++i) {
            const auto body = MeshWire::body(MeshWire::decode((*link.writes)[i].bytes));
            // A receipt has an id of its own and names the frame it answers in "ack"; other kinds
            // are matched by their own id.
            const auto& named = kind == "receipt" ? body.get("ack") : body.get("id");
            count += body.get("kind") == Value(kind) && named == Value(id) ? 1 : 0;
        }
        return count;
    };
    std::uint8_t seed = 0x50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An author of its own in each row: each holds its own relay places.
        const auto author = meshTestIdentity(seed++);
        // `seed` has already moved on here: the first row signs with 0x50 (80) and names its frame
        // "relayed-81". The ids still differ from row to row.
        const std::string id = "relayed-" + std::to_string(seed);
        auto data = frame(*author, "data", id, 90000, ValueMap{{"to", addressee->id()}});
        data.set("hops", 1);
        const auto& answering = c.order == Order::receiptFirstFromAnother ? stranger : addressee;
        auto receipt =
            frame(*answering, "receipt", "receipt-" + id, 60000, ValueMap{{"ack", id}, {"to", author->id()}});
        // With 6 hops behind it a receipt is still admitted, but the next hop would be the seventh
        // and reach the default limit of 7, so this relay cannot send it on to the author.
        receipt.set("hops", c.order == Order::receiptTooFarThenCopy ? 6 : 1);
        const std::size_t outFrom = out.writes->size();
        std::size_t inFrom = in.writes->size();
        if (c.order == Order::frameFirst) {
            receive(data);
            receive(receipt, "lan:out");
        } else {
            receive(receipt, "lan:out");
            if (c.order == Order::receiptFirstExpired) {
                // The receipt lives for 60 s, so 61 steps of one second outlast it. Going step by
                // step lets whatever falls due in between run and have its writes completed before
                // the clock moves again.
                for (int second = 0; second < 61; ++second) {
                    advance(1s);
                    settle();
                    noteWrites();
                }
            }
            // Taken anew, because the receipt may already have been passed on over "lan:in" by
            // itself. Only a receipt written there after the frame arrived counts as the answer to
            // it.
            inFrom = in.writes->size();
            receive(data);
            if (c.order == Order::receiptTooFarThenCopy) {
                // The copy keeps its id and signature and only has fewer hops. It must still be
                // heeded although the same receipt came before, or the frame would stay held.
                receipt.set("hops", 1);
                receive(receipt, "lan:out");
            }
        }
        settle();
        noteWrites();
        // The queue holds the frame under its author's id, not under that of the peer whose link
        // it came over.
        EXPECT_EQ(router->queue().contains(MeshFrameKey{author->id(), id}), c.held);
        EXPECT_EQ(written(out, outFrom, "data", id), c.relayed ? 1U : 0U);
        // When the frame came first, the receipt crosses "lan:in" as ordinary relaying on its way
        // to the author, so that row is left out of the count.
        EXPECT_EQ(c.order == Order::frameFirst ? 0U : written(in, inFrom, "receipt", id), c.answered ? 1U : 0U);
    }
}

TEST_F(MeshIngressTest, UnknownKindsAreForwardedEightTimesAMinutePerLink) {
    // The clock stands still during the ten frames, so they all fall within one minute: eight go
    // out and two do not.
    for (int n = 0; n < 10; ++n) receive(frame(*peer, "future", "unknown-" + std::to_string(n)));
    EXPECT_EQ(forwardedKinds().size(), 8u);
    // A repeated copy is a duplicate.
    receive(frame(*peer, "future", "unknown-0"));
    EXPECT_TRUE(forwardedKinds().empty());
    // Once the minute has passed, the link may forward unknown kinds again.
    advance(60s);
    settle();
    receive(frame(*peer, "future", "unknown-late"));
    EXPECT_EQ(forwardedKinds(), std::vector<std::string>{"future"});
}

TEST_F(MeshIngressTest, TalkieFloorSignalsReachTheOwnerAndTravelOn) {
    const std::string intent = "ABCDEFGHIJKLMNOPQRSTUVWX";
    // Forwarded floor frames go only to fast links whose neighbour announced fast voice.
    router->links().fastVoiceLinks()["lan:out"] = now();
    // With a reach of 1, a frame that arrives with hops 0 has used up its ordinary reach when it
    // is passed on; beyond that it travels only over fast-voice links, up to voiceFastReach.
    const ValueMap reach{{"reach", 1}, {"voiceFastReach", 7}};
    const auto floorFrame = [&](const std::string& id, Value payload) {
        // A copy, so that the payload of one frame does not end up in the next.
        ValueMap extra = reach;
        extra.set("payload", std::move(payload));
        return frame(*peer, "talkieFloor", id, 20000, extra);
    };
    receive(floorFrame("floor-1", Value(TalkieFloorSignal(intent, true).toJson())));
    ASSERT_EQ(floor.size(), 1u);
    EXPECT_EQ(floor.front().first, peer->id());
    EXPECT_EQ(floor.front().second, TalkieFloorSignal(intent, true));
    EXPECT_EQ(forwardedKinds(), std::vector<std::string>{"talkieFloor"});

    // A payload that is no signal still travels; a malformed signal does not.
    receive(floorFrame("floor-2", Value("not a signal")));
    EXPECT_EQ(forwardedKinds(), std::vector<std::string>{"talkieFloor"});
    auto malformed = TalkieFloorSignal(intent, true).toJson();
    malformed.set("state", "yes");
    // The payload has the shape of a signal but a state of the wrong type. That raises an error,
    // and the frame is not forwarded, as the empty list below shows.
    expectTaskError<FormatError>(router->receive("lan:in", MeshWire::encode(floorFrame("floor-3", Value(malformed)))),
                                 "Invalid speaking intent");
    settle();
    EXPECT_TRUE(forwardedKinds().empty());
    // Still the one signal of floor-1: neither the text payload nor the malformed signal reached
    // the owner.
    EXPECT_EQ(floor.size(), 1u);
    // A floor frame may live at most 20 seconds.
    ValueMap longLived = reach;
    longLived.set("payload", Value(TalkieFloorSignal(intent, false).toJson()));
    // One millisecond over the limit. receive() ends normally, so this lifetime is refused
    // silently, unlike those of the control kinds.
    receive(frame(*peer, "talkieFloor", "floor-4", 20001, longLived));
    EXPECT_EQ(floor.size(), 1u);
}

TEST_F(MeshIngressTest, APresenceTeachesThePeerAndTravelsOn) {
    // Ten addresses are announced and eight are kept, so a peer cannot make its entry grow without
    // bound.
    auto presence = frame(*peer, "presence", "hello", 90000,
                          ValueMap{{"addresses", Value::List{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}},
                                   {"supportsPackedInventory", true}});
    receive(presence);
    ASSERT_NE(router->routes().peers().find(peer->id()), nullptr);
    EXPECT_EQ(router->routes().peers().find(peer->id())->addresses.size(), 8u);
    EXPECT_TRUE(router->hasRoute(peer->id()));
    // The route is a direct one because the presence came with hops 0 and its signer is the peer
    // "lan:in" was attached with. For the same reason its packed inventory support is noted for
    // the link.
    EXPECT_EQ(router->directLinkIds(peer->id()), std::set<std::string>{"lan:in"});
    EXPECT_TRUE(router->links().packedInventoryLinks().contains("lan:in"));
    EXPECT_TRUE(router->links().greetedLinks().contains("lan:in"));
    // Forwarded presence is replayed to later links; here it went on to lan:out.
    EXPECT_EQ(*out.announcements, 1u);
}

TEST_F(MeshIngressTest, APresenceWithHopsZeroFromAnotherThanTheLinksPeerSpeaksNotForTheLink) {
    const auto relayed = meshTestIdentity(0x41);
    receive(frame(*relayed, "presence", "relayed", 90000, ValueMap{{"supportsPackedInventory", true}}));
    // The signer becomes reachable, but not as a neighbour. hops is not covered by the signature,
    // so 0 alone does not prove that the signer is at the other end; taking its capabilities for
    // the link's would send the real neighbour forms it never announced.
    EXPECT_TRUE(router->hasRoute(relayed->id()));
    EXPECT_TRUE(router->directLinkIds(relayed->id()).empty());
    EXPECT_FALSE(router->links().packedInventoryLinks().contains("lan:in"));
}

// A private-room frame as a room member's device signs it, changed by `change`.
ValueMap ingressRoomFrame(const MeshIdentity& signer, const std::function<void(ValueMap&)>& change) {
    // Exactly six keys in the body and three in the profile; the test below shows that one more of
    // either gets the frame dropped. The fresh token keeps a frame from passing for a copy of an
    // earlier one.
    ValueMap body{{"version", 4},
                  {"kind", "privateRoom"},
                  {"id", newToken()},
                  {"profile", ValueMap{{"id", signer.id()}, {"name", "Ulvoxen"}, {"identity", signer.publicKeys()}}},
                  {"data", base64Encode(Bytes{0xfb, 0xff, 0x01})},
                  {"lifetimeMs", 60000}};
    // The change comes before signing, so even a malformed body has a valid signature and is
    // refused for its shape alone.
    change(body);
    auto frame = MeshWire::sign(body, signer);
    frame.set("remainingMs", 1000);
    return frame;
}

TEST_F(MeshIngressTest, PrivateRoomFramesOfAnyOtherShapeAreDropped) {
    const auto profileWith = [&](const std::string& key, Value value) {
        return [key, value](ValueMap& body) {
            // Works on a copy of the profile and puts it back into the body; the key is replaced
            // if it exists and added if not.
            ValueMap profile = *body.get("profile").map();
            profile.set(key, value);
            body.set("profile", profile);
        };
    };
    const auto dataOf = [](std::string text) { return [text](ValueMap& body) { body.set("data", text); }; };
    struct Case {
        const char* name;
        std::function<void(ValueMap&)> change;
        std::size_t delivered;
    };
    // 16384 and 16385 bytes both encode to 21848 characters (5462 groups of four), so the text
    // length cannot tell them apart and the decoded size has to decide. Four more characters make
    // 21852, which no allowed packet needs. "-_8B" is the URL-safe spelling of the same three
    // bytes the valid row sends as "+/8B".
    const std::vector<Case> cases{
        {"valid", [](ValueMap&) {}, 3},
        {"largest packet", dataOf(base64Encode(Bytes(16384, 7))), 16384},
        {"a seventh key", [](ValueMap& body) { body.set("extra", 1); }, 0},
        {"no data", [](ValueMap& body) { body.erase("data"); }, 0},
        {"a fourth profile key", profileWith("gender", "unspecified"), 0},
        {"another name", profileWith("name", "peer"), 0},
        {"an id that is no token", [](ValueMap& body) { body.set("id", "short"); }, 0},
        {"data that is no text", [](ValueMap& body) { body.set("data", 3); }, 0},
        {"empty data", dataOf(""), 0},
        {"a packet one byte too large", dataOf(base64Encode(Bytes(16385, 7))), 0},
        {"data longer than any packet", dataOf(base64Encode(Bytes(16384, 7)) + "===="), 0},
        {"the URL-safe alphabet", dataOf("-_8B"), 0},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // `rooms` is emptied for each row so that its size speaks of this frame only.
        rooms.clear();
        const auto made = ingressRoomFrame(*peer, entry.change);
        const auto id = *MeshWire::body(made).get("id").text();
        receive(made);
        const bool accepted = entry.delivered > 0;
        ASSERT_EQ(rooms.size(), accepted ? 1u : 0u);
        if (accepted) {
            EXPECT_EQ(rooms.front().first, PrivateRoomMeshKind::message);
            EXPECT_EQ(rooms.front().second.size(), entry.delivered);
        }
        // A refused frame is neither remembered nor passed on: seen, delivered and forwarded go
        // together.
        EXPECT_EQ(seen(*peer, id), accepted);
        EXPECT_EQ(forwardedKinds(), accepted ? std::vector<std::string>{"privateRoom"} : std::vector<std::string>{});
    }
    // A copy of a frame already handled is not handed over again.
    const auto again = ingressRoomFrame(*peer, [](ValueMap&) {});
    // The last row emptied `rooms` and delivered nothing, so the count starts from zero here and
    // ends at one after two copies.
    receive(again);
    receive(again);
    EXPECT_EQ(rooms.size(), 1u);
    // Text that is no base64, or base64 no encoder writes, ends the call
    // with the decoder's error; a lifetime beyond a day is refused first.
    const std::pair<std::function<void(ValueMap&)>, const char*> raising[] = {
        {dataOf("a b!"), "Invalid base64"},
        {dataOf("+/9="), "Invalid base64"},
        {[](ValueMap& body) { body.set("lifetimeMs", 86400001); }, "Invalid mesh lifetime/version"},
    };
    // "+/9=" decodes to two bytes but leaves a bit set that an encoder writes as zero: 9 stands
    // for 61, or 111101, whose last two bits are not used. The proper spelling of these bytes is
    // "+/8=".
    for (const auto& [change, message] : raising) {
        SCOPED_TRACE(message);
        expectTaskError<FormatError>(router->receive("lan:in", MeshWire::encode(ingressRoomFrame(*peer, change))),
                                     message);
    }
    EXPECT_EQ(rooms.size(), 1u);
}

}  // namespace
}  // namespace ulvox::test
