// Drives the receiving side of the private file stream with a sequence of
// what a peer sends: file metadata, chunks in any order and of any content,
// batches, closing messages with right and wrong digests, raw payload maps,
// three senders taking turns, and time passing, over a real encrypted
// history on virtual time.
//
// Input: steps, each a byte whose low three bits choose it, bits 3 and 4
// the file (one of three, taken modulo 3) and bit 7 its flag, then what it
// needs:
//   0 the file's metadata: a size byte (one of six sizes around the chunk
//     size), a content byte, a name byte; flagged, a digest that does not
//     match
//   1 a chunk at a chunk's place: index byte; flagged, one byte changed
//   2 a chunk anywhere: 2 bytes of offset, a length byte (times 32), a
//     content byte
//   3 a batch: a count byte (0 to 4 chunks), a first index byte
//   4 the closing message; flagged, with a wrong digest
//   5 a raw payload: a length byte and that many bytes of CBOR
//   6 the next sender of three
//   7 time passes: a byte of seconds
// Promises: the receiver refuses only with the application's own errors; a
// file is only ever stored with the content of a digest and size it was
// announced with; at most two files are put together in memory at once.
#include <chrono>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/canonical_cbor.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/portable_file_part.h"
#include "ulvoxen_app/files/attachments/attachment_directories.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/messaging/files/incoming_portable_files.h"
#include "ulvoxen_app/messaging/testing/private_text_test_support.h"

namespace {

namespace portable_chunk_sequence_fuzz {

using ulvox::Bytes;
using ulvox::PortableFilePart;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

constexpr std::int64_t kChunk = ulvox::kFileChunkBytes;
constexpr std::int64_t kSizes[] = {0, 1, 100, kChunk, kChunk + 1, 3 * kChunk - 7};
const char* const kNames[] = {"notes.txt", "voice.m4a", "talkie.opus", "../../x", "photo.jpg"};
const char* const kSenders[] = {ulvox::test::kTextPeer, "device-other", "device-third"};

std::string digestOf(const Bytes& bytes) { return ulvox::hexEncode(ulvox::crypto::sha256(bytes)); }

// Keeps what it stores, with each file's content.
class MemoryAttachments final : public ulvox::test::UnusedAttachmentStore {
public:
    QCoro::Task<std::string> store(std::string ownerKey, std::string fileName, Bytes bytes) override {
        auto path = "/owned/" + ulvox::attachmentFileName(ownerKey, fileName);
        stored.emplace_back(ownerKey, std::move(bytes));
        co_return path;
    }
    QCoro::Task<void> discardPartial(std::string, std::optional<std::string>) override { co_return; }
    std::vector<std::pair<std::string, Bytes>> stored;
};

class FileReceivingTransport final : public ulvox::MessageTransportEntries {
public:
    bool usesSecureTransport(const std::string&) const override { return true; }
    void abortFileFastLane(const std::string&, const std::string&) override {}
};

// The private message service over a history of its own, as the service
// tests build it.
class Bed final : public ulvox::test::PrivateTextTest {
public:
    void TestBody() override {}
    void open() {
        SetUp();
        translationPeers = true;
        prepareDependencies = [this](ulvox::PrivateMessageCollaborators& dependencies) {
            dependencies.transport = [transport = files] { return transport; };
        };
        start();
        ulvox::IncomingFilePorts ports;
        ports.attachments = attachments;
        ports.hasFastRoute = [](const std::string&) { return false; };
        ports.hasDirectFastRoute = [](const std::string&) { return false; };
        service->bindIncomingFiles(std::move(ports));
    }
    void close() { TearDown(); }
    ulvox::IncomingPortableFiles& receiver() { return service->incomingFiles(); }
    void passTime(std::chrono::seconds duration) { advance(duration); }
    void settleAll() { settle(); }
    ulvox::MessageTime now() const { return wallClock; }

    std::shared_ptr<MemoryAttachments> attachments = std::make_shared<MemoryAttachments>();
    std::shared_ptr<FileReceivingTransport> files = std::make_shared<FileReceivingTransport>();
};

// The application's own refusals of a peer's parts; any other exception
// reaches the fuzzer.
template <typename Run>
void refuseOnlyWithOwnErrors(Run&& run) {
    try {
        run();
    } catch (const ulvox::Error&) {
    } catch (const ulvox::MessageAdmissionCancelled&) {
    } catch (const ulvox::FastRouteRequiredException&) {
    } catch (const ulvox::LargeFileIntegrityException&) {
    } catch (const ulvox::FileTransferStoppedException&) {
    } catch (const ulvox::FileHistoryErasedException&) {
    }
}

struct File {
    std::string uniqueId;
    Bytes content;
};

Bytes contentOf(std::int64_t size, std::uint8_t seed) {
    Bytes bytes(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + i / 251);
    return bytes;
}

Bytes chunkOf(const Bytes& content, std::int64_t offset) {
    const auto size = static_cast<std::int64_t>(content.size());
    if (offset >= size) return {};
    const auto end = std::min(offset + kChunk, size);
    return Bytes(content.begin() + offset, content.begin() + end);
}

}  // namespace portable_chunk_sequence_fuzz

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
    using namespace portable_chunk_sequence_fuzz;
    ulvox::fuzz::quietApplication();
    Bed bed;
    bed.open();
    FuzzInput input(data, size);
    File files[3] = {{"file-0", {}}, {"file-1", {}}, {"file-2", {}}};
    // Every digest and size a file was announced with.
    std::set<std::pair<std::string, std::int64_t>> announced;
    std::size_t sender = 0;
    const auto receive = [&](const PortableFilePart& part) {
        refuseOnlyWithOwnErrors(
            [&] { ulvox::test::runTask(bed.receiver().receivePortableChunk(kSenders[sender], part.write())); });
    };
    for (int step = 0; step < 64 && !input.rest().empty(); ++step) {
        const std::uint8_t head = input.byte();
        File& file = files[((head >> 3) & 3) % 3];
        const bool flagged = (head & 0x80) != 0;
        switch (head & 7) {
        case 0: {
            const auto fileSize = kSizes[input.byte() % std::size(kSizes)];
            file.content = contentOf(fileSize, input.byte());
            ulvox::Message message;
            message.uniqueId = file.uniqueId;
            message.fromDeviceId = kSenders[sender];
            message.toDeviceId = ulvox::test::kMe;
            message.messageType = ulvox::MessageType::file;
            message.fileName = kNames[input.byte() % std::size(kNames)];
            message.ptt = message.fileName == "voice.m4a" || message.fileName == "talkie.opus";
            message.fileSize = fileSize;
            message.fileHash = flagged ? digestOf(Bytes{1, 2, 3}) : digestOf(file.content);
            message.dateTime = bed.now();
            announced.emplace(*message.fileHash, fileSize);
            refuseOnlyWithOwnErrors([&] {
                ulvox::test::runTask(bed.receiver().handleFileMetadata(kSenders[sender], message));
            });
            break;
        }
        case 1: {
            const auto offset = static_cast<std::int64_t>(input.byte()) * kChunk;
            auto bytes = chunkOf(file.content, offset);
            if (flagged && !bytes.empty()) bytes[bytes.size() / 2] ^= 0x01;
            receive(PortableFilePart::chunk(file.uniqueId, offset, std::move(bytes)));
            break;
        }
        case 2: {
            const auto offset = static_cast<std::int64_t>(input.byte()) << 8 | input.byte();
            const auto length = static_cast<std::size_t>(input.byte()) * 32;
            receive(PortableFilePart::chunk(file.uniqueId, offset, Bytes(length, input.byte())));
            break;
        }
        case 3: {
            const std::size_t count = input.byte() % 5;
            const auto first = static_cast<std::int64_t>(input.byte() % 4);
            std::vector<ulvox::PortableFileChunk> chunks;
            for (std::size_t i = 0; i < count; ++i) {
                const auto offset = (first + static_cast<std::int64_t>(i)) * kChunk;
                chunks.push_back({offset, chunkOf(file.content, offset)});
            }
            receive(PortableFilePart::batch(file.uniqueId, std::move(chunks)));
            break;
        }
        case 4:
            receive(PortableFilePart::done(file.uniqueId, flagged ? digestOf(Bytes{9}) : digestOf(file.content)));
            break;
        case 5: {
            const auto bytes = input.bytes(input.byte());
            refuseOnlyWithOwnErrors([&] {
                const auto value = ulvox::CanonicalCbor::decode(bytes);
                if (!value.isMap()) return;
                ulvox::test::runTask(bed.receiver().receivePortableChunk(kSenders[sender], value.asMap()));
            });
            break;
        }
        case 6: sender = (sender + 1) % std::size(kSenders); break;
        default: bed.passTime(std::chrono::seconds(input.byte())); break;
        }
        std::size_t assembling = 0;
        for (const auto& each : files) assembling += bed.receiver().hasAssembler(each.uniqueId) ? 1 : 0;
        require(assembling <= ulvox::IncomingPortableFiles::kMaxAssemblers);
    }
    bed.settleAll();
    for (const auto& [owner, bytes] : bed.attachments->stored) {
        require(announced.contains({digestOf(bytes), static_cast<std::int64_t>(bytes.size())}));
    }
    bed.close();
    return 0;
}
