// The Avahi browser: without a daemon it fails clearly; with one, in a
// network namespace that holds nothing but the loopback interface, a service
// published with avahi-publish is found, resolved to its loopback address,
// port and TXT attributes, and reported lost once withdrawn. The namespace
// test skips when this machine does not let it make a namespace.
#include "ulvoxen_app/platform/dnssd/avahi_browser.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>

#include "ulvoxen_app/testing/avahi_namespace_support.h"
#include "test_support/async_test.h"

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
    return condition();
}

TEST(AvahiBrowserTest, WithoutADaemonBrowsingFailsClearly) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "a daemon runs in this namespace";
    const QByteArray previous = qgetenv("DBUS_SYSTEM_BUS_ADDRESS");
    const bool had = qEnvironmentVariableIsSet("DBUS_SYSTEM_BUS_ADDRESS");
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ulvox-test-bus");
    AvahiBrowserFactory factory;
    auto browser = factory.create("_ulvoxen._tcp");
    test::expectTaskError<StateError>(browser->initialize(), "DNS-SD browsing unavailable: Daemon not running");
    EXPECT_FALSE(browser->ready());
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
    auto unsubscribe = browser->subscribe([&events](const DnsSdEvent& event) { events.push_back(event); });
    test::runTask(browser->start());

    QProcess publish;
    publish.start(QStringLiteral("avahi-publish"),
                  {QStringLiteral("-s"), QStringLiteral("Ulvoxen-browsed"), QStringLiteral("_ulvoxen._tcp"),
                   QStringLiteral("40123"), QStringLiteral("id=a1b2c3"), QStringLiteral("name=Zoë")});
    ASSERT_TRUE(publish.waitForStarted());
    const auto has = [&events](DnsSdEventKind kind) {
        return std::any_of(events.begin(), events.end(), [kind](const DnsSdEvent& event) {
            return event.kind == kind && event.service.name == "Ulvoxen-browsed";
        });
    };
    ASSERT_TRUE(spinAvahiUntil([&] { return has(DnsSdEventKind::found); }));

    DnsSdDiscoveredService found;
    found.name = "Ulvoxen-browsed";
    found.type = "_ulvoxen._tcp";
    test::runTask(browser->resolve(found));
    ASSERT_TRUE(spinAvahiUntil([&] { return has(DnsSdEventKind::resolved); }));
    const auto resolved = std::find_if(events.begin(), events.end(),
                                       [](const DnsSdEvent& event) { return event.kind == DnsSdEventKind::resolved; });
    EXPECT_EQ(resolved->service.port, 40123);
    EXPECT_EQ(resolved->service.addresses, std::vector<std::string>{"127.0.0.1"});
    ASSERT_NE(resolved->service.attribute("id"), nullptr);
    EXPECT_EQ(*resolved->service.attribute("id"), "a1b2c3");
    ASSERT_NE(resolved->service.attribute("name"), nullptr);
    EXPECT_EQ(*resolved->service.attribute("name"), "Zoë");

    publish.terminate();
    ASSERT_TRUE(publish.waitForFinished(5000));
    EXPECT_TRUE(spinAvahiUntil([&] { return has(DnsSdEventKind::lost); }));

    unsubscribe();
    test::runTask(browser->stop());
    EXPECT_FALSE(browser->ready());
}

TEST(AvahiBrowserTest, SeesResolvesAndLosesInANamespaceWithOnlyLoopback) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (const auto why = test::avahiNamespaceUnavailable(); !why.empty()) {
        GTEST_SKIP() << why << ": real browsing is not tested";
    }
    const auto child = test::runInAvahiNamespace(QStringLiteral("AvahiBrowserNamespaceTest.*"));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace ulvox
