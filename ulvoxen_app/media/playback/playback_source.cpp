/*
 * Gives stored attachments and in-memory files one reading interface. The stored kind passes each
 * call on to its attachment source, while the memory kind cuts the range into chunks itself and
 * awaits the listener after each one, so a slow listener holds back the next chunk.
 */
#include "ulvoxen_app/media/playback/playback_source.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvoxen_app/files/attachments/owned_attachment_source.h"

namespace ulvox {
namespace {

constexpr std::int64_t kMemoryChunk = 65536;

class StoredPlaybackSource final : public PlaybackSource {
public:
    explicit StoredPlaybackSource(std::shared_ptr<const OwnedAttachmentSource> source) : m_source(std::move(source)) {}
    std::string name() const override { return m_source->name(); }
    QCoro::Task<std::int64_t> length() const override { return m_source->length(); }
    QCoro::Task<void> read(std::int64_t start, std::int64_t end, ChunkListener listener) const override {
        // The listener comes first in openRead and last in read, so the arguments change places
        // here.
        return m_source->openRead(std::move(listener), start, end);
    }

private:
    std::shared_ptr<const OwnedAttachmentSource> m_source;
};

class MemoryPlaybackSource final : public PlaybackSource {
public:
    MemoryPlaybackSource(std::string name, std::shared_ptr<const Bytes> bytes)
        : m_name(std::move(name)), m_bytes(std::move(bytes)) {}
    std::string name() const override { return m_name; }
    QCoro::Task<std::int64_t> length() const override { co_return static_cast<std::int64_t>(m_bytes->size()); }
    QCoro::Task<void> read(std::int64_t start, std::int64_t end, ChunkListener listener) const override {
        // The local pointer keeps the bytes alive in the coroutine while a listener is suspended.
        const auto bytes = m_bytes;
        end = std::min<std::int64_t>(end, static_cast<std::int64_t>(bytes->size()));
        // A range reaching outside the content is clamped, and an empty one calls no listener.
        // Reading 100000 bytes from 0 passes on [0, 65536) and then [65536, 100000).
        for (std::int64_t at = std::max<std::int64_t>(start, 0); at < end; at += kMemoryChunk) {
            const std::int64_t stop = std::min(end, at + kMemoryChunk);
            Bytes chunk(bytes->begin() + at, bytes->begin() + stop);
            auto passing = listener(std::move(chunk));
            if (!co_await passing) co_return;
        }
    }

private:
    std::string m_name;
    std::shared_ptr<const Bytes> m_bytes;
};

}  // namespace

std::shared_ptr<const PlaybackSource> storedPlaybackSource(std::shared_ptr<const OwnedAttachmentSource> source) {
    return std::make_shared<StoredPlaybackSource>(std::move(source));
}

std::shared_ptr<const PlaybackSource> memoryPlaybackSource(std::string name, std::shared_ptr<const Bytes> bytes) {
    return std::make_shared<MemoryPlaybackSource>(std::move(name), std::move(bytes));
}

}  // namespace ulvox
