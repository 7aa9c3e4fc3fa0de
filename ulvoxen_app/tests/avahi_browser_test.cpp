// The Avahi browser: without a daemon it fails clearly; with one, in a
// network namespace that holds nothing but the loopback interface, a service
// published with avahi-publish is found, resolved to its loopback address,
// port and TXT attributes, and reported lost once withdrawn; a public live
// video advertised there is listed, unless its advertisement says it is not
// visible. The namespace tests skip when this machine does not let them make
// a namespace.
#include "ulvoxen_app/platform/dnssd/avahi_browser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QElapsedTimer>
#include <QProcess>
#include <QTime>

#include <QCoroTask>

#include "ulvoxen_app/app/testing/avahi_namespace_support.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/media/live_video_lan_notice.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/live_video/transport_public_live_video.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Spins the event loop until the condition holds or the real-time limit
// passes: the daemon answers over D-Bus on its own time.
bool spinAvahiUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 15s) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (!condition() && elapsed.elapsed() < limit.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    // Asking once more after the loop counts an event that the last pass delivered just as the
    // limit ran out; false means the condition still does not hold.
    return condition();
}

// Works even on a machine with a running daemon, because the bus address is pointed at a path that
// does not exist. The variable belongs to the whole process, so the case puts it back at the end.
TEST(AvahiBrowserTest, WithoutADaemonBrowsingFailsClearly) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "a daemon runs in this namespace";
    const QByteArray previous = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // qgetenv gives an empty array both for an unset and for an empty variable; this flag keeps
    // the two apart for the restoring step below.
    const bool had = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    // Has to come before initialize, which is the call expected to meet the missing bus.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ulvox-test-bus");
    AvahiBrowserFactory factory;
    auto browser = factory.create("_ulvoxen._tcp");
    test::expectTaskError<StateError>(browser->initialize(), "DNS-SD browsing unavailable: Daemon not running");
    EXPECT_FALSE(browser->ready());
    // A failed initialize does not leave a half-open browser: start is refused with a message of
    // its own, not with the daemon error again.
    test::expectTaskError<StateError>(browser->start(), "DNS-SD browsing unavailable: not initialised");
    if (had) {
        qputenv("DBUS_SYSTEM_BUS_ADDRESS", previous);
    } else {
        qunsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
}

// The half that runs inside the namespace, started by the test below.
TEST(AvahiBrowserNamespaceTest, FindsResolvesAndLoses) {
    if (!test::insideAvahiNamespace()) GTEST_SKIP() << "runs inside the namespace the next test makes";
    AvahiBrowserFactory factory;
    auto browser = factory.create("_ulvoxen._tcp");
    test::runTask(browser->initialize());
    std::vector<DnsSdEvent> events;
    // Subscribing before start leaves no gap in which an early event could be missed. The callback
    // writes into the local vector, so it has to be unsubscribed before that vector goes away.
    auto unsubscribe = browser->subscribe([&events](const DnsSdEvent& event) { events.push_back(event); });
    test::runTask(browser->start());

    // avahi-publish keeps the service registered for as long as it runs, so this process is the
    // advertisement's lifetime. If an assertion ends the test early, the QProcess destructor kills
    // it.
    QProcess publish;
    publish.start(QStringLiteral("avahi-publish"),
                  {QStringLiteral("-s"), QStringLiteral("Ulvoxen-browsed"), QStringLiteral("_ulvoxen._tcp"),
                   QStringLiteral("40123"), QStringLiteral("id=a1b2c3"), QStringLiteral("name=Zoë")});
    ASSERT_TRUE(publish.waitForStarted());
    // Searches the whole history and not just the newest event, so an answer that came before the
    // wait began still counts. The name check keeps other services from satisfying it.
    const auto has = [&events](DnsSdEventKind kind) {
        return std::any_of(events.begin(), events.end(), [kind](const DnsSdEvent& event) {
            return event.kind == kind && event.service.name == "Ulvoxen-browsed";
        });
    };
    ASSERT_TRUE(spinAvahiUntil([&] { return has(DnsSdEventKind::found); }));

    // Name and type are all that is filled in; port, address and attributes stay at their
    // defaults, so the values checked below come from the resolved event and not from this
    // request.
    DnsSdDiscoveredService found;
    found.name = "Ulvoxen-browsed";
    found.type = "_ulvoxen._tcp";
    test::runTask(browser->resolve(found));
    // The end of the resolve task is not the answer: the details arrive through the subscription
    // as an event of their own, hence the second wait.
    ASSERT_TRUE(spinAvahiUntil([&] { return has(DnsSdEventKind::resolved); }));
    // The iterator points into the vector that the callback appends to. Nothing may turn the event
    // loop until the last check on it, since a push_back could move the elements.
    const auto resolved = std::find_if(events.begin(), events.end(),
                                       [](const DnsSdEvent& event) { return event.kind == DnsSdEventKind::resolved; });
    EXPECT_EQ(resolved->service.port, 40123);
    // The whole list is compared, so a second address such as ::1 would fail here as well as a
    // wrong one.
    EXPECT_EQ(resolved->service.addresses, std::vector<std::string>{"127.0.0.1"});
    // The lookup gives a pointer, null for an absent key; the assertion ends the test before the
    // next line would dereference it.
    ASSERT_NE(resolved->service.attribute("id"), nullptr);
    EXPECT_EQ(*resolved->service.attribute("id"), "a1b2c3");
    ASSERT_NE(resolved->service.attribute("name"), nullptr);
    // A name outside ASCII shows that the bytes of a TXT value survive the way from the command
    // line through the daemon and back.
    EXPECT_EQ(*resolved->service.attribute("name"), "Zoë");

    // Ending the publisher is what withdraws the service. The process is waited for first, then
    // the event loop turns until the loss is reported.
    publish.terminate();
    ASSERT_TRUE(publish.waitForFinished(5000));
    EXPECT_TRUE(spinAvahiUntil([&] { return has(DnsSdEventKind::lost); }));

    unsubscribe();
    test::runTask(browser->stop());
    EXPECT_FALSE(browser->ready());
}

// Always answers the same date and drops what is written. Against the clock the test fixes at 16
// December 2026, 1990-01-01 makes an age of 36.
class AvahiAdultRecords final : public AgeRecordStore {
public:
    QCoro::Task<std::optional<std::string>> read() override {
        std::optional<std::string> adult = "1990-01-01";
        co_return adult;
    }
    QCoro::Task<void> write(std::string) override { co_return; }
};

// An adult who may watch: everything allowed, nothing blocked, muted or
// hidden, and no LAN of its own (it only lists).
class AdultWatcherPorts final : public transport::TransportPublicLiveVideo::Ports {
public:
    AdultWatcherPorts(std::shared_ptr<AgeGateService> gate, std::shared_ptr<const MeshIdentity> own)
        : m_gate(std::move(gate)), m_own(std::move(own)) {}

    bool liveMediaSupported() const override { return true; }
    bool running() const override { return true; }
    bool foreground() const override { return true; }
    bool canCommunicate() const override { return true; }
    bool restricted() const override { return false; }
    bool discoverable() const override { return true; }
    std::shared_ptr<AgeGateService> ageGate() const override { return m_gate; }
    bool publicNoticeAcknowledged() const override { return true; }
    bool lanHosting() const override { return false; }
    // Null agrees with lanHosting answering false; the two should change together.
    LanTransport* lan() const override { return nullptr; }
    std::string localDeviceId() const override { return "device-1"; }
    std::shared_ptr<const MeshIdentity> currentAlias() const override { return m_own; }
    // False for the publisher too, so its video is treated as somebody else's.
    bool ownsAlias(const std::string&) const override { return false; }
    bool departed(const std::string&) const override { return false; }
    bool blocked(const std::string&) const override { return false; }
    bool muted(const std::string&) const override { return false; }
    bool hidden(const std::string&) const override { return false; }
    std::string areaAuthorId(const std::string& alias) const override { return alias; }
    // Empty on purpose for this case: services reach the listing only through the observeLiveVideo
    // calls in the test.
    std::vector<std::pair<std::string, DnsSdDiscoveredService>> discoveredServices() const override { return {}; }
    QCoro::Task<void> refreshAdvertisement() override { co_return; }
    // Drops the task it is handed, so background work passed here does not run.
    void start(std::function<QCoro::Task<void>()>) override {}
    void warn(const std::string&) override {}

private:
    std::shared_ptr<AgeGateService> m_gate;
    std::shared_ptr<const MeshIdentity> m_own;
};

// Supplies the timers and the run helper used for the age gate and the listing; the browser's own
// tasks go through test::runTask.
class AvahiLiveVideoNamespaceTest : public test::AsyncTest {};

// The half that runs inside the namespace: two advertisements of one
// publisher carry its signed notice; the one marked invisible is not listed.
TEST_F(AvahiLiveVideoNamespaceTest, ListsTheVisibleAdvertisedVideo) {
    if (!test::insideAvahiNamespace()) GTEST_SKIP() << "runs inside the namespace the next test makes";
    AvahiBrowserFactory factory;
    auto browser = factory.create("_ulvoxen._tcp");
    test::runTask(browser->initialize());
    std::vector<DnsSdEvent> events;
    auto unsubscribe = browser->subscribe([&events](const DnsSdEvent& event) { events.push_back(event); });
    test::runTask(browser->start());

    const MeshIdentity publisher = MeshIdentity::create();
    const std::string videoId = newToken();
    // The notice is signed for port 40200, unlike the advertised ports 40124 and 40125, so the
    // address checked at the end shows which of them was used.
    const std::string notice = LiveVideoLanNotice::sign(publisher, videoId, [] { return true; }, 40200).text();
    const QString id = QString::fromStdString("id=" + publisher.id());
    // Key, equals sign and notice travel as one TXT string, which DNS limits to 255 bytes; a
    // longer notice would not fit.
    const QString carried = QString::fromStdString("liveVideo=" + notice);
    QProcess shown;
    shown.start(QStringLiteral("avahi-publish"), {QStringLiteral("-s"), QStringLiteral("Ulvoxen-video"),
                                                  QStringLiteral("_ulvoxen._tcp"), QStringLiteral("40124"), id,
                                                  QStringLiteral("name=Carol"), carried});
    QProcess unseen;
    unseen.start(QStringLiteral("avahi-publish"),
                 {QStringLiteral("-s"), QStringLiteral("Ulvoxen-unseen"), QStringLiteral("_ulvoxen._tcp"),
                  QStringLiteral("40125"), id, QStringLiteral("visible=false"), carried});
    ASSERT_TRUE(shown.waitForStarted());
    ASSERT_TRUE(unseen.waitForStarted());
    const auto seen = [&events](DnsSdEventKind kind, const std::string& name) {
        return std::any_of(events.begin(), events.end(), [kind, &name](const DnsSdEvent& event) {
            return event.kind == kind && event.service.name == name;
        });
    };
    // The two publishers may be announced in either order, so the wait is for both.
    ASSERT_TRUE(spinAvahiUntil([&] {
        return seen(DnsSdEventKind::found, "Ulvoxen-video") && seen(DnsSdEventKind::found, "Ulvoxen-unseen");
    }));
    for (const char* name : {"Ulvoxen-video", "Ulvoxen-unseen"}) {
        DnsSdDiscoveredService found;
        found.name = name;
        found.type = "_ulvoxen._tcp";
        test::runTask(browser->resolve(found));
    }
    // Waiting for the invisible one too matters: otherwise its absence from the list could merely
    // mean that it had not been resolved yet.
    ASSERT_TRUE(spinAvahiUntil([&] {
        return seen(DnsSdEventKind::resolved, "Ulvoxen-video") && seen(DnsSdEventKind::resolved, "Ulvoxen-unseen");
    }));

    // A fixed clock keeps the computed age independent of the day the test runs.
    auto gate = std::make_shared<AgeGateService>(std::make_shared<AvahiAdultRecords>(), timers,
                                                 [] { return QDateTime(QDate(2026, 12, 16), QTime(12, 0)); });
    run(test::awaitResult(gate->ready()));
    const auto own = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    transport::TransportPublicLiveVideo video(std::make_unique<AdultWatcherPorts>(gate, own));
    // Replays the collected events only now, after the gate is ready, and passes on both services,
    // leaving the choice to the listing.
    for (const DnsSdEvent& event : events) {
        if (event.kind == DnsSdEventKind::resolved) video.observeLiveVideo(event.service.name, event.service);
    }
    const auto nearby = run(video.nearbyLiveVideos([] { return true; }));
    // Two services went in and one comes out; the assertion also guards the indexing below.
    ASSERT_EQ(nearby.size(), 1U);
    EXPECT_EQ(nearby[0].name, "Carol");
    EXPECT_EQ(nearby[0].publisherAlias, publisher.id());
    EXPECT_EQ(nearby[0].address, "ws://127.0.0.1:40200/ulvox/v1/" + videoId);

    shown.terminate();
    unseen.terminate();
    ASSERT_TRUE(shown.waitForFinished(5000));
    ASSERT_TRUE(unseen.waitForFinished(5000));
    unsubscribe();
    test::runTask(browser->stop());
}

TEST(AvahiBrowserTest, ListsAPublicLiveVideoInANamespaceWithOnlyLoopback) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "already inside the namespace";
    // An empty reason means a namespace can be made; any other text becomes the skip message.
    if (const auto why = test::avahiNamespaceUnavailable(); !why.empty()) {
        GTEST_SKIP() << why << ": real browsing is not tested";
    }
    const auto child = test::runInAvahiNamespace(QStringLiteral("AvahiLiveVideoNamespaceTest.*"));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    // Exit code 0 alone proves little, as GoogleTest also gives it when the test was skipped or
    // the filter matched nothing. This line demands exactly one pass, so a second test in that
    // fixture would make it "2 tests" and fail here.
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

TEST(AvahiBrowserTest, SeesResolvesAndLosesInANamespaceWithOnlyLoopback) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (const auto why = test::avahiNamespaceUnavailable(); !why.empty()) {
        GTEST_SKIP() << why << ": real browsing is not tested";
    }
    // The filter names the inner suite only, so the child does not start this outer test again.
    const auto child = test::runInAvahiNamespace(QStringLiteral("AvahiBrowserNamespaceTest.*"));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace ulvox
