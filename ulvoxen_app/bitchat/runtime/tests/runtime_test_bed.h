// The bed of the discovery runtime tests: one device under test (a real
// Bluetooth mesh transport over a memory radio, the history database, the
// service registry) with doubles of the mode, the transport service, the
// public room and the private side that log what happens to them, and
// foreign Bitchat peers on the same air: raw radios serving the Bitchat
// service, signing what they send with personas of their own.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroTask>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvox_protocol/bitchat/bitchat_frame.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_persona_cycle.h"
#include "ulvox_transport/bitchat/tests/public_channel_bed.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_generation.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_run.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_persona_scope.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"
#include "ulvoxen_app/links/ble/ble_mesh_ports.h"
#include "ulvoxen_app/links/ble/ble_mesh_transport.h"
#include "ulvoxen_app/links/ble/universal_ble_backend.h"
#include "ulvoxen_app/links/testing/memory_ble_air.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::bitchat::runtime_testing {

using namespace std::chrono_literals;
using public_test::TestPersona;

inline const std::string kAccount = "device-1";
// Milliseconds. Both the bed's protocol clock and the runtime's wall clock count from this instant
// and advance with the same timers, so the two agree unless a test sets FakeTransport::rewound.
inline constexpr std::int64_t kWallClock = 1'760'000'000'000;

// Everything the doubles saw, in order.
struct Log {
    // The room and private doubles of a bed write into one list, so a test can compare the order
    // of events across them, such as whether a room closed before the private side did.
    std::vector<std::string> events;
    void add(std::string event) { events.push_back(std::move(event)); }
    std::size_t count(const std::string& event) const {
        // Whole strings are compared: counting "private.close" leaves out "private.close.retry"
        // and "private.closeData".
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    // The events among `wanted`, in order.
    std::vector<std::string> only(const std::set<std::string>& wanted) const {
        // Repeats are kept, so an event that happened twice shows up twice in the result.
        std::vector<std::string> kept;
        for (const auto& event : events) {
            if (wanted.contains(event)) kept.push_back(event);
        }
        return kept;
    }
};

// The mode as a set of switches a test flips directly. Flipping a field tells no listener; turnOff
// does, and a test that changes something else must call changes.update() itself if the runtime is
// to hear of it.
class FakeMode final : public BitchatRuntimeMode {
public:
    FakeMode(AppServices& services, const void* transport) : m_services(services), m_transport(transport) {}

    bool current() override { return isCurrent; }
    bool enabled() override { return isEnabled; }
    bool canRead() override { return isCurrent && isEnabled; }
    std::string nickname() override { return nick; }
    const std::string& account() const override { return kAccount; }
    // The condition is asked again at each call of the gate, not frozen at capture. A gate that
    // went false because isEnabled was cleared answers true again once the flag returns, unless
    // lapse() ran in between.
    BitchatGate captureRead() override { return capture([this] { return canRead(); }); }
    BitchatGate captureVisibility() override { return capture([this] { return canRead() && visible; }); }
    BitchatGate captureImages() override { return capture([this] { return canRead() && images; }); }
    SharedResult<void> ready() override { return readiness; }
    AppLifecycle& notifier() override { return changes; }
    const AppServices& services() const override { return m_services; }
    const void* transportIdentity() const override { return m_transport; }

    // Every capture taken so far answers false from now on.
    void lapse() { ++m_epoch; }
    // Mode off: captures lapse, listeners hear of it.
    void turnOff() {
        // The flag and the epoch change before the listeners are told, so a listener that asks
        // enabled() or an old gate from inside the update already gets the new answer.
        isEnabled = false;
        lapse();
        changes.update();
    }

    bool isCurrent = true;
    bool isEnabled = true;
    bool visible = true;
    // The account may use Bitchat images.
    bool images = true;
    std::string nick = "Ada";
    SharedResult<void> readiness = SharedResult<void>::completed();
    AppLifecycle changes;

private:
    // A gate remembers the epoch of its capture and holds while that is still the current one.
    // Captured at epoch 0, it fails for good after one lapse() makes the epoch 1, even with all
    // switches on, while a new capture works. The gate points at this mode, so the mode must
    // outlive it.
    BitchatGate capture(std::function<bool()> holds) {
        const auto epoch = m_epoch;
        return [this, epoch, holds = std::move(holds)] { return epoch == m_epoch && holds(); };
    }

    AppServices& m_services;
    const void* m_transport;
    std::uint64_t m_epoch = 0;
};

class FakeTransport final : public BitchatRuntimeTransport {
public:
    FakeTransport(AppServices& services, ProtocolClockFunction clock) : m_services(services), m_clock(std::move(clock)) {}

    bool closed() const override { return isClosed; }
    bool shuttingDown() const override { return false; }
    // The bed gives this same pointer to FakeMode, so the identity the mode reports matches the
    // transport the runtime is given.
    const void* identity() const override { return this; }
    // Compared by address: a second AppServices with the same contents counts as a different
    // registry.
    bool registeredIn(const AppServices& services) const override { return &services == &m_services; }
    BleMeshTransport* bluetooth() const override { return ble; }
    ProtocolTime now() const override { return m_clock() - rewound; }
    void bindOwner(std::function<QCoro::Task<void>()> close, std::function<QCoro::Task<void>()> maintain,
                   BitchatTunnelHooks tunnels) override {
        // A non-empty closeHook is the mark of an existing owner, so a second bind throws until
        // releaseOwner() clears it. Setting otherOwner or isClosed makes even the first bind fail,
        // and a refused bind leaves the stored hooks untouched.
        if (isClosed || otherOwner || closeHook) throw StateError("Original Bitchat owner unavailable");
        closeHook = std::move(close);
        maintenanceHook = std::move(maintain);
        tunnelHooks = std::move(tunnels);
    }
    void releaseOwner() override {
        // All three hooks go together, which frees the transport for the next bindOwner. The
        // counter rises on each call, even if nothing was bound, so a test can spot a doubled
        // release.
        closeHook = {};
        maintenanceHook = {};
        tunnelHooks = {};
        ++releases;
    }
    bool relayAllowed() const override { return relay; }
    std::uint64_t relayEpoch() const override { return epoch; }
    bool claimPublicIngress(const std::string& purpose, const std::string& key) override {
        // Recorded before the answer, so claims that were refused are in the list too.
        claims.emplace_back(purpose, key);
        return claimable;
    }
    std::chrono::milliseconds announcementInterval() const override { return interval; }
    std::int64_t discoveryGeneration() const override { return discovery; }
    std::optional<BitchatAnnouncementLease> borrowTunnelAnnouncement(
        ByteView, const std::optional<std::string>& previous) override {
        // A first borrow, which has no previous contact, is logged as "-".
        borrowedAfter.push_back(previous.value_or("-"));
        if (contacts.empty()) return std::nullopt;
        // Contacts are lent in rotation. With three contacts, a previous one at index 1 leads to
        // index 2, and one at index 2 wraps to (2 + 1) % 3 = 0. With no previous contact, or one
        // no longer listed, the rotation starts at index 0.
        std::size_t next = 0;
        for (std::size_t i = 0; i < contacts.size(); ++i) {
            if (previous && contacts[i] == *previous) next = (i + 1) % contacts.size();
        }
        // The lease never lapses. Its eight bytes all hold the index plus one, so the contact at
        // index 2 gets eight bytes of value 3 and a test can tell from the bytes which contact was
        // lent.
        return BitchatAnnouncementLease{contacts[next], [] { return true; }, Bytes(8, static_cast<std::uint8_t>(next + 1))};
    }
    bool meshHasLinks() const override { return meshLinks; }
    // A tag names its contact: "contact-" and the tag in hexadecimal.
    std::optional<BitchatTunnelContactLease> recognizeTunnelContact(ByteView noiseKey, ByteView tag) override {
        // The key is noted before the tag is looked at, so failed recognitions are counted as
        // well.
        recognitions.emplace_back(noiseKey.begin(), noiseKey.end());
        if (tag.empty() || !recognizes) return std::nullopt;
        PeerProfile profile;
        // A tag of the bytes 01 02 gives the contact "contact-0102". A test puts that id in
        // revokedContacts to revoke it.
        profile.id = "contact-" + hexEncode(tag);
        profile.name = "Contact";
        // The lease shares the set instead of copying it, so an id added later ends a lease
        // already lent. In the braces below, the gate copies the id before the profile is moved
        // away; the other order would leave the gate with a moved-from id.
        const auto revoked = revokedContacts;
        return BitchatTunnelContactLease{[revoked, id = profile.id] { return revoked->count(id) == 0; },
                                         std::move(profile)};
    }
    QCoro::Task<bool> receivePrivateTunnel(BitchatPrivateTunnelPacket packet, BitchatTunnelContactLease contact,
                                           BitchatGate arrival) override {
        // The arrival gate is kept, not asked, so a test can check later whether it still holds.
        // Receptions answered with false are recorded too.
        tunnelled.push_back(TunnelReception{packet.binding(), contact.profile.id, arrival});
        co_return takesTunnel;
    }
    QCoro::Task<void> receivePublicTunnel(std::string edge,
                                          std::shared_ptr<ulvox::BitchatPublicTunnelPacket> packet) override {
        publicTunnelled.emplace_back(std::move(edge), std::move(packet));
        co_return;
    }
    BitchatSosTexts sosTexts() override { return {"SOS", "SOS relayed from Ulvoxen", "SOS ended"}; }
    std::optional<BitchatSosCopyLease> borrowSosCopy(const AreaPost&) override {
        if (!lendsSosCopies) return std::nullopt;
        ++sosLeases;
        // The gate shares the flag behind sosLeasesHold, so writing false through the pointer ends
        // the leases already lent; pointing the field at a new flag would leave them tied to the
        // old one. Comparing sosLeases with sosReleases shows whether each lease came back. The
        // release hook points at this transport, which must still exist when it runs.
        return BitchatSosCopyLease{[held = sosLeasesHold] { return *held; }, [this] { ++sosReleases; }};
    }

    struct TunnelReception {
        std::string binding;
        std::string contact;
        BitchatGate arrival;
    };
    bool isClosed = false;
    bool otherOwner = false;
    BleMeshTransport* ble = nullptr;
    bool relay = true;
    std::uint64_t epoch = 1;
    bool claimable = true;
    std::vector<std::pair<std::string, std::string>> claims;
    std::chrono::milliseconds interval = 30s;
    std::int64_t discovery = 1;
    std::vector<std::string> contacts;
    std::vector<std::string> borrowedAfter;
    bool meshLinks = false;
    std::function<QCoro::Task<void>()> closeHook;
    std::function<QCoro::Task<void>()> maintenanceHook;
    BitchatTunnelHooks tunnelHooks;
    int releases = 0;
    bool recognizes = true;
    bool takesTunnel = true;
    std::shared_ptr<std::set<std::string>> revokedContacts = std::make_shared<std::set<std::string>>();
    std::vector<Bytes> recognitions;
    std::vector<TunnelReception> tunnelled;
    std::vector<std::pair<std::string, std::shared_ptr<ulvox::BitchatPublicTunnelPacket>>> publicTunnelled;
    bool lendsSosCopies = true;
    // Every lease lent so far holds while this does.
    std::shared_ptr<bool> sosLeasesHold = std::make_shared<bool>(true);
    // How far the protocol clock is set back from the bed's.
    std::chrono::milliseconds rewound{0};
    int sosLeases = 0;
    int sosReleases = 0;

private:
    AppServices& m_services;
    ProtocolClockFunction m_clock;
};

// A room that keeps what it is given and stores nothing in the database. It holds one public radio
// at a time, and its fields let a test delay readiness, delay or fail a reception, and fail a
// number of closes.
class FakeRoom final : public BitchatRoom {
public:
    FakeRoom(BitchatRoomOptions given, Log& log, int id) : options(std::move(given)), m_log(log), m_id(id) {}

    // Two things can end a room: its own retirement, or the condition the runtime passed in with
    // the options.
    bool current() override { return !retired && options.current(); }
    SharedResult<void> ready() override { return readiness; }
    std::shared_ptr<BitchatRoomRadio> attachRadio(BitchatRoomRadioParts parts) override {
        // A radio frees its place through closeRadio() alone. After a mere retireRadio() it is not
        // in closedRadios, so attaching the next one throws; the runtime has to retire, close and
        // then attach.
        if (radio && !closed(radio)) throw StateError("Original public radio still owned or mismatched");
        radio = std::make_shared<BitchatRoomRadio>([] { return true; }, std::move(parts), "fake");
        m_log.add("radio.attach");
        return radio;
    }
    void retireRadio(const std::shared_ptr<BitchatRoomRadio>& given) override { given->retire(); }
    SharedResult<void> closeRadio(const std::shared_ptr<BitchatRoomRadio>& given) override {
        given->retire();
        // Closing the same radio again is harmless and logs nothing, so the count of "radio.close"
        // is the number of different radios closed.
        if (!closed(given)) {
            m_log.add("radio.close");
            closedRadios.push_back(given);
        }
        return SharedResult<void>::completed();
    }
    bool ownsRadio(const std::shared_ptr<BitchatRoomRadio>& given) override {
        // It takes the very radio attached last, and one that is still current; a null pointer is
        // never owned.
        return given && given == radio && radio->current();
    }
    QCoro::Task<void> receive(BitchatFrame frame, std::string source, BitchatGate,
                              std::shared_ptr<BitchatRoomRadio> given) override {
        // A frame from a radio that was replaced or is no longer current is dropped without a
        // trace: no error, no entry in received.
        if (!ownsRadio(given)) co_return;
        if (receiveFails) throw StateError("room refused the packet");
        // Recorded before the wait below, so a test can see that a frame has arrived while its
        // reception is still pending. A frame refused by receiveFails never gets here.
        received.push_back(frame);
        sources.push_back(std::move(source));
        if (receiveGate) {
            // The copy lives in the coroutine's frame, so a test may clear or replace receiveGate
            // during the wait without touching the result being awaited.
            const SharedResult<void> gate = *receiveGate;
            co_await gate;
        }
        // As the history refuses a packet whose checks lapsed meanwhile.
        if (receiveFailsAfterGate) throw StateError("room refused the packet after its wait");
    }
    std::optional<BitchatAuthorChoice> authorChoice(const std::string& author) override {
        const auto found = choices.find(author);
        if (found == choices.end()) return std::nullopt;
        return found->second;
    }
    bool publicAuthorAllowed(const std::string& author) override {
        const auto choice = authorChoice(author);
        // An author without an entry in choices is not allowed; a test must add an unblocked
        // choice first. The room must also be current.
        return current() && choice && !choice->blocked;
    }
    void retire() override { retired = true; }
    SharedResult<void> close() override {
        retired = true;
        m_log.add("room.close");
        // failClose is the number of closes still to fail: with 2, the first and second calls fail
        // and the third completes. Each call logs "room.close" and leaves the room retired,
        // whatever its result, so retries can be counted.
        if (failClose > 0) {
            --failClose;
            return SharedResult<void>::failed(StateError("room close failed"));
        }
        return SharedResult<void>::completed();
    }
    std::optional<BitchatRoomRecovery> recovery() override { return BitchatRoomRecovery{}; }

    int id() const { return m_id; }
    bool closed(const std::shared_ptr<BitchatRoomRadio>& given) const {
        return std::find(closedRadios.begin(), closedRadios.end(), given) != closedRadios.end();
    }
    // The frames the room received, by type.
    std::vector<int> receivedTypes() const {
        std::vector<int> types;
        for (const auto& frame : received) types.push_back(frame.type());
        return types;
    }

    BitchatRoomOptions options;
    SharedResult<void> readiness = SharedResult<void>::completed();
    bool retired = false;
    bool receiveFails = false;
    int failClose = 0;
    std::shared_ptr<BitchatRoomRadio> radio;
    std::vector<std::shared_ptr<BitchatRoomRadio>> closedRadios;
    std::vector<BitchatFrame> received;
    std::vector<std::string> sources;
    std::optional<SharedResult<void>> receiveGate;
    bool receiveFailsAfterGate = false;
    std::map<std::string, BitchatAuthorChoice> choices;

private:
    Log& m_log;
    int m_id;
};

// The private side reduced to its life cycle: it is bound to a room, gets frames, is retired and
// is closed. Of the frames it keeps just the types.
class FakePrivate final : public BitchatPrivateGeneration {
public:
    explicit FakePrivate(Log& log) : m_log(log) {}

    QCoro::Task<void> bindData(std::shared_ptr<BitchatRoom> room) override {
        // While the gate is open the room is not yet bound, and boundRoom() still gives the old
        // value. That lets a test hold the runtime in the middle of binding and change something
        // meanwhile.
        if (bindGate) {
            const SharedResult<void> gate = *bindGate;
            co_await gate;
        }
        bound = std::move(room);
    }
    std::shared_ptr<BitchatRoom> boundRoom() override { return bound; }
    QCoro::Task<void> maintain() override {
        ++maintenance;
        co_return;
    }
    QCoro::Task<void> receive(BitchatFrame frame, BitchatGate) override {
        received.push_back(frame.type());
        co_return;
    }
    QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> publicKeys(Bytes) override {
        co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
    }
    bool retired() const override { return isRetired; }
    void retire() override { isRetired = true; }
    void retireData() override { dataRetired = true; }
    QCoro::Task<void> closeData() override {
        m_log.add("private.closeData");
        // Gives up its share of the room, so boundRoom() is null from here until the next
        // bindData().
        bound.reset();
        co_return;
    }
    SharedResult<void> close(bool retry) override {
        isRetired = true;
        // A first close and a repeated one get different names, so a test can tell whether the
        // runtime asked for a retry.
        m_log.add(retry ? "private.close.retry" : "private.close");
        return SharedResult<void>::completed();
    }

    std::shared_ptr<BitchatRoom> bound;
    std::optional<SharedResult<void>> bindGate;
    std::vector<int> received;
    int maintenance = 0;
    bool isRetired = false;
    bool dataRetired = false;

private:
    Log& m_log;
};

class CountingRelay final : public BitchatRelay {
public:
    bool current() override { return !retired; }
    void retire() override { retired = true; }
    QCoro::Task<void> receive(BitchatFrame frame, std::shared_ptr<BleBitchatLink>,
                              std::vector<std::shared_ptr<BleBitchatLink>>) override {
        // Notes the sender and forwards nothing. The links offered along with the frame are
        // ignored.
        offered.push_back(hexEncode(frame.sender()));
        co_return;
    }
    bool retired = false;
    std::vector<std::string> offered;
};

// A mesh router that owns nothing: the device under test speaks only Bitchat.
class IdleRouterPort final : public BleMeshRouterPort {
public:
    explicit IdleRouterPort(ProtocolClockFunction now, std::string id = std::string(64, 'a'))
        : m_now(std::move(now)), m_id(std::move(id)) {}
    std::string id() const override { return m_id; }
    ProtocolTime now() const override { return m_now(); }
    QCoro::Task<void> addLink(std::string, MeshLinkWriters, MeshLinkOptions) override { co_return; }
    void removeLink(const std::string&) override {}
    QCoro::Task<void> receive(std::string, Bytes) override { co_return; }
    QCoro::Task<void> announce() override { co_return; }
    bool ownsDirectIngress(const MeshDirectIngress&) const override { return false; }
    std::optional<MeshDirectEgress> directEgress(const std::string&, const std::string&) const override {
        return std::nullopt;
    }

private:
    ProtocolClockFunction m_now;
    std::string m_id;
};

// A Bitchat device of another application: a peripheral serving the Bitchat
// service, recording every write a central makes to it.
struct ForeignPeer {
    // Also the name of the peer's radio on the air, and with the central role it makes up the link
    // key that linkedTo() looks for.
    std::string address;
    std::unique_ptr<MemoryBleRadio> radio;
    TestPersona persona;
    std::vector<Bytes> writes;

    // The whole packets among the writes (fragments rebuilt), by type.
    std::vector<BitchatFrame> packets(ProtocolClockFunction clock) const {
        std::vector<BitchatFrame> whole;
        // A new assembler on each call, fed with the writes from the start, so calling this
        // repeatedly gives the same packets and not duplicates or leftovers.
        BitchatFragmentAssembler assembler([] { return true; }, std::move(clock), {}, {});
        for (const auto& bytes : writes) {
            auto frame = BitchatFrame::tryDecode(bytes);
            // Writes that do not decode as a frame are skipped without a failure; a test that
            // cares about them must look at writes itself.
            if (!frame) continue;
            if (frame->type() == static_cast<int>(BitchatType::fragment)) {
                // A fragment adds nothing until its set is complete. The rebuilt packet then
                // stands at the place of the write that completed it, and a set that never
                // completes is missing from the result.
                if (auto rebuilt = assembler.append(*frame)) whole.push_back(rebuilt->frame);
                continue;
            }
            whole.push_back(*frame);
        }
        return whole;
    }
};

// Builds the device under test at construction but not the runtime, so a test can set switches
// such as withRelay or nextRoomReady first and then call start(). Time is the timers' own and
// moves when the bed advances it.
class RuntimeBed : public test::AsyncTest {
protected:
    RuntimeBed() {
        database = std::make_shared<DatabaseService>(
            encryptedHistoryOptions((folder.path() / "history.db").string(), SecretBytes(Bytes(32, 4))),
            [this] { return clock.now(); }, [this] { return clock.now(); });
        // The database is opened before it is registered, so whoever finds it through the services
        // finds it open.
        test::runTask(database->open());
        services.registerService(database);
        transport = std::make_shared<FakeTransport>(services, [this] { return clock.now(); });
        // The mode needs the transport's address for its identity, so the transport has to be made
        // first.
        mode = std::make_shared<FakeMode>(services, transport.get());
        auto ownRadio = air.createRadio("A");
        // The backend takes ownership on the next line. This plain pointer is for tests to reach
        // the radio and is valid as long as the backend lives.
        radio = ownRadio.get();
        backend = std::make_unique<UniversalBleBackend>(std::move(ownRadio), timers, [this] { return clock.now(); });
        routerPort = std::make_unique<IdleRouterPort>([this] { return clock.now(); });
        BleMeshTransportOptions options;
        // Errors of the mesh transport do not fail a test by themselves; they are collected as
        // text for the test to check.
        options.onError = [this](std::exception_ptr error) { bleErrors.push_back(describeException(error)); };
        options.sendBytesPerSecond = 0;
        ble = std::make_unique<BleMeshTransport>(*backend, timers, *routerPort, std::move(options));
        transport->ble = ble.get();
    }

    ~RuntimeBed() override {
        // The teardown goes from user to used: the runtime closes while Bluetooth and the database
        // still work, the mesh transport is disposed of before the backend it refers to, and the
        // database closes last. A test that already closed the runtime skips the first step.
        if (runtime && !runtime->isClosed()) closeRuntime();
        runtime.reset();
        if (ble) {
            const SharedResult<void> disposal = ble->dispose();
            // Disposal needs time to pass, and time stands still unless the bed moves it, hence
            // two seconds of steps before the transport is destroyed.
            settleFor(2s);
            ble.reset();
        }
        backend.reset();
        peers.clear();
        test::runTask(database->closeAndWait());
    }

    // Called when the runtime is made, so withRelay, relayFactory and withPublicTunnel have no
    // effect if changed after start(). The callbacks point at the bed, which must outlive the
    // runtime.
    BitchatRuntimeOptions options() {
        BitchatRuntimeOptions made;
        made.roomFactory = [this](BitchatRoomOptions given) -> std::shared_ptr<BitchatRoom> {
            auto room = std::make_shared<FakeRoom>(std::move(given), log, static_cast<int>(rooms.size()) + 1);
            // The exchange empties the field, so the prepared readiness applies to one room; the
            // room after it is ready at once again. Ids count from 1 in order of creation.
            if (nextRoomReady) room->readiness = *std::exchange(nextRoomReady, std::nullopt);
            rooms.push_back(room);
            log.add("room.create");
            return room;
        };
        made.privateSide = [this](BitchatPrivateContext) -> std::shared_ptr<BitchatPrivateGeneration> {
            // This inner made is the private double, not the options being filled outside.
            // nextBindGate is used up by one double, as nextRoomReady is by one room.
            auto made = std::make_shared<FakePrivate>(log);
            if (nextBindGate) made->bindGate = *std::exchange(nextBindGate, std::nullopt);
            privates.push_back(made);
            log.add("private.create");
            return made;
        };
        if (withRelay) {
            made.relayFactory = [this](std::shared_ptr<BitchatDiscoveryGeneration>, std::shared_ptr<BitchatRoom>,
                                       std::shared_ptr<BitchatRoomRadio>) -> std::shared_ptr<BitchatRelay> {
                auto relay = std::make_shared<CountingRelay>();
                relays.push_back(relay);
                return std::static_pointer_cast<BitchatRelay>(relay);
            };
        }
        // Comes after the counting relay so that a test's own factory wins even when withRelay is
        // set; relays then stays empty.
        if (relayFactory) made.relayFactory = relayFactory;
        if (withPublicTunnel) made.timers = &timers;
        made.wallClock = [this] {
            // After five seconds of bed time this gives 1'760'000'005'000.
            return kWallClock + std::chrono::duration_cast<std::chrono::milliseconds>(timers.now()).count();
        };
        made.random = [this](std::span<std::uint8_t> out) {
            // Predictable but not constant: the first four bytes asked for are 1, 2, 3, 4, and the
            // next call goes on with 5. The cast wraps, so the 256th byte is 0 and the sequence
            // then repeats.
            for (auto& byte : out) byte = static_cast<std::uint8_t>(++randomCounter);
        };
        return made;
    }

    std::shared_ptr<BitchatDiscoveryRuntime> makeRuntime() {
        return std::make_shared<BitchatDiscoveryRuntime>(
            BitchatMediaOptimizer{}, mode, [this](const std::string& text) { reported.push_back(text); },
            BitchatRuntimeNotices{}, services, transport, BitchatMediaOptimizer{}, options());
    }

    // Made, initialized and settled.
    BitchatDiscoveryRuntime& start() {
        runtime = makeRuntime();
        runtime->onInit();
        settle();
        return *runtime;
    }

    void startBluetooth() {
        run(ble->start());
        settle();
        ble->setBitchatDiscovery(ble->bitchatDiscovery());
    }

    void closeRuntime() {
        // Closing starts here and finishes as the bed moves time on. If five seconds are not
        // enough, the test is marked as failed but goes on, so the destructor can still take down
        // the rest.
        const SharedResult<void> closing = runtime->close();
        settleFor(5s);
        if (!closing.isFinished()) ADD_FAILURE() << "the runtime did not close";
    }

    // The transport's maintenance pass, as the transport service runs it.
    void maintenance() {
        // The hook is there between bindOwner and releaseOwner. Outside that span this just
        // settles pending work, so a test does not learn from it that no pass ran.
        if (transport->maintenanceHook) run(transport->maintenanceHook());
        settle();
    }

    void settleFor(std::chrono::milliseconds duration, std::chrono::milliseconds step = 100ms) {
        // Whole steps are taken, so the time is rounded up: 250 ms in steps of 100 ms advances 300
        // ms. The step must be above zero or the loop never ends.
        for (auto passed = 0ms; passed < duration; passed += step) advance(step);
        settle();
    }

    // The condition is asked before each step and once more after the last, up to 601 times with
    // the defaults, so it should have no side effects. Running out of time returns false without
    // failing the test; the caller has to assert the result.
    bool runUntil(const std::function<bool()>& holds, std::chrono::milliseconds timeout = 60s,
                  std::chrono::milliseconds step = 100ms) {
        settle();
        for (auto passed = 0ms; passed < timeout; passed += step) {
            if (holds()) return true;
            advance(step);
        }
        return holds();
    }

    // A foreign Bitchat device advertising the Bitchat service, in range.
    ForeignPeer& addForeignPeer(const std::string& address, std::uint8_t seed, std::optional<int> mtu = 185) {
        auto peer = std::make_unique<ForeignPeer>();
        peer->address = address;
        peer->radio = air.createRadio(address, MemoryBleRadioOptions{{true, true}});
        peer->persona = public_test::makePersona(seed);
        air.setMtu("A", address, mtu);
        // The handler needs an address that stays valid after the owning pointer moves into peers.
        // The peer itself does not move when that vector grows, which also keeps the returned
        // reference good while further peers are added.
        auto* recorded = peer.get();
        peer->radio->setWriteRequestHandler([recorded](const BleWriteRequest& request) {
            // A request without a value is still acknowledged, but not recorded.
            if (request.value) recorded->writes.push_back(*request.value);
            return ble_gatt::kAttSuccess;
        });
        BleServiceInfo service;
        service.uuid = ble_gatt::kBitchatService;
        service.characteristics.push_back(BleCharacteristicInfo{ble_gatt::kBitchatCharacteristic, true, true, true});
        // The service is in place before the advertising starts, so a device that reacts to the
        // advertisement at once finds it.
        run(peer->radio->addService(service));
        run(peer->radio->startAdvertising({ble_gatt::kBitchatService}));
        peers.push_back(std::move(peer));
        return *peers.back();
    }

    // Sends one packet from the peer to the device under test.
    void notify(ForeignPeer& peer, ByteView bytes) {
        run(peer.radio->notify(ble_gatt::kBitchatCharacteristic, Bytes(bytes.begin(), bytes.end()), "A"));
        settle();
    }

    // Delivers bytes as the backend would from a link, without the air.
    void deliver(const std::string& device, ByteView bytes) {
        // The bytes arrive as data from a peripheral this device connected to as central. The
        // device name needs no peer behind it, which suits input that no real peer here would
        // send.
        backend->events().publish(
            BleEvent::data(device, BleRole::central, BleProtocol::bitchat, Bytes(bytes.begin(), bytes.end())));
        settle();
    }

    std::shared_ptr<BitchatDiscoveryGeneration> generation() {
        // Null in three cases: no runtime yet, a runtime without an active run, or a run without
        // an active generation. Ask again after each change, since a result kept from before may
        // be a generation already replaced.
        const auto active = runtime ? runtime->activeRun() : nullptr;
        return active ? active->activeGeneration() : nullptr;
    }

    // The newest room. Earlier ones stay in rooms, so a test can still look at a room the runtime
    // has let go.
    std::shared_ptr<FakeRoom> room() const { return rooms.empty() ? nullptr : rooms.back(); }

    // A usable link to the peer, once the runtime opened one.
    bool linkedTo(const ForeignPeer& peer) {
        const auto current = generation();
        if (!current) return false;
        // The role is that of the device under test, which is the central towards a foreign
        // peripheral.
        return current->usable(current->link(BitchatDiscoveryGeneration::linkKey(BleRole::central, peer.address)));
    }

    ProtocolClockFunction protocolClock() {
        return [this] { return clock.now(); };
    }

    test::TemporaryFolder folder;
    // Declared ahead of the database, the transport and the backend, whose callbacks read it, so
    // it is destroyed after them.
    ProtocolClock clock = makeProtocolClock(timers, [] { return ProtocolTime(std::chrono::milliseconds(kWallClock)); });
    AppServices services;
    std::shared_ptr<DatabaseService> database;
    std::shared_ptr<FakeTransport> transport;
    std::shared_ptr<FakeMode> mode;
    MemoryBleAir air{timers};
    MemoryBleRadio* radio = nullptr;
    std::unique_ptr<UniversalBleBackend> backend;
    std::unique_ptr<IdleRouterPort> routerPort;
    std::unique_ptr<BleMeshTransport> ble;
    std::vector<std::string> bleErrors;
    std::vector<std::unique_ptr<ForeignPeer>> peers;

    // Declared before the rooms and private doubles because they hold a reference to it; members
    // are destroyed in reverse order, so the log outlasts the bed's own shares of them.
    Log log;
    std::vector<std::shared_ptr<FakeRoom>> rooms;
    std::vector<std::shared_ptr<FakePrivate>> privates;
    std::vector<std::shared_ptr<CountingRelay>> relays;
    std::optional<SharedResult<void>> nextRoomReady;
    std::optional<SharedResult<void>> nextBindGate;
    bool withRelay = false;
    // Replaces the counting relay when set.
    BitchatRelayFactory relayFactory;
    bool withPublicTunnel = false;
    std::vector<std::string> reported;
    std::uint64_t randomCounter = 0;
    std::shared_ptr<BitchatDiscoveryRuntime> runtime;
};

}  // namespace ulvox::bitchat::runtime_testing
