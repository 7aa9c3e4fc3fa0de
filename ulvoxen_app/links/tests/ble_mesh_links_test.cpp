// The links of the Bluetooth mesh transport against a scripted backend: the
// hello rules, the challenge of a peripheral that cannot address one
// central, reconnection, the lifetime taken off in reassembly, limits,
// back-off and hostile peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh/mesh_wire.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/links/tests/ble_mesh_test_support.h"
#include "ulvoxen_app/links/ble/ble_hello_proof.h"
#include "ulvoxen_app/links/ble/ble_link_slots.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Stands in for a peer id: one digit repeated 64 times. HelloRules shows that 63 characters or
// upper-case letters are refused, so pass a lower-case hex digit. Two digits make two peers. '5'
// is taken by the router's own id in the fixture, and a hello naming that id closes its link.
std::string bleLinksHexId(char digit) { return std::string(64, digit); }

// Puts the transport between a scripted radio and a recording router. A test emits backend events,
// lets the queued work settle, then reads the outcome from the transport's links, the router's
// records or the frames the backend was given. Roles are this side's: a link held as a peripheral
// is "p:" plus the device, one held as a central is "c:" plus the device, and the router knows
// both with "ble:" in front.
class BleMeshLinksTest : public AsyncTest {
protected:
    // The transport is built here but not started, so a test can still change the backend's
    // capabilities or the router's identity before it calls start().
    void SetUp() override { makeTransport(); }
    void TearDown() override {
        // A test may have disposed of the transport and reset it already, as the renewal test
        // does; then there is nothing left to take down.
        if (transport) {
            // The disposal is held in a variable while settle() lets it run, and only then is the
            // transport destroyed. The base class is torn down last, because the transport works
            // with its timers.
            auto disposal = transport->dispose();
            settle();
            transport.reset();
        }
        AsyncTest::TearDown();
    }

    void makeTransport(int bytesPerSecond = 0) {
        BleMeshTransportOptions options;
        // Errors are kept as text, so a test can compare the whole list and prove that nothing
        // else was reported.
        options.onError = [this](std::exception_ptr error) { errors.push_back(describeException(error)); };
        options.sendBytesPerSecond = bytesPerSecond;
        // The member is looked up at each call, not copied, so a test can set sameContact after
        // SetUp has built the transport. While it is unset the answer is no; calling an empty
        // std::function would throw instead.
        options.sameContact = [this](const std::string& bound, const PeerProfile& announced) {
            return sameContact && sameContact(bound, announced);
        };
        transport = std::make_unique<BleMeshTransport>(backend, timers, router, std::move(options));
    }
    void start() {
        run(transport->start());
        settle();
    }
    // Hands over one raw fragment and settles, so the caller can check the result on the next
    // line. A test that must see what happens without settling has to emit the event itself.
    void deliver(const std::string& device, BleRole role, const Bytes& data) {
        backend.emit(BleEvent::data(device, role, BleProtocol::ulvox, data));
        settle();
    }
    // Splits a frame as a peer would and delivers the pieces in order. The tests use kind 1 for a
    // hello, 2 for an envelope and 3 for a close notice. The nonce ties the frame to one
    // connection, and each further frame under that nonce gets a new sequence.
    void deliverFrame(const std::string& device, BleRole role, const Bytes& frame, std::uint32_t nonce,
                      std::uint32_t sequence, int kind) {
        for (const auto& fragment : bleFragmentsOf(frame, nonce, sequence, kind)) deliver(device, role, fragment);
    }
    // The plainest hello that passes the rules: no challenge and no proof. Tests add "nonce" or
    // the proof fields to the returned map. A false peripheral flag means the sender says it
    // cannot act as a peripheral.
    ValueMap hello(const std::string& id, bool peripheral = true) {
        return ValueMap{{"version", 4}, {"id", id}, {"peripheral", peripheral}};
    }
    // The hellos this side sent to a device, decoded.
    std::vector<ValueMap> hellosTo(const std::string& device, BleRole role) {
        std::vector<ValueMap> hellos;
        // The backend's whole record for the device is read each time, so the counts are
        // cumulative: after a challenge and a later answer the result holds two hellos, not one.
        for (const auto& frame : backend.framesTo(device, role, [this] { return clock.now(); })) {
            if (frame.kind == 1) hellos.push_back(BinaryCodec::decodeMap(BinaryCodec::parse(frame.bytes).payload));
        }
        return hellos;
    }
    // A peripheral link made ready by a central's plain hello.
    void readyPeripheral(const std::string& device, const std::string& id, std::uint32_t nonce) {
        // This only ends in a ready link if the test set addressesOneCentral before start().
        // Without it the plain hello is answered by a challenge and the link waits for the echo.
        backend.emit(BleEvent::ready(device, BleRole::peripheral, BleProtocol::ulvox));
        settle();
        deliverFrame(device, BleRole::peripheral, bleHelloFrame(hello(id)), nonce, 1, 1);
    }

    ProtocolClock clock = makeProtocolClock(timers);
    ScriptedBleBackend backend;
    // The router's own id is 64 times '5' unless a test replaces it, as the test of this device's
    // own proofs does.
    RecordingMeshRouterPort router{bleLinksHexId('5'), [this] { return clock.now(); }};
    // TearDown resets this explicitly. Members are destroyed in reverse order, so errors and
    // sameContact, declared further down, would otherwise go before the transport whose callbacks
    // use them.
    std::unique_ptr<BleMeshTransport> transport;
    std::vector<std::string> errors;
    // The contact recognition the transport asks on a rotated alias.
    std::function<bool(const std::string& bound, const PeerProfile& announced)> sameContact;
};

// Each row gets its own device and connection, so a refused hello cannot affect the next. A hello
// that breaks a rule costs the link, an oversized one is merely ignored, and neither is reported
// as an error.
TEST_F(BleMeshLinksTest, HelloRules) {
    struct Case {
        const char* name;
        ValueMap hello;
        std::size_t frameSize;
        bool closes;
        bool ready;
    };
    const auto id = bleLinksHexId('a');
    auto padded = ValueMap{{"version", 4}, {"id", id}, {"peripheral", true}};
    // The padding alone carries the frame over the limit: 200 characters and the 64 of the id make
    // 264, before any field name is counted.
    padded.set("pad", std::string(200, 'x'));
    const Case cases[] = {
        {"version 3", ValueMap{{"version", 3}, {"id", id}, {"peripheral", true}}, 0, true, false},
        {"upper-case id", ValueMap{{"version", 4}, {"id", std::string(64, 'A')}, {"peripheral", true}}, 0, true, false},
        {"own id", ValueMap{{"version", 4}, {"id", router.ownId}, {"peripheral", true}}, 0, true, false},
        {"peripheral 1", ValueMap{{"version", 4}, {"id", id}, {"peripheral", 1}}, 0, true, false},
        {"short id", ValueMap{{"version", 4}, {"id", std::string(63, 'a')}, {"peripheral", true}}, 0, true, false},
        {"a valid hello", ValueMap{{"version", 4}, {"id", id}, {"peripheral", true}}, 0, false, true},
    };
    // With this capability a valid hello makes the link ready at once. Otherwise the last row
    // would only earn a challenge and its ready check would fail.
    backend.caps.addressesOneCentral = true;
    start();
    std::uint32_t nonce = 100;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string device = std::string("D") + std::to_string(nonce);
        backend.emit(BleEvent::ready(device, BleRole::peripheral, BleProtocol::ulvox));
        settle();
        // Cleared after the link is up, so the count of one below can only come from the hello
        // under test.
        backend.disconnects.clear();
        deliverFrame(device, BleRole::peripheral, bleHelloFrame(testCase.hello), ++nonce, 1, 1);
        const auto link = transport->link("p:" + device);
        EXPECT_EQ(link == nullptr, testCase.closes);
        // A closed link is null, so the null check comes first and a closed row compares as not
        // ready.
        EXPECT_EQ(link && link->ready, testCase.ready);
        if (testCase.closes) {
            // Closed without a notice of its own.
            EXPECT_TRUE(backend.framesTo(device, BleRole::peripheral, [this] { return clock.now(); }).empty());
            EXPECT_EQ(backend.disconnects.size(), 1u);
        }
    }
    // A hello frame above 256 bytes is ignored: the link stays, not ready.
    const Bytes large = bleHelloFrame(padded);
    // Checks the premise: if the encoding shrank below the limit, the rest would test an ordinary
    // hello instead.
    ASSERT_GT(large.size(), 256u);
    backend.emit(BleEvent::ready("BIG", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    deliverFrame("BIG", BleRole::peripheral, large, 900, 1, 1);
    ASSERT_NE(transport->link("p:BIG"), nullptr);
    EXPECT_FALSE(transport->link("p:BIG")->ready);
    EXPECT_EQ(errors, std::vector<std::string>{});
}

// Here the transport frame says hello but its content cannot be read as one. That is reported once
// and the link stays, in contrast to a readable hello that breaks a rule, which closes the link
// without a report.
TEST_F(BleMeshLinksTest, AFrameOfKindOneThatIsNoHelloFrameIsReported) {
    struct Case {
        const char* name;
        Bytes frame;
    };
    Bytes truncatedMap = BinaryCodec::frame(1, BinaryCodec::encodeMap(hello(bleLinksHexId('a'))));
    // Three bytes off the end leave the frame type intact and break only the map, so the failure
    // comes from decoding the map and not from the type check.
    truncatedMap.resize(truncatedMap.size() - 3);
    const Case cases[] = {
        {"another frame type", BinaryCodec::frame(6, BinaryCodec::encodeMap(hello(bleLinksHexId('a'))))},
        {"no frame at all", Bytes{0xff}},
        {"a frame of type 1 whose map is cut short", truncatedMap},
        {"a frame of type 1 that holds no map", BinaryCodec::frame(1, Bytes{0x01, 0x02})},
    };
    backend.caps.addressesOneCentral = true;
    start();
    std::uint32_t nonce = 7;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Emptied for each row, so the comparison below proves exactly one report per bad frame.
        errors.clear();
        const std::string device = "D" + std::to_string(nonce);
        backend.emit(BleEvent::ready(device, BleRole::peripheral, BleProtocol::ulvox));
        settle();
        deliverFrame(device, BleRole::peripheral, testCase.frame, nonce++, 1, 1);
        EXPECT_EQ(errors, std::vector<std::string>{kInvalidBleHello});
        EXPECT_NE(transport->link("p:" + device), nullptr);
    }
}

TEST_F(BleMeshLinksTest, ChallengeOfAPeripheralThatCannotAddressOneCentral) {
    // The capability is left unset here, which is what makes the transport challenge a central
    // instead of accepting its first hello.
    start();
    const auto id = bleLinksHexId('a');
    backend.emit(BleEvent::ready("D", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    deliverFrame("D", BleRole::peripheral, bleHelloFrame(hello(id)), 77, 1, 1);
    auto answers = hellosTo("D", BleRole::peripheral);
    ASSERT_EQ(answers.size(), 1u);
    const auto* challenge = answers[0].get("nonce").text();
    ASSERT_NE(challenge, nullptr);
    // The challenge has to satisfy the same check this side applies to a peer's: base64 text of 16
    // bytes.
    EXPECT_TRUE(bleValidOpeningNonce(*challenge));
    EXPECT_FALSE(transport->link("p:D")->ready);

    // A wrong echo changes nothing.
    auto wrong = hello(id);
    // Well formed, 16 bytes long, but not the value that was issued, so it is the comparison that
    // refuses it and not the format check.
    wrong.set("nonce", base64Encode(Bytes(16, 1)));
    deliverFrame("D", BleRole::peripheral, bleHelloFrame(wrong), 77, 2, 1);
    EXPECT_FALSE(transport->link("p:D")->ready);

    // A second peripheral link reusing the opening nonce gets no challenge.
    backend.emit(BleEvent::ready("E", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    // Another device and another id, yet the opening nonce 77 that D's link already uses. The
    // missing hello and the empty issuedChallenge together show that no challenge was made, not
    // just that none was sent.
    deliverFrame("E", BleRole::peripheral, bleHelloFrame(hello(bleLinksHexId('b'))), 77, 1, 1);
    EXPECT_TRUE(hellosTo("E", BleRole::peripheral).empty());
    EXPECT_FALSE(transport->link("p:E")->issuedChallenge.has_value());

    // The right echo makes the link ready, answered by a plain hello.
    auto right = hello(id);
    right.set("nonce", *challenge);
    deliverFrame("D", BleRole::peripheral, bleHelloFrame(right), 77, 3, 1);
    ASSERT_TRUE(transport->link("p:D")->ready);
    // The router hears of the link only under the prefixed id, and this is the id it later hands
    // back to the transport.
    EXPECT_TRUE(router.links.contains("ble:p:D"));
    EXPECT_EQ(router.links.at("ble:p:D").second.medium, MeshLinkMedium::bluetooth);
    EXPECT_EQ(router.links.at("ble:p:D").second.sendTimeout, std::chrono::milliseconds(120000));
    answers = hellosTo("D", BleRole::peripheral);
    // The challenge is the first of the two. The second carries no nonce, so the central cannot
    // take it for a new challenge.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].find("nonce"), nullptr);
}

TEST_F(BleMeshLinksTest, ACentralAnswersAChallengeOnceAndOnlyForItsPeer) {
    start();
    backend.emit(BleEvent::ready("P", BleRole::central, BleProtocol::ulvox));
    settle();
    const auto link = transport->link("c:P");
    ASSERT_NE(link, nullptr);
    // On a link held as a central this side draws the opening nonce. The peer's frames must carry
    // it, which is why every delivery below uses this value.
    const auto nonce = link->openingNonce;
    EXPECT_NE(nonce, 0u);
    // The central speaks first: its hello goes out as soon as the backend reports the link, before
    // the peer has said anything.
    ASSERT_EQ(hellosTo("P", BleRole::central).size(), 1u);
    const auto id = bleLinksHexId('a');
    // A challenge from a peer that says it cannot be a peripheral, or one
    // that is no 16-byte base64 text, is not answered.
    auto refused = hello(id, false);
    refused.set("nonce", base64Encode(Bytes(16, 9)));
    deliverFrame("P", BleRole::central, bleHelloFrame(refused), nonce, 1, 1);
    auto malformed = hello(id);
    // Fifteen bytes still make valid base64, so only the length check can refuse this one.
    malformed.set("nonce", base64Encode(Bytes(15, 9)));
    deliverFrame("P", BleRole::central, bleHelloFrame(malformed), nonce, 2, 1);
    // Still the opening hello alone, and the link is not ready: neither of the two refused hellos
    // was answered or accepted.
    EXPECT_EQ(hellosTo("P", BleRole::central).size(), 1u);
    EXPECT_FALSE(link->ready);

    const auto challenge = base64Encode(Bytes(16, 9));
    auto challenging = hello(id);
    challenging.set("nonce", challenge);
    deliverFrame("P", BleRole::central, bleHelloFrame(challenging), nonce, 3, 1);
    auto sent = hellosTo("P", BleRole::central);
    ASSERT_EQ(sent.size(), 2u);
    // The echo is the peer's text unchanged. Sending it is also what completes the exchange on
    // this side, so the link is ready without a further hello from the peer.
    EXPECT_EQ(sent[1].get("nonce"), Value(challenge));
    EXPECT_TRUE(link->ready);
    // Another challenge on the same link is not answered.
    auto other = hello(id);
    other.set("nonce", base64Encode(Bytes(16, 8)));
    deliverFrame("P", BleRole::central, bleHelloFrame(other), nonce, 4, 1);
    EXPECT_EQ(hellosTo("P", BleRole::central).size(), 2u);
}

// A hello's id is a claim until the hello proves it: only a proven link is
// the router's direct route to its peer, so a neighbour naming another
// device's id still carries flooded frames but never takes that device's
// direct sends.
TEST_F(BleMeshLinksTest, OnlyAPeripheralsHelloThatProvesItsIdMakesTheLinkADirectRoute) {
    // Each row alters one thing in an otherwise good proof. Every link becomes ready regardless;
    // what a bad proof costs is peerProved and the peer given to the router.
    const auto stranger = MeshIdentity::create();
    const auto own = router.ownId;
    using Prove = std::function<void(ValueMap&, const MeshIdentity& peer, std::uint32_t nonce)>;
    const auto signs = [](const MeshIdentity& by, Bytes transcript) {
        // The identity is captured by reference and the transcript by copy. Each row calls the
        // returned function at once, while the identity it refers to is still alive.
        return [&by, transcript](ValueMap& hello) { bleAddHelloProof(hello, bleSignHello(by, transcript)); };
    };
    struct Case {
        const char* name;
        Prove prove;
        bool proven;
    };
    const Case cases[] = {
        {"signed over this connection's nonce",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             // The transcript names the signer's role, the signer's id, the other side's id, the
             // opening nonce and the challenge. The challenge is empty because this peripheral did
             // not send one.
             signs(peer, bleHelloTranscript(BleRole::peripheral, peer.id(), own, nonce, ""))(h);
         },
         true},
        {"no proof", [](ValueMap&, const MeshIdentity&, std::uint32_t) {}, false},
        {"another device's key",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             // The signature is genuine and the transcript is right, but the key belongs to the
             // stranger while the hello names the peer's id. The key must match the claimed id.
             signs(stranger, bleHelloTranscript(BleRole::peripheral, peer.id(), own, nonce, ""))(h);
         },
         false},
        {"replayed from another connection",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             // One nonce further stands for a proof recorded on another connection. As this side
             // draws a nonce for each link, an old proof does not fit a new one.
             signs(peer, bleHelloTranscript(BleRole::peripheral, peer.id(), own, nonce + 1, ""))(h);
         },
         false},
        {"made for another central",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             signs(peer, bleHelloTranscript(BleRole::peripheral, peer.id(), bleLinksHexId('9'), nonce, ""))(h);
         },
         false},
        {"signed as a central",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             // The role is part of what is signed, so a proof made as a central cannot be turned
             // round and used as a peripheral's.
             signs(peer, bleHelloTranscript(BleRole::central, peer.id(), own, nonce, ""))(h);
         },
         false},
        {"a signature cut short",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             signs(peer, bleHelloTranscript(BleRole::peripheral, peer.id(), own, nonce, ""))(h);
             // The valid key stays in place and only the signature is overwritten, with 63 bytes
             // that nobody signed.
             h.set(kBleHelloProof, base64Encode(Bytes(63, 1)));
         },
         false},
        {"a key that is not base64",
         [&](ValueMap& h, const MeshIdentity& peer, std::uint32_t nonce) {
             signs(peer, bleHelloTranscript(BleRole::peripheral, peer.id(), own, nonce, ""))(h);
             h.set(kBleHelloKey, "not base64");
         },
         false},
    };
    start();
    int index = 0;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string device = "P" + std::to_string(index++);
        const auto peer = MeshIdentity::create();
        backend.emit(BleEvent::ready(device, BleRole::central, BleProtocol::ulvox));
        settle();
        const auto link = transport->link("c:" + device);
        ASSERT_NE(link, nullptr);
        // The local variable hides the fixture's method of the same name, so the call needs
        // this->.
        auto hello = this->hello(peer.id());
        testCase.prove(hello, peer, link->openingNonce);
        deliverFrame(device, BleRole::central, bleHelloFrame(hello), link->openingNonce, 1, 1);
        ASSERT_TRUE(link->ready);
        EXPECT_EQ(link->peerProved, testCase.proven);
        // An unproven link is registered without a peer. The router can still write to it but does
        // not learn whose id was claimed.
        EXPECT_EQ(router.links.at("ble:c:" + device).second.peer,
                  testCase.proven ? std::optional<std::string>(peer.id()) : std::nullopt);
        // Its slot goes back, so the next case is not refused for the ready limit.
        backend.emit(BleEvent::disconnected(device, BleRole::central, BleProtocol::ulvox));
        settle();
    }
    // Even the proofs that cannot be decoded are treated as missing, not reported.
    EXPECT_EQ(errors, std::vector<std::string>{});
}

// Every row echoes the right challenge, so every link becomes ready; only the signed transcript
// varies. Four links stay within the ready limit, so they need no disconnecting between rows.
TEST_F(BleMeshLinksTest, ACentralProvesItsIdOnlyWithTheEchoOfThisPeripheralsChallenge) {
    struct Case {
        const char* name;
        bool signs;
        bool otherChallenge;
        bool otherNonce;
        bool proven;
    };
    const Case cases[] = {
        {"the echo signed over the challenge", true, false, false, true},
        {"an echo without a proof", false, false, false, false},
        {"a proof over another challenge", true, true, false, false},
        {"a proof over another opening nonce", true, false, true, false},
    };
    start();
    std::uint32_t nonce = 40;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const std::string device = "C" + std::to_string(nonce);
        const auto central = MeshIdentity::create();
        backend.emit(BleEvent::ready(device, BleRole::peripheral, BleProtocol::ulvox));
        settle();
        // The first hello is unsigned in all rows, because the central does not have the challenge
        // yet. The device is named before the increment, so device C40 uses nonce 41.
        deliverFrame(device, BleRole::peripheral, bleHelloFrame(hello(central.id())), ++nonce, 1, 1);
        const auto challenges = hellosTo(device, BleRole::peripheral);
        ASSERT_EQ(challenges.size(), 1u);
        const auto challenge = *challenges[0].get("nonce").text();
        auto echo = hello(central.id());
        echo.set("nonce", challenge);
        if (testCase.signs) {
            // Only the signed copy is changed. The echo itself keeps the real challenge and the
            // frame keeps the real nonce; a mismatch there would stop the link from becoming ready
            // and hide the case under test.
            const auto signedChallenge = testCase.otherChallenge ? base64Encode(Bytes(16, 3)) : challenge;
            const auto signedNonce = testCase.otherNonce ? nonce + 100 : nonce;
            bleAddHelloProof(echo, bleSignHello(central, bleHelloTranscript(BleRole::central, central.id(),
                                                                            router.ownId, signedNonce,
                                                                            signedChallenge)));
        }
        deliverFrame(device, BleRole::peripheral, bleHelloFrame(echo), nonce, 2, 1);
        const auto link = transport->link("p:" + device);
        ASSERT_TRUE(link && link->ready);
        EXPECT_EQ(link->peerProved, testCase.proven);
        EXPECT_EQ(router.links.at("ble:p:" + device).second.peer,
                  testCase.proven ? std::optional<std::string>(central.id()) : std::nullopt);
    }
}

// Each side signs where the other drew the nonce: a peripheral every hello
// once the central greeted it, a central only its echo of a challenge. The
// largest of them still fits the hello's limit.
TEST_F(BleMeshLinksTest, TheHellosThisDeviceSendsProveItsIdOverTheNoncesThePeerDrew) {
    const auto self = std::make_shared<MeshIdentity>(MeshIdentity::create());
    router.signer = self;
    // The router's id has to be the signer's own. A proof made with this key under another id
    // would not hold, as the row with another device's key shows.
    router.ownId = self->id();
    start();
    const auto peer = MeshIdentity::create();
    const auto now = [this] { return clock.now(); };
    std::size_t largest = 0;
    // Does the work of hellosTo but also notes the size of each hello frame, which the limit check
    // at the end needs.
    const auto sentHellos = [&](const std::string& device, BleRole role) {
        std::vector<ValueMap> hellos;
        for (const auto& frame : backend.framesTo(device, role, now)) {
            if (frame.kind != 1) continue;
            largest = std::max(largest, frame.bytes.size());
            hellos.push_back(BinaryCodec::decodeMap(BinaryCodec::parse(frame.bytes).payload));
        }
        return hellos;
    };

    // As a peripheral: the challenge and the answer after the echo.
    backend.emit(BleEvent::ready("D", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    deliverFrame("D", BleRole::peripheral, bleHelloFrame(hello(peer.id())), 77, 1, 1);
    auto sent = sentHellos("D", BleRole::peripheral);
    ASSERT_EQ(sent.size(), 1u);
    const auto challenge = *sent[0].get("nonce").text();
    // The nonce 77 was drawn by the peer and the challenge by this side. The same transcript
    // serves both hellos, although the second no longer carries the challenge as a field: the
    // proof still covers it.
    const auto asPeripheral = bleHelloTranscript(BleRole::peripheral, self->id(), peer.id(), 77, challenge);
    EXPECT_TRUE(bleHelloProves(sent[0], self->id(), asPeripheral));
    auto echo = hello(peer.id());
    echo.set("nonce", challenge);
    deliverFrame("D", BleRole::peripheral, bleHelloFrame(echo), 77, 2, 1);
    sent = sentHellos("D", BleRole::peripheral);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(bleHelloProves(sent[1], self->id(), asPeripheral));

    // As a central: the first hello has nothing of the peer's to sign.
    backend.emit(BleEvent::ready("P", BleRole::central, BleProtocol::ulvox));
    settle();
    const auto link = transport->link("c:P");
    ASSERT_NE(link, nullptr);
    sent = sentHellos("P", BleRole::central);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].find(kBleHelloProof), nullptr);
    const auto other = MeshIdentity::create();
    const auto theirs = base64Encode(Bytes(16, 5));
    auto challenging = hello(other.id());
    challenging.set("nonce", theirs);
    deliverFrame("P", BleRole::central, bleHelloFrame(challenging), link->openingNonce, 1, 1);
    sent = sentHellos("P", BleRole::central);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_TRUE(bleHelloProves(
        sent[1], self->id(),
        bleHelloTranscript(BleRole::central, self->id(), other.id(), link->openingNonce, theirs)));
    // Without this the limit check would also pass if no hello had been measured, since largest
    // starts at zero.
    EXPECT_GT(largest, 0u);
    EXPECT_LE(largest, BleMeshTransport::kLargestHello);
}

// One link per peer keeps the preferred central's, but never for a claim:
// a stranger naming a proven neighbour's id, on the link the rule would
// keep, loses its own link and the honest one stays.
TEST_F(BleMeshLinksTest, AStrangerNamingAProvenNeighbourLosesItsOwnLink) {
    // The capability stays unset, so the stranger goes through the full challenge and gives the
    // right echo. It fails at the last step, where its unproven claim meets a link that proved the
    // same id.
    start();
    const auto neighbour = MeshIdentity::create();
    backend.emit(BleEvent::ready("N", BleRole::central, BleProtocol::ulvox));
    settle();
    const auto honest = transport->link("c:N");
    ASSERT_NE(honest, nullptr);
    auto proving = hello(neighbour.id());
    bleAddHelloProof(proving, bleSignHello(neighbour, bleHelloTranscript(BleRole::peripheral, neighbour.id(),
                                                                         router.ownId, honest->openingNonce, "")));
    deliverFrame("N", BleRole::central, bleHelloFrame(proving), honest->openingNonce, 1, 1);
    ASSERT_TRUE(honest->ready && honest->peerProved);

    // The stranger says it cannot be a peripheral, which makes its own
    // connection the preferred central's.
    backend.emit(BleEvent::ready("S", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    deliverFrame("S", BleRole::peripheral, bleHelloFrame(hello(neighbour.id(), false)), 90, 1, 1);
    const auto challenges = hellosTo("S", BleRole::peripheral);
    ASSERT_EQ(challenges.size(), 1u);
    auto echo = hello(neighbour.id(), false);
    echo.set("nonce", *challenges[0].get("nonce").text());
    deliverFrame("S", BleRole::peripheral, bleHelloFrame(echo), 90, 2, 1);
    EXPECT_EQ(transport->link("p:S"), nullptr);
    // Compares the link object itself: the honest connection was not replaced by a new one under
    // the same key.
    EXPECT_EQ(transport->link("c:N"), honest);
    EXPECT_TRUE(honest->ready);
    EXPECT_EQ(router.links.at("ble:c:N").second.peer, std::optional<std::string>(neighbour.id()));
}

TEST(BleOpeningNonce, OnlyTheOneFormOfSixteenBytes) {
    struct Case {
        std::string nonce;
        bool valid;
    };
    // Sixteen bytes are 128 bits: 21 characters hold 126, and the 22nd holds the last two plus
    // four unused bits. The byte 0x42 ends in the bits 10, so that character is 'g'. The 'h' in
    // the last row differs only in an unused bit and decodes to the same bytes, hence the check
    // for one form.
    const std::string good = base64Encode(Bytes(16, 0x42));
    std::string unpadded = good;
    // Replaces the final '=' so the length stays 24 and only the padding is broken.
    unpadded.back() = 'x';
    const Case cases[] = {
        {good, true},
        {base64Encode(Bytes(15, 1)), false},
        {base64Encode(Bytes(17, 1)), false},
        {std::string(24, '!'), false},
        {unpadded, false},
        // The same 16 bytes in a form that does not encode back to itself.
        {good.substr(0, 21) + "h==", false},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.nonce);
        EXPECT_EQ(bleValidOpeningNonce(testCase.nonce), testCase.valid);
    }
}

TEST_F(BleMeshLinksTest, ACentralReconnectingWithANewNonceReplacesTheOldLink) {
    backend.caps.addressesOneCentral = true;
    start();
    const auto id = bleLinksHexId('a');
    readyPeripheral("D", id, 10);
    const auto first = transport->link("p:D");
    ASSERT_TRUE(first && first->ready);
    // Same device and same id, with no disconnection reported in between. The changed nonce alone
    // tells the transport that the central has started a new connection.
    deliverFrame("D", BleRole::peripheral, bleHelloFrame(hello(id)), 11, 1, 1);
    const auto second = transport->link("p:D");
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(second->openingNonce, 11u);
    EXPECT_TRUE(second->ready);
    // A stale envelope fragment of the old connection is dropped quietly.
    const auto before = router.received.size();
    // This fragment carries nonce 10 while the link now stands on 11. It must neither reach the
    // router nor be reported, because leftovers are normal after a reconnection.
    deliver("D", BleRole::peripheral, bleFragmentsOf(Bytes(40, 7), 10, 5, 2)[0]);
    EXPECT_EQ(router.received.size(), before);
    EXPECT_EQ(errors, std::vector<std::string>{});
}

// A link's peer is the alias of its hello. The transport vouches for a
// presence under another alias only on a ready link of its own and only when
// the presence is recognised as the contact behind the alias the link holds;
// once the router renamed the peer, the link's binding follows.
TEST_F(BleMeshLinksTest, APeerRenewalIsVouchedForOnlyOnAReadyLinkForTheContactBehindItsHello) {
    std::vector<std::pair<std::string, std::string>> asked;
    // Says yes to 'b' and 'd' whatever alias it is asked about. The recorded pairs are therefore
    // what shows which alias the transport passed in.
    sameContact = [&asked](const std::string& bound, const PeerProfile& announced) {
        asked.emplace_back(bound, announced.id);
        return announced.id == bleLinksHexId('b') || announced.id == bleLinksHexId('d');
    };
    backend.caps.addressesOneCentral = true;
    start();
    const auto bound = bleLinksHexId('a');
    readyPeripheral("D", bound, 10);
    ASSERT_TRUE(transport->link("p:D") && transport->link("p:D")->ready);
    // E is connected but gets no hello, so it has a link and no peer yet.
    backend.emit(BleEvent::ready("E", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    ASSERT_TRUE(transport->link("p:E") && !transport->link("p:E")->ready);
    ASSERT_TRUE(router.peerRenewal && router.peerRenewed);
    PeerProfile next;
    next.id = bleLinksHexId('b');
    PeerProfile another;
    another.id = bleLinksHexId('c');
    struct Row {
        const char* what;
        std::string link;
        PeerProfile announced;
        bool vouches;
        bool asks;
    };
    // The three middle rows announce the alias that would be recognised, so their refusal can only
    // come from the link. Their empty list of questions shows that the link is checked before the
    // contact is looked up.
    const Row rows[] = {
        {"another contact", "ble:p:D", another, false, true},
        {"a link not ready yet", "ble:p:E", next, false, false},
        {"a link of another owner", "lan:0", next, false, false},
        {"no such link", "ble:p:F", next, false, false},
        {"the contact behind the hello", "ble:p:D", next, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        asked.clear();
        EXPECT_EQ(router.peerRenewal(row.link, row.announced), row.vouches);
        const auto expected = row.asks ? std::vector<std::pair<std::string, std::string>>{{bound, row.announced.id}}
                                       : std::vector<std::pair<std::string, std::string>>{};
        EXPECT_EQ(asked, expected);
    }
    // Told of a renaming from an alias the link does not hold: nothing moves.
    router.peerRenewed("ble:p:D", another.id, next.id);
    EXPECT_EQ(transport->link("p:D")->peerId, std::optional<std::string>(bound));
    // Vouching did not move the binding; this call does, and only because the old alias it names
    // is the one the link holds.
    router.peerRenewed("ble:p:D", bound, next.id);
    EXPECT_EQ(transport->link("p:D")->peerId, std::optional<std::string>(next.id));
    // The next rotation is asked about the alias the link holds now.
    asked.clear();
    PeerProfile later;
    later.id = bleLinksHexId('d');
    // The binding is now 'b', so the recorded question has to be the pair of 'b' and 'd'. A link
    // still tied to its first hello would ask about 'a'.
    EXPECT_TRUE(router.peerRenewal("ble:p:D", later));
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{next.id, later.id}}));
    // A question that outlives the transport is answered no.
    auto disposal = transport->dispose();
    settle();
    // The router still holds the two callbacks after this. They have to notice that the transport
    // is gone and must not touch it, which the calls below exercise.
    transport.reset();
    asked.clear();
    EXPECT_FALSE(router.peerRenewal("ble:p:D", later));
    router.peerRenewed("ble:p:D", next.id, later.id);
    EXPECT_TRUE(asked.empty());
    EXPECT_EQ(errors, std::vector<std::string>{});
}

// The first fragment arrives 600 ms before the others. An envelope with 1500 ms left is passed on
// with 900, and one with 500 has run out and is dropped. A missing lifetime or one given as text
// is dropped too.
TEST_F(BleMeshLinksTest, LifetimeSpentInReassemblyIsTakenOff) {
    struct Case {
        // None: the envelope carries no "remainingMs".
        std::optional<Value> remainingMs;
        std::optional<std::int64_t> arrives;
    };
    // Without an integer lifetime nothing can be taken off: not passed on.
    const Case cases[] = {
        {Value(500), std::nullopt}, {Value(1500), 900}, {std::nullopt, std::nullopt}, {Value("1500"), std::nullopt}};
    backend.caps.addressesOneCentral = true;
    start();
    readyPeripheral("D", bleLinksHexId('a'), 10);
    const auto sender = MeshIdentity::create();
    std::uint32_t sequence = 20;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(sequence);
        auto envelope = MeshWire::sign(ValueMap{{"id", "frame" + std::to_string(sequence)}, {"kind", "data"}}, sender);
        // Set after signing, so the signature was made without it. The transport can then lower
        // the value without needing the sender's key.
        if (testCase.remainingMs) envelope.set("remainingMs", *testCase.remainingMs);
        // The size of 64 forces several fragments, and the check below confirms it. With a single
        // fragment no time could pass in reassembly.
        const auto fragments = bleFragmentsOf(MeshWire::encode(envelope), 10, ++sequence, 2, 64);
        ASSERT_GT(fragments.size(), 1u);
        router.received.clear();
        deliver("D", BleRole::peripheral, fragments.front());
        advance(600ms);
        for (std::size_t i = 1; i < fragments.size(); ++i) deliver("D", BleRole::peripheral, fragments[i]);
        if (!testCase.arrives) {
            EXPECT_TRUE(router.received.empty());
            continue;
        }
        ASSERT_EQ(router.received.size(), 1u);
        EXPECT_EQ(router.received[0].first, "ble:p:D");
        EXPECT_EQ(MeshWire::decode(router.received[0].second).get("remainingMs"), Value(*testCase.arrives));
    }
}

TEST_F(BleMeshLinksTest, AnEnvelopeReachesTheRouterInTheTurnOfItsLastFragment) {
    backend.caps.addressesOneCentral = true;
    start();
    readyPeripheral("D", bleLinksHexId('a'), 10);
    const auto sender = MeshIdentity::create();
    auto frame = MeshWire::sign(ValueMap{{"id", "x"}, {"kind", "data"}}, sender);
    frame.set("remainingMs", 5000);
    const auto envelope = MeshWire::encode(frame);
    // The router may only see envelopes sent from here on, so that the count of one means this
    // one.
    router.received.clear();
    // Emitted directly, because deliver() settles after each fragment and would hide a hand-over
    // that was put off to a later turn.
    for (const auto& fragment : bleFragmentsOf(envelope, 10, 2, 2)) {
        backend.emit(BleEvent::data("D", BleRole::peripheral, BleProtocol::ulvox, fragment));
    }
    // No settle: nothing queued a hop.
    EXPECT_EQ(router.received.size(), 1u);
}

TEST_F(BleMeshLinksTest, CloseNoticeClosesWithoutAnswering) {
    backend.caps.addressesOneCentral = true;
    start();
    readyPeripheral("D", bleLinksHexId('a'), 10);
    // The link has already answered the hello, so the check is that this number does not grow, not
    // that it is zero.
    const auto framesBefore = backend.framesTo("D", BleRole::peripheral, [this] { return clock.now(); }).size();
    deliverFrame("D", BleRole::peripheral, Bytes{0}, 10, 3, 3);
    EXPECT_EQ(transport->link("p:D"), nullptr);
    // The router is told once and under its own id, so it stops using the link.
    EXPECT_EQ(router.removed, std::vector<std::string>{"ble:p:D"});
    EXPECT_EQ(backend.framesTo("D", BleRole::peripheral, [this] { return clock.now(); }).size(), framesBefore);
}

TEST_F(BleMeshLinksTest, DisconnectLinkSendsTheNoticeAndIgnoresUnknownIds) {
    start();
    backend.emit(BleEvent::ready("P", BleRole::central, BleProtocol::ulvox));
    settle();
    // An id without a link has to pass without effect. The link to P is checked next, so a call
    // that closed the wrong one would show.
    transport->disconnectLink("ble:c:NOBODY");
    settle();
    EXPECT_NE(transport->link("c:P"), nullptr);
    transport->disconnectLink("ble:c:P");
    settle();
    EXPECT_EQ(transport->link("c:P"), nullptr);
    const auto frames = backend.framesTo("P", BleRole::central, [this] { return clock.now(); });
    ASSERT_FALSE(frames.empty());
    // The notice is the last frame sent to P, and the backend is asked to disconnect as well.
    EXPECT_EQ(frames.back().kind, 3);
    EXPECT_EQ(backend.disconnects.back(), std::make_pair(std::string("P"), BleRole::central));
}

TEST_F(BleMeshLinksTest, BackoffDoublesFromTwoToOneHundredTwentySeconds) {
    start();
    // Each disconnection in a row doubles the wait. The seventh would be 128 seconds and is held
    // at 120, as is the eighth. The clock is not advanced in this test, so the difference to now
    // is exact.
    const int expected[] = {2, 4, 8, 16, 32, 64, 120, 120};
    for (const int seconds : expected) {
        backend.emit(BleEvent::disconnected("P", BleRole::central, BleProtocol::ulvox));
        settle();
        const auto backoff = transport->backoff("P");
        ASSERT_TRUE(backoff);
        EXPECT_EQ(backoff->after - clock.now(), std::chrono::seconds(seconds));
    }
    // A peripheral disconnection backs nothing off.
    backend.emit(BleEvent::disconnected("Q", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    EXPECT_FALSE(transport->backoff("Q"));
}

TEST_F(BleMeshLinksTest, ReadyLimitAndLinkLimit) {
    backend.caps.addressesOneCentral = true;
    start();
    // Six different ids, so the rule of one link per peer does not close any of them, and none is
    // marked as reached by the mesh, so the sixth slot is open too.
    for (std::uint32_t i = 0; i < 6; ++i) readyPeripheral("R" + std::to_string(i), bleLinksHexId("abcdef"[i]), 100 + i);
    EXPECT_EQ(transport->linkCount(), 6u);
    // The seventh hello exchange closes the new link.
    readyPeripheral("R6", bleLinksHexId('1'), 200);
    EXPECT_EQ(transport->link("p:R6"), nullptr);
    EXPECT_EQ(transport->linkCount(), 6u);
    // These links stay without a hello. They do not count as ready but do count towards the total:
    // six ready and six waiting make twelve.
    for (int i = 0; i < 6; ++i) {
        backend.emit(BleEvent::ready("G" + std::to_string(i), BleRole::peripheral, BleProtocol::ulvox));
        settle();
    }
    EXPECT_EQ(transport->allLinkCount(), 12u);
    backend.disconnects.clear();
    backend.emit(BleEvent::ready("G6", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    // The thirteenth is turned away as soon as it connects, before any hello, and its device is
    // disconnected so that it does not hold a connection without a link.
    EXPECT_EQ(transport->link("p:G6"), nullptr);
    EXPECT_EQ(backend.disconnects, (std::vector<std::pair<std::string, BleRole>>{{"G6", BleRole::peripheral}}));
}

TEST(BleLinkSlotsTest, TheLastReadySlotIsKeptForAPeerTheMeshDoesNotReach) {
    struct Case {
        std::size_t taken;
        bool meshReaches;
        bool admitted;
    };
    // With a limit of six, anyone is admitted while up to four slots are taken. At five only a
    // peer the mesh does not reach gets in, and at six nobody does. The row with seven checks that
    // a count past the limit still refuses.
    const Case cases[] = {
        {0, false, true}, {0, true, true},  {4, true, true},   {4, false, true},
        {5, false, true}, {5, true, false}, {6, false, false}, {6, true, false},
        {7, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(bleLinkSlotAdmits(c.taken, BleMeshTransport::kReadyLimit, c.meshReaches), c.admitted)
            << c.taken << " taken, reached " << c.meshReaches;
    }
}

TEST_F(BleMeshLinksTest, TheSixthLinkGoesOnlyToAPeerTheMeshDoesNotReachYet) {
    backend.caps.addressesOneCentral = true;
    start();
    for (std::uint32_t i = 0; i < 5; ++i) readyPeripheral("R" + std::to_string(i), bleLinksHexId("abcde"[i]), 100 + i);
    ASSERT_EQ(transport->linkCount(), 5u);
    // A peer the mesh reaches through the others gets no sixth slot.
    router.reached.insert(bleLinksHexId('1'));
    readyPeripheral("K", bleLinksHexId('1'), 200);
    EXPECT_EQ(transport->link("p:K"), nullptr);
    EXPECT_EQ(transport->linkCount(), 5u);
    // Five links keep the scan's finds connected: their hellos decide.
    backend.emit(BleEvent::discovered("U", BleProtocol::ulvox, -60, clock.now(), {}));
    settle();
    // The scan gives a device and not the id in its hello, so the transport connects although one
    // slot is left and leaves the choice to the hello.
    EXPECT_EQ(backend.connects, std::vector<std::string>{"U"});
    // A peer out of the mesh's reach takes the slot; the limit stays six.
    readyPeripheral("F", bleLinksHexId('2'), 300);
    ASSERT_NE(transport->link("p:F"), nullptr);
    EXPECT_TRUE(transport->link("p:F")->ready);
    EXPECT_EQ(transport->linkCount(), 6u);
    // This peer is out of reach as well, but six are ready by now: being out of reach opens the
    // last slot, not a seventh.
    readyPeripheral("G", bleLinksHexId('3'), 400);
    EXPECT_EQ(transport->link("p:G"), nullptr);
    EXPECT_EQ(transport->linkCount(), 6u);
}

TEST_F(BleMeshLinksTest, AHungWriteRemovesTheLinkAndBacksTheDeviceOff) {
    start();
    // Set before the link comes up, so that the write that hangs is the central's opening hello.
    backend.sendHangs = true;
    backend.emit(BleEvent::ready("P", BleRole::central, BleProtocol::ulvox));
    settle();
    ASSERT_NE(transport->link("c:P"), nullptr);
    // By now the time limit for the write has passed. The device counts as failed, so it is backed
    // off and disconnected even though the backend reported no disconnection.
    advance(10s);
    settle();
    EXPECT_EQ(transport->link("c:P"), nullptr);
    ASSERT_TRUE(transport->backoff("P"));
    EXPECT_EQ(transport->backoff("P")->attempts, 1);
    EXPECT_EQ(backend.disconnects.back(), std::make_pair(std::string("P"), BleRole::central));
    // The backend answers the hung write at last, so the step that lost to the limit runs to its end
    // instead of waiting in a suspended frame that nothing owns.
    for (const auto& hung : backend.hung) hung.complete();
    settle();
    // The late completion must not bring the removed link back.
    EXPECT_EQ(transport->link("c:P"), nullptr);
}

TEST_F(BleMeshLinksTest, BadFragmentsAndHellosLeaveOtherLinksAlone) {
    backend.caps.addressesOneCentral = true;
    start();
    readyPeripheral("GOOD", bleLinksHexId('a'), 10);
    backend.emit(BleEvent::ready("BAD", BleRole::peripheral, BleProtocol::ulvox));
    settle();
    const Bytes garbage[] = {Bytes{}, Bytes{0x01, 2, 3}, Bytes(11, 0x82), Bytes(600, 0x81), Bytes{0x81, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0, 9}};
    // Malformed fragments on one link, in several lengths including none. What matters is that the
    // damage stays there: the other link keeps its state and still carries an envelope afterwards.
    for (const auto& bytes : garbage) deliver("BAD", BleRole::peripheral, bytes);
    // This one is a well-formed frame of kind 1 whose content is no hello, so it gets past
    // reassembly and fails later than the fragments above.
    deliverFrame("BAD", BleRole::peripheral, Bytes{1, 2, 3}, 5, 9, 1);
    EXPECT_FALSE(errors.empty());
    const auto good = transport->link("p:GOOD");
    ASSERT_TRUE(good && good->ready);
    const auto sender = MeshIdentity::create();
    router.received.clear();
    auto envelope = MeshWire::sign(ValueMap{{"id", "y"}, {"kind", "data"}}, sender);
    envelope.set("remainingMs", 5000);
    deliverFrame("GOOD", BleRole::peripheral, MeshWire::encode(envelope), 10, 4, 2);
    EXPECT_EQ(router.received.size(), 1u);
}

TEST_F(BleMeshLinksTest, TheRouterWritesThroughTheLinkQueue) {
    backend.caps.addressesOneCentral = true;
    start();
    readyPeripheral("D", bleLinksHexId('a'), 10);
    const auto sender = MeshIdentity::create();
    auto envelope = MeshWire::sign(ValueMap{{"id", "w"}, {"kind", "data"}}, sender);
    envelope.set("remainingMs", 5000);
    // The router's record pairs the writers with the link's details; these writers are what a
    // router uses to send on the link.
    auto& writers = router.links.at("ble:p:D").first;
    run(writers.plain(MeshWire::encode(envelope)));
    const auto frames = backend.framesTo("D", BleRole::peripheral, [this] { return clock.now(); });
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().kind, 2);
    // The frame carries the opening nonce the central drew in its hello, so the peer can match it
    // to this connection.
    EXPECT_EQ(frames.back().nonce, 10u);
    // A body without a text id fails that write.
    const auto anonymous = MeshWire::encode(MeshWire::sign(ValueMap{{"kind", "data"}}, sender));
    // The failure reaches the caller through the task of this write; the body is signed correctly
    // and lacks only its "id".
    expectTaskError<FormatError>(writers.plain(anonymous), "Invalid mesh body");
}

}  // namespace
}  // namespace ulvox::test
