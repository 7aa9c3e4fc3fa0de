// Delivery to absent contacts on the bed, over whole messaging devices with
// real deferred stores: A and B, out of radio range of each other and with
// no LAN between any devices, pair through C; the promoted mesh sessions
// hand each side a lot of the other's prekeys, which each side issued into
// its own vault and accepted from the other, so either can later seal to
// the other while no session exists.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QCoroTask>

#include "deferred_store_test_support.h"
#include "messaging_bed_fixture.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/service/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/service/deferred/deferred_store_factories.h"
#include "ulvoxen_app/service/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/service/messages/private_messaging_binding.h"
#include "ulvoxen_app/service/storage/history/feature_store.h"
#include "ulvoxen_app/service/transport/contacts/pairing_requests.h"
#include "ulvoxen_app/service/transport/contacts/peer_connection_request.h"
#include "ulvoxen_app/service/transport/contacts/transport_pairing.h"
#include "ulvoxen_app/service/transport/core/transport_deferred_delivery.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_privacy.h"
#include "ulvoxen_app/service/transport/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/service/transport/transport_subsystem_ports.h"
#include "bed_texts.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// A screen is attached on every device: pairing answers are its gestures.
class DeferredDeliveryBedTest : public MessagingBedTest {
protected:
    void SetUp() override {
        bed.seedsContacts = false;
        bed.deferredPrekeyVault = [this](TestbedDevice& device) {
            auto& vault = vaults[device.name()];
            if (!vault) vault = std::make_shared<CountingPrekeyVault>();
            return vault;
        };
        bed.extendDevice = [](TestbedDevice& device, transport::TransportDependencies& dependencies) {
            dependencies.discovery = std::make_shared<BedScreen>();
            dependencies.deferredStores =
                deferredStoreFactories(std::shared_ptr<DatabaseService>(&device.database(), [](DatabaseService*) {}));
            AppServices* services = &device.services();
            dependencies.deferredMessages = std::make_shared<MessageServiceDeferredMessages>(
                [services]() -> std::shared_ptr<PrivateMessageService> {
                    return services->contains<PrivateMessageService>() ? services->read<PrivateMessageService>()
                                                                       : nullptr;
                });
        };
        addDevices({"A", "B", "C"});
        bed.setInRange("A", "B", false);
        for (const auto& [first, second] : {std::pair{"A", "B"}, std::pair{"A", "C"}, std::pair{"B", "C"}}) {
            bed.setLanCut(first, second, true);
        }
        startAll();
    }

    std::vector<std::shared_ptr<PeerConnectionRequest>> shown(const std::string& name) {
        return transport(name).pairing().requests().connectionRequests.value();
    }
    bool promoted(const std::string& on, const std::string& peer) {
        const auto* record = transport(on).meshPrivacy().meshNoise(id(peer));
        return record != nullptr && record->session && record->session->state() == SessionState::connected;
    }
    std::string publicId(const std::string& name) {
        return MeshIdentity::publicId(bed.device(name).identity().publicKeys());
    }
    // Whether `on` holds a lot of `peer`'s prekeys it may seal to now.
    bool holdsLot(const std::string& on, const std::string& peer) {
        const auto outbox = transport(on).deferredDelivery().outbox();
        return outbox && bed.run(outbox->hasFileLot(publicId(peer)));
    }
    // What the device's deferred delivery holds, for a failure's message.
    std::string stores(const std::string& name) {
        auto& delivery = transport(name).deferredDelivery();
        const std::string peer = name == "A" ? "B" : "A";
        const auto* record = transport(name).meshPrivacy().meshNoise(id(peer));
        return name + ": inbox " + std::to_string(delivery.inbox() != nullptr) + ", outbox " +
               std::to_string(delivery.outbox() != nullptr) + ", negotiated " +
               std::to_string(record != nullptr && record->session && record->session->deferredPrekeysNegotiated()) +
               ", vault stores " + std::to_string(vaults[name] ? vaults[name]->stores : -1);
    }
    // A finds B through C and asks for it; B's user accepts; both promote.
    void pair() {
        const std::string bAlias = transport("B").publicDiscoveryId();
        const std::string aAlias = transport("A").publicDiscoveryId();
        ASSERT_TRUE(advanceUntil([&] {
            return transport("A").mesh().routes().peers().find(bAlias) != nullptr &&
                   transport("A").canRequestPeer(bAlias) && transport("B").mesh().hasRoute(aAlias);
        })) << "A and B never heard each other through C";
        auto asking = SharedResult<void>::fromTask(transport("A").requestPeer(bAlias));
        ASSERT_TRUE(advanceUntil([&] { return !shown("B").empty(); })) << "B shows no request";
        auto accepting = SharedResult<void>::fromTask(shown("B").front()->accept());
        ASSERT_TRUE(advanceUntil([&] { return accepting.isFinished(); }));
        accepting.value();
        ASSERT_TRUE(advanceUntil([&] { return promoted("A", "B") && promoted("B", "A"); }))
            << "the pairing was not promoted on both";
        ASSERT_TRUE(advanceUntil([&] { return asking.isFinished(); }));
    }

    // Pairs A and B and waits until each holds a lot of the other's prekeys.
    void pairWithLots() {
        ASSERT_NO_FATAL_FAILURE(pair());
        ASSERT_TRUE(advanceUntil([&] { return holdsLot("A", "B") && holdsLot("B", "A"); }))
            << stores("A") << "; " << stores("B");
    }
    // B leaves radio range: A stops hearing B through C, while A's session
    // with B stays open, for nothing tells A that B went away.
    void bLeaves() {
        bed.setInRange("B", "C", false);
        ASSERT_TRUE(advanceUntil([&] { return !transport("A").meshPrivate().isSecureReady(id("B")); },
                                 std::chrono::minutes(5)))
            << "A still reaches B";
        ASSERT_TRUE(promoted("A", "B")) << "A's session with B closed";
    }

    // The feature record `key` of `nameSpace` on `name`, as JSON.
    std::optional<Value> featureRecord(const std::string& name, const std::string& nameSpace, const std::string& key) {
        const auto text = bed.run(FeatureStore(bed.device(name).database()).read(nameSpace, key));
        if (!text) return std::nullopt;
        return parseJson(*text);
    }
    // The sealed bytes A reserved for its text `uniqueId`; empty when none.
    Bytes reservedOnA(const std::string& uniqueId) {
        const auto record =
            featureRecord("A", DeferredTextOutbox::kNamespacePrefix + id("A"), "text:" + uniqueId);
        const Value* bytes = record && record->map() ? record->map()->find("bytes") : nullptr;
        return bytes != nullptr && bytes->text() != nullptr ? base64Decode(*bytes->text()) : Bytes{};
    }
    // B's consumption proofs: message unique id to the digest it covers.
    std::map<std::string, std::string> proofsOnB() {
        std::map<std::string, std::string> proofs;
        const auto records = bed.run(
            FeatureStore(bed.device("B").database()).list(DeferredPrekeyInbox::kProofsPrefix + id("B")));
        for (const FeatureRecord& record : records) {
            const Value proof = parseJson(record.data);
            const ValueMap& fields = *proof.map();
            proofs[*fields.get("uid").text()] = *fields.get("digest").text();
        }
        return proofs;
    }
    // The unique ids of the messages stored on `name` with the text.
    std::vector<std::string> storedWithText(const std::string& name, const std::string& text) {
        return bed.run(bed.device(name).database().run([text](SqlDatabase& db) {
            auto statement = db.prepare("SELECT uniqueId FROM messages WHERE message = ?1 ORDER BY id");
            statement.bindAll(text);
            std::vector<std::string> ids;
            while (statement.step()) ids.push_back(statement.text(0));
            return ids;
        }));
    }

    std::map<std::string, std::shared_ptr<CountingPrekeyVault>> vaults;
};

TEST_F(DeferredDeliveryBedTest, APromotedSessionHandsEachSideALotOfTheOthersPrekeys) {
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_TRUE(advanceUntil([&] { return holdsLot("A", "B") && holdsLot("B", "A"); }))
        << "A holds B's lot: " << holdsLot("A", "B") << ", B holds A's lot: " << holdsLot("B", "A") << "; "
        << stores("A") << "; " << stores("B");
    // Each side issued at least one lot of nine prekeys into its own vault.
    EXPECT_GE(vaults["A"]->slots.size(), 9u);
    EXPECT_GE(vaults["B"]->slots.size(), 9u);
    // C took part in no pairing and holds no lot.
    EXPECT_FALSE(holdsLot("C", "A"));
    EXPECT_FALSE(holdsLot("C", "B"));
}

}  // namespace
}  // namespace ulvox::test

namespace ulvox::test {
namespace {

// A's texts to B while B is away go sealed to B's prekeys, which C carries
// without being able to open them; when B comes back each text is stored
// once with the proof of its prekey, that proof covers the very bytes A
// sealed, and A sees its texts delivered.
TEST_F(DeferredDeliveryBedTest, TextsToAnAbsentContactArriveOnceWithTheProofOfWhatWasSealed) {
    ASSERT_NO_FATAL_FAILURE(pairWithLots());
    ASSERT_NO_FATAL_FAILURE(bLeaves());

    const std::vector<std::string> texts{"first while away", "second while away", "third while away"};
    std::vector<std::string> ids;
    for (const std::string& text : texts) ids.push_back(send("A", "B", text).uniqueId);
    for (const std::string& uniqueId : ids) {
        EXPECT_FALSE(reservedOnA(uniqueId).empty()) << uniqueId << " was not sealed to B's prekeys";
    }

    bed.setInRange("B", "C", true);
    for (const std::string& uniqueId : ids) {
        ASSERT_TRUE(advanceUntil(
            [&] {
                const MessageStatus status = statusOf("A", uniqueId);
                return status == MessageStatus::delivered || status == MessageStatus::read;
            },
            std::chrono::minutes(3)))
            << uniqueId << " ends as " << static_cast<int>(statusOf("A", uniqueId));
    }
    // A little longer: a repeated delivery would show now.
    bed.advance(std::chrono::seconds(30));

    const auto proofs = proofsOnB();
    EXPECT_EQ(proofs.size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        EXPECT_EQ(storedWithText("B", texts[i]), std::vector<std::string>{ids[i]}) << "stored once under A's id";
        ASSERT_TRUE(proofs.contains(ids[i]));
        EXPECT_EQ(proofs.at(ids[i]), hexEncode(crypto::sha256(reservedOnA(ids[i]))))
            << "the proof covers the bytes A sealed";
    }
    EXPECT_EQ(std::count(received["B"].begin(), received["B"].end(), texts[0]), 1);
    EXPECT_TRUE(received["C"].empty()) << "C opened what it carried";
    EXPECT_TRUE(storedWithText("C", texts[0]).empty());
}

// A text that B never receives expires a day after it was sealed; the
// user's resend is a new message with a new id, and the expired one stays.
TEST_F(DeferredDeliveryBedTest, ATextNeverDeliveredExpiresAfterADayAndItsResendIsANewMessage) {
    ASSERT_NO_FATAL_FAILURE(pairWithLots());
    ASSERT_NO_FATAL_FAILURE(bLeaves());
    const std::string text = "never delivered";
    const Message sent = send("A", "B", text);
    ASSERT_FALSE(reservedOnA(sent.uniqueId).empty());
    EXPECT_FALSE(bed.run(transport("A").isDeferredTextExpired(sent.uniqueId)));

    // B never comes back, and C is switched off: A lives through the day alone.
    for (const std::string name : {"B", "C"}) {
        messaging.erase(name);
        bed.shutdown(bed.device(name));
    }
    bed.advance(std::chrono::hours(24) + std::chrono::minutes(1), std::chrono::minutes(10));
    EXPECT_TRUE(bed.run(transport("A").isDeferredTextExpired(sent.uniqueId)));
    const std::optional<Message> expired = stored("A", sent.uniqueId);
    ASSERT_TRUE(expired.has_value());

    PrivateRetryOptions retry;
    retry.resendExpired = true;
    retry.userInitiated = true;
    auto resending = SharedResult<void>::fromTask(messaging["A"].messages->retryMessage(*expired, retry));
    ASSERT_TRUE(advanceUntil([&] { return resending.isFinished(); }));
    resending.value();

    const std::vector<std::string> ids = storedWithText("A", text);
    ASSERT_EQ(ids.size(), 2u) << "the resend is a second message";
    EXPECT_EQ(ids.front(), sent.uniqueId);
    EXPECT_NE(ids.back(), sent.uniqueId);
    EXPECT_EQ(statusOf("A", sent.uniqueId), expired->status) << "the expired message stays as it was";
    EXPECT_TRUE(bed.run(transport("A").isDeferredTextExpired(sent.uniqueId)));
    EXPECT_FALSE(bed.run(transport("A").isDeferredTextExpired(ids.back())));
}

}  // namespace
}  // namespace ulvox::test
