// Two devices' gateways against two real Nostr relays on loopback
// (test_support/nostr_peers, @nostr-relay/core over Node's TLS with a test
// CA): Alice's text reaches Bob through relay-a, the same wrap served by
// relay-b as well is delivered once, relay-a killed by its process id
// sends the next wrap through relay-b and waits out its delay, and
// switching off closes every relay connection.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include <QDateTime>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include "test_support/helper_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_transport/nostr/private_internet_relay.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"
#include "ulvoxen_app/private_internet/private_internet_event_store.h"
#include "ulvoxen_app/private_internet/private_internet_gateway.h"
#include "ulvoxen_app/private_internet/tests/private_internet_gateway_fixture.h"

namespace ulvox::private_internet::test {
namespace {

using ulvox::test::waitForLoopback;

// The path climbs two folders from the vectors folder that the build passes in as a macro, so it
// depends on where that folder lies in the source tree.
std::filesystem::path peersFolder() {
    return std::filesystem::path(ULVOX_VECTORS_DIR) / ".." / ".." / "test_support" / "nostr_peers";
}

// Empty when no node is on the PATH, which the first test asserts against before it looks at the
// ports.
QString nodeProgram() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

// Made on first use and shared by the whole test process. The relays' certificates and the
// clients' trust anchor must come from this one authority, or the TLS handshakes would fail.
const ulvox::test::TestCertificateAuthority& authority() {
    static const ulvox::test::TestCertificateAuthority made;
    return made;
}

// One relay process for one host name, ended by its process id.
class Relay {
public:
    // Issues a certificate for the host, starts the relay with it and blocks until the relay
    // prints one JSON line naming its port. A relay that never starts or prints something else
    // leaves the port at 0, which the tests assert against.
    explicit Relay(const QString& host) {
        const ulvox::test::TestCertificate certificate = authority().issue(host);
        write(m_folder.path() / "cert.pem", certificate.certificatePem);
        write(m_folder.path() / "key.pem", certificate.keyPem);
        // The relay's error output goes straight to the test log, so standard output holds only
        // the port line that is read below.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        ulvox::test::endWithThisProcess(m_process);
        m_process.start(nodeProgram(), {QString::fromStdString((peersFolder() / "relay.mjs").string()),
                                        QStringLiteral("--cert"),
                                        QString::fromStdString((m_folder.path() / "cert.pem").string()),
                                        QStringLiteral("--key"),
                                        QString::fromStdString((m_folder.path() / "key.pem").string())});
        // The second condition ends the wait early when the process has died and no line will
        // come.
        waitForLoopback([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
        // An empty or broken line parses to a null document, whose missing port reads as 0.
        const QJsonDocument line = QJsonDocument::fromJson(m_process.readLine());
        port = static_cast<std::uint16_t>(line[QStringLiteral("port")].toInt());
    }
    // A relay already ended by kill() is not running any more and is skipped here.
    ~Relay() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            m_process.waitForFinished(5000);
        }
    }
    // SIGKILL gives the relay no chance to say goodbye to its clients. The wait afterwards makes
    // sure the process is gone before the test publishes again.
    void kill() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(5000);
    }

    std::uint16_t port = 0;

private:
    static void write(const std::filesystem::path& path, const QByteArray& bytes) {
        std::ofstream out(path, std::ios::binary);
        out.write(bytes.constData(), bytes.size());
    }
    // Declared before the process, so it is destroyed after it: the certificate files outlast the
    // relay that was given them.
    ulvox::test::TemporaryFolder m_folder;
    QProcess m_process;
};

class RelaysTest : public TwoWayTest {
protected:
    // The skew is set before the base set-up, so that whatever that dates already lies in real
    // time. It is the distance from kStart to the current second, which makes the fixture's clock
    // agree with the relays'.
    void SetUp() override {
        // The relays judge expirations by their own clock.
        skew = std::chrono::seconds(QDateTime::currentSecsSinceEpoch()) - kStart.time_since_epoch();
        TwoWayTest::SetUp();
    }

    // Every socket gets its own loopback network, which trusts only the test authority and leads
    // to the port of the relay meant. Addresses other than kRelayA go to relay-b. The closure
    // keeps a pointer to the fixture, so gateways must not outlive it.
    PrivateInternetGateway::SocketOpener opener() {
        return [this](const std::string& address, std::function<bool()> current) {
            auto network = std::make_shared<ulvox::test::LoopbackRelayNetwork>();
            network->anchors = {QSslCertificate(authority().certificatePem())};
            network->target = address == kRelayA ? relayA.port : relayB.port;
            transport::RelaySocketSettings settings;
            settings.network = network;
            settings.timers = &timers;
            return transport::openPrivateInternetSocket(address, std::move(current), settings);
        };
    }
    // Delivered parcels are recorded by event id in the caller's vector, which is held by
    // reference and so must be declared before the gateway and outlive it.
    std::unique_ptr<PrivateInternetGateway> make(std::shared_ptr<PrivateInternetRouteCatalog> catalog,
                                                 std::vector<std::string>& delivered) {
        PrivateInternetGateway::Setup setup;
        setup.deliver = [&delivered](transport::PrivateInternetRouteRef, transport::PrivateInternetParcel parcel,
                                     transport::PrivateInternetCheck) -> QCoro::Task<bool> {
            delivered.push_back(parcel.eventId);
            co_return true;
        };
        // Answers false for every parcel, so a wrap that is delivered only once in these tests was
        // not held back by this hook.
        setup.admitted = [](transport::PrivateInternetParcel) -> QCoro::Task<bool> { co_return false; };
        setup.catalog = std::move(catalog);
        setup.wrap = testWrap();
        setup.openSocket = opener();
        // Reads the member at each call, so a test can switch private internet off while a gateway
        // is running.
        setup.guard = [this] { return guard; };
        setup.timers = &timers;
        setup.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
        return std::make_unique<PrivateInternetGateway>(std::move(setup));
    }
    // Runs the gateway's coroutine on the event loop and waits for its answer. No answer in time
    // fails the test and counts as not accepted.
    bool publish(PrivateInternetGateway& gateway, const NostrEvent& wrap) {
        std::optional<bool> accepted;
        // The lambda captures nothing and takes everything as parameters: the closure is gone at
        // the end of this statement, while the parameters live on in the coroutine's frame.
        [](PrivateInternetGateway& gateway, RouteRef route, NostrEvent wrap,
           std::optional<bool>& out) -> QCoro::Task<void> {
            auto publishing = gateway.publish(route, std::move(wrap), [] { return true; });
            out = co_await publishing;
        }(gateway, aliceRoute, wrap, accepted);
        EXPECT_TRUE(waitForLoopback([&] { return accepted.has_value(); }));
        return accepted.value_or(false);
    }

    // The relays are members, so each test starts with two fresh processes that hold no events,
    // and they are still up when the test body's gateways are destroyed.
    Relay relayA{QStringLiteral("relay-a.example")};
    Relay relayB{QStringLiteral("relay-b.example")};
    bool guard = true;
};

TEST_F(RelaysTest, TextsCrossTwoRelaysOnceEachAndARelayKilledGivesWayToTheOther) {
    ASSERT_FALSE(nodeProgram().isEmpty());
    ASSERT_NE(relayA.port, 0);
    ASSERT_NE(relayB.port, 0);
    std::vector<std::string> toAlice;
    std::vector<std::string> toBob;
    auto aliceGateway = make(alice, toAlice);
    auto bobGateway = make(bob, toBob);
    bobGateway->reconcile();
    // One subscription for each of the two relays.
    EXPECT_EQ(bobGateway->listening(), 2u);

    const NostrEvent first = fromAlice(seconds() + 3600);
    EXPECT_TRUE(publish(*aliceGateway, first));
    // No delay is noted for relay-a, so the wrap went out without a failure there.
    EXPECT_FALSE(aliceGateway->retryAt(kRelayA).has_value());
    ASSERT_TRUE(waitForLoopback([&] { return !toBob.empty(); }));
    EXPECT_EQ(toBob, std::vector<std::string>{first.id()});

    // The same wrap on relay-b too: Bob hears it again and delivers nothing.
    auto again = transport::PrivateInternetRelay::publish(opener(), [] { return true; }, kRelayB, first,
                                                          Nip44V2::kMaximumEncodedLength, timers);
    // This publisher talks to relay-b directly, without Alice's gateway, so the gateway's own
    // choice of relay plays no part.
    again->open();
    ASSERT_TRUE(waitForLoopback([&] { return again->accepted().isFinished(); }));
    EXPECT_TRUE(again->accepted().value());
    again->close();
    // The condition is never true: the call only runs the event loop for half a second, so that a
    // wrongly repeated delivery would have time to show up.
    waitForLoopback([] { return false; }, 500);
    EXPECT_EQ(toBob, std::vector<std::string>{first.id()});

    relayA.kill();
    const NostrEvent second = fromAlice(seconds() + 3600);
    // Still true with relay-a dead, because one relay that accepts is enough. The delay noted for
    // relay-a on the next line shows that it was tried and failed.
    EXPECT_TRUE(publish(*aliceGateway, second));
    EXPECT_TRUE(aliceGateway->retryAt(kRelayA).has_value());
    ASSERT_TRUE(waitForLoopback([&] { return toBob.size() == 2; }));
    EXPECT_EQ(toBob.back(), second.id());

    // Turning the guard off closes nothing by itself; reconcile() has to run to see it, and the
    // connections close over the event loop, hence the wait.
    guard = false;
    bobGateway->reconcile();
    EXPECT_TRUE(waitForLoopback([&] { return bobGateway->listening() == 0; }));
    run(bobGateway->close());
    run(aliceGateway->close());
    EXPECT_TRUE(toAlice.empty());
}

TEST_F(RelaysTest, AfterBobRestartsTheRouteIsRestoredAndAResentTextReusesItsEvent) {
    ASSERT_NE(relayA.port, 0);
    PrivateInternetEventStore events(store, [this] { return now(); }, "alice", Nip44V2::kMaximumEncodedLength);
    int builds = 0;
    const std::int64_t expires = seconds() + 3600;
    // Both calls use the same key, "text:m-1", and the same expiry. The builder counts its runs,
    // so the test can tell a stored event from a newly sealed one.
    const auto outgoing = [&] {
        return run(events.outgoing(
            [] { return true; }, expires,
            [&]() -> QCoro::Task<NostrEvent> {
                ++builds;
                co_return fromAlice(expires);
            },
            "text:m-1", aliceRoute));
    };
    std::vector<std::string> unused;
    auto aliceGateway = make(alice, unused);
    const transport::PrivateInternetOutgoing first = outgoing();
    // Bob has no gateway yet, so the wrap has to wait on the relay until he subscribes further
    // down.
    EXPECT_TRUE(publish(*aliceGateway, first.event));

    // Bob's process starts again over the same records and vault.
    auto restarted = std::make_shared<PrivateInternetRouteCatalog>(catalogSetup("bob", bobVault));
    run(restarted->restore());
    // Without a restored route the new gateway would have nothing to listen for, and the wait
    // below would only time out.
    ASSERT_NE(restarted->activeRoute(Pair::kAlice), nullptr);
    std::vector<std::string> toBob;
    auto bobGateway = make(restarted, toBob);
    bobGateway->reconcile();
    ASSERT_TRUE(waitForLoopback([&] { return !toBob.empty(); }));
    EXPECT_EQ(toBob, std::vector<std::string>{first.event.id()});

    const transport::PrivateInternetOutgoing again = outgoing();
    // The second call returned the stored event without running the builder. A rebuilt wrap would
    // have another id, and Bob could not recognise it as the same text.
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(again.event.id(), first.event.id());
    // The relay accepts an event it already holds, so resending succeeds for Alice while Bob's
    // list stays at one entry.
    EXPECT_TRUE(publish(*aliceGateway, again.event));
    waitForLoopback([] { return false; }, 500);
    EXPECT_EQ(toBob, std::vector<std::string>{first.event.id()});
    run(bobGateway->close());
    run(aliceGateway->close());
}

}  // namespace
}  // namespace ulvox::private_internet::test
