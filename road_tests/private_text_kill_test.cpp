// Kill safety of private messaging: a child process sends texts (every
// other send fails and stays pending) and queues receipts, flushing every
// third, telling the test through a pipe each send that returned, each text
// its transport was handed and each enqueue that returned and receipt that
// was sent; the test kills it with SIGKILL at random moments. After
// reopening: the database is sound, every returned send is stored, every
// returned enqueue is queued or was sent, and the resumption sends each
// undelivered text exactly once. A second child receives texts in a
// session's turns: every acknowledged one is stored, in their order.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/storage/testing/kill/kill_test_support.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"
#include "ulvox_async/ordered_turn.h"
#include "ulvox_async/timer_factory.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/messaging/repository/local_profile_source.h"
#include "ulvoxen_app/messaging/repository/message_repository.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/messaging/receipt_outbox.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/files/testing/unused_attachment_store.h"

namespace ulvox {
namespace {

using test::kMe;

constexpr int kTextKillRuns = 3;
constexpr MessageTime kKillNow{std::chrono::microseconds(1'766'000'000'000'000)};
// Texts per peer, well below the queue limit. Each round writes to peers of
// its own: the texts of earlier rounds stay undelivered, and how many a round
// stores before its kill depends on how fast the storage commits.
constexpr std::int64_t kTextsPerPeer = 50;

enum class KillStep : std::int64_t { textStored = 0, textHanded = 1, receiptQueued = 2, receiptSent = 3 };

std::string killTextOf(int round, std::int64_t index) {
    return "t" + std::to_string(round) + "-" + std::to_string(index);
}
std::string killReceiptIdOf(int round, std::int64_t index) {
    return "k" + std::to_string(round) + "-" + std::to_string(index);
}
std::string killPeerOf(int round, std::int64_t index) {
    return "peer" + std::to_string(round) + "-" + std::to_string(index / kTextsPerPeer);
}
std::int64_t killIndexOf(const std::string& text) { return std::stoll(text.substr(text.find('-') + 1)); }
// A text received from kKillSender in a round.
constexpr const char* kKillSender = "sender-of-received-texts";
std::string killReceivedIdOf(int round, std::int64_t index) {
    return "r" + std::to_string(round) + "-" + std::to_string(index);
}

// Hands each text on at once, failing the ones it is told to.
class KillTransport final : public MessageTransportEntries {
public:
    QCoro::Task<void> sendEnvelope(std::string, MessageEnvelope envelope, std::optional<std::chrono::microseconds>,
                                   std::function<void()>) override {
        const auto message = envelope.payload.get("message").asText();
        if (fails && fails(message)) throw StateError("link down");
        if (handed) handed(message);
        co_return;
    }
    bool canQueueSealed(const std::string&) const override { return true; }
    QCoro::Task<void> recordLocalMessage(std::string, std::optional<ProtocolTime>) override { co_return; }

    std::function<bool(const std::string& text)> fails;
    std::function<void(const std::string& text)> handed;
};

class KillProfile final : public LocalProfileSource {
public:
    std::string localDeviceId() const override { return kMe; }
    std::string localNickname() const override { return "Me"; }
};

class NoKillAttachments final : public test::UnusedAttachmentStore {};

// One device's messaging over the test history: the message service with
// its texts and the receipt queue, both clocks standing still.
class KillDevice {
public:
    explicit KillDevice(std::unique_ptr<DatabaseService> opened) : database(std::move(opened)) {
        services.registerService<DatabaseService>(database);
        services.registerService<LocalProfileSource>(std::make_shared<KillProfile>());
        services.registerService<WebCryptoEncryptionService>(std::make_shared<WebCryptoEncryptionService>());
        services.registerService<AttachmentStore>(std::make_shared<NoKillAttachments>());
        auto repository = services.registerService(std::make_shared<MessageRepository>(services));
        PrivateMessageCollaborators dependencies;
        dependencies.repository = repository;
        dependencies.transport = [transport = transport] { return transport; };
        messages = std::make_shared<PrivateMessageService>(timers, nullptr, dependencies);
        PrivateTextCollaborators texts;
        texts.database = database;
        texts.protocolNow = [] { return kKillNow; };
        texts.wallNow = [] { return kKillNow; };
        texts.ownDeviceId = [] { return std::string(kMe); };
        texts.ownDisplayName = [] { return std::string("Me"); };
        texts.canCommunicate = [] { return true; };
        texts.contactsRestricted = [] { return false; };
        messages->bindTexts(std::move(texts));
        messages->onInit();
    }
    void close() {
        test::runTask(messages->onClose());
        test::runTask(test::awaitResult(services.reset()));
        test::runTask(database->closeAndWait());
    }

    ReceiptOutbox receipts(ReceiptOutboxCallbacks callbacks) {
        callbacks.now = [] { return kKillNow; };
        callbacks.accept = [](AckMessage) -> QCoro::Task<bool> { co_return true; };
        callbacks.reachable = [](const std::string&) { return true; };
        callbacks.canQueueInternet = [](const std::string&) { return false; };
        return ReceiptOutbox(FeatureStore(*database), std::move(callbacks));
    }

    VirtualTimerFactory timers;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<KillTransport> transport = std::make_shared<KillTransport>();
    std::shared_ptr<PrivateMessageService> messages;
};

class PrivateTextKillTest : public test::StorageTest {
protected:
    void workUntilKilled(int round, int channel) {
        const auto tell = [channel](KillStep step, std::int64_t index) {
            test::tellKillReport(channel, index * 4 + static_cast<std::int64_t>(step));
        };
        KillDevice device(openService());
        device.transport->fails = [](const std::string& text) { return killIndexOf(text) % 2 == 1; };
        device.transport->handed = [tell](const std::string& text) { tell(KillStep::textHanded, killIndexOf(text)); };
        ReceiptOutboxCallbacks callbacks;
        callbacks.send = [tell](AckMessage ack) -> QCoro::Task<bool> {
            tell(KillStep::receiptSent, killIndexOf(ack.originalMessageId()));
            co_return true;
        };
        auto receipts = device.receipts(std::move(callbacks));
        for (std::int64_t index = 0;; ++index) {
            test::runTask(device.messages->sendMessage(killTextOf(round, index), killPeerOf(round, index), "Peer"));
            tell(KillStep::textStored, index);
            test::runTask(receipts.enqueue(AckMessage::create(AckType::delivered, killReceiptIdOf(round, index), kMe,
                                                              killPeerOf(round, index), kKillNow)));
            tell(KillStep::receiptQueued, index);
            if (index % 3 == 2) test::runTask(receipts.flush());
        }
    }
};

// The receiving side of a session: texts of one peer taken in turns as a
// direct session's drain takes them (each started once the one before
// passed its turn, up to a window of them applied at once), each reported
// when its apply returned, the moment its session acknowledges it.
void receiveInTurnsUntilKilled(KillDevice& device, int round, int channel) {
    constexpr std::size_t kWindow = 32;
    struct Taken {
        std::int64_t index;
        TurnOffer turn;
        SharedResult<void> applied;
    };
    std::deque<Taken> taken;
    SharedResult<void> settled = SharedResult<void>::completed();
    const auto finish = [&] {
        Taken& oldest = taken.front();
        test::runTask(test::awaitResult(oldest.applied));
        test::tellKillReport(channel, oldest.index);
        oldest.turn.settle();
        taken.pop_front();
    };
    for (std::int64_t index = 0;; ++index) {
        Message text;
        text.uniqueId = killReceivedIdOf(round, index);
        text.sent = true;
        text.fromDeviceId = kKillSender;
        text.toDeviceId = kMe;
        text.message = "received " + text.uniqueId;
        text.dateTime = kKillNow;
        Value map(ValueMap{{Value("type"), Value("chat")}, {Value("payload"), text.toJson()}});
        TurnOffer turn(settled);
        settled = turn.settled();
        auto applied = SharedResult<void>::fromTask(
            turn.run([&] { return device.messages->onReceiveApplication(kKillSender, std::move(map)); }));
        taken.push_back({index, turn, applied});
        if (!turn.hasPassed()) test::runTask(test::awaitResult(turn.passed()));
        while (taken.size() >= kWindow || taken.front().applied.isFinished()) {
            finish();
            if (taken.empty()) break;
        }
    }
}

// Texts received together come together in commits; whatever a kill
// leaves, every text acknowledged is stored, and no text is stored
// without every one that came before it.
TEST_F(PrivateTextKillTest, AcknowledgedTextsReceivedTogetherSurviveSigkillInTheirOrder) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }
    for (int round = 0; round < kTextKillRuns; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::set<std::int64_t> acknowledged;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random,
            [this, round](int channel) {
                KillDevice device(openService());
                receiveInTurnsUntilKilled(device, round, channel);
            },
            [&](std::int64_t word) { acknowledged.insert(word); }));

        KillDevice device(openService());
        test::expectSoundAfterKill(device.database->database());
        std::set<std::int64_t> stored;
        auto rows = device.database->database().prepare("SELECT uniqueId FROM messages WHERE uniqueId LIKE ?1");
        rows.bind(1, "r" + std::to_string(round) + "-%");
        while (rows.step()) stored.insert(killIndexOf(rows.text(0)));
        rows.reset();
        for (const auto index : acknowledged) EXPECT_TRUE(stored.contains(index)) << "lost " << index;
        // A prefix of the texts as they came.
        if (!stored.empty()) EXPECT_EQ(*stored.rbegin() + 1, static_cast<std::int64_t>(stored.size()));
        device.close();
    }
}

TEST_F(PrivateTextKillTest, ReturnedWorkSurvivesSigkillAndPendingTextsGoOutOnce) {
    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    { openService(); }
    for (int round = 0; round < kTextKillRuns; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::map<KillStep, std::set<std::int64_t>> reported;
        ASSERT_NO_FATAL_FAILURE(test::runUntilKilled(
            random, [this, round](int channel) { workUntilKilled(round, channel); },
            [&](std::int64_t word) { reported[static_cast<KillStep>(word % 4)].insert(word / 4); }));

        KillDevice device(openService());
        test::expectSoundAfterKill(device.database->database());

        // Receipts: queued, or sent before the kill.
        std::set<std::string> queued;
        for (const auto& record : test::runTask(FeatureStore(*device.database).listInInsertionOrder())) {
            queued.insert(record.id);
        }
        for (const auto index : reported[KillStep::receiptQueued]) {
            const std::string key = killPeerOf(round, index) + ":" + killReceiptIdOf(round, index);
            EXPECT_TRUE(queued.contains(key) || reported[KillStep::receiptSent].contains(index)) << "lost " << key;
        }

        // Texts: every returned send is stored; each undelivered one, of
        // this round or an earlier one, goes once.
        std::map<std::string, int> handed;
        device.transport->handed = [&handed](const std::string& text) { ++handed[text]; };
        std::set<std::string> undelivered;
        std::set<std::string> peers;
        auto rows = device.database->database().prepare(
            "SELECT message, toDeviceId, status FROM messages WHERE message LIKE ?1");
        rows.bind(1, "t%");
        while (rows.step()) {
            undelivered.insert(rows.text(0));
            peers.insert(rows.text(1));
            EXPECT_NE(rows.text(2), "failed") << rows.text(0);
        }
        rows.reset();
        for (const auto index : reported[KillStep::textStored]) {
            EXPECT_TRUE(undelivered.contains(killTextOf(round, index))) << "lost " << killTextOf(round, index);
        }
        for (const auto& peer : peers) test::runTask(device.messages->resumePendingMessages(peer));
        test::runTask(test::awaitResult(device.messages->checkOutbox()));
        for (const auto& peer : peers) test::runTask(device.messages->resumePendingMessages(peer, false, true));
        for (const auto& text : undelivered) EXPECT_EQ(handed[text], 1) << text;
        EXPECT_EQ(handed.size(), undelivered.size());
        device.close();
    }
}

}  // namespace
}  // namespace ulvox
