// Two devices running the discovery runtime with the real public room and
// the private side, in range of each other for the Bitchat service only at
// an ATT MTU of 517; B serves the Bitchat peripheral. A starts a private
// conversation with B; texts and receipts travel as Noise packets over the
// links. Then A alone with a foreign peripheral whose bytes a reference
// script handles (bitchat_reference_peer.py).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/expect_error.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_notice_port.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"
#include "ulvox_async/async_log.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_write_path.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"

namespace ulvox::bitchat::runtime_testing {
namespace {

// Admits every public packet and publication: the public room's rate limits
// are not what these tests are about.
class OpenRoomTransport final : public BitchatRoomTransport {
public:
    explicit OpenRoomTransport(const DatabaseService* database) : m_database(database) {}
    const DatabaseService* historyDatabase() const override { return m_database; }
    std::optional<std::string> signedInAccount() const override { return kAccount; }
    bool claimBitchatPublicIngress(const std::string&, bool, const std::string&) override { return true; }
    QCoro::Task<void> publishBitchatPublic(std::function<bool()>,
                                           std::function<QCoro::Task<void>()> publish) override {
        QCoro::Task<void> publishing = publish();
        co_await std::move(publishing);
    }

private:
    const DatabaseService* m_database;
};

struct Device {
    std::string address;
    std::string owner;
    test::TemporaryFolder folder;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeMode> mode;
    MemoryBleRadio* radio = nullptr;
    std::unique_ptr<MemoryBitchatChannel> channel;
    std::unique_ptr<UniversalBleBackend> backend;
    std::unique_ptr<IdleRouterPort> router;
    std::unique_ptr<BleMeshTransport> ble;
    std::shared_ptr<BitchatDiscoveryRuntime> runtime;
    std::vector<std::shared_ptr<BitchatPrivateNotice>> notices;
    int refreshes = 0;
    // What the device announces in its peer state.
    std::uint64_t capabilities = BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles;

    std::shared_ptr<BitchatDiscoveryGeneration> generation() const {
        const auto run = runtime->activeRun();
        return run ? run->activeGeneration() : nullptr;
    }
    std::shared_ptr<BitchatPersonaPrivates> privates() const {
        const auto network = generation();
        const auto scope = runtime->personaScope();
        if (!network || !scope) return nullptr;
        return std::dynamic_pointer_cast<BitchatPersonaPrivates>(scope->privateGeneration(network->generation()));
    }
    std::string peer() const { return hexEncode(generation()->snapshot()->peerId); }
    std::size_t heard() const {
        const auto network = generation();
        return network ? network->presence().people().size() : 0;
    }
    std::shared_ptr<BitchatPrivateConversation> conversationWith(const Device& other) const {
        const auto side = privates();
        return side ? side->conversation(other.peer()) : nullptr;
    }
};

class BitchatPrivatePairTest : public test::AsyncTest {
protected:
    void SetUp() override {
        air.setCarriedServices("A", "B", std::vector<std::string>{ble_gatt::kBitchatService});
        air.setMtu("A", "B", 517);
        build(a, "A", "Ada", false, std::string(64, 'a'));
        build(b, "B", "Bea", true, std::string(64, 'b'));
        ASSERT_TRUE(
            runUntil([&] { return b.runtime->running() && b.runtime->activeRun()->peripheralStarted(); }, 10s));
        b.radio->serveService(BleServiceInfo{
            ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
        b.radio->setAdvertisedServices({ble_gatt::kBitchatService});
        ASSERT_TRUE(runUntil([&] { return a.heard() == 1 && b.heard() == 1; }, 30s));
        ASSERT_TRUE(errors.empty()) << errors.front();
    }

    ~BitchatPrivatePairTest() override {
        for (auto* device : {&a, &b}) {
            if (device->runtime && !device->runtime->isClosed()) {
                const SharedResult<void> closing = device->runtime->close();
                settleFor(3s);
            }
            device->runtime.reset();
            if (device->ble) {
                const SharedResult<void> disposal = device->ble->dispose();
                settleFor(2s);
                device->ble.reset();
            }
            device->backend.reset();
            if (device->database) test::runTask(device->database->closeAndWait());
        }
    }

    void build(Device& device, const std::string& address, const std::string& nickname, bool peripheral,
               std::string owner) {
        device.address = address;
        device.owner = std::move(owner);
        device.database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((device.folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [this] { return clock.now(); }, [this] { return clock.now(); });
        test::runTask(device.database->open());
        device.services.registerService(device.database);
        device.transport = std::make_shared<FakeTransport>(device.services, [this] { return clock.now(); });
        device.mode = std::make_shared<FakeMode>(device.services, device.transport.get());
        device.mode->nick = nickname;
        auto radio = air.createRadio(address);
        device.radio = radio.get();
        if (peripheral) device.channel = std::make_unique<MemoryBitchatChannel>();
        device.backend = std::make_unique<UniversalBleBackend>(
            std::move(radio), timers, [this] { return clock.now(); }, device.channel.get());
        device.router = std::make_unique<IdleRouterPort>([this] { return clock.now(); });
        BleMeshTransportOptions options;
        options.sendBytesPerSecond = 0;
        device.ble = std::make_unique<BleMeshTransport>(*device.backend, timers, *device.router, std::move(options));
        device.transport->ble = device.ble.get();
        BitchatRuntimeOptions runtimeOptions;
        runtimeOptions.roomFactory =
            bitchatPublicRoomFactory(std::make_shared<OpenRoomTransport>(device.database.get()));
        BitchatPrivateSideOptions privateOptions;
        Device* held = &device;
        privateOptions.mode = [held] {
            const auto mode = held->mode;
            return BitchatOutboxMode{kAccount, held->owner, held->database.get(), mode->captureRead(),
                                     mode->captureImages()};
        };
        privateOptions.notice = [held](std::shared_ptr<BitchatPrivateNotice> notice) {
            held->notices.push_back(std::move(notice));
        };
        privateOptions.refreshNotices = [held] { ++held->refreshes; };
        privateOptions.capabilities = device.capabilities;
        runtimeOptions.privateSide = bitchatPrivateSide(std::move(privateOptions));
        runtimeOptions.wallClock = [this] {
            return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
        };
        device.runtime = std::make_shared<BitchatDiscoveryRuntime>(
            passThrough(), device.mode, [this](const std::string& text) { errors.push_back(text); },
            BitchatRuntimeNotices{}, device.services,
            device.transport, passThrough(), std::move(runtimeOptions));
        run(device.ble->start());
        device.runtime->onInit();
        settle();
    }

    // Closes the device's runtime, radio and history, then starts it again
    // over the same folder, serving the Bitchat peripheral once more when it
    // did.
    void restart(Device& device, const std::string& nickname) {
        const bool peripheral = device.channel != nullptr;
        const SharedResult<void> closing = device.runtime->close();
        settleFor(3s);
        device.runtime.reset();
        const SharedResult<void> disposal = device.ble->dispose();
        settleFor(2s);
        device.ble.reset();
        device.router.reset();
        device.backend.reset();
        device.channel.reset();
        test::runTask(device.database->closeAndWait());
        test::runTask(device.services.remove<DatabaseService>());
        build(device, device.address, nickname, peripheral, device.owner);
        if (peripheral) {
            ASSERT_TRUE(runUntil(
                [&] { return device.runtime->running() && device.runtime->activeRun()->peripheralStarted(); }, 10s));
            device.radio->serveService(BleServiceInfo{
                ble_gatt::kBitchatService,
                {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
            device.radio->setAdvertisedServices({ble_gatt::kBitchatService});
        }
    }

    // Media preparation that keeps what it is given, as a device whose
    // files need no re-encoding.
    static BitchatMediaOptimizer passThrough() {
        return [](std::shared_ptr<const AttachmentSource> source,
                  AttachmentPurpose) -> QCoro::Task<std::shared_ptr<const AttachmentSource>> { co_return source; };
    }

    void settleFor(std::chrono::milliseconds duration, std::chrono::milliseconds step = 100ms) {
        for (auto passed = 0ms; passed < duration; passed += step) advanceSettled(step);
        settleStorage();
    }

    // The history database works on a storage thread in real time: virtual
    // time goes on only once every job submitted so far has ended, so that
    // a slow disk cannot make virtual seconds pass while a write is pending.
    void settleStorage() {
        for (;;) {
            settle();
            bool busy = false;
            for (auto* device : {&a, &b}) {
                if (!device->database || !device->database->connection().isBusy()) continue;
                busy = true;
                run(device->database->run([](SqlDatabase&) { return 0; }));
            }
            if (!busy) return;
        }
    }

    void advanceSettled(std::chrono::milliseconds step) {
        settleStorage();
        advance(step);
        settleStorage();
    }

    bool runUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout) {
        settleStorage();
        for (auto passed = 0ms; passed < timeout; passed += 100ms) {
            if (holds()) return true;
            advanceSettled(100ms);
        }
        return holds();
    }

    // The thread of `self` with `other` as its history holds it, oldest first.
    std::vector<SqlRow> thread(const Device& self, const Device& other) {
        const auto conversation = self.conversationWith(other);
        if (!conversation) return {};
        return thread(self, conversation->fingerprint());
    }
    std::vector<SqlRow> thread(const Device& self, const std::string& noise) { return thread(self, self.peer(), noise); }
    std::vector<SqlRow> thread(const Device& self, const std::string& persona, const std::string& noise) {
        BitchatHistoryStore history(kAccount, [] { return true; }, *self.database, persona);
        auto page =
            run(test::awaitResult(history.privateThreadPage(std::nullopt, [] { return true; }, persona, noise)));
        run(test::awaitResult(history.close()));
        return page.rows;
    }

    static std::shared_ptr<BitchatConsentAction> accept() {
        return std::make_shared<BitchatConsentAction>([] { return true; });
    }
    static std::shared_ptr<SocialProfileAction> gesture() {
        return std::make_shared<SocialProfileAction>([] { return true; });
    }

    // A opens a conversation with B and accepts it; B's stays undecided.
    void converse() {
        run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
        ASSERT_TRUE(runUntil([&] { return a.conversationWith(b) && b.conversationWith(a); }, 20s));
        run(test::awaitResult(a.conversationWith(b)->decide(true, accept())));
        settle();
    }

    // Every private packet on the air's trace is a Noise packet (type 16 or
    // 17) or a fragment of one, addressed to the other device, with TTL 7;
    // answers how many whole Noise packets there were.
    std::size_t expectPrivateTraceShape() {
        BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
        std::size_t noise = 0;
        for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
            auto frame = BitchatFrame::tryDecode(packet.value);
            if (!frame) continue;
            if (frame->type() == static_cast<int>(BitchatType::fragment)) {
                // A fragment carries the recipient of its whole packet.
                EXPECT_EQ(frame->ttl(), 7);
                if (frame->recipient()) {
                    EXPECT_EQ(hexEncode(*frame->recipient()), packet.from == "A" ? b.peer() : a.peer());
                }
                auto whole = assembler.append(*frame);
                if (!whole) continue;
                frame = whole->frame;
            }
            const int type = frame->type();
            // Announcements and the room's packets are public.
            if (frame->recipient() == std::nullopt && type != 16 && type != 17) continue;
            ++noise;
            SCOPED_TRACE(packet.from + " wrote type " + std::to_string(type));
            EXPECT_TRUE(type == 16 || type == 17);
            EXPECT_EQ(frame->ttl(), 7);
            const std::string to = packet.from == "A" ? b.peer() : a.peer();
            EXPECT_TRUE(frame->recipient().has_value());
            if (frame->recipient()) EXPECT_EQ(hexEncode(*frame->recipient()), to);
        }
        return noise;
    }

    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::milliseconds(kWallClock)); });
    MemoryBleAir air{timers};
    std::vector<std::string> errors;
    Device a;
    Device b;
};

TEST_F(BitchatPrivatePairTest, ATextReachesBAndBsDeliveredReceiptSettlesAsRow) {
    converse();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    air.setTracing(true);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
    ASSERT_TRUE(runUntil([&] { return thread(b, a).size() == 1; }, 10s));
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("are you there"), gesture())));
    ASSERT_TRUE(runUntil([&] { return thread(b, a).size() == 2; }, 10s));
    const auto received = thread(b, a);
    EXPECT_EQ(received[0].get("body").optionalText(), "hello Bea");
    EXPECT_EQ(received[1].get("body").optionalText(), "are you there");
    EXPECT_EQ(received[0].get("outgoing").optionalInteger(), 0);
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::undecided);
    // One notice for the request, on its first text and without its body.
    ASSERT_EQ(b.notices.size(), 1u);
    const auto& notice = b.notices.front()->content();
    EXPECT_TRUE(notice.request);
    EXPECT_EQ(notice.body, "");
    EXPECT_EQ(notice.nickname, "");
    EXPECT_EQ(std::optional<std::string>(notice.messageId), received[0].get("message_id").optionalText());
    EXPECT_EQ(notice.noise, b.conversationWith(a)->fingerprint());
    EXPECT_EQ(notice.persona, b.peer());
    EXPECT_TRUE(a.notices.empty());
    // The runtime lists it until the conversation's notices are withdrawn.
    const BitchatPrivateServices services(b.runtime);
    ASSERT_EQ(services.privateNotices().size(), 1u);
    EXPECT_EQ(services.privateNotices().front(), b.notices.front());
    EXPECT_TRUE(BitchatPrivateServices(a.runtime).privateNotices().empty());
    services.withdrawPrivateNotices(std::string(64, 'c'));
    EXPECT_EQ(services.privateNotices().size(), 1u);
    services.withdrawPrivateNotices(notice.noise);
    EXPECT_TRUE(services.privateNotices().empty());
    EXPECT_FALSE(b.notices.front()->current());
    EXPECT_EQ(b.refreshes, 2);
    // No delivered receipt leaves B before B answers the request.
    settleFor(2s);
    for (const auto& row : thread(a, b)) {
        EXPECT_EQ(row.get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::sent));
    }
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 2 &&
                   rows[0].get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered) &&
                   rows[1].get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        10s));
    // Every private packet on the air is a Noise packet (or a fragment of
    // one) addressed to the other device, with TTL 7.
    BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
    std::size_t noise = 0;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame) continue;
        if (frame->type() == static_cast<int>(BitchatType::fragment)) {
            auto whole = assembler.append(*frame);
            if (!whole) continue;
            frame = whole->frame;
        }
        const int type = frame->type();
        if (type != 16 && type != 17) continue;
        ++noise;
        EXPECT_EQ(type, 17);
        EXPECT_EQ(frame->ttl(), 7);
        const std::string to = packet.from == "A" ? b.peer() : a.peer();
        ASSERT_TRUE(frame->recipient().has_value());
        EXPECT_EQ(hexEncode(*frame->recipient()), to);
    }
    // The texts one way and their delivered receipts the other.
    EXPECT_EQ(noise, 4u);
}

// A's row turns delivered, then read once B reads the text while it is
// visible; B's answer comes back the same way.
TEST_F(BitchatPrivatePairTest, ATextTurnsReadOnceReadWhileVisibleAndTheAnswerComesBackTheSameWay) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    const auto stateOf = [](const SqlRow& row) { return row.get("state").optionalInteger().value_or(-1); };
    constexpr auto delivered = static_cast<std::int64_t>(BitchatStoredState::delivered);
    constexpr auto read = static_cast<std::int64_t>(BitchatStoredState::read);
    struct Way {
        Device* from;
        Device* to;
        const char* body;
    };
    for (const Way& way : {Way{&a, &b, "hello Bea"}, Way{&b, &a, "hello Ada"}}) {
        Device& from = *way.from;
        Device& to = *way.to;
        SCOPED_TRACE(from.address + " to " + to.address);
        const std::size_t before = thread(from, to).size();
        const auto outbox = from.privates()->outbox(from.conversationWith(to));
        ASSERT_NE(outbox, nullptr);
        run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage(way.body), gesture())));
        ASSERT_TRUE(runUntil(
            [&] {
                const auto rows = thread(from, to);
                return rows.size() == before + 1 && stateOf(rows.back()) == delivered;
            },
            10s));
        const auto id = thread(from, to).back().get("message_id").optionalText().value_or("");
        const auto received = thread(to, from).back();
        EXPECT_EQ(received.get("body").optionalText(), way.body);
        EXPECT_EQ(received.get("outgoing").optionalInteger(), 0);
        // Not visible: no read receipt.
        EXPECT_FALSE(run(test::awaitResult(to.conversationWith(from)->read(id, [] { return false; }))));
        settleFor(2s);
        EXPECT_EQ(stateOf(thread(from, to).back()), delivered);
        EXPECT_TRUE(run(test::awaitResult(to.conversationWith(from)->read(id, [] { return true; }))));
        EXPECT_TRUE(runUntil([&] { return stateOf(thread(from, to).back()) == read; }, 10s));
        // Read once only.
        EXPECT_FALSE(run(test::awaitResult(to.conversationWith(from)->read(id, [] { return true; }))));
    }
    // The answer is no request: its notice carries the body and the name
    // A heard B under.
    ASSERT_EQ(a.notices.size(), 1u);
    EXPECT_FALSE(a.notices[0]->content().request);
    EXPECT_EQ(a.notices[0]->content().body, "hello Ada");
    EXPECT_EQ(a.notices[0]->content().nickname, "Bea");
}

TEST_F(BitchatPrivatePairTest, TheNoticePortShowsAReceivedTextWithItsSendersNameUntilWithdrawn) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
    ASSERT_TRUE(runUntil([&] { return b.notices.size() == 1; }, 10s));
    const BitchatPrivateNoticePort port(b.runtime);
    const auto notices = port.privateNotices();
    ASSERT_EQ(notices.size(), 1u);
    const auto& content = notices.front()->content();
    EXPECT_FALSE(content.request);
    EXPECT_EQ(content.body, "hello Bea");
    EXPECT_EQ(content.nickname, "Ada");
    EXPECT_EQ(content.kind, BitchatNoticeKind::text);
    EXPECT_EQ(content.noise, b.conversationWith(a)->fingerprint());
    EXPECT_EQ(content.persona, b.peer());
    EXPECT_EQ(content.messageId, b.notices.front()->content().messageId);
    // The same notice read twice is the same, and it names the runtime the
    // port reads, not A's.
    EXPECT_EQ(notices.front()->identity(), port.privateNotices().front()->identity());
    ASSERT_NE(port.runtime(), nullptr);
    EXPECT_EQ(notices.front()->runtime().lock(), port.runtime());
    EXPECT_NE(BitchatPrivateNoticePort(a.runtime).runtime(), port.runtime());
    // A tap reads the message's sequence back from B's history.
    const auto received = thread(b, a);
    ASSERT_EQ(received.size(), 1u);
    const auto always = [] { return true; };
    EXPECT_EQ(run(port.storedSequence(content.persona, content.noise, content.messageId, always)),
              received.front().get("sequence").optionalInteger());
    EXPECT_EQ(run(port.storedSequence(content.persona, content.noise, "another-id", always)), std::nullopt);
    EXPECT_EQ(run(port.storedSequence(a.peer(), content.noise, content.messageId, always)), std::nullopt)
        << "another persona's message";
    try {
        run(port.storedSequence(content.persona, content.noise, content.messageId, [] { return false; }));
        ADD_FAILURE() << "a read whose gate lapsed was not refused";
    } catch (const BitchatHistoryRetired& refused) {
        EXPECT_EQ(refused.refusal(), "purpose");
    }
    const int refreshed = b.refreshes;
    port.withdrawPrivateNotices(content.noise);
    EXPECT_TRUE(port.privateNotices().empty());
    EXPECT_FALSE(notices.front()->current());
    EXPECT_EQ(b.refreshes, refreshed + 1);
    // Once the runtime is gone the port reads nothing.
    const SharedResult<void> closing = b.runtime->close();
    settleFor(3s);
    ASSERT_TRUE(closing.isFinished());
    EXPECT_EQ(port.runtime(), nullptr);
    EXPECT_TRUE(port.privateNotices().empty());
    try {
        run(port.storedSequence(content.persona, content.noise, content.messageId, always));
        ADD_FAILURE() << "a read without a runtime was not refused";
    } catch (const BitchatHistoryRetired& refused) {
        EXPECT_EQ(refused.step(), "privatePart");
        EXPECT_EQ(refused.refusal(), "owner");
    }
}

TEST_F(BitchatPrivatePairTest, NothingOfAConversationOutlivesItsClosedRuntime) {
    converse();
    std::vector<std::pair<std::string, std::weak_ptr<const void>>> held;
    {
        const auto outbox = a.privates()->outbox(a.conversationWith(b));
        ASSERT_NE(outbox, nullptr);
        run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Bea"), gesture())));
        // B's request notice stays with its notification side below.
        ASSERT_TRUE(runUntil([&] { return b.notices.size() == 1; }, 10s));
        held = {
            {"A's conversation", a.conversationWith(b)}, {"A's outbox", outbox},
            {"B's conversation", b.conversationWith(a)}, {"A's private side", a.privates()},
            {"B's private side", b.privates()},
        };
    }
    for (auto* device : {&a, &b}) {
        const SharedResult<void> closing = device->runtime->close();
        settleFor(3s);
        ASSERT_TRUE(closing.isFinished());
        device->runtime.reset();
    }
    for (const auto& [name, weak] : held) EXPECT_TRUE(weak.expired()) << name;
    EXPECT_FALSE(b.notices.front()->current());
}

TEST_F(BitchatPrivatePairTest, RefusesOpeningsTheUserCannotMake) {
    const struct {
        const char* name;
        std::string peer;
    } cases[] = {
        {"upper-case hexadecimal", "ABCDEF0123456789"},
        {"too short", "abcdef"},
        {"not hexadecimal", "zzzzzzzzzzzzzzzz"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::expectError<StateError>(
            [&] { run(a.privates()->initiate(item.peer, [] { return true; })); },
            BitchatPersonaPrivates::kOpeningUnavailable);
    }
    test::expectError<StateError>([&] { run(a.privates()->initiate(b.peer(), [] { return false; })); },
                                  BitchatPersonaPrivates::kOpeningUnavailable);
}


// A first handshake message (an ephemeral key) from `sender` to `recipient`.
BitchatFrame handshakeFrom(ByteView sender, std::optional<Bytes> recipient, std::uint8_t seed) {
    BitchatFrame::V1Options options;
    options.recipient = std::move(recipient);
    return BitchatFrame::v1(Bytes(32, seed), sender, kWallClock, 7, 16, options);
}

Bytes peerIdOf(std::uint32_t index) {
    Bytes id(8, 0x5A);
    for (std::size_t i = 0; i < 4; ++i) id[4 + i] = static_cast<std::uint8_t>(index >> (8 * (3 - i)));
    return id;
}

TEST_F(BitchatPrivatePairTest, PacketsNotForThePersonaMakeNoPeer) {
    const auto side = a.privates();
    const Bytes own = a.generation()->snapshot()->peerId;
    const struct {
        const char* name;
        BitchatFrame frame;
    } cases[] = {
        {"from the own peer id", handshakeFrom(own, own, 1)},
        {"a broadcast", handshakeFrom(peerIdOf(1), Bytes(8, 0xFF), 2)},
        {"for another recipient", handshakeFrom(peerIdOf(2), peerIdOf(3), 3)},
        {"without a recipient", handshakeFrom(peerIdOf(4), std::nullopt, 4)},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        run(side->receive(item.frame, [] { return true; }));
        EXPECT_EQ(side->peerCount(), 0u);
    }
    // The same packet addressed to the persona makes its sender's peer.
    run(side->receive(handshakeFrom(peerIdOf(5), own, 5), [] { return true; }));
    EXPECT_EQ(side->peerCount(), 1u);
}

TEST_F(BitchatPrivatePairTest, ACiphertextAheadOfTheLastHandshakeMessageIsReplayedOnceEstablished) {
    // A stranger answered by B: its Noise session runs here, its packets go
    // straight to B's private side, and B's answers are read off the air.
    const auto ownStatic =
        std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x51)));
    const auto ephemeral =
        std::make_shared<const crypto::X25519KeyPair>(crypto::X25519KeyPair::fromPrivateKey(Bytes(32, 0x52)));
    auto session = std::make_shared<BitchatNoiseSession>([] { return true; }, ephemeral, true, ownStatic);
    const Bytes digest = crypto::sha256(ownStatic->publicKey);
    const Bytes stranger(digest.begin(), digest.begin() + 8);
    const Bytes bPeer = *hexDecode(b.peer());
    const auto toB = [&](int type, Bytes payload) {
        BitchatFrame::V1Options options;
        options.recipient = bPeer;
        run(b.privates()->receive(BitchatFrame::v1(payload, stranger, kWallClock, 7, type, options),
                                  [] { return true; }));
        settleStorage();
    };
    air.setTracing(true);
    toB(16, session->writeMessage());
    std::optional<Bytes> answer;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        const auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame || frame->type() != 16 || !frame->recipient() || !frame->plainPayload()) continue;
        if (Bytes(frame->recipient()->begin(), frame->recipient()->end()) != stranger) continue;
        answer = Bytes(frame->plainPayload()->begin(), frame->plainPayload()->end());
    }
    ASSERT_TRUE(answer.has_value());
    session->readMessage(*answer);
    const Bytes last = session->writeMessage();
    const auto channel = BitchatPeerChannel::bind([] { return true; }, bPeer, session);
    ASSERT_NE(channel, nullptr);
    // The first text overtakes the handshake's last message.
    toB(17, channel->sendMessage("overtaking", "early-1"));
    EXPECT_EQ(b.privates()->shared()->early.size(), 1u);
    EXPECT_EQ(b.privates()->conversation(hexEncode(stranger)), nullptr);
    toB(16, last);
    ASSERT_TRUE(runUntil([&] { return b.privates()->conversation(hexEncode(stranger)) != nullptr; }, 5s));
    EXPECT_EQ(b.privates()->shared()->early.size(), 0u);
    const auto conversation = b.privates()->conversation(hexEncode(stranger));
    EXPECT_EQ(conversation->state(), BitchatConsentState::undecided);
    const auto rows = thread(b, conversation->fingerprint());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().get("body").optionalText(), "overtaking");
    EXPECT_EQ(rows.front().get("message_id").optionalText(), "early-1");
    // As a request: one notice, without its body.
    ASSERT_EQ(b.notices.size(), 1u);
    EXPECT_TRUE(b.notices.front()->content().request);
    EXPECT_EQ(b.notices.front()->content().body, "");
}

TEST_F(BitchatPrivatePairTest, TheRuntimeHoldsAtMost256PrivatePeers) {
    const auto side = a.privates();
    const Bytes own = a.generation()->snapshot()->peerId;
    for (std::uint32_t index = 0; index < 256; ++index) {
        run(side->receive(handshakeFrom(peerIdOf(index), own, 7), [] { return true; }));
    }
    settleStorage();
    ASSERT_EQ(side->peerCount(), 256u);
    run(side->receive(handshakeFrom(peerIdOf(256), own, 7), [] { return true; }));
    EXPECT_EQ(side->peerCount(), 256u);
    test::expectError<StateError>([&] { run(side->initiate(b.peer(), [] { return true; })); },
                                  BitchatPersonaPrivates::kReservation);
    // Once their handshakes lapse, the strangers' peers hold nothing and
    // give their places back at the next maintenance; a minute later the
    // Noise handshake budget they spent is free again.
    settleFor(61s);
    run(a.transport->maintenanceHook());
    settleStorage();
    EXPECT_EQ(side->peerCount(), 0u);
    run(side->initiate(b.peer(), [] { return true; }));
    EXPECT_TRUE(runUntil([&] { return a.conversationWith(b) != nullptr; }, 20s));
}


TEST_F(BitchatPrivatePairTest, ARecordedFailureKeepsItsPeerFromIdleRetirement) {
    const auto side = a.privates();
    const std::string stranger = hexEncode(peerIdOf(9));
    // The gesture lapses once the opening has begun.
    int asked = 0;
    test::expectError<StateError>([&] { run(side->initiate(stranger, [&asked] { return ++asked == 1; })); },
                                  "Original private opening retired");
    ASSERT_EQ(side->peerCount(), 1u);
    ASSERT_TRUE(side->failure(stranger));
    settleFor(61s);
    run(a.transport->maintenanceHook());
    settleStorage();
    // The failure is still there to show, and so is its peer.
    EXPECT_EQ(side->peerCount(), 1u);
    EXPECT_TRUE(side->failure(stranger));
}

TEST_F(BitchatPrivatePairTest, ThePrivateServicesAnswerOnlyWhileThePersonaReads) {
    const BitchatPrivateServices services(a.runtime);
    // A gesture opens one conversation only.
    const auto used = gesture();
    ASSERT_TRUE(used->claim());
    test::expectError<StateError>([&] { run(services.startPrivate(b.peer(), used)); },
                                  BitchatPersonaPrivates::kOpeningUnavailable);
    converse();
    const auto conversation = services.privateConversation(b.peer());
    ASSERT_NE(conversation, nullptr);
    EXPECT_EQ(conversation, a.conversationWith(b));
    EXPECT_NE(services.privateOutbox(conversation), nullptr);
    EXPECT_FALSE(services.privateConnecting(b.peer()));
    EXPECT_FALSE(services.privateFailure(b.peer()));
    run(test::awaitResult(services.privateOutbox(conversation)->send(BitchatTextPlan::privateMessage("hi"), gesture())));
    settleStorage();
    const BitchatGate read = services.capturePrivateRead();
    const auto threads = run(services.privateThreads(std::nullopt, read));
    ASSERT_EQ(threads.rows.size(), 1u);
    EXPECT_EQ(threads.rows.front().get("body").optionalText(), "hi");
    const auto page =
        run(services.privateThreadPage(std::nullopt, read, a.peer(), conversation->fingerprint()));
    EXPECT_EQ(page.rows.size(), 1u);
    // Once reading stops, the read gate lapses for good and every read is
    // refused as the owner's.
    const std::string persona = a.peer();
    const std::string remote = b.peer();
    a.mode->turnOff();
    settleStorage();
    EXPECT_FALSE(read());
    EXPECT_EQ(services.privateConversation(remote), nullptr);
    const struct {
        const char* name;
        std::function<void()> call;
    } cases[] = {
        {"privateThreads", [&] { run(services.privateThreads(std::nullopt, [] { return true; })); }},
        {"privateThreadPage",
         [&] { run(services.privateThreadPage(std::nullopt, [] { return true; }, persona, std::string(64, 'c'))); }},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        try {
            item.call();
            ADD_FAILURE() << "the read was not refused";
        } catch (const BitchatHistoryRetired& refused) {
            EXPECT_EQ(refused.step(), item.name);
            EXPECT_EQ(refused.refusal(), "owner");
        }
    }
    test::expectError<StateError>([&] { run(services.startPrivate(remote, gesture())); },
                                  BitchatPrivateServices::kPersonaMissing);
}


TEST_F(BitchatPrivatePairTest, BackInRangeTheConversationRebindsAndKeepsItsOutbox) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto first = a.conversationWith(b);
    const auto outbox = a.privates()->outbox(first);
    ASSERT_NE(outbox, nullptr);
    air.setInRange("A", "B", false);
    air.cut("A", "B");
    ASSERT_TRUE(runUntil([&] { return a.ble->bitchatLinkCount() == 0 && b.ble->bitchatLinkCount() == 0; }, 10s));
    // Without a route the conversation is no longer shown.
    EXPECT_EQ(a.conversationWith(b), nullptr);
    settleFor(60s);
    air.setInRange("A", "B", true);
    const auto rebound = [&] {
        const auto now = a.conversationWith(b);
        return now && now != first;
    };
    for (int pass = 0; pass < 12 && !rebound(); ++pass) {
        runUntil(rebound, 5s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    ASSERT_TRUE(rebound());
    // Let the new binding and its flush end: meanwhile the outbox refuses
    // another operation.
    settleFor(1s);
    if (const auto failure = a.privates()->failure(b.peer())) ADD_FAILURE() << describeException(failure);
    // The same remote key keeps the outbox, and the accepted decision.
    EXPECT_EQ(a.privates()->outbox(a.conversationWith(b)), outbox);
    EXPECT_EQ(a.conversationWith(b)->outbox(), outbox);
    EXPECT_EQ(a.conversationWith(b)->state(), BitchatConsentState::accepted);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("back again"), gesture())));
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 1 &&
                   rows.front().get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        20s));
    ASSERT_EQ(thread(b, a).size(), 1u);
    EXPECT_EQ(thread(b, a).front().get("body").optionalText(), "back again");
}


TEST_F(BitchatPrivatePairTest, ATextSentWhileThePeerIsAwayIsDeliveredOnceItIsBack) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    const auto first = a.conversationWith(b);
    const auto outbox = a.privates()->outbox(first);
    ASSERT_NE(outbox, nullptr);
    air.setInRange("A", "B", false);
    air.cut("A", "B");
    ASSERT_TRUE(runUntil([&] { return a.ble->bitchatLinkCount() == 0 && b.ble->bitchatLinkCount() == 0; }, 10s));
    ASSERT_EQ(a.conversationWith(b), nullptr);
    // The page still shows the outbox: the text waits in it, stored.
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("while you were away"), gesture())));
    EXPECT_EQ(outbox->queued(), 1u);
    const auto waiting = thread(a, first->fingerprint());
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting.front().get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::queued));
    settleFor(60s);
    air.setInRange("A", "B", true);
    const auto rebound = [&] {
        const auto now = a.conversationWith(b);
        return now && now != first && b.conversationWith(a);
    };
    for (int pass = 0; pass < 12 && !rebound(); ++pass) {
        runUntil(rebound, 5s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    ASSERT_TRUE(rebound());
    EXPECT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 1 &&
                   rows.front().get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        20s));
    // Further maintenance sends it no second time.
    for (int pass = 0; pass < 3; ++pass) {
        settleFor(5s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    const auto received = thread(b, a);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received.front().get("body").optionalText(), "while you were away");
    EXPECT_EQ(outbox->queued(), 0u);
    if (const auto failure = a.privates()->failure(b.peer())) ADD_FAILURE() << describeException(failure);
}


TEST_F(BitchatPrivatePairTest, ARestartedPeerKeepsItsThreadsAndComesBackUnderANewPeerId) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("before the restart"), gesture())));
    ASSERT_TRUE(runUntil(
        [&] {
            const auto rows = thread(a, b);
            return rows.size() == 1 &&
                   rows.front().get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered);
        },
        10s));
    const std::string oldPeer = b.peer();
    const std::string noise = b.conversationWith(a)->fingerprint();
    const auto before = thread(b, a);
    ASSERT_EQ(before.size(), 1u);
    restart(b, "Bea");
    ASSERT_TRUE(runUntil([&] { return b.privates() && b.privates()->dataCurrent(); }, 10s));
    // Its thread list still holds the conversation, with its part and state.
    const BitchatPrivateServices services(b.runtime);
    const auto threads = run(services.privateThreads(std::nullopt, services.capturePrivateRead()));
    ASSERT_EQ(threads.rows.size(), 1u);
    EXPECT_EQ(threads.rows.front().get("body").optionalText(), "before the restart");
    const auto kept = thread(b, oldPeer, noise);
    ASSERT_EQ(kept.size(), 1u);
    for (const char* column : {"message_id", "body", "outgoing", "state", "sequence"}) {
        SCOPED_TRACE(column);
        EXPECT_EQ(kept.front().get(column).optionalText(), before.front().get(column).optionalText());
        EXPECT_EQ(kept.front().get(column).optionalInteger(), before.front().get(column).optionalInteger());
    }
    // B comes back under a new peer id; a conversation with it starts over.
    ASSERT_TRUE(runUntil([&] { return a.heard() >= 1 && b.heard() == 1; }, 30s));
    EXPECT_NE(b.peer(), oldPeer);
    run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
    ASSERT_TRUE(runUntil([&] { return a.conversationWith(b) && b.conversationWith(a); }, 20s));
    // B's persona has new keys, so each side's decision on the other starts
    // undecided; A's key is the one B's history already knows.
    EXPECT_EQ(a.conversationWith(b)->state(), BitchatConsentState::undecided);
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::undecided);
    EXPECT_EQ(b.conversationWith(a)->fingerprint(), noise);
    EXPECT_EQ(thread(b, oldPeer, noise).size(), 1u);
}


TEST_F(BitchatPrivatePairTest, ARoomSwitchEndsTheGatesOfTheOldRoomForGood) {
    converse();
    const BitchatPrivateServices services(a.runtime);
    const BitchatGate read = services.capturePrivateRead();
    const auto oldRoom = a.runtime->room();
    const auto conversation = a.conversationWith(b);
    const auto outbox = a.privates()->outbox(conversation);
    ASSERT_TRUE(read());
    ASSERT_TRUE(conversation->current());
    ASSERT_TRUE(outbox->current());
    // Every capture of the mode lapses: the room closes and a new one opens.
    a.mode->lapse();
    a.mode->changes.update();
    ASSERT_TRUE(runUntil(
        [&] {
            const auto side = a.privates();
            return a.runtime->room() && a.runtime->room() != oldRoom && side && side->dataCurrent();
        },
        20s));
    EXPECT_FALSE(read());
    EXPECT_FALSE(conversation->current());
    EXPECT_FALSE(outbox->current());
    test::expectTaskError<StateError>(
        test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("too late"), gesture())),
        "Original private outbox retired");
    // The new room's reads answer again, under a gate of their own.
    const BitchatGate again = services.capturePrivateRead();
    EXPECT_TRUE(again());
    EXPECT_FALSE(read());
    EXPECT_NO_THROW(run(services.privateThreads(std::nullopt, again)));
}


TEST_F(BitchatPrivatePairTest, AnImageAndAHundredKilobyteVoiceNoteGoEachWayInFragments) {
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    air.setTracing(true);
    const auto settled = [&](const Device& self, const Device& other) {
        const auto rows = thread(self, other);
        std::size_t delivered = 0;
        for (const auto& row : rows) {
            if (row.get("outgoing").optionalInteger() == 1 &&
                row.get("state").optionalInteger() == static_cast<std::int64_t>(BitchatStoredState::delivered)) {
                ++delivered;
            }
        }
        return delivered;
    };
    for (const auto& pair : {std::pair<Device*, Device*>{&a, &b}, std::pair<Device*, Device*>{&b, &a}}) {
        Device& from = *pair.first;
        Device& to = *pair.second;
        SCOPED_TRACE(from.address + " to " + to.address);
        const auto outbox = from.privates()->outbox(from.conversationWith(to));
        ASSERT_NE(outbox, nullptr);
        run(test::awaitResult(outbox->sendImage(
            history_testing::preparedImage(history_testing::readPicture("photo_45k.jpg"), createBitchatImageFileName()),
            gesture())));
        run(test::awaitResult(outbox->sendVoice(
            history_testing::preparedVoice(history_testing::paddedVoice(100 * 1024), createBitchatVoiceFileName()),
            gesture())));
        ASSERT_TRUE(runUntil([&] { return settled(from, to) == 2; }, 60s));
        std::vector<std::int64_t> kinds;
        for (const auto& row : thread(to, from)) {
            if (row.get("outgoing").optionalInteger() == 0) kinds.push_back(row.get("message_type").optionalInteger().value_or(-1));
        }
        EXPECT_EQ(kinds, (std::vector<std::int64_t>{storedValue(BitchatStoredKind::image),
                                                    storedValue(BitchatStoredKind::voice)}));
        // A media notice each, without a body; the voice note's replaced
        // the image's.
        ASSERT_EQ(to.notices.size(), 2u);
        const auto& picture = to.notices[0]->content();
        const auto& voice = to.notices[1]->content();
        EXPECT_EQ(picture.kind, BitchatStoredKind::image);
        EXPECT_EQ(voice.kind, BitchatStoredKind::voice);
        for (const auto* content : {&picture, &voice}) {
            EXPECT_EQ(content->body, "");
            EXPECT_FALSE(content->request);
            EXPECT_EQ(content->persona, to.peer());
            EXPECT_EQ(content->noise, to.conversationWith(from)->fingerprint());
        }
        EXPECT_FALSE(to.notices[0]->current());
        EXPECT_TRUE(to.notices[1]->current());
    }
    std::size_t fragments = 0;
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        const auto frame = BitchatFrame::tryDecode(packet.value);
        if (frame && frame->type() == static_cast<int>(BitchatType::fragment)) ++fragments;
    }
    // Each file goes as a few hundred fragments of at most 517 bytes.
    EXPECT_GT(fragments, 400u);
    // Two files and their receipts each way.
    EXPECT_GE(expectPrivateTraceShape(), 8u);
}


TEST_F(BitchatPrivatePairTest, APeerThatHasNotAcceptedTakesNoFile) {
    converse();
    const auto outbox = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->sendImage(
        history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"), createBitchatImageFileName()),
        gesture())));
    settleFor(10s);
    EXPECT_TRUE(thread(b, a).empty());
    EXPECT_TRUE(b.notices.empty());
    const auto rows = thread(a, b);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows.front().get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::delivered));
    EXPECT_EQ(b.conversationWith(a)->state(), BitchatConsentState::undecided);
    EXPECT_FALSE(b.privates()->failure(a.peer()));
}


TEST_F(BitchatPrivatePairTest, FilesGoOnlyBetweenPeersThatAnnounceTheyTakeThem) {
    // A retries file parts but takes no private files.
    a.capabilities = BitchatPeerState::kRetriesFiles;
    restart(a, "Ada");
    ASSERT_TRUE(runUntil([&] { return a.heard() == 1 && b.heard() == 1; }, 30s));
    converse();
    run(test::awaitResult(b.conversationWith(a)->decide(true, accept())));
    settleStorage();
    // B offers A neither an image nor a voice note...
    const auto toA = b.privates()->outbox(b.conversationWith(a));
    ASSERT_NE(toA, nullptr);
    test::expectError<StateError>(
        [&] {
            run(test::awaitResult(toA->sendImage(
                history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"),
                                               createBitchatImageFileName()),
                gesture())));
        },
        "Original accepted private image unavailable");
    test::expectError<StateError>(
        [&] {
            run(test::awaitResult(toA->sendVoice(
                history_testing::preparedVoice(history_testing::paddedVoice(4 * 1024), createBitchatVoiceFileName()),
                gesture())));
        },
        "Original accepted private voice unavailable");
    // ...and keeps none that A sends it, although A may send them: B takes
    // private files.
    const auto toB = a.privates()->outbox(a.conversationWith(b));
    ASSERT_NE(toB, nullptr);
    run(test::awaitResult(toB->sendImage(
        history_testing::preparedImage(history_testing::readPicture("photo_300.jpg"), createBitchatImageFileName()),
        gesture())));
    settleFor(10s);
    EXPECT_TRUE(thread(b, a).empty());
    EXPECT_TRUE(b.notices.empty());
    const auto sent = thread(a, b);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent.front().get("state").optionalInteger(), static_cast<std::int64_t>(BitchatStoredState::delivered));
    EXPECT_FALSE(b.privates()->failure(a.peer())) << "a refused file is no failure of the peer";
    // Texts still go both ways over the same channel.
    run(test::awaitResult(toB->send(BitchatTextPlan::privateMessage("no pictures then"), gesture())));
    run(test::awaitResult(toA->send(BitchatTextPlan::privateMessage("words it is"), gesture())));
    EXPECT_TRUE(runUntil([&] { return thread(b, a).size() == 2 && thread(a, b).size() == 3; }, 10s));
}


TEST_F(BitchatPrivatePairTest, AHandshakeWriteRefusedOnceVisibilityLapsedNamesTheRoute) {
    // A's first handshake message is on its way when A stops being visible.
    air.setHangWrites("A", "B", true);
    auto opening = BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture());
    settle();
    a.mode->visible = false;
    air.setHangWrites("A", "B", false);
    air.releaseHungWrites("A", "B");
    settle();
    const auto named = [](const std::function<void()>& call) -> std::optional<std::string> {
        try {
            call();
        } catch (const BitchatWriteRetired& refused) {
            return refused.purpose.value_or("none");
        } catch (const std::exception& other) {
            return std::string("another error: ") + other.what();
        }
        return std::nullopt;
    };
    EXPECT_EQ(named([&] { run(std::move(opening)); }), "routeBefore.visibility");
    // The peer keeps the failure for the screens.
    const auto failure = a.privates()->failure(b.peer());
    ASSERT_TRUE(failure);
    EXPECT_EQ(named([&] { std::rethrow_exception(failure); }), "routeBefore.visibility");
}


TEST_F(BitchatPrivatePairTest, EachSideAnnouncesItsPeerStateOncePerChannel) {
    air.setTracing(true);
    converse();
    // Maintenance passes check the binding again and send nothing new.
    for (int pass = 0; pass < 3; ++pass) {
        settleFor(10s);
        for (auto* device : {&a, &b}) {
            if (device->transport->maintenanceHook) run(device->transport->maintenanceHook());
        }
    }
    settleStorage();
    std::map<std::string, std::size_t> encrypted;
    std::map<std::string, std::size_t> handshakes;
    BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
    for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
        auto frame = BitchatFrame::tryDecode(packet.value);
        if (!frame) continue;
        if (frame->type() == static_cast<int>(BitchatType::fragment)) {
            auto whole = assembler.append(*frame);
            if (!whole) continue;
            frame = whole->frame;
        }
        if (frame->type() == 17) ++encrypted[packet.from];
        if (frame->type() == 16) ++handshakes[packet.from];
    }
    // Nothing was written but the peer states: one each way.
    EXPECT_EQ(encrypted["A"], 1u);
    EXPECT_EQ(encrypted["B"], 1u);
    // The XX handshake: two messages from the initiator, one from B.
    EXPECT_EQ(handshakes["A"], 2u);
    EXPECT_EQ(handshakes["B"], 1u);
    EXPECT_EQ(expectPrivateTraceShape(), 5u);
}

// The foreign peer's script (bitchat_reference_peer.py, with
// python3-dissononce and python3-cryptography, part of the test setup: when
// they are missing the test fails rather than skips) in a child process,
// one JSON request and answer a line over pipes, every answer awaited for
// at most ten seconds.
class ReferencePeerScript {
public:
    ReferencePeerScript() {
        const std::string script = (std::filesystem::path(ULVOX_VECTORS_DIR) /
                                    "../../ulvoxen_app/bitchat/private_generation/tests/bitchat_reference_peer.py")
                                       .lexically_normal()
                                       .string();
        int toChild[2];
        int fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            throw std::runtime_error("pipe");
        }
        m_pid = ::fork();
        if (m_pid < 0) throw std::runtime_error("fork");
        if (m_pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execl("/usr/bin/python3", "/usr/bin/python3", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = fromChild[0];
        m_out = toChild[1];
    }
    ReferencePeerScript(const ReferencePeerScript&) = delete;
    ReferencePeerScript& operator=(const ReferencePeerScript&) = delete;
    ~ReferencePeerScript() {
        if (m_out >= 0) ::close(m_out);
        if (m_in >= 0) ::close(m_in);
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
    }

    // The script's answer; a failed or silent script fails the test.
    nlohmann::json ask(const nlohmann::json& request) {
        const std::string line = request.dump() + "\n";
        for (std::size_t done = 0; done < line.size();) {
            const auto n = ::write(m_out, line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the reference peer stopped reading");
            done += static_cast<std::size_t>(n);
        }
        std::string answer;
        for (;;) {
            pollfd wanted{m_in, POLLIN, 0};
            const int ready = ::poll(&wanted, 1, 10'000);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) throw std::runtime_error("the reference peer did not answer");
            char byte = 0;
            const auto n = ::read(m_in, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the reference peer ended: " + request.dump());
            if (byte == '\n') return nlohmann::json::parse(answer);
            answer.push_back(byte);
        }
    }

private:
    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
};

// A alone, in range of a foreign peripheral F that serves the Bitchat
// service at an ATT MTU of 517; what A writes to F goes to the reference
// script, and what the script answers F notifies to A.
class BitchatReferencePeerTest : public BitchatPrivatePairTest {
protected:
    void SetUp() override {
        build(a, "A", "Ada", false, std::string(64, 'a'));
        nlohmann::json start{{"op", "start"},
                             {"noisePrivate", hexEncode(Bytes(32, 0x5a))},
                             {"signingSeed", hexEncode(Bytes(32, 0x6b))},
                             {"nickname", "Ref"},
                             {"capabilities", 0x300}};
        const auto started = script.ask(start);
        peer = started["peer"].get<std::string>();
        radio = air.createRadio("F", MemoryBleRadioOptions{{true, true}});
        air.setMtu("A", "F", 517);
        radio->setWriteRequestHandler([this](const BleWriteRequest& request) {
            if (request.value) writes.push_back(*request.value);
            return ble_gatt::kAttSuccess;
        });
        BleServiceInfo service;
        service.uuid = ble_gatt::kBitchatService;
        service.characteristics.push_back(BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true});
        run(radio->addService(service));
        run(radio->startAdvertising({ble_gatt::kBitchatService}));
        ASSERT_TRUE(runUntil(
            [&] {
                const auto network = a.generation();
                if (!network) return false;
                return network->usable(network->link(BitchatDiscoveryGeneration::linkKey(BleRole::central, "F")));
            },
            30s));
        answer(script.ask({{"op", "announce"}, {"timestamp", now()}}));
        ASSERT_TRUE(runUntil([&] { return a.heard() == 1; }, 10s));
        ASSERT_TRUE(errors.empty()) << errors.front();
    }
    ~BitchatReferencePeerTest() override {
        // A goes before F's radio does.
        if (a.runtime && !a.runtime->isClosed()) {
            const SharedResult<void> closing = a.runtime->close();
            settleFor(3s);
        }
    }

    std::int64_t now() const {
        return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
    }
    // F notifies A of each packet the script answered with, and keeps its
    // events.
    void answer(const nlohmann::json& answered) {
        for (const auto& packet : packets(answered)) deliver(packet);
    }
    // The packets the script answered with, its events kept.
    std::vector<Bytes> packets(const nlohmann::json& answered) {
        if (answered.contains("events")) {
            for (const auto& event : answered["events"]) events.push_back(event);
        }
        std::vector<Bytes> found;
        for (const auto& packet : answered["packets"]) {
            const auto bytes = hexDecode(packet.get<std::string>());
            EXPECT_TRUE(bytes);
            if (bytes) found.push_back(*bytes);
        }
        return found;
    }
    void deliver(const Bytes& packet) {
        run(radio->notify(ble_gatt::kBitchatCharacteristic, packet, "A"));
        settleStorage();
    }
    // What the script answers to the next thing A writes to F, held back.
    nlohmann::json nextAnswer() {
        EXPECT_TRUE(runUntil([&] { return handed < writes.size(); }, 10s));
        if (handed >= writes.size()) return nlohmann::json{{"packets", nlohmann::json::array()}};
        const Bytes bytes = writes[handed++];
        return script.ask({{"op", "receive"}, {"packet", hexEncode(bytes)}, {"timestamp", now()}});
    }
    // Hands the script what A wrote to F since the last pass.
    void pump() {
        while (handed < writes.size()) {
            const Bytes bytes = writes[handed++];
            answer(script.ask({{"op", "receive"}, {"packet", hexEncode(bytes)}, {"timestamp", now()}}));
        }
    }
    std::size_t early() const { return a.privates()->shared()->early.size(); }
    nlohmann::json garbage(std::size_t size) { return script.ask({{"op", "garbage"}, {"size", size}, {"timestamp", now()}}); }
    bool pumpUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 10s) {
        for (auto passed = 0ms; passed < timeout; passed += 100ms) {
            pump();
            if (holds()) return true;
            advanceSettled(100ms);
        }
        pump();
        return holds();
    }
    // The script's events of that kind, in order.
    std::vector<nlohmann::json> seen(const std::string& kind) const {
        std::vector<nlohmann::json> found;
        for (const auto& event : events) {
            if (event["kind"] == kind) found.push_back(event);
        }
        return found;
    }
    std::shared_ptr<BitchatPrivateConversation> conversation() const {
        const auto side = a.privates();
        return side ? side->conversation(peer) : nullptr;
    }
    std::vector<SqlRow> rows() {
        const auto held = conversation();
        return held ? thread(a, held->fingerprint()) : std::vector<SqlRow>{};
    }
    static std::int64_t stateOf(const SqlRow& row) { return row.get("state").optionalInteger().value_or(-1); }

    ReferencePeerScript script;
    std::string peer;
    std::unique_ptr<MemoryBleRadio> radio;
    std::vector<Bytes> writes;
    std::size_t handed = 0;
    std::vector<nlohmann::json> events;
};

TEST_F(BitchatReferencePeerTest, AReferencePeerAnswersOurHandshakeThenStartsItsOwnAndTalksBothWays) {
    using State = BitchatStoredState;
    // Our handshake: the script answers as responder; each side then sends
    // its peer state once.
    run(BitchatPrivateServices(a.runtime).startPrivate(peer, gesture()));
    ASSERT_TRUE(pumpUntil([&] { return conversation() && seen("peerState").size() == 1; }));
    ASSERT_EQ(seen("established").size(), 1u);
    EXPECT_FALSE(seen("established")[0]["initiator"].get<bool>());
    EXPECT_EQ(seen("peerState")[0]["capabilities"].get<std::uint64_t>(),
              BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles);
    ASSERT_TRUE(pumpUntil([&] { return conversation()->channel()->peerState().has_value(); }));
    EXPECT_EQ(conversation()->channel()->peerState()->capabilities(), 0x300u);
    run(test::awaitResult(conversation()->decide(true, accept())));

    // Our text, its delivered and then its read receipt.
    const auto outbox = a.privates()->outbox(conversation());
    ASSERT_NE(outbox, nullptr);
    run(test::awaitResult(outbox->send(BitchatTextPlan::privateMessage("hello Ref"), gesture())));
    ASSERT_TRUE(pumpUntil([&] { return seen("message").size() == 1; }));
    EXPECT_EQ(seen("message")[0]["body"], "hello Ref");
    const std::string ours = seen("message")[0]["id"].get<std::string>();
    ASSERT_TRUE(pumpUntil(
        [&] { return rows().size() == 1 && stateOf(rows()[0]) == static_cast<std::int64_t>(State::delivered); }));
    EXPECT_EQ(rows()[0].get("message_id").optionalText(), ours);
    answer(script.ask({{"op", "read"}, {"id", ours}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return stateOf(rows()[0]) == static_cast<std::int64_t>(State::read); }));

    // Its text, our delivered and then our read receipt.
    answer(script.ask({{"op", "send"}, {"id", "ref-0001"}, {"body", "hello Ada"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return seen("delivered").size() == 1; }));
    EXPECT_EQ(seen("delivered")[0]["id"], "ref-0001");
    ASSERT_EQ(rows().size(), 2u);
    EXPECT_EQ(rows()[1].get("body").optionalText(), "hello Ada");
    EXPECT_EQ(rows()[1].get("outgoing").optionalInteger(), 0);
    EXPECT_TRUE(run(test::awaitResult(conversation()->read("ref-0001", [] { return true; }))));
    ASSERT_TRUE(pumpUntil([&] { return seen("read").size() == 1; }));
    EXPECT_EQ(seen("read")[0]["id"], "ref-0001");

    // Its own handshake: we answer as responder, peer states go again, and
    // the conversation carries on over the new session.
    // Past the tie-break window after A completed as initiator: a lower A
    // would otherwise ignore the script's first message and start afresh.
    pumpUntil([] { return false; }, 2s);
    const auto before = conversation();
    answer(script.ask({{"op", "initiate"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return seen("established").size() == 2 && seen("peerState").size() == 2; }));
    EXPECT_TRUE(seen("established")[1]["initiator"].get<bool>()) << nlohmann::json(events).dump();
    ASSERT_TRUE(pumpUntil([&] { return conversation() && conversation() != before; }));
    answer(script.ask({{"op", "send"}, {"id", "ref-0002"}, {"body", "still here"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return seen("delivered").size() == 2; }));
    EXPECT_EQ(seen("delivered")[1]["id"], "ref-0002");
    ASSERT_EQ(rows().size(), 3u);
    EXPECT_EQ(rows()[2].get("body").optionalText(), "still here");
    // Every event the script saw is one the conversation explains.
    for (const auto& event : events) EXPECT_NE(event["kind"], "private") << event.dump();
    EXPECT_TRUE(errors.empty()) << errors.front();
}

TEST_F(BitchatReferencePeerTest, ACiphertextFromAPeerWithoutASessionStartsAHandshakeAndIsDropped) {
    pump();
    answer(garbage(48));
    // A answers with a handshake of its own, which the script completes.
    ASSERT_TRUE(pumpUntil([&] { return seen("established").size() == 1 && conversation(); }));
    EXPECT_FALSE(seen("established")[0]["initiator"].get<bool>());
    EXPECT_EQ(early(), 0u);
    EXPECT_TRUE(rows().empty());
}

// The script starts the handshake and lets A's answer be answered out of
// order: a packet that opens under no session and its own peer state both
// overtake its last handshake message.
TEST_F(BitchatReferencePeerTest, CiphertextsAheadOfTheLastHandshakeMessageAreHeldAndReplayedOnceWithoutASecondHold) {
    pump();
    answer(script.ask({{"op", "initiate"}, {"timestamp", now()}}));
    // The script's last handshake message, then its peer state.
    const auto closing = packets(nextAnswer());
    ASSERT_EQ(closing.size(), 2u);
    ASSERT_EQ(seen("established").size(), 1u);
    EXPECT_TRUE(seen("established")[0]["initiator"].get<bool>());
    answer(garbage(48));
    deliver(closing[1]);
    EXPECT_EQ(early(), 2u);
    EXPECT_FALSE(conversation());
    deliver(closing[0]);
    ASSERT_TRUE(pumpUntil([&] { return conversation() && conversation()->channel()->peerState().has_value(); }));
    EXPECT_EQ(conversation()->channel()->peerState()->capabilities(), 0x300u);
    // The packet that did not open on replay is dropped, not held again.
    EXPECT_EQ(early(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return seen("peerState").size() == 1; }));
    // A new one that does not open under the session is dropped at once.
    answer(garbage(48));
    EXPECT_EQ(early(), 0u);
    answer(script.ask({{"op", "send"}, {"id", "ref-0001"}, {"body", "after all that"}, {"timestamp", now()}}));
    ASSERT_TRUE(pumpUntil([&] { return rows().size() == 1; }));
    EXPECT_EQ(rows()[0].get("body").optionalText(), "after all that");
}

// The same peer id comes back with another Noise key: no channel is bound
// for a key whose hash is not the id, so the conversation and the outbox
// of the old key are neither replaced nor handed to the new one, and what
// the new key sends is not stored.
TEST_F(BitchatReferencePeerTest, APeerIdBackWithAnotherNoiseKeyTakesNothingOfTheOldKey) {
    run(BitchatPrivateServices(a.runtime).startPrivate(peer, gesture()));
    ASSERT_TRUE(pumpUntil([&] { return conversation() && seen("peerState").size() == 1; }));
    const auto first = conversation();
    const std::string fingerprint = first->fingerprint();
    run(test::awaitResult(first->decide(true, accept())));
    const auto outbox = a.privates()->outbox(first);
    ASSERT_NE(outbox, nullptr);

    pumpUntil([] { return false; }, 2s);
    script.ask({{"op", "rekey"}, {"noisePrivate", hexEncode(Bytes(32, 0x7c))}});
    answer(script.ask({{"op", "initiate"}, {"timestamp", now()}}));
    // The script completes its side; A answers no peer state for it.
    ASSERT_TRUE(pumpUntil([&] { return seen("established").size() == 2; }));
    answer(script.ask({{"op", "send"}, {"id", "ref-0001"}, {"body", "it is me, really"}, {"timestamp", now()}}));
    pumpUntil([] { return false; }, 2s);
    EXPECT_EQ(seen("peerState").size(), 1u);
    EXPECT_TRUE(rows().empty());
    if (const auto held = conversation()) EXPECT_EQ(held->fingerprint(), fingerprint);
    EXPECT_FALSE(outbox->closed());
    EXPECT_EQ(a.privates()->outbox(first), outbox);
}

}  // namespace
}  // namespace ulvox::bitchat::runtime_testing
