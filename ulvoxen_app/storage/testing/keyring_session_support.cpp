/*
 * Builds a shell command that starts this test executable again under a keyring daemon of its own,
 * waits for it and turns its exit status into a test result.
 */
#include "ulvoxen_app/storage/testing/keyring_session_support.h"

namespace ulvox::test {

void runSuitesInsidePrivateKeyring(const std::string& filter, const char* marker) {
    TemporaryFolder folder;
    const auto runtime = folder.file("run");
    // The XDG rules want the runtime folder open to its owner alone, hence 0700.
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    // The && starts the suites after the daemon command succeeded. filter goes between single
    // quotes as it is, so it must not contain one.
    const std::string script = "echo -n keyring-password | gnome-keyring-daemon --unlock --components=secrets "
                               ">/dev/null && " +
                               shellQuoted(ownExecutable()) + " --gtest_filter='" + filter + "' --gtest_brief=1";
    const std::string command = "env HOME=" + shellQuoted(folder.path().string()) +
                                " XDG_DATA_HOME=" + shellQuoted(folder.file("data")) +
                                " XDG_CONFIG_HOME=" + shellQuoted(folder.file("config")) +
                                " XDG_CACHE_HOME=" + shellQuoted(folder.file("cache")) +
                                " XDG_RUNTIME_DIR=" + shellQuoted(runtime) + " " + marker +
                                "=1 dbus-run-session -- sh -c " + shellQuoted(script) + " 2>&1";
    const int status = std::system(command.c_str());
    // The exit status has a meaning only after a normal exit, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the keyring suites failed (their output is above)";
}

}  // namespace ulvox::test
