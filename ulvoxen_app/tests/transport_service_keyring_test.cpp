// The transport service's identity over the real Secret Service, inside a
// private session bus with an unlocked gnome-keyring-daemon: saved by one
// instance and restored by the next, and kept across a kill while contact
// snapshots are being replaced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/own_process.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/discovery/contact_persistence.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/platform/secret_service/secret_service_key_store.h"
#include "ulvoxen_app/storage/testing/keyring_session_support.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/testing/transport_service_fixture.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {
namespace {

class TransportServiceTest : public test::TransportServiceFixture {};

constexpr const char* kTransportKeyringSession = "ULVOX_TEST_TRANSPORT_KEYRING";
constexpr const char* kTransportKeyringChild = "ULVOX_TEST_TRANSPORT_KEYRING_CHILD";
constexpr const char* kTransportKeyringApplication = "ulvoxen-test-transport";

// Runs the keyring suites of this file again inside a private session bus
// with an unlocked gnome-keyring-daemon and its own home.
TEST(TransportServiceKeyringTest, KeyringSuitesPassInsideAPrivateSession) {
    if (std::getenv(kTransportKeyringSession) != nullptr) GTEST_SKIP() << "already inside the session";
    test::runSuitesInsidePrivateKeyring("TransportServiceKeyringSession.*", kTransportKeyringSession);
}

class TransportServiceKeyringSession : public TransportServiceTest {
protected:
    void SetUp() override {
        if (std::getenv(kTransportKeyringSession) == nullptr) GTEST_SKIP() << "runs inside a private keyring session";
        if (std::getenv(kTransportKeyringChild) != nullptr) GTEST_SKIP() << "the child runs its own case only";
        keyring = std::make_shared<SecretServiceKeyStore>(kTransportKeyringApplication);
    }

    // A new graph and service over the keyring, started; real time passes
    // here, since the keyring answers over the bus.
    std::string startAgain() {
        closeService();
        services = std::make_unique<AppServices>();
        build();
        run(service->initialize());
        return service->identity()->id();
    }
};

TEST_F(TransportServiceKeyringSession, AnIdentitySavedByOneInstanceIsRestoredByTheNext) {
    run(keyring->removeAll());
    const std::string first = startAgain();
    EXPECT_TRUE(service->identityPersisted());
    const std::string second = startAgain();
    EXPECT_EQ(second, first);
    EXPECT_TRUE(service->identityPersisted());
    EXPECT_TRUE(service->identityState().identityStored());
}

// The child of the kill runs: it starts over the keyring, reports the
// identity in use on standard output, then replaces contact snapshots until
// it is killed.
TEST_F(TransportServiceTest, KeyringChildReplacesSnapshotsUntilKilled) {
    if (std::getenv(kTransportKeyringChild) == nullptr) GTEST_SKIP() << "runs as the child of a kill test";
    keyring = std::make_shared<SecretServiceKeyStore>(kTransportKeyringApplication);
    build();
    run(service->initialize());
    std::printf("identity %s\n", service->identity()->id().c_str());
    std::fflush(stdout);
    for (std::int64_t n = 0;; ++n) {
        run(test::awaitResult(service->identityState().saveContactSnapshot(
            DiscoverySnapshot{ValueMap{{"n", n}}, {}}, ExpectedContactState{"absent-contact", std::nullopt},
            [] { return true; }, [] {}, std::nullopt, false)));
    }
}

TEST_F(TransportServiceKeyringSession, AKillWhileReplacingSnapshotsLeavesAnIdentityTheNextStartRestores) {
    run(keyring->removeAll());
    keyring.reset();
    std::mt19937 random(39);
    // Everything the child needs is made before the fork: between fork and
    // exec it may not allocate.
    const std::string self = test::ownExecutable();
    const std::string filter = "--gtest_filter=TransportServiceTest.KeyringChild*";
    const std::string marker = std::string(kTransportKeyringChild) + "=1";
    std::vector<char*> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.push_back(*entry);
    environment.push_back(const_cast<char*>(marker.c_str()));
    environment.push_back(nullptr);
    char* arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        int channel[2];
        ASSERT_EQ(::pipe(channel), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(channel[1], STDOUT_FILENO);
            ::close(channel[0]);
            ::execve(self.c_str(), arguments, environment.data());
            ::_exit(127);
        }
        ::close(channel[1]);
        std::string output;
        char buffer[256];
        while (output.find('\n', output.find("identity ")) == std::string::npos) {
            const ssize_t got = ::read(channel[0], buffer, sizeof buffer);
            if (got <= 0) break;
            output.append(buffer, static_cast<std::size_t>(got));
        }
        const auto at = output.find("identity ");
        ASSERT_NE(at, std::string::npos) << output;
        const std::string childIdentity = output.substr(at + 9, 64);
        ::usleep(static_cast<useconds_t>(std::uniform_int_distribution<int>(20'000, 400'000)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(channel[0]);

        keyring = std::make_shared<SecretServiceKeyStore>(kTransportKeyringApplication);
        EXPECT_EQ(startAgain(), childIdentity) << "never a fresh identity";
        EXPECT_TRUE(service->identityPersisted());
        closeService();
        keyring.reset();
    }
}

}  // namespace
}  // namespace ulvox
