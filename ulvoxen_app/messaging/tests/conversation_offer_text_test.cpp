// A first text that asks for a conversation goes under the offer the
// contact consent captured: it is bound to the offer's fingerprint, its
// completion sends the offer's request once, and it travels only over a
// consented text session with that fingerprint. Once the offer is retired
// (the contact's identity changed), the text is refused a session of the
// new identity and the request no longer goes out.
#include "ulvoxen_app/transport_service/testing/pairing_test_support.h"
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

#include <QCoroTask>

#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"
#include "ulvoxen_app/transport_service/contacts/conversation_consent.h"

namespace ulvox {
namespace {

using test::kTextPeer;

// The contact consent over the pairing world: the text peer is an
// unverified contact with fingerprint "fp", reached over the mesh as "b".
class ConsentWorld final : public test::PairingWorld {
public:
    void TestBody() override {}

    void build(std::shared_ptr<test::ScriptedTextTransport> texts) {
        SetUp();
        hooks.endpointOf = [](const std::string& device) -> std::optional<std::string> {
            if (device != kTextPeer) return std::nullopt;
            return "mesh:b";
        };
        hooks.connectionMetadata = [this](const std::string&) { return metadata; };
        hooks.identityPublicId = [](const std::string&) -> std::optional<std::string> { return "fp"; };
        hooks.hasConsentedTextSession = [texts](const std::string& peer, const std::string& fingerprint) {
            return texts->hasConsentedTextSession(peer, fingerprint);
        };
        addPeer("b", kTextPeer);
        localAlias = "z";
        renew();
    }
    // Fresh requests and consent, and the contact known as "fp" again.
    void renew() {
        consent.reset();
        requests = std::make_unique<PairingRequests>(state, hooks);
        consent = std::make_unique<ConversationConsent>(state, *requests, timers, hooks);
        sent.clear();
        state.knownIdentities = ContactFingerprints();
        addContact(kTextPeer, "fp");
    }
    void retire() {
        auto known = state.knownIdentities.value();
        known.set(kTextPeer, "fp2");
        state.knownIdentities = std::move(known);
        state.raiseContactGeneration(kTextPeer);
    }

    std::shared_ptr<const void> metadata = std::make_shared<int>(0);
    std::unique_ptr<PairingRequests> requests;
    std::unique_ptr<ConversationConsent> consent;
};

class ConversationOfferTextTest : public test::PrivateTextTest {
protected:
    void SetUp() override {
        test::PrivateTextTest::SetUp();
        world.build(transport);
        // The world's consent answers for the transport's.
        class WorldOffers final : public TextConversationOffers {
        public:
            explicit WorldOffers(ConsentWorld& world) : m_world(world) {}
            std::optional<TextConversationOffer> captureConversationOffer(const std::string& peer) override {
                auto captured = m_world.consent->captureConversationOffer(peer);
                if (!captured) return std::nullopt;
                return textConversationOffer(std::move(*captured));
            }

        private:
            ConsentWorld& m_world;
        };
        prepareTexts = [this](PrivateTextCollaborators& texts) {
            texts.hooks.conversationOffers = std::make_shared<WorldOffers>(world);
        };
        start();
    }
    void TearDown() override {
        test::PrivateTextTest::TearDown();
        world.consent.reset();
        world.requests.reset();
    }

    std::optional<Message> sendAskingForConversation(const std::string& text) {
        PrivateSendOptions options;
        options.requestConversation = true;
        return send(text, std::move(options));
    }
    std::vector<std::string> sentIds() const {
        std::vector<std::string> ids;
        for (const auto& each : transport->sends) {
            ids.push_back(MessageEnvelope::fromJson(each.text).payload.get("uniqueId").asText());
        }
        return ids;
    }

    ConsentWorld world;
};

TEST_F(ConversationOfferTextTest, ATextGoesOnlyOverTheSessionOfTheOfferItWasSentUnder) {
    struct Case {
        std::string name;
        bool retired;
        std::string sessionFingerprint;
        bool goes;
    };
    const std::vector<Case> cases = {
        {"the offer's session comes up", false, "fp", true},
        {"the offer is retired and a session of the new identity comes up", true, "fp2", false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        transport->consented.clear();
        transport->sends.clear();
        world.renew();

        const auto message = sendAskingForConversation("hello " + each.name);
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(outboxRecord(message->uniqueId)->consentedFingerprint(), std::optional<std::string>("fp"));
        // The completion asked for the conversation; nothing went without its session.
        EXPECT_EQ(world.sent.size(), 1u);
        EXPECT_EQ(message->status, MessageStatus::pending);
        EXPECT_TRUE(transport->sends.empty());

        if (each.retired) world.retire();
        EXPECT_EQ(world.consent->waitingForConversationConsent(kTextPeer), !each.retired);
        transport->consented.insert(each.sessionFingerprint);
        test::runTask(service->resumePendingMessages(kTextPeer, true));
        if (each.goes) {
            ASSERT_EQ(transport->sends.size(), 1u);
            EXPECT_EQ(transport->sends[0].fingerprint, std::optional<std::string>("fp"));
            EXPECT_EQ(stored(message->uniqueId)->status, MessageStatus::sent);
        } else {
            EXPECT_TRUE(transport->sends.empty());
            EXPECT_EQ(stored(message->uniqueId)->status, MessageStatus::pending);
        }
    }
}

TEST_F(ConversationOfferTextTest, AnOfferRetiredWhileTheTextWaitsSendsNoRequest) {
    SharedResult<void> gate;
    service->storeChain().run([gate]() -> QCoro::Task<void> { co_await gate; });
    PrivateSendOptions options;
    options.requestConversation = true;
    auto sending = service->sendMessage("waiting", kTextPeer, "Peer", std::move(options));
    world.retire();
    gate.complete();
    const auto message = test::runTask(std::move(sending));
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(world.sent.empty());
    EXPECT_EQ(message->status, MessageStatus::pending);

    // Neither the old nor the new identity's session takes it now.
    transport->consented = {"fp2"};
    test::runTask(service->resumePendingMessages(kTextPeer));
    EXPECT_TRUE(transport->sends.empty());
    // A text that asks for no conversation is bound to no offer.
    const auto plain = send("plain");
    ASSERT_TRUE(plain.has_value());
    EXPECT_FALSE(outboxRecord(plain->uniqueId)->consentedFingerprint().has_value());
    EXPECT_EQ(sentIds(), std::vector<std::string>{plain->uniqueId});
}

}  // namespace
}  // namespace ulvox
