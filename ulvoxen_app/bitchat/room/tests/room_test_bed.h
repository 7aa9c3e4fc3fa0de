// The bed of the room tests: devices that each hold an encrypted history,
// a persona, the runtime's public cache, a room and one radio binding whose
// writes the test collects, so that a test radio can hand them to another
// device's room. The transport is a stand-in that spends the mesh's own
// external ingress windows on one settable clock shared by every device.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "test_support/async_test.h"
#include "test_support/temporary_folder.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_transport/bitchat/bitchat_public_cache.h"
#include "ulvox_transport/bitchat/bitchat_public_channel.h"
#include "ulvox_transport/bitchat/tests/public_channel_bed.h"
#include "ulvox_transport/mesh/mesh_admissions.h"
#include "ulvox_transport/mesh/mesh_public_tunnel.h"
#include "ulvoxen_app/bitchat/history/tests/history_test_bed.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"

namespace ulvox::bitchat::room_testing {

using namespace history_testing;
using namespace public_test;

// The external public ingress of the mesh, on the bed's clock: 24 content
// packets per author and per link, 120 packets per link, in 60 seconds.
class TestRoomTransport final : public BitchatRoomTransport {
public:
    // Keeps raw pointers to the database and the clock and owns neither; the clock is read anew at
    // each claim, so a test moves the windows by changing one number.
    TestRoomTransport(const DatabaseService* database, std::string account, const std::int64_t* nowMs)
        : m_database(database), m_account(std::move(account)), m_nowMs(nowMs) {}

    const DatabaseService* historyDatabase() const override { return m_database; }
    std::optional<std::string> signedInAccount() const override { return m_account; }
    bool claimBitchatPublicIngress(const std::string& fingerprint, bool content, const std::string& source) override {
        const ProtocolTime now{std::chrono::milliseconds(*m_nowMs)};
        if (!content) return m_windows.claim("external-link:" + source, false, now, MeshPublicTunnel::kExternalTraffic);
        // The author's window is claimed first and && stops at a refusal: an author's 25th content
        // packet within 60 seconds leaves the link's window untouched. If the link refuses
        // instead, the author's claim has already been made.
        return m_windows.claim("external:" + fingerprint, false, now, MeshPublicTunnel::kExternalContent) &&
               m_windows.claim("external-link:" + source, false, now, MeshPublicTunnel::kExternalContent);
    }
    QCoro::Task<void> publishBitchatPublic(std::function<bool()> current,
                                           std::function<QCoro::Task<void>()> publish) override {
        if (refusePublication) throw StateError("Public rate limit");
        if (current && !current()) throw StateError("Public rate limit");
        // Counted before publish() runs, so a publication that fails later still counts, while the
        // two refusals above don't.
        ++publications;
        // publish is a by-value parameter held in this coroutine's frame, so whatever it captured
        // stays alive until the awaited task ends.
        QCoro::Task<void> publishing = publish();
        co_await std::move(publishing);
    }

    bool refusePublication = false;
    int publications = 0;

private:
    const DatabaseService* m_database;
    std::string m_account;
    const std::int64_t* m_nowMs;
    // Belongs to one transport, so the fresh transport made by openDatabase() starts with empty
    // windows.
    MeshRateWindows m_windows;
};

// One device: its history, persona, runtime cache, room and radio.
struct RoomDevice {
    // Opens the database but makes no room; start() does that. The folder has to exist before the
    // database file is opened in it.
    RoomDevice(std::filesystem::path folder, std::uint8_t seed, const std::int64_t* nowMs, std::string nickname)
        : path(folder / "history.db"), persona(makePersona(seed)), name(std::move(nickname)), clock(nowMs) {
        std::filesystem::create_directories(folder);
        openDatabase();
    }
    // The callbacks given to the room and the radio capture this, so a copied or moved device
    // would leave them pointing at the old object.
    RoomDevice(const RoomDevice&) = delete;
    RoomDevice& operator=(const RoomDevice&) = delete;
    ~RoomDevice() { shutDown(); }

    // Can be called again after shutDown() to reopen the same history: path and key are the same
    // each time, while the transport and the public cache are new.
    void openDatabase() {
        const std::int64_t* now = clock;
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions(path.string(), SecretBytes(Bytes(32, 4))),
            [now] { return ProtocolTime(std::chrono::microseconds(*now * 1000)); },
            [now] { return ProtocolTime(std::chrono::microseconds(*now * 1000)); });
        test::runTask(database->open());
        // The transport holds this database by raw pointer, so each new database needs a new
        // transport.
        transport = std::make_shared<TestRoomTransport>(database.get(), kAccount, clock);
        cache = BitchatPublicCache::create([now] { return ProtocolTime(std::chrono::milliseconds(*now)); },
                                           [] { return true; });
    }

    // Neither stores the room nor waits for it, so a test can hold a room that isn't ready yet.
    // The flags and the name are read at each callback, and changes counts the room's
    // notifications.
    std::shared_ptr<BitchatPublicRoom> makeRoom(std::optional<BitchatRoomRecovery> recovery = std::nullopt) {
        return BitchatPublicRoom::create(
            kAccount, [this] { ++changes; }, [this] { return ownerCurrent; }, *database,
            [this] { return imagesAllowed; }, cache, [this] { return name; }, std::move(recovery), transport);
    }

    // A fresh room, ready, with a binding.
    void start(std::optional<BitchatRoomRecovery> recovery = std::nullopt) {
        // The room must be ready before the radio is attached; parts() also replaces the device's
        // channel and history store.
        room = makeRoom(std::move(recovery));
        test::runTask(test::awaitResult(room->ready()));
        radio = room->attachRadio(parts());
    }

    // Builds a new channel and history store for one binding and keeps both in the device, so that
    // shutDown() can close them. Flags are passed as callbacks and stay adjustable, but the
    // diagnostics pointer is copied as it stands now.
    BitchatRoomRadioParts parts() {
        channel = BitchatPublicChannel::create(
            [this] { return generationCurrent; }, [this] { return writable; },
            [](Bytes) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
                co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
            },
            persona.snapshot, persona.persona);
        radioHistory = std::make_shared<BitchatHistoryStore>(
            kAccount, [] { return true; }, *database, hexEncode(persona.snapshot->peerId));
        BitchatRoomRadioParts made;
        made.writable = [this] { return writable; };
        made.channel = channel;
        made.generationCurrent = [this] { return generationCurrent; };
        made.diagnostics = diagnostics;
        made.privateKeys = [this](Bytes) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
            if (keyGate) {
                // The local copy keeps the awaited result alive even if the test clears keyGate
                // during the wait.
                const SharedResult<void> gate = *keyGate;
                co_await gate;
            }
            co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
        };
        made.history = radioHistory;
        made.imagePreparer = returning(readPicture("photo_300.jpg"));
        made.snapshot = persona.snapshot;
        made.readVoiceFrameBytes = [this]() -> QCoro::Task<std::int64_t> { co_return frameBytes; };
        made.persona = persona.persona;
        made.voicePreparer = returning(test::readAacClip("mono_16000_16_frames.m4a"));
        // Nothing leaves the device here: frames collect in written until deliver() takes them. A
        // write whose live() answers false throws, so a late write shows up as an error instead of
        // an extra frame.
        made.writePublic = [this](BitchatFrame frame, std::function<bool()> live) -> QCoro::Task<void> {
            if (!live()) throw StateError("test radio: write after the send retired");
            written.push_back(std::move(frame));
            co_return;
        };
        return made;
    }

    // The announcement the generation broadcasts for this persona.
    BitchatFrame announcement(std::int64_t timestamp) {
        // A separate channel signs with the same persona, so the device's own channel isn't used,
        // and none needs to exist yet. It is closed before the frame is handed back.
        const auto announcing = BitchatPublicChannel::create(
            [] { return true; }, [] { return true; },
            [](Bytes) -> QCoro::Task<std::shared_ptr<BitchatPublicKeyRead>> {
                co_return std::make_shared<BitchatPublicKeyRead>(nullptr, [] { return true; });
            },
            persona.snapshot, persona.persona);
        const BitchatFrame frame =
            test::runTask(announcing->prepareAnnouncement(name, {}, std::nullopt, timestamp)).frame;
        test::runTask(test::awaitResult(announcing->close()));
        return received(frame.bytes());
    }

    // Blocks until the room has answered, and passes the current binding, so start() must have run
    // first.
    bool receive(const BitchatFrame& frame, const std::string& source = "central:peer") {
        return test::runTask(test::awaitResult(room->receive(frame, source, [] { return true; }, radio)));
    }

    // Users are closed before what they use: the room, then its history store and channel, and the
    // database last. Each pointer is null afterwards, so the destructor can run this again after a
    // test has called it, and a device that was never started closes only its database.
    void shutDown() {
        if (room) test::runTask(test::awaitResult(room->close()));
        if (radioHistory) test::runTask(test::awaitResult(radioHistory->close()));
        room.reset();
        radio.reset();
        radioHistory.reset();
        if (channel) test::runTask(test::awaitResult(channel->close()));
        channel.reset();
        if (database) test::runTask(database->closeAndWait());
        database.reset();
    }

    // Reads the first column of the first row only, so the query must yield a row, as COUNT(*)
    // does even on an empty table. The database must be open.
    std::int64_t count(const std::string& sql) {
        auto statement = database->database().prepare(sql);
        statement.step();
        return statement.integer(0);
    }

    // The peer id in hex, the form stored in a message's author column; fingerprint() is a
    // different value, the hash of the noise key.
    std::string author() const { return hexEncode(persona.snapshot->peerId); }
    std::string fingerprint() const { return hexEncode(crypto::sha256(persona.snapshot->noiseKey)); }

    std::filesystem::path path;
    TestPersona persona;
    std::string name;
    const std::int64_t* clock;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<TestRoomTransport> transport;
    std::shared_ptr<BitchatPublicCache> cache;
    // Survives shutDown() and openDatabase(). A test that wants a clean count replaces it before
    // calling parts().
    std::shared_ptr<BitchatIngressDiagnostics> diagnostics = std::make_shared<BitchatIngressDiagnostics>();
    std::shared_ptr<BitchatPublicChannel> channel;
    std::shared_ptr<BitchatHistoryStore> radioHistory;
    std::shared_ptr<BitchatPublicRoom> room;
    std::shared_ptr<BitchatRoomRadio> radio;
    // This flag and the three below are read through callbacks, so flipping one acts on the
    // existing room or binding without making a new one.
    bool ownerCurrent = true;
    bool imagesAllowed = true;
    bool generationCurrent = true;
    bool writable = true;
    std::int64_t frameBytes = 512;
    int changes = 0;
    // While empty, key lookups answer at once; when set, they wait until the test completes the
    // result.
    std::optional<SharedResult<void>> keyGate;
    std::vector<BitchatFrame> written;
};

// The condition is constantly true, so the action never counts as retired.
inline std::shared_ptr<SocialProfileAction> action() {
    return std::make_shared<SocialProfileAction>([] { return true; });
}

class RoomBed : public ::testing::Test {
protected:
    RoomBed() {
        // Both devices share one clock, but separate folders and seeds give each its own database
        // and persona.
        alice = std::make_unique<RoomDevice>(m_folder.path() / "a", 0x10, &m_nowMs, "Alice");
        bob = std::make_unique<RoomDevice>(m_folder.path() / "b", 0x20, &m_nowMs, "Bob");
    }
    ~RoomBed() override {
        // The devices close their databases here, while the folder and the clock they point to
        // still exist.
        bob.reset();
        alice.reset();
    }

    // The test radio: what `from` wrote since the last call reaches `to`;
    // answers how many frames stored something new.
    int deliver(RoomDevice& from, RoomDevice& to, const std::string& source = "peripheral:a") {
        int stored = 0;
        std::vector<BitchatFrame> frames;
        // The swap empties the sender's list first, so a frame written during delivery waits for
        // the next call. With three frames of which one is answered false, the result is 2.
        frames.swap(from.written);
        for (const BitchatFrame& frame : frames) {
            if (to.receive(received(frame.bytes()), source)) ++stored;
        }
        return stored;
    }

    template <typename T>
    T await(SharedResult<T> result) {
        return test::runTask(test::awaitResult(std::move(result)));
    }

    std::vector<std::string> bodies(RoomDevice& device) {
        std::vector<std::string> out;
        // The loop keeps the whole page alive because rows is a member of the returned value; a
        // call that returned a reference into it would not.
        for (const SqlRow& row : await(device.room->page(std::nullopt)).rows) {
            // A row without a body gives an empty string, so the list keeps one entry per row and
            // sizes can be compared.
            out.push_back(row.get("body").optionalText().value_or(""));
        }
        return out;
    }

    test::TemporaryFolder m_folder;
    // Declared before the devices, which take its address, and so destroyed after them.
    std::int64_t m_nowMs = kNow;
    std::unique_ptr<RoomDevice> alice;
    std::unique_ptr<RoomDevice> bob;
};

}  // namespace ulvox::bitchat::room_testing
