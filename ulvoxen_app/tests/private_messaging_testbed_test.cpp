// Private texts between two whole devices of the bed, each with its real
// acknowledgement and message services joined to its transport as the
// service graph joins them: a text sent on A is stored by B, and B's
// delivered receipt, sent through B's receipt outbox, marks A's message
// delivered.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "ulvoxen_app/app/app_services.h"
#include "ulvoxen_app/repository/local_profile_source.h"
#include "ulvoxen_app/repository/message_repository.h"
#include "ulvoxen_app/service/messages/legacy/webcrypto_encryption_service.h"
#include "ulvoxen_app/service/messages/private_ack_service.h"
#include "ulvoxen_app/service/messages/private_message_service.h"
#include "ulvoxen_app/service/messages/private_messaging_binding.h"
#include "ulvoxen_app/service/storage/history/database_service.h"
#include "ulvoxen_app/service/storage/history/message_rows.h"
#include "ulvoxen_app/service/transport/transport_service.h"
#include "ulvoxen_app/transport/testbed/transport_testbed.h"
#include "unused_attachment_store.h"

namespace ulvox {
namespace {

using namespace std::chrono_literals;

// Builds two complete devices on a simulated transport, adds real messaging to each and follows
// one text from sending to its delivered receipt. The fixture's attach fills a device's service
// graph, builds the acknowledgement service and then the message service on top of it, and keeps
// both for the test. Both devices must be attached before they are started. From then on progress
// comes from advancing the bed until a condition holds. The outcome is read from each device's own
// database as well as from B's stream of incoming messages.
class DeviceProfile final : public LocalProfileSource {
public:
    DeviceProfile(std::string id, std::string name) : m_id(std::move(id)), m_name(std::move(name)) {}
    std::string localDeviceId() const override { return m_id; }
    std::string localNickname() const override { return m_name; }

private:
    std::string m_id;
    std::string m_name;
};

class BedAttachments final : public test::UnusedAttachmentStore {};

class PrivateMessagingTestbedTest : public ::testing::Test {
protected:
    struct Messaging {
        std::shared_ptr<PrivateAckService> acks;
        std::shared_ptr<PrivateMessageService> messages;
    };

    // The fixture's own shares are dropped before the devices shut down, so this map does not keep
    // a messaging service alive past its device.
    void TearDown() override {
        messaging.clear();
        bed.shutdownAll();
    }

    // Joins the device's messaging to its transport; the bed's graph owns
    // and closes it with the device.
    Messaging& attach(TestbedDevice& device) {
        AppServices& services = device.services();
        // The history stays the bed's: the graph only borrows it.
        const std::shared_ptr<DatabaseService> database(&device.database(), [](DatabaseService*) {});
        services.registerService<DatabaseService>(database);
        services.registerService<LocalProfileSource>(
            std::make_shared<DeviceProfile>(device.identity().id(), device.name()));
        services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        services.registerService<AttachmentStore>(std::make_shared<BedAttachments>());
        services.registerService(std::make_shared<MessageRepository>(services));
        const auto transport = services.read<transport::TransportService>();
        // The clock is handed to the messaging services, so a strong pointer in it would let them
        // keep the transport alive. While the transport lives, its now() gives the time, which
        // keeps messaging on the same clock as the transport. Once it is gone, the system clock is
        // used.
        const std::weak_ptr<transport::TransportService> weakTransport = transport;
        const ProtocolClockFunction wallClock = [weakTransport] {
            const auto current = weakTransport.lock();
            return current ? current->now() : ProtocolClock::systemWallClock();
        };
        auto acks =
            std::make_shared<PrivateAckService>(services, bed.timers(), transportAckEntries(transport), wallClock);
        // Registered under the interface and again under its own type, so that a lookup by either
        // finds the same object. The message service below is registered in the same way.
        services.registerService<AckService>(acks);
        services.registerService(acks);
        // Takes the acknowledgement service as an argument, so that one has to be built first.
        auto messages =
            buildPrivateMessageService(services, bed.timers(), transport, acks, database, wallClock, nullptr);
        services.registerService<MessageService>(messages);
        services.registerService(messages);
        // Entries are keyed by device name. A std::map keeps its references valid when others are
        // added, so the reference returned for A still holds after B is attached.
        return messaging[device.name()] = Messaging{acks, messages};
    }

    bool advanceUntil(const std::function<bool()>& condition) { return bed.advanceUntil(condition); }

    // Reads the row afresh from the given device's history on every call, and gives nothing when
    // that device has no message with this id.
    std::optional<Message> stored(TestbedDevice& device, const std::string& uniqueId) {
        return bed.run(MessageRows(device.database()).readMessageByUniqueId(uniqueId));
    }

    TransportTestbed bed;
    std::map<std::string, Messaging> messaging;
};

TEST_F(PrivateMessagingTestbedTest, ATextSentOnAIsStoredByBAndEndsDeliveredByBsReceipt) {
    bed.addDevices({"A", "B"});
    TestbedDevice& a = bed.device("A");
    TestbedDevice& b = bed.device("B");
    Messaging& atA = attach(a);
    attach(b);
    std::vector<std::string> incomingAtB;
    // Connected before either device starts, so no published message can be missed. A message
    // without text would be recorded as an empty string and fail the comparison below.
    QObject::connect(&messaging["B"].messages->incomingMessages(), &PrivateMessageStream::published,
                     [&](const Message& message) { incomingAtB.push_back(message.message.value_or("")); });
    bed.start(a);
    bed.start(b);
    const std::string bId = b.identity().id();
    // The text takes whichever private road the transport picks between
    // two devices in range: a direct session or the sealed mesh.
    ASSERT_TRUE(advanceUntil([&] {
        // A direct session is asked for from A's side alone, while the sealed road must be open in
        // both directions.
        return a.transport().isSecureReady(bId) ||
               (a.transport().canQueueSealed(bId) && b.transport().canQueueSealed(a.identity().id()));
    })) << "A and B never found a private road";

    // The send is started here and polled below, because it may need the bed to advance before it
    // can finish.
    const auto sending = SharedResult<std::optional<Message>>::fromTask(
        atA.messages->sendMessage("hello over loopback", bId, "B", PrivateSendOptions{}));
    ASSERT_TRUE(advanceUntil([&] { return sending.isFinished(); }));
    const std::optional<Message> sent = sending.value();
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->toDeviceId, bId);

    ASSERT_TRUE(advanceUntil([&] { return !incomingAtB.empty(); })) << "B never stored the text";
    EXPECT_EQ(incomingAtB, std::vector<std::string>{"hello over loopback"});
    // The id that A's send returned also finds the row at B, so both histories name the message
    // alike.
    const auto atB = stored(b, sent->uniqueId);
    ASSERT_TRUE(atB.has_value());
    EXPECT_FALSE(atB->sent);
    EXPECT_EQ(atB->fromDeviceId, a.identity().id());

    // A's row is read again on every round, since the change comes from B's receipt and not from
    // the send itself.
    EXPECT_TRUE(advanceUntil([&] {
        const auto mine = stored(a, sent->uniqueId);
        return mine && mine->status == MessageStatus::delivered;
    })) << "A's message never ended delivered: "
        << messageStatusName(stored(a, sent->uniqueId).value_or(Message{}).status);
}

}  // namespace
}  // namespace ulvox
