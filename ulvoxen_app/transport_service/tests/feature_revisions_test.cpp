// The three counters the feature ports compare: each event that concerns a
// contact's conversation, its verification or the contact policy raises its
// own counter and no other, so a port built on them goes stale exactly when
// what it carries changed.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "ulvoxen_app/transport_service/testing/transport_private_test_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/testing/introduction_parties.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/book/contact_book_ports.h"
#include "ulvoxen_app/contact_book/book/contact_state.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/transport_service/contacts/contact_revocation.h"
#include "ulvoxen_app/transport_service/contacts/transport_contact_introductions.h"
#include "ulvoxen_app/transport_service/core/transport_contact_host.h"
#include "ulvoxen_app/transport_service/core/transport_lifecycle_state.h"
#include "ulvoxen_app/transport_service/feature/transport_feature_model.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"

namespace ulvox::test {
namespace {

struct Counters {
    std::uint64_t conversation = 0;
    std::uint64_t verification = 0;
    std::int64_t policy = 0;
};

// The renewal session of an accepted identity change: connected, consented
// by both users, announcing the contact's new keys.
class RenewalSession final : public ContactBookSession {
public:
    RenewalSession(std::string id, PeerProfile alias, PeerProfile renewed)
        : m_id(std::move(id)), m_alias(std::move(alias)), m_renewed(std::move(renewed)) {}
    std::string contactId() const override { return m_id; }
    bool connectedAndOpen() const override { return true; }
    bool contactRecordingConfirmed() const override { return false; }
    bool canRecordContact() const override { return false; }
    bool hasMutualManualConversationConsent() const override { return true; }
    void describePeer(ContactReplacement& replacement) const override {
        replacement.aliasProfile = m_alias;
        replacement.contactProfile = m_renewed;
        replacement.secret = SecretBytes(crypto::randomBytes(32));
        replacement.generation = 1;
    }
    SecureSession* secureSession() override { return nullptr; }
    QCoro::Task<void> close(std::string) override { co_return; }

private:
    std::string m_id;
    PeerProfile m_alias;
    PeerProfile m_renewed;
};

class FeatureRevisionsTest : public PrivateEnvelopeFixture {
protected:
    void SetUp() override {
        PrivateEnvelopeFixture::SetUp();
        // The observers of the login and the contact policies.
        service->onInit();
    }

    Counters counters(const std::string& contactId) {
        const ContactState& state = service->contactState();
        return {state.conversationRevision(contactId), state.verificationRevision(contactId),
                service->lifecycle().contactPolicyRevision};
    }

    // Bob's accepted identity change, confirmed by a renewal session that
    // carries his new keys, replaces him in the contact book.
    void replaceBobsIdentity() {
        const MeshIdentity renewedKeys = MeshIdentity::create();
        PeerProfile renewed = bob.peer.profile();
        renewed.identity = renewedKeys.publicKeys();
        RenewalSession session(bobId(), bob.aliasProfile(), renewed);
        auto change = std::make_shared<ContactIdentityChange>();
        change->previousFingerprint = service->contactBook().contactIdentityFingerprint(bobId()).value_or("");
        change->newFingerprint = MeshIdentity::publicId(renewedKeys.publicKeys());
        change->session = &session;
        // The identity-change table's answer for this one change.
        auto& host = service->contactHost();
        host.ownsChange = [change](const std::string& contactId, const ContactIdentityChange& asked) {
            return contactId == change->session->contactId() && &asked == change.get();
        };
        host.changeCurrent = [change](const ContactIdentityChange& asked) { return &asked == change.get(); };
        runAdvancing(service->contactBook().replaceContactFromPairing(change, session, true, service->now(), {}));
        host.ownsChange = {};
        host.changeCurrent = {};
        ASSERT_TRUE(change->replaced);
    }

    // A completed introduction whose introduced peer is a stranger here, and
    // that peer bound as the temporary contact of the introduction, as the
    // introduction's binding leaves it.
    struct Introduced {
        test::IntroductionRun run;
        std::optional<ContactIntroductionRecord> completed;
        std::string peer;
    };
    void bindIntroduced(Introduced& introduced) {
        auto& run = introduced.run;
        run.throughReveals();
        run.relay(IntroductionRole::first, IntroductionPhase::authenticate);
        run.relay(IntroductionRole::second, IntroductionPhase::authenticate);
        run.relay(IntroductionRole::first, IntroductionPhase::activate);
        run.relay(IntroductionRole::second, IntroductionPhase::activate);
        const auto confirmation = run.parties.first.exchange.confirm(run.first);
        ASSERT_TRUE(confirmation);
        IntroductionAdvance step;
        step.next = IntroductionDecision::completed;
        step.recognition = std::make_shared<const SecretBytes>(confirmation->recognition.view());
        introduced.completed = run.first.advance(std::move(step));
        const IntroductionOpening& opening = confirmation->opening;
        introduced.peer = opening.profile().id;
        ASSERT_TRUE(service->discoveryIdentity().addTemporaryIntroduction(
            opening.discovery(), opening.profile(), confirmation->recognition.view(), introduced.completed->id(),
            opening.generation()));
        ContactState& state = service->contactState();
        auto known = state.knownIdentities.value();
        known.set(introduced.peer, opening.publicId());
        state.knownIdentities = known;
    }
};

struct EventRow {
    const char* event;
    std::function<void()> run;
    bool conversation;
    bool verification;
    bool policy;
    // Whose counters the row reads, when not Bob's; asked before the row runs.
    std::function<std::string()> contact = {};
};

TEST_F(FeatureRevisionsTest, EachEventRaisesItsOwnCounters) {
    Introduced introduced;
    ASSERT_NO_FATAL_FAILURE(bindIntroduced(introduced));
    // Rows run in this order on one device: a later row finds what the
    // earlier ones left (the verification cleared before the second
    // restriction, so that restriction's policy update applies to Bob; his
    // identity replaced before his pairing is reset).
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
        {"identity replaced after pairing", [this] { replaceBobsIdentity(); }, true, true, false},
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
        {"introduction binding retired",
         [this, &introduced] { service->contactIntroductions().retireIntroductionBinding(*introduced.completed); },
         true, false, false, [&introduced] { return introduced.peer; }},
    };
    for (const EventRow& row : rows) {
        SCOPED_TRACE(row.event);
        const std::string contactId = row.contact ? row.contact() : bobId();
        // A port built before the event on the three counters (a contact
        // that pairing reset forgot has no fingerprint to copy).
        transport::FeatureBindingItems items;
        items.contact = contactId;
        items.conversation = true;
        items.verification = true;
        items.contactPolicy = true;
        const transport::FeatureBinding::Check port = service->featureModel().bind(items).check();
        ASSERT_TRUE(port());
        const Counters before = counters(contactId);
        row.run();
        settle();
        const Counters after = counters(contactId);
        EXPECT_EQ(after.conversation > before.conversation, row.conversation);
        EXPECT_EQ(after.verification > before.verification, row.verification);
        EXPECT_EQ(after.policy > before.policy, row.policy);
        EXPECT_GE(after.conversation, before.conversation);
        EXPECT_GE(after.verification, before.verification);
        EXPECT_GE(after.policy, before.policy);
        EXPECT_EQ(port(), !(row.conversation || row.verification || row.policy)) << "the port built before";
    }
}

}  // namespace
}  // namespace ulvox::test
