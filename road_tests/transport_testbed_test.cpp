// The shared transport test bed: devices built from their own folders with
// each other as verified contacts, a restart over the same folder and keys,
// a pause that stops scanning and advertising on the shared air, and a
// shutdown after which the air is silent and no loopback port stays open;
// virtual time that moves only while the loop waits.
#include "ulvoxen_app/transport_service/testing/bed/transport_testbed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QElapsedTimer>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThreadPool>

#include "ulvox_async/timer_factory.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_lan_peers.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

class TransportTestbedTest : public ::testing::Test {
protected:
    TransportTestbed bed;
};

TEST_F(TransportTestbedTest, DevicesKnowEachOtherAndSurviveARestart) {
    bed.addDevices({"A", "B", "C"});
    TestbedDevice& a = bed.device("A");
    EXPECT_EQ(a.lanAddress(), "127.0.0.2");
    EXPECT_EQ(bed.device("C").lanAddress(), "127.0.0.4");
    EXPECT_EQ(a.transport().identity()->id(), a.identity().id());
    const auto keys = a.transport().discoveryIdentity().contactKeys();
    EXPECT_TRUE(keys.contains(bed.device("B").identity().id()));
    EXPECT_TRUE(keys.contains(bed.device("C").identity().id()));
    EXPECT_FALSE(keys.contains(a.identity().id()));
    EXPECT_FALSE(a.transport().started()) << "registering never starts";

    bed.start(a);
    EXPECT_TRUE(a.transport().lanPeers().lanHosting());
    const QString alias = a.transport().identityState().discoveryId();
    bed.restart(a);
    ASSERT_TRUE(a.running());
    EXPECT_EQ(a.transport().identity()->id(), a.identity().id());
    EXPECT_TRUE(a.transport().discoveryIdentity().contactKeys().contains(bed.device("B").identity().id()));
    EXPECT_NE(a.transport().identityState().discoveryId(), alias) << "a restart rotates the alias";
    EXPECT_FALSE(a.transport().started());
}

// Seeded contacts hold the group features a pairing would have learnt from
// their session hellos, so each is a group contact; a pair left strangers
// holds none, and a restart finds the features as stored.
TEST_F(TransportTestbedTest, SeededContactsAreGroupContactsAsAfterAPairing) {
    bed.strangers.insert({"A", "C"});
    bed.addDevices({"A", "B", "C"});
    const std::string aId = bed.device("A").identity().id();
    const std::string bId = bed.device("B").identity().id();
    const std::string cId = bed.device("C").identity().id();
    const auto groupContacts = [this](const std::string& name) {
        std::vector<std::string> ids;
        for (const PeerProfile& contact : bed.device(name).transport().groupEngine().inputs().groupContacts()) {
            ids.push_back(contact.id);
        }
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const auto sorted = [](std::vector<std::string> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    const std::map<std::string, bool> onlyB{{bId, true}};
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first start" : "after a restart");
        const ContactState& state = bed.device("A").transport().contactState();
        EXPECT_EQ(state.groupCapabilities.value(), onlyB);
        EXPECT_EQ(state.groupMediaCapabilities.value(), onlyB);
        EXPECT_EQ(groupContacts("A"), std::vector<std::string>{bId});
        EXPECT_EQ(groupContacts("B"), sorted({aId, cId}));
        EXPECT_EQ(groupContacts("C"), std::vector<std::string>{bId});
        if (round == 0) bed.restart(bed.device("A"));
    }
}

// Every seeded pair recognises each other by a secret that no other pair
// holds. In a bed of eighteen, a device that hears only one contact and a
// stranger reaches that contact and nobody else: a secret shared with the
// stranger's own contact would let the stranger pass for a contact that is
// not even on.
TEST_F(TransportTestbedTest, NoStrangerPassesForAContactInAManyDeviceBed) {
    std::vector<std::string> names;
    for (char name = 'A'; name <= 'R'; ++name) names.emplace_back(1, name);
    for (const char* known : {"A", "B"}) {
        for (const char* stranger : {"Q", "R"}) bed.strangers.insert({known, stranger});
    }
    bed.addDevices(names);
    for (const char* name : {"A", "C", "R"}) bed.start(bed.device(name));
    transport::TransportService& a = bed.device("A").transport();
    const auto reaches = [this, &a](const char* name) {
        const std::string id = bed.device(name).identity().id();
        return a.isSecureReady(id) || a.canQueueSealed(id);
    };
    ASSERT_TRUE(bed.advanceUntil([&] { return reaches("C"); }, 60s)) << "A never reached its contact C";
    bed.advance(30s, 500ms);
    EXPECT_FALSE(reaches("B")) << "A took the stranger R for its contact B, which is off";
}

TEST_F(TransportTestbedTest, PauseStopsScanningAndAdvertising) {
    bed.addDevices({"A", "B"});
    TestbedDevice& a = bed.device("A");
    bed.start(a);
    bed.advance(1s);
    ASSERT_TRUE(
        bed.runUntil([&] { return a.radio() != nullptr && a.radio()->isAdvertising() && a.radio()->isScanning(); }));
    bed.run(a.transport().pauseForEligibility());
    bed.advance(1s);
    EXPECT_TRUE(bed.runUntil([&] { return !a.radio()->isAdvertising() && !a.radio()->isScanning(); }));
    bed.advance(30s);
    EXPECT_FALSE(a.radio()->isAdvertising());
    EXPECT_FALSE(a.radio()->isScanning());
}

TEST_F(TransportTestbedTest, AfterShutdownTheAirIsSilentAndNoPortStaysOpen) {
    bed.addDevices({"A", "B", "C"});
    bed.setInRange("A", "B", false);
    bed.air().setTracing(true);
    for (TestbedDevice* device : bed.devices()) bed.start(*device);
    bed.advance(5s);
    bed.runUntil([&] { return !bed.air().trace().empty(); });
    ASSERT_FALSE(bed.air().trace().empty()) << "the devices in range talk";
    ASSERT_EQ(bed.openPorts().size(), 6u) << "each host on 127.0.0.1 and its own address";
    bed.shutdownAll();
    bed.air().clearTrace();
    bed.advance(60s);
    EXPECT_TRUE(bed.air().trace().empty());
    EXPECT_TRUE(bed.openPorts().empty());
    EXPECT_EQ(bed.dnsSd().runningBrowsers(), 0u);
}

// Real work of many loop turns: bytes bounced over a loopback socket pair,
// each answer sent when the last arrived.
class LoopbackRally {
public:
    explicit LoopbackRally(int rounds) : m_rounds(rounds) {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, [this] {
            m_far.reset(m_server.nextPendingConnection());
            QObject::connect(m_far.get(), &QTcpSocket::readyRead, [this] { m_far->write(m_far->readAll()); });
        });
        QObject::connect(&m_near, &QTcpSocket::connected, [this] { m_near.write("x", 1); });
        QObject::connect(&m_near, &QTcpSocket::readyRead, [this] {
            m_near.readAll();
            if (++m_returned < m_rounds) m_near.write("x", 1);
        });
        m_near.connectToHost(QHostAddress::LocalHost, m_server.serverPort());
    }
    bool done() const { return m_returned >= m_rounds; }

private:
    int m_rounds;
    int m_returned = 0;
    QTcpServer m_server;
    QTcpSocket m_near;
    std::unique_ptr<QTcpSocket> m_far;
};

TEST_F(TransportTestbedTest, VirtualTimeStandsWhileRealWorkIsUnderWay) {
    auto deadline = bed.timers().createSingleShot(100ms);
    bool expired = false;
    QObject::connect(deadline.get(), &Timer::fired, [&] { expired = true; });
    deadline->start();
    const auto started = bed.timers().now();
    LoopbackRally rally(300);
    EXPECT_TRUE(bed.pumpUntil([&] { return rally.done() || expired; }, 10s));
    EXPECT_TRUE(rally.done());
    EXPECT_FALSE(expired) << "a virtual time-out fired while the sockets were still busy";
    EXPECT_EQ(bed.timers().now(), started);
}

TEST_F(TransportTestbedTest, VirtualTimeMovesWhileTheLoopWaits) {
    auto wake = bed.timers().createSingleShot(3s);
    bool woken = false;
    QObject::connect(wake.get(), &Timer::fired, [&] { woken = true; });
    wake->start();
    const auto started = bed.timers().now();
    EXPECT_TRUE(bed.pumpUntil([&] { return woken; }, 10s));
    EXPECT_GE(bed.timers().now() - started, 3s);
    EXPECT_LT(bed.timers().now() - started, 3s + 100ms);

    const auto waited = bed.timers().now();
    EXPECT_FALSE(bed.pumpUntil([] { return false; }, 2s));
    EXPECT_EQ(bed.timers().now() - waited, 2s);
}

// A quiet bed passes over the steps before the next timer at once: the
// timers still fire in their own steps, the condition is still read at the
// step a timer fired in, and a wait with nothing pending ends at its limit.
TEST_F(TransportTestbedTest, QuietStepsPassedOverKeepEveryTimerInItsStep) {
    const auto started = bed.timers().now();
    std::vector<std::chrono::milliseconds> firedAt;
    std::vector<std::unique_ptr<Timer>> timers;
    for (const auto due : {1'050ms, 1'200ms, 7'000ms}) {
        timers.push_back(bed.timers().createSingleShot(due));
        QObject::connect(timers.back().get(), &Timer::fired,
                         [&] { firedAt.push_back(bed.timers().now() - started); });
        timers.back()->start();
    }
    // Due at 1,050 ms: the step from 1,000 to 1,200 ms fires it (and the
    // one due at 1,200 ms with it), and the wait ends there.
    EXPECT_TRUE(bed.advanceUntil([&] { return !firedAt.empty(); }, 60s));
    EXPECT_EQ(bed.timers().now() - started, 1'200ms);
    EXPECT_EQ(firedAt, (std::vector<std::chrono::milliseconds>{1'050ms, 1'200ms}));

    EXPECT_TRUE(bed.advanceUntil([&] { return firedAt.size() == 3; }, 60s));
    EXPECT_EQ(bed.timers().now() - started, 7'000ms);
    EXPECT_EQ(firedAt.back(), 7'000ms);

    // Nothing pending: the whole limit passes, in whole steps, and no more.
    EXPECT_FALSE(bed.advanceUntil([] { return false; }, 30s));
    EXPECT_EQ(bed.timers().now() - started, 37'000ms);
    EXPECT_FALSE(bed.advanceUntil([] { return false; }, 900ms));
    EXPECT_EQ(bed.timers().now() - started, 38'000ms) << "five steps of 200 ms";
}

// The run limit catches a hang, not a slow machine: real work still under
// way (here a pooled job longer than the limit) is waited for, and a loop
// where nothing happens still gives up at the limit. A loaded machine once
// failed a bed this way, with "Testbed task did not finish in time".
TEST_F(TransportTestbedTest, TheRunLimitCountsOnlyTimeInWhichNothingHappens) {
    std::atomic<bool> finished{false};
    QThreadPool::globalInstance()->start([&finished] {
        std::this_thread::sleep_for(300ms);
        finished = true;
    });
    EXPECT_TRUE(bed.runUntil([&finished] { return finished.load(); }, 100ms))
        << "gave up while a background job was still under way";
    QThreadPool::globalInstance()->waitForDone();

    QElapsedTimer quiet;
    quiet.start();
    EXPECT_FALSE(bed.runUntil([] { return false; }, 100ms));
    EXPECT_GE(quiet.elapsed(), 100);
}

}  // namespace
}  // namespace ulvox
