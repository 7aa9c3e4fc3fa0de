// The local file vault: creating and adopting the key only where allowed,
// refusing a key store entry of other local data, one key for concurrent
// first uses, and a close that waits for lent keys.
#include "ulvoxen_app/storage/history/local_file_vault.h"

#include <gtest/gtest.h>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

using test::expectTaskError;

// Runs the vault over a history database and a fake key store, and checks the two marks a key
// leaves: the key store entry with the key in base64, and a feature record with "1:" and the key's
// SHA-256 in hex. Most tests borrow the key through keyOf, where copyKey hands its bytes back,
// then look at entry, scope and the fake's write count. Refusals must be a StateError with an
// exact text, and the tests then look at what the refusal left behind.
QCoro::Task<Bytes> copyKey(const SecretBytes& key) { co_return Bytes(key.view().begin(), key.view().end()); }

class LocalFileVaultTest : public test::AsyncTest {
protected:
    void SetUp() override { openDatabase("history.db"); }

    // The vault closes here, while the stores it was built on still exist.
    void TearDown() override {
        if (m_vault) run(m_vault->onClose());
        test::AsyncTest::TearDown();
    }

    // Puts a vault over another database file while m_keyStore stays, which is how a test gets a
    // stored key without its scope record. The old vault goes before the feature store beneath it;
    // the null check covers the first call, from SetUp.
    void openDatabase(const std::string& name) {
        if (m_vault) run(m_vault->onClose());
        m_vault.reset();
        m_features.reset();
        m_database = test::openHistory(m_folder.file(name));
        m_features = std::make_unique<FeatureStore>(*m_database);
        m_vault = std::make_unique<LocalFileVault>(*m_features, m_keyStore);
    }

    QCoro::Task<Bytes> keyOf(bool create) { return m_vault->use(&copyKey, create); }

    std::optional<std::string> scope() { return run(m_features->read("local_file_vault", "native-v1")); }
    std::string scopeFor(const Bytes& key) { return "1:" + test::sha256Hex(key); }
    // Looking up a missing entry here adds an empty one, so tests of absence read
    // m_keyStore.entries itself.
    std::string& entry() { return m_keyStore.entries[LocalFileVault::kKeyEntry]; }

    // Members are destroyed in reverse order: the vault first, then what it was built on, and the
    // folder after the database inside it.
    test::TemporaryFolder m_folder;
    test::FakeSecureKeyStore m_keyStore;
    std::unique_ptr<DatabaseService> m_database;
    std::unique_ptr<FeatureStore> m_features;
    std::unique_ptr<LocalFileVault> m_vault;
};

TEST_F(LocalFileVaultTest, FirstUseWithCreateMakesAndBindsTheKey) {
    const auto key = run(keyOf(true));
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(entry(), base64Encode(key));
    // 32 bytes are ten groups of three (40 characters) and two bytes over, which take four more
    // with padding: 44.
    EXPECT_EQ(entry().size(), 44u);
    EXPECT_EQ(scope(), scopeFor(key));
    EXPECT_EQ(run(keyOf(false)), key);
    EXPECT_EQ(m_keyStore.writes, 1);
}

TEST_F(LocalFileVaultTest, FirstUseWithoutCreateFindsNothingAndMakesNothing) {
    expectTaskError<StateError>(keyOf(false), "Local file vault unavailable");
    EXPECT_TRUE(m_keyStore.entries.empty());
    EXPECT_FALSE(scope());
}

TEST_F(LocalFileVaultTest, NewDatabaseAdoptsASurvivingKeyOnlyWithCreate) {
    const auto key = run(keyOf(true));
    openDatabase("reset.db");
    expectTaskError<StateError>(keyOf(false), "Local file vault scope changed");
    EXPECT_FALSE(scope());
    EXPECT_EQ(run(keyOf(true)), key);
    EXPECT_EQ(scope(), scopeFor(key));
    EXPECT_EQ(m_keyStore.writes, 1);
}

TEST_F(LocalFileVaultTest, LostKeyWithABoundScopeIsNeverReplaced) {
    run(keyOf(true));
    const auto bound = scope();
    m_keyStore.entries.clear();
    expectTaskError<StateError>(keyOf(false), "Local file vault unavailable");
    expectTaskError<StateError>(keyOf(true), "Local file vault unavailable");
    EXPECT_TRUE(m_keyStore.entries.empty());
    EXPECT_EQ(scope(), bound);
}

TEST_F(LocalFileVaultTest, KeyOfAnotherScopeIsRefusedEvenWithCreate) {
    run(keyOf(true));
    const auto bound = scope();
    // A well-formed key, so the refusal comes from the bound scope and not from decoding.
    entry() = base64Encode(test::fixedKey(7));
    expectTaskError<StateError>(keyOf(false), "Local file vault scope changed");
    expectTaskError<StateError>(keyOf(true), "Local file vault scope changed");
    EXPECT_EQ(scope(), bound);
}

TEST_F(LocalFileVaultTest, EntryThatIsNoKeyIsRefused) {
    // One byte below and one above the 32 of a key, then text that does not decode.
    for (const auto& text : {base64Encode(Bytes(31, 1)), base64Encode(Bytes(33, 1)), std::string("not base64!")}) {
        entry() = text;
        expectTaskError<StateError>(keyOf(true), "Local file key unavailable");
    }
    EXPECT_FALSE(scope());
}

TEST_F(LocalFileVaultTest, UnreadableEntryIsNotReplaced) {
    entry() = base64Encode(test::fixedKey(3));
    // The entry exists but cannot be read, which must not be taken for a missing key that create
    // may make.
    m_keyStore.unreadable.insert(LocalFileVault::kKeyEntry);
    expectTaskError<StateError>(keyOf(true), "Local file vault unavailable");
    EXPECT_EQ(m_keyStore.writes, 0);
    EXPECT_FALSE(scope());
}

TEST_F(LocalFileVaultTest, KeyThatDoesNotReadBackIsNotBound) {
    m_keyStore.onWrite = [](const std::string&) { return base64Encode(test::fixedKey(9)); };
    expectTaskError<StateError>(keyOf(true), "Local file key write unavailable");
    EXPECT_FALSE(scope());
}

TEST_F(LocalFileVaultTest, ConcurrentFirstUsesShareOneNewKey) {
    SharedResult<void> gate;
    // Holds the key store's read, so both uses have begun before either learns that no key exists.
    m_keyStore.readGate = gate;
    auto first = keyOf(true);
    auto second = keyOf(true);
    gate.complete();
    const auto a = run(std::move(first));
    const auto b = run(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(m_keyStore.writes, 1);
}

TEST_F(LocalFileVaultTest, AFailedKeyReadDoesNotHoldUpTheNext) {
    auto refused = keyOf(false);
    auto created = keyOf(true);
    expectTaskError<StateError>(std::move(refused), "Local file vault unavailable");
    EXPECT_EQ(run(std::move(created)).size(), 32u);
}

TEST_F(LocalFileVaultTest, CloseWaitsForLentKeysAndRefusesNewUses) {
    run(keyOf(true));
    SharedResult<void> release;
    const SecretBytes* lent = nullptr;
    bool finished = false;
    auto running = m_vault->use([&](const SecretBytes& key) -> QCoro::Task<int> {
        lent = &key;
        co_await release;
        EXPECT_EQ(key.size(), 32u);
        finished = true;
        co_return 7;
    });
    // Lets the use reach its wait, so the key is lent when the close begins.
    settle();
    ASSERT_NE(lent, nullptr);
    auto closing = m_vault->onClose();
    EXPECT_TRUE(m_vault->isClosed());
    expectTaskError<StateError>(keyOf(true), "Local file vault closed");
    settle();
    EXPECT_FALSE(finished);
    release.complete();
    run(std::move(closing));
    // Checked before running is awaited: the close itself waited for the body to end.
    EXPECT_TRUE(finished);
    EXPECT_EQ(run(std::move(running)), 7);
}

TEST_F(LocalFileVaultTest, CloseDuringTheKeyReadFailsTheUse) {
    // The key exists already, so the pending use fails for the close and not for lack of a key.
    run(keyOf(true));
    SharedResult<void> gate;
    m_keyStore.readGate = gate;
    bool called = false;
    auto pending = m_vault->use([&](const SecretBytes&) -> QCoro::Task<void> {
        called = true;
        co_return;
    });
    auto closing = m_vault->onClose();
    gate.complete();
    expectTaskError<StateError>(std::move(pending), "Local file vault closed");
    run(std::move(closing));
    EXPECT_FALSE(called);
}

}  // namespace
}  // namespace ulvox
