// The transport service's device-level members: bytes to an endpoint, the
// record of a local message and its consent horizon, and the manual
// connection with its two cells, over the service's contact book on
// virtual time and scripted paths.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/transport_service/core/transport_device_sends.h"

namespace ulvox::test {
namespace {

using transport::TransportDeviceSends;

// Wires a TransportDeviceSends to the service's real contact book and contact state, and replaces
// the network paths with lambdas that log what they were given. The lambdas read the fixture's
// fields at the time of each call, so a test can change a flag or a set after the object is built.
// Tests compare the logs as whole lists, which checks order and absence as well as content.
class DeviceSendsTest : public TransportServiceFixture {
protected:
    // The base goes first, then build and initialize, because sends() dereferences service and
    // takes the address of its contact state.
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }

    // Each call returns a fresh object with its own connection cells, while the logs and switches
    // stay shared in the fixture. The lambdas capture this, so the object must not outlive the
    // test.
    std::unique_ptr<TransportDeviceSends> sends() {
        transport::DeviceSendEnvironment environment;
        environment.now = [this] { return service->now(); };
        environment.closed = [] { return false; };
        environment.mayCommunicate = [this] { return eligible; };
        environment.contactsRestricted = [this] { return restrictedNow; };
        environment.inPersonAdditionActive = [this] { return inPerson; };
        environment.contacts = [this] { return &service->contactBook(); };
        // Unlike the contact book, which is looked up on each call, the state is a pointer fixed
        // when the object is built.
        environment.state = &service->contactState();
        environment.discovery = [this] { return &service->discoveryIdentity(); };
        environment.connections = [this] { return connections; };
        environment.warn = [this](const std::string& text) { warnings.push_back(text); };
        environment.info = [this](const std::string& text) { infos.push_back(text); };
        // The attempt is logged before the gate is awaited, so a test can count an attempt that is
        // still pending. Only the presence of the request time is kept, not its value.
        environment.lanConnect = [this](std::string address, std::optional<ProtocolTime> at) -> QCoro::Task<void> {
            attempts.emplace_back(address, at.has_value());
            if (gate) co_await *gate;
            if (address == "unreachable") throw StateError("Peer unreachable");
        };
        // "endpoint-7" has neither prefix and so stands for an insecure endpoint throughout these
        // tests.
        environment.isSecureEndpoint = [](const std::string& endpoint) {
            return endpoint.starts_with("lan:") || endpoint.starts_with("mesh:");
        };
        environment.sendOnMesh = [this](std::string peer, std::string recipient, std::string text,
                                        std::optional<std::chrono::seconds> lifetime) -> QCoro::Task<void> {
            // One line per send: peer, recipient, text and lifetime in seconds, with "default"
            // when no lifetime was given.
            meshSends.push_back(peer + " " + recipient + " " + text + " " +
                                (lifetime ? std::to_string(lifetime->count()) : std::string("default")));
            co_return;
        };
        environment.announceProfile = [this] {
            // Counted before the result is handed out, so a failed announcement counts too.
            ++announcements;
            return announcement;
        };
        // An endpoint without an entry gives a null pointer, which means no open session.
        environment.sessionAt = [this](const std::string& endpoint) {
            return sessions.contains(endpoint) ? sessions.at(endpoint) : nullptr;
        };
        environment.fastLaneConnected = [this](const std::string& peer) { return lanePeers.contains(peer); };
        environment.sendEnvelope = [this](std::string peer, std::string text) -> QCoro::Task<void> {
            paths.push_back("lane " + peer + " " + text);
            co_return;
        };
        environment.usesSecureTransport = [this](const std::string& peer) { return securePeers.contains(peer); };
        environment.sendOnSession = [this](SecureSession& session, std::string text) -> QCoro::Task<void> {
            // A session is recognised by its address and logged under its endpoint. One that is
            // not in the map would leave no line.
            for (const auto& [endpoint, open] : sessions) {
                if (open == &session) paths.push_back("session " + endpoint + " " + text);
            }
            co_return;
        };
        environment.closeMeshPrivate = [this](std::string peer, std::string reason) -> QCoro::Task<void> {
            paths.push_back("close mesh " + peer + ": " + reason);
            co_return;
        };
        environment.decline = [this](const std::string& peer) { paths.push_back("decline " + peer); };
        // Only peer-1 has a nearby endpoint, so a "remove nearby" line can appear for that peer
        // alone.
        environment.nearbyEndpoint = [](const std::string& peer) -> std::optional<std::string> {
            if (peer == "peer-1") return std::string("e1");
            return std::nullopt;
        };
        environment.removeNearbyEndpoint = [this](const std::string& endpoint) {
            paths.push_back("remove nearby " + endpoint);
        };
        return std::make_unique<TransportDeviceSends>(std::move(environment));
    }

    // Returns an empty value when the peer has no entry, so a test can tell "never recorded" from
    // any recorded time.
    std::optional<ProtocolTime> horizon(const std::string& peerId) const {
        const auto& deadlines = service->contactState().consentDeadlines;
        const auto found = deadlines.find(peerId);
        if (found == deadlines.end()) return std::nullopt;
        return found->second;
    }

    bool eligible = true;
    bool restrictedNow = false;
    bool inPerson = false;
    // While empty, connection attempts run straight through. When set, they wait until the test
    // completes it.
    std::optional<SharedResult<void>> gate;
    // This initializer runs while the fixture is constructed, before SetUp, so services must
    // already be set by the base class at that point.
    std::shared_ptr<ConnectionService> connections =
        std::make_shared<ConnectionService>(*services, std::make_shared<NoConnectionRows>());
    std::vector<std::pair<std::string, bool>> attempts;
    std::vector<std::string> meshSends;
    std::vector<std::string> warnings;
    std::vector<std::string> infos;
    TestDevice bob{"Bob"};
    // The other paths a device send may take, and what they were given.
    std::vector<std::string> paths;
    // Plain pointers to sessions that the tests own as locals. An entry must be dropped before its
    // session is destroyed if the map is to be read again.
    std::map<std::string, SecureSession*> sessions;
    std::set<std::string> lanePeers;
    std::set<std::string> securePeers;
    SharedResult<void> announcement = SharedResult<void>::completed();
    int announcements = 0;
};

// Only a JSON object whose type is ping, pong or ack gets the 60 seconds. An object of another
// type, an array holding "ping" and the bare word ping yield no lifetime.
TEST_F(DeviceSendsTest, ControlTextsLiveSixtySecondsOnTheMesh) {
    const std::pair<const char*, std::optional<std::chrono::seconds>> texts[] = {
        {R"({"type":"ping"})", 60s},   {R"({"type":"pong","id":1})", 60s},
        {R"({"type":"ack"})", 60s},    {R"({"type":"message"})", std::nullopt},
        {R"(["ping"])", std::nullopt}, {"ping", std::nullopt},
    };
    for (const auto& [text, lifetime] : texts) EXPECT_EQ(transport::deviceTextLifetime(text), lifetime) << text;

    auto device = sends();
    // The send needs this entry to find the peer. The recipient, peer-key, is the endpoint without
    // its "mesh:" prefix.
    run(connections->registerConnection("mesh:peer-key", "peer-1", "Peer"));
    run(device->sendBytes("mesh:peer-key",
                          Bytes{'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 'a', 'c', 'k', '"', '}'}));
    EXPECT_EQ(meshSends, std::vector<std::string>{R"(peer-1 peer-key {"type":"ack"} 60)"});
}

TEST_F(DeviceSendsTest, SendBytesRefusals) {
    auto device = sends();
    eligible = false;
    // "mesh:x" is not registered either, so this error also shows that eligibility is checked
    // before the recipient is looked up.
    expectTaskError<StateError>(device->sendBytes("mesh:x", Bytes{'a'}), "Eligibility required");
    eligible = true;
    expectTaskError<UnsupportedError>(device->sendBytes("endpoint-7", Bytes{'a'}), "Nearby requires Android");
    expectTaskError<StateError>(device->sendBytes("mesh:nobody", Bytes{'a'}), "Unknown private recipient");
    EXPECT_TRUE(meshSends.empty());
}

// A message moves the horizon to 24 hours after its own time, provided that this is later than the
// recorded one and the message is not in the future.
TEST_F(DeviceSendsTest, LocalMessagesMoveTheConsentHorizonOnlyForward) {
    befriend(bob.publicProfile, bob.privateProfile);
    const std::string peer = bob.privateProfile.id;
    auto device = sends();
    const ProtocolTime start = service->now();
    const auto initial = horizon(peer);
    ASSERT_TRUE(initial.has_value());
    struct Case {
        const char* name;
        std::chrono::microseconds offset;
        bool moves;
    };
    // Traced from start: a day-old message would give a horizon at start itself, and an hour-old
    // one at start plus 23 hours, both too early to move it. The message one second ahead would
    // give a later horizon but is refused for its time. The last gives start plus 26 hours.
    const Case cases[] = {
        {"in the future", std::chrono::microseconds(1s), false},
        {"a day old", -std::chrono::microseconds(24h), false},
        {"an hour old, before the recorded horizon", -std::chrono::microseconds(1h), false},
        {"now, after two hours", std::chrono::microseconds(2h), true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The clock moves only for the last row, so the earlier rows are judged against start.
        // That row takes its time from the clock, and its offset is not read.
        if (entry.moves) advance(2h);
        const auto before = horizon(peer);
        const ProtocolTime at = entry.moves ? service->now() : start + entry.offset;
        run(device->recordLocalMessage(peer, at));
        if (entry.moves) {
            EXPECT_EQ(horizon(peer), at + std::chrono::microseconds(24h));
        } else {
            EXPECT_EQ(horizon(peer), before);
        }
    }
    // A peer without consent is not recorded at all.
    run(device->recordLocalMessage("stranger"));
    // An empty horizon shows that no entry was created, not merely that none was moved.
    EXPECT_EQ(horizon("stranger"), std::nullopt);
}

// Eligibility is checked before the restriction, so a row with both reports the first. An
// in-person addition lifts the restriction but not the need for eligibility.
TEST_F(DeviceSendsTest, ManualConnections) {
    struct Case {
        const char* name;
        bool eligible;
        bool restricted;
        bool inPerson;
        const char* address;
        bool answer;
        bool attempted;
        bool unavailable;
        std::vector<std::string> warned;
        std::vector<std::string> told;
    };
    const Case cases[] = {
        {"ineligible", false, false, false, "127.0.0.2:45821", false, false, false,
         {"Local connection not tried: this profile may not communicate now"}, {}},
        {"restricted and ineligible", false, true, false, "127.0.0.2:45821", false, false, false,
         {"Local connection not tried: this profile may not communicate now"}, {}},
        {"restricted", true, true, false, "127.0.0.2:45821", false, false, false,
         {"Local connection not tried: new contacts are restricted outside an in-person addition"}, {}},
        {"restricted in person", true, true, true, "127.0.0.2:45821", true, true, false, {},
         {"Local connection opened"}},
        {"reachable", true, false, false, "127.0.0.2:45821", true, true, false, {}, {"Local connection opened"}},
        {"unreachable", true, false, false, "unreachable", false, true, true,
         {"Local connection failed: Peer unreachable"}, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        eligible = entry.eligible;
        restrictedNow = entry.restricted;
        inPerson = entry.inPerson;
        attempts.clear();
        warnings.clear();
        infos.clear();
        // A new object per row keeps the unavailable cell of one row from leaking into the next.
        auto device = sends();
        EXPECT_EQ(run(device->connect(entry.address)), entry.answer);
        EXPECT_EQ(attempts.size(), entry.attempted ? 1u : 0u);
        if (entry.attempted) {
            // A connection made under the restriction carries no conversation request time. An
            // unrestricted one does.
            EXPECT_EQ(attempts[0].second, !entry.restricted) << "conversation request time";
        }
        // The running cell must be cleared after a failed attempt as well, or later connections
        // would be turned away.
        EXPECT_FALSE(device->lanConnecting());
        // Only an attempt that was made and failed marks the contact unavailable; a refusal before
        // the attempt does not.
        EXPECT_EQ(device->contactUnavailable(), entry.unavailable);
        EXPECT_EQ(warnings, entry.warned);
        EXPECT_EQ(infos, entry.told);
        for (const std::string& line : warnings) {
            EXPECT_EQ(line.find("127.0.0.2"), std::string::npos) << "the typed address stays out of the log";
        }
    }
}

TEST_F(DeviceSendsTest, ASecondManualConnectionWhileOneRunsAnswersFalse) {
    auto device = sends();
    // A result that is not yet complete holds the first attempt inside lanConnect.
    gate = SharedResult<void>();
    auto first = SharedResult<bool>::fromTask(device->connect("127.0.0.2:45821"));
    // Lets the first attempt reach the gate, so that the second call meets a running one.
    settle();
    EXPECT_TRUE(device->lanConnecting());
    EXPECT_FALSE(run(device->connect("127.0.0.3:45821")));
    // The refused call must leave the cell set, since it belongs to the first attempt.
    EXPECT_TRUE(device->lanConnecting());
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_EQ(warnings, std::vector<std::string>{"Local connection not tried: another one is running"});
    gate->complete();
    // Completing the gate lets the first attempt go on; it has to finish before its value is read.
    settle();
    EXPECT_TRUE(first.value());
    EXPECT_FALSE(device->lanConnecting());
}

// The first path that holds carries the bytes: the peer's fast lane
// whatever the endpoint, then the endpoint's open session, then the mesh.
TEST_F(DeviceSendsTest, SendBytesTakesTheFirstPathThatHolds) {
    // Declared before the session, which uses the first link, so that the links are destroyed
    // after it.
    auto links = InMemoryFrameLink::createPair();
    ProtocolClockFunction clock = [this] { return service->now(); };
    SecureSession open(timers, clock, *links.first, bob.device, true, bob.privateProfile, bob.discovery,
                       bob.publicProfile);
    run(connections->registerConnection("lan:0", "peer-1", "Peer"));
    run(connections->registerConnection("mesh:peer-key", "peer-2", "Peer"));
    run(connections->registerConnection("endpoint-7", "peer-3", "Peer"));
    // The lanes and secure sets are the row's input; paths and mesh are the expected logs.
    struct Case {
        const char* name;
        std::string endpoint;
        std::string text;
        std::set<std::string> lanes;
        std::set<std::string> secure;
        std::vector<std::string> paths;
        std::vector<std::string> mesh;
    };
    const std::string ping = R"({"type":"ping"})";
    const std::string note = R"({"type":"message","text":"hi"})";
    // In the last row the recipient is "int-7": the first five characters, the length of "mesh:",
    // are dropped from "endpoint-7" although it has no such prefix. Secure transport to peer-3 is
    // what lets this endpoint use the mesh.
    const Case cases[] = {
        {"a fast lane to the peer of an insecure endpoint",
         "endpoint-7",
         note,
         {"peer-3"},
         {},
         {"lane peer-3 " + note},
         {}},
        {"a fast lane before the open session", "lan:0", note, {"peer-1"}, {}, {"lane peer-1 " + note}, {}},
        {"the open session", "lan:0", note, {}, {}, {"session lan:0 " + note}, {}},
        {"a control text over the mesh", "mesh:peer-key", ping, {}, {}, {}, {"peer-2 peer-key " + ping + " 60"}},
        {"a text over the mesh", "mesh:peer-key", note, {}, {}, {}, {"peer-2 peer-key " + note + " default"}},
        {"an insecure endpoint of a peer with secure transport",
         "endpoint-7",
         note,
         {},
         {"peer-3"},
         {},
         {"peer-3 int-7 " + note + " default"}},
    };
    // The session stays open for all rows, so the second row shows the fast lane winning over it.
    sessions["lan:0"] = &open;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        paths.clear();
        meshSends.clear();
        lanePeers = entry.lanes;
        securePeers = entry.secure;
        auto device = sends();
        run(device->sendBytes(entry.endpoint, Bytes(entry.text.begin(), entry.text.end())));
        EXPECT_EQ(paths, entry.paths);
        EXPECT_EQ(meshSends, entry.mesh);
    }
    // Bytes that are no UTF-8 text are refused on every path.
    lanePeers = {"peer-1"};
    // The byte 0xff never occurs in UTF-8. Both a fast lane and an open session are available
    // here, so the refusal does not come from a missing path.
    expectTaskError<FormatError>(sends()->sendBytes("lan:0", Bytes{0xff, 0xfe}), "Invalid UTF-8");
}

// The own profile is announced when a local message turns recognition of
// the peer on, not while it stays on; a failed announcement is logged.
TEST_F(DeviceSendsTest, ALocalMessageThatTurnsRecognitionOnAnnouncesTheProfile) {
    befriend(bob.publicProfile, bob.privateProfile);
    const std::string peer = bob.privateProfile.id;
    auto device = sends();
    // Past the recognition window, with the conversation still consented.
    advance(25h);
    // Messages to a peer without consent are not recorded, so the deadline is placed one hour past
    // the advanced clock to keep this one valid.
    service->contactState().consentDeadlines.insert_or_assign(peer, service->now() + std::chrono::microseconds(1h));
    ASSERT_FALSE(service->contactBook().recognitionEnabled(peer));
    announcement = SharedResult<void>::failed(StateError("Mesh offline"));
    // The failed announcement must not fail this call: recognition is still turned on, and the
    // error ends up only in the warnings.
    run(device->recordLocalMessage(peer));
    settle();
    EXPECT_TRUE(service->contactBook().recognitionEnabled(peer));
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(warnings, std::vector<std::string>{"Recognition announcement unavailable: Mesh offline"});

    // Recognition is already on, so the count stays at 1.
    run(device->recordLocalMessage(peer));
    settle();
    EXPECT_EQ(announcements, 1);
}

// For a known peer the mesh conversation is closed first, then the peer is declined, then its
// nearby endpoint is removed if it has one. For an unknown peer only an open session is closed.
TEST_F(DeviceSendsTest, Disconnections) {
    ProtocolClockFunction clock = [this] { return service->now(); };
    struct Case {
        const char* name;
        std::string endpoint;
        std::optional<std::string> peer;
        bool session;
        std::vector<std::string> paths;
        bool registered;
    };
    // The registered column differs by path: after the call the peer with a session still has its
    // connection entry, while the mesh peer has lost it.
    const Case cases[] = {
        {"a known peer with a session",
         "lan:0",
         "peer-1",
         true,
         {"close mesh peer-1: Conversation disconnected", "decline peer-1", "remove nearby e1"},
         true},
        {"a known peer over the mesh",
         "mesh:peer-key",
         "peer-2",
         false,
         {"close mesh peer-2: Conversation disconnected", "decline peer-2"},
         false},
        {"an unknown peer with a session", "lan:4", std::nullopt, true, {}, false},
        {"an unknown peer without a session", "mesh:nobody", std::nullopt, false, {}, false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        paths.clear();
        // The pointer left from the previous row refers to a session that no longer exists.
        sessions.clear();
        auto links = InMemoryFrameLink::createPair();
        SecureSession session(timers, clock, *links.first, bob.device, true, bob.privateProfile, bob.discovery,
                              bob.publicProfile);
        if (entry.session) sessions[entry.endpoint] = &session;
        if (entry.peer) run(connections->registerConnection(entry.endpoint, *entry.peer, "Peer"));
        // The temporary object lives until the end of this statement, so the task has to be run to
        // its end within it.
        run(sends()->disconnect(entry.endpoint));
        EXPECT_EQ(paths, entry.paths);
        // The session is built in each row but listed only in some, so this also checks that an
        // unlisted one is left open.
        EXPECT_EQ(session.state() == SessionState::closed, entry.session);
        if (entry.peer) {
            EXPECT_EQ(connections->getEndpointId(*entry.peer).has_value(), entry.registered);
        }
    }
}

}  // namespace
}  // namespace ulvox::test
