/*
 * Prepares talkie clips for playback along two separate paths. An Opus archive is decoded to
 * samples and written out as a WAVE file in memory, with the samples zeroed afterwards. A received
 * message's attachment is instead read from the store in pieces, checked against the size and hash
 * in the message, and given to LocalAacClip.
 */
#include "ulvoxen_app/media/playback/talkie_wave.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <QCoroTask>

#include "ulvox_opus/binding/talkie_opus_archive_decoding.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/attachments/attachment_store.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {
namespace {

void appendLittle(Bytes& out, std::uint32_t value, int bytes) {
    // The lowest byte goes first, as WAVE requires: 36 in four bytes becomes 36, 0, 0, 0.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

bool isLowerHexDigest(const std::string& digest) {
    return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

bool isPlayableReceivedClip(const Message& message) {
    // loadTalkieAttachment dereferences filePath, fileSize and fileHash without further tests, so
    // their presence has to stay part of this condition.
    return message.ptt && !message.sent && message.isDelivered &&
           (message.status == MessageStatus::delivered || message.status == MessageStatus::read) &&
           message.filePath && !message.filePath->empty() && message.fileSize && *message.fileSize >= 1 &&
           *message.fileSize <= kMaxTalkieAttachmentBytes && message.fileHash && isLowerHexDigest(*message.fileHash);
}

// Zeroes the decoded samples whichever way the writing ends.
class WipedSamples {
public:
    // Moving the vector in keeps a single buffer, the one the destructor zeroes; a copy would
    // leave the other buffer untouched.
    explicit WipedSamples(std::vector<std::int16_t> samples) : m_samples(std::move(samples)) {}
    ~WipedSamples() {
        wipeMemory({reinterpret_cast<std::uint8_t*>(m_samples.data()), m_samples.size() * sizeof(std::int16_t)});
    }
    WipedSamples(const WipedSamples&) = delete;
    WipedSamples& operator=(const WipedSamples&) = delete;
    std::span<const std::int16_t> view() const { return m_samples; }

private:
    std::vector<std::int16_t> m_samples;
};

}  // namespace

Bytes decodeTalkieWave(ByteView archive, const std::string& library) {
    // The named object must outlive the call below, because view only points into it. The returned
    // file is not wiped here; that is left to the caller.
    const WipedSamples samples(decodeTalkieOpusArchive(archive, kTalkieWaveMaxSamples, library));
    return talkieWaveFile(samples.view());
}

QCoro::Task<std::optional<LocalAacClip>> loadTalkieAttachment(AttachmentStore& store, Message message) {
    if (!isPlayableReceivedClip(message)) co_return std::nullopt;
    const std::string path = *message.filePath;
    const std::int64_t size = *message.fileSize;
    // Compared before a reader is opened, so a changed size leaves no reader to close.
    if (co_await store.length(path) != size) throw FormatError("Talkie attachment size changed");
    auto reader = co_await store.openReader(path);
    Bytes bytes;
    bytes.reserve(static_cast<std::size_t>(size));
    std::exception_ptr failure;
    try {
        for (std::int64_t start = 0; start < size; start += kTalkieAttachmentReadBytes) {
            const auto end = std::min(size, start + kTalkieAttachmentReadBytes);
            const Bytes piece = co_await reader->read(start, end);
            // A short piece would shift everything after it, so it ends the read at once.
            if (static_cast<std::int64_t>(piece.size()) != end - start) {
                throw FormatError("Talkie attachment truncated");
            }
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Awaited outside the handler, where co_await is not allowed, so the reader is closed on
    // success and on failure alike.
    co_await reader->close();
    if (failure) std::rethrow_exception(failure);
    if (hexEncode(crypto::sha256(bytes)) != *message.fileHash) throw FormatError("Talkie attachment digest changed");
    co_return LocalAacClip::inspect(bytes);
}

Bytes talkieWaveFile(std::span<const std::int16_t> samples, int sampleRate) {
    const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 2);
    Bytes out;
    // Reserving the exact size means out never reallocates, so no partly written copy of the
    // samples is left behind in freed memory.
    out.reserve(44 + dataBytes);
    const auto text = [&out](const char* four) { out.insert(out.end(), four, four + 4); };
    text("RIFF");
    // The RIFF size leaves out its own 8 leading bytes, hence 36 and not 44. Three samples give 6
    // data bytes, a size field of 42 and a file of 50 bytes.
    appendLittle(out, 36 + dataBytes, 4);
    text("WAVE");
    text("fmt ");
    appendLittle(out, 16, 4);
    appendLittle(out, 1, 2);  // PCM
    appendLittle(out, 1, 2);  // mono
    appendLittle(out, static_cast<std::uint32_t>(sampleRate), 4);
    // Bytes per second: one channel of two-byte samples, so twice the sample rate.
    appendLittle(out, static_cast<std::uint32_t>(sampleRate * 2), 4);
    appendLittle(out, 2, 2);
    appendLittle(out, 16, 2);
    text("data");
    appendLittle(out, dataBytes, 4);
    // The unsigned cast keeps the two's complement bits, so -2 is written as the bytes 254 and
    // 255.
    for (const std::int16_t sample : samples) appendLittle(out, static_cast<std::uint16_t>(sample), 2);
    return out;
}

TalkieWaveDecoder opusTalkieWaveDecoder(std::string library) {
    return [library = std::move(library)](ByteView archive) {
        // Returned as a shared pointer so that the source serving the bytes and the callback
        // wiping them can hold the same buffer.
        return std::make_shared<Bytes>(decodeTalkieWave(archive, library));
    };
}

}  // namespace ulvox
