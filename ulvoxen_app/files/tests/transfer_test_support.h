// Fakes of the disk-transfer tests: a partial attachment file in memory that
// records what was done to it, can fail or hold its writes, and optionally
// keeps a digest of its content like the protected partial does.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvoxen_app/storage/testing/file_storage_test_support.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/files/attachments/attachment_types.h"

namespace ulvox::test {

class MemoryPartial : public PartialAttachment {
public:
    explicit MemoryPartial(std::int64_t size) : content(static_cast<std::size_t>(size), 0) {}

    QCoro::Task<void> write(std::int64_t offset, Bytes bytes) override {
        events.push_back("write " + std::to_string(offset) + " " + std::to_string(bytes.size()));
        if (writeGate) {
            const auto gate = *writeGate;
            co_await gate;
        }
        if (failWrites) throw StateError("Partial write failed");
        std::ranges::copy(bytes, content.begin() + static_cast<std::ptrdiff_t>(offset));
        written = std::max(written, offset + static_cast<std::int64_t>(bytes.size()));
    }
    QCoro::Task<void> flush() override {
        events.emplace_back("flush");
        if (failFlushes) throw StateError("Partial flush failed");
        co_return;
    }
    std::unique_ptr<ByteStream> read() override {
        events.emplace_back("read");
        return std::make_unique<MemoryByteStream>(readBack ? *readBack : content);
    }
    QCoro::Task<std::int64_t> length() override { co_return written; }
    bool finalized() const override { return false; }
    QCoro::Task<bool> authenticates(FileChunkInventory) override { co_return true; }
    QCoro::Task<std::string> finish(std::int64_t, std::string) override {
        throw StateError("Memory partials are not finished");
        co_return std::string();
    }
    QCoro::Task<void> close() override {
        events.emplace_back("close");
        co_return;
    }

    std::size_t writeCount() const {
        return static_cast<std::size_t>(
            std::ranges::count_if(events, [](const std::string& event) { return event.starts_with("write"); }));
    }

    Bytes content;
    std::int64_t written = 0;
    std::vector<std::string> events;
    // What read() hands out instead of the content, to fake a damaged file.
    std::optional<Bytes> readBack;
    std::optional<SharedResult<void>> writeGate;
    bool failWrites = false;
    bool failFlushes = false;
};

// Keeps a digest like the protected partial: verification never reads it back.
class DigestKeepingPartial final : public MemoryPartial, public FileSegmentDigest {
public:
    using MemoryPartial::MemoryPartial;
    QCoro::Task<std::string> digest(std::int64_t size) override {
        events.push_back("digest " + std::to_string(size));
        co_return sha256Hex(content);
    }
};

}  // namespace ulvox::test
