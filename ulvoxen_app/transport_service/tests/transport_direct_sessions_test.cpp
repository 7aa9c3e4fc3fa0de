// The transport service's direct sessions: a session of this device over an
// in-memory link is attached to the service, and a second session plays the
// peer, with a committed channel of its own so that the tests see which
// packets the service acknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <QEventLoop>
#include <QTimer>
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvox_async/ordered_turn.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvox_protocol/binary_codec.h"

#include "ulvox_transport/lan/lan_transport.h"
#include "ulvox_transport/link/in_memory_frame_link.h"
#include "ulvox_transport/mesh/mesh_links.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/committed_channel.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/test_support/test_device.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvoxen_app/transport_service/testing/feature_stand_in.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/kernel/logging/logging_service.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_life_hooks.h"
#include "ulvoxen_app/transport_service/core/transport_nearby_sessions.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"

namespace ulvox::test {
namespace {

using transport::TransportDirectSessions;

// Keeps the title and text of each message shown, in order, so a test can read back what the user
// would have seen. The two optional numbers of a message are dropped.
class RecordingUi final : public AppUi {
public:
    using AppUi::AppUi;
    void message(const std::string& title, const std::string& text, std::optional<std::uint32_t>,
                 std::optional<std::uint32_t>) override {
        messages.emplace_back(title, text);
    }
    std::vector<std::pair<std::string, std::string>> messages;
};

// Destroys a session built in storage the test holds, or one on the heap.
struct SessionDeleter {
    // False unless the pair is built in given storage, so a default deleter goes with an ordinary
    // heap session. A wrong flag would either free memory the heap never handed out or leak the
    // session.
    bool placed = false;
    void operator()(SecureSession* session) const {
        if (placed) {
            // Runs the destructor and leaves the memory alone: the storage belongs to the test,
            // which may build the next session in it.
            session->~SecureSession();
        } else {
            delete session;
        }
    }
};

// Storage in which a session is built, so that the next one built there
// has the very address of the one that went.
struct alignas(SecureSession) SessionStorage {
    // Raw bytes, so no session exists until one is placed here. The alignment on the struct
    // carries over to this first member, which makes its address fit for a session.
    std::byte bytes[sizeof(SecureSession)];
};

// One session of this device attached to the service, and the peer's.
struct DirectPair {
    // Declared first and therefore destroyed last: both sessions are built over these links and
    // must not outlive them.
    std::pair<std::unique_ptr<InMemoryFrameLink>, std::unique_ptr<InMemoryFrameLink>> links =
        InMemoryFrameLink::createPair();
    std::unique_ptr<SecureSession, SessionDeleter> local;
    std::unique_ptr<SecureSession> remote;
    // Declared after the peer's session because its send callback holds a bare pointer to that
    // session; in destruction the channel goes first.
    std::unique_ptr<CommittedChannel> remoteChannel;
};

class DirectSessionsTest : public TransportServiceFixture {
protected:
    // The dependencies are filled in by a callback set here and used once a test builds the
    // service. The base SetUp runs first. A test that needs other dependencies replaces the
    // callback before it calls start().
    void SetUp() override {
        TransportServiceFixture::SetUp();
        tuneDependencies = [this](transport::TransportDependencies& dependencies) {
            // Handed over as a function, not a value: the connection service is created in start()
            // after build(), so it does not exist yet when the dependencies are put together.
            dependencies.connections = [this] { return connections; };
            dependencies.appUi = ui;
            dependencies.logging = logging;
        };
    }

    // The order matters: the restriction is set before build(), the features and connections need
    // what build() made, and all of it has to be in place when initialize() runs. After this the
    // service is ready for sessions to be attached.
    void start(bool restrictContacts = false) {
        restrict = restrictContacts;
        build();
        // The private reactions live above the transport: a type of their
        // rule, whose owner refuses what reaches it, stands in for theirs.
        service->features().add(std::make_unique<WireTypeOwner>("reaction", sessionOnlyAdmission()));
        // Made between build() and initialize(), so the callback from SetUp() finds it from
        // initialization on. Until this line that callback yields null.
        connections = std::make_shared<ConnectionService>(*services, std::make_shared<NoConnectionRows>());
        login->username = QStringLiteral("Alice");
        initialize();
    }

    TransportDirectSessions& direct() { return service->directSessions(); }

    // Attaches a new pair to the service's own direct sessions. Without an endpoint id the session
    // is numbered as a LAN one, "lan:0", "lan:1" and so on; `expected` is the device id the peer
    // must turn out to have.
    std::unique_ptr<DirectPair> open(const TestDevice& peer, std::optional<std::string> endpointId = std::nullopt,
                                     std::optional<std::string> expected = std::nullopt,
                                     SecureSessionOptions peerOptions = {}) {
        return openOn(direct(), peer, std::move(endpointId), std::move(expected), std::move(peerOptions));
    }

    // As open(), attached to `sessions`; this device's session is built in
    // `storage` when there is one.
    std::unique_ptr<DirectPair> openOn(TransportDirectSessions& sessions, const TestDevice& peer,
                                       std::optional<std::string> endpointId = std::nullopt,
                                       std::optional<std::string> expected = std::nullopt,
                                       SecureSessionOptions peerOptions = {}, SessionStorage* storage = nullptr) {
        auto pair = std::make_unique<DirectPair>();
        ProtocolClockFunction clock = [this] { return service->now(); };
        // Null selects the heap. The same condition sets the deleter's flag below, so construction
        // and destruction agree.
        void* place = storage != nullptr ? static_cast<void*>(storage->bytes) : nullptr;
        // Both branches pass the same arguments and differ in where the session is built; a change
        // to one has to be made to the other.
        const auto build = [&](void* where) {
            return where != nullptr
                       ? new (where) SecureSession(timers, clock, *pair->links.first, service->identity(), true,
                                                   service->localProfile(),
                                                   service->discoveryIdentity().keyring().current(),
                                                   service->publicProfile())
                       : new SecureSession(timers, clock, *pair->links.first, service->identity(), true,
                                           service->localProfile(), service->discoveryIdentity().keyring().current(),
                                           service->publicProfile());
        };
        pair->local = std::unique_ptr<SecureSession, SessionDeleter>(build(place), SessionDeleter{place != nullptr});
        pair->remote =
            std::make_unique<SecureSession>(timers, clock, *pair->links.second, peer.device, false, peer.privateProfile,
                                            peer.discovery, peer.publicProfile, std::move(peerOptions));
        SecureSession* remote = pair->remote.get();
        // The peer's side of the commit protocol. What it sends goes out through the peer's
        // session, and packets delivered to it are dropped, since the tests care about the
        // receipts for its own sends.
        pair->remoteChannel = std::make_unique<CommittedChannel>(
            timers, [](Bytes) -> QCoro::Task<void> { co_return; },
            [remote](Bytes bytes) -> QCoro::Task<void> {
                auto sending = remote->send(std::move(bytes));
                co_await sending;
            });
        CommittedChannel* channel = pair->remoteChannel.get();
        // Receipts from the service come back as packets of the peer's session, so each packet is
        // fed to the channel. Without this connection no committed send of the peer would
        // complete, which one test below uses on purpose.
        QObject::connect(remote, &SecureSession::packetReceived, [channel](const Bytes& packet) {
            auto receiving = SharedResult<void>::fromTask(channel->receive(packet));
            (void)receiving;
        });
        // Attached before either side starts, so a refusal shows as a close reason right away and
        // the pair is returned unstarted. Callers that expect a refusal must look at the close
        // reason before anything else.
        sessions.attach(*pair->local, std::move(endpointId), std::move(expected));
        // A refused session is closed before it starts.
        if (pair->local->closeReason()) return pair;
        run(pair->local->start());
        run(pair->remote->start());
        // Lets the handshake run to its resting point. A pair that was not turned away is then
        // pairing and waits for consent, on this side usually through a listed request.
        settle();
        return pair;
    }

    // The user accepts the listed request and the peer consents.
    void connect(DirectPair& pair) { connectOn(direct(), pair); }
    // Accepts the last request in the list, so the pair passed in has to be the one that request
    // belongs to. A failed ASSERT leaves this helper but not the test that called it; the caller
    // carries on.
    void connectOn(TransportDirectSessions& sessions, DirectPair& pair) {
        ASSERT_FALSE(sessions.connectionRequests().empty());
        run(sessions.connectionRequests().back().second->accept());
        // Both sides must agree: accepting the request is this device's half, and without the
        // peer's consent the session would not reach the connected state asserted below.
        run(pair.remote->consent());
        settle();
        ASSERT_EQ(pair.local->state(), SessionState::connected);
    }

    // Whether the peer's committed send got its receipt (else it times out
    // on virtual time).
    bool committed(DirectPair& pair, Bytes bytes) {
        CommittedSendOptions options;
        // A packet the service refuses gets no receipt and runs into the timeout. Keeping the
        // channel through that lets one pair send a refused packet and then go on with the next
        // case.
        options.retainChannelOnReceiptTimeout = true;
        auto sending = SharedResult<void>::fromTask(pair.remoteChannel->send(std::move(bytes), true, options));
        settle();
        // Moves virtual time one second at a time, for at most 100 seconds, and stops once the
        // send is decided. When the receipt came during settle() the loop does not run at all; a
        // refused packet ends here by its timeout, as a failed send.
        for (int i = 0; i < 100 && !sending.isFinished(); ++i) advance(1s);
        EXPECT_TRUE(sending.isFinished());
        return sending.isFinished() && !sending.isFailed();
    }

    // Searching backwards from position 0 can match at the start of the line and nowhere else.
    // With the bare prefix "Direct packet not committed: " it therefore finds a refusal whatever
    // its reason.
    bool warned(const std::string& prefix) const {
        return std::any_of(warnings.begin(), warnings.end(),
                           [&prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; });
    }

    std::shared_ptr<ConnectionService> connections;
    std::shared_ptr<RecordingUi> ui = std::make_shared<RecordingUi>();
    // Filled by the logging service below and added to for the whole test. Cases that check for a
    // warning, or for none, clear it first so that an earlier case's line does not count.
    std::vector<std::string> warnings;
    std::shared_ptr<LoggingService> logging =
        std::make_shared<LoggingService>(LoggingOptions{.developmentBuild = true,
                                                        .output =
                                                            [this](LogLevel level, std::string_view text) {
                                                                // Lines of other levels are dropped. The text is a
                                                                // view, so a string of its own is stored.
                                                                if (level == LogLevel::warning)
                                                                    warnings.emplace_back(text);
                                                            },
                                                        .qtMessages = false});
    TestDevice bob{"Bob"};
};

// --- attachment ---------------------------------------------------------------

TEST_F(DirectSessionsTest, ASessionAttachedWithoutEligibilityLeavesNoTrace) {
    // Written out instead of calling start(), which builds without a migration mode. In the
    // receiving mode a session is refused at attachment, so open() returns before either side has
    // started.
    build(ProfileMigrationMode::receiving);
    login->username = QStringLiteral("Alice");
    initialize();
    auto pair = open(bob);
    EXPECT_EQ(pair->local->closeReason(), std::optional<std::string>("Eligibility required"));
    EXPECT_TRUE(direct().endpointIds().empty());
    EXPECT_EQ(direct().bindingJobs(), 0u);
    // "lan:0" is the id the first LAN session would have been given, so a leftover channel would
    // be found under it.
    EXPECT_EQ(direct().channel("lan:0"), nullptr);
    EXPECT_EQ(direct().contactRevision(), 0);
}

// The ids are handed out at attachment: none of the three sessions is connected, yet each already
// has its endpoint and its committed channel.
TEST_F(DirectSessionsTest, LanSessionsCountTheirEndpointIdsFromZero) {
    start();
    TestDevice carol{"Carol"};
    TestDevice dave{"Dave"};
    auto first = open(bob);
    auto second = open(carol);
    auto third = open(dave);
    EXPECT_EQ(direct().endpointIds(), (std::vector<std::string>{"lan:0", "lan:1", "lan:2"}));
    EXPECT_EQ(direct().session("lan:1"), second->local.get());
    EXPECT_NE(direct().channel("lan:2"), nullptr);
}

// Follows one LAN session from its request over the connection to its close, and checks at each
// stage the direct sessions, the mesh and the connection service, which have to agree.
TEST_F(DirectSessionsTest, AdmittedSessionBecomesAMeshLinkAndARegisteredConnection) {
    start();
    auto pair = open(bob);
    // A pairing LAN session is no mesh link yet.
    EXPECT_EQ(direct().lanLinkCount(), 0);
    ASSERT_EQ(direct().connectionRequests().size(), 1u);
    const auto& request = *direct().connectionRequests().front().second;
    // Before the connection the request names the peer by its public profile's id. The
    // registration further down is under the private profile's id, so a lookup has to use the id
    // that belongs to its stage.
    EXPECT_EQ(request.deviceId(), bob.publicProfile.id);
    EXPECT_TRUE(request.fields().anonymous);
    EXPECT_FALSE(request.fields().inPerson);
    // The request is in the service's one pending list, which the screens
    // show, and leaves it with the direct session's.
    const auto pending = [this] { return service->pairing().requests().connectionRequests.value(); };
    // The lambda reads the list anew on each call, so the same expression shows the request here
    // and its absence after the connection.
    ASSERT_EQ(pending().size(), 1u);
    EXPECT_EQ(pending().front(), direct().connectionRequests().front().second);
    connect(*pair);
    EXPECT_TRUE(direct().connectionRequests().empty());
    EXPECT_TRUE(pending().empty());
    EXPECT_EQ(direct().lanLinkCount(), 1);
    EXPECT_EQ(service->lanPeers().lanLinkCount(), 1);
    EXPECT_TRUE(service->mesh().hasLink("lan:0"));
    // The link's neighbour is named as its mesh frames name it: by the alias
    // that signs them, not by the device identity the session showed
    // privately once connected.
    EXPECT_TRUE(service->mesh().links().sessionPeerIs("lan:0", bob.discovery->id()));
    EXPECT_FALSE(service->mesh().links().sessionPeerIs("lan:0", bob.privateProfile.id));
    EXPECT_EQ(connections->getEndpointId(bob.privateProfile.id), std::optional<std::string>("lan:0"));
    EXPECT_TRUE(service->contactBook().hasConversationConsent(bob.privateProfile.id));
    EXPECT_EQ(direct().bindingJobs(), 0u);

    // Closing undoes the link and the registration.
    run(awaitResult(pair->remote->close("Done")));
    settle();
    EXPECT_EQ(direct().lanLinkCount(), 0);
    EXPECT_FALSE(service->mesh().hasLink("lan:0"));
    EXPECT_EQ(connections->getEndpointId(bob.privateProfile.id), std::nullopt);
    EXPECT_TRUE(direct().endpointIds().empty());
}

TEST_F(DirectSessionsTest, OnlyAnUpdateRequiredCloseShowsTheConnectionOptionsMessage) {
    start();
    // The first reason carries a detail after "Update required", and the message shown is
    // nevertheless the fixed text below, without that detail.
    const std::pair<const char*, bool> reasons[] = {{"Update required: protocol 5", true}, {"Disconnected", false}};
    for (const auto& [reason, shown] : reasons) {
        // The recorder is shared by both rounds; without clearing it the message of the first
        // would make the second fail.
        ui->messages.clear();
        auto pair = open(bob);
        run(awaitResult(pair->local->close(reason)));
        settle();
        if (shown) {
            ASSERT_EQ(ui->messages.size(), 1u) << reason;
            EXPECT_EQ(ui->messages[0].first, "Connection options");
            EXPECT_EQ(ui->messages[0].second, "Update both apps to compatible versions to connect.");
        } else {
            EXPECT_TRUE(ui->messages.empty()) << reason;
        }
    }
}

// Both sessions are attached under "radio:x", so the second takes the endpoint over. A close
// handled by endpoint id alone would then tear down Carol's session when Bob's goes; the id has to
// be matched with the session that holds it.
TEST_F(DirectSessionsTest, AStaleSessionsCloseLeavesTheNewerEndpointAlone) {
    start();
    TestDevice carol{"Carol"};
    auto older = open(bob, std::string("radio:x"));
    auto newer = open(carol, std::string("radio:x"));
    ASSERT_EQ(direct().session("radio:x"), newer->local.get());
    // Kept to compare identity: after the close the endpoint must still have this very channel,
    // not merely an open one.
    CommittedChannel* channel = direct().channel("radio:x");
    run(awaitResult(older->local->close("Gone")));
    settle();
    EXPECT_EQ(direct().session("radio:x"), newer->local.get());
    EXPECT_EQ(direct().channel("radio:x"), channel);
    EXPECT_FALSE(channel->isClosed());
}

// A session that lost its endpoint to a newer one still carries its own
// committed channel: when it closes, a send still waiting on that channel
// fails at once instead of waiting out its receipt.
TEST_F(DirectSessionsTest, AStaleSessionsCloseFailsTheSendsWaitingOnItsOwnChannel) {
    start();
    TestDevice carol{"Carol"};
    auto older = open(bob, std::string("radio:x"));
    connect(*older);
    // Holds the older session's channel by shared ownership, because the endpoint id leads to the
    // newer session's channel once Carol is attached.
    const std::shared_ptr<CommittedChannel> stale = direct().committedChannel("radio:x");
    ASSERT_NE(stale, nullptr);
    auto newer = open(carol, std::string("radio:x"));
    ASSERT_NE(direct().committedChannel("radio:x"), stale);
    // Bob's side drops what arrives: the receipt never comes back.
    QObject::disconnect(older->remote.get(), &SecureSession::packetReceived, nullptr, nullptr);
    // Sent as a committed packet, so it stays unfinished until a receipt, a timeout or the close
    // of the channel. The check after settle() makes sure that it really is waiting before the
    // session closes.
    auto waiting = SharedResult<void>::fromTask(stale->send(Bytes{'h', 'i'}, true, {}));
    settle();
    ASSERT_FALSE(waiting.isFinished());
    run(awaitResult(older->local->close("Gone")));
    settle();
    EXPECT_TRUE(stale->isClosed());
    ASSERT_TRUE(waiting.isFinished());
    expectError<StateError>([&] { waiting.value(); }, "Link closed before commit");
    // The close reaches the channel the session carried, not the one now found under the shared
    // endpoint id.
    EXPECT_FALSE(direct().committedChannel("radio:x")->isClosed());
}

// The pair is opened but neither side consents, so the session is caught before it became a
// connection. Shutdown has to cover these as well as connected ones.
TEST_F(DirectSessionsTest, ClosingTheServiceEndsASessionStillPairing) {
    start();
    auto pair = open(bob);
    ASSERT_EQ(pair->local->state(), SessionState::pairing);
    closeService();
    EXPECT_EQ(pair->local->closeReason(), std::optional<std::string>("Transport shutdown"));
}

// One hook throws and a later one looks at the state midway through shutdown, which shows two
// things at once: the remaining steps still run after a failure, and the committed channels close
// while the session is still connected.
TEST_F(DirectSessionsTest, ShutdownClosesTheCommittedChannelsBeforeTheTransportsAlsoAfterAFailedStep) {
    start();
    auto pair = open(bob);
    connect(*pair);
    const std::shared_ptr<CommittedChannel> channel = direct().committedChannel("lan:0");
    ASSERT_NE(channel, nullptr);
    service->lifeHooks().closePrivateRoomService = []() -> QCoro::Task<void> {
        throw StateError("Room service refused to close");
        // Never reached, but a co_return makes the lambda a coroutine, so the error ends up in the
        // returned task. Without it this would be a plain function that throws out of the call
        // itself.
        co_return;
    };
    // Seen by the step that follows the channels, while the session itself
    // is still open: the channel closed on its own, not with the session.
    std::optional<bool> closedBeforeTransports;
    std::optional<SessionState> sessionThen;
    SecureSession* local = pair->local.get();
    // Holds the channel by shared ownership, so it can still be asked after the direct sessions
    // let go of theirs. The session pointer is bare and relies on `pair`, which lives to the end
    // of the test.
    service->lifeHooks().closeGroupLiveVideo = [&closedBeforeTransports, &sessionThen, channel,
                                                local]() -> QCoro::Task<void> {
        closedBeforeTransports = channel->isClosed();
        sessionThen = local->state();
        co_return;
    };
    // The failed step's error comes out when the whole shutdown is awaited, after the later steps
    // ran; the session's close reason checked below proves that they did.
    expectError<StateError>([&] { run(awaitResult(service->shutdown())); }, "Room service refused to close");
    EXPECT_EQ(closedBeforeTransports, std::optional<bool>(true));
    EXPECT_EQ(sessionThen, std::optional<SessionState>(SessionState::connected));
    EXPECT_EQ(local->closeReason(), std::optional<std::string>("Transport shutdown"));
    // The hooks refer to local variables of this test, so the service that keeps them is destroyed
    // while those variables still exist.
    service.reset();
}

// Notes the endpoint of every contact recording handed to it.
class RecordingPairing final : public transport::DirectPairingPort {
public:
    // Ignores the session and confirms nothing: the endpoint id alone tells which attachment the
    // direct sessions picked for it.
    QCoro::Task<void> admitContactRecording(SecureSession&, RecordingAdmission admission) override {
        admitted.push_back(admission.endpointId);
        co_return;
    }
    std::vector<std::string> admitted;
};

// Holds the connected handling of a session until the gate opens.
QCoro::Task<void> passGate(SharedResult<void> gate) { co_await gate; }

// The owner of a session may destroy it before the direct sessions took the
// close it announced (their handling of an earlier event still awaits), or
// without closing it at all. Either way nothing of it may stay behind.
TEST_F(DirectSessionsTest, ASessionDestroyedBeforeItsCloseIsHandledLeavesNothingBehind) {
    start();
    // Kept to be put back after the loop, so the service does not go on with a hook that waits at
    // a gate of this test.
    const auto promote = direct().environment().promoteDiscovery;
    struct Case {
        const char* name;
        bool connectFirst;
    };
    const Case cases[] = {
        {"closed while its connection is still being admitted", true},
        {"destroyed while pairing, never closed", false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // A completed gate stays open, so each case needs a new one; a reused gate would let the
        // second case through at once.
        SharedResult<void> gate;
        // The connected handling awaits this hook, so the closed gate holds the admission halfway.
        // The case that never connects does not get this far.
        direct().environment().promoteDiscovery = [gate](std::string, std::string) { return passGate(gate); };
        TestDevice peer{entry.name};
        auto pair = open(peer);
        ASSERT_EQ(direct().endpointIds().size(), 1u);
        const std::string endpoint = direct().endpointIds().front();
        if (entry.connectFirst) {
            connect(*pair);
            ASSERT_TRUE(direct().bindingJobRuns(*pair->local)) << "the admission did not wait at the gate";
            // The mesh link exists although the admission still waits. It is therefore one of the
            // things that the interrupted admission has to undo.
            ASSERT_TRUE(service->mesh().hasLink(endpoint));
            (void)pair->local->close("Gone");
        } else {
            ASSERT_EQ(direct().connectionRequests().size(), 1u);
        }
        // Destroys the session while its handling is still suspended. In the first case its close
        // has been announced but not taken; in the second there was no close at all.
        pair->local.reset();
        // Now the held handling resumes with its session gone. It must finish its cleanup without
        // touching the session.
        gate.complete();
        settle();
        EXPECT_TRUE(direct().endpointIds().empty());
        EXPECT_EQ(direct().session(endpoint), nullptr);
        EXPECT_EQ(direct().channel(endpoint), nullptr);
        EXPECT_FALSE(service->mesh().hasLink(endpoint));
        EXPECT_TRUE(direct().connectionRequests().empty());
        EXPECT_TRUE(service->pairing().requests().connectionRequests.value().empty());
        EXPECT_EQ(direct().bindingJobs(), 0u);
        EXPECT_EQ(direct().lanLinkCount(), 0);
        // Looked up by the private id under which a connected peer is registered: the resumed
        // admission must not register a peer whose session has gone.
        EXPECT_EQ(connections->getEndpointId(peer.privateProfile.id), std::nullopt);
    }
    direct().environment().promoteDiscovery = promote;
}

// A session built at the address of one that went before its close was
// handled is a session of its own: the contact recording it hands in goes
// to its own attachment, and the late close of the one that went leaves it
// alone.
TEST_F(DirectSessionsTest, ASessionAtTheAddressOfOneThatWentGetsItsOwnAttachment) {
    start();
    // Declared before all that is built in it, so that it is still there when the sessions in it
    // are destroyed.
    SessionStorage storage;
    RecordingPairing pairing;
    transport::DirectFeatureHooks features;
    // Each element is constructed on its own, so the two gates open independently: the first holds
    // the session that goes, the second its successor.
    std::vector<SharedResult<void>> gates(2);
    std::size_t promotions = 0;
    // A copy of the service's environment with one hook replaced. The separate direct sessions
    // built from it share the service's mesh and connections, while the service's own hook stays
    // as it was.
    transport::DirectSessionEnvironment environment = direct().environment();
    environment.promoteDiscovery = [&gates, &promotions](std::string, std::string) {
        // The first promotion waits at gate 0 and the second at gate 1. A third would throw from
        // at() instead of passing unnoticed.
        return passGate(gates.at(promotions++));
    };
    TransportDirectSessions sessions(std::move(environment), pairing, features);
    TestDevice carol{"Carol"};

    // Ordered after the successor's endpoint, where a lookup by address
    // that keeps the last match finds it.
    auto gone = openOn(sessions, bob, std::string("lan:b"), std::nullopt, {}, &storage);
    connectOn(sessions, *gone);
    ASSERT_EQ(promotions, 1u);
    (void)gone->local->close("Gone");
    // Runs the destructor and leaves the storage free for the successor, while the close of this
    // session still waits behind gate 0.
    gone->local.reset();
    ASSERT_EQ(sessions.endpointIds(), std::vector<std::string>{"lan:b"}) << "the close was not held back";

    auto successor = openOn(sessions, carol, std::string("lan:a"), std::nullopt, {}, &storage);
    // The test has a meaning only if the addresses match. Here two attachments stand for one
    // address: "lan:b" for the session that went and "lan:a" for the one that lives.
    ASSERT_EQ(static_cast<void*>(successor->local.get()), static_cast<void*>(storage.bytes));
    connectOn(sessions, *successor);
    ASSERT_EQ(promotions, 2u);
    ASSERT_TRUE(sessions.bindingJobRuns(*successor->local));

    const ContactConfirmation commit = [](std::function<bool()>) -> QCoro::Task<void> { co_return; };
    EXPECT_NO_THROW(run(sessions.recordDirectContact(*successor->local, commit)));
    // The recording went to the successor's attachment although "lan:b" is still listed at this
    // moment.
    EXPECT_EQ(pairing.admitted, std::vector<std::string>{"lan:a"});

    // Lets the late close of the first session run. It may remove "lan:b" and nothing else; the
    // successor's handling is still waiting at gate 1 and has to survive it.
    gates[0].complete();
    settle();
    EXPECT_EQ(sessions.endpointIds(), std::vector<std::string>{"lan:a"});
    EXPECT_FALSE(service->mesh().hasLink("lan:b"));
    EXPECT_TRUE(service->mesh().hasLink("lan:a"));
    EXPECT_TRUE(sessions.bindingJobRuns(*successor->local));

    gates[1].complete();
    settle();
    EXPECT_EQ(connections->getEndpointId(carol.privateProfile.id), std::optional<std::string>("lan:a"));
    // These direct sessions are not the ones the service closes, so the test disposes of them
    // itself while it can still run tasks.
    run(sessions.dispose());
    EXPECT_TRUE(sessions.endpointIds().empty());
    EXPECT_FALSE(service->mesh().hasLink("lan:a"));
}

// --- pairing and admission ----------------------------------------------------

TEST_F(DirectSessionsTest, PairingRefusals) {
    struct Case {
        const char* name;
        bool restricted;
        std::optional<std::string> endpoint;
        std::optional<std::string> expected;
        bool blockPeer;
        bool peerRequiresCode;
        // The close reason expected on this device's side. Being optional, it is compared directly
        // with the session's, so a session that stayed open fails the check too.
        std::optional<std::string> reason;
        bool declined;
    };
    // Each row breaks one rule. A blocked peer and one whose id is not the expected one end with
    // the same reason; the code demand fails because its endpoint is a radio one; the stranger is
    // turned away by the restriction to contacts and is the one row that counts as declined.
    const Case cases[] = {
        {"blocked peer", false, std::nullopt, std::nullopt, true, false, "Identity changed or blocked", false},
        {"another device than expected", false, std::string("radio:e1"), std::string("someone-else"), false, false,
         "Identity changed or blocked", false},
        {"in person over radio", false, std::string("radio:e2"), std::nullopt, false, true,
         "In-person addition requires BLE or LAN", false},
        {"restricted stranger", true, std::nullopt, std::nullopt, false, false, "Pairing declined", true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // The restriction is fixed when the service is built, so each case ends the previous
        // service and starts another on new services instead of changing a running one.
        closeService();
        services = std::make_unique<AppServices>();
        start(entry.restricted);
        TestDevice peer{"Peer"};
        // Blocked by the public profile's id, the id a peer shows while it is pairing. This comes
        // before open(), since the pairing is what has to be refused.
        if (entry.blockPeer) run(awaitResult(blacklist->add(peer.publicProfile.id)));
        SecureSessionOptions options;
        options.requireCodeApproval = entry.peerRequiresCode;
        auto pair = open(peer, entry.endpoint, entry.expected, std::move(options));
        EXPECT_EQ(pair->local->closeReason(), entry.reason);
        EXPECT_EQ(pair->local->declined(), entry.declined);
        EXPECT_TRUE(direct().connectionRequests().empty());
    }
}

TEST_F(DirectSessionsTest, APairingRevisionChangedBeforeConnectionRevokesThePairing) {
    start();
    auto pair = open(bob);
    // Raised after the request was listed and before it is accepted: the consent was asked for
    // under an older revision and no longer counts. The steps of connect() are written out below
    // because that helper would insist on a connected session.
    service->contactState().raiseContactGeneration(bob.privateProfile.id);
    run(direct().connectionRequests().back().second->accept());
    run(pair->remote->consent());
    settle();
    EXPECT_EQ(pair->local->closeReason(), std::optional<std::string>("Pairing revoked"));
    EXPECT_FALSE(service->mesh().hasLink("lan:0"));
    EXPECT_EQ(connections->getEndpointId(bob.privateProfile.id), std::nullopt);
}

TEST_F(DirectSessionsTest, OfTwoAutomaticSessionsWithOnePeerTheGreaterConnectionIdCloses) {
    start();
    // Bob must be a known contact before the first session opens; only a recognised contact is
    // consented automatically, and this rule applies when both sides are automatic.
    befriend(bob.publicProfile, bob.privateProfile);
    std::vector<std::unique_ptr<DirectPair>> pairs;
    for (int i = 0; i < 2; ++i) {
        auto pair = open(bob);
        // A recognised contact is consented automatically, without a request.
        EXPECT_TRUE(direct().connectionRequests().empty());
        run(pair->remote->consent(true));
        settle();
        pairs.push_back(std::move(pair));
    }
    ASSERT_TRUE(pairs[0]->local->automatic() && pairs[0]->local->peerAutomatic());
    // The test does not choose the connection ids, so it works out which session has to go. If the
    // first has the greater id, "lan:0" closes and Bob is registered at "lan:1"; otherwise it is
    // the reverse.
    const bool firstGreater = pairs[0]->local->connectionId() > pairs[1]->local->connectionId();
    const auto& closedPair = firstGreater ? pairs[0] : pairs[1];
    const auto& keptPair = firstGreater ? pairs[1] : pairs[0];
    EXPECT_EQ(closedPair->local->closeReason(), std::optional<std::string>("Duplicate session"));
    EXPECT_EQ(keptPair->local->state(), SessionState::connected);
    EXPECT_EQ(connections->getEndpointId(bob.privateProfile.id),
              std::optional<std::string>(firstGreater ? "lan:1" : "lan:0"));
}

// --- routing ------------------------------------------------------------------

Bytes applicationFrame(const ValueMap& map) {
    return BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
}

// Bare bytes without a frame header, for packets that the service has to recognise as text.
Bytes text(const std::string& value) { return Bytes(value.begin(), value.end()); }

// Sends one packet of each form over a single connected pair and checks where it went, whether the
// peer got its receipt and which warning was logged. The cases share the session, so each also
// shows that the refusal before it did no lasting harm.
TEST_F(DirectSessionsTest, RoutingByPacketForm) {
    start();
    std::vector<std::string> applicationTypes;
    std::vector<std::string> featureTexts;
    auto& features = service->directFeatures();
    features.receiveApplicationData = [&](std::string peerId, ValueMap map, SecureSession*,
                                          SecureSession* monitor) -> QCoro::Task<void> {
        EXPECT_EQ(peerId, bob.privateProfile.id);
        EXPECT_NE(monitor, nullptr);
        applicationTypes.push_back(*map.find("type")->text());
        co_return;
    };
    features.receiveFeature = [&](PeerProfile, Bytes packet, std::function<bool()> ingress) -> QCoro::Task<void> {
        // The check handed along with a feature packet must hold while the session is connected
        // and its peer is approved, as it is here.
        EXPECT_TRUE(ingress());
        featureTexts.emplace_back(packet.begin(), packet.end());
        co_return;
    };
    // Live media is allowed for the contact, so the talkie frame is not held back by this rule; it
    // is dropped because no receiver is registered for it.
    features.localLiveMediaContactAllowed = [](const std::string&) { return true; };
    auto pair = open(bob);
    connect(*pair);

    struct Case {
        const char* name;
        Bytes packet;
        bool acknowledged;
        std::optional<std::string> warning;
    };
    // "GROUP:" at the start sends a text to the feature handler, prefix included; "hello" has no
    // such prefix and is refused. The reaction fails because its payload is the number 3 and not a
    // reaction. Rows whose warning is the bare prefix accept any reason.
    const Case cases[] = {
        {"group text", text("GROUP:hello"), true, std::nullopt},
        {"other text", text("hello"), false, "Direct packet not committed: Invalid direct application packet"},
        {"text that is no UTF-8", Bytes{0xff, 0xfe}, false, "Direct packet not committed: Invalid UTF-8"},
        {"session record frame", BinaryCodec::frame(BinaryFrameType::sessionRecord, Bytes{1}), false,
         "Direct packet not committed: Invalid direct application frame"},
        {"application data", applicationFrame(ValueMap{{"type", std::string("note")}}), true, std::nullopt},
        {"unparsable reaction", applicationFrame(ValueMap{{"type", std::string("reaction")}, {"payload", 3}}), false,
         "Direct packet not committed: "},
        {"talkie without support", applicationFrame(ValueMap{{"type", std::string("talkieLive")}}), true, std::nullopt},
        {"mesh frame of an unknown type", BinaryCodec::frame(12, Bytes{1, 2, 3}), false,
         "Direct packet not committed: "},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        warnings.clear();
        EXPECT_EQ(committed(*pair, entry.packet), entry.acknowledged);
        if (entry.warning) {
            EXPECT_TRUE(warned(*entry.warning));
        } else {
            EXPECT_FALSE(warned("Direct packet not committed: "));
        }
    }
    // The reaction and the talkie frame are application frames as well, yet they do not show up
    // here: they are routed by type before this handler is asked.
    EXPECT_EQ(applicationTypes, std::vector<std::string>{"note"});
    EXPECT_EQ(featureTexts, std::vector<std::string>{"GROUP:hello"});
    // A refused packet does not stop the session.
    EXPECT_EQ(pair->local->state(), SessionState::connected);
}

// A session's packets start one at a time in their order, each once the
// one before passed its turn: texts that pass it run on together, at most
// the window of them; a frame that takes no turn starts only once every
// earlier packet settled its writes.
TEST_F(DirectSessionsTest, PacketsStartInOrderOnceTheTurnBeforePassedWithinTheWindow) {
    start();
    std::vector<std::string> started;
    std::vector<std::string> ended;
    // One gate for all packets: while it is closed each handler that started stays unfinished, so
    // the number started shows the width of the window.
    SharedResult<void> gate;
    service->directFeatures().receiveApplicationData = [&](std::string, ValueMap map, SecureSession*,
                                                           SecureSession*) -> QCoro::Task<void> {
        // Claimed before anything is awaited. A "chat" gives the turn on and lets the next packet
        // start while this one still waits; a "note" finds that there is no turn to claim.
        OrderedTurn turn = OrderedTurn::claim();
        const std::string type = *map.find("type")->text();
        const std::string name = type + " " + *map.find("n")->text();
        started.push_back(name);
        if (type == "chat") {
            turn.pass();
        } else {
            EXPECT_FALSE(turn) << "a frame that takes no turn is offered none";
        }
        co_await gate;
        ended.push_back(name);
    };
    auto pair = open(bob);
    connect(*pair);
    const auto frame = [](const std::string& type, std::size_t index) {
        return applicationFrame(ValueMap{{"type", type}, {"n", std::to_string(index)}});
    };
    // Four more texts than the window holds, so some must wait, followed by one note behind them.
    const std::size_t texts = transport::kDirectPacketsInFlight + 4;
    // Sent straight through the session and not through the committed channel, so the sender does
    // not wait for a receipt that the closed gate would hold back.
    for (std::size_t index = 0; index < texts; ++index) run(pair->remote->send(frame("chat", index)));
    run(pair->remote->send(frame("note", 0)));
    settle();
    std::vector<std::string> expected;
    for (std::size_t index = 0; index < transport::kDirectPacketsInFlight; ++index) {
        expected.push_back("chat " + std::to_string(index));
    }
    EXPECT_EQ(started, expected) << "the window is full";
    EXPECT_TRUE(ended.empty());

    gate.complete();
    settle();
    for (std::size_t index = transport::kDirectPacketsInFlight; index < texts; ++index) {
        expected.push_back("chat " + std::to_string(index));
    }
    // The note takes no turn, so it starts after every chat has finished. It is therefore last in
    // both lists.
    expected.push_back("note 0");
    EXPECT_EQ(started, expected);
    // Handlers that ran side by side still end in the order they started, since they wait at the
    // same gate.
    EXPECT_EQ(ended, expected);
}

// A note of index `index`, padded to exactly `size` bytes.
Bytes paddedNote(std::size_t index, std::size_t size) {
    Bytes pad;
    for (int attempt = 0; attempt < 8; ++attempt) {
        Bytes frame =
            applicationFrame(ValueMap{{"type", std::string("note")}, {"n", std::to_string(index)}, {"pad", pad}});
        if (frame.size() == size) return frame;
        // The pad's length header may grow or shrink with it.
        pad.resize(pad.size() + size - frame.size());
    }
    // Reached when the size keeps jumping past the target. The failure is recorded and the test
    // goes on with an empty packet.
    ADD_FAILURE() << "no note of " << size << " bytes";
    return {};
}

// The bursts that fill the queue before the window: its bound in packets
// with small ones, its bound in bytes with the largest an honest peer sends.
struct QueueBurst {
    const char* name;
    std::size_t packetSize;
    // How many packets may wait in the queue, not counting the one being handled in front of it.
    std::size_t queued;
};
// The second bound is in bytes, and the whole-number division rounds down: it gives the packets
// that still fit, so one more goes past the bound. The constants come from the code under test, so
// a changed bound moves the bursts along with it.
const QueueBurst kQueueBursts[] = {
    {"small packets", 64, transport::kDirectPacketsQueued},
    {"largest packets", SecureSession::kMaxPacketSize,
     transport::kDirectPacketBytesQueued / SecureSession::kMaxPacketSize},
};

// The first note holds the window (a frame that takes no turn lets the next
// packet start only once it ended); the ones after it wait in the queue.
class DirectSessionPacketQueueTest : public DirectSessionsTest {
protected:
    void SetUp() override {
        DirectSessionsTest::SetUp();
        start();
        service->directFeatures().receiveApplicationData = [this](std::string, ValueMap map, SecureSession*,
                                                                  SecureSession*) -> QCoro::Task<void> {
            // Noted before the wait, so the list holds the notes that started, including the one
            // that is held.
            handled.push_back(std::stoul(*map.find("n")->text()));
            // Takes its own handle to the gate of this round. The tests assign a new gate for each
            // burst, and a waiting handler must stay with the one it began on.
            const SharedResult<void> held = gate;
            co_await held;
        };
    }

    // A connected session with a fresh peer whose notes 0 to `count` - 1
    // have reached this device's session.
    std::unique_ptr<DirectPair> sendNotes(const TestDevice& peer, std::size_t size, std::size_t count) {
        auto pair = open(peer);
        connect(*pair);
        // Each send has to succeed before the next one starts, so this helper suits bursts within
        // the bound; the flooding test sends by itself.
        for (std::size_t index = 0; index < count; ++index) run(pair->remote->send(paddedNote(index, size)));
        settle();
        return pair;
    }

    // Counts whole lines that are equal to the text, unlike warned(), which accepts a prefix. That
    // makes it possible to check that a warning was logged exactly once.
    std::size_t warningsOf(const std::string& text) const {
        return static_cast<std::size_t>(std::count(warnings.begin(), warnings.end(), text));
    }

    std::vector<std::size_t> handled;
    SharedResult<void> gate;
};

TEST_F(DirectSessionPacketQueueTest, AnHonestBurstUpToTheBoundPassesWholeAndInOrder) {
    for (const auto& burst : kQueueBursts) {
        SCOPED_TRACE(burst.name);
        handled.clear();
        warnings.clear();
        gate = SharedResult<void>();
        const TestDevice peer{burst.name};
        // One note for the handler plus a full queue, the most that may be outstanding. With a
        // queue of 3 that would be notes 0 to 3.
        auto pair = sendNotes(peer, burst.packetSize, 1 + burst.queued);
        EXPECT_EQ(handled, std::vector<std::size_t>{0});
        EXPECT_EQ(pair->local->state(), SessionState::connected);

        gate.complete();
        settle();
        std::vector<std::size_t> all(1 + burst.queued);
        std::iota(all.begin(), all.end(), std::size_t{0});
        EXPECT_EQ(handled, all);
        EXPECT_EQ(pair->local->state(), SessionState::connected);
        EXPECT_EQ(warningsOf(transport::kDirectPacketQueueFull), 0u);
        run(awaitResult(pair->local->close("Done")));
        settle();
    }
}

// Note 0 is being handled, notes 1 to `queued` fill the queue, and note `queued` + 1 must close
// the session. The sends go one by one so that the test can tell which of them did it.
TEST_F(DirectSessionPacketQueueTest, APeerThatFloodsPastTheBoundLosesTheSessionAndItsQueue) {
    for (const auto& burst : kQueueBursts) {
        SCOPED_TRACE(burst.name);
        handled.clear();
        warnings.clear();
        gate = SharedResult<void>();
        const TestDevice peer{burst.name};
        // The one in the window, a full queue, and then one more closes.
        auto pair = open(peer);
        connect(*pair);
        // Goes a few packets past the expected close, so a bound that acts too late is caught by
        // the index check, and one that never acts by the close reason after the loop.
        for (std::size_t index = 0; index < burst.queued + 4; ++index) {
            // Held as a result instead of being run to its end, because the send that closes the
            // session need not succeed.
            auto sending = SharedResult<void>::fromTask(pair->remote->send(paddedNote(index, burst.packetSize)));
            settle();
            if (index <= burst.queued) EXPECT_TRUE(sending.isFinished() && !sending.isFailed()) << index;
            if (pair->local->state() == SessionState::closed) {
                EXPECT_EQ(index, burst.queued + 1) << "closed by the first packet past the bound";
                break;
            }
        }
        EXPECT_EQ(pair->local->closeReason(), std::optional<std::string>(transport::kDirectPacketQueueFull));
        EXPECT_EQ(warningsOf(transport::kDirectPacketQueueFull), 1u);
        // The session object still exists in the pair, so its absence is checked by going through
        // the endpoints that are left.
        for (const auto& endpointId : direct().endpointIds()) {
            EXPECT_NE(direct().session(endpointId), pair->local.get());
        }

        // The queued packets went with the session: none of them is handled.
        gate.complete();
        settle();
        EXPECT_EQ(handled, std::vector<std::size_t>{0});
        EXPECT_EQ(warningsOf(transport::kDirectPacketQueueFull), 1u);
    }
}

// A feature's frames reach it while its registration lives; once the
// registration went they meet what they would without the feature: a
// deferred frame is taken and dropped, a reaction refused.
TEST_F(DirectSessionsTest, FramesOfAFeatureWhoseRegistrationWentAreNotTaken) {
    start();
    std::vector<std::string> taken;
    auto& features = service->directFeatures();
    auto pair = open(bob);
    connect(*pair);
    struct Case {
        const char* name;
        // Returns the registration as a pointer without a type, since the two features register
        // through different classes. Letting go of the pointer still destroys the real object and
        // so ends the registration.
        std::function<std::shared_ptr<void>()> enroll;
        Bytes packet;
        bool acknowledgedAfterwards;
    };
    const Case cases[] = {
        {"deferred",
         [&]() -> std::shared_ptr<void> {
             return std::make_shared<transport::DirectDeferredReceivers::Registration>(features.deferred.add(
                 "deferred",
                 [&](PeerProfile, Bytes, std::function<bool()>, SecureSession*, bool direct) -> QCoro::Task<void> {
                     EXPECT_TRUE(direct);
                     taken.emplace_back("deferred");
                     co_return;
                 }));
         },
         applicationFrame(ValueMap{{"type", std::string("deferred")}}), true},
        {"reaction",
         [&]() -> std::shared_ptr<void> {
             return std::make_shared<FeatureStandIn>(
                 service->features(), "reaction", [&](transport::FeatureFrame) -> QCoro::Task<void> {
                     taken.emplace_back("reaction");
                     co_return;
                 });
         },
         applicationFrame(ValueMap{{"type", std::string("reaction")},
                                   {"payload", PrivateReaction{"m1", 1, PrivateReactionChoice::thumbsUp}.toWire()}}),
         false},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        taken.clear();
        {
            // Lives for this inner block alone. The same packet is sent once inside it and once
            // after it, so the registration is the one thing that differs.
            const std::shared_ptr<void> registration = entry.enroll();
            EXPECT_TRUE(committed(*pair, entry.packet));
            EXPECT_EQ(taken, std::vector<std::string>{entry.name});
        }
        taken.clear();
        warnings.clear();
        EXPECT_EQ(committed(*pair, entry.packet), entry.acknowledgedAfterwards);
        // A frame that is taken and dropped is acknowledged without a warning, while a refused one
        // logs why. Receipt and warning must therefore be opposites.
        EXPECT_EQ(warned("Direct packet not committed: "), !entry.acknowledgedAfterwards);
        EXPECT_TRUE(taken.empty());
    }
}

TEST_F(DirectSessionsTest, APeerWhoseStoredKeyDiffersIsNoDirectPeer) {
    start();
    auto pair = open(bob);
    connect(*pair);
    // The known identities are copied out, changed and stored back as a whole. This happens after
    // the connection was made, so the test shows that a packet is checked against the stored key
    // when it arrives and not just when the session connects.
    auto known = service->contactState().knownIdentities.value();
    known.set(bob.privateProfile.id, "another-key");
    service->contactState().knownIdentities = known;
    warnings.clear();
    EXPECT_FALSE(committed(*pair, applicationFrame(ValueMap{{"type", std::string("note")}})));
    EXPECT_TRUE(warned("Direct packet not committed: Unapproved or unavailable direct peer"));
}

// The first session was consented to by hand, so the rule of the greater connection id does not
// apply here. The newer session wins, "lan:1" replaces "lan:0", and a single LAN link remains.
TEST_F(DirectSessionsTest, OfTwoSessionsNotAutomaticOnBothSidesTheOlderCloses) {
    start();
    auto older = open(bob);
    connect(*older);
    auto newer = open(bob);
    // Bob is a contact now, so no request may be listed; his side consents
    // by hand either way.
    if (!direct().connectionRequests().empty()) run(direct().connectionRequests().back().second->accept());
    run(newer->remote->consent());
    settle();
    EXPECT_EQ(older->local->closeReason(), std::optional<std::string>("Duplicate session"));
    EXPECT_EQ(newer->local->state(), SessionState::connected);
    EXPECT_EQ(connections->getEndpointId(bob.privateProfile.id), std::optional<std::string>("lan:1"));
    EXPECT_EQ(direct().lanLinkCount(), 1);
}

// Live video and talkie frames are acknowledged whether a feature takes them
// or they are dropped: the sender must not retry a live frame.
TEST_F(DirectSessionsTest, LiveMediaFramesAreAcknowledgedAlsoWhenDropped) {
    start();
    std::vector<std::string> taken;
    auto& features = service->directFeatures();
    // Not const, unlike the talkie registration below, because one of the cases ends it with
    // reset().
    auto liveVideo = features.liveVideo.add("liveVideo", [&](std::string endpoint, SecureSession&, Value, bool invitation) {
        taken.push_back(endpoint + (invitation ? " invitation" : " video"));
    });
    const auto talkie = features.talkie.add("talkieLive", [&](SecureSession&, Bytes) { taken.emplace_back("talkie"); });
    features.localLiveMediaContactAllowed = [](const std::string&) { return true; };
    auto lan = open(bob);
    connect(*lan);
    TestDevice carol{"Carol"};
    auto radio = open(carol, std::string("radio:e1"));
    connect(*radio);
    // A radio session is a mesh link, but only LAN sessions count as LAN links.
    EXPECT_TRUE(service->mesh().hasLink("radio:e1"));
    EXPECT_EQ(direct().lanLinkCount(), 1);

    const auto frame = [](const char* type) {
        return applicationFrame(ValueMap{{"type", std::string(type)}, {"payload", Bytes{1, 2}}});
    };
    struct Case {
        const char* name;
        DirectPair* pair;
        Bytes packet;
        bool pairingChanged;
        std::vector<std::string> taken;
        // True by default, so that only the row that ends the registration has to name it.
        bool registered = true;
    };
    // The rows share one service, and what a row takes away stays away for the rows after it, so
    // those that expect a frame to be taken come first. The talkie receiver is registered
    // throughout, yet a talkie frame over a radio session does not reach it.
    const Case cases[] = {
        {"live video", lan.get(), frame("liveVideo"), false, {"lan:0 video"}},
        {"live video invitation", lan.get(), frame("liveVideoInvitation"), false, {"lan:0 invitation"}},
        {"talkie over radio", radio.get(), frame("talkieLive"), false, {}},
        {"live video once its registration went", lan.get(), frame("liveVideo"), false, {}, false},
        {"live video after the pairing changed", lan.get(), frame("liveVideo"), true, {}},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        taken.clear();
        warnings.clear();
        if (!entry.registered) liveVideo.reset();
        // Raising the generation makes the pairing that this session was admitted under outdated.
        // The frame then is no longer delivered but still gets its receipt.
        if (entry.pairingChanged) service->contactState().raiseContactGeneration(bob.privateProfile.id);
        EXPECT_TRUE(committed(*entry.pair, entry.packet));
        EXPECT_EQ(taken, entry.taken);
        EXPECT_FALSE(warned("Direct packet not committed: "));
    }
}

// A peer is registered only while it is live: consented, and over a "mesh:"
// endpoint only with a route to its alias.
TEST_F(DirectSessionsTest, PeersThatAreNotLiveAreNotRegistered) {
    start();
    befriend(bob.publicProfile, bob.privateProfile);
    TestDevice stranger{"Stranger"};
    struct Case {
        const char* name;
        PeerProfile profile;
        std::string endpoint;
        bool consented;
    };
    // Each row lacks something else: the stranger has not been consented to, Bob's mesh endpoint
    // has no route, and "lan:7" has no session behind it.
    const Case cases[] = {
        {"a peer without conversation consent", stranger.privateProfile, "mesh:" + stranger.publicProfile.id, false},
        {"a contact over the mesh without a route", bob.privateProfile, "mesh:" + bob.publicProfile.id, true},
        {"a contact over an endpoint without a session", bob.privateProfile, "lan:7", true},
    };
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        // Confirms the starting point, so that the rows with consent fail for want of a route or a
        // session and not for want of consent.
        EXPECT_EQ(service->contactBook().hasConversationConsent(entry.profile.id), entry.consented);
        // Must complete without an error: a peer that is not live is passed over and leaves no
        // entry behind.
        run(direct().registerPeer(entry.profile, entry.endpoint));
        EXPECT_EQ(connections->getEndpointId(entry.profile.id), std::nullopt);
    }
}

// Linux has no Nearby bridge: the service's Nearby side refuses every
// operation with the platform's reason and keeps nothing.
TEST_F(DirectSessionsTest, WithoutANearbyBridgeNearbyOperationsFailAndLeaveNoTrace) {
    start();
    auto& nearby = service->nearbySessions();
    // This one fails in the call itself, while starting a session reports the same error through
    // its task, so the two are checked in different ways.
    expectError<UnsupportedError>([&] { nearby.prepareNearbySession("e1", bob.publicProfile.id, "Bob"); },
                                  "Nearby requires Android");
    expectTaskError<UnsupportedError>(nearby.startNearbySession("e1", true), "Nearby requires Android");
    // Data for an endpoint that was never prepared, and the removal of one, are accepted silently
    // and must not create an entry.
    nearby.receiveNearbySession("e1", Bytes{1, 2, 3});
    nearby.removeNearbyEndpoint("e1");
    settle();
    EXPECT_EQ(nearby.endpointCount(), 0u);
    EXPECT_FALSE(nearby.hasNearbySession("e1"));
    EXPECT_EQ(nearby.getRadioDeviceId("e1"), std::nullopt);
    EXPECT_EQ(nearby.nearbyEndpoint(bob.publicProfile.id), std::nullopt);
    EXPECT_TRUE(direct().endpointIds().empty());
    EXPECT_EQ(connections->getEndpointId(bob.publicProfile.id), std::nullopt);
}

// --- a real peer over loopback --------------------------------------------------

// Turns the event loop until `done` holds; the bound only catches a hang.
bool turnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

TEST_F(DirectSessionsTest, APeerOverLoopbackWebSocketGetsReceiptsForItsCommittedTexts) {
    // Replaces the callback from SetUp() entirely, so the connections and the logging are named
    // again. It has to be set before start(), which builds the service with it.
    tuneDependencies = [this](transport::TransportDependencies& dependencies) {
        dependencies.connections = [this] { return connections; };
        dependencies.logging = logging;
        dependencies.lanHost.bindAddresses = {"127.0.0.1"};
        // Port 0 lets the system pick a free one, so that runs side by side do not collide. The
        // real port is read from the host once it is listening.
        dependencies.lanHost.port = 0;
    };
    start();
    std::vector<std::string> received;
    service->directFeatures().receiveApplicationData = [&](std::string, ValueMap map, SecureSession*,
                                                           SecureSession*) -> QCoro::Task<void> {
        received.push_back(*map.find("text")->text());
        co_return;
    };
    LanTransport* host = service->lanPeers().lanTransport();
    // The pointer is a guarded one and turns null when the session is gone, so it is checked
    // before the session is attached.
    QObject::connect(host, &LanTransport::sessionOpened, [this](QPointer<SecureSession> session) {
        if (session) service->attach(*session);
    });
    run(host->host());
    ASSERT_TRUE(host->port().has_value());

    LanTransport peer(
        timers, [] { return true; }, bob.device, [] { return false; }, [this] { return bob.privateProfile; },
        [this] { return bob.discovery; }, [this] { return bob.publicProfile; });
    LanConnectOptions options;
    options.requestedByUser = true;
    QPointer<SecureSession> remote = run(peer.connect("127.0.0.1:" + std::to_string(*host->port()), options));
    ASSERT_FALSE(remote.isNull());
    // Each step that depends on the other side is waited for by turning the loop, since its
    // messages travel through the sockets.
    ASSERT_TRUE(turnUntil([&] { return !direct().connectionRequests().empty(); }));
    run(direct().connectionRequests().back().second->accept());
    // The peer may consent once it is pairing and has its code ready. The pointer is tested first
    // because the session may have gone in the meantime.
    ASSERT_TRUE(turnUntil([&] { return remote && remote->state() == SessionState::pairing && remote->readyCode(); }));
    run(remote->consent());
    ASSERT_TRUE(turnUntil([&] { return connections->getEndpointId(bob.privateProfile.id).has_value(); }));
    EXPECT_EQ(connections->getEndpointId(bob.privateProfile.id), std::optional<std::string>("lan:0"));
    // The host registers the connection once its own side is connected; the
    // peer's side gets there when the host's last message arrives, which on
    // a busy machine can be later. Its sends are refused until then.
    ASSERT_TRUE(turnUntil([&] { return remote && remote->state() == SessionState::connected; }));

    // The peer's end of the commit protocol, wired as in openOn() but over the session that runs
    // through the web socket.
    CommittedChannel channel(
        timers, [](Bytes) -> QCoro::Task<void> { co_return; },
        [remote](Bytes bytes) -> QCoro::Task<void> {
            auto sending = remote->send(std::move(bytes));
            co_await sending;
        });
    QObject::connect(remote.data(), &SecureSession::packetReceived, [&channel](const Bytes& packet) {
        auto receiving = SharedResult<void>::fromTask(channel.receive(packet));
        (void)receiving;
    });
    for (const char* text : {"first", "second"}) {
        // One text at a time: the second is sent after the first has its receipt, so the order
        // checked below is also the order of the receipts.
        auto sending = SharedResult<void>::fromTask(
            channel.send(applicationFrame(ValueMap{{"type", std::string("note")}, {"text", std::string(text)}}), true));
        ASSERT_TRUE(turnUntil([&] { return sending.isFinished(); }));
        EXPECT_FALSE(sending.isFailed()) << text;
    }
    EXPECT_EQ(received, (std::vector<std::string>{"first", "second"}));
    // Closed from the top down: first the channel that sends through the session, then the
    // session, and last the transport that opened it.
    channel.close();
    run(awaitResult(remote->close("Done")));
    run(peer.dispose());
}

}  // namespace
}  // namespace ulvox::test
