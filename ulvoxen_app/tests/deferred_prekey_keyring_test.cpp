// The deferred prekey vault over the real Secret Service: gnome-keyring-daemon
// on a private session bus (dbus-run-session) holds the wrapping key, and
// an in-memory native shell stands in for the slot files. A lot issued
// through one vault opens a text after the vault and its key store were
// made again, as a restart makes them; a wrapping key gone from the keyring
// starts a new scope in which the old prekeys no longer open anything. The
// outer case starts the session and runs this executable again inside it;
// on a machine without the keyring tools it skips, saying so.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "ulvoxen_app/storage/testing/keyring_session_support.h"
#include "ulvoxen_app/storage/testing/native_key_files_fake.h"
#include "test_support/expect_error.h"
#include "ulvoxen_app/platform/secret_service/secret_service_key_store.h"

namespace ulvox::test {
namespace {

constexpr const char* kInsideDeferredKeyring = "ULVOX_TEST_DEFERRED_KEYRING_SESSION";
constexpr const char* kKeyringApplication = "ulvoxen-test-deferred-prekeys";

bool keyringToolsInstalled() {
    return std::system("command -v gnome-keyring-daemon >/dev/null 2>&1 && "
                       "command -v dbus-run-session >/dev/null 2>&1") == 0;
}

TEST(DeferredPrekeyKeyringTest, TheRoundTripPassesInsideAPrivateKeyringSession) {
    if (std::getenv(kInsideDeferredKeyring) != nullptr) GTEST_SKIP() << "already inside the session";
    if (!keyringToolsInstalled()) {
        GTEST_SKIP() << "gnome-keyring-daemon or dbus-run-session is not installed: the real keyring round trip "
                        "of the deferred prekey vault is not run";
    }
    runSuitesInsidePrivateKeyring("DeferredPrekeyKeyringSession.*", kInsideDeferredKeyring);
}

class DeferredPrekeyKeyringSession : public DeferredStoreTest {
protected:
    void SetUp() override {
        if (std::getenv(kInsideDeferredKeyring) == nullptr) GTEST_SKIP() << "runs inside a private keyring session";
        DeferredStoreTest::SetUp();
        native.install(channels);
    }
    void TearDown() override {
        if (std::getenv(kInsideDeferredKeyring) != nullptr) DeferredStoreTest::TearDown();
    }

    // The vault as the device builds it at each start: a new key store
    // over the keyring and the native shell's slot files.
    void restartVault() {
        if (inbox) run(inbox->close(true));
        inbox.reset();
        keyStore = std::make_unique<SecretServiceKeyStore>(kKeyringApplication);
        realVault = std::make_unique<AppleDeferredPrekeyVault>(MethodChannel(channels, kNativeUtilsChannel), *keyStore);
        inbox = std::make_shared<DeferredPrekeyInbox>(clock(), nullptr, device, FeatureStore(database), *realVault);
    }

    PlatformChannels channels;
    FakeNativeKeyFiles native;
    std::unique_ptr<SecretServiceKeyStore> keyStore;
    std::unique_ptr<AppleDeferredPrekeyVault> realVault;
};

TEST_F(DeferredPrekeyKeyringSession, ALotIssuedBeforeARestartOpensATextAndALostWrappingKeyEndsIt) {
    restartVault();
    const std::string scope = run(realVault->verifyAvailability());
    const std::size_t scopeSlots = native.slots.size();
    EXPECT_TRUE(run(keyStore->containsKey(AppleDeferredPrekeyVault::kWrappingKeyEntry)))
        << "the wrapping key is not in the keyring";
    const transport::DeferredIssuedLot lot = issueToSender();
    EXPECT_EQ(native.slots.size(), scopeSlots + DeferredPrekeyInbox::kRefugeId)
        << "each prekey of the lot has its slot file";
    const Bytes first = sealText(lot, 1, "keyring-1");
    const Bytes second = sealText(lot, 2, "keyring-2");

    // A restart: the wrapping key comes back from the keyring.
    restartVault();
    EXPECT_EQ(run(realVault->verifyAvailability()), scope);
    EXPECT_EQ(receive(first), std::nullopt);
    EXPECT_EQ(messageCount("keyring-1"), 1);
    // The spent prekey is gone from the slot files, the others stay.
    EXPECT_EQ(native.slots.size(), scopeSlots + DeferredPrekeyInbox::kRefugeId - 1);

    // The keyring lost the wrapping key: a new scope, and nothing the old
    // one wrapped opens.
    run(keyStore->remove(AppleDeferredPrekeyVault::kWrappingKeyEntry));
    restartVault();
    EXPECT_NE(run(realVault->verifyAvailability()), scope);
    expectError<StateError>([&] { receive(second); }, DeferredPrekeyInbox::kPrekeyUnavailable);
    EXPECT_EQ(messageCount("keyring-2"), 0);
    run(keyStore->removeAll());
}

}  // namespace
}  // namespace ulvox::test
