// The secure key store over a real Secret Service: gnome-keyring-daemon on a
// private session bus (dbus-run-session), with its own home and XDG folders
// in a temporary folder, so it runs as root on a machine without a desktop.
// The outer test starts the session and runs this executable again inside
// it, for the suite SecretServiceKeyringSession only; outside such a session
// that suite skips itself.
#include "ulvoxen_app/platform/secret_service/secret_service_key_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/keyring_session_support.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "test_support/own_process.h"
#include "test_support/temporary_folder.h"

namespace ulvox {
namespace {

// Marks the process that runs inside the session. The tests ask whether the variable is set, not
// what it holds.
constexpr const char* kInsideKeyringSession = "ULVOX_TEST_KEYRING_SESSION";

TEST(SecretServiceKeyStoreTest, RealKeyringSuitePassesInsideAPrivateSession) {
    // Keeps a run inside the session from starting a further session of its own.
    if (std::getenv(kInsideKeyringSession) != nullptr) GTEST_SKIP() << "already inside the session";
    test::runSuitesInsidePrivateKeyring("SecretServiceKeyringSession.*", kInsideKeyringSession);
}

// A store that cannot be reached must throw. An empty optional, a false or an empty list would
// tell the caller that the key does not exist, which is a different answer from not knowing.
TEST(SecretServiceKeyStoreTest, AnUnreachableServiceIsUnavailableNeverAbsent) {
    if (std::getenv(kInsideKeyringSession) != nullptr) GTEST_SKIP() << "a service is reachable here";
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Copied because setenv may invalidate the pointer that getenv returned. After the change,
    // before serves only to tell whether the variable was set at all.
    const std::string saved = before != nullptr ? before : "";
    test::TemporaryFolder folder;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + folder.file("no-bus")).c_str(), 1);
    // Made after the address was replaced, so at whatever moment it connects, it finds a socket
    // path in a new folder where nothing listens.
    SecretServiceKeyStore store("ulvoxen-test-unreachable");
    test::expectTaskError<SecureKeyStoreUnavailable>(store.read("entry"), "Secure key store is unavailable");
    test::expectTaskError<SecureKeyStoreUnavailable>(store.containsKey("entry"), "Secure key store is unavailable");
    test::expectTaskError<SecureKeyStoreUnavailable>(store.readAllNames(), "Secure key store is unavailable");
    // The environment belongs to the whole process, so later tests would see the dead address. A
    // variable that was unset is removed again, since an empty value is not the same as none.
    if (before != nullptr) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
}

class SecretServiceKeyringSession : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so no case touches the desktop's
        // own keyring.
        if (std::getenv(kInsideKeyringSession) == nullptr) GTEST_SKIP() << "runs inside a private keyring session";
    }

    // Unlocking again would need the user's password through a prompt, so
    // the session's keyring stays locked: this is the suite's last case.
    static void lockLoginCollection() {
        // With --print-reply the command waits for the answer, so the lock request has been
        // handled before the test goes on. The reply itself is discarded; the exit status tells
        // whether the call succeeded.
        const std::string command =
            "dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
            "org.freedesktop.Secret.Service.Lock array:objpath:/org/freedesktop/secrets/collection/login >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    static std::string text(const std::optional<SecretBytes>& value) {
        return value ? toString(value->view()) : std::string("<none>");
    }
};

TEST_F(SecretServiceKeyringSession, EntriesAreWrittenReadListedAndRemoved) {
    SecretServiceKeyStore store("ulvoxen-test-entries");
    // A second store under another name on the same keyring, to show that equal entry names do not
    // meet.
    SecretServiceKeyStore other("ulvoxen-test-other");
    EXPECT_EQ(test::runTask(store.read("ulvox_mesh_identity")), std::nullopt);
    EXPECT_FALSE(test::runTask(store.containsKey("ulvox_mesh_identity")));

    test::runTask(store.write("ulvox_mesh_identity", SecretBytes(asBytes(std::string("first")))));
    // Writing an existing name replaces its value: the read below gives "second", and the listing
    // holds the name once.
    test::runTask(store.write("ulvox_mesh_identity", SecretBytes(asBytes(std::string("second")))));
    test::runTask(store.write("ulvox_local_history_wrapping_key_v1", SecretBytes(asBytes(std::string("key")))));
    test::runTask(other.write("ulvox_mesh_identity", SecretBytes(asBytes(std::string("theirs")))));
    EXPECT_EQ(text(test::runTask(store.read("ulvox_mesh_identity"))), "second");
    EXPECT_TRUE(test::runTask(store.containsKey("ulvox_mesh_identity")));
    auto names = test::runTask(store.readAllNames());
    // Sorted because the order in which the service lists its items is not part of the check.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ulvox_local_history_wrapping_key_v1", "ulvox_mesh_identity"}));

    test::runTask(store.remove("ulvox_local_history_wrapping_key_v1"));
    EXPECT_EQ(test::runTask(store.read("ulvox_local_history_wrapping_key_v1")), std::nullopt);
    // Removing an entry that is already gone must pass quietly; an exception here would fail the
    // test.
    test::runTask(store.remove("ulvox_local_history_wrapping_key_v1"));

    // Clearing this application's entries leaves every other item alone.
    test::runTask(store.removeAll());
    EXPECT_TRUE(test::runTask(store.readAllNames()).empty());
    EXPECT_EQ(text(test::runTask(other.read("ulvox_mesh_identity"))), "theirs");
}

TEST_F(SecretServiceKeyringSession, ALockedCollectionIsUnavailableNeverAbsent) {
    SecretServiceKeyStore store("ulvoxen-test-locked");
    // Written while the collection is still open, so that there is an entry whose secret the lock
    // then withholds.
    test::runTask(store.write("ulvox_deferred_prekey_wrapping_key_v1", SecretBytes(asBytes(std::string("kept")))));
    lockLoginCollection();

    test::expectTaskError<SecureKeyStoreUnavailable>(store.read("ulvox_deferred_prekey_wrapping_key_v1"),
                                                     "Secure key store is unavailable");
    test::expectTaskError<SecureKeyStoreUnavailable>(
        store.write("ulvox_mesh_identity", SecretBytes(asBytes(std::string("new")))),
        "Secure key store is unavailable");
    test::expectTaskError<SecureKeyStoreUnavailable>(store.remove("ulvox_deferred_prekey_wrapping_key_v1"),
                                                     "Secure key store is unavailable");
    test::expectTaskError<SecureKeyStoreUnavailable>(store.removeAll(), "Secure key store is unavailable");
    // What exists is still known to exist.
    EXPECT_TRUE(test::runTask(store.containsKey("ulvox_deferred_prekey_wrapping_key_v1")));
    // The list also shows that the refused calls changed nothing: the new name was not added, and
    // neither the removal nor the clearing took the old one.
    EXPECT_EQ(test::runTask(store.readAllNames()), std::vector<std::string>{"ulvox_deferred_prekey_wrapping_key_v1"});
}

}  // namespace
}  // namespace ulvox
