// The three counters the feature ports compare: each event that concerns a
// contact's conversation, its verification or the contact policy raises its
// own counter and no other, so a port goes stale exactly when what it
// carries changed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/testing/pairing_test_support.h"
#include "ulvoxen_app/testing/transport_private_test_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"

namespace ulvox::test {
namespace {

struct Counters {
    std::uint64_t conversation = 0;
    std::uint64_t verification = 0;
    std::int64_t policy = 0;
};

class FeatureRevisionsTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        // The observers of the login and the contact policies.
        service->onInit();
    }

    Counters counters() {
        const ContactState& state = service->contactState();
        return {state.conversationRevision(bobId()), state.verificationRevision(bobId()),
                service->lifecycle().contactPolicyRevision};
    }
};

struct EventRow {
    const char* event;
    std::function<void()> run;
    bool conversation;
    bool verification;
    bool policy;
};

TEST_F(FeatureRevisionsTest, EachEventRaisesItsOwnCounters) {
    // Rows run in this order on one device: a later row finds what the
    // earlier ones left (the verification cleared before the second
    // restriction, so that restriction's policy update applies to Bob).
    const std::vector<EventRow> rows = {
        {"recognition refused",
         [this] { runAdvancing(service->setRecognition(bobId(), false)); }, true, false,
         false},
        {"recognition allowed again",
         [this] { runAdvancing(service->setRecognition(bobId(), true)); }, true, false,
         false},
        {"recognition allowed while allowed",
         [this] { runAdvancing(service->setRecognition(bobId(), true)); }, false, false,
         false},
        {"community rules withdrawn", [this] { community->termsAccepted = false; }, false,
         false, true},
        {"community rules accepted", [this] { community->termsAccepted = true; }, false, false,
         true},
        {"contacts restricted, Bob added in person",
         [this] { runAdvancing(awaitResult(access->setRestricted(true))); }, false, false,
         true},
        {"contacts unrestricted",
         [this] { runAdvancing(awaitResult(access->setRestricted(false))); }, false, false,
         true},
        {"verification cleared",
         [this] { runAdvancing(service->clearVerification(bobId())); }, false, true,
         false},
        {"contacts restricted, Bob no longer authorized",
         [this] { runAdvancing(awaitResult(access->setRestricted(true))); }, true, false,
         true},
        {"contacts unrestricted again",
         [this] { runAdvancing(awaitResult(access->setRestricted(false))); }, false, false,
         true},
        {"Bob blocked", [this] { runAdvancing(awaitResult(blacklist->add(bobId()))); },
         false, false, false},
        {"Bob unblocked",
         [this] { runAdvancing(awaitResult(blacklist->remove(bobId()))); }, false, false,
         false},
        {"pairing reset", [this] { runAdvancing(service->resetPairing(bobId())); }, true,
         false, false},
        {"conversation declined on Bob's own session",
         [this] {
             auto request = std::make_shared<FakePairingSession>();
             request->authenticated = bobId();
             request->hello = pairingProfile(bobId());
             request->isConnected = true;
             runAdvancing(service->pairing().revocation().declineConversation(request));
         },
         true, false, false},
    };
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.event);
        const Counters before = counters();
        row.run();
        settle();
        const Counters after = counters();
        EXPECT_EQ(after.conversation > before.conversation, row.conversation);
        EXPECT_EQ(after.verification > before.verification, row.verification);
        EXPECT_EQ(after.policy > before.policy, row.policy);
        EXPECT_GE(after.conversation, before.conversation);
        EXPECT_GE(after.verification, before.verification);
        EXPECT_GE(after.policy, before.policy);
    }
}

}  // namespace
}  // namespace ulvox::test
