// The ulvoxen process itself, offscreen, with its own home and XDG folders
// and the real Secret Service on a private session bus and keyring: a fresh
// start reaches the root, a second instance shows the bare failure screen
// before anything of the history is touched, a deleted wrapped history key
// offers retry and restart, the restart brings a fresh profile, and a reset
// interrupted by a kill is finished by the next start.
//
// The process is the tests' driver of the executable's start-up (the
// ulvoxen_probe program), which reports what the window shows on its output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "test_support/temporary_folder.h"
#include "ulvoxen_app/storage/testing/keyring_session_support.h"

namespace ulvox {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInsideProcessSession = "ULVOX_TEST_PROCESS_KEYRING_SESSION";

TEST(UlvoxenProcessTest, ProcessSuitePassesInsideAPrivateKeyringSession) {
    if (std::getenv(kInsideProcessSession) != nullptr) GTEST_SKIP() << "already inside the session";
    test::runSuitesInsidePrivateKeyring("UlvoxenProcessSession.*", kInsideProcessSession);
}

class UlvoxenProcess {
public:
    UlvoxenProcess(const fs::path& home, bool restart, bool relay = false) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const auto set = [&](const char* name, const fs::path& path) {
            environment.insert(QString::fromLatin1(name), QString::fromStdString(path.string()));
        };
        set("HOME", home);
        set("XDG_DATA_HOME", home / "data");
        set("XDG_CACHE_HOME", home / "cache");
        set("XDG_CONFIG_HOME", home / "config");
        set("XDG_RUNTIME_DIR", home / "run");
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("QT_QUICK_BACKEND"), QStringLiteral("software"));
        // The transport stays on loopback and off DNS-SD.
        environment.insert(QStringLiteral("ULVOXEN_PROBE_LAN_ADDRESS"), QStringLiteral("127.0.0.9"));
        environment.insert(QStringLiteral("ULVOXEN_PROBE_RESTART"),
                           restart ? QStringLiteral("1") : QStringLiteral("0"));
        if (relay) environment.insert(QStringLiteral("ULVOXEN_PROBE_RELAY"), QStringLiteral("1"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QStringLiteral(ULVOX_BINARY_DIR "/shell/app/ulvoxen_probe"), {});
    }

    ~UlvoxenProcess() { stop(); }

    // Reads lines until one starts with `prefix` and answers it; empty when
    // the process ended first or the real-time safety limit (a hang) passed.
    std::string waitFor(const std::string& prefix) {
        for (int attempt = 0; attempt < 600; ++attempt) {
            while (m_process.canReadLine()) {
                std::string line = m_process.readLine().trimmed().toStdString();
                m_lines.push_back(line);
                if (line.rfind(prefix, 0) == 0) return line;
            }
            if (m_process.state() == QProcess::NotRunning) break;
            m_process.waitForReadyRead(100);
        }
        ADD_FAILURE() << "no line starting with \"" << prefix << "\"; seen: " << seen();
        return {};
    }

    // The first line read so far that starts with `prefix` (the process
    // also logs to its output); empty when none.
    std::string first(const std::string& prefix) const {
        for (const auto& line : m_lines) {
            if (line.rfind(prefix, 0) == 0) return line;
        }
        return {};
    }

    std::string seen() const {
        std::string all;
        for (const auto& line : m_lines) all += "[" + line + "] ";
        return all;
    }

    // Ends the process the way a kill does.
    void stop() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }

private:
    QProcess m_process;
    std::vector<std::string> m_lines;
};

class UlvoxenProcessSession : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv(kInsideProcessSession) == nullptr) GTEST_SKIP() << "runs inside a private keyring session";
        ASSERT_EQ(::mkdir(m_home.file("run").c_str(), 0700), 0);
    }

    fs::path data() const { return m_home.path() / "data" / "ulvoxen"; }
    fs::path keyFile() const { return data() / "native-keys" / "history-key"; }

    // Starts a fresh profile and ends the process once the root shows.
    void createProfile() {
        UlvoxenProcess first(m_home.path(), false);
        ASSERT_EQ(first.waitFor("root: welcome"), "root: welcome");
        first.stop();
        ASSERT_TRUE(fs::exists(keyFile()));
    }

    test::TemporaryFolder m_home;
};

TEST_F(UlvoxenProcessSession, AFreshStartShowsTheStartUpScreenThenTheRoot) {
    UlvoxenProcess process(m_home.path(), false);
    EXPECT_EQ(process.waitFor("shown:"), "shown: startup");
    EXPECT_EQ(process.waitFor("shown:"), "shown: application");
    EXPECT_EQ(process.waitFor("root: welcome"), "root: welcome");
    EXPECT_TRUE(fs::exists(keyFile()));
    EXPECT_TRUE(fs::exists(data() / "databases"));
}

// Under a umask that would leave files readable by everyone, nothing the
// process makes in its data and cache folders (the preferences, the history,
// the lock, the QML cache) is open to group or others, and Qt keeps no cache
// folder of its own beside the application's.
TEST_F(UlvoxenProcessSession, NothingTheProcessCreatesIsOpenToOthers) {
    const mode_t savedMask = ::umask(022);
    {
        UlvoxenProcess process(m_home.path(), false);
        EXPECT_EQ(process.waitFor("root: welcome"), "root: welcome");
        process.stop();
    }
    ::umask(savedMask);
    const fs::path cache = m_home.path() / "cache";
    EXPECT_TRUE(fs::exists(data() / "preferences.ini"));
    EXPECT_FALSE(fs::is_empty(cache / "ulvoxen" / "qmlcache")) << "the compiled screens are cached";
    std::vector<std::string> open;
    std::size_t seen = 0;
    for (const fs::path& root : {data(), cache}) {
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            struct stat status {};
            if (::lstat(entry.path().c_str(), &status) != 0 || S_ISLNK(status.st_mode)) continue;
            ++seen;
            if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) open.push_back(entry.path().string());
        }
    }
    EXPECT_GE(seen, 6u);
    EXPECT_EQ(open, std::vector<std::string>{});
    std::vector<std::string> cacheFolders;
    for (const auto& entry : fs::directory_iterator(cache)) cacheFolders.push_back(entry.path().filename().string());
    EXPECT_EQ(cacheFolders, std::vector<std::string>{"ulvoxen"});
}

TEST_F(UlvoxenProcessSession, ASecondInstanceShowsTheBareFailureAndNeverOpensTheHistory) {
    UlvoxenProcess first(m_home.path(), false);
    ASSERT_EQ(first.waitFor("root: welcome"), "root: welcome");

    UlvoxenProcess second(m_home.path(), false);
    EXPECT_EQ(second.waitFor("failure:"), "failure: retry=0 restart=0 text=Storage ownership could not be established");
    // It stopped at the lock: no start-up screen, so no storage or history step ran.
    EXPECT_EQ(second.first("shown:"), "shown: failure");
}

TEST_F(UlvoxenProcessSession, ADeletedWrappedKeyOffersRetryAndRestartAndTheRestartStartsAFreshProfile) {
    createProfile();
    fs::remove(keyFile());

    {
        UlvoxenProcess process(m_home.path(), false);
        EXPECT_EQ(process.waitFor("failure:").rfind("failure: retry=1 restart=1 ", 0), 0u) << process.seen();
    }
    EXPECT_FALSE(fs::exists(keyFile())) << "a failed start replaces nothing";

    UlvoxenProcess process(m_home.path(), true);
    ASSERT_EQ(process.waitFor("failure:").rfind("failure: retry=1 restart=1 ", 0), 0u);
    // The failure screen goes with the released graph, then the start-up
    // screen shows while the reset erases everything.
    EXPECT_EQ(process.waitFor("shown:"), "shown: nothing");
    EXPECT_EQ(process.waitFor("shown:"), "shown: startup");
    EXPECT_EQ(process.waitFor("root: welcome"), "root: welcome");
    EXPECT_TRUE(fs::exists(keyFile()));
    EXPECT_FALSE(fs::exists(data() / ".UlvoxenResetPending"));
}

TEST_F(UlvoxenProcessSession, AResetInterruptedByAKillIsFinishedByTheNextStart) {
    createProfile();
    // What a kill in the middle of a reset leaves: the durable marker, and
    // data the erase steps had not reached yet.
    const fs::path photo = data() / "UlvoxenFiles" / "photo.jpg";
    fs::create_directories(photo.parent_path());
    std::ofstream(photo) << "picture";
    std::ofstream(data() / ".UlvoxenResetPending").close();

    UlvoxenProcess process(m_home.path(), false);
    EXPECT_EQ(process.waitFor("root: welcome"), "root: welcome");
    EXPECT_FALSE(fs::exists(photo));
    EXPECT_FALSE(fs::exists(data() / ".UlvoxenResetPending"));
    EXPECT_TRUE(fs::exists(keyFile())) << "a fresh profile with a new key";
}

// The executable answers the background relay's channel itself: asked to
// start at log-in, it writes the autostart entry that starts it.
TEST_F(UlvoxenProcessSession, TheRelayChannelIsAnsweredAndRegistersTheStartAtLogIn) {
    UlvoxenProcess process(m_home.path(), false, true);
    EXPECT_EQ(process.waitFor("relay:"), "relay: registered true");
    const fs::path entry = m_home.path() / "config" / "autostart" / "ulvoxen.desktop";
    std::ifstream file(entry);
    const std::string text{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    EXPECT_NE(text.find("Exec=\"" ULVOX_BINARY_DIR "/shell/app/ulvoxen_probe\""), std::string::npos) << text;
}

}  // namespace
}  // namespace ulvox
