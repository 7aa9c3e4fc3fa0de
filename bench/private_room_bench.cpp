// Private rooms against their bounds, each in one encrypted history on its
// storage worker.
//
// Received texts: 1,000 room texts a member's service takes in (the tag
// look-up, the packet opened, the author's certificate and the text's
// signature checked, the replay window and the text stored in one
// transaction, the change announced). bound: per text one
// XChaCha20-Poly1305 opening of a packet of the same size, two Ed25519
// checks and one insert of a row of the same size in its own transaction
// through the same storage worker.
//
// Dispatch page: one page of the outbox walk (24 entries after a cursor in
// the middle) while 10,000 entries wait in 20 rooms. bound: the indexed
// read of 24 rows of one outbox after the same cursor.
//
// Counters from bound_ratio.h (ratio is bound / ours, 1 at the bound).
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app_bench_support.h"
#include "bound_ratio.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/rooms/private_room_invitation.h"
#include "ulvox_protocol/rooms/private_room_packet.h"
#include "ulvoxen_app/rooms/private_room_records.h"
#include "ulvoxen_app/rooms/private_room_runtime.h"
#include "ulvoxen_app/rooms/private_room_store.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/encrypted_history.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_transaction.h"

namespace ulvox::room_bench {

using namespace std::chrono_literals;
using rooms::PrivateRoomCipher;
using rooms::PrivateRoomInvitation;
using rooms::PrivateRoomMembership;

// Runs two comparisons, each on a fixture that is built at first use, kept in a static slot and
// reused if the benchmark function is entered again. The receiving fixture plays both sides of a
// room: it seals packets as the owner and passes them to the member's runtime, while the bound
// does the bare cryptography and one insert per text in the same database. The outbox fixture
// writes its rows directly, then compares the store's page with a plain indexed query. Storage
// calls are waited for through runOnLoop, and main empties both slots before the application goes
// away.
constexpr int kTexts = 1000;
constexpr int kRooms = 20;
constexpr int kEntriesPerRoom = 500;
// Passed wherever the store or the runtime asks for a check, so no work is cut short in these
// runs.
const std::function<bool()> yes = [] { return true; };

// A fixed pattern of 32 bytes: 1, 6, 11 and so on up to 31 * 5 + 1 = 156, which still fits in a
// byte.
Bytes historyKey() {
    Bytes key(32);
    for (std::size_t index = 0; index < key.size(); ++index) key[index] = static_cast<std::uint8_t>(index * 5 + 1);
    return key;
}

// Writes n in base 26 into the last two of 24 letters: 1 ends in AB, 10 in AK and 27 in BB. Below
// 676 the ids are distinct and sort in the order of n, which is what makes room 10 of 20 the
// middle one; from 676 on they repeat.
std::string roomIdentifier(int n) {
    std::string id(24, 'A');
    id[23] = static_cast<char>('A' + n % 26);
    id[22] = static_cast<char>('A' + (n / 26) % 26);
    return id;
}

// A history in a temporary folder.
struct History {
    std::filesystem::path folder;
    std::unique_ptr<DatabaseService> database;

    History() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ulvoxen-rooms-XXXXXX").string();
        // mkdtemp creates the folder and replaces the X's in the string itself, so the path is
        // taken from pattern after the call.
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        database = std::make_unique<DatabaseService>(
            encryptedHistoryOptions((folder / "history.db").string(), SecretBytes(historyKey())));
        bench::runOnLoop(database->open());
    }
    ~History() {
        // The order matters: the worker is waited for, then the database object goes, and last the
        // folder with its files, which must no longer be in use.
        bench::runOnLoop(database->closeAndWait());
        database.reset();
        std::filesystem::remove_all(folder);
    }
};

// A room owned elsewhere that this member has joined, its texts sealed by
// the owner.
struct ReceivingRoom {
    // Members are built in the order they are declared and destroyed in reverse. The history comes
    // first because the store and the runtime work on its database, and the invitation, the
    // certificate and the cipher each need members above them.
    History history;
    ProtocolTime clock = ProtocolTime(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<const MeshIdentity> owner = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::shared_ptr<const MeshIdentity> member = std::make_shared<const MeshIdentity>(MeshIdentity::create());
    std::string id = roomIdentifier(1);
    PrivateRoomInvitation invitation = PrivateRoomInvitation::issue(*owner, crypto::randomBytes(32), 1, id, "Garden");
    // The owner is an author like any other: it requests a membership and certifies it itself, and
    // this certificate goes into every text it seals.
    PrivateRoomMembership ownerCertificate =
        PrivateRoomMembership::request(invitation, *owner, "Ana").certify(*owner, invitation);
    PrivateRoomCipher cipher = PrivateRoomCipher::fromInvitation(invitation);
    std::shared_ptr<rooms::PrivateRoomStore> store;
    std::shared_ptr<rooms::PrivateRoomRuntime> runtime;
    // The number of the last text sealed. It goes on rising from batch to batch, so the first text
    // is 1 and none is used twice.
    std::int64_t sequence = 0;
    std::int64_t inserted = 0;

    ReceivingRoom() {
        // The clock is read through this, so the fixture must stay at its address; the slot holds
        // it by pointer.
        store = std::make_shared<rooms::PrivateRoomStore>(*history.database, "member", [this] { return clock; });
        bench::runOnLoop(store->readInitialPresence(yes));
        const PrivateRoomMembership own =
            PrivateRoomMembership::request(invitation, *member, "Bea").certify(*owner, invitation);
        const auto record = rooms::PrivateRoomRecord::create(invitation, member, own);
        // The cipher's tag is stored with the room, since a received packet is matched to its room
        // by tag.
        bench::runOnLoop(store->createRoom(id, record.encoded(), yes, cipher.tag()));
        PrivateRoomHooks hooks;
        // The hooks keep the runtime to itself: there are no links, sending finishes at once, and
        // failures are dropped. A text that fails is therefore noticed by the count of stored
        // lines and not by an error.
        hooks.generation = [] { return std::int64_t{0}; };
        hooks.eligible = [] { return true; };
        hooks.hasLinks = [] { return false; };
        hooks.reportFailure = [](std::exception_ptr) {};
        hooks.send = [](PrivateRoomMeshKind, Bytes, std::chrono::microseconds,
                        std::function<bool()>) -> QCoro::Task<void> { co_return; };
        runtime = std::make_shared<rooms::PrivateRoomRuntime>(store, std::move(hooks));
    }
    // Closes the runtime while the store and the history it uses are still alive; the members are
    // destroyed after this body.
    ~ReceivingRoom() { bench::runOnLoop(runtime->close()); }

    // Seals the next batch as the owner. Each text gets a fresh random id and the next sequence
    // number, so a batch is not taken for a replay of an earlier one.
    std::vector<Bytes> nextPackets(int count) {
        std::vector<Bytes> packets;
        packets.reserve(count);
        for (int i = 0; i < count; ++i) {
            ++sequence;
            // 18 random bytes become exactly 24 base64 characters, with no padding needed.
            const std::string textId = base64UrlEncode(crypto::randomBytes(18), true);
            packets.push_back(cipher
                                  .sealText(ownerCertificate, *owner, textId, sequence,
                                            "Water at the lower spring, bring bottles " + std::to_string(sequence))
                                  .packet.bytes());
        }
        return packets;
    }
    std::size_t lines() { return bench::runOnLoop(runtime->messages(id, std::nullopt)).size(); }
};

std::unique_ptr<ReceivingRoom>& receivingSlot() {
    static std::unique_ptr<ReceivingRoom> instance;
    return instance;
}

void BM_PrivateRoom_ReceiveThousandTextsAgainstPrimitives(benchmark::State& state) {
    if (!receivingSlot()) receivingSlot() = std::make_unique<ReceivingRoom>();
    ReceivingRoom& room = *receivingSlot();
    std::vector<Bytes> packets;

    // The bound's material: a packet-sized ciphertext, a signed message.
    const std::size_t packetSize = room.nextPackets(1).front().size();
    Bytes key(crypto_aead_xchacha20poly1305_ietf_KEYBYTES, 3);
    Bytes nonce(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES, 4);
    // A packet is taken as nonce, ciphertext and tag. With 24 bytes of nonce and 16 of tag, a
    // packet of 400 bytes would leave 360 bytes of plain text, so the bound opens as much as the
    // member does.
    const std::size_t plainSize = packetSize - nonce.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES;
    Bytes plain(plainSize, 5);
    Bytes sealed(plainSize + crypto_aead_xchacha20poly1305_ietf_ABYTES);
    unsigned long long sealedSize = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data(), &sealedSize, plain.data(), plain.size(), nullptr, 0,
                                               nullptr, nonce.data(), key.data());
    Bytes publicKey(crypto_sign_PUBLICKEYBYTES);
    Bytes secretKey(crypto_sign_SECRETKEYBYTES);
    crypto_sign_keypair(publicKey.data(), secretKey.data());
    const Bytes signedPart(160, 6);
    Bytes signature(crypto_sign_BYTES);
    crypto_sign_detached(signature.data(), nullptr, signedPart.data(), signedPart.size(), secretKey.data());
    // Base64 turns 3 bytes into 4 characters, so 360 plain bytes would give a row of 480
    // characters.
    const std::string row(plainSize * 4 / 3, 'r');

    auto setup = [&](bool isOurs) {
        // New packets are needed for our side alone, since the replay window would turn away a
        // batch it had already seen. The bound can open the same ciphertext again and again.
        if (isOurs) packets = room.nextPackets(kTexts);
    };
    auto ours = [&] {
        for (const Bytes& packet : packets) {
            // Each text is waited for before the next is given, so the texts are stored one by one
            // and not gathered into a batch.
            bench::runOnLoop(room.runtime->receive(PrivateRoomMeshKind::message, packet, room.clock + 1h, yes));
        }
    };
    auto bound = [&] {
        for (int i = 0; i < kTexts; ++i) {
            Bytes opened(plainSize);
            unsigned long long openedSize = 0;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(opened.data(), &openedSize, nullptr, sealed.data(),
                                                           sealedSize, nullptr, 0, nonce.data(), key.data()) != 0)
                std::abort();
            for (int check = 0; check < 2; ++check) {
                if (crypto_sign_verify_detached(signature.data(), signedPart.data(), signedPart.size(),
                                                publicKey.data()) != 0)
                    std::abort();
            }
            // The counter lives in the fixture and not in this function, so row ids stay distinct
            // over all passes and over repeated entries into the benchmark.
            const std::string rowId = "bound-" + std::to_string(room.inserted++);
            // The row and its id are captured by value, because the work runs on the storage
            // worker's thread.
            bench::runOnLoop(room.history.database->run([rowId, row](SqlDatabase& db) {
                SqlTransaction transaction(db);
                db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES ('bench', ?1, ?2, 0)")
                    .bind(1, rowId)
                    .bind(2, row)
                    .step();
                transaction.commit();
            }));
        }
    };
    // The member must store what it is given.
    const std::size_t before = room.lines();
    // One untimed batch. In a new room the size probe above used number 1, so this batch has 2 to
    // 1,001 and the first timed one starts at 1,002.
    setup(true);
    ours();
    if (room.lines() <= before) {
        state.SkipWithError("the received texts were not stored");
        return;
    }
    bench::runAgainstBoundWithSetup(state, setup, ours, bound);
    state.counters["texts"] = kTexts;
}
// Real time is used because much of the work is on the storage worker, whose processor time the
// main thread's clock would miss. The fixed count also limits how far the history grows, as every
// pass adds rows.
BENCHMARK(BM_PrivateRoom_ReceiveThousandTextsAgainstPrimitives)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// An outbox of 10,000 entries in 20 rooms, written as the store writes them.
struct QueuedOutbox {
    History history;
    ProtocolTime clock = ProtocolTime(std::chrono::seconds(1'800'000'000));
    std::shared_ptr<rooms::PrivateRoomStore> store;
    // Used both for the store and in the namespace prefix below. If the two differed, the store
    // would not find the rows written here.
    std::string account = "sender";
    rooms::PrivateRoomStore::DispatchCursor cursor;

    QueuedOutbox() {
        store = std::make_shared<rooms::PrivateRoomStore>(*history.database, account, [this] { return clock; });
        bench::runOnLoop(store->readInitialPresence(yes));
        const std::string prefix = std::string(rooms::kRoomNamespacePrefix) + account + ":";
        std::vector<std::pair<std::string, std::pair<std::string, std::string>>> rows;
        for (int room = 0; room < kRooms; ++room) {
            for (int entry = 0; entry < kEntriesPerRoom; ++entry) {
                const rooms::PrivateRoomQueuedPacket packet(base64UrlEncode(crypto::randomBytes(18), true),
                                                            PrivateRoomMeshKind::message, true, 1,
                                                            crypto::randomBytes(180), clock + 24h);
                rows.push_back({prefix + roomIdentifier(room) + ":outbox", {packet.storageId(), packet.encoding()}});
            }
        }
        // All 10,000 rows go in with one transaction, which spares the setup a commit per row.
        bench::runOnLoop(history.database->run([rows](SqlDatabase& db) {
            SqlTransaction transaction(db);
            for (const auto& [ns, entry] : rows) {
                db.prepare("INSERT INTO feature_records (namespace, id, data, updated) VALUES (?1, ?2, ?3, 0)")
                    .bind(1, ns)
                    .bind(2, entry.first)
                    .bind(3, entry.second)
                    .step();
            }
            transaction.commit();
        }));
        // A cursor in the middle room, at its first entry.
        const auto page = bench::runOnLoop(store->dispatchPage(std::nullopt));
        // The rows were written past the store, so this confirms that it finds them. An empty page
        // would mean that the namespace or the encoding does not match what the store reads.
        if (page.empty()) std::abort();
        // Room 10 of 20, so 10 * 500 = 5,000 entries lie in the rooms before it.
        cursor.room = roomIdentifier(kRooms / 2);
        cursor.id = "";
        outboxNamespace = prefix + cursor.room + ":outbox";
    }

    std::string outboxNamespace;
};

std::unique_ptr<QueuedOutbox>& outboxSlot() {
    static std::unique_ptr<QueuedOutbox> instance;
    return instance;
}

void BM_PrivateRoom_DispatchPageAgainstIndexedRead(benchmark::State& state) {
    if (!outboxSlot()) outboxSlot() = std::make_unique<QueuedOutbox>();
    QueuedOutbox& outbox = *outboxSlot();
    auto ours = [&] {
        // The cursor is not moved and nothing is taken out of the outbox, so every pass reads the
        // same page.
        const auto page = bench::runOnLoop(outbox.store->dispatchPage(outbox.cursor));
        if (page.size() != 24) std::abort();
        benchmark::DoNotOptimize(page);
    };
    auto bound = [&] {
        auto rows = bench::runOnLoop(outbox.history.database->run([ns = outbox.outboxNamespace](SqlDatabase& db) {
            auto statement = db.prepare(
                "SELECT namespace, id, data FROM feature_records WHERE namespace = ?1 AND id > ?2 ORDER BY id LIMIT 24");
            statement.bind(1, ns).bind(2, std::string());
            std::vector<std::string> read;
            while (statement.step()) read.push_back(statement.text(2));
            return read;
        }));
        // The room holds 500 entries, far more than the limit, so a short result means a broken
        // fixture. Both sides insist on 24 rows, or the ratio would compare unequal work.
        if (rows.size() != 24) std::abort();
        benchmark::DoNotOptimize(rows);
    };
    bench::runAgainstBound(state, ours, bound);
    state.counters["queued"] = kRooms * kEntriesPerRoom;
}
BENCHMARK(BM_PrivateRoom_DispatchPageAgainstIndexedRead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace ulvox::room_bench

// The histories hold storage workers (threads): release them while the
// application that runs their event loop still exists.
int main(int argc, char** argv) {
    // libsodium must be initialised before its other functions are used. It returns 1 if that was
    // done already, so only a negative result is a failure.
    if (sodium_init() < 0) return 1;
    return ulvox::bench::runBenchmarks(argc, argv, [] {
        // If a filter left a benchmark out, its slot is still empty and the reset does nothing.
        ulvox::room_bench::receivingSlot().reset();
        ulvox::room_bench::outboxSlot().reset();
    });
}
