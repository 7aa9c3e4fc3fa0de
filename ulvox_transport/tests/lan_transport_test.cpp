// The LAN transport over loopback: hosting, addresses, the discovery
// document, the pause, the opening checks, disposal, and two devices on
// 127.0.0.2 and 127.0.0.3 that admit each other with contact proofs.
#include "ulvox_transport/lan/lan_transport.h"

#include <QUrl>

#include "ulvox_async/timeouts.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/json.h"
#include "ulvox_transport/lan/lan_close_all.h"
#include "ulvox_transport/test_support/lan_transport_test_support.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;
using test::LanDevice;
using test::RawHttpClient;

class LanTransportTest : public test::AsyncTest {
protected:
    void TearDown() override {
        // Some tests dispose a transport in their body, so one that is already disposed is skipped
        // here.
        for (auto* device : {alice.get(), bob.get()}) {
            if (device && !device->transport->isDisposed()) run(device->transport->dispose());
        }
        bob.reset();
        alice.reset();
        test::AsyncTest::TearDown();
    }

    std::unique_ptr<LanDevice> alice = std::make_unique<LanDevice>(timers, "Alice", "127.0.0.2");
    std::unique_ptr<LanDevice> bob = std::make_unique<LanDevice>(timers, "Bob", "127.0.0.3");
};

TEST_F(LanTransportTest, TwoHostCallsShareOneStart) {
    auto& transport = *alice->transport;
    std::vector<std::string> first;
    std::vector<std::string> second;
    // QCoro tasks start running when called, so the second host() is made while the first is under
    // way, before either is awaited. The lambda has a name because its captures live in the lambda
    // object, which must outlast the coroutine.
    const auto both = [&]() -> QCoro::Task<void> {
        auto a = transport.host();
        auto b = transport.host();
        first = co_await std::move(a);
        second = co_await std::move(b);
    };
    run(both());
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first[0], "ws://127.0.0.2:" + std::to_string(*transport.port()) + "/ulvox/v1");
    // A later host() call must return the same addresses and also keep the same host object, so
    // the pointer is compared: a restart could bring back equal addresses.
    const auto* host = transport.lanHost();
    EXPECT_EQ(run(transport.host()), first);
    EXPECT_EQ(transport.lanHost(), host);
}

TEST_F(LanTransportTest, ParsesAddressesIntoSessionUris) {
    const std::vector<std::pair<std::string, std::string>> accepted{
        {"192.168.1.10:45821", "ws://192.168.1.10:45821/ulvox/v1"},
        {"  192.168.1.10:45821 ", "ws://192.168.1.10:45821/ulvox/v1"},
        {"http://192.168.1.10:8080/other/path", "ws://192.168.1.10:8080/ulvox/v1"},
        {"https://device.local", "wss://device.local/ulvox/v1"},
        {"ws://[fd00::1]:45821", "ws://[fd00::1]:45821/ulvox/v1"},
        {"WSS://10.0.0.2/", "wss://10.0.0.2/ulvox/v1"},
    };
    for (const auto& [text, uri] : accepted) {
        EXPECT_EQ(LanTransport::parseAddress(text).toString().toStdString(), uri) << text;
    }
    // Refused are a foreign scheme, user information, a query, a fragment, a missing host and
    // empty text. The last entry has a bare "?" with nothing after it, which counts as a query
    // too.
    for (const std::string text : {"ftp://192.168.1.10", "ws://user@192.168.1.10", "ws://192.168.1.10/?a=1",
                                   "ws://192.168.1.10/#part", "ws://", "", "http://192.168.1.10?"}) {
        SCOPED_TRACE(text);
        test::expectError<FormatError>([&] { LanTransport::parseAddress(text); },
                                       "Use an address such as 192.168.1.10:45821");
    }
    EXPECT_EQ(LanTransport::liveVideoPath("AbCdEfGhIjKlMnOpQrStUv-_"), "/ulvox/v1/AbCdEfGhIjKlMnOpQrStUv-_");
    test::expectError<FormatError>([] { LanTransport::liveVideoPath("short"); }, "Invalid live video ID");
}

TEST_F(LanTransportTest, ServesTheDiscoveryDocumentAndTheOwnersContent) {
    auto& transport = *alice->transport;
    // Returning nullopt means there is no such content, which the client sees as a 404. This
    // callback does not know the discovery path, so the document below comes from the transport
    // itself.
    const auto content = [](QUrl uri) -> QCoro::Task<std::optional<LanContent>> {
        if (uri.path() == QStringLiteral("/index.html")) co_return LanContent{toBytes("<html>"), "text/html"};
        co_return std::nullopt;
    };
    run(transport.host(content));
    RawHttpClient client("127.0.0.2", *transport.port());
    const auto discovery = client.request(test::httpGet("/ulvox/discovery"));
    EXPECT_EQ(discovery.status, 200);
    EXPECT_EQ(discovery.header("content-type"), "application/json");
    // The whole parsed document is compared, so a field added beside the id would fail this test.
    EXPECT_EQ(parseJson(discovery.body), Value(ValueMap{{"id", alice->device.discovery->id()}}));
    EXPECT_EQ(client.request(test::httpGet("/index.html")).body, "<html>");
    EXPECT_EQ(client.request(test::httpGet("/other")).status, 404);

    // Paused or disposed, the content callback answers nothing at all.
    auto pause = run(transport.pauseForTemporaryNetwork());
    // Asked directly, not through the client, because a paused transport has no port to connect
    // to.
    EXPECT_EQ(run(transport.hostedContent(QUrl(QStringLiteral("/ulvox/discovery")))), std::nullopt);
    pause->release();
    // Discovery is answered again after the release without the test calling host() a second time.
    EXPECT_TRUE(run(transport.hostedContent(QUrl(QStringLiteral("/ulvox/discovery")))).has_value());
    run(transport.dispose());
    EXPECT_EQ(run(transport.hostedContent(QUrl(QStringLiteral("/ulvox/discovery")))), std::nullopt);
}

TEST_F(LanTransportTest, PauseStopsHostingUntilReleasedAndStaleReleasesDoNothing) {
    auto& transport = *alice->transport;
    run(transport.host());
    // Pausing takes down a running host, so the port is gone. While the pause is held, hosting,
    // connecting and a second pause are all refused.
    auto first = run(transport.pauseForTemporaryNetwork());
    EXPECT_TRUE(transport.isPaused());
    EXPECT_EQ(transport.port(), std::nullopt);
    test::expectTaskError<StateError>(transport.host(), "Local hosting unavailable");
    test::expectTaskError<StateError>(transport.connect("127.0.0.3:1"), "Local connection unavailable");
    test::expectTaskError<StateError>(transport.pauseForTemporaryNetwork(), "Local network is in use");

    first->release();
    EXPECT_FALSE(transport.isPaused());
    auto second = run(transport.pauseForTemporaryNetwork());
    // The first handle has already been released and a newer pause is in force. Releasing the old
    // handle again must not end the pause that the second one holds.
    first->release();
    EXPECT_TRUE(transport.isPaused());
    second->release();
    EXPECT_FALSE(transport.isPaused());
    EXPECT_EQ(run(transport.host()).size(), 1u);
}

TEST_F(LanTransportTest, PauseIsRefusedWhileARequestOrSessionIsOpen) {
    auto& transport = *alice->transport;
    // The content callback waits on this rendezvous, which keeps the HTTP request open for as long
    // as the test needs.
    auto held = std::make_shared<detail::Rendezvous<void>>();
    run(transport.host([held](QUrl) -> QCoro::Task<std::optional<LanContent>> {
        co_await detail::Rendezvous<void>::awaitable(held);
        co_return LanContent{toBytes("late"), "text/plain"};
    }));
    RawHttpClient client("127.0.0.2", *transport.port());
    client.send(test::httpGet("/slow"));
    // send() does not wait for the server, so the request counts as a connection only after the
    // loop has run.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return transport.hasConnections(); })));
    test::expectTaskError<StateError>(transport.pauseForTemporaryNetwork(), "Local network is in use");
    // Lets the callback finish, so the client gets its body although a pause was refused in the
    // meantime.
    held->setValue(detail::Wake::queued);
    EXPECT_EQ(client.read().body, "late");
    // The request must be gone before the second half, or the later checks could pass because of
    // it and not because of the session.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !transport.hasConnections(); })));

    run(bob->transport->host());
    // An outgoing session blocks a pause just as an incoming request does.
    run(transport.connect(bob->hostAndPort()));
    EXPECT_TRUE(transport.hasConnections());
    test::expectTaskError<StateError>(transport.pauseForTemporaryNetwork(), "Local network is in use");
}

TEST_F(LanTransportTest, OpeningChecksNameWhatWasRetired) {
    run(bob->transport->host());
    struct Case {
        const char* name;
        // The answers of openingCurrent in turn: before opening, once the
        // socket is ready, and when the session is to be owned.
        std::vector<bool> answers;
        std::string message;
    };
    // The script decides at which check the connection fails, and the message tells the stages
    // apart: {true, false} passes the check before opening and fails the one on the ready socket.
    const std::vector<Case> cases{
        {"false before opening", {false}, "Original local connection retired"},
        {"false once the socket is ready", {true, false}, "Local connection unavailable"},
        {"false at ownership", {true, true, false}, "Original local connection retired"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared, so that copies of the options and their callback use up one common list of
        // answers.
        auto answers = std::make_shared<std::vector<bool>>(c.answers);
        LanConnectOptions options;
        options.openingCurrent = [answers] {
            // With the list used up the answer is true. A refusal that was ignored would therefore
            // let the connection succeed and fail the test.
            if (answers->empty()) return true;
            const bool answer = answers->front();
            answers->erase(answers->begin());
            return answer;
        };
        test::expectTaskError<StateError>(alice->transport->connect(bob->hostAndPort(), options), c.message);
        // A reservation left behind by one failed attempt would show here, and would carry over
        // into the next case.
        EXPECT_EQ(alice->transport->sessionReservations(), 0);
    }
    EXPECT_TRUE(alice->sessions.empty());
}

TEST_F(LanTransportTest, AnInvitationCheckThatFailedOnceStaysFailed) {
    run(bob->transport->host());
    // Invitations are taken up while this flag is set. The end of the test clears it and is
    // refused even though the invitation is still wanted.
    alice->inPerson = true;
    LanInvitationLink link{QUrl(QString::fromStdString("ws://" + bob->hostAndPort() + "/ulvox/v1")),
                           [](const PeerProfile&) { return true; }};
    struct Case {
        const char* name;
        std::vector<int> answers;  // 1 true, 0 false, -1 throws
        std::string message;
        int calls;
    };
    // The ones after the refusal are bait: a second question would be answered with true. The call
    // counts are thus 1, 1 and 2, the last because the check before opening passed.
    const std::vector<Case> cases{
        {"unwanted before opening", {0, 1, 1}, "Local invitation ended", 1},
        {"failing before opening", {-1, 1, 1}, "Local invitation ended", 1},
        {"unwanted once ready", {1, 0, 1, 1, 1}, "Local connection unavailable", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answers = std::make_shared<std::vector<int>>(c.answers);
        auto calls = std::make_shared<int>(0);
        auto stillWanted = [answers, calls]() -> bool {
            ++*calls;
            const int answer = answers->empty() ? 1 : answers->front();
            if (!answers->empty()) answers->erase(answers->begin());
            // A check that throws is treated as a refusal: the caller sees the same "Local
            // invitation ended" as for false, not this error.
            if (answer < 0) throw StateError("gone");
            return answer == 1;
        };
        test::expectTaskError<StateError>(alice->transport->connectInvitation(link, stillWanted), c.message);
        // Latched: no check asks again after the first refusal.
        EXPECT_EQ(*calls, c.calls);
    }
    alice->inPerson = false;
    test::expectTaskError<StateError>(alice->transport->connectInvitation(link, [] { return true; }),
                                      "Local invitation ended");
}

TEST_F(LanTransportTest, CloseStepsAllRunAndTheFirstFailureIsRaised) {
    std::vector<std::string> ran;
    LanCloseAll steps;
    // The name is taken by value so that it lives in the coroutine's own frame. The step records
    // itself before it fails, so ran shows the steps that were started.
    const auto step = [&ran](std::string name, bool fails) -> QCoro::Task<void> {
        ran.push_back(name);
        if (fails) throw StateError(name + " failed");
        co_return;
    };
    // The step fails, yet run() does not throw. The error is kept until finish(), which lets the
    // later steps go ahead.
    run(steps.run([&] { return step("host", true); }));
    run(steps.run([&] { return step("sessions", false); }));
    run(steps.run([&] { return step("closing", true); }));
    EXPECT_EQ(ran, (std::vector<std::string>{"host", "sessions", "closing"}));
    // The third step failed as well, but its error gives way to the first.
    test::expectError<StateError>([&] { steps.finish(); }, "host failed");
}

TEST_F(LanTransportTest, DisposeClosesSessionsAndRefusesEverything) {
    run(bob->transport->host());
    auto session = run(alice->transport->connect(bob->hostAndPort()));
    ASSERT_TRUE(session);
    // Bob's side is set up on its own events, so it is awaited before he disposes; otherwise there
    // might be no session of his to close.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return bob->sessions.size() == 1; })));
    run(bob->transport->dispose());
    // The sessions are held by pointers that turn null when the session is destroyed, so null
    // means gone and not just closed.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !bob->sessions[0]; })));
    EXPECT_FALSE(bob->transport->hasConnections());
    test::expectTaskError<StateError>(bob->transport->host(), "Local hosting unavailable");
    test::expectTaskError<StateError>(bob->transport->connect("127.0.0.2:1"), "Local connection unavailable");
    test::expectTaskError<StateError>(bob->transport->pauseForTemporaryNetwork(), "Local network is in use");
    // Alice did not close anything herself. Her session may be closed or already destroyed when
    // the loop gets here, and the null test comes first so that a destroyed one is not read.
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !session || session->state() == SessionState::closed; })));
}

// --- two devices with contact proofs --------------------------------------

class LanPeersTest : public test::AsyncTest {
protected:
    // Alice is created before Bob exists, so each device gets a function that looks up the other
    // when a proof is needed, not a pointer taken now.
    LanPeersTest() {
        alice = makeDevice("Alice", "127.0.0.2", [this] { return bob.get(); });
        bob = makeDevice("Bob", "127.0.0.3", [this] { return alice.get(); });
    }

    void TearDown() override {
        run(alice->transport->dispose());
        run(bob->transport->dispose());
        alice.reset();
        bob.reset();
        test::AsyncTest::TearDown();
    }

    // Each knows the other as a contact under their device id, with one
    // shared recognition secret.
    std::unique_ptr<LanDevice> makeDevice(const std::string& name, const std::string& address,
                                          std::function<LanDevice*()> other) {
        LanTransportOptions options;
        options.createAdmission = [this, other](const std::string& contactId, const std::string& recipientAlias,
                                                const Bytes& hash) -> std::optional<ValueMap> {
            auto* peer = other();
            // A proof is made for the one known contact; for any other id there is none.
            if (contactId != peer->device.device->id()) return std::nullopt;
            // Self is whichever device is not the peer. For Bob's device other() gives Alice, so
            // self is Bob, and the proof names his discovery alias unless provenAlias replaces it.
            auto* self = peer == alice.get() ? bob.get() : alice.get();
            const auto alias = provenAlias.empty() ? self->device.discovery->id() : provenAlias;
            return LanAnnouncement::lanAdmission(secret, Value(peer->device.device->publicKeys()), alias,
                                                 recipientAlias, hash);
        };
        options.verifyAdmission = [this, other](const Bytes& hash,
                                                const ValueMap& admission) -> std::optional<AdmittedContact> {
            auto* peer = other();
            auto* self = peer == alice.get() ? bob.get() : alice.get();
            std::vector<EligibleContact> contacts;
            // The one eligible contact is the other device, under its device id and with the same
            // secret that createAdmission used. The counter beside it is shared by both devices.
            contacts.push_back({peer->device.device->id(), SecretBytes(secret)});
            ++verifications;
            return LanAnnouncement::verifyLanAdmission(hash, Value(admission), self->device.discovery->id(),
                                                       self->device.device->id(), contacts);
        };
        // Trust goes by the discovery alias, not by the device id that serves as the contact id.
        options.isTrusted = [other](const PeerProfile& profile) { return profile.id == other()->device.discovery->id(); };
        return std::make_unique<LanDevice>(timers, name, address, std::move(options));
    }

    Bytes secret = Bytes(32, 0x5e);
    // Proves another alias than the one the hello announces, when set.
    std::string provenAlias;
    int verifications = 0;
    std::unique_ptr<LanDevice> alice;
    std::unique_ptr<LanDevice> bob;
};

TEST_F(LanPeersTest, ConnectWithContactProofsAndExchangeMessages) {
    run(alice->transport->host());
    run(bob->transport->host());
    LanConnectOptions options;
    // The two ids have different roles: the contact is looked up by device id, while the proof is
    // addressed to the discovery alias.
    options.contactId = alice->device.device->id();
    options.recipientAlias = alice->device.discovery->id();
    auto outgoing = run(bob->transport->connect(alice->hostAndPort(), options));
    ASSERT_TRUE(outgoing);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alice->sessions.size() == 1; })));
    auto incoming = alice->sessions[0];
    // One verification over both devices: a connection carries one proof, that of the side which
    // connects.
    EXPECT_EQ(verifications, 1);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return outgoing && outgoing->readyCode() && incoming && incoming->readyCode(); })));
    // Both ends must show the same code before either approves, and both approvals are given
    // before the sessions are awaited as connected.
    EXPECT_EQ(outgoing->readyCode(), incoming->readyCode());
    run(outgoing->approve(true));
    run(incoming->approve(true));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] {
        return outgoing->state() == SessionState::connected && incoming->state() == SessionState::connected;
    })));
    // Alice now sees Bob under his device id, the id she knows the contact by, and no longer under
    // his discovery alias.
    EXPECT_EQ(incoming->peerProfile()->id, bob->device.device->id());
    EXPECT_EQ(alice->transport->pairingSessions(), 0);

    std::vector<Bytes> received;
    QObject::connect(incoming.data(), &SecureSession::packetReceived, [&](const Bytes& packet) { received.push_back(packet); });
    run(outgoing->send(toBytes("over the LAN")));
    // A packet of exactly the maximum size must pass, and arrive as one packet: two sends give two
    // receptions.
    run(outgoing->send(Bytes(SecureSession::kMaxPacketSize, 0x33)));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return received.size() == 2; })));
    EXPECT_EQ(received[0], toBytes("over the LAN"));
    EXPECT_EQ(received[1], Bytes(SecureSession::kMaxPacketSize, 0x33));

    auto closing = outgoing->close();
    run(test::awaitResult(closing));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !alice->transport->hasConnections(); })));
    // The closed session is destroyed by a call the transport posts once its
    // close completed: the loop delivers it before the session is gone.
    VirtualTimerFactory::settle();
    EXPECT_FALSE(incoming);
}

TEST_F(LanPeersTest, AHelloFromAnotherAliasThanTheProvenOneIsRefused) {
    run(alice->transport->host());
    // The id of a fresh identity, so Bob's proof names an alias that differs from the one his
    // hello announces.
    provenAlias = MeshIdentity::create().id();
    LanConnectOptions options;
    options.contactId = alice->device.device->id();
    options.recipientAlias = alice->device.discovery->id();
    // connect() itself does not fail. The refusal comes later on Alice's side, after the proof has
    // been checked, and shows as both sessions closing.
    auto outgoing = run(bob->transport->connect(alice->hostAndPort(), options));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return alice->sessions.size() == 1; })));
    EXPECT_EQ(verifications, 1);
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !alice->sessions[0] || alice->sessions[0]->state() == SessionState::closed; })));
    ASSERT_TRUE(test::runTask(test::waitUntil(timers, [&] { return !outgoing || outgoing->state() == SessionState::closed; })));
    // A refused session must give back its pairing place as well.
    EXPECT_EQ(alice->transport->pairingSessions(), 0);
}

}  // namespace
}  // namespace ulvox
