// A file to an absent contact on the bed of deferred delivery, whose devices
// also keep attachments as the application does. A sends B a document while
// B is out of range: its offer is sealed to one of B's prekeys together
// with a transfer key, and the file waits. When B is back in range of C, A
// reaches B through C and sends the parts sealed with that transfer key;
// C relays all of it without being able to open any, B stores the file
// once with the very bytes A sent, and A sees it delivered.
#include "ulvoxen_app/messaging/testing/bed/deferred_delivery_bed_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "test_support/temporary_folder.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/mesh/mesh_routes.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/messaging/deferred/deferred_file_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_prekey_inbox.h"
#include "ulvoxen_app/messaging/deferred/deferred_records.h"
#include "ulvoxen_app/messaging/deferred/deferred_store_factories.h"
#include "ulvoxen_app/messaging/deferred/deferred_text_outbox.h"
#include "ulvoxen_app/messaging/files/portable_file_admission.h"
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
#include "ulvoxen_app/messaging/testing/bed/messaging_devices.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/core/transport_subsystem_ports.h"
#include "ulvoxen_app/transport_service/testing/bed/bed_texts.h"
#include "ulvoxen_app/messaging/testing/deferred_store_test_support.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"

namespace ulvox::test {
namespace {

using namespace std::chrono_literals;

// From now on every device the bed builds keeps a people list as the
// devices screen does (its controller, never started), so its transport's
// peer refresh goes on to routed contacts and registers each one whose
// mesh route it has under its "mesh:" endpoint, and drops it again once
// the route is gone. What `extendDevice` held before runs first.
void givePeopleLists(TransportTestbed& bed) {
    bed.extendDevice = [before = std::move(bed.extendDevice), &bed](TestbedDevice& device,
                                                                    transport::TransportDependencies& dependencies) {
        if (before) before(device, dependencies);
        // Outside the graph, so that nothing starts it: the refresh only
        // reads and writes its rows.
        auto devices = std::make_shared<DevicesController>(device.services(), bed.timers());
        dependencies.devices = [devices] { return devices; };
    };
}

constexpr std::int64_t kDocumentBytes = 200 * 1024;
constexpr std::int64_t kChunkBytes = 6144;
// The widest range the attachment store reads at once.
constexpr std::int64_t kReadBytes = 16384;

class DeferredFileBedTest : public DeferredDeliveryBedTest {
protected:
    void extendBed() override {
        giveFileRoads(bed);
        givePeopleLists(bed);
    }

    // A document of pseudo-random bytes in the test's folder.
    std::shared_ptr<const AttachmentSource> document(const std::string& name, std::int64_t size) {
        const std::string path = sources.file(name);
        std::mt19937_64 random(static_cast<std::uint64_t>(size));
        contents.resize(static_cast<std::size_t>(size));
        for (std::size_t at = 0; at < contents.size(); at += 8) {
            const std::uint64_t word = random();
            for (std::size_t byte = 0; byte < 8 && at + byte < contents.size(); ++byte) {
                contents[at + byte] = static_cast<std::uint8_t>(word >> (8 * byte));
            }
        }
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
        out.close();
        return std::make_shared<NamedPathFile>(path, name);
    }

    Message admitted(const std::string& from, const std::string& to, std::shared_ptr<const AttachmentSource> file) {
        PortableFileOptions options;
        options.waitForTransmission = false;
        const auto sending = SharedResult<Message>::fromTask(
            messaging[from].messages->sendPortableFile(std::move(file), id(to), to, std::move(options)));
        EXPECT_TRUE(advanceUntil([&] { return sending.isFinished(); })) << "the admission never ended";
        EXPECT_TRUE(sending.isFinished() && !sending.isFailed()) << "the admission failed";
        return sending.isFinished() && !sending.isFailed() ? sending.value() : Message{};
    }

    // The "state" of A's deferred reservation of the file; empty when none.
    std::string reservationOnA(const std::string& uniqueId) {
        const auto record = featureRecord("A", DeferredTextOutbox::kNamespacePrefix + id("A"), "media:" + uniqueId);
        const Value* state = record && record->map() ? record->map()->find("state") : nullptr;
        return state != nullptr && state->text() != nullptr ? *state->text() : std::string();
    }

    // The deferred incoming files `name` recorded for the message.
    std::vector<DeferredIncomingFile> deferredFilesOn(const std::string& name, const std::string& uniqueId) {
        const auto inbox = std::dynamic_pointer_cast<DeferredFileInbox>(transport(name).deferredDelivery().fileInbox());
        EXPECT_TRUE(inbox) << name << " has no deferred file inbox";
        if (!inbox) return {};
        std::vector<DeferredIncomingFile> files = bed.run(inbox->files());
        std::erase_if(files, [&uniqueId](const DeferredIncomingFile& file) { return file.uid != uniqueId; });
        return files;
    }

    // SHA-256 of a file as the device's attachment store reads it back,
    // range by range.
    std::string digestAt(const std::string& name, const std::string& path, std::int64_t size) {
        const auto store = bed.device(name).services().read<AttachmentStore>();
        return bed.run(digestOfStored(store, path, size), 60s);
    }
    static QCoro::Task<std::string> digestOfStored(std::shared_ptr<AttachmentStore> store, std::string path,
                                                   std::int64_t size) {
        auto opening = store->openReader(path);
        const std::shared_ptr<AttachmentReader> reader = co_await std::move(opening);
        crypto::Sha256Stream digest;
        for (std::int64_t offset = 0; offset < size; offset += kReadBytes) {
            auto reading = reader->read(offset, std::min(size, offset + kReadBytes));
            const Bytes bytes = co_await std::move(reading);
            digest.update(bytes);
        }
        auto closing = reader->close();
        co_await std::move(closing);
        co_return hexEncode(digest.finish());
    }

    // Whether any packet that went over the air carries a piece of the
    // document as it is or in the base64 of its chunks.
    bool plainOnAir() {
        std::vector<Bytes> pieces;
        for (std::int64_t offset = 0; offset < kDocumentBytes; offset += kChunkBytes) {
            const auto start = contents.begin() + offset;
            const Bytes raw(start, start + 24);
            const std::string text = base64Encode(raw);
            pieces.push_back(raw);
            pieces.emplace_back(text.begin(), text.end());
        }
        for (const MemoryBleAir::Packet& packet : bed.air().trace()) {
            for (const Bytes& piece : pieces) {
                if (std::search(packet.value.begin(), packet.value.end(), piece.begin(), piece.end()) !=
                    packet.value.end()) {
                    return true;
                }
            }
        }
        return false;
    }

    TemporaryFolder sources;
    Bytes contents;
};

TEST_F(DeferredFileBedTest, ADocumentToAnAbsentContactIsSealedCarriedByCAndCompletesWhenBReturns) {
    ASSERT_NO_FATAL_FAILURE(pairWithLots());
    // A reaches B through C under B's mesh endpoint until B walks away.
    ASSERT_TRUE(advanceUntil([&] { return transport("A").meshPrivate().isSecureReady(id("B")); }))
        << "A never registered B's mesh endpoint; it has '" << endpoint("A", "B") << "'";
    ASSERT_NO_FATAL_FAILURE(bLeaves());
    bed.air().setTracing(true);

    const Message sent = admitted("A", "B", document("report.pdf", kDocumentBytes));
    ASSERT_FALSE(sent.uniqueId.empty());
    const std::string uniqueId = sent.uniqueId;

    // The offer is sealed to B's prekeys and the file waits for B.
    ASSERT_TRUE(advanceUntil([&] { return reservationOnA(uniqueId) == "active"; }, 2min))
        << "A did not seal the offer to B's prekeys; reservation '" << reservationOnA(uniqueId) << "'";
    bed.advance(30s, 500ms);
    EXPECT_EQ(statusOf("A", uniqueId), MessageStatus::pending);
    EXPECT_FALSE(stored("B", uniqueId).has_value());
    const std::int64_t relayedBefore = transport("C").mesh().relayStatistics().relayed;

    // Back in range of C, B is reached again and the file's parts go out,
    // sealed with the transfer key of the offer.
    bed.setInRange("B", "C", true);
    ASSERT_TRUE(advanceUntil(
        [&] {
            const auto atB = stored("B", uniqueId);
            return atB && atB->filePath && statusOf("A", uniqueId) == MessageStatus::delivered;
        },
        5min))
        << "the document never landed: A has it " << messageStatusName(statusOf("A", uniqueId)) << ", B has "
        << (stored("B", uniqueId) ? std::string(messageStatusName(statusOf("B", uniqueId))) : std::string("nothing"))
        << ", A's reservation '" << reservationOnA(uniqueId) << "'";
    // A little longer: a repeated delivery would show now.
    bed.advance(30s, 500ms);

    // B holds the very bytes A sent, received through its deferred inbox.
    const auto atB = stored("B", uniqueId);
    EXPECT_EQ(atB->fileSize, kDocumentBytes);
    EXPECT_EQ(digestAt("B", *atB->filePath, kDocumentBytes), hexEncode(crypto::sha256(contents)));
    EXPECT_TRUE(atB->isDelivered);
    const auto onB = deferredFilesOn("B", uniqueId);
    ASSERT_EQ(onB.size(), 1u) << "B received the document outside its deferred inbox, or twice";
    EXPECT_EQ(onB.front().state, IncomingFileState::finished);
    EXPECT_EQ(onB.front().peer, publicId("A"));
    EXPECT_EQ(onB.front().hash, hexEncode(crypto::sha256(contents)));
    // A is done with the transfer key once the finishing part went.
    EXPECT_EQ(reservationOnA(uniqueId), "retired");
    EXPECT_EQ(statusOf("A", uniqueId), MessageStatus::delivered);

    // C carried every part and could open none: it stores nothing of the
    // document, and no piece of it crossed the air in the clear.
    EXPECT_GE(transport("C").mesh().relayStatistics().relayed - relayedBefore,
              (kDocumentBytes + kChunkBytes - 1) / kChunkBytes + 1)
        << "C relayed fewer packets than the document has parts";
    EXPECT_FALSE(stored("C", uniqueId).has_value());
    EXPECT_TRUE(deferredFilesOn("C", uniqueId).empty());
    EXPECT_TRUE(received["C"].empty());
    EXPECT_FALSE(plainOnAir()) << "a piece of the document crossed the air in the clear";
}

}  // namespace
}  // namespace ulvox::test
