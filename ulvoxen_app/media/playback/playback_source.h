// What a playback session serves: a stored attachment read through the
// attachment store, or a named file held in memory (a decoded talkie clip).
// Both are read in chunks over a range, so a session never holds a whole
// stored file.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class OwnedAttachmentSource;

class PlaybackSource {
public:
    // Takes a chunk; false stops the read.
    using ChunkListener = std::function<QCoro::Task<bool>(Bytes chunk)>;

    virtual ~PlaybackSource() = default;
    virtual std::string name() const = 0;
    virtual QCoro::Task<std::int64_t> length() const = 0;
    // The bytes of [start, end) in order, chunk by chunk.
    virtual QCoro::Task<void> read(std::int64_t start, std::int64_t end, ChunkListener listener) const = 0;
};

std::shared_ptr<const PlaybackSource> storedPlaybackSource(std::shared_ptr<const OwnedAttachmentSource> source);
// The bytes are shared with whoever wipes them when the session closes.
std::shared_ptr<const PlaybackSource> memoryPlaybackSource(std::string name, std::shared_ptr<const Bytes> bytes);

}  // namespace ulvox
