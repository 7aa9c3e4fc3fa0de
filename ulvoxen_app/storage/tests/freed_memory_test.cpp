// Keys never reach freed memory: while a flow that creates and reads the
// history key, its wrapping key and the deferred-prekey wrapping key,
// restores the device identity from its stored text, saves, loads and
// replaces that text through the identity persistence, or keeps and uses the
// discovery state's alias keys and recognition secrets, runs,
// every heap block the executable frees through operator delete is copied
// into a journal first; afterwards the journal holds none of the keys.
//
// The journal replaces the global operator new and delete of this test
// executable. Disarmed, each only adds a branch to malloc and free.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/storage/identity/identity_persistence.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"
#include "ulvoxen_app/storage/keys/history_key.h"
#include "ulvoxen_app/storage/keys/wrapped_secret.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"
#include "ulvoxen_app/storage/testing/native_key_files_fake.h"

namespace {

// Outside the heap it watches: an anonymous mapping made once.
struct FreedBlockJournal {
    static constexpr std::size_t kCapacity = std::size_t{64} << 20;
    std::atomic<unsigned char*> bytes{nullptr};
    std::atomic<std::size_t> used{0};
    std::atomic<bool> armed{false};
    std::atomic<bool> overflowed{false};
};

constinit FreedBlockJournal freedBlocks;

void journalFreed(void* block) noexcept {
    if (block == nullptr || !freedBlocks.armed.load(std::memory_order_acquire)) return;
    const std::size_t size = ::malloc_usable_size(block);
    const std::size_t at = freedBlocks.used.fetch_add(size, std::memory_order_relaxed);
    if (at + size > FreedBlockJournal::kCapacity) {
        freedBlocks.overflowed.store(true);
        return;
    }
    std::memcpy(freedBlocks.bytes.load() + at, block, size);
}

void* journaledAllocate(std::size_t size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

// Paired with malloc, so a sanitizer sees every block allocated and freed alike.
// The nothrow forms too: the library's temporary buffers (std::stable_sort)
// come from them and go back through the sized delete below, and a nothrow
// new left to the sanitizer's runtime is a mismatch with that free.
void* operator new(std::size_t size) { return journaledAllocate(size); }
void* operator new[](std::size_t size) { return journaledAllocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block, const std::nothrow_t&) noexcept {
    journalFreed(block);
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    journalFreed(block);
    std::free(block);
}
void operator delete(void* block) noexcept {
    journalFreed(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    journalFreed(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    journalFreed(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    journalFreed(block);
    std::free(block);
}

namespace ulvox {
namespace {

class FreedMemoryTest : public ::testing::Test {
protected:
    FreedMemoryTest() { m_native.install(m_channels); }

    static void SetUpTestSuite() {
        if (freedBlocks.bytes.load() != nullptr) return;
        void* mapped = ::mmap(nullptr, FreedBlockJournal::kCapacity, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(mapped, MAP_FAILED);
        freedBlocks.bytes.store(static_cast<unsigned char*>(mapped));
    }

    void SetUp() override {
        freedBlocks.used.store(0);
        freedBlocks.overflowed.store(false);
        freedBlocks.armed.store(true, std::memory_order_release);
    }

    void TearDown() override { freedBlocks.armed.store(false); }

    // Stops journaling; what the flow freed is looked at from here on.
    void stopJournal() {
        freedBlocks.armed.store(false, std::memory_order_release);
        ASSERT_FALSE(freedBlocks.overflowed.load()) << "the journal is too small for the flow";
        ASSERT_GT(freedBlocks.used.load(), 0u) << "nothing was journaled";
    }

    // How often the secret's bytes lie in the blocks freed so far.
    static int timesFreed(ByteView secret) {
        const auto* journal = freedBlocks.bytes.load();
        const std::size_t used = std::min(freedBlocks.used.load(), FreedBlockJournal::kCapacity);
        int found = 0;
        for (const auto* at = journal; at + secret.size() <= journal + used; ++at) {
            at = static_cast<const unsigned char*>(
                ::memmem(at, static_cast<std::size_t>(journal + used - at), secret.data(), secret.size()));
            if (at == nullptr) break;
            ++found;
        }
        return found;
    }

    SecretBytes storedWrappingKey(const std::string& entry) {
        return *WrappedSecret::decodeWrappingKey(asBytes(m_store.entries.at(entry)));
    }

    PlatformChannels m_channels;
    test::FakeNativeKeyFiles m_native;
    test::FakeSecureKeyStore m_store;
};

TEST_F(FreedMemoryTest, TheHistoryKeyAndItsWrappingKeyAreNeverFreedUnwiped) {
    AppleHistoryKey key(MethodChannel(m_channels, kNativeUtilsChannel), m_store);
    const SecretBytes created = test::runTask(key.read(false));
    const SecretBytes again = test::runTask(key.read(true));
    stopJournal();
    ASSERT_EQ(created.size(), 32u);
    ASSERT_TRUE(sameBytes(created.view(), again.view()));
    const SecretBytes wrapping = storedWrappingKey(AppleHistoryKey::kWrappingKeyEntry);
    EXPECT_EQ(timesFreed(created.view()), 0) << "history key";
    EXPECT_EQ(timesFreed(wrapping.view()), 0) << "history wrapping key";
}

TEST_F(FreedMemoryTest, TheDeferredPrekeyWrappingKeyIsNeverFreedUnwiped) {
    AppleDeferredPrekeyVault vault(MethodChannel(m_channels, kNativeUtilsChannel), m_store);
    SecretBytes secret(32);
    std::memset(secret.data(), 0x5a, secret.size());
    // Makes the wrapping key, as the first use of the vault does.
    test::runTask(vault.verifyAvailability());
    test::runTask(vault.storeSecret("message:1", secret.copy()));
    const auto read = test::runTask(vault.readSecret("message:1"));
    stopJournal();
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(sameBytes(read->view(), secret.view()));
    EXPECT_EQ(timesFreed(storedWrappingKey(AppleDeferredPrekeyVault::kWrappingKeyEntry).view()), 0);
}

// The stored identity's text, read back as the identity store hands it over
// (held in secure memory): neither key nor its text reaches freed memory.
TEST_F(FreedMemoryTest, ARestoredIdentityLeavesNoKeyInFreedMemory) {
    SecretBytes seed(32);
    SecretBytes recipientKey(32);
    crypto::randomFill(seed.span());
    crypto::randomFill(recipientKey.span());
    SecretBytes stored;
    {
        std::string text =
            MeshIdentity::fromPrivateSeeds(seed.view(), recipientKey.view()).exportSecretWithMetadata({{"own", 1}});
        stored = SecretBytes(asBytes(text));
        wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    }
    SetUp();
    const MeshIdentity restored =
        MeshIdentity::restore(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size()));
    stopJournal();
    EXPECT_EQ(restored.metadata(), (ValueMap{{"own", 1}}));
    EXPECT_TRUE(sameBytes(restored.recipientKeyPair().privateKey.view(), recipientKey.view()));
    const SecretBytes seedText = base64EncodeSecret(seed.view());
    const SecretBytes recipientText = base64EncodeSecret(recipientKey.view());
    EXPECT_EQ(timesFreed(seed.view()), 0) << "signing seed";
    EXPECT_EQ(timesFreed(recipientKey.view()), 0) << "recipient key";
    EXPECT_EQ(timesFreed(seedText.view()), 0) << "signing seed's text";
    EXPECT_EQ(timesFreed(recipientText.view()), 0) << "recipient key's text";
}

// The exported identity on its way through the persistence: a save, loads
// shared by two callers, and a replacement checked against the prior text,
// confirmed by reading it back.
TEST_F(FreedMemoryTest, TheIdentityPersistenceLeavesNoKeyInFreedMemory) {
    SecretBytes seed(32);
    SecretBytes recipientKey(32);
    crypto::randomFill(seed.span());
    crypto::randomFill(recipientKey.span());
    const MeshIdentity identity = MeshIdentity::fromPrivateSeeds(seed.view(), recipientKey.view());
    const auto exported = [&identity](const ValueMap& metadata) {
        std::string text = identity.exportSecretWithMetadata(metadata);
        SecretBytes secret(asBytes(text));
        wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        return secret;
    };
    std::optional<SecretBytes> stored;
    SetUp();
    {
        IdentityPersistence persistence(
            [&stored]() -> QCoro::Task<std::optional<SecretBytes>> {
                std::optional<SecretBytes> copy;
                if (stored) copy = stored->copy();
                co_return copy;
            },
            [&stored](SecretBytes text) -> QCoro::Task<void> {
                stored = std::move(text);
                co_return;
            });
        test::runTask(test::awaitResult(persistence.save(exported({{"own", 1}}))));
        auto first = persistence.load();
        auto second = persistence.load();
        const IdentityPersistence::StoredText loaded = test::runTask(test::awaitResult(first));
        ASSERT_NE(loaded, nullptr);
        test::runTask(test::awaitResult(second));
        IdentityPersistence::Replacement replacement;
        replacement.text = exported({{"discovery", Value(ValueMap{{"contacts", Value(ValueMap{})}})}});
        replacement.contact = {"peer", std::nullopt};
        test::runTask(test::awaitResult(persistence.replace(std::move(replacement))));
    }
    ASSERT_TRUE(stored.has_value());
    const MeshIdentity restored =
        MeshIdentity::restore(std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
    stopJournal();
    EXPECT_EQ(restored.id(), identity.id());
    EXPECT_TRUE(restored.metadata().contains("discovery")) << "the replacement was written";
    const SecretBytes seedText = base64EncodeSecret(seed.view());
    const SecretBytes recipientText = base64EncodeSecret(recipientKey.view());
    EXPECT_EQ(timesFreed(seed.view()), 0) << "signing seed";
    EXPECT_EQ(timesFreed(recipientKey.view()), 0) << "recipient key";
    EXPECT_EQ(timesFreed(seedText.view()), 0) << "signing seed's text";
    EXPECT_EQ(timesFreed(recipientText.view()), 0) << "recipient key's text";
}

// The discovery keyring's alias pairs ride in the device identity's stored
// text: three rotations, each saved, and the identity and its discovery
// state restored from the stored text leave neither an alias key nor its
// text in freed memory.
TEST_F(FreedMemoryTest, ASavedAndRestoredKeyringLeavesNoAliasKeyInFreedMemory) {
    ProtocolTime now = ProtocolTime(std::chrono::hours(480000));
    const ProtocolClockFunction clock = [&now] { return now; };
    // Only the in-person writes use these; this flow makes none.
    const SaveContactSnapshot noSnapshot = [](auto&&...) -> QCoro::Task<void> { co_return; };
    const SaveRecordedContact noRecording = [](auto&&...) -> QCoro::Task<void> { co_return; };
    std::shared_ptr<MeshIdentity> device = std::make_shared<MeshIdentity>(MeshIdentity::create());
    std::vector<DiscoveryKeyring::Key> aliases;
    SecretBytes stored;
    const auto save = [&stored, &device]() -> QCoro::Task<void> {
        std::string text = device->exportSecret();
        stored = SecretBytes(asBytes(text));
        wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
        co_return;
    };
    SetUp();
    {
        std::unique_ptr<DiscoveryIdentity> discovery =
            test::runTask(DiscoveryIdentity::create(device, clock, save, noSnapshot, noRecording));
        for (int rotation = 0; rotation < 2; ++rotation) {
            now += std::chrono::minutes(20);
            test::runTask(test::awaitResult(discovery->rotate()));
        }
        for (const auto& entry : discovery->keyring().snapshot()) aliases.push_back(entry.key);
    }
    device = std::make_shared<MeshIdentity>(
        MeshIdentity::restore(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size())));
    const std::unique_ptr<DiscoveryIdentity> restored =
        test::runTask(DiscoveryIdentity::create(device, clock, save, noSnapshot, noRecording));
    stopJournal();
    ASSERT_EQ(aliases.size(), 3u);
    EXPECT_EQ(restored->keyring().generation(), 4);
    for (std::size_t i = 0; i < aliases.size(); ++i) {
        const MeshIdentity& alias = *aliases[i];
        ASSERT_NE(restored->keyring().recipient(alias.id()), nullptr) << "alias " << i;
        const ByteView seed = alias.signingKeyPair().seed.view();
        const ByteView recipientKey = alias.recipientKeyPair().privateKey.view();
        EXPECT_EQ(timesFreed(seed), 0) << "alias " << i << " signing seed";
        EXPECT_EQ(timesFreed(recipientKey), 0) << "alias " << i << " recipient key";
        EXPECT_EQ(timesFreed(base64EncodeSecret(seed).view()), 0) << "alias " << i << " signing seed's text";
        EXPECT_EQ(timesFreed(base64EncodeSecret(recipientKey).view()), 0) << "alias " << i << " recipient key's text";
    }
}

// A contact's recognition secret rides in the device identity's stored text
// too: binding the contact, recognising it behind an alias it announces (the
// match, the alias binding it writes, the tags announced and the Bitchat
// tag), and restoring the identity and its discovery state from the stored
// text and recognising the contact again leave neither the secret nor its
// text in freed memory.
TEST_F(FreedMemoryTest, AContactsRecognitionSecretLeavesNoTraceInFreedMemory) {
    ProtocolTime now = ProtocolTime(std::chrono::hours(480000));
    const ProtocolClockFunction clock = [&now] { return now; };
    const SaveContactSnapshot noSnapshot = [](auto&&...) -> QCoro::Task<void> { co_return; };
    const SaveRecordedContact noRecording = [](auto&&...) -> QCoro::Task<void> { co_return; };
    SecretBytes secret(DiscoveryIdentity::kSecretSize);
    crypto::randomFill(secret.span());
    const MeshIdentity contact = MeshIdentity::create();
    const auto profileOf = [](const MeshIdentity& keys, const char* name) {
        PeerProfile profile;
        profile.id = keys.id();
        profile.name = name;
        profile.identity = keys.publicKeys();
        return profile;
    };
    const PeerProfile contactProfile = profileOf(contact, "Ana");
    std::shared_ptr<MeshIdentity> device = std::make_shared<MeshIdentity>(MeshIdentity::create());
    SecretBytes stored;
    const auto save = [&stored, &device]() -> QCoro::Task<void> {
        stored = device->exportSecretBytes();
        co_return;
    };
    // What the contact announces behind a fresh alias, with its tag for us.
    const auto announcement = [&secret](const char* name) {
        const MeshIdentity alias = MeshIdentity::create();
        PeerProfile announced;
        announced.id = alias.id();
        announced.name = name;
        announced.identity = alias.publicKeys();
        announced.recognition = {recognition_tags::tag(secret.view(), announced.id)};
        return announced;
    };
    const PeerProfile before = announcement("first");
    const PeerProfile after = announcement("second");
    const Bytes noiseKey(32, 0x4e);
    const auto recogniseAll = [&](DiscoveryIdentity& discovery, const PeerProfile& announced) {
        EXPECT_EQ(discovery.recognize(announced), contactProfile);
        test::runTask(test::awaitResult(discovery.rememberRecognized(announced)));
        (void)discovery.publicProfile(contactProfile, {});
        (void)discovery.lanProfile(contactProfile, contactProfile.id);
        const auto everyone = [](const std::string&) { return true; };
        const auto tag = DiscoveryRecognition<PeerProfile>::bitchatRecognitionTag(
            noiseKey, std::nullopt, discovery.contactRecords(), discovery.recognitionSecrets(), everyone);
        EXPECT_TRUE(tag.has_value());
    };
    SetUp();
    {
        std::unique_ptr<DiscoveryIdentity> discovery =
            test::runTask(DiscoveryIdentity::create(device, clock, save, noSnapshot, noRecording));
        ContactBinding binding;
        binding.aliasProfile = contactProfile;
        binding.contactProfile = contactProfile;
        binding.secret = secret.copy();
        binding.verified = true;
        binding.generation = 1;
        test::runTask(test::awaitResult(discovery->bind(std::move(binding))));
        recogniseAll(*discovery, before);
    }
    device = std::make_shared<MeshIdentity>(
        MeshIdentity::restore(std::string_view(reinterpret_cast<const char*>(stored.data()), stored.size())));
    {
        const std::unique_ptr<DiscoveryIdentity> restored =
            test::runTask(DiscoveryIdentity::create(device, clock, save, noSnapshot, noRecording));
        recogniseAll(*restored, after);
        const SecretBytes* kept = restored->recognitionSecret(contactProfile.id);
        EXPECT_TRUE(kept != nullptr && sameBytes(kept->view(), secret.view()));
    }
    stopJournal();
    EXPECT_EQ(timesFreed(secret.view()), 0) << "recognition secret";
    EXPECT_EQ(timesFreed(base64EncodeSecret(secret.view()).view()), 0) << "recognition secret's text";
}

// The journal itself finds what a flow leaves behind.
TEST_F(FreedMemoryTest, TheJournalFindsASecretFreedUnwiped) {
    const Bytes secret = crypto::randomBytes(32);
    {
        const Bytes copy = secret;
        asm volatile("" : : "r"(copy.data()) : "memory");
    }
    stopJournal();
    EXPECT_GE(timesFreed(secret), 1);
}

}  // namespace
}  // namespace ulvox
