// What the two devices of a profile move keep in the key store across a
// stop: the receiver's endpoint with the offer (and the binding), the
// source's proof; entries that do not read back or do not decode are refused.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/expect_error.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/app/profile_migration_kept_transfer.h"
#include "ulvoxen_app/storage/testing/fake_secure_key_store.h"

namespace ulvox {
namespace {

using Kept = ProfileMigrationKeptTransfer;

// Writes the saved state of a profile move to a fake key store, reads it back, and tampers with
// single entries to see what is refused. The helper under test shares the store with the fixture,
// so tests can look into its entries or damage them directly. A missing endpoint or offer counts
// as nothing kept, while damaged or contradictory entries raise an error. Writes are checked as
// well, by a store that alters the text it is given.
class ProfileMigrationKeptTransferTest : public test::AsyncTest {
protected:
    // Built anew on each call from the fixture's two identities and fixed bytes. The tests compare
    // a stored binding with a fresh one, so equal inputs must give equal bindings.
    ProfileMigrationBinding binding() const {
        return ProfileMigrationBinding::create(
            Bytes(18, 0x61), ProfileMigrationBinding::fingerprint(account.publicKeys()),
            ProfileMigrationBinding::fingerprint(endpoint.publicKeys()), Bytes(32, 0x07), 2);
    }

    // Declared before the helper that receives it, because members are initialised in the order of
    // their declaration.
    std::shared_ptr<test::FakeSecureKeyStore> secrets = std::make_shared<test::FakeSecureKeyStore>();
    Kept kept{secrets};
    MeshIdentity endpoint = MeshIdentity::create();
    MeshIdentity account = MeshIdentity::create();
};

TEST_F(ProfileMigrationKeptTransferTest, TheReceiversEndpointOfferAndBindingReadBackAndGoTogether) {
    EXPECT_FALSE(run(kept.receiving()).has_value());
    // Uses the transfer id and account fingerprint of the binding kept later. The two must agree,
    // or reading them together is refused.
    const auto offer = ProfileMigrationOffer::create(binding().transferId(), binding().accountFingerprint());
    // At the seal: the endpoint and the offer.
    run(kept.keepSealed(endpoint, offer));
    auto sealed = run(kept.receiving());
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->offer, offer);
    // An offer without a binding is a valid state, the one between the seal and the binding, and
    // not a damaged one.
    EXPECT_FALSE(sealed->binding.has_value());
    EXPECT_EQ(sealed->endpoint->publicKeys(), endpoint.publicKeys());
    // At the binding: the binding too.
    run(kept.keepReceiving(endpoint, binding()));
    const auto read = run(kept.receiving());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->offer, offer);
    EXPECT_EQ(read->binding, binding());
    EXPECT_EQ(read->endpoint->publicKeys(), endpoint.publicKeys());
    EXPECT_EQ(read->endpoint->id(), endpoint.id());
    run(kept.forgetReceiving());
    // Looking at the store itself shows that the endpoint, offer and binding are all removed. The
    // read below would give nothing even if just one of the first two were gone.
    EXPECT_TRUE(secrets->entries.empty());
    EXPECT_FALSE(run(kept.receiving()).has_value());
    // Forgetting what is gone is no error.
    run(kept.forgetReceiving());
}

TEST_F(ProfileMigrationKeptTransferTest, TheSourcesProofReadsBackUntilForgotten) {
    EXPECT_FALSE(run(kept.proof()).has_value());
    const auto proof = ProfileMigrationActivation::sign(binding(), account);
    run(kept.keepProof(proof));
    const auto read = run(kept.proof());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->encode(), proof.encode());
    // The proof was signed with the account's identity, so it is verified with the account's
    // public keys and not with the endpoint's.
    EXPECT_TRUE(read->verifies(binding(), account.publicKeys()));
    run(kept.forgetProof());
    EXPECT_FALSE(run(kept.proof()).has_value());
}

TEST_F(ProfileMigrationKeptTransferTest, WhatCannotBeReadIsRefusedOrIgnored) {
    struct Case {
        std::string name;
        std::function<void(test::FakeSecureKeyStore&)> arrange;
        // Empty: the receiver keeps nothing usable.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"no endpoint (a stop between the writes)",
         [](test::FakeSecureKeyStore& store) { store.entries.erase(Kept::kEndpointEntry); }, ""},
        {"no offer", [](test::FakeSecureKeyStore& store) { store.entries.erase(Kept::kOfferEntry); }, ""},
        {"a binding of another offer",
         [](test::FakeSecureKeyStore& store) {
             // This offer decodes well but carries the id made of 0x62, while the binding has
             // 0x61. The refusal therefore comes from comparing the two entries, not from
             // decoding.
             store.entries[Kept::kOfferEntry] =
                 toString(ProfileMigrationOffer::create(Bytes(18, 0x62), Bytes(32, 0x63)).encode());
         },
         Kept::kUnreadable},
        {"a damaged binding",
         [](test::FakeSecureKeyStore& store) { store.entries[Kept::kBindingEntry] = "\x83\x01\x02\x03"; },
         Kept::kUnreadable},
        {"a damaged endpoint",
         [](test::FakeSecureKeyStore& store) { store.entries[Kept::kEndpointEntry] = "not an identity"; },
         Kept::kUnreadable},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // Every case starts from a complete, freshly written set, so the single entry it removes
        // or alters is the only cause of the result.
        secrets->entries.clear();
        run(kept.keepReceiving(endpoint, binding()));
        item.arrange(*secrets);
        if (item.error.empty()) {
            EXPECT_FALSE(run(kept.receiving()).has_value());
        } else {
            test::expectTaskError<StateError>(kept.receiving(), item.error);
        }
    }
    secrets->entries[Kept::kProofEntry] = "\x01";
    test::expectTaskError<StateError>(kept.proof(), Kept::kUnreadable);

    // A key store that changes what it stores: nothing is taken as kept.
    secrets->entries.clear();
    // Each stored text gains a trailing space, so it no longer equals what was written. Keeping
    // must notice this and fail at once, instead of leaving the loss to be found after a restart.
    secrets->onWrite = [](const std::string& text) { return text + " "; };
    test::expectTaskError<StateError>(kept.keepReceiving(endpoint, binding()), Kept::kNotKept);
    test::expectTaskError<StateError>(kept.keepProof(ProfileMigrationActivation::sign(binding(), account)),
                                      Kept::kNotKept);
}

}  // namespace
}  // namespace ulvox
