// Private internet end to end on the bed, over whole messaging devices with
// real deferred stores and private internet's real objects, against two
// real Nostr relays (test_support/nostr_peers, each its own Node process on
// loopback TLS with the test's CA). A and B pair through C, agree on a
// route over their mesh session as the conversation sheet does, then B
// leaves and their sessions end: texts and their receipts cross the relays, a
// relay killed by its process id gives way to the other, a restarted B
// finds its route and a resent text its event, a wrap the relay serves
// again is delivered once, switching off closes every relay connection,
// and a withdrawal sends A's next text the deferred way. Two contacts
// joined only by a direct LAN session agree over that session alone.
#include "ulvoxen_app/messaging/testing/bed/deferred_delivery_bed_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSslCertificate>

#include "road_tests/awaited_relay_socket.h"
#include "shell/internet_curve/internet_curve.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/private_internet/private_internet_curve.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/node_relay.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/private_internet/private_internet_factories.h"
#include "ulvoxen_app/private_internet/private_internet_gateway.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/transport_service/core/transport_direct_sessions.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/core/transport_private_internet.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

const std::string kRelayA = "wss://relay-a.example";
const std::string kRelayB = "wss://relay-b.example";

const TestCertificateAuthority& authority() {
    static const TestCertificateAuthority made;
    return made;
}

std::shared_ptr<const private_internet::PrivateInternetCurve> realCurve() {
    static const auto curve = [] {
        private_internet::NativeCurveFunctions functions;
        functions.open = &ulvox_internet_curve_open;
        functions.close = &ulvox_internet_curve_close;
        functions.publicKey = &ulvox_internet_curve_public;
        functions.sharedX = &ulvox_internet_curve_shared_x;
        functions.sign = &ulvox_internet_curve_sign;
        functions.verify = &ulvox_internet_curve_verify;
        return std::shared_ptr<const private_internet::PrivateInternetCurve>(
            std::make_shared<private_internet::NativeCurve>(functions));
    }();
    return curve;
}

// What crossed one relay connection, either way.
struct RelayTrace {
    std::string device;
    std::string relay;
    std::vector<QJsonArray> sent;
    std::vector<QJsonArray> heard;
    bool ended = false;
};

// A device's relay socket that notes every message it sends and hears, and
// when it ends.
class TracedSocket final : public transport::PrivateInternetSocket {
public:
    TracedSocket(std::shared_ptr<transport::PrivateInternetSocket> inner, std::shared_ptr<RelayTrace> trace)
        : m_inner(std::move(inner)), m_trace(std::move(trace)) {
        QObject::connect(m_inner.get(), &PrivateInternetSocket::messageReceived, this,
                         [this](QByteArray payload, bool text) {
                             m_trace->heard.push_back(QJsonDocument::fromJson(payload).array());
                             Q_EMIT messageReceived(payload, text);
                         });
        QObject::connect(m_inner.get(), &PrivateInternetSocket::ended, this, [this] {
            m_trace->ended = true;
            Q_EMIT ended();
        });
    }
    SharedResult<void> ready() override { return m_inner->ready(); }
    void send(const std::string& text) override {
        m_inner->send(text);
        m_trace->sent.push_back(QJsonDocument::fromJson(QByteArray::fromStdString(text)).array());
    }
    SharedResult<void> close() override { return m_inner->close(); }

private:
    std::shared_ptr<transport::PrivateInternetSocket> m_inner;
    std::shared_ptr<RelayTrace> m_trace;
};

class PrivateInternetBedTest : public DeferredDeliveryBedTest {
protected:
    void extendBed() override {
        // The relays judge expirations by their own clock.
        bed.wallClockStart = ProtocolTime(std::chrono::seconds(QDateTime::currentSecsSinceEpoch()));
        bed.internetCurve = [](TestbedDevice&) { return std::make_shared<transport::NativeCurve>(realCurve()); };
        bed.internetSockets = [this](TestbedDevice& device) -> transport::OpenInternetSocket {
            return [this, name = device.name()](std::string address, std::function<bool()> current) {
                auto network = std::make_shared<LoopbackRelayNetwork>();
                network->anchors = {QSslCertificate(authority().certificatePem())};
                network->target = address == kRelayA ? relayA.port() : relayB.port();
                transport::RelaySocketSettings settings;
                settings.network = network;
                settings.timers = &bed.timers();
                auto trace = std::make_shared<RelayTrace>();
                trace->device = name;
                trace->relay = address;
                traces.push_back(trace);
                // The relays are other processes: the bed waits for what
                // they still owe before it moves virtual time.
                return std::make_shared<TracedSocket>(
                    std::make_shared<AwaitedRelaySocket>(
                        transport::openPrivateInternetSocket(address, std::move(current), std::move(settings))),
                    trace);
            };
        };
        bed.extendDevice = [this, before = std::move(bed.extendDevice)](TestbedDevice& device,
                                                                       transport::TransportDependencies& dependencies) {
            if (before) before(device, dependencies);
            dependencies.privateInternetRelays = std::vector<std::string>{kRelayA, kRelayB};
            dependencies.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
            private_internet::PrivateInternetGround ground;
            auto records = std::make_shared<std::unique_ptr<FeatureStore>>();
            ground.store = [records, database = &device.database()]() -> FeatureStore* {
                if (!*records) *records = std::make_unique<FeatureStore>(*database);
                return records->get();
            };
            ground.timers = &bed.timers();
            ground.random = [](std::span<std::uint8_t> out) { crypto::randomFill(out); };
            dependencies.privateInternet = private_internet::makePrivateInternetFactories(std::move(ground));
        };
    }

    // Real relay work on the loop, with virtual time moving only while the
    // loop is quiet.
    bool pump(const std::function<bool()>& condition, std::chrono::milliseconds limit = 3min) {
        return bed.pumpUntil(condition, limit);
    }

    // Runs the task to its end while the mesh and the relays work on.
    void finish(QCoro::Task<void> task) {
        auto result = SharedResult<void>::fromTask(std::move(task));
        ASSERT_TRUE(pump([&] { return result.isFinished(); })) << "the task never ended";
        result.value();
    }

    transport::TransportPrivateInternet& internet(const std::string& name) {
        return transport(name).privateInternet();
    }
    private_internet::PrivateInternetGateway* gateway(const std::string& name) {
        return dynamic_cast<private_internet::PrivateInternetGateway*>(internet(name).gateway().get());
    }

    // The switch as the settings screen turns it, on a device in the
    // foreground.
    void switchOn(const std::string& name, bool on = true) {
        transport(name).setUiForeground(true);
        internet(name).startPrivateInternet();
        ASSERT_TRUE(pump([&] { return internet(name).privateInternetAvailable(); }))
            << "private internet never started on " << name;
        bed.run(awaitShared(internet(name).setPrivateInternetEnabled(on)));
        ASSERT_EQ(transport(name).privateInternetEnabled(), on) << name;
    }

    // A allows it in the conversation's sheet, B's sheet shows the request
    // and B allows it too.
    void agree() {
        ASSERT_TRUE(pump([&] { return internet("A").canAgreePrivateInternet(id("B")); }))
            << "A's sheet never offered private internet";
        EXPECT_FALSE(internet("A").privateInternetExpiresAt(id("B")).has_value());
        ASSERT_NO_FATAL_FAILURE(finish(internet("A").agreePrivateInternet(id("B"), [] { return true; }, std::nullopt)));
        ASSERT_TRUE(pump([&] { return internet("B").privateInternetRequestedByPeer(id("A")); }))
            << "B's sheet never showed A's request";
        EXPECT_TRUE(internet("A").privateInternetWaitingForPeer(id("B")));
        // A proposed B's own default relays: nothing for B to review.
        EXPECT_FALSE(internet("B").privateInternetRelayProposal(id("A")).has_value());
        EXPECT_TRUE(internet("B").canAgreePrivateInternet(id("A")));
        ASSERT_NO_FATAL_FAILURE(finish(internet("B").agreePrivateInternet(id("A"), [] { return true; }, std::nullopt)));
        // The route stands in the catalogue a turn of the loop before the
        // attempt that confirmed it ends: the agreement is over once both
        // hold.
        ASSERT_TRUE(pump([&] {
            return internet("A").privateInternetExpiresAt(id("B")).has_value() &&
                   internet("B").privateInternetExpiresAt(id("A")).has_value() &&
                   !internet("A").privateInternetWaitingForPeer(id("B")) &&
                   !internet("B").privateInternetRequestedByPeer(id("A"));
        })) << "the agreement never stood on both, or its attempt never ended";
        for (const auto& [on, peer] : {std::pair{"A", "B"}, std::pair{"B", "A"}}) {
            const ProtocolTime expires = *internet(on).privateInternetExpiresAt(id(peer));
            EXPECT_GT(expires, transport(on).now() + std::chrono::hours(24 * 7 - 1)) << on;
            EXPECT_LE(expires, transport(on).now() + std::chrono::hours(24 * 7)) << on;
        }
    }

    // B leaves everyone's reach, and both sides' mesh sessions end, as
    // their maintenance ends them once they expire: while one is open, a
    // text waits for it rather than take the relays.
    void loseTheLinks() {
        ASSERT_NO_FATAL_FAILURE(bLeaves());
        bed.run(transport("A").meshPrivate().closeMeshPrivate(id("B"), "closed by the test"));
        bed.run(transport("B").meshPrivate().closeMeshPrivate(id("A"), "closed by the test"));
        ASSERT_FALSE(transport("A").meshPrivate().meshNoiseOpen(id("B")));
    }

    // Pairs A and B through C, switches private internet on, agrees, and
    // loses the links.
    void agreeThenLoseTheLinks() {
        ASSERT_NO_FATAL_FAILURE(pairWithLots());
        ASSERT_NO_FATAL_FAILURE(switchOn("A"));
        ASSERT_NO_FATAL_FAILURE(switchOn("B"));
        ASSERT_NO_FATAL_FAILURE(agree());
        ASSERT_NO_FATAL_FAILURE(loseTheLinks());
        ASSERT_TRUE(pump([&] { return gateway("B") != nullptr && gateway("B")->listening() == 2; }))
            << "B never listened on both relays";
    }

    // The ids of the events `device` published to `relay`, each time it did.
    std::vector<std::string> published(const std::string& device, const std::string& relay) const {
        std::vector<std::string> ids;
        for (const auto& trace : traces) {
            if (trace->device != device || trace->relay != relay) continue;
            for (const QJsonArray& message : trace->sent) {
                if (message.at(0).toString() == QStringLiteral("EVENT")) {
                    ids.push_back(message.at(1).toObject().value(QStringLiteral("id")).toString().toStdString());
                }
            }
        }
        return ids;
    }
    // The ids of the events relays served to `device`, each time they did.
    std::vector<std::string> served(const std::string& device) const {
        std::vector<std::string> ids;
        for (const auto& trace : traces) {
            if (trace->device != device) continue;
            for (const QJsonArray& message : trace->heard) {
                if (message.at(0).toString() == QStringLiteral("EVENT")) {
                    ids.push_back(message.at(2).toObject().value(QStringLiteral("id")).toString().toStdString());
                }
            }
        }
        return ids;
    }
    // Every relay connection so far and the kinds of message it carried,
    // for a failure's message.
    std::string traced() const {
        std::string out;
        for (const auto& trace : traces) {
            out += "\n" + trace->device + " " + trace->relay + (trace->ended ? " (ended)" : "") + " sent";
            for (const QJsonArray& message : trace->sent) out += " " + message.at(0).toString().toStdString();
            out += ", heard";
            for (const QJsonArray& message : trace->heard) {
                out += " " + QJsonDocument(message).toJson(QJsonDocument::Compact).left(120).toStdString();
            }
        }
        return out;
    }
    std::size_t openConnections() const {
        return static_cast<std::size_t>(
            std::count_if(traces.begin(), traces.end(), [](const auto& trace) { return !trace->ended; }));
    }
    std::size_t eventsBy(const std::string& device) const {
        return published(device, kRelayA).size() + published(device, kRelayB).size();
    }

    void readOnB(const std::string& uniqueId) {
        bed.run(bed.device("B").services().read<MessageRepository>()->markPrivateMessagesRead({uniqueId}));
        const std::optional<Message> atB = stored("B", uniqueId);
        ASSERT_TRUE(atB.has_value());
        bed.run(messaging["B"].acks->sendReadAck(*atB));
    }

    NodeRelay relayA{authority(), QStringLiteral("relay-a.example")};
    NodeRelay relayB{authority(), QStringLiteral("relay-b.example")};
    std::vector<std::shared_ptr<RelayTrace>> traces;
};

TEST_F(PrivateInternetBedTest, TextsAndReceiptsCrossTheRelaysAndARelayKilledGivesWayToTheOther) {
    ASSERT_NE(relayA.port(), 0) << "no relay: Node or test_support/nostr_peers/node_modules missing";
    ASSERT_NE(relayB.port(), 0);
    ASSERT_NO_FATAL_FAILURE(agreeThenLoseTheLinks());

    // A's text reaches B through relay-a, the first of B's relays.
    const Message first = send("A", "B", "through the relay");
    ASSERT_TRUE(pump([&] { return !received["B"].empty(); })) << "B never received the text" << traced();
    EXPECT_EQ(received["B"], std::vector<std::string>{"through the relay"});
    ASSERT_EQ(published("A", kRelayA).size(), 1u);
    EXPECT_TRUE(published("A", kRelayB).empty()) << "relay-a took it; relay-b was not asked";
    // Both receipts come back the same way.
    ASSERT_TRUE(pump([&] { return statusOf("A", first.uniqueId) == MessageStatus::delivered; }))
        << "no delivered receipt: " << messageStatusName(statusOf("A", first.uniqueId));
    ASSERT_NO_FATAL_FAILURE(readOnB(first.uniqueId));
    ASSERT_TRUE(pump([&] { return statusOf("A", first.uniqueId) == MessageStatus::read; }))
        << "no read receipt: " << messageStatusName(statusOf("A", first.uniqueId));
    EXPECT_GE(published("B", kRelayA).size(), 2u) << "B's receipts went through relay-a";

    // relay-a dies: A's next text goes through relay-b, and both wait out
    // relay-a's delay before trying it again.
    relayA.kill();
    const std::size_t beforeB = published("A", kRelayB).size();
    send("A", "B", "after the relay died");
    ASSERT_TRUE(pump([&] { return received["B"].size() == 2; })) << "the second text never arrived" << traced();
    EXPECT_EQ(received["B"].back(), "after the relay died");
    EXPECT_EQ(published("A", kRelayB).size(), beforeB + 1);
    EXPECT_TRUE(gateway("A")->retryAt(kRelayA).has_value()) << "A waits before it tries relay-a again";
    EXPECT_TRUE(pump([&] { return gateway("B")->retryAt(kRelayA).has_value(); }))
        << "B's listening on relay-a never failed";
    // Every wrap was served to B by at least one relay, and stored once.
    EXPECT_EQ(std::count(received["B"].begin(), received["B"].end(), "through the relay"), 1);
    EXPECT_EQ(storedWithText("B", "through the relay"), std::vector<std::string>{first.uniqueId});
}

TEST_F(PrivateInternetBedTest, ARestartedBFindsItsRouteAResentTextItsEventAReplayIsDeliveredOnceAndOffClosesAll) {
    ASSERT_NE(relayA.port(), 0) << "no relay: Node or test_support/nostr_peers/node_modules missing";
    ASSERT_NE(relayB.port(), 0);
    ASSERT_NO_FATAL_FAILURE(agreeThenLoseTheLinks());

    // B is switched off: A's text waits at the relay, and A's resend of it
    // publishes the same event again.
    messaging.erase("B");
    bed.shutdown(bed.device("B"));
    const Message sent = send("A", "B", "while B was off");
    ASSERT_TRUE(pump([&] { return !published("A", kRelayA).empty(); })) << "A never published the text";
    auto& acks = *messaging["A"].acks;
    ASSERT_TRUE(pump([&] {
        acks.checkPendingMessages();
        return eventsBy("A") >= 2;
    })) << "A never sent the text again";
    const std::vector<std::string> ids = published("A", kRelayA);
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << "the resend reused the stored event";

    // B comes back over its folder and keys: the route is restored and the
    // relay's copy is delivered once.
    bed.buildDevices();
    start("B");
    ASSERT_NO_FATAL_FAILURE(switchOn("B"));
    ASSERT_TRUE(internet("B").privateInternetExpiresAt(id("A")).has_value()) << "B's route did not survive";
    ASSERT_TRUE(pump([&] { return !received["B"].empty(); })) << "B never received the waiting text";
    EXPECT_EQ(storedWithText("B", "while B was off"), std::vector<std::string>{sent.uniqueId});
    ASSERT_TRUE(pump([&] { return statusOf("A", sent.uniqueId) == MessageStatus::delivered; }));

    // B starts once more: the relay serves the wrap again to its new
    // subscription, and B still holds the text once.
    const auto servedBefore = served("B");
    restart("B");
    ASSERT_NO_FATAL_FAILURE(switchOn("B"));
    ASSERT_TRUE(pump([&] {
        const auto now = served("B");
        return std::count(now.begin(), now.end(), ids.front()) >
               std::count(servedBefore.begin(), servedBefore.end(), ids.front());
    })) << "the relay never served the wrap again";
    bed.advance(5s);
    EXPECT_EQ(received["B"], std::vector<std::string>{"while B was off"});
    EXPECT_EQ(storedWithText("B", "while B was off"), std::vector<std::string>{sent.uniqueId});

    // Switched off on both: every relay connection closes.
    const auto listening = [&](const std::string& name) { return gateway(name) ? gateway(name)->listening() : 0u; };
    ASSERT_TRUE(pump([&] { return listening("B") == 2; })) << "B does not listen on both relays";
    bed.run(awaitShared(internet("A").setPrivateInternetEnabled(false)));
    bed.run(awaitShared(internet("B").setPrivateInternetEnabled(false)));
    EXPECT_TRUE(pump([&] { return openConnections() == 0 && listening("A") == 0 && listening("B") == 0; }))
        << openConnections() << " relay connections stay open; B listens on " << listening("B") << traced();
}

TEST_F(PrivateInternetBedTest, AWithdrawalOverTheirSessionSendsTheNextTextTheDeferredWay) {
    ASSERT_NE(relayA.port(), 0) << "no relay: Node or test_support/nostr_peers/node_modules missing";
    ASSERT_NO_FATAL_FAILURE(pairWithLots());
    ASSERT_NO_FATAL_FAILURE(switchOn("A"));
    ASSERT_NO_FATAL_FAILURE(switchOn("B"));
    ASSERT_NO_FATAL_FAILURE(agree());
    // B withdraws while they are in reach: A learns it over their session.
    ASSERT_NO_FATAL_FAILURE(finish(internet("B").withdrawPrivateInternet(id("A"))));
    EXPECT_FALSE(internet("B").privateInternetExpiresAt(id("A")).has_value());
    ASSERT_TRUE(pump([&] { return !internet("A").privateInternetExpiresAt(id("B")).has_value(); }))
        << "A never learnt of the withdrawal";
    EXPECT_FALSE(internet("A").canQueuePrivateInternetText(id("B")));
    // Then the links go: A's next text is sealed to B's prekeys and no
    // relay hears of it.
    ASSERT_NO_FATAL_FAILURE(loseTheLinks());
    const std::size_t eventsBefore = eventsBy("A");
    const Message deferred = send("A", "B", "the deferred way");
    ASSERT_TRUE(pump([&] { return !reservedOnA(deferred.uniqueId).empty(); }))
        << "the text was not sealed to B's prekeys";
    bed.advance(5s);
    EXPECT_EQ(eventsBy("A"), eventsBefore) << "nothing went to a relay" << traced();
    EXPECT_TRUE(received["B"].empty());
}

TEST_F(PrivateInternetBedTest, ContactsJoinedOnlyByADirectLanSessionAgreeOverIt) {
    ASSERT_NE(relayA.port(), 0) << "no relay: Node or test_support/nostr_peers/node_modules missing";
    // They become contacts through C, then the radio parts them and their
    // mesh sessions end; the LAN between them is all that is left.
    ASSERT_NO_FATAL_FAILURE(pairWithLots());
    ASSERT_NO_FATAL_FAILURE(switchOn("A"));
    ASSERT_NO_FATAL_FAILURE(switchOn("B"));
    ASSERT_NO_FATAL_FAILURE(loseTheLinks());
    ASSERT_FALSE(internet("A").canAgreePrivateInternet(id("B"))) << "no session joins them yet";
    bed.setLanCut("A", "B", false);
    ASSERT_TRUE(pump([&] { return directlyJoined("A", "B"); })) << "no LAN session came up";
    ASSERT_EQ(transport("A").meshPrivacy().meshNoise(id("B")), nullptr);
    ASSERT_EQ(transport("B").meshPrivacy().meshNoise(id("A")), nullptr);
    ASSERT_NO_FATAL_FAILURE(agree());
    EXPECT_EQ(transport("A").meshPrivacy().meshNoise(id("B")), nullptr) << "the agreement took a mesh session";
    // The binding is the direct session's, and holds only while that
    // session owns the contact's endpoint.
    const std::string endpoint = this->endpoint("A", "B");
    SecureSession* direct = transport("A").directSessions().session(endpoint);
    ASSERT_NE(direct, nullptr);
    const auto binding = internet("A").internetBinding(id("B"), direct);
    ASSERT_TRUE(binding.has_value());
    EXPECT_TRUE(binding->current());
    EXPECT_FALSE(internet("A").internetBinding(id("C"), direct).has_value()) << "another contact's session";
    bed.setLanCut("A", "B", true);
    ASSERT_TRUE(pump([&] { return !binding->current(); })) << "the binding outlived its session";
    EXPECT_FALSE(internet("A").canAgreePrivateInternet(id("B")));
    // The route stays agreed without the session.
    EXPECT_TRUE(internet("A").privateInternetExpiresAt(id("B")).has_value());
}

}  // namespace
}  // namespace ulvox::test
