// The history key: created once and read back byte for byte, every damaged
// file refused, a key that is gone told apart from a store that cannot
// answer, and the lent key zero-filled after its action.
#include "ulvoxen_app/storage/keys/history_key.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/native_key_files_fake.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/storage/keys/wrapped_secret.h"

namespace ulvox {
namespace {

// Public: the tables of cases arrange the fixture through lambdas.
class HistoryKeyTest : public ::testing::Test {
public:
    // m_key is already built here, because members initialise before this body runs; the native
    // fake only has to be installed before the first read.
    HistoryKeyTest() { m_native.install(m_channels); }

    // With true an absent key is an error, while with false an absent key is created.
    QCoro::Task<SecretBytes> read(bool requireExisting) { return m_key.read(requireExisting); }

    Bytes keyOf(bool requireExisting) {
        const SecretBytes key = test::runTask(read(requireExisting));
        return Bytes(key.view().begin(), key.view().end());
    }

    // Works only once the wrapping key has been stored: at() throws on a missing entry, and the
    // decoded result is dereferenced without a check. Tests therefore call keyOf(false) first.
    SecretBytes wrappingKey() {
        return *WrappedSecret::decodeWrappingKey(asBytes(m_store.entries.at(AppleHistoryKey::kWrappingKeyEntry)));
    }

    // The state a refused read must leave exactly as it was.
    struct Snapshot {
        // Empty optional means no file at all, which compares unequal to a file of zero bytes.
        std::optional<Bytes> file;
        std::map<std::string, std::string> entries;
        bool operator==(const Snapshot&) const = default;
    };
    Snapshot snapshot() const { return {m_native.historyKey, m_store.entries}; }

    PlatformChannels m_channels;
    test::FakeNativeKeyFiles m_native;
    test::FakeSecureKeyStore m_store;
    // Declared last because its initialiser uses m_channels and m_store, and members are built in
    // declaration order.
    AppleHistoryKey m_key{MethodChannel(m_channels, kNativeUtilsChannel), m_store};
};

TEST_F(HistoryKeyTest, AFreshProfileGetsOneKeyThatReadsBackByteForByte) {
    // This must come before the first creating read: on an empty profile it shows that requiring
    // an existing key does not make one.
    test::expectTaskError<LocalHistoryKeyMissing>(read(true), "LocalHistoryKeyMissing");
    const Bytes created = keyOf(false);
    ASSERT_EQ(created.size(), 32u);
    // Padded base64 turns 32 bytes into 11 groups of 4 characters, so 44.
    EXPECT_EQ(m_store.entries.at(AppleHistoryKey::kWrappingKeyEntry).size(), 44u);
    ASSERT_TRUE(m_native.historyKey.has_value());
    // The file is 41 bytes longer than the 32-byte key it wraps, and its first byte is the
    // version.
    EXPECT_EQ(m_native.historyKey->size(), 73u);
    EXPECT_EQ(m_native.historyKey->front(), 1);
    EXPECT_EQ(keyOf(true), created);
    EXPECT_EQ(keyOf(false), created) << "an existing key is never created again";
    // Three successful reads have run by now, so a count of one for the file and for the store
    // entry shows that the later two wrote nothing.
    EXPECT_EQ(m_native.calls["storeHistoryKeyFile"], 1);
    EXPECT_EQ(m_store.writes, 1);
}

TEST_F(HistoryKeyTest, EveryDamagedKeyFileIsUnavailable) {
    const Bytes created = keyOf(false);
    const Bytes good = *m_native.historyKey;
    const auto wrapping = wrappingKey();
    struct Case {
        std::string name;
        Bytes file;
    };
    std::vector<Case> cases;
    // 72 and 74 bytes sit on either side of the valid 73, so a check for a minimum length alone
    // would not pass.
    Bytes shorter = good;
    shorter.pop_back();
    cases.push_back({"72 bytes", shorter});
    Bytes longer = good;
    longer.push_back(0);
    cases.push_back({"74 bytes", longer});
    Bytes versionTwo = good;
    versionTwo[0] = 2;
    cases.push_back({"version 2", versionTwo});
    // Wrapped with the right key and the right content, so nothing but the associated data can
    // cause the refusal.
    const std::string otherDomain = "ulvox/local-history-key/v2";
    cases.push_back({"other associated data", WrappedSecret::wrap(wrapping.view(), created, asBytes(otherDomain))});
    cases.push_back({"other wrapping key", WrappedSecret::wrap(crypto::randomBytes(32), created,
                                                               asBytes(std::string(AppleHistoryKey::kDomain)))});
    // Starts at bit 8 because byte 0, the version, has its own case above. A 73-byte file gives
    // bits 8 to 583, or 576 cases: bit 8 flips the lowest bit of byte 1, bit 583 the highest bit
    // of byte 72.
    for (std::size_t bit = 8; bit < good.size() * 8; ++bit) {
        Bytes flipped = good;
        flipped[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        cases.push_back({"bit " + std::to_string(bit), flipped});
    }
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        m_native.historyKey = item.file;
        const auto before = snapshot();
        test::expectTaskError<EncryptedHistoryUnavailable>(read(true), "EncryptedHistoryUnavailable");
        // Permission to create must not turn a damaged file into a fresh key, since data encrypted
        // under the old key could then no longer be opened.
        test::expectTaskError<EncryptedHistoryUnavailable>(read(false), "EncryptedHistoryUnavailable");
        EXPECT_EQ(snapshot(), before);
    }
    // Putting the good file back proves that the wrapping key survived all the refusals.
    m_native.historyKey = good;
    EXPECT_EQ(keyOf(true), created);
}

TEST_F(HistoryKeyTest, OnlyAConfirmedAbsenceIsAMissingKey) {
    keyOf(false);
    const auto stored = snapshot();
    struct Case {
        const char* name;
        // Receives the fixture as an argument, so the lambdas need no capture and the table can be
        // const.
        std::function<void(HistoryKeyTest&)> arrange;
        // Chooses the expected error: true for LocalHistoryKeyMissing, false for
        // EncryptedHistoryUnavailable.
        bool missing;
    };
    const Case cases[] = {
        {"wrapping key confirmed absent", [](HistoryKeyTest& self) { self.m_store.entries.clear(); }, true},
        {"key file absent", [](HistoryKeyTest& self) { self.m_native.historyKey.reset(); }, true},
        {"keyring locked", [](HistoryKeyTest& self) { self.m_store.locked = true; }, false},
        {"keyring unreachable", [](HistoryKeyTest& self) { self.m_store.failing = true; }, false},
        {"wrapping key present but unreadable",
         [](HistoryKeyTest& self) { self.m_store.unreadable.insert(AppleHistoryKey::kWrappingKeyEntry); }, false},
        {"wrapping key of 31 bytes",
         [](HistoryKeyTest& self) {
             // 31 bytes also encode to 44 characters, so the length of the text cannot reveal this
             // one; the decoded length has to be checked.
             self.m_store.entries[AppleHistoryKey::kWrappingKeyEntry] = base64Encode(Bytes(31, 7));
         },
         false},
        {"wrapping key in the URL-safe alphabet",
         [](HistoryKeyTest& self) {
             // The key file opens under this key; only its spelling is foreign.
             const Bytes key(32, 0xFB);
             // The bytes FB FB FB encode to "+/v7", so the text holds both characters in which the
             // two alphabets differ. After the replacements it reads "-_v7" and so on.
             auto text = base64Encode(key);
             std::replace(text.begin(), text.end(), '+', '-');
             std::replace(text.begin(), text.end(), '/', '_');
             self.m_store.entries[AppleHistoryKey::kWrappingKeyEntry] = text;
             // The file is wrapped under this same key, so a lenient decoder would open it and the
             // case would fail.
             self.m_native.historyKey =
                 WrappedSecret::wrap(key, Bytes(32, 1), asBytes(std::string(AppleHistoryKey::kDomain)));
         },
         false},
        {"wrapping key not base64",
         [](HistoryKeyTest& self) { self.m_store.entries[AppleHistoryKey::kWrappingKeyEntry] = "not base64!"; }, false},
        {"native side failing", [](HistoryKeyTest& self) { self.m_native.failing = true; }, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case starts from new fakes holding the stored pair, so flags such as locked or
        // failing and the call counts do not leak into the next one. The new native fake is
        // installed again before use.
        m_native = test::FakeNativeKeyFiles{};
        m_native.install(m_channels);
        m_native.historyKey = stored.file;
        // Assigned in place, so m_store remains the object that m_key was constructed with.
        m_store = test::FakeSecureKeyStore{};
        m_store.entries = stored.entries;
        item.arrange(*this);
        // Taken after arrange, because the arranged damage is itself the state that must be kept.
        const auto before = snapshot();
        if (item.missing) {
            test::expectTaskError<LocalHistoryKeyMissing>(read(true), "LocalHistoryKeyMissing");
        } else {
            test::expectTaskError<EncryptedHistoryUnavailable>(read(true), "EncryptedHistoryUnavailable");
        }
        EXPECT_EQ(snapshot(), before) << "a refused read changed what was stored";
        // Catches a rewrite with identical bytes, which the snapshot comparison would miss.
        // Indexing a name that was not called yields zero.
        EXPECT_EQ(m_native.calls["storeHistoryKeyFile"], 0);
    }
}

TEST_F(HistoryKeyTest, ALockedKeyringNeverCreatesAKey) {
    m_store.locked = true;
    // Creation is allowed here, yet a locked store cannot confirm that no key exists, so the read
    // must fail and leave both places empty.
    test::expectTaskError<EncryptedHistoryUnavailable>(read(false), "EncryptedHistoryUnavailable");
    EXPECT_FALSE(m_native.historyKey.has_value());
    EXPECT_TRUE(m_store.entries.empty());
}

TEST_F(HistoryKeyTest, CreationIsConfirmedByReadingBack) {
    m_native.dropStores = true;
    test::expectTaskError<EncryptedHistoryUnavailable>(read(false), "EncryptedHistoryUnavailable");
    m_native.dropStores = false;
    // The first attempt may have left a wrapping key behind; clearing it makes the second attempt
    // start from an empty profile again.
    m_store.entries.clear();
    // The stored text becomes 45 characters instead of 44, so what is read back differs from what
    // was written.
    m_store.onWrite = [](const std::string& text) { return text + "="; };
    test::expectTaskError<EncryptedHistoryUnavailable>(read(false), "EncryptedHistoryUnavailable");
    // A file left here would be wrapped under a key whose stored text is not the one written.
    EXPECT_FALSE(m_native.historyKey.has_value());
}

TEST_F(HistoryKeyTest, TheLentKeyIsZeroAfterTheActionEvenWhenItFails) {
    const Bytes created = keyOf(false);
    const DeviceHistoryKey device(m_key);
    // A copy of the loan held outside the action keeps the lent buffer reachable, so its content
    // can be examined once use() has ended.
    HistoryKeyLoan seen;
    const int answer = test::runTask(device.use(
        [&](HistoryKeyLoan key) -> QCoro::Task<int> {
            seen = key;
            // Checked inside the action, since the zero bytes expected later would prove nothing
            // if the key had been zero from the start.
            EXPECT_EQ(Bytes(key->view().begin(), key->view().end()), created);
            co_return 7;
        },
        true));
    EXPECT_EQ(answer, 7);
    ASSERT_TRUE(seen);
    EXPECT_EQ(Bytes(seen->view().begin(), seen->view().end()), Bytes(32, 0));

    // Emptied so that the next ASSERT_TRUE(seen) proves the second action ran, rather than passing
    // on the first loan.
    seen.reset();
    test::expectTaskError<StateError>(device.use(
                                          [&](HistoryKeyLoan key) -> QCoro::Task<void> {
                                              seen = key;
                                              throw StateError("Original history step retired");
                                              // Not reached, but its presence makes the lambda a
                                              // coroutine, so the exception travels through the
                                              // returned task instead of leaving the call
                                              // directly.
                                              co_return;
                                          },
                                          true),
                                      "Original history step retired");
    ASSERT_TRUE(seen);
    EXPECT_EQ(Bytes(seen->view().begin(), seen->view().end()), Bytes(32, 0));

    // With the key unavailable there is nothing to lend, so the error must arrive without the
    // action being started.
    m_store.locked = true;
    bool ran = false;
    test::expectTaskError<EncryptedHistoryUnavailable>(device.use(
                                                           [&](HistoryKeyLoan) -> QCoro::Task<void> {
                                                               ran = true;
                                                               co_return;
                                                           },
                                                           true),
                                                       "EncryptedHistoryUnavailable");
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace ulvox
