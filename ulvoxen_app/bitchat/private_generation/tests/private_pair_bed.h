// The bed of the private pair tests: two devices running the discovery
// runtime with the real public room and the private side, in range of each
// other for the Bitchat service only at an ATT MTU of 517, B serving the
// Bitchat peripheral, on virtual time with the history databases settled
// before time moves on.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/expect_error.h"
#include "ulvox_async/async_log.h"
#include "ulvox_protocol/bitchat/bitchat_noise_session.h"
#include "ulvox_protocol/bitchat/bitchat_text_plan.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvox_transport/bitchat/bitchat_noise_peer.h"
#include "ulvox_transport/bitchat/bitchat_peer_channel.h"
#include "ulvoxen_app/bitchat/history/bitchat_history_store.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_conversation.h"
#include "ulvoxen_app/bitchat/private/bitchat_private_outbox.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_notice_port.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_public_room_binding.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_write_path.h"
#include "ulvoxen_app/bitchat/runtime/tests/runtime_test_bed.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/links/testing/memory_bitchat_channel.h"

namespace ulvox::bitchat::runtime_testing {

// Admits every public packet and publication: the public room's rate limits
// are not what these tests are about.
class OpenRoomTransport final : public BitchatRoomTransport {
public:
    explicit OpenRoomTransport(const DatabaseService* database) : m_database(database) {}
    const DatabaseService* historyDatabase() const override { return m_database; }
    // The outbox mode in build() and the history store in thread() use the same kAccount, so the
    // public room, the private side and the rows read back agree on one account.
    std::optional<std::string> signedInAccount() const override { return kAccount; }
    bool claimBitchatPublicIngress(const std::string&, bool, const std::string&) override { return true; }
    // Runs the publication at once without asking the predicate, and ends when the publication has
    // ended. An exception from it reaches the caller through the await.
    QCoro::Task<void> publishBitchatPublic(std::function<bool()>, std::function<QCoro::Task<void>()> publish) override {
        QCoro::Task<void> publishing = publish();
        co_await std::move(publishing);
    }

private:
    // Borrowed from the device's shared database pointer. Both teardown paths drop the runtime,
    // which is given the room factory, before they close the database.
    const DatabaseService* m_database;
};

// Everything one device is made of, in the order it is built. Members are destroyed in reverse, so
// the runtime goes before the mesh transport, which refers to the router and the backend, and the
// backend goes before the channel it was given.
struct Device {
    std::string address;
    std::string owner;
    // Holds history.db. It belongs to the Device and not to the runtime, so what was stored is
    // still there after restart().
    test::TemporaryFolder folder;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeMode> mode;
    // Not owned: the radio itself moves into the backend in build(). The pointer dangles once the
    // backend is reset, until the next build() sets it again.
    MemoryBleRadio* radio = nullptr;
    // Set for a peripheral alone and null for a central. restart() reads it to learn which of the
    // two the device was.
    std::unique_ptr<MemoryBitchatChannel> channel;
    std::unique_ptr<UniversalBleBackend> backend;
    std::unique_ptr<IdleRouterPort> router;
    std::unique_ptr<BleMeshTransport> ble;
    std::shared_ptr<BitchatDiscoveryRuntime> runtime;
    std::vector<std::shared_ptr<BitchatPrivateNotice>> notices;
    int refreshes = 0;
    // What the device announces in its peer state.
    std::uint64_t capabilities = BitchatPeerState::kAcceptsFiles | BitchatPeerState::kRetriesFiles;

    // Null while no run is active, so conditions can poll it during start and after close. The
    // runtime itself must exist.
    std::shared_ptr<BitchatDiscoveryGeneration> generation() const {
        const auto run = runtime->activeRun();
        return run ? run->activeGeneration() : nullptr;
    }
    // Goes from the active network to the persona scope and asks it for the private side of that
    // same generation. Null when the network or the scope is missing, or when what the scope holds
    // is not a BitchatPersonaPrivates.
    std::shared_ptr<BitchatPersonaPrivates> privates() const {
        const auto network = generation();
        const auto scope = runtime->personaScope();
        if (!network || !scope) return nullptr;
        return std::dynamic_pointer_cast<BitchatPersonaPrivates>(scope->privateGeneration(network->generation()));
    }
    // Needs an active generation, which it does not check for; hears() makes sure of one before
    // calling it. The id is read afresh on each call, since a restart can change it.
    std::string peer() const { return hexEncode(generation()->snapshot()->peerId); }
    // Zero also stands for a device that has no network yet, which lets runUntil() poll it from
    // the very start.
    std::size_t heard() const {
        const auto network = generation();
        return network ? network->presence().people().size() : 0;
    }
    // Whether `other` is among the people heard under its current peer id:
    // a restarted device's old id stays heard until presence forgets it.
    bool hears(const Device& other) const {
        const auto network = generation();
        if (!network || !other.generation()) return false;
        const std::string peer = other.peer();
        const auto people = network->presence().people();
        return std::any_of(people.begin(), people.end(), [&](const BitchatPerson& person) { return person.peer == peer; });
    }
    std::shared_ptr<BitchatPrivateConversation> conversationWith(const Device& other) const {
        const auto side = privates();
        return side ? side->conversation(other.peer()) : nullptr;
    }
};

class BitchatPrivatePairTest : public test::AsyncTest {
protected:
    // The link between the two addresses is described to the air before either radio exists. B's
    // runtime must then report its peripheral started before the bed puts the service on B's radio
    // and advertises it; after that both sides have 30 virtual seconds to hear each other.
    void SetUp() override {
        air.setCarriedServices("A", "B", std::vector<std::string>{ble_gatt::kBitchatService});
        air.setMtu("A", "B", 517);
        build(a, "A", "Ada", false, std::string(64, 'a'));
        build(b, "B", "Bea", true, std::string(64, 'b'));
        ASSERT_TRUE(runUntil([&] { return b.runtime->running() && b.runtime->activeRun()->peripheralStarted(); }, 10s));
        b.radio->serveService(BleServiceInfo{
            ble_gatt::kBitchatService, {BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true}}});
        b.radio->setAdvertisedServices({ble_gatt::kBitchatService});
        ASSERT_TRUE(runUntil([&] { return a.heard() == 1 && b.heard() == 1; }, 30s));
        // The message after << is evaluated only when the assertion fails, so front() is not
        // called on an empty vector.
        ASSERT_TRUE(errors.empty()) << errors.front();
    }

    // Tears each device down from the top: runtime, mesh transport, backend, then database.
    // Closing and disposal need virtual time to finish, hence the settling after each. The null
    // checks matter because a derived fixture may build A alone, and isClosed() skips a runtime
    // that such a fixture has closed already.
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

    // Builds the layers from the bottom up, each handed to the next: database, transport and mode,
    // radio, backend, mesh transport, runtime. SetUp() calls it on a fresh Device, restart() on
    // one whose old layers are closed; notices and refreshes are not cleared, so they add up over
    // restarts.
    void build(Device& device, const std::string& address, const std::string& nickname, bool peripheral,
               std::string owner) {
        device.address = address;
        device.owner = std::move(owner);
        // The key is the same on each build, so a restarted device can open the file its earlier
        // run wrote.
        device.database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((device.folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [this] { return clock.now(); }, [this] { return clock.now(); });
        test::runTask(device.database->open());
        device.services.registerService(device.database);
        device.transport = std::make_shared<FakeTransport>(device.services, [this] { return clock.now(); });
        device.mode = std::make_shared<FakeMode>(device.services, device.transport.get());
        device.mode->nick = nickname;
        auto radio = air.createRadio(address);
        // Taken before the move below, after which the local pointer is empty.
        device.radio = radio.get();
        if (peripheral) device.channel = std::make_unique<MemoryBitchatChannel>();
        // For a central, channel.get() is null, which tells the backend that there is no channel.
        device.backend = std::make_unique<UniversalBleBackend>(
            std::move(radio), timers, [this] { return clock.now(); }, device.channel.get());
        device.router = std::make_unique<IdleRouterPort>([this] { return clock.now(); });
        BleMeshTransportOptions options;
        options.sendBytesPerSecond = 0;
        device.ble = std::make_unique<BleMeshTransport>(*device.backend, timers, *device.router, std::move(options));
        // The mesh transport must be in place here before the runtime is made, because the runtime
        // is given this transport.
        device.transport->ble = device.ble.get();
        BitchatRuntimeOptions runtimeOptions;
        runtimeOptions.roomFactory =
            bitchatPublicRoomFactory(std::make_shared<OpenRoomTransport>(device.database.get()));
        BitchatPrivateSideOptions privateOptions;
        // Devices are members of the fixture and are not moved, so the address stays good for as
        // long as the callbacks can run. They look up mode and database through it when called,
        // not when built.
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
        // Read once per build: a test that changes device.capabilities sees the effect only after
        // the next build() or restart().
        privateOptions.capabilities = device.capabilities;
        runtimeOptions.privateSide = bitchatPrivateSide(std::move(privateOptions));
        // Wall time follows virtual time: after 2 virtual seconds it answers kWallClock + 2000. A
        // test that writes its own timestamps has to count the same way.
        runtimeOptions.wallClock = [this] {
            return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
        };
        // Both devices report into the one errors vector, so a test's check for emptiness covers A
        // and B together.
        device.runtime = std::make_shared<BitchatDiscoveryRuntime>(
            passThrough(), device.mode, [this](const std::string& text) { errors.push_back(text); },
            BitchatRuntimeNotices{}, device.services, device.transport, passThrough(), std::move(runtimeOptions));
        run(device.ble->start());
        device.runtime->onInit();
        settle();
    }

    // Closes the device's runtime, radio and history, then starts it again
    // over the same folder, serving the Bitchat peripheral once more when it
    // did.
    void restart(Device& device, const std::string& nickname) {
        // Must be read first, as the channel that tells a peripheral from a central is reset
        // further down.
        const bool peripheral = device.channel != nullptr;
        const SharedResult<void> closing = device.runtime->close();
        settleFor(3s);
        device.runtime.reset();
        const SharedResult<void> disposal = device.ble->dispose();
        settleFor(2s);
        // The mesh transport holds references to the router and the backend, and the backend a
        // pointer to the channel, so they are released in that order.
        device.ble.reset();
        device.router.reset();
        device.backend.reset();
        device.channel.reset();
        test::runTask(device.database->closeAndWait());
        // build() registers a new DatabaseService, so the closed one is taken out of the registry
        // before that.
        test::runTask(device.services.remove<DatabaseService>());
        // The owner is passed by value, so it is copied before build() assigns to the field it
        // came from. The same owner and folder make this the same device to its history, while the
        // nickname may differ.
        build(device, device.address, nickname, peripheral, device.owner);
        if (peripheral) {
            ASSERT_TRUE(runUntil(
                [&] { return device.runtime->running() && device.runtime->activeRun()->peripheralStarted(); }, 10s));
            // build() made a new radio, so the service and its advertisement are put on it again,
            // as SetUp() did for the first one.
            device.radio->serveService(
                BleServiceInfo{ble_gatt::kBitchatService,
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

    // Moves in whole steps: 3s at the default step is 30 steps, and 250ms would become 300ms. The
    // last settling also covers a duration of zero.
    void settleFor(std::chrono::milliseconds duration, std::chrono::milliseconds step = 100ms) {
        for (auto passed = 0ms; passed < duration; passed += step) advanceSettled(step);
        settleStorage();
    }

    // The history database works on a storage thread in real time: virtual
    // time goes on only once every job submitted so far has ended, so that
    // a slow disk cannot make virtual seconds pass while a write is pending.
    void settleStorage() {
        // A job that ends can resume a coroutine that submits another, so the devices are looked
        // at again until a pass finds neither database busy.
        for (;;) {
            settle();
            bool busy = false;
            for (auto* device : {&a, &b}) {
                // A device that was not built has no database and is passed over.
                if (!device->database || !device->database->connection().isBusy()) continue;
                busy = true;
                // An empty job on the busy database; waiting for it lets real time pass for the
                // storage thread while virtual time stands still.
                run(device->database->run([](SqlDatabase&) { return 0; }));
            }
            if (!busy) return;
        }
    }

    // Settles before the step so that no pending write is overtaken, and after it so that work set
    // off by timers that came due is finished before the caller looks.
    void advanceSettled(std::chrono::milliseconds step) {
        settleStorage();
        advance(step);
        settleStorage();
    }

    // The timeout counts virtual time. The condition is tested before each step and once more at
    // the end: 10s means up to 100 steps and 101 tests. A condition that already holds costs no
    // virtual time.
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
        // Without a conversation the answer is empty, just as for a conversation with no rows; a
        // test that expects no rows may want to check the conversation too.
        const auto conversation = self.conversationWith(other);
        if (!conversation) return {};
        return thread(self, conversation->fingerprint());
    }
    // Reads under the peer id the device has now. Rows kept under an earlier id need the overload
    // below, which takes the persona first and the other side's Noise fingerprint second.
    std::vector<SqlRow> thread(const Device& self, const std::string& noise) {
        return thread(self, self.peer(), noise);
    }
    std::vector<SqlRow> thread(const Device& self, const std::string& persona, const std::string& noise) {
        BitchatHistoryStore history(
            kAccount, [] { return true; }, *self.database, persona);
        // Fetches a single page, so a thread longer than one page does not come back whole. The
        // store is opened for this read and closed after it, while the device's database stays
        // open.
        auto page = run(test::awaitResult(history.privateThreadPage(
            std::nullopt, [] { return true; }, persona, noise)));
        run(test::awaitResult(history.close()));
        return page.rows;
    }

    // Each call makes a new action whose check holds, so no two steps of a test share one.
    static std::shared_ptr<BitchatConsentAction> accept() {
        return std::make_shared<BitchatConsentAction>([] { return true; });
    }
    static std::shared_ptr<SocialProfileAction> gesture() {
        return std::make_shared<SocialProfileAction>([] { return true; });
    }

    // A opens a conversation with B and accepts it; B's stays undecided.
    void converse() {
        run(BitchatPrivateServices(a.runtime).startPrivate(b.peer(), gesture()));
        // startPrivate() can end while the handshake is still under way, so the conversation is
        // awaited on both sides before A decides on its own.
        ASSERT_TRUE(runUntil([&] { return a.conversationWith(b) && b.conversationWith(a); }, 20s));
        run(test::awaitResult(a.conversationWith(b)->decide(true, accept())));
        settle();
    }

    // Every private packet on the air's trace is a Noise packet (type 16 or
    // 17) or a fragment of one, addressed to the other device, with TTL 7;
    // answers how many whole Noise packets there were.
    std::size_t expectPrivateTraceShape() {
        // One assembler serves the whole trace, so fragments are gathered across packets and in
        // both directions.
        BitchatFragmentAssembler assembler([] { return true; }, [this] { return clock.now(); }, {}, {});
        std::size_t noise = 0;
        for (const auto& packet : air.traceOf(ble_gatt::kBitchatService)) {
            auto frame = BitchatFrame::tryDecode(packet.value);
            // Bytes that do not decode as a frame are passed over, neither counted nor failed.
            if (!frame) continue;
            if (frame->type() == static_cast<int>(BitchatType::fragment)) {
                // A fragment carries the recipient of its whole packet.
                EXPECT_EQ(frame->ttl(), 7);
                // A fragment of a public packet has no recipient and is let through here; its
                // whole packet is sorted out below.
                if (frame->recipient()) {
                    EXPECT_EQ(hexEncode(*frame->recipient()), packet.from == "A" ? b.peer() : a.peer());
                }
                auto whole = assembler.append(*frame);
                if (!whole) continue;
                // From here on the whole packet stands in for its fragments: one sent in three
                // fragments is checked and counted once, when the third arrives.
                frame = whole->frame;
            }
            const int type = frame->type();
            // Announcements and the room's packets are public.
            if (frame->recipient() == std::nullopt && type != 16 && type != 17) continue;
            // Counted before its type is checked. An addressed packet of type 2, say, gets this
            // far and fails the type check, and a type 16 without a recipient gets this far and
            // fails the recipient check.
            ++noise;
            SCOPED_TRACE(packet.from + " wrote type " + std::to_string(type));
            EXPECT_TRUE(type == 16 || type == 17);
            EXPECT_EQ(frame->ttl(), 7);
            // Compares with the ids the devices have now, so call it while both still have the ids
            // under which the trace was written.
            const std::string to = packet.from == "A" ? b.peer() : a.peer();
            EXPECT_TRUE(frame->recipient().has_value());
            // EXPECT_TRUE lets the test go on after a failure, so the recipient is tested again
            // before it is dereferenced.
            if (frame->recipient()) EXPECT_EQ(hexEncode(*frame->recipient()), to);
        }
        return noise;
    }

    // The clock, the air and the errors are declared before the devices and so outlive them: the
    // devices' callbacks read the clock and add to the errors, and their radios come from the air.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::milliseconds(kWallClock)); });
    MemoryBleAir air{timers};
    std::vector<std::string> errors;
    Device a;
    Device b;
};

}  // namespace ulvox::bitchat::runtime_testing
