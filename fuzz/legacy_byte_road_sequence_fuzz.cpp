// Drives the receiving road of legacy nearby peers (raw byte payloads: key
// exchanges and envelopes encrypted under the pairwise legacy key, applied
// leniently) with a sequence of what three peers send: key exchanges, texts
// addressed rightly and wrongly, with and without a reply, file metadata
// and file parts, acknowledgements, heartbeats and contact cards, any JSON
// sealed under the right or a wrong key, bytes that are not sealed at all,
// payloads past the road's bound, and time passing, over the message
// service and a real encrypted history on virtual time. The third peer has
// a mesh identity, so the road is never its.
//
// Input: steps, each a byte whose low three bits choose it, bits 3 and 4 the
// peer sending it (taken modulo 3) and bit 7 its flag, then what it needs:
//   0 a key exchange: the peer's public key; flagged, a length byte and
//     that many bytes of key text instead
//   1 a text: a kind byte (bit 0 chat or text, bit 1 from another device,
//     bit 2 to another device, bit 3 with a reply, bit 4 with an empty id),
//     an id byte (one of eight), a length byte and that many bytes of text;
//     flagged, sealed under another peer's key
//   2 a file envelope: a kind byte (bit 0 metadata or a part, bit 1 from
//     another device), an id byte, a size byte; flagged, sealed under
//     another peer's key
//   3 an envelope of another type: a type byte (ack, ping, pong, contact
//     card), a length byte and that many bytes of payload JSON
//   4 any text, sealed: 2 bytes of length and that many bytes
//   5 bytes as they are: a length byte and that many bytes
//   6 a sealed text past the road's bound: an id byte
//   7 time passes: a byte of seconds
// Promises: no exception leaves the road; every report it makes names the
// peer that sent the payload and is one of the road's or the key
// exchange's own; a payload past the bound, a peer with a mesh identity and
// a payload sealed under another key store nothing and derive no key; every
// stored message is from a peer of the road to this device and keeps no
// reply; each text is announced at most once; acknowledgements are applied
// leniently.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QObject>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/device_state/connections/connection_service.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/legacy/legacy_transport_entries.h"
#include "ulvoxen_app/messaging/service/legacy_byte_road.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/sql/sql_database.h"
#include "ulvoxen_app/storage/sql/sql_statement.h"
#include "ulvoxen_app/transport_service/testing/nearby_test_support.h"
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

namespace {

namespace legacy_byte_road_sequence_fuzz {

using ulvox::Bytes;
using ulvox::Message;
using ulvox::MessageEnvelope;
using ulvox::MessageType;
using ulvox::Value;
using ulvox::ValueMap;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

const char* const kPeers[] = {"legacy-peer-a", "legacy-peer-b", "mesh-peer"};
constexpr std::size_t kMeshPeer = 2;
const char* const kReportPrefixes[] = {"Error processing received message: ",
                                       "Encryption Error: Failed to handle key exchange: ",
                                       "Encryption Error: Failed to initiate key exchange: ",
                                       "Encryption Error: No endpoint ID found for device: "};

// Legacy peers have no mesh identity; the third peer has one.
class LegacyPeers final : public ulvox::MessageTransportEntries {
public:
    bool hasKnownIdentity(const std::string& id) const override { return id == kPeers[kMeshPeer]; }
    bool usesSecureTransport(const std::string&) const override { return false; }
    void abortFileFastLane(const std::string&, const std::string&) override {}
};

// The private message service over a history of its own, as the service
// tests build it, with the legacy encryption and its key exchange.
class Bed final : public ulvox::test::PrivateTextTest {
public:
    void TestBody() override {}
    void open() {
        SetUp();
        services.registerService(std::make_shared<ulvox::ConnectionService>(
            services, std::make_shared<ulvox::test::NoConnectionRows>()));
        services.registerService<ulvox::LegacyTransportEntries>(peers);
        encryption = services.read<ulvox::WebCryptoEncryptionService>();
        encryption->initialize();
        lifecycle = services.registerService(std::make_shared<ulvox::EncryptionLifecycleService>(services, timers));
        prepareDependencies = [this](ulvox::PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [transport = peers] { return transport; };
            dependencies.encryption = encryption;
            dependencies.encryptionLifecycle = lifecycle;
        };
        prepareTexts = [this](ulvox::PrivateTextCollaborators& texts) {
            texts.hooks.processAck = [this](ValueMap, std::string peer, ulvox::AdmissionCheck,
                                            bool strict) -> QCoro::Task<void> {
                acknowledgements.emplace_back(std::move(peer), strict);
                co_return;
            };
        };
        start();
        ulvox::IncomingFilePorts ports;
        ports.attachments = std::make_shared<ulvox::test::NoAttachments>();
        ports.hasFastRoute = [](const std::string&) { return false; };
        ports.hasDirectFastRoute = [](const std::string&) { return false; };
        service->bindIncomingFiles(std::move(ports));
        QObject::connect(errors.get(), &ulvox::ErrorHandlerService::errorReported,
                         [this](const ulvox::AppError& error) { reports.push_back(error); });
    }
    void close() { TearDown(); }
    void receive(const std::string& peer, const std::string& text) {
        ulvox::test::runTask(service->onReceiveBytes(peer, Bytes(text.begin(), text.end())));
    }
    ulvox::PrivateMessageStream& incomingMessages() { return service->incomingMessages(); }
    void passTime(std::chrono::seconds duration) { advance(duration); }
    void settleAll() { settle(); }
    ulvox::MessageTime now() const { return wallClock; }
    // Read on the storage worker, after the jobs already queued there.
    std::int64_t storedCount() {
        return ulvox::test::runTask(database->run([](ulvox::SqlDatabase& history) {
            auto count = history.prepare("SELECT count(*) FROM messages");
            require(count.step());
            return count.integer(0);
        }));
    }
    struct StoredRow {
        std::string uniqueId;
        std::string from;
        std::string to;
        bool hasReply;
    };
    std::vector<StoredRow> storedRows() {
        return ulvox::test::runTask(database->run([](ulvox::SqlDatabase& history) {
            auto rows = history.prepare(
                "SELECT uniqueId, fromDeviceId, toDeviceId, replyTo IS NOT NULL AND replyTo != '' FROM messages");
            std::vector<StoredRow> found;
            while (rows.step()) found.push_back({rows.text(0), rows.text(1), rows.text(2), rows.integer(3) != 0});
            return found;
        }));
    }

    std::shared_ptr<LegacyPeers> peers = std::make_shared<LegacyPeers>();
    std::shared_ptr<ulvox::WebCryptoEncryptionService> encryption;
    std::shared_ptr<ulvox::EncryptionLifecycleService> lifecycle;
    std::vector<std::pair<std::string, bool>> acknowledgements;
    std::vector<ulvox::AppError> reports;
};

std::string idOf(std::uint8_t byte) { return "legacy-text-" + std::to_string(byte % 8); }

std::string reportedPeer(const ulvox::AppError& error) {
    if (!error.context()) return {};
    for (const auto& [key, value] : *error.context()) {
        if (key.isText() && (key.asText() == "fromDeviceId" || key.asText() == "deviceId") && value.isText()) {
            return value.asText();
        }
    }
    return {};
}

bool isOwnReport(const std::string& message) {
    for (const char* prefix : kReportPrefixes) {
        if (message.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace legacy_byte_road_sequence_fuzz

}  // namespace

// The bed's history syncs every commit: its folder goes to memory where the
// system has a folder there, or each input waits on the disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::error_code ignored;
    if (std::getenv("TMPDIR") == nullptr && std::filesystem::is_directory("/dev/shm", ignored)) {
        ::setenv("TMPDIR", "/dev/shm", 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace legacy_byte_road_sequence_fuzz;
    ulvox::fuzz::quietApplication();
    Bed bed;
    bed.open();
    // Each peer's own side of the legacy encryption, keyed with this device.
    ulvox::WebCryptoEncryptionService sides[std::size(kPeers)];
    for (auto& side : sides) {
        side.initialize();
        side.deriveSharedKey(ulvox::test::kMe, bed.encryption->getPublicKeyJwk());
    }
    FuzzInput input(data, size);
    std::map<std::string, int> announcements;
    QObject::connect(&bed.incomingMessages(), &ulvox::PrivateMessageStream::published,
                     [&announcements](const Message& message) {
                         // A file is announced each time its sender offers it again.
                         if (message.messageType != MessageType::file) ++announcements[message.uniqueId];
                     });

    for (int step = 0; step < 48 && !input.rest().empty(); ++step) {
        const std::uint8_t head = input.byte();
        const std::size_t sender = ((head >> 3) & 3) % std::size(kPeers);
        const std::string peer = kPeers[sender];
        const bool flagged = (head & 0x80) != 0;
        // A payload sealed under another peer's key.
        const std::size_t sealer = flagged ? (sender + 1) % std::size(kPeers) : sender;
        const auto seal = [&](const std::string& text) { return sides[sealer].encryptMessage(text, ulvox::test::kMe); };
        const auto storedBefore = bed.storedCount();
        const bool keyedBefore = bed.encryption->hasSharedKey(peer);
        const auto reportsBefore = bed.reports.size();
        bool storesNothing = sender == kMeshPeer;
        switch (head & 7) {
        case 0:
            if (flagged) {
                bed.receive(peer, ulvox::EncryptionLifecycleService::kKeyExchangePrefix + input.text(input.byte()));
            } else {
                bed.receive(peer, ulvox::EncryptionLifecycleService::kKeyExchangePrefix +
                                      sides[sender].getPublicKeyJwk());
            }
            storesNothing = true;
            break;
        case 1: {
            const std::uint8_t kind = input.byte();
            Message message;
            message.uniqueId = (kind & 0x10) != 0 ? std::string() : idOf(input.byte());
            message.fromDeviceId = (kind & 2) != 0 ? "device-other" : peer;
            message.toDeviceId = (kind & 4) != 0 ? "device-other" : ulvox::test::kMe;
            // Texts the peer's writer can put in JSON.
            std::string body = input.text(input.byte());
            for (auto& c : body) c = static_cast<char>(c & 0x7f);
            message.message = body;
            message.dateTime = bed.now();
            if ((kind & 8) != 0) message.replyTo = idOf(kind >> 5);
            const MessageEnvelope envelope{(kind & 1) != 0 ? MessageType::chat : MessageType::text,
                                           message.toJson().asMap()};
            bed.receive(peer, seal(envelope.toJson()));
            storesNothing = storesNothing || flagged;
            break;
        }
        case 2: {
            const std::uint8_t kind = input.byte();
            ValueMap payload;
            const std::string uniqueId = idOf(input.byte());
            const auto fileSize = static_cast<std::int64_t>(input.byte()) * 97;
            if ((kind & 1) != 0) {
                Message message;
                message.uniqueId = uniqueId;
                message.fromDeviceId = (kind & 2) != 0 ? "device-other" : peer;
                message.toDeviceId = ulvox::test::kMe;
                message.messageType = MessageType::file;
                message.fileName = "notes.txt";
                message.fileSize = fileSize;
                message.fileHash = std::string(64, 'a');
                message.dateTime = bed.now();
                payload = message.toJson().asMap();
            } else {
                payload.set(Value("uniqueId"), Value(uniqueId));
                payload.set(Value("offset"), Value(fileSize));
                payload.set(Value((kind & 2) != 0 ? "done" : "chunk"), Value(ulvox::base64Encode(Bytes(16, kind))));
            }
            bed.receive(peer, seal(MessageEnvelope{MessageType::file, std::move(payload)}.toJson()));
            storesNothing = storesNothing || flagged;
            break;
        }
        case 3: {
            static const char* const kTypes[] = {"ack", "ping", "pong", "contactCard"};
            const std::string type = kTypes[input.byte() % std::size(kTypes)];
            const std::string payload = input.text(input.byte());
            bed.receive(peer, seal(R"({"type":")" + type + R"(","payload":)" + payload + "}"));
            storesNothing = storesNothing || flagged;
            break;
        }
        case 4: {
            const std::size_t length = static_cast<std::size_t>(input.byte()) << 8 | input.byte();
            bed.receive(peer, seal(input.text(length)));
            storesNothing = storesNothing || flagged;
            break;
        }
        case 5:
            bed.receive(peer, input.text(input.byte()));
            storesNothing = true;
            break;
        case 6: {
            Message message;
            message.uniqueId = idOf(input.byte());
            message.fromDeviceId = peer;
            message.toDeviceId = ulvox::test::kMe;
            message.message = std::string(ulvox::LegacyByteRoad::kMaxPayloadBytes, 'x');
            message.dateTime = bed.now();
            bed.receive(peer, seal(MessageEnvelope{MessageType::chat, message.toJson().asMap()}.toJson()));
            storesNothing = true;
            // Past the bound the road does not even look.
            require(bed.reports.size() == reportsBefore);
            break;
        }
        default: bed.passTime(std::chrono::seconds(input.byte())); break;
        }
        if (storesNothing) require(bed.storedCount() == storedBefore);
        // Only a key exchange of a legacy peer derives its key.
        if ((head & 7) != 0 || sender == kMeshPeer) require(bed.encryption->hasSharedKey(peer) == keyedBefore);
        // What the service's own timers report while time passes is theirs.
        if ((head & 7) == 7) continue;
        for (auto index = reportsBefore; index < bed.reports.size(); ++index) {
            const auto& report = bed.reports[index];
            require(isOwnReport(report.message()));
            require(reportedPeer(report) == peer);
        }
    }
    bed.settleAll();
    std::set<std::string> storedIds;
    for (const auto& row : bed.storedRows()) {
        require(row.from == kPeers[0] || row.from == kPeers[1]);
        require(row.to == ulvox::test::kMe);
        require(!row.hasReply);
        storedIds.insert(row.uniqueId);
    }
    for (const auto& [uniqueId, times] : announcements) {
        require(times == 1);
        require(storedIds.contains(uniqueId));
    }
    for (const auto& [peer, strict] : bed.acknowledgements) {
        require(!strict);
        require(peer != kPeers[kMeshPeer]);
    }
    bed.close();
    return 0;
}
