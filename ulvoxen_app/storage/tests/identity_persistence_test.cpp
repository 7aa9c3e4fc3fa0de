// Identity persistence: one read shared by concurrent loads, operations in
// call order, a replacement refused over a changed prior identity, written
// back on failure, and the device identifier made once.
#include "ulvoxen_app/storage/identity/identity_persistence.h"

#include <gtest/gtest.h>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/memory_preferences_store.h"
#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/identity/device_identity_service.h"

namespace ulvox {
namespace {

// A stored text with a read gate, failing writes and a read-back override.
struct IdentityStoreFake {
    // Empty optional means that nothing is stored; otherwise this is the text of the last write
    // that succeeded.
    std::optional<std::string> text;
    // While set, a read waits on it, which lets a test hold a read open until it calls complete().
    std::optional<SharedResult<void>> readGate;
    int reads = 0;
    // Records attempts in order, including those that then fail.
    std::vector<std::string> written;
    // Number of coming writes that fail; each failure takes one off.
    int failWrites = 0;
    // Returned once in place of the stored text, and not before a write has been attempted.
    std::optional<std::string> readBackInstead;

    // Both callbacks capture this, so the fake must outlive the persistence object. Assigning a
    // new fake to the same variable is seen by callbacks made earlier.
    IdentityPersistence persistence() {
        return IdentityPersistence(
            [this]() -> QCoro::Task<std::optional<SecretBytes>> {
                // Counted before the gate, so a read that is still waiting already shows in the
                // count.
                ++reads;
                if (readGate) {
                    // The local copy lives in the coroutine frame, so the wait does not depend on
                    // the readGate member staying set.
                    auto gate = *readGate;
                    co_await gate;
                }
                std::optional<SecretBytes> stored;
                // The check on written lets the read of the prior identity see the real text,
                // while the read that confirms a write gets the override. The exchange clears it,
                // so later reads see the real text again.
                if (readBackInstead && !written.empty()) {
                    stored = SecretBytes(asBytes(*std::exchange(readBackInstead, std::nullopt)));
                } else if (text) {
                    stored = SecretBytes(asBytes(*text));
                }
                co_return stored;
            },
            [this](SecretBytes secret) -> QCoro::Task<void> {
                const std::string value = toString(secret.view());
                // Recorded ahead of the failure check, while text changes only after it: a failed
                // write leaves the stored identity as it was.
                written.push_back(value);
                if (failWrites > 0) {
                    --failWrites;
                    throw StateError("Keychain write failed");
                }
                text = value;
                co_return;
            });
    }
};

SecretBytes secretOf(std::string_view text) { return SecretBytes(asBytes(text)); }

// Waits for a load and turns it into plain text for comparison; an empty optional stands for
// nothing stored.
std::optional<std::string> loadedText(SharedResult<IdentityPersistence::StoredText> loading) {
    const IdentityPersistence::StoredText stored = test::runTask(test::awaitResult(std::move(loading)));
    if (!stored) return std::nullopt;
    return toString(stored->view());
}

std::string contactSigning() { return base64Encode(Bytes(32, 9)); }
// The hash covers the 32 raw key bytes, not their base64 text, and gives 64 hex characters.
std::string contactPublicId() { return hexEncode(crypto::sha256(Bytes(32, 9))); }

// Builds the JSON of an identity. knowsContact decides whether "peer" is among the contacts; the
// recording for "peer" is present either way, with fingerprint "f1" and the given transcript.
// Equal arguments must give equal text, since tests compare the results as strings.
std::string identityText(const std::string& signing, bool knowsContact, const std::string& transcript = "t1") {
    ValueMap discovery;
    if (knowsContact) {
        ValueMap profile{{Value("id"), Value("peer")},
                         {Value("identity"), Value(ValueMap{{Value("signing"), Value(contactSigning())}})}};
        // The nesting is contacts, peer, profile, identity, signing, which is where the contact's
        // key is placed for the comparison with a public id.
        discovery.set(Value("contacts"),
                      Value(ValueMap{{Value("peer"), Value(ValueMap{{Value("profile"), Value(profile)}})}}));
    } else {
        discovery.set(Value("contacts"), Value(ValueMap{}));
    }
    discovery.set(Value("contactRecordings"),
                  Value(ValueMap{{Value("peer"), Value(ValueMap{{Value("transcript"), Value(transcript)},
                                                                {Value("fingerprint"), Value("f1")}})}}));
    return toJsonText(Value(ValueMap{{Value("signing"), Value(signing)},
                                     {Value("recipient"), Value("recipient-key")},
                                     {Value("metadata"), Value(ValueMap{{Value("discovery"), Value(discovery)}})}}));
}

class IdentityPersistenceTest : public ::testing::Test {
protected:
    IdentityPersistence::Replacement replacementOf(std::string text) {
        IdentityPersistence::Replacement replacement;
        replacement.text = secretOf(text);
        replacement.completed = [this] { ++m_completed; };
        // Reads m_current when called, so a test can retire replacements by changing the flag.
        replacement.isCurrent = [this] { return m_current; };
        // Without a public id the reference says that "peer" must not yet be among the prior
        // identity's contacts.
        replacement.contact = {"peer", std::nullopt};
        return replacement;
    }

    IdentityStoreFake m_store;
    int m_completed = 0;
    bool m_current = true;
};

TEST_F(IdentityPersistenceTest, ConcurrentLoadsShareOneRead) {
    m_store.text = "stored";
    // An uncompleted gate holds the first read open, so the second load is sure to overlap it.
    // Completing it before both loads were started would leave the sharing untested.
    m_store.readGate = SharedResult<void>();
    auto persistence = m_store.persistence();
    auto first = persistence.load();
    auto second = persistence.load();
    m_store.readGate->complete();
    EXPECT_EQ(loadedText(first), "stored");
    EXPECT_EQ(loadedText(second), "stored");
    EXPECT_EQ(m_store.reads, 1);
    // Removes the gate so that the next load reads straight through.
    m_store.readGate.reset();
    EXPECT_EQ(loadedText(persistence.load()), "stored");
    EXPECT_EQ(m_store.reads, 2) << "a load after the first ended reads again";
}

TEST_F(IdentityPersistenceTest, OperationsRunInOrderAndGoOnAfterAFailure) {
    auto persistence = m_store.persistence();
    // Fails the write of "one" and lets "two" through.
    m_store.failWrites = 1;
    auto failing = persistence.save(secretOf("one"));
    auto next = persistence.save(secretOf("two"));
    // All three operations are requested before any is awaited. The load must see "two", which
    // holds only if it runs after both saves.
    auto loaded = persistence.load();
    // The failure reaches the caller of that save alone; the operations queued behind it still
    // run.
    test::expectTaskError<StateError>(test::awaitResult(failing), "Keychain write failed");
    test::runTask(test::awaitResult(next));
    EXPECT_EQ(loadedText(loaded), "two");
    EXPECT_EQ(m_store.written, (std::vector<std::string>{"one", "two"}));
}

TEST_F(IdentityPersistenceTest, AReplacementOverAChangedPriorIsRefusedWithoutWriting) {
    struct Case {
        const char* name;
        std::string prior;
        std::string replacement;
        IdentityPersistence::ContactReference contact;
        std::optional<IdentityPersistence::RecordingReference> recording;
    };
    const auto mine = base64Encode(Bytes(32, 1));
    // Each row breaks one condition on the prior identity. An empty public id requires the contact
    // to be absent, a given one requires it to be present under that key; 64 times 'a' has the
    // right length but the wrong value. In "other recording" the fingerprint "f1" agrees while the
    // stored transcript "t2" does not match "t1". Text that does not parse ends in the same
    // refusal.
    const Case cases[] = {
        {"other signing key",
         identityText(base64Encode(Bytes(32, 2)), false),
         identityText(mine, true),
         {"peer", std::nullopt},
         {}},
        {"contact already known", identityText(mine, true), identityText(mine, true), {"peer", std::nullopt}, {}},
        {"contact with another key",
         identityText(mine, true),
         identityText(mine, true),
         {"peer", std::string(64, 'a')},
         {}},
        {"contact unknown", identityText(mine, false), identityText(mine, true), {"peer", contactPublicId()}, {}},
        {"other recording",
         identityText(mine, false, "t2"),
         identityText(mine, true),
         {"peer", std::nullopt},
         IdentityPersistence::RecordingReference{"f1", "t1"}},
        {"not JSON", "{", identityText(mine, true), {"peer", std::nullopt}, {}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        m_store = IdentityStoreFake{};
        m_store.text = item.prior;
        auto persistence = m_store.persistence();
        auto replacement = replacementOf(item.replacement);
        replacement.contact = item.contact;
        replacement.recording = item.recording;
        test::expectTaskError<StateError>(test::awaitResult(persistence.replace(std::move(replacement))),
                                          "Original stored identity unavailable");
        // Shows that the prior identity is compared before the first write, so a refusal has
        // nothing to undo.
        EXPECT_TRUE(m_store.written.empty());
    }

    // The matching cases, for contrast: unknown contact, and known by its key.
    EXPECT_TRUE(IdentityPersistence::matchesOriginal(identityText(mine, false), identityText(mine, true),
                                                     {"peer", std::nullopt},
                                                     IdentityPersistence::RecordingReference{"f1", "t1"}));
    // The prior identity already has the contact, which is accepted because the SHA-256 of its
    // stored key equals the given id.
    EXPECT_TRUE(IdentityPersistence::matchesOriginal(identityText(mine, true), identityText(mine, true),
                                                     {"peer", contactPublicId()}, std::nullopt));
}

TEST_F(IdentityPersistenceTest, AConfirmedReplacementCompletes) {
    const auto mine = base64Encode(Bytes(32, 1));
    m_store.text = identityText(mine, false);
    auto persistence = m_store.persistence();
    test::runTask(test::awaitResult(persistence.replace(replacementOf(identityText(mine, true)))));
    // The stored text must be exactly the replacement, not a merge of it with the prior identity.
    EXPECT_EQ(m_store.text, identityText(mine, true));
    EXPECT_EQ(m_completed, 1);

    // The stored identity now knows "peer", so the comparison would refuse this call as well, with
    // a different message. The message expected here shows that isCurrent is consulted before that
    // refusal.
    m_current = false;
    test::expectTaskError<StateError>(test::awaitResult(persistence.replace(replacementOf(identityText(mine, true)))),
                                      "Original identity write retired");
}

TEST_F(IdentityPersistenceTest, FailuresPutThePriorIdentityBack) {
    const auto mine = base64Encode(Bytes(32, 1));
    const auto prior = identityText(mine, false);
    const auto wanted = identityText(mine, true);

    // The read-back differs: the prior identity is written back.
    m_store.text = prior;
    // The read before the write still returns the prior text; the one after it returns this
    // instead, so the replacement cannot be confirmed.
    m_store.readBackInstead = "something else";
    auto persistence = m_store.persistence();
    test::expectTaskError<StateError>(test::awaitResult(persistence.replace(replacementOf(wanted))),
                                      "Contact identity write could not be confirmed");
    // The write of the wanted text itself succeeded, so the prior text can be here again only
    // through a second write.
    EXPECT_EQ(m_store.text, prior);
    EXPECT_EQ(m_completed, 0);

    // The write fails and a restored callback is given: it runs, the call succeeds.
    m_store = IdentityStoreFake{};
    m_store.text = prior;
    // The write of the wanted text fails and uses up the count, so writing the prior identity back
    // succeeds.
    m_store.failWrites = 1;
    int restored = 0;
    auto second = m_store.persistence();
    auto replacement = replacementOf(wanted);
    // This callback takes over the report of the failure: the awaited call below must end without
    // an error.
    replacement.restored = [&] { ++restored; };
    test::runTask(test::awaitResult(second.replace(std::move(replacement))));
    EXPECT_EQ(restored, 1);
    EXPECT_EQ(m_store.text, prior);

    // Without a restored callback the write's failure passes.
    m_store.failWrites = 1;
    test::expectTaskError<StateError>(test::awaitResult(second.replace(replacementOf(wanted))),
                                      "Keychain write failed");

    // Writing the prior identity back fails too.
    m_store.failWrites = 2;
    test::expectTaskError<IdentityReplacementRecoveryFailed>(test::awaitResult(second.replace(replacementOf(wanted))),
                                                             "IdentityReplacementRecoveryFailed");
}

TEST(DeviceIdentityServiceTest, TheIdentifierIsMadeOnceAndStays) {
    test::MemoryPreferencesStore preferences;
    AppServices services;
    // The clock and random callbacks capture these by reference, so changing them below changes
    // what a later service would compute.
    std::int64_t now = 1700000000123;
    std::uint32_t random = 42;
    {
        // The inner scope ends this service before the next one is built over the same
        // preferences, as a restart would.
        DeviceIdentityService service(
            services, preferences, [&] { return now; }, [&] { return random; });
        test::runTask(service.initDeviceId());
        ASSERT_TRUE(service.deviceId().has_value());
        EXPECT_EQ(*service.deviceId(), DeviceIdentityService::hashedFallbackId("linux", now, random));
        // Computes the expected value independently of hashedFallbackId: platform, time and random
        // number joined by underscores, hashed, and cut to 12 hex characters, which is 6 bytes of
        // the hash.
        EXPECT_EQ(*service.deviceId(),
                  hexEncode(crypto::sha256(asBytes(std::string("linux_1700000000123_42")))).substr(0, 12));
    }
    const auto first = preferences.getString("device_id");
    // With both inputs changed a newly computed identifier would differ, so equality below proves
    // that the stored one was used.
    ++now;
    ++random;
    DeviceIdentityService restarted(
        services, preferences, [&] { return now; }, [&] { return random; });
    test::runTask(restarted.initDeviceId());
    EXPECT_EQ(restarted.deviceId(), first);

    // An empty stored string counts as no identifier: a new one is made and saved in its place.
    test::runTask(preferences.setString("device_id", ""));
    // Uses the default clock and random source, so the value cannot be predicted; its length, its
    // difference from the first and its saved copy are checked instead.
    DeviceIdentityService emptied(services, preferences);
    test::runTask(emptied.initDeviceId());
    ASSERT_TRUE(emptied.deviceId().has_value());
    EXPECT_EQ(emptied.deviceId()->size(), 12u);
    EXPECT_NE(emptied.deviceId(), first);
    EXPECT_EQ(preferences.getString("device_id"), emptied.deviceId());
}

}  // namespace
}  // namespace ulvox
