// The Avahi broadcaster: without a daemon it fails clearly; with one, in a
// network namespace that holds nothing but the loopback interface (and a
// D-Bus system bus and an Avahi daemon of its own, allowed on lo only), the
// advertiser's announcement is seen by avahi-browse with its name, port and
// TXT attributes, then replaced, then withdrawn. The namespace test skips
// when this machine does not let it make a namespace.
#include "ulvoxen_app/platform/dnssd/avahi_broadcaster.h"

#include <gtest/gtest.h>

#include <cctype>

#include <QCoreApplication>
#include <QProcess>

#include "ulvoxen_app/app/testing/avahi_namespace_support.h"
#include "test_support/async_test.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/lan/lan_advertiser.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

DnsSdService avahiTestService(std::uint16_t port, const std::string& room = {}) {
    DnsSdService service{"Ulvoxen-a1b2c3d4e5", LanAdvertiser::kServiceType, port,
                         {{"id", "a1b2c3d4e5f6"}, {"consent", "1"}, {"name", "Zoë"}, {"visible", "true"}}};
    if (!room.empty()) service.attributes.emplace_back("liveVideo", room);
    return service;
}

// Restores an environment variable when the test ends.
class AvahiEnvironment {
public:
    AvahiEnvironment(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_previous(qgetenv(name)) {
        qputenv(name, value);
    }
    ~AvahiEnvironment() {
        if (m_had) {
            qputenv(m_name, m_previous);
        } else {
            qunsetenv(m_name);
        }
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_previous;
};

TEST(AvahiBroadcasterTest, WithoutADaemonTheBroadcastFailsClearly) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "a daemon runs in this namespace";
    AvahiEnvironment bus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ulvox-test-bus");
    VirtualTimerFactory timers;
    AvahiBroadcaster broadcaster(timers);
    LanAdvertiser advertiser(broadcaster);
    test::expectTaskError<StateError>(test::awaitResult(advertiser.publish(avahiTestService(40001))),
                                      "DNS-SD broadcast unavailable: Daemon not running");
    EXPECT_EQ(advertiser.activeKey(), std::nullopt);
    test::runTask(test::awaitResult(advertiser.close()));
}

// One line of avahi-browse -rpt: "=;lo;IPv4;name;type;domain;host;address;port;txt".
struct BrowsedService {
    std::string name;
    std::string address;
    int port = 0;
    std::string txt;
};

// avahi-browse -p writes bytes outside printable ASCII as "\" and three
// decimal digits: the UTF-8 bytes of a TXT value come back whole.
std::string unescapeBrowsed(const QByteArray& text) {
    std::string bytes;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 2])) && std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            bytes.push_back(static_cast<char>(text.mid(i + 1, 3).toInt()));
            i += 3;
        } else {
            bytes.push_back(text[i]);
        }
    }
    return bytes;
}

std::vector<BrowsedService> browseUlvoxen() {
    QProcess browse;
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rpt"), QStringLiteral("_ulvoxen._tcp")});
    if (!browse.waitForFinished(15000)) return {};
    std::vector<BrowsedService> found;
    for (const auto& line : QString::fromUtf8(browse.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        const auto fields = line.split(QLatin1Char(';'));
        if (fields.size() < 10 || fields[0] != QStringLiteral("=")) continue;
        found.push_back({fields[3].toStdString(), fields[7].toStdString(), fields[8].toInt(),
                         unescapeBrowsed(fields.mid(9).join(QLatin1Char(';')).toUtf8())});
    }
    return found;
}

// Browses until `accept` holds for what is seen, a few times at most.
std::vector<BrowsedService> browseUntil(const std::function<bool(const std::vector<BrowsedService>&)>& accept) {
    std::vector<BrowsedService> found;
    for (int attempt = 0; attempt < 10; ++attempt) {
        found = browseUlvoxen();
        if (accept(found)) break;
        static SystemTimerFactory pause;
        test::runTask(sleep(pause, 300ms));
    }
    return found;
}

// The half that runs inside the namespace, started by the test below.
TEST(AvahiNamespaceTest, AnnouncesReplacesAndWithdraws) {
    if (!test::insideAvahiNamespace()) GTEST_SKIP() << "runs inside the namespace the next test makes";
    SystemTimerFactory timers;
    AvahiBroadcaster broadcaster(timers);
    LanAdvertiser advertiser(broadcaster);

    test::runTask(test::awaitResult(advertiser.publish(avahiTestService(40001))), 20s);
    auto seen = browseUntil([](const auto& found) { return found.size() == 1 && found[0].port == 40001; });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "Ulvoxen-a1b2c3d4e5");
    EXPECT_EQ(seen[0].address, "127.0.0.1");
    for (const char* entry : {"\"id=a1b2c3d4e5f6\"", "\"consent=1\"", "\"name=Zoë\"", "\"visible=true\""}) {
        EXPECT_NE(seen[0].txt.find(entry), std::string::npos) << entry << " in " << seen[0].txt;
    }

    test::runTask(test::awaitResult(advertiser.publish(avahiTestService(40002, "room"))), 20s);
    seen = browseUntil([](const auto& found) { return found.size() == 1 && found[0].port == 40002; });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_NE(seen[0].txt.find("\"liveVideo=room\""), std::string::npos) << seen[0].txt;

    test::runTask(test::awaitResult(advertiser.close()), 20s);
    seen = browseUntil([](const auto& found) { return found.empty(); });
    EXPECT_TRUE(seen.empty());
}

// Makes the namespace with only lo and runs the test above inside it.
TEST(AvahiBroadcasterTest, AnnouncementIsSeenInANamespaceWithOnlyLoopback) {
    if (test::insideAvahiNamespace()) GTEST_SKIP() << "already inside the namespace";
    if (const auto why = test::avahiNamespaceUnavailable(); !why.empty()) {
        GTEST_SKIP() << why << ": the real announcement is not tested";
    }
    const auto child = test::runInAvahiNamespace(QStringLiteral("AvahiNamespaceTest.*"));
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace ulvox
