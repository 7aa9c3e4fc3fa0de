// The transport service's device-level members: bytes to an endpoint, the
// record of a local message and its consent horizon, and the manual
// connection with its two cells, over the service's contact book on
// virtual time and scripted paths.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nearby_test_support.h"
#include "test_support/expect_error.h"
#include "transport_service_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/service/connections/connection_service.h"
#include "ulvoxen_app/service/transport/contacts/contact_book.h"
#include "ulvoxen_app/service/transport/contacts/contact_state.h"
#include "ulvoxen_app/service/transport/core/transport_device_sends.h"

namespace ulvox::test {
namespace {

using transport::TransportDeviceSends;

// The tests build a TransportDeviceSends whose environment callbacks read this fixture's flags and
// append to its vectors. A test sets eligible, restrictedNow, inPerson or gate, runs one of the
// device's tasks, and then reads attempts, meshSends or warnings to see how far the call got. The
// contact state is the real service's own, so a consent horizon moved by the device shows up
// through horizon(). SetUp has to build and initialize the service before sends() is called,
// because the environment points into it.
class DeviceSendsTest : public TransportServiceFixture {
protected:
    void SetUp() override {
        TransportServiceFixture::SetUp();
        build();
        initialize();
    }

    // The callbacks capture the fixture and read its flags at call time, so a test may flip
    // eligible after the device exists. The device must not outlive the fixture.
    std::unique_ptr<TransportDeviceSends> sends() {
        transport::DeviceSendEnvironment environment;
        environment.now = [this] { return service->now(); };
        environment.closed = [] { return false; };
        environment.mayCommunicate = [this] { return eligible; };
        environment.contactsRestricted = [this] { return restrictedNow; };
        environment.inPersonAdditionActive = [this] { return inPerson; };
        environment.contacts = [this] { return &service->contactBook(); };
        // This pointer is taken once, while the contact book and discovery identity are looked up
        // on each call. A device made here therefore belongs to the service that is current now.
        environment.state = &service->contactState();
        environment.discovery = [this] { return &service->discoveryIdentity(); };
        environment.connections = [this] { return connections; };
        environment.warn = [this](const std::string& text) { warnings.push_back(text); };
        // The address is taken by value because the coroutine can be suspended at the gate after
        // its caller has moved on. The attempt is recorded before the wait, so a test can count a
        // connection that is still held.
        environment.lanConnect = [this](std::string address, std::optional<ProtocolTime> at) -> QCoro::Task<void> {
            attempts.emplace_back(address, at.has_value());
            if (gate) co_await *gate;
            if (address == "unreachable") throw StateError("Peer unreachable");
        };
        environment.isSecureEndpoint = [](const std::string& endpoint) { return endpoint.starts_with("mesh:"); };
        environment.sendOnMesh = [this](std::string peer, std::string recipient, std::string text,
                                        std::optional<std::chrono::seconds> lifetime) -> QCoro::Task<void> {
            // A missing lifetime is written as "default", which keeps it distinct from a lifetime
            // in seconds at the end of the recorded line.
            meshSends.push_back(peer + " " + recipient + " " + text + " " +
                                (lifetime ? std::to_string(lifetime->count()) : std::string("default")));
            co_return;
        };
        return std::make_unique<TransportDeviceSends>(std::move(environment));
    }

    // An empty result means the peer has no consent entry, which is different from an entry whose
    // time has passed.
    std::optional<ProtocolTime> horizon(const std::string& peerId) const {
        const auto& deadlines = service->contactState().consentDeadlines;
        const auto found = deadlines.find(peerId);
        if (found == deadlines.end()) return std::nullopt;
        return found->second;
    }

    bool eligible = true;
    bool restrictedNow = false;
    bool inPerson = false;
    // While empty, lanConnect runs straight through; once set, it waits there until the test
    // completes the result.
    std::optional<SharedResult<void>> gate;
    // This initializer runs when the fixture is constructed, ahead of SetUp, so services must
    // already be set by then.
    std::shared_ptr<ConnectionService> connections =
        std::make_shared<ConnectionService>(*services, std::make_shared<NoConnectionRows>());
    std::vector<std::pair<std::string, bool>> attempts;
    std::vector<std::string> meshSends;
    std::vector<std::string> warnings;
    TestDevice bob{"Bob"};
};

TEST_F(DeviceSendsTest, ControlTextsLiveSixtySecondsOnTheMesh) {
    // Only the type field of a JSON object decides: the extra id in the pong changes nothing,
    // while an array holding "ping" and the bare word ping get no lifetime of their own.
    const std::pair<const char*, std::optional<std::chrono::seconds>> texts[] = {
        {R"({"type":"ping"})", 60s},   {R"({"type":"pong","id":1})", 60s},
        {R"({"type":"ack"})", 60s},    {R"({"type":"message"})", std::nullopt},
        {R"(["ping"])", std::nullopt}, {"ping", std::nullopt},
    };
    for (const auto& [text, lifetime] : texts) EXPECT_EQ(transport::deviceTextLifetime(text), lifetime) << text;

    auto device = sends();
    // Registration ties the endpoint to peer-1. The send then names both the peer and the
    // recipient key, which is the endpoint without its "mesh:" prefix.
    run(connections->registerConnection("mesh:peer-key", "peer-1", "Peer"));
    run(device->sendBytes("mesh:peer-key",
                          Bytes{'{', '"', 't', 'y', 'p', 'e', '"', ':', '"', 'a', 'c', 'k', '"', '}'}));
    EXPECT_EQ(meshSends, std::vector<std::string>{R"(peer-1 peer-key {"type":"ack"} 60)"});
}

TEST_F(DeviceSendsTest, SendBytesRefusals) {
    auto device = sends();
    eligible = false;
    // No connection is registered for mesh:x either, so this error also shows that eligibility is
    // checked before the recipient is looked up.
    expectTaskError<StateError>(device->sendBytes("mesh:x", Bytes{'a'}), "Eligibility required");
    eligible = true;
    // Without the "mesh:" prefix the endpoint is not a secure one, so the bytes take the nearby
    // path.
    expectTaskError<UnsupportedError>(device->sendBytes("endpoint-7", Bytes{'a'}), "Nearby requires Android");
    expectTaskError<StateError>(device->sendBytes("mesh:nobody", Bytes{'a'}), "Unknown private recipient");
    EXPECT_TRUE(meshSends.empty());
}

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
    // The horizon is the message time plus 24 hours. A message from 24 hours ago would give start
    // itself and one from an hour ago start plus 23 hours, both too early to move it. A message
    // one second ahead of the clock is ignored, although its horizon would be later.
    const Case cases[] = {
        {"in the future", std::chrono::microseconds(1s), false},
        {"a day old", -std::chrono::microseconds(24h), false},
        {"an hour old, before the recorded horizon", -std::chrono::microseconds(1h), false},
        {"now, after two hours", std::chrono::microseconds(2h), true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        if (entry.moves) advance(2h);
        const auto before = horizon(peer);
        // The moving row takes its time from the clock after the advance, so the message is
        // current and not in the future: about start plus 2 hours, giving a horizon of start plus
        // 26.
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
    EXPECT_EQ(horizon("stranger"), std::nullopt);
}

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
    };
    // A refusal by rule answers false without an attempt or a warning. A failed attempt also
    // answers false, but sets contactUnavailable and leaves a warning instead of throwing.
    const Case cases[] = {
        {"ineligible", false, false, false, "127.0.0.2:45821", false, false, false},
        {"restricted", false, true, false, "127.0.0.2:45821", false, false, false},
        {"restricted in person", true, true, true, "127.0.0.2:45821", true, true, false},
        {"reachable", true, false, false, "127.0.0.2:45821", true, true, false},
        {"unreachable", true, false, false, "unreachable", false, true, true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        eligible = entry.eligible;
        restrictedNow = entry.restricted;
        inPerson = entry.inPerson;
        attempts.clear();
        warnings.clear();
        // A new device for each row keeps contactUnavailable from carrying over.
        auto device = sends();
        EXPECT_EQ(run(device->connect(entry.address)), entry.answer);
        EXPECT_EQ(attempts.size(), entry.attempted ? 1u : 0u);
        if (entry.attempted) {
            // In-person adding under restriction connects without a conversation request time; the
            // unrestricted attempts pass one.
            EXPECT_EQ(attempts[0].second, !entry.restricted) << "conversation request time";
        }
        // The connecting cell must be cleared after a thrown error too, not only after success.
        EXPECT_FALSE(device->lanConnecting());
        EXPECT_EQ(device->contactUnavailable(), entry.unavailable);
        EXPECT_EQ(warnings, entry.unavailable ? std::vector<std::string>{"Local connection failed: Peer unreachable"}
                                              : std::vector<std::string>{});
    }
}

TEST_F(DeviceSendsTest, ASecondManualConnectionWhileOneRunsAnswersFalse) {
    auto device = sends();
    // The gate has to be set before connect runs, since lanConnect looks at it only once, right
    // after recording the attempt.
    gate = SharedResult<void>();
    auto first = SharedResult<bool>::fromTask(device->connect("127.0.0.2:45821"));
    settle();
    EXPECT_TRUE(device->lanConnecting());
    // The second call is turned away before lanConnect, and it must not clear the connecting cell
    // that the first call still holds.
    EXPECT_FALSE(run(device->connect("127.0.0.3:45821")));
    EXPECT_TRUE(device->lanConnecting());
    EXPECT_EQ(attempts.size(), 1u);
    gate->complete();
    // Completing the gate only lets the first call go on; it has to run to its end before its
    // value can be read.
    settle();
    EXPECT_TRUE(first.value());
    EXPECT_FALSE(device->lanConnecting());
}

}  // namespace
}  // namespace ulvox::test
