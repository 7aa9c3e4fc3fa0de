// The Linux relay handler with the application's relay bridge over it: the
// autostart entry under a temporary config folder, the fixed answers, and,
// on a private session bus (dbus-run-session) with a fake UPower written
// here, the power readings, a missing UPower and the change notifications.
// The outer test starts the session and runs this executable again inside
// it for the suite RelayHandlerUpowerSession only.
#include "shell/relay_handler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCoroTask>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/fake_upower.h"
#include "test_support/private_session_bus.h"
#include "test_support/temporary_folder.h"
#include "ulvoxen_app/kernel/platform/platform_channels.h"
#include "ulvoxen_app/platform/relay_platform.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

// The outer test hands this marker to the run it starts, and both that test and the suite's SetUp
// check it to tell which side of the session they are on, so the two must use the same one.
constexpr const char* kInsideUpowerSession = "ULVOX_TEST_UPOWER_SESSION";

// A file that cannot be opened yields an empty string, the same as an empty file; the exact
// comparison in the test then fails on the missing text.
std::string relayRead(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Joins the application's bridge to the real handler through a channel registry in memory, so a
// test calls RelayPlatform and the answer comes from RelayHandler. No test built on this fixture
// needs a bus.
class RelayHandlerTest : public ::testing::Test {
protected:
    // No connection was ever opened under this name, so Qt gives back a disconnected one. The
    // initialisers rely on the declaration order below: the folder and the channels exist before
    // the handler that is built from them.
    RelayHandlerTest()
        : m_handler(m_channels, QDBusConnection(QStringLiteral("ulvox-relay-test-no-bus")),
                    m_folder.file("config/autostart"), "/opt/ulvoxen/bin/ulvoxen") {
        m_channels.setNativeHandler(kRelayChannel, [this](std::string method, Value arguments) {
            return m_handler.handle(std::move(method), std::move(arguments));
        });
    }

    fs::path entry() const { return m_handler.autostartFile(); }

    test::TemporaryFolder m_folder;
    PlatformChannels m_channels;
    RelayHandler m_handler;
    RelayPlatform m_platform{m_channels, true};
};

TEST_F(RelayHandlerTest, SetBackgroundWritesAndRemovesTheAutostartEntry) {
    // Nothing has been written yet, so this fixes the starting state that the later readings are
    // compared with.
    EXPECT_FALSE(test::runTask(m_platform.backgroundLaunchRegistered()));
    EXPECT_TRUE(test::runTask(m_platform.setBackground(true, std::string("relay"))));
    EXPECT_EQ(entry(), m_folder.file("config/autostart/ulvoxen.desktop"));
    // The whole file is compared, so an added key, a changed order or a lost final newline fails
    // here.
    EXPECT_EQ(relayRead(entry()),
              "[Desktop Entry]\nType=Application\nName=Ulvoxen\nExec=\"/opt/ulvoxen/bin/ulvoxen\"\n"
              "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_TRUE(test::runTask(m_platform.backgroundLaunchRegistered()));
    // The entry must be in place under its final name alone, with no temporary file beside it for
    // the desktop to find.
    EXPECT_FALSE(fs::exists(entry().string() + ".tmp"));
    // Enabling twice rewrites the one entry.
    EXPECT_TRUE(test::runTask(m_platform.setBackground(true)));
    // The distance between the two iterators is the number of files in the folder: 1 means that
    // the second enabling added neither another entry nor a leftover.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry().parent_path()), fs::directory_iterator()), 1);

    EXPECT_TRUE(test::runTask(m_platform.setBackground(false)));
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_FALSE(test::runTask(m_platform.backgroundLaunchRegistered()));
    EXPECT_TRUE(test::runTask(m_platform.setBackground(false))) << "removing a missing entry is done already";
}

TEST_F(RelayHandlerTest, AnUnwritableFolderIsUnavailable) {
    // A regular file takes the name of the parent folder, so config/autostart cannot be created
    // below it. This fails for root too, which permission bits would not stop. The stream is a
    // temporary, so the file is closed before the next line runs.
    std::ofstream(m_folder.file("config")) << "a file where the folder goes";
    test::expectTaskError<PlatformException>(m_platform.setBackground(true), "Autostart entry could not be written");
    EXPECT_FALSE(test::runTask(m_platform.backgroundLaunchRegistered()));
}

// Traced for the last case, /home/a\b: escaping inside the quotes gives two backslashes, and
// escaping as a string value doubles each of them, which makes the four expected. A quote gains
// one backslash in the first step and has two in front of it after the second.
TEST(RelayHandlerEntryTest, TheExecutableIsQuotedForTheDesktopEntryFormat) {
    struct Case {
        std::string executable;
        std::string exec;
    };
    // The Exec rules of desktop entries: the argument in
    // double quotes, '"', '`', '$' and '\' escaped inside them, then every
    // backslash escaped again as a string value, and '%' doubled.
    const std::vector<Case> cases = {
        {"/usr/bin/ulvoxen", R"(Exec="/usr/bin/ulvoxen")"},
        {"/home/a b/ulvoxen", R"(Exec="/home/a b/ulvoxen")"},
        {"/home/a\"b/ulvoxen", R"(Exec="/home/a\\"b/ulvoxen")"},
        {"/home/$HOME/`id`", R"(Exec="/home/\\$HOME/\\`id\\`")"},
        {"/home/100%u/ulvoxen", R"(Exec="/home/100%%u/ulvoxen")"},
        {"/home/a\\b", R"(Exec="/home/a\\\\b")"},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.executable);
        const auto text = RelayHandler::autostartEntry(testCase.executable);
        // The newlines on both sides make the match a whole line, so a longer Exec value that
        // merely contains the expected text does not pass.
        EXPECT_NE(text.find("\n" + testCase.exec + "\n"), std::string::npos) << text;
    }
    // A line break would end the Exec line and turn the rest of the path into a line of its own,
    // so such a path is refused instead of escaped.
    test::expectError<PlatformException>([] { RelayHandler::autostartEntry("/tmp/a\nb"); },
                                         "Executable path cannot be started at log-in");
}

TEST_F(RelayHandlerTest, TheFixedAnswers) {
    EXPECT_FALSE(test::runTask(m_platform.isHiddenLaunch()));
    EXPECT_FALSE(test::runTask(m_platform.claimHiddenExit()));
    // There is no answer to compare; the call passes by finishing without an exception.
    test::runTask(m_platform.cancelBackgroundEnable());
    EXPECT_FALSE(m_handler.active());
    EXPECT_TRUE(test::runTask(m_platform.setActive(true)));
    EXPECT_TRUE(m_handler.active());
    EXPECT_TRUE(test::runTask(m_platform.setActive(false)));
    EXPECT_FALSE(m_handler.active());
    // The malformed calls go to the handler directly, past the bridge. Neither an empty value nor
    // the integer 1 counts as the boolean that "enabled" has to be.
    test::expectTaskError<PlatformException>(m_handler.handle("active", Value()), "Expected enabled");
    test::expectTaskError<PlatformException>(m_handler.handle("setBackground", ValueMap{{"enabled", 1}}),
                                             "Expected enabled");
    test::expectTaskError<MissingPluginException>(
        m_handler.handle("hide", Value()), "No implementation found for method hide on channel com.ulvoxen/relay");
}

TEST(RelayHandlerFolderTest, TheAutostartFolderFollowsXdgConfigHome) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // The values are copied before the first setenv, which may invalidate what getenv returned.
    // Afterwards the old pointers serve only to tell an unset variable from an empty one.
    const std::string config = savedConfig != nullptr ? savedConfig : "";
    const std::string home = savedHome != nullptr ? savedHome : "";
    test::TemporaryFolder folder;
    ::setenv("HOME", folder.file("home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", folder.file("config").c_str(), 1);
    EXPECT_EQ(RelayHandler::defaultAutostartFolder(), folder.file("config") + "/autostart");
    // A relative value is ignored: only an absolute configuration folder counts.
    ::setenv("XDG_CONFIG_HOME", "config", 1);
    EXPECT_EQ(RelayHandler::defaultAutostartFolder(), folder.file("home") + "/.config/autostart");
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(RelayHandler::defaultAutostartFolder(), folder.file("home") + "/.config/autostart");
    // The variable is unset at this point, so one that was absent at the start needs no restoring.
    if (savedConfig != nullptr) ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
}

TEST(RelayHandlerUpowerTest, TheUpowerSuitePassesInsideAPrivateSession) {
    // Without this skip, a run of all tests inside the session would start a further session from
    // within it.
    if (test::insidePrivateSessionBus(kInsideUpowerSession)) GTEST_SKIP() << "already inside the session";
    // The filter has to follow the suite's name: after a renaming, the inner run would select none
    // of its tests.
    test::runInPrivateSessionBus(kInsideUpowerSession, "RelayHandlerUpowerSession.*");
}

// Runs the same bridge and handler over a live bus. The handler is held by pointer because it may
// be built only once the private session is known to be there.
class RelayHandlerUpowerSession : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so in an ordinary run no test
        // touches the handler, which is still null. It comes before sessionBus(), which would
        // otherwise connect to the user's own session.
        if (!test::insidePrivateSessionBus(kInsideUpowerSession)) GTEST_SKIP() << "runs inside a private session bus";
        m_handler = std::make_unique<RelayHandler>(m_channels, QDBusConnection::sessionBus(),
                                                   m_folder.file("autostart"), "/usr/bin/ulvoxen");
        m_handler->install();
        // Counts emissions rather than noting that one came, so that a change reported twice can
        // be told from one reported once.
        QObject::connect(&m_platform, &RelayPlatform::changes, [this] { ++m_changes; });
    }

    test::TemporaryFolder m_folder;
    PlatformChannels m_channels;
    std::unique_ptr<RelayHandler> m_handler;
    RelayPlatform m_platform{m_channels, true};
    int m_changes = 0;
};

TEST_F(RelayHandlerUpowerSession, PoweredIsTheOppositeOfOnBattery) {
    test::RelayFakeUpower upower;
    ASSERT_TRUE(upower.publish());
    for (const bool onBattery : {false, true}) {
        SCOPED_TRACE(onBattery);
        // The field changes without an announcement, so the second round passes only if the state
        // is read anew and not kept from the first.
        upower.onBattery = onBattery;
        EXPECT_EQ(test::runTask(m_platform.powered()), std::optional<bool>(!onBattery));
    }
}

TEST_F(RelayHandlerUpowerSession, WithoutUpowerThePowerSupplyIsUnknown) {
    // A missing service is no error and does not count as running on battery: the handler answers
    // with an empty map, and the bridge turns the absent "powered" into no value.
    EXPECT_EQ(test::runTask(m_platform.powered()), std::nullopt);
    EXPECT_EQ(test::runTask(m_handler->handle("state", Value())), Value(ValueMap{}));
}

TEST_F(RelayHandlerUpowerSession, OneChangeReachesChangesOnce) {
    test::RelayFakeUpower upower;
    ASSERT_TRUE(upower.publish());
    // The bridge listens from its first reading on.
    EXPECT_EQ(test::runTask(m_platform.powered()), std::optional<bool>(true));
    // The property is set before it is announced, so a reading made in answer to the signal finds
    // the same value as the signal carries.
    upower.onBattery = true;
    upower.announce(QStringLiteral("OnBattery"), true);
    // The signal arrives through the event loop, so the test has to spin the bus until the count
    // moves.
    ASSERT_TRUE(test::spinBusUntil([this] { return m_changes >= 1; }));
    // Another property changing says nothing; a round trip over the bus
    // later, the one change is still one.
    upower.announce(QStringLiteral("LidIsClosed"), true);
    EXPECT_EQ(test::runTask(m_platform.powered()), std::optional<bool>(false));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_changes, 1);

    // From here on the handler still answers, as the direct "state" call shows, but the bridge
    // must stay silent. That call is also a round trip over the bus, which gives the announcement
    // time to arrive before the count is checked.
    test::runTask(m_platform.dispose());
    upower.onBattery = false;
    upower.announce(QStringLiteral("OnBattery"), false);
    EXPECT_EQ(test::runTask(m_handler->handle("state", Value())), Value(ValueMap{{"powered", true}}));
    VirtualTimerFactory::settle();
    EXPECT_EQ(m_changes, 1) << "nothing after dispose";
}

}  // namespace
}  // namespace ulvox
