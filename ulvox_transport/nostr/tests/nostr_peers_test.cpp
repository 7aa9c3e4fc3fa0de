// Against independent Nostr peers on loopback (test_support/nostr_peers,
// installed from npm by scripts/install-deps.sh): a real relay
// (@nostr-relay/core over ws on Node's TLS, NIP-42 for relay-a.example)
// checks our events and serves our subscription behind auth-required, and
// nostr-tools opens our largest wraps and builds wraps we open.
#include <gtest/gtest.h>

#include <QDateTime>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "test_support/async_test.h"
#include "test_support/helper_process.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/private_internet/nip44_v2.h"
#include "ulvox_protocol/private_internet/nostr_gift_wrap.h"
#include "ulvox_transport/nostr/private_internet_relay.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/tests/relay_test_support.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"

namespace ulvox::transport {
namespace {

namespace pi = private_internet;

// The peers are found relative to the vectors folder, two levels up and then into test_support.
std::filesystem::path peersFolder() {
    return std::filesystem::path(ULVOX_VECTORS_DIR) / ".." / ".." / "test_support" / "nostr_peers";
}

QString nodeProgram() { return QStandardPaths::findExecutable(QStringLiteral("node")); }

void writeFile(const std::filesystem::path& path, const QByteArray& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.constData(), bytes.size());
}

// The relay process, ended by its process id.
class RelayProcess {
public:
    // Returns only after the relay has printed its port or ended. With no line to read, the JSON
    // is empty and port stays 0, which the tests assert against before they use the relay.
    RelayProcess(const test::TestCertificateAuthority& authority, bool authRequired) {
        const test::TestCertificate certificate = authority.issue(QStringLiteral("relay-a.example"));
        writeFile(m_folder.path() / "cert.pem", certificate.certificatePem);
        writeFile(m_folder.path() / "key.pem", certificate.keyPem);
        QStringList arguments{QString::fromStdString((peersFolder() / "relay.mjs").string()), QStringLiteral("--cert"),
                              QString::fromStdString((m_folder.path() / "cert.pem").string()), QStringLiteral("--key"),
                              QString::fromStdString((m_folder.path() / "key.pem").string())};
        if (authRequired) arguments << QStringLiteral("--auth-required");
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        test::endWithThisProcess(m_process);
        m_process.start(nodeProgram(), arguments);
        test::waitForLoopback([this] { return m_process.canReadLine() || m_process.state() == QProcess::NotRunning; });
        const QJsonDocument line = QJsonDocument::fromJson(m_process.readLine());
        port = static_cast<std::uint16_t>(line[QStringLiteral("port")].toInt());
    }
    ~RelayProcess() {
        if (m_process.state() != QProcess::NotRunning) {
            // The relay gets five seconds to end by itself; if it is still running then,
            // QProcess's own destructor kills it.
            m_process.terminate();
            m_process.waitForFinished(5000);
        }
    }

    std::uint16_t port = 0;

private:
    // Declared before the process, so it is destroyed after it: the PEM files stay on disk as long
    // as the relay can run.
    test::TemporaryFolder m_folder;
    QProcess m_process;
};

// One request to nostr-tools, one answer.
Value askNostrTools(const std::string& request) {
    QProcess peer;
    peer.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    test::endWithThisProcess(peer);
    peer.start(nodeProgram(), {QString::fromStdString((peersFolder() / "peer.mjs").string())});
    peer.write(request.data(), static_cast<qint64>(request.size()));
    // Closes the peer's standard input once the request is written out, so the peer sees where the
    // request ends.
    peer.closeWriteChannel();
    // Spinning the event loop is what writes the request and collects the answer; QProcess keeps
    // the output readable after the exit.
    EXPECT_TRUE(test::waitForLoopback([&] { return peer.state() == QProcess::NotRunning; }));
    return parseJson(peer.readAllStandardOutput().toStdString());
}

class RecordingInbox final : public PrivateInternetRelaySubscriber {
public:
    // The relay accepts an authentication made within ten minutes of its own clock.
    std::int64_t now() const override { return QDateTime::currentSecsSinceEpoch(); }
    QCoro::Task<std::optional<SecretBytes>> lendReceiveKey() override {
        // Counts each loan, so a test can tell how many times the subscription asked for the key.
        ++lent;
        co_return SecretBytes(key);
    }
    QCoro::Task<void> receive(pi::NostrEvent wrap) override {
        received.push_back(std::move(wrap));
        co_return;
    }
    Bytes key;
    int lent = 0;
    std::vector<pi::NostrEvent> received;
};

class NostrPeersTest : public test::AsyncTest {
protected:
    // One CA serves the whole test process. The relay's certificate and the socket's trust anchor
    // must come from the same CA, or the TLS handshake would fail.
    static const test::TestCertificateAuthority& peersAuthority() {
        static const test::TestCertificateAuthority authority;
        return authority;
    }

    PrivateInternetSocketOpener openerFor(std::uint16_t port) {
        auto network = std::make_shared<test::LoopbackRelayNetwork>();
        network->anchors = {QSslCertificate(peersAuthority().certificatePem())};
        network->target = port;
        return [this, network](const std::string& address, std::function<bool()> current) {
            RelaySocketSettings settings;
            settings.network = network;
            settings.timers = &timers;
            return openPrivateInternetSocket(address, std::move(current), settings);
        };
    }

    // The relay's verdict on one publication.
    std::optional<bool> publish(std::uint16_t port, const pi::NostrEvent& wrap) {
        auto relay = PrivateInternetRelay::publish(openerFor(port), [] { return true; }, "wss://relay-a.example", wrap,
                                                   pi::Nip44V2::kMaximumEncodedLength, timers);
        relay->open();
        // The wait is in real time, because the relay is a real process. nullopt means no verdict
        // came within the limit; it compares unequal to both true and false, so a test cannot take
        // a hang for a refusal.
        if (!test::waitForLoopback([&] { return relay->accepted().isFinished(); })) return std::nullopt;
        const bool verdict = relay->accepted().value();
        relay->close();
        // Moves the fixture's timers by the default closeWait of 5000 ms, so a close that still
        // waits for the relay can run out before the next publication.
        advance(std::chrono::seconds(5));
        return verdict;
    }

    // 16-digit times, within the largest integer both sides write exactly.
    static constexpr std::int64_t kFarTime = 9007199254000000;
    // Must stay above `gift`, whose initializer already uses the curve.
    const std::shared_ptr<const pi::PrivateInternetCurve> curve = test::relayTestCurve();
    const pi::NostrGiftWrap gift{curve, std::make_shared<pi::Nip44V2>(curve)};
    const Bytes sender = test::relayTestKey(1);
    const Bytes recipient = test::relayTestKey(2);
};

TEST_F(NostrPeersTest, TheRelayChecksOurEvents) {
    // Without Node the test fails here instead of being skipped.
    ASSERT_FALSE(nodeProgram().isEmpty());
    RelayProcess relay(peersAuthority(), false);
    ASSERT_NE(relay.port, 0);
    const pi::NostrEvent ours = test::relayTestWrap(recipient, kFarTime);
    EXPECT_EQ(publish(relay.port, ours), true);

    // Another wrap (the relay keeps its verdict per event id), one signature character changed.
    Value flippedJson = test::relayTestWrap(recipient, kFarTime, 12).toJson();
    std::string sig = *flippedJson.map()->get("sig").text();
    // The replacement always differs from the old digit and is still hexadecimal: '0' becomes '1',
    // anything else becomes '0'. The event therefore still parses, and since a Nostr id does not
    // cover the signature, the id still matches; only the signature check can fail.
    sig[10] = sig[10] == '0' ? '1' : '0';
    flippedJson.map()->set("sig", sig);
    EXPECT_EQ(publish(relay.port, pi::NostrEvent::fromJson(flippedJson, 1059, 27396, 2, true)), false);

    // Expired in 1970, whatever today's date.
    pi::NostrParcelReservation reservation = pi::NostrParcelReservation::draw();
    // The expiration of 100 lies after the event's own times of 50, 40 and 30, so the event is
    // consistent in itself and only the relay's clock makes it expired.
    const pi::NostrEvent expired =
        gift.wrap(100, 50, Bytes(10, 1), reservation, curve->publicKey(recipient), 40, sender, 30);
    EXPECT_EQ(publish(relay.port, expired), false);
}

TEST_F(NostrPeersTest, SubscriptionAuthenticatesOnceAndReceives) {
    RelayProcess relay(peersAuthority(), true);
    ASSERT_NE(relay.port, 0);
    const pi::NostrEvent wrap = test::relayTestWrap(recipient, kFarTime);
    // The publication runs on its own connection and is given no key to authenticate with, yet
    // this relay must accept it: the demand for authentication concerns the subscription below.
    // The stored wrap is what that subscription then receives.
    ASSERT_EQ(publish(relay.port, wrap), true);

    auto inbox = std::make_shared<RecordingInbox>();
    inbox->key = recipient;
    auto subscription = PrivateInternetRelay::subscribe(openerFor(relay.port), [] { return true; }, curve,
                                                        "wss://relay-a.example", pi::Nip44V2::kMaximumEncodedLength,
                                                        inbox, pi::nostrHex(curve->publicKey(recipient)), timers);
    subscription->open();
    // A closed subscription ends the wait too, so a failed authentication shows up in the size
    // check below without waiting for the limit.
    ASSERT_TRUE(test::waitForLoopback([&] { return !inbox->received.empty() || subscription->closed().isFinished(); }));
    ASSERT_EQ(inbox->received.size(), 1u);
    EXPECT_EQ(inbox->received[0], wrap);
    // One loan means that the key was asked for once, for the single authentication this relay
    // demands.
    EXPECT_EQ(inbox->lent, 1);
    EXPECT_TRUE(subscription->active());
    subscription->close();
    // The close completes only when the fixture's timers have moved, so the check below comes
    // after this step.
    advance(std::chrono::seconds(5));
    EXPECT_TRUE(subscription->closed().isFinished());
}

TEST_F(NostrPeersTest, NostrToolsOpensOurLargestWrapAndBuildsOneWeOpen) {
    const Bytes parcel(pi::kMaximumNostrParcel, 0x42);
    // One day past kFarTime gives 9007199254086400, still below 9007199254740991, the largest
    // integer JavaScript holds exactly.
    const std::int64_t expiration = kFarTime + 86400;
    pi::NostrParcelReservation reservation = pi::NostrParcelReservation::draw();
    const pi::NostrEvent ours =
        gift.wrap(expiration, kFarTime, parcel, reservation, curve->publicKey(recipient), kFarTime - 7, sender,
                  kFarTime - 9);
    // The expected rumor content is put together here without the gift wrap code: base64 of the
    // canonical CBOR list [1, expiration, parcel]. It is compared with what nostr-tools reads from
    // our wrap and then reused as the content nostr-tools wraps for us.
    const std::string body =
        base64Encode(CanonicalCbor::encode(Value(Value::List{Value(1), Value(expiration), Value(parcel)})));
    // Opening needs the recipient's secret key, so `recipient` itself is sent; the build request
    // further down sends only its public key.
    const Value opened = askNostrTools("{\"open\":" + ours.toJsonText() + ",\"recipient\":\"" + pi::nostrHex(recipient) + "\"}");
    EXPECT_TRUE(opened["wrapValid"].isTrue());
    EXPECT_TRUE(opened["sealValid"].isTrue());
    // The seal must carry the sender's public key, as it is the layer that names who sent the
    // parcel.
    EXPECT_EQ(opened["seal"]["pubkey"], Value(pi::nostrHex(curve->publicKey(sender))));
    EXPECT_EQ(opened["rumor"]["content"], Value(body));
    EXPECT_EQ(opened["rumor"]["created_at"], Value(kFarTime));

    // A key apart from the sender's (1) and the recipient's (2), so that the wrap does not show
    // either of them as its author.
    const Bytes wrapKey = test::relayTestKey(9);
    // The rumor, seal and wrap get three different times (0, 100 and 200 seconds before kFarTime),
    // so mixing them up would not go unnoticed in the peer's output.
    const std::string request = "{\"build\":{\"sender\":\"" + pi::nostrHex(sender) + "\",\"wrapKey\":\"" +
                                pi::nostrHex(wrapKey) + "\",\"recipient\":\"" + pi::nostrHex(curve->publicKey(recipient)) +
                                "\",\"content\":\"" + body + "\",\"expiration\":" + std::to_string(expiration) +
                                ",\"rumorTime\":" + std::to_string(kFarTime) + ",\"sealTime\":" +
                                std::to_string(kFarTime - 100) + ",\"wrapTime\":" + std::to_string(kFarTime - 200) +
                                "}}";
    const Value built = askNostrTools(request);
    const pi::NostrEvent theirs =
        pi::NostrEvent::fromJson(built["wrap"], pi::kGiftWrapKind, pi::Nip44V2::kMaximumEncodedLength, 2, true);
    const pi::NostrOpenedParcel parcelBack = gift.open(theirs, curve->publicKey(sender), kFarTime, recipient);
    // Equal packet and expiration show that both sides agree on the encoding as well as on the
    // encryption.
    EXPECT_EQ(parcelBack.packet, parcel);
    EXPECT_EQ(parcelBack.expiration, expiration);
}

}  // namespace
}  // namespace ulvox::transport
