/*
 * Gives tests blocking steps over the asynchronous work of several messaging devices. A device is
 * added to the bed, joined to messaging and only then started; pairing and sending begin a task
 * and advance the bed until a condition holds. The messaging and received maps are keyed by device
 * name and shared by start, restart, send and teardown.
 */
#include "ulvoxen_app/messaging/testing/bed/messaging_bed_fixture.h"

#include <QObject>

#include "ulvox_async/shared_result.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/messaging/private_ack_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_private_channel.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::test {

void MessagingBedTest::TearDown() {
    // The messaging side goes first, while the devices it was joined to still exist; restart keeps
    // the same order.
    messaging.clear();
    bed.shutdownAll();
}

void MessagingBedTest::addDevices(const std::vector<std::string>& names) {
    // The registries are set up before the devices are built; endpoint later reads them.
    giveConnectionRegistries(bed);
    bed.addDevices(names);
}

void MessagingBedTest::start(const std::string& name) {
    TestbedDevice& device = bed.device(name);
    MessagingDevice& joined = messaging[name] = joinMessaging(device, bed.timers());
    // Connected before the device starts, so that messages published during startup are recorded
    // too. A message without text is recorded as an empty string. The received list is not cleared
    // by a restart, so it spans both runs of a device.
    QObject::connect(
        &joined.messages->incomingMessages(), &PrivateMessageStream::published,
        [this, name](const Message& message) { received[name].push_back(message.message.value_or("")); });
    bed.start(device);
}

void MessagingBedTest::startAll() {
    for (TestbedDevice* device : bed.devices()) start(device->name());
}

void MessagingBedTest::restart(const std::string& name) {
    messaging.erase(name);
    bed.restart(bed.device(name));
    start(name);
}

std::string MessagingBedTest::id(const std::string& name) { return bed.device(name).identity().id(); }

transport::TransportService& MessagingBedTest::transport(const std::string& name) {
    return bed.device(name).transport();
}

std::string MessagingBedTest::endpoint(const std::string& on, const std::string& peer) {
    const auto registry = connectionRegistry(bed.device(on));
    // No registry and no known endpoint both read as an empty string, which directlyJoined counts
    // as not joined.
    return registry ? registry->getEndpointId(id(peer)).value_or("") : std::string();
}

bool MessagingBedTest::directlyJoined(const std::string& a, const std::string& b) {
    // Both directions must be on the LAN: "lan:x" on A with an empty endpoint on B is false.
    return endpoint(a, b).starts_with("lan:") && endpoint(b, a).starts_with("lan:");
}

bool MessagingBedTest::advanceUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    return bed.advanceUntil(condition, limit);
}

bool MessagingBedTest::promoted(const std::string& on, const std::string& peer) {
    const auto* record = transport(on).meshPrivacy().meshNoise(id(peer));
    // A record may exist before its session does, so both are checked before the state is read.
    return record != nullptr && record->session && record->session->state() == SessionState::connected;
}

void MessagingBedTest::pairOverTheMesh() {
    // Before pairing the two know each other only by discovery id, so the first wait uses these
    // aliases; the contact ids serve once sessions exist.
    const std::string bAlias = transport("B").publicDiscoveryId();
    const std::string aAlias = transport("A").publicDiscoveryId();
    ASSERT_TRUE(advanceUntil([&] {
        // A must list B and be able to ask it, and B must have a route back to A, before the
        // request is made.
        return transport("A").mesh().routes().peers().find(bAlias) != nullptr &&
               transport("A").canRequestPeer(bAlias) && transport("B").mesh().hasRoute(aAlias);
    })) << "A and B never heard each other";
    // The request is started but not waited for here, because B still has to see and accept it
    // while it is pending; its end is awaited last.
    auto asking = SharedResult<void>::fromTask(transport("A").requestPeer(bAlias));
    const auto shown = [&] { return transport("B").pairing().requests().connectionRequests.value(); };
    ASSERT_TRUE(advanceUntil([&] { return !shown().empty(); })) << "B shows no request";
    auto accepting = SharedResult<void>::fromTask(shown().front()->accept());
    ASSERT_TRUE(advanceUntil([&] { return accepting.isFinished(); }));
    accepting.value();
    ASSERT_TRUE(advanceUntil([&] { return promoted("A", "B") && promoted("B", "A"); }))
        << "the pairing was not promoted on both";
    ASSERT_TRUE(advanceUntil([&] { return asking.isFinished(); }));
}

Message MessagingBedTest::send(const std::string& from, const std::string& to, const std::string& text) {
    const auto sending = SharedResult<std::optional<Message>>::fromTask(
        messaging[from].messages->sendMessage(text, id(to), to, PrivateSendOptions{}));
    // Expectations are used because this function returns a value, which a fatal assertion does
    // not allow. An unfinished or refused send gives a default Message, and the result is read
    // only once the task has finished.
    EXPECT_TRUE(advanceUntil([&] { return sending.isFinished(); })) << "the send of " << text << " never ended";
    const std::optional<Message> sent = sending.isFinished() ? sending.value() : std::nullopt;
    EXPECT_TRUE(sent.has_value()) << text << " was refused";
    return sent.value_or(Message{});
}

std::optional<Message> MessagingBedTest::stored(const std::string& name, const std::string& uniqueId) {
    return bed.run(MessageRows(bed.device(name).database()).readMessageByUniqueId(uniqueId));
}

MessageStatus MessagingBedTest::statusOf(const std::string& name, const std::string& uniqueId) {
    // A message with no row reads as the status of a default Message, so a match on that status
    // does not prove that the row exists.
    return stored(name, uniqueId).value_or(Message{}).status;
}

bool MessagingBedTest::reaches(const std::string& name, const std::string& uniqueId, MessageStatus status) {
    return advanceUntil([&] { return statusOf(name, uniqueId) == status; });
}

}  // namespace ulvox::test
