// The bed's virtual time against a relay process that answers late: a real
// Nostr relay (test_support/nostr_peers) that holds each answer a few
// hundred milliseconds of real time, far longer than the few short waits
// that make the bed's loop quiet, as a relay on a loaded machine does. While
// the relay still owes an answer (the opening's upgrade, an event's verdict,
// a subscription's end of stored events) the bed must not move virtual time
// on, or the socket's own time-outs and the devices' fire before the answer
// that a quiet machine would have had in time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslCertificate>

#include "road_tests/awaited_relay_socket.h"
#include "test_support/helper_replies.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/nostr/private_internet_socket.h"
#include "ulvox_transport/nostr/testing/loopback_relay_network.h"
#include "ulvox_transport/nostr/testing/node_relay.h"
#include "ulvox_transport/nostr/testing/test_certificates.h"
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// Longer than the bed's quiet check (three empty 5-ms waits) many times
// over, so that before the relay answers the loop has long looked quiet.
constexpr std::chrono::milliseconds kLateRelayAnswerDelay{300};

const TestCertificateAuthority& lateRelayAuthority() {
    static const TestCertificateAuthority made;
    return made;
}

// What the case sends once the socket is open, and the frame of the answer
// it waits for: its type and its second item.
struct LateAnswer {
    const char* name;
    std::string frame;
    QString answer;
    QString subject;
};

class RelayLateAnswerBedTest : public ::testing::TestWithParam<LateAnswer> {
protected:
    std::shared_ptr<AwaitedRelaySocket> open() {
        auto network = std::make_shared<LoopbackRelayNetwork>();
        network->anchors = {QSslCertificate(lateRelayAuthority().certificatePem())};
        network->target = relay.port();
        transport::RelaySocketSettings settings;
        settings.network = network;
        settings.timers = &bed.timers();
        auto socket = std::make_shared<AwaitedRelaySocket>(
            transport::openPrivateInternetSocket("wss://relay-a.example", [] { return true; }, std::move(settings)));
        QObject::connect(socket.get(), &transport::PrivateInternetSocket::messageReceived,
                         [this](QByteArray payload, bool) { heard.push_back(QJsonDocument::fromJson(payload).array()); });
        return socket;
    }
    bool answered(const LateAnswer& late) const {
        for (const QJsonArray& frame : heard) {
            if (frame.at(0).toString() == late.answer && frame.at(1).toString() == late.subject) return true;
        }
        return false;
    }

    NodeRelay relay{lateRelayAuthority(), QStringLiteral("relay-a.example"), kLateRelayAnswerDelay};
    TransportTestbed bed;
    std::vector<QJsonArray> heard;
};

TEST_P(RelayLateAnswerBedTest, VirtualTimeStandsWhileTheRelayStillOwesAnAnswer) {
    ASSERT_NE(relay.port(), 0) << "no relay: Node or test_support/nostr_peers/node_modules missing";
    const LateAnswer& late = GetParam();
    // Stands for every device's time-out: a wait of half a minute that only
    // virtual time moving on could end.
    auto deadline = bed.timers().createSingleShot(30s);
    bool expired = false;
    QObject::connect(deadline.get(), &Timer::fired, [&] { expired = true; });
    deadline->start();
    const auto started = bed.timers().now();

    // The socket's own connection limit is on virtual time too. Only the
    // case's own answer is awaited while the bed may move virtual time; the
    // opening before a message's runs on real time alone.
    auto socket = open();
    const auto opened = [&] { return socket->ready().isFinished(); };
    if (late.frame.empty()) {
        ASSERT_TRUE(bed.pumpUntil(opened, 3min));
    } else {
        ASSERT_TRUE(bed.runUntil(opened));
    }
    ASSERT_FALSE(socket->ready().isFailed()) << "the opening failed while the relay's upgrade was on its way";
    if (!late.frame.empty()) {
        socket->send(late.frame);
        EXPECT_TRUE(bed.pumpUntil([&] { return answered(late) || expired; }, 3min));
        EXPECT_TRUE(answered(late)) << "no " << late.answer.toStdString();
    }
    EXPECT_FALSE(expired) << "a virtual time-out fired while the relay's answer was on its way";
    EXPECT_EQ(bed.timers().now(), started);
    EXPECT_EQ(socket->awaited(), 0u);

    bed.run(awaitShared(socket->close()));
    EXPECT_EQ(helperRepliesAwaited(), 0u);
}

const std::string kRefusedEventId(64, '0');

INSTANTIATE_TEST_SUITE_P(
    Answers, RelayLateAnswerBedTest,
    ::testing::Values(LateAnswer{"Opening", {}, {}, {}},
                      // A verdict comes for every event, a refused one's too.
                      LateAnswer{"Publication",
                                 "[\"EVENT\",{\"id\":\"" + kRefusedEventId + "\",\"pubkey\":\"" + std::string(64, '1') +
                                     "\",\"created_at\":1,\"kind\":1059,\"tags\":[],\"content\":\"x\",\"sig\":\"" +
                                     std::string(128, '2') + "\"}]",
                                 QStringLiteral("OK"), QString::fromStdString(kRefusedEventId)},
                      LateAnswer{"Subscription",
                                 "[\"REQ\",\"private\",{\"kinds\":[1059],\"#p\":[\"" + std::string(64, '3') + "\"]}]",
                                 QStringLiteral("EOSE"), QStringLiteral("private")}),
    [](const ::testing::TestParamInfo<LateAnswer>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ulvox::test
