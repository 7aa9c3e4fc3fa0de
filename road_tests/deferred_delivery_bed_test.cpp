// Delivery to absent contacts on the bed, over whole messaging devices with
// real deferred stores: A and B, out of radio range of each other and with
// no LAN between any devices, pair through C; the promoted mesh sessions
// hand each side a lot of the other's prekeys, which each side issued into
// its own vault and accepted from the other, so either can later seal to
// the other while no session exists.
#include "ulvoxen_app/messaging/testing/bed/deferred_delivery_bed_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_store_factories.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/service/private_messaging_binding.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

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
