// PortableFileStream: the sending side of a private file's stream. Once an
// attempt has a road, a checked attachment and its digest, the stream sends
// the metadata as an offer, asks the receiver what it already holds, and
// sends only what is missing: 6144-byte chunks in waves of up to 8 (in
// batches of 4 when the road is fast and the receiver takes batches) for a
// file up to 32 MiB, or the blocks of the file's layout as 16384-byte disk
// segments over a direct road above that, with up to 8 block ends awaiting
// their receipts. A file offered to an absent contact has its parts sealed
// by the writer the transport lends for its reservation. The closing message
// carries the SHA-256; the message is then sent (delivered for a protected
// file). The stream keeps the transfer's progress and an estimate of the
// time left on the transfer board, and leaves the message status and the
// next attempt as the next attempt expects them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/messaging/files/file_stream_ports.h"

namespace ulvox {

class FileHistoryOperation;
class PrivateFiles;
enum class LogLevel : std::uint8_t;

// The progress of one stream: bytes confirmed by the receiver, and the rate
// reference the time left is estimated from.
class FileStreamProgress {
public:
    FileStreamProgress(std::int64_t fileSize, std::int64_t confirmed, ProtocolTime started)
        : m_fileSize(fileSize), m_confirmed(confirmed), m_started(started) {}

    void confirm(std::int64_t bytes) { m_confirmed += bytes; }
    std::int64_t confirmed() const { return m_confirmed; }
    // confirmed / size; 1.0 for an empty file.
    double fraction() const;
    // The first update only takes the rate reference; a later one with more
    // bytes and more time than the reference estimates the time left from
    // the rate since the reference; otherwise the estimate stays.
    void update(ProtocolTime now);
    const std::optional<std::chrono::microseconds>& remaining() const { return m_remaining; }

private:
    struct Reference {
        std::chrono::microseconds elapsed;
        std::int64_t confirmed;
    };

    std::int64_t m_fileSize;
    std::int64_t m_confirmed;
    ProtocolTime m_started;
    std::optional<Reference> m_reference;
    std::optional<std::chrono::microseconds> m_remaining;
};

// The unit offsets a stream sends: the receiver's missing units, or every
// unit of the file without an inventory; and the bytes they cover.
struct FileStreamPlan {
    std::vector<std::int64_t> offsets;
    std::int64_t remainingBytes = 0;

    // unit: 16384 above 32 MiB, else 6144; an inventory's own unit wins.
    static FileStreamPlan of(std::int64_t fileSize, const std::optional<FileChunkInventory>& inventory);
};

// ArgumentError "Invalid disk segment" unless the disk segment at offset is
// of 1 to 16384 bytes, starts on a multiple of 16384 and ends within
// 2000000000 bytes; checked before a segment is handed to the transport.
void requireDiskSegment(std::int64_t offset, std::size_t length);

class PortableFileStream {
public:
    static constexpr std::int64_t kBulkBytes = 262144;
    static constexpr std::size_t kWaveChunks = 8;
    static constexpr std::size_t kBatchChunks = 4;

    PortableFileStream(PrivateFiles& files, PortableFileStreamPorts ports);
    PortableFileStream(const PortableFileStream&) = delete;
    PortableFileStream& operator=(const PortableFileStream&) = delete;

    // Streams the file to message.toDeviceId and answers the message as it
    // stands afterwards. message: the file with status sending and the
    // attempt's retry number as retryCount; bytes: the whole file up to 32
    // MiB (null above); digest: its SHA-256 text; operation: the attempt's;
    // resumeVerified with inventory: the receiver's answer the attempt
    // already has; mediaPolicy: a video not cleared for restricted contacts.
    // A passing failure ends with the message pending and the next attempt
    // scheduled; FileReceiverBusy, PrivateTransferControlThrottled and the
    // operation's cancellation reach the caller.
    QCoro::Task<Message> transmitPortableFile(Message message, std::shared_ptr<const Bytes> bytes, std::string digest,
                                              FileHistoryOperation& operation, bool resumeVerified,
                                              std::optional<FileChunkInventory> inventory, bool mediaPolicy);

    PortableFileStreamPorts& ports() { return m_ports; }

private:
    struct Run;

    QCoro::Task<Message> stream(std::shared_ptr<Run> run);
    QCoro::Task<void> sendChunks(std::shared_ptr<Run> run, FileStreamPlan plan, bool batching);
    QCoro::Task<void> sendBlocks(std::shared_ptr<Run> run, FileStreamPlan plan);
    QCoro::Task<Message> finish(std::shared_ptr<Run> run);
    QCoro::Task<Message> latest(Message message);
    QCoro::Task<void> setStoredStatus(const std::string& uniqueId, MessageStatus status, AdmissionCheck canAdmit = {});
    void updateProgress(Run& run);
    bool stopped(const std::string& uniqueId) const;
    bool restricted() const;
    void log(LogLevel level, const std::string& text) const;

    PrivateFiles& m_files;
    PortableFileStreamPorts m_ports;
};

}  // namespace ulvox
