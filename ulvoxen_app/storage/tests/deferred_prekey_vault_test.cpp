// The deferred-prekey vault: secrets wrapped per slot, a slot file that does
// not open in another slot, a scope that stays across restarts, and slot
// files dropped only when the secure store confirms the wrapping key gone,
// never while it is locked.
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/native_key_files_fake.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"

namespace ulvox {
namespace {

// Joins the vault to a fake native side that holds the slot files and a fake secure store that
// holds the wrapping key. Tests change either one directly to stage damage, loss or a locked
// store.
class DeferredPrekeyVaultTest : public ::testing::Test {
protected:
    DeferredPrekeyVaultTest() { m_native.install(m_channels); }

    // Builds a new vault on each call over the same fakes. Calling it again therefore acts as a
    // restart: only slot files and store entries carry over.
    AppleDeferredPrekeyVault vault() {
        return AppleDeferredPrekeyVault(MethodChannel(m_channels, kNativeUtilsChannel), m_store);
    }

    // An absent secret becomes empty bytes, which cannot equal the 32-byte secret it is compared
    // with.
    static Bytes bytesOf(const std::optional<SecretBytes>& secret) {
        return secret ? Bytes(secret->view().begin(), secret->view().end()) : Bytes();
    }

    PlatformChannels m_channels;
    test::FakeNativeKeyFiles m_native;
    test::FakeSecureKeyStore m_store;
};

TEST_F(DeferredPrekeyVaultTest, SecretsAreWrappedPerSlotAndReadBack) {
    auto store = vault();
    // Has to come before the first store: it creates the wrapping key, and storeSecret fails
    // without one.
    const auto fingerprint = test::runTask(store.verifyAvailability());
    EXPECT_EQ(fingerprint.size(), 64u);
    const Bytes secret(32, 0x42);
    test::runTask(store.storeSecret("message:1", SecretBytes(secret)));
    test::runTask(store.storeSecret("file:1", SecretBytes(secret)));
    const auto first = AppleDeferredPrekeyVault::slotOf("message:1");
    const auto second = AppleDeferredPrekeyVault::slotOf("file:1");
    // The slot name is the hex SHA-256 of a fixed prefix followed by the label, so the label
    // itself does not appear in it.
    EXPECT_EQ(first,
              hexEncode(crypto::sha256(asBytes(std::string("ulvox/private/deferred-prekey-storage/v1:message:1")))));
    ASSERT_EQ(m_native.slots.at(first).size(), 73u);
    EXPECT_EQ(m_native.slots.at(first).front(), 1);
    // The same secret under two labels must give different files.
    EXPECT_NE(m_native.slots.at(first), m_native.slots.at(second));
    EXPECT_EQ(bytesOf(test::runTask(store.readSecret("message:1"))), secret);

    // The label is the associated data: a file copied to another slot fails.
    m_native.slots[second] = m_native.slots.at(first);
    test::expectTaskError<AuthenticationError>(store.readSecret("file:1"), AuthenticationError::kMessage);

    test::runTask(store.remove("message:1"));
    // Taken after the removal, so the comparison covers only the read that follows.
    const int readsBefore = m_store.reads;
    EXPECT_EQ(test::runTask(store.readSecret("message:1")), std::nullopt);
    EXPECT_EQ(m_store.reads, readsBefore) << "an absent slot never asks the secure store";
}

TEST_F(DeferredPrekeyVaultTest, SecretsAndFilesOfTheWrongShapeAreRefused) {
    auto store = vault();
    test::runTask(store.verifyAvailability());
    // One byte too few, one too many, and none at all.
    for (const std::size_t size : {31u, 33u, 0u}) {
        SCOPED_TRACE(size);
        test::expectTaskError<FormatError>(store.storeSecret("odd", SecretBytes(Bytes(size, 1))), "Invalid vault key");
    }
    // A refused secret must not leave a slot file behind.
    EXPECT_FALSE(m_native.slots.contains(AppleDeferredPrekeyVault::slotOf("odd")));

    test::runTask(store.storeSecret("message:2", SecretBytes(Bytes(32, 2))));
    const auto slot = AppleDeferredPrekeyVault::slotOf("message:2");
    const Bytes good = m_native.slots.at(slot);
    Bytes shorter = good;
    // One file lacks its last byte, the other has a different first byte. Both must fail as a
    // FormatError, unlike the copied file above, whose shape is right and which fails
    // authentication.
    shorter.pop_back();
    Bytes versionTwo = good;
    versionTwo[0] = 2;
    for (const auto& file : {shorter, versionTwo}) {
        m_native.slots[slot] = file;
        test::expectTaskError<FormatError>(store.readSecret("message:2"), "Invalid stored prekey");
    }

    m_store.entries[AppleDeferredPrekeyVault::kWrappingKeyEntry] = base64Encode(Bytes(16, 1));
    // The intact file is put back, so the 16-byte wrapping key is the only thing left to refuse.
    m_native.slots[slot] = good;
    test::expectTaskError<FormatError>(store.readSecret("message:2"), "Invalid vault key");
    // With the key gone, storing must fail and not create a new one; that is left to
    // verifyAvailability.
    m_store.entries.clear();
    test::expectTaskError<StateError>(store.storeSecret("message:3", SecretBytes(Bytes(32, 3))),
                                      "Deferred wrapping key unavailable");
}

TEST_F(DeferredPrekeyVaultTest, TheScopeFingerprintStaysAcrossRestarts) {
    const auto first = test::runTask(vault().verifyAvailability());
    const auto again = test::runTask(vault().verifyAvailability());
    EXPECT_EQ(first, again);
    EXPECT_EQ(m_store.writes, 1) << "the wrapping key is made once";
}

TEST_F(DeferredPrekeyVaultTest, ALockedKeyringErasesNothingAndFails) {
    const auto fingerprint = test::runTask(vault().verifyAvailability());
    // These are copies, so the comparisons at the end notice any change made during the failed
    // attempts.
    const auto slots = m_native.slots;
    const auto entries = m_store.entries;
    // Kept as a baseline, so that only erasures made after this point count.
    const int erasures = m_native.calls["eraseDeferredPrekeyFiles"];

    m_store.locked = true;
    test::expectTaskError<SecureKeyStoreUnavailable>(vault().verifyAvailability(), "Secure key store is unavailable");
    m_store.locked = false;
    m_store.failing = true;
    test::expectTaskError<SecureKeyStoreUnavailable>(vault().verifyAvailability(), "Secure key store is unavailable");
    m_store.failing = false;
    // The third state is an entry that exists but cannot be read. It raises a different error from
    // a locked store, and it must not pass for a missing key, which would erase the files.
    m_store.unreadable.insert(AppleDeferredPrekeyVault::kWrappingKeyEntry);
    test::expectTaskError<StateError>(vault().verifyAvailability(), "Deferred wrapping key unavailable");
    m_store.unreadable.clear();

    EXPECT_EQ(m_native.slots, slots);
    EXPECT_EQ(m_store.entries, entries);
    EXPECT_EQ(m_native.calls["eraseDeferredPrekeyFiles"], erasures);
    // Once the store answers again the old scope is still there, so the failures cost nothing.
    EXPECT_EQ(test::runTask(vault().verifyAvailability()), fingerprint);
}

TEST_F(DeferredPrekeyVaultTest, AConfirmedLostWrappingKeyStartsANewScope) {
    const auto fingerprint = test::runTask(vault().verifyAvailability());
    test::runTask(vault().storeSecret("message:4", SecretBytes(Bytes(32, 4))));
    // The store is unlocked and answers, but has no entry: this is the confirmed loss, as opposed
    // to the failures in the previous test.
    m_store.entries.clear();
    const int erasures = m_native.calls["eraseDeferredPrekeyFiles"];
    const auto renewed = test::runTask(vault().verifyAvailability());
    EXPECT_NE(renewed, fingerprint);
    EXPECT_EQ(m_native.calls["eraseDeferredPrekeyFiles"], erasures + 1);
    // The file of message:4 is gone, and the one slot left shows that the scope itself is kept in
    // a slot file.
    EXPECT_EQ(m_native.slots.size(), 1u) << "only the new scope is left";
    EXPECT_EQ(test::runTask(vault().readSecret("message:4")), std::nullopt);
}

TEST_F(DeferredPrekeyVaultTest, ANativeStoreThatAnswersNothingIsUnavailable) {
    // An empty answer from the native side must end in an error and not count as permission to go
    // on.
    m_native.prepareAnswer = Value();
    test::expectTaskError<StateError>(vault().verifyAvailability(), "Deferred key storage unavailable");
    // Only exactly true erases: another answer keeps the files.
    m_native.prepareAnswer = Value(1);
    // Placed directly in the fake, as only its survival matters. The answer is the integer 1,
    // which must not be taken for true.
    m_native.slots["kept"] = Bytes(73, 1);
    test::runTask(vault().verifyAvailability());
    EXPECT_TRUE(m_native.slots.contains("kept"));
}

}  // namespace
}  // namespace ulvox
