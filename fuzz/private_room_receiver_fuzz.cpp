// Drives the private room service of two devices over one history as the
// mesh hands them room frames: A owns a room, B joined it through the real
// flow, and eight strangers who hold the invitation link send join requests,
// take the certificates A floods and write texts with them. Frames either
// device sent are delivered again, cut short or with a byte changed; raw
// bytes of either kind arrive; B writes, A removes members, time passes and
// the transport's eligibility changes.
//
// Whatever arrives, each device's outbox and member rows stay within the
// room's bounds and it floods at most its frames a minute; a text is stored
// only once (a frame delivered again adds no line); a removed stranger adds
// no line on the owner's device once the removal is made; refusals are only
// the system's own errors.
//
// Input: records of an operation byte (bits 0-2: the operation, bits 3-7: a
// choice):
//   0 stranger (choice % 8) sends A a join request
//   1 a device (choice bit 0: A or B) floods its outbox a minute later
//   2 a frame one of them sent (index byte) goes to A or B (choice bit 0),
//     as it was, cut at a byte or with a byte changed (choice bits 1-2)
//   3 stranger (choice % 8), once certified, writes a text: a sequence byte,
//     an id byte and a length byte with that many bytes of text
//   4 B writes a text: a length byte and that many bytes
//   5 A removes B or a certified stranger (choice % 9)
//   6 raw bytes (a length byte and that many) of either kind to A or B
//   7 time passes (choice minutes), or A's eligibility or generation changes
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "test_support/async_test.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/rooms/private_room_packet.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/rooms/private_room_runtime.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/testing/storage_test_support.h"

namespace {

using namespace std::chrono_literals;
using ulvox::fuzz::require;
using ulvox::test::runTask;
namespace rooms = ulvox::rooms;

constexpr std::size_t kRoomFuzzStrangers = 8;
constexpr std::size_t kRoomFuzzFramesKept = 64;

const std::function<bool()> roomFuzzYes = [] { return true; };

// The service's own refusals of what a peer sent; anything else reaches the
// fuzzer.
template <typename Run>
void roomFuzzRefused(Run&& run) {
    try {
        run();
    } catch (const ulvox::Error&) {
    } catch (const ulvox::FeatureAdmissionCancelled&) {
    }
}

struct RoomFuzzFrame {
    ulvox::PrivateRoomMeshKind kind;
    ulvox::Bytes bytes;
};

struct RoomFuzzDevice {
    std::string account;
    std::shared_ptr<rooms::PrivateRoomStore> store;
    std::shared_ptr<rooms::PrivateRoomRuntime> runtime;
    std::vector<RoomFuzzFrame> sent;
    std::int64_t generation = 0;
    bool eligible = true;
};

struct RoomFuzzStranger {
    ulvox::MeshIdentity identity = ulvox::MeshIdentity::create();
    std::string name;
    std::optional<rooms::PrivateRoomMembership> certificate;
    bool removed = false;
    // Lines on A under this name when A removed it.
    std::int64_t linesAtRemoval = 0;
};

class RoomFuzzBed final : public ulvox::test::StorageTest {
public:
    void TestBody() override {}

    RoomFuzzBed() {
        database = openService();
        start(a, "A");
        start(b, "B");
        const auto created = runTask(a.runtime->create("Garden", "Ana", roomFuzzYes));
        room = created.invitation.roomId;
        invitation = rooms::PrivateRoomInvitation::open(created.invitation.link);
        runTask(b.runtime->join(created.invitation, "Bea", roomFuzzYes));
        flush(b);
        deliverAll(b, a);
        flush(a);
        deliverAll(a, b);
        require(runTask(b.runtime->room(room))->membership.certified);
        for (std::size_t n = 0; n < kRoomFuzzStrangers; ++n) strangers[n].name = "S" + std::to_string(n);
    }

    ~RoomFuzzBed() override {
        for (auto* device : {&a, &b}) roomFuzzRefused([&] { runTask(device->runtime->close()); });
        a = b = RoomFuzzDevice{};
        runTask(database->closeAndWait());
    }

    void pass(std::chrono::minutes minutes) { m_clock.time += minutes; }

    void start(RoomFuzzDevice& device, const std::string& account) {
        device.account = account;
        device.store = std::make_shared<rooms::PrivateRoomStore>(*database, account, m_clock.function());
        runTask(device.store->readInitialPresence(roomFuzzYes));
        ulvox::PrivateRoomHooks hooks;
        hooks.generation = [&device] { return device.generation; };
        hooks.eligible = [&device] { return device.eligible; };
        hooks.hasLinks = [] { return true; };
        hooks.reportFailure = [](std::exception_ptr error) {
            // A background flush may meet only the system's own refusals.
            roomFuzzRefused([&] { std::rethrow_exception(error); });
        };
        hooks.send = [this, &device](ulvox::PrivateRoomMeshKind kind, ulvox::Bytes data, std::chrono::microseconds,
                                     std::function<bool()> live) -> QCoro::Task<void> {
            if (live()) sent(device, RoomFuzzFrame{kind, std::move(data)});
            co_return;
        };
        device.runtime = std::make_shared<rooms::PrivateRoomRuntime>(device.store, std::move(hooks));
    }

    void sent(RoomFuzzDevice& device, RoomFuzzFrame frame) {
        device.sent.push_back(frame);
        frames.push_back(std::move(frame));
        if (frames.size() > kRoomFuzzFramesKept) frames.pop_front();
        // The owner's certificates open to whoever holds the link.
        if (&device != &a || frames.back().kind != ulvox::PrivateRoomMeshKind::message) return;
        roomFuzzRefused([&] {
            const auto event = rooms::PrivateRoomCipher::fromInvitation(*invitation)
                                   .open(rooms::PrivateRoomPacket::parse(frames.back().bytes));
            const auto* change = std::get_if<rooms::PrivateRoomMembershipChange>(&event);
            if (change == nullptr || !change->membership.certified()) return;
            for (auto& stranger : strangers) {
                if (change->membership.name() == stranger.name) stranger.certificate = change->membership;
            }
        });
    }

    void flush(RoomFuzzDevice& device) {
        m_clock.time += 61s;
        roomFuzzRefused([&] { runTask(device.runtime->flush()); });
    }

    void receive(RoomFuzzDevice& device, ulvox::PrivateRoomMeshKind kind, ulvox::Bytes bytes) {
        roomFuzzRefused(
            [&] { runTask(device.runtime->receive(kind, std::move(bytes), m_clock.time + 1h, roomFuzzYes)); });
    }

    void deliverAll(RoomFuzzDevice& from, RoomFuzzDevice& to) {
        for (auto& frame : std::exchange(from.sent, {})) receive(to, frame.kind, frame.bytes);
    }

    std::int64_t rows(const std::string& account, const std::string& part) {
        const std::string ns = "private_room_v1:" + account + ":" + room + ":" + part;
        return runTask(database->run([ns](ulvox::SqlDatabase& db) {
            auto statement = db.prepare("SELECT COUNT(*) FROM feature_records WHERE namespace = ?1");
            statement.bind(1, ns);
            statement.step();
            return statement.integer(0);
        }));
    }

    // A's stored lines by author name.
    std::map<std::string, std::int64_t> linesByName() {
        const std::string ns = "private_room_v1:A:" + room + ":messages";
        const auto texts = runTask(database->run([ns](ulvox::SqlDatabase& db) {
            auto statement = db.prepare("SELECT data FROM feature_records WHERE namespace = ?1");
            statement.bind(1, ns);
            std::vector<std::string> out;
            while (statement.step()) out.push_back(statement.text(0));
            return out;
        }));
        std::map<std::string, std::int64_t> names;
        for (const auto& text : texts) {
            const auto line = ulvox::parseJson(text);
            require(line.list() != nullptr && !line.list()->empty() && (*line.list())[0].isText());
            ++names[(*line.list())[0].asText()];
        }
        return names;
    }

    void check() {
        for (const auto* account : {"A", "B"}) {
            require(rows(account, "outbox") <= rooms::kRoomOutboxLimit);
            require(rows(account, "members") <= rooms::kRoomMembershipFrameLimit + 1);
        }
        require(a.runtime->recentSends() <= rooms::kRoomFramesPerWindow);
        require(b.runtime->recentSends() <= rooms::kRoomFramesPerWindow);
        const auto names = linesByName();
        std::int64_t lines = 0;
        for (const auto& [name, count] : names) lines += count;
        // Each stored line is a text somebody wrote once: a stranger's under
        // an id and a sequence of its own, never seen stored before.
        const auto sealedTexts = static_cast<std::int64_t>(std::min(sealed.size(), sealedIds.size()));
        require(lines <= written + sealedTexts);
        for (const auto& stranger : strangers) {
            if (!stranger.removed) continue;
            const auto found = names.find(stranger.name);
            require((found == names.end() ? 0 : found->second) <= stranger.linesAtRemoval);
        }
    }

    std::unique_ptr<ulvox::DatabaseService> database;
    RoomFuzzDevice a;
    RoomFuzzDevice b;
    std::string room;
    std::optional<rooms::PrivateRoomInvitation> invitation;
    std::deque<RoomFuzzFrame> frames;
    RoomFuzzStranger strangers[kRoomFuzzStrangers];
    // Texts B wrote, and the ids and sequences the strangers sealed under:
    // together the most lines A may hold.
    std::int64_t written = 0;
    std::set<std::pair<std::string, std::int64_t>> sealed;
    std::set<std::string> sealedIds;
};

ulvox::Bytes roomFuzzChanged(ulvox::Bytes bytes, std::uint8_t how, std::uint8_t at) {
    if (bytes.empty()) return bytes;
    const std::size_t index = at % bytes.size();
    if (how == 1) bytes.resize(index);
    if (how == 2) bytes[index] ^= 0x5a;
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ulvox::fuzz::quietApplication();
    ulvox::fuzz::FuzzInput input(data, size);
    RoomFuzzBed bed;
    for (int step = 0; step < 64 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const std::uint8_t choice = operation >> 3;
        switch (operation & 7) {
            case 0: {
                auto& stranger = bed.strangers[choice % kRoomFuzzStrangers];
                const auto packet = rooms::PrivateRoomCipher::fromInvitation(*bed.invitation)
                                        .sealMembership(rooms::PrivateRoomMembership::request(
                                            *bed.invitation, stranger.identity, stranger.name));
                bed.receive(bed.a, ulvox::PrivateRoomMeshKind::message, packet.bytes());
                break;
            }
            case 1: bed.flush((choice & 1) != 0 ? bed.b : bed.a); break;
            case 2: {
                const std::uint8_t index = input.byte();
                const std::uint8_t at = input.byte();
                if (bed.frames.empty()) break;
                const auto& frame = bed.frames[index % bed.frames.size()];
                bed.receive((choice & 1) != 0 ? bed.b : bed.a, frame.kind,
                            roomFuzzChanged(frame.bytes, (choice >> 1) % 3, at));
                break;
            }
            case 3: {
                auto& stranger = bed.strangers[choice % kRoomFuzzStrangers];
                const std::int64_t sequence = input.byte();
                const std::string id = "t" + std::string(22, 'A') + static_cast<char>('A' + input.byte() % 26);
                const std::string text = input.text(input.byte());
                if (!stranger.certificate) break;
                std::optional<rooms::PrivateRoomPacket> packet;
                // The writer itself refuses a text outside the rules.
                roomFuzzRefused([&] {
                    packet = rooms::PrivateRoomCipher::fromInvitation(*bed.invitation)
                                 .sealText(*stranger.certificate, stranger.identity, id, sequence, text)
                                 .packet;
                });
                if (!packet) break;
                bed.sealed.emplace(stranger.certificate->signing(), sequence);
                bed.sealedIds.insert(id);
                bed.receive(bed.a, ulvox::PrivateRoomMeshKind::message, packet->bytes());
                break;
            }
            case 4: {
                const std::string text = input.text(input.byte());
                bool done = false;
                roomFuzzRefused([&] {
                    runTask(bed.b.runtime->write(bed.room, text, roomFuzzYes));
                    done = true;
                });
                if (done) ++bed.written;
                break;
            }
            case 5: {
                const std::size_t who = choice % (kRoomFuzzStrangers + 1);
                std::string signing;
                if (who == kRoomFuzzStrangers) {
                    const auto own = runTask(bed.b.runtime->room(bed.room));
                    if (own) signing = own->membership.signingKey;
                } else if (bed.strangers[who].certificate) {
                    signing = bed.strangers[who].certificate->signing();
                }
                if (signing.empty()) break;
                bool removed = false;
                roomFuzzRefused([&] {
                    runTask(bed.a.runtime->removeMember(bed.room, signing, roomFuzzYes));
                    removed = true;
                });
                if (removed && who < kRoomFuzzStrangers) {
                    auto& stranger = bed.strangers[who];
                    stranger.removed = true;
                    const auto names = bed.linesByName();
                    const auto found = names.find(stranger.name);
                    stranger.linesAtRemoval = found == names.end() ? 0 : found->second;
                }
                break;
            }
            case 6: {
                bed.receive(
                    (choice & 1) != 0 ? bed.b : bed.a,
                    (choice & 2) != 0 ? ulvox::PrivateRoomMeshKind::keyUpdate : ulvox::PrivateRoomMeshKind::message,
                    input.bytes(input.byte()));
                break;
            }
            default:
                switch (choice % 3) {
                    case 0: bed.pass(std::chrono::minutes(choice)); break;
                    case 1: bed.a.eligible = !bed.a.eligible; break;
                    default: ++bed.a.generation; break;
                }
                break;
        }
        bed.check();
    }
    return 0;
}
