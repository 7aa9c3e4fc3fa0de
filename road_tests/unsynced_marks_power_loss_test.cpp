// Power loss under the two commits of private messaging that leave their
// sync to the history's next synced commit: a text's "sent" mark, and the
// removal of receipts the peer confirmed. A device sends texts to a peer and
// queues and flushes receipts for the peer's texts, each text answered by
// the peer's delivered receipt, over a history opened through the
// power-loss VFS, until the power goes at one of its mutating calls; the
// disk keeps what the mode allows of the unsynced calls. The device then
// restarts as the application does: it resumes the contact's pending texts
// and flushes its receipt queue. The peer is a second device on a disk of
// its own, which stores what it is handed through its own receiving paths.
//
// Whatever the cut, every text and receipt goes out at most once more than
// before it (none more once a later synced commit returned), every one
// whose call returned reaches the peer, and the peer holds each text once
// and each receipt's status and time as one application left them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "road_tests/power_loss_disk.h"
#include "road_tests/power_loss_vfs.h"
#include "test_support/async_test.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/messaging/ack_application.h"
#include "ulvoxen_app/messaging/receipt_outbox.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace ulvox {
namespace {

constexpr int kUnsyncedCrashPoints = 48;
// Texts sent, and the peer's texts this device acknowledges.
constexpr int kRounds = 3;
constexpr MessageTime kUnsyncedNow{std::chrono::microseconds(1'766'000'000'000'000)};

// The peer's texts, and this device's receipt of each: read for every
// second one, delivered for the others.
std::string peerTextId(int round) { return "peer-text-" + std::to_string(round); }
MessageTime receiptTime(int round) { return kUnsyncedNow + std::chrono::milliseconds(1000 * (round + 1)); }
AckMessage receiptOf(int round) {
    return AckMessage::create(round % 2 == 1 ? AckType::read : AckType::delivered, peerTextId(round), test::kMe,
                              test::kPeer, receiptTime(round));
}
std::string ownText(int round) { return "text " + std::to_string(round); }

// A received receipt applied as the acknowledgement service applies one:
// by the rules of received acknowledgements, then the row's status and
// times written.
QCoro::Task<void> applyReceipt(DatabaseService& history, AckMessage ack, std::string sender) {
    auto reading = MessageRows(history).readMessageByUniqueId(ack.originalMessageId(), true);
    const auto message = co_await std::move(reading);
    if (!message) co_return;
    const auto acknowledged = acknowledgedMessage(*message, ack, sender);
    if (!acknowledged) co_return;
    MessageStatusUpdate update{.deliveredAt = acknowledged->deliveredAt, .readAt = acknowledged->readAt};
    auto writing = MessageRows(history).updateMessageByUniqueId(acknowledged->uniqueId, acknowledged->status, update);
    co_await std::move(writing);
}

class UnsyncedProfile final : public LocalProfileSource {
public:
    explicit UnsyncedProfile(std::string id) : m_id(std::move(id)) {}
    std::string localDeviceId() const override { return m_id; }
    std::string localNickname() const override { return m_id; }

private:
    std::string m_id;
};

class NoUnsyncedAttachments final : public test::UnusedAttachmentStore {};

// Hands each text to whoever listens, as the link would.
class HandingTransport final : public MessageTransportEntries {
public:
    QCoro::Task<void> sendEnvelope(std::string, MessageEnvelope envelope, std::optional<std::chrono::microseconds>,
                                   std::function<void()>) override {
        if (handed) {
            auto handing = handed(std::move(envelope));
            co_await std::move(handing);
        }
    }
    bool canQueueSealed(const std::string&) const override { return true; }
    QCoro::Task<void> recordLocalMessage(std::string, std::optional<ProtocolTime>) override { co_return; }

    std::function<QCoro::Task<void>(MessageEnvelope envelope)> handed;
};

// One device's private messaging over a history: the message service and
// the receipt queue, the clocks standing still.
class UnsyncedDevice {
public:
    UnsyncedDevice(std::string id, std::unique_ptr<DatabaseService> opened)
        : ownId(std::move(id)), database(std::move(opened)) {
        services.registerService<DatabaseService>(database);
        services.registerService<LocalProfileSource>(std::make_shared<UnsyncedProfile>(ownId));
        services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        services.registerService<AttachmentStore>(std::make_shared<NoUnsyncedAttachments>());
        auto repository = services.registerService(std::make_shared<MessageRepository>(services));
        PrivateMessageCollaborators dependencies;
        dependencies.repository = repository;
        dependencies.transport = [transport = transport] { return transport; };
        messages = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        PrivateTextCollaborators texts;
        texts.database = database;
        texts.protocolNow = [] { return kUnsyncedNow; };
        texts.wallNow = [] { return kUnsyncedNow; };
        texts.ownDeviceId = [id = ownId] { return id; };
        texts.ownDisplayName = [id = ownId] { return id; };
        texts.canCommunicate = [] { return true; };
        texts.contactsRestricted = [] { return false; };
        messages->bindTexts(std::move(texts));
        messages->onInit();
    }
    UnsyncedDevice(const UnsyncedDevice&) = delete;
    UnsyncedDevice& operator=(const UnsyncedDevice&) = delete;

    // After a power cut its writes fail: closing then only ends the work.
    void close() {
        if (receipts) {
            try {
                test::runTask(receipts->close());
            } catch (const std::exception&) {
            }
        }
        try {
            test::runTask(messages->onClose());
        } catch (const std::exception&) {
        }
        try {
            test::runTask(test::awaitResult(services.reset()));
        } catch (const std::exception&) {
        }
        try {
            test::runTask(database->closeAndWait());
        } catch (const std::exception&) {
        }
    }

    ReceiptOutbox& receiptQueue(std::function<QCoro::Task<bool>(AckMessage ack)> send) {
        ReceiptOutboxCallbacks callbacks;
        callbacks.now = [] { return kUnsyncedNow; };
        callbacks.accept = [](AckMessage) -> QCoro::Task<bool> { co_return true; };
        callbacks.reachable = [](const std::string&) { return true; };
        callbacks.canQueueInternet = [](const std::string&) { return false; };
        callbacks.send = std::move(send);
        receipts = std::make_unique<ReceiptOutbox>(FeatureStore(*database), std::move(callbacks));
        return *receipts;
    }

    std::string ownId;
    VirtualTimerFactory timers;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<HandingTransport> transport = std::make_shared<HandingTransport>();
    std::shared_ptr<PrivateMessageService> messages;
    std::unique_ptr<ReceiptOutbox> receipts;
};

// What one run went through, counted per text and receipt.
struct UnsyncedRun {
    // Sends of each text (by its text) and each receipt (by the peer's text
    // it covers), before the cut and after the restart.
    std::map<std::string, int> textsBefore;
    std::map<std::string, int> textsAfter;
    std::map<std::string, int> receiptsBefore;
    std::map<std::string, int> receiptsAfter;
    // Calls that returned before the cut.
    std::set<std::string> textsStored;
    std::set<std::string> receiptsQueued;
    // Settled by a synced commit that returned after their send: never sent again.
    std::set<std::string> textsSettled;
    std::set<std::string> receiptsSettled;
    // The peer's texts' ids of the texts sent, by text.
    std::map<std::string, std::string> textIds;
};

class UnsyncedMarksPowerLossTest : public ::testing::Test {
protected:
    std::unique_ptr<DatabaseService> history(const std::string& path, bool throughPowerLoss) {
        auto options = encryptedHistoryOptions(path, test::historyKey());
        if (throughPowerLoss) options.factory = &test::openThroughPowerLossVfs;
        return std::make_unique<DatabaseService>(std::move(options), m_clock.function());
    }

    // The device's history with its schema, as the bytes of its file.
    Bytes baselineDatabase() {
        const auto path = m_folder.file("baseline.db");
        {
            auto service = history(path, false);
            test::runTask(service->open());
            test::runTask(service->closeAndWait());
        }
        return test::readWholeFile(path);
    }

    // The peer, with the texts it sent this device, which the receipts cover.
    std::unique_ptr<UnsyncedDevice> peerDevice() {
        const auto path = m_folder.file("peer.db");
        std::filesystem::remove(path);
        auto service = history(path, false);
        test::runTask(service->open());
        for (int round = 0; round < kRounds; ++round) {
            Message draft;
            draft.sent = true;
            draft.fromDeviceId = test::kPeer;
            draft.toDeviceId = test::kMe;
            draft.message = "from the peer " + std::to_string(round);
            draft.uniqueId = peerTextId(round);
            draft.status = MessageStatus::sent;
            draft.dateTime = kUnsyncedNow;
            test::runTask(MessageRows(*service).insertMessage(Message::create(draft), {}));
        }
        return std::make_unique<UnsyncedDevice>(test::kPeer, std::move(service));
    }

    // The peer receives a text through its receiving path and answers it
    // with its delivered receipt, which `sender` applies.
    static std::function<QCoro::Task<void>(MessageEnvelope)> deliverTo(UnsyncedDevice& peer, UnsyncedDevice& sender,
                                                                       UnsyncedRun& run, bool afterCut) {
        return [&peer, &sender, &run, afterCut](MessageEnvelope envelope) -> QCoro::Task<void> {
            const auto text = envelope.payload.get("message").asText();
            const auto uniqueId = envelope.payload.get("uniqueId").asText();
            ++(afterCut ? run.textsAfter : run.textsBefore)[text];
            run.textIds[text] = uniqueId;
            Value map(ValueMap{{Value("type"), Value("chat")}, {Value("payload"), Value(std::move(envelope.payload))}});
            auto receiving = peer.messages->onReceiveApplication(sender.ownId, std::move(map));
            co_await std::move(receiving);
            auto applying = applyReceipt(*sender.database,
                                         AckMessage::create(AckType::delivered, uniqueId, peer.ownId, sender.ownId,
                                                            kUnsyncedNow + std::chrono::milliseconds(500)),
                                         peer.ownId);
            co_await std::move(applying);
        };
    }

    std::function<QCoro::Task<bool>(AckMessage)> receiptsTo(UnsyncedDevice& peer, UnsyncedRun& run, bool afterCut) {
        return [&peer, &run, afterCut](AckMessage ack) -> QCoro::Task<bool> {
            ++(afterCut ? run.receiptsAfter : run.receiptsBefore)[ack.originalMessageId()];
            auto applying = applyReceipt(*peer.database, ack, test::kMe);
            co_await std::move(applying);
            co_return true;
        };
    }

    // Each round: a text sent (its "sent" mark unsynced) and answered by the
    // peer's receipt (synced), then a receipt queued (synced) and flushed
    // (its removal unsynced), until a call fails.
    void runScript(const std::string& path, UnsyncedDevice& peer, UnsyncedRun& run) {
        auto service = history(path, true);
        try {
            test::runTask(service->open());
        } catch (const std::exception&) {
            test::runTask(service->closeAndWait());
            return;
        }
        UnsyncedDevice device(test::kMe, std::move(service));
        device.transport->handed = deliverTo(peer, device, run, false);
        auto& receipts = device.receiptQueue(receiptsTo(peer, run, false));
        try {
            for (int round = 0; round < kRounds; ++round) {
                const auto sent = test::runTask(device.messages->sendMessage(ownText(round), test::kPeer, "Peer"));
                if (!sent) throw std::runtime_error("not stored");
                run.textsStored.insert(ownText(round));
                // The peer's receipt for it committed, synced, after its
                // mark and the receipts' removals before it: the text is
                // not resumed, nor are those receipts sent again.
                const auto stored = test::runTask(MessageRows(*device.database).readMessageByUniqueId(sent->uniqueId));
                if (stored && stored->status == MessageStatus::delivered) run.textsSettled.insert(ownText(round));
                for (const auto& each : run.receiptsBefore) run.receiptsSettled.insert(each.first);
                test::runTask(receipts.enqueue(receiptOf(round)));
                run.receiptsQueued.insert(peerTextId(round));
                test::runTask(receipts.flush());
            }
        } catch (const std::exception&) {
            // The power went: the writer stops here.
        }
        device.close();
    }

    // The restart: the contact's pending texts resumed and the receipt
    // queue flushed, as the application does once the peer is in reach.
    void restart(const std::string& path, UnsyncedDevice& peer, UnsyncedRun& run, std::vector<std::string>& wrong) {
        auto service = history(path, false);
        try {
            test::runTask(service->open());
        } catch (const std::exception& error) {
            wrong.push_back(std::string("reopening failed: ") + error.what());
            test::runTask(service->closeAndWait());
            return;
        }
        UnsyncedDevice device(test::kMe, std::move(service));
        device.transport->handed = deliverTo(peer, device, run, true);
        auto& receipts = device.receiptQueue(receiptsTo(peer, run, true));
        try {
            test::runTask(device.messages->resumePendingMessages(test::kPeer));
            test::runTask(receipts.flush());
        } catch (const std::exception& error) {
            wrong.push_back(std::string("restart failed: ") + error.what());
        }
        device.close();
    }

    // What the peer holds: each text once, whole, and each receipt's status
    // and time as it applied.
    static void verifyPeer(UnsyncedDevice& peer, const UnsyncedRun& run, std::vector<std::string>& wrong) {
        auto& database = peer.database->database();
        for (const auto& [text, uniqueId] : run.textIds) {
            auto rows = database.prepare("SELECT count(*) FROM messages WHERE uniqueId = ?1 OR message = ?2");
            rows.bindAll(uniqueId, text);
            rows.step();
            if (rows.integer(0) != 1) wrong.push_back(text + " stored " + std::to_string(rows.integer(0)) + " times");
            rows.reset();
        }
        for (int round = 0; round < kRounds; ++round) {
            const auto id = peerTextId(round);
            if (!run.receiptsBefore.contains(id) && !run.receiptsAfter.contains(id)) continue;
            const auto stored = test::runTask(MessageRows(*peer.database).readMessageByUniqueId(id, true));
            const auto ack = receiptOf(round);
            const bool read = ack.ackType() == AckType::read;
            if (!stored || stored->status != (read ? MessageStatus::read : MessageStatus::delivered) ||
                (read ? stored->readAt : stored->deliveredAt) != std::optional<MessageTime>(receiptTime(round))) {
                wrong.push_back("receipt for " + id + " not applied as once");
            }
        }
    }

    static void verifyCounts(const UnsyncedRun& run, std::vector<std::string>& wrong) {
        const auto count = [](const std::map<std::string, int>& counts, const std::string& key) {
            const auto found = counts.find(key);
            return found == counts.end() ? 0 : found->second;
        };
        const auto check = [&](const std::string& what, const std::string& key, const std::set<std::string>& returned,
                               const std::set<std::string>& settled, const std::map<std::string, int>& before,
                               const std::map<std::string, int>& after) {
            const int sentBefore = count(before, key);
            const int sentAfter = count(after, key);
            if (sentBefore > 1) wrong.push_back(what + " sent " + std::to_string(sentBefore) + " times before the cut");
            if (sentAfter > 1)
                wrong.push_back(what + " sent " + std::to_string(sentAfter) + " times after the restart");
            if (settled.contains(key) && sentAfter != 0) wrong.push_back(what + " sent again though settled");
            if (returned.contains(key) && sentBefore + sentAfter == 0) wrong.push_back(what + " never sent");
        };
        for (int round = 0; round < kRounds; ++round) {
            check(ownText(round), ownText(round), run.textsStored, run.textsSettled, run.textsBefore, run.textsAfter);
            check("receipt for " + peerTextId(round), peerTextId(round), run.receiptsQueued, run.receiptsSettled,
                  run.receiptsBefore, run.receiptsAfter);
        }
    }

    // A run with the power going at `cut` (never when empty) and the restart
    // after it; answers what went wrong.
    std::vector<std::string> powerCut(const Bytes& baseline, std::optional<std::int64_t> cut, test::PowerLossMode mode,
                                      std::uint32_t seed, std::int64_t* mutations = nullptr,
                                      UnsyncedRun* observed = nullptr) {
        const auto folder = m_folder.file("cut");
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        const auto path = folder + "/history.db";
        test::writeWholeFile(path, baseline);
        UnsyncedRun run;
        std::vector<std::string> wrong;
        auto peer = peerDevice();
        {
            test::PowerLossDisk disk(folder, cut);
            runScript(path, *peer, run);
            if (mutations != nullptr) *mutations = disk.mutations();
            disk.applyPowerLoss(mode, seed);
            for (const auto& problem : disk.problems()) wrong.push_back("journal: " + problem);
        }
        restart(path, *peer, run, wrong);
        verifyCounts(run, wrong);
        verifyPeer(*peer, run, wrong);
        peer->close();
        if (observed != nullptr) *observed = run;
        return wrong;
    }

    test::TemporaryFolder m_folder;
    test::TestClock m_clock;
};

TEST_F(UnsyncedMarksPowerLossTest, ACutCostsAtMostOneMoreSendAndThePeerStoresItOnce) {
    const auto baseline = baselineDatabase();
    std::int64_t calls = 0;
    UnsyncedRun clean;
    const auto cleanWrong = powerCut(baseline, std::nullopt, test::PowerLossMode::loseEverything, 0, &calls, &clean);
    EXPECT_TRUE(cleanWrong.empty()) << cleanWrong.front();
    // Without a cut every text and receipt went once and none again: the
    // last receipts' removal, with no synced commit after it, is made
    // durable by the closing checkpoint, which syncs the log first.
    EXPECT_EQ(clean.textsStored.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(clean.textsSettled.size(), static_cast<std::size_t>(kRounds));
    EXPECT_EQ(clean.receiptsBefore.size(), static_cast<std::size_t>(kRounds));
    EXPECT_TRUE(clean.receiptsAfter.empty());
    EXPECT_TRUE(clean.textsAfter.empty());
    EXPECT_GT(calls, 20);
    const auto points = test::crashPointsFromEnvironment(kUnsyncedCrashPoints);
    // The cuts that brought a sent text or a confirmed receipt back.
    int textsRepeated = 0;
    int receiptsRepeated = 0;
    const auto failures =
        test::cutAtSpreadPoints(calls, points, [&](std::int64_t cut, test::PowerLossMode mode, std::uint32_t seed) {
            UnsyncedRun run;
            auto wrong = powerCut(baseline, cut, mode, seed, nullptr, &run);
            const auto repeated = [](const std::map<std::string, int>& before,
                                     const std::map<std::string, int>& after) {
                return std::ranges::any_of(after, [&before](const auto& each) { return before.contains(each.first); });
            };
            if (repeated(run.textsBefore, run.textsAfter)) ++textsRepeated;
            if (repeated(run.receiptsBefore, run.receiptsAfter)) ++receiptsRepeated;
            return wrong;
        });
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
    // Both windows were cut into: a text whose mark was lost went once more,
    // and so did a receipt whose removal was.
    EXPECT_GT(textsRepeated, 0);
    EXPECT_GT(receiptsRepeated, 0);
    RecordProperty("textsRepeated", textsRepeated);
    RecordProperty("receiptsRepeated", receiptsRepeated);
    RecordProperty("powerCuts", points);
}

}  // namespace
}  // namespace ulvox
