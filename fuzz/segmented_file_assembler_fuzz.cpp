// Drives the receiving assembler of a disk transfer (a file above 32 MiB in
// 16384-byte segments grouped into blocks) with a sequence of segments as a
// peer would send them: in any order, repeated, of the wrong length or
// place, with writes and persists of the partial file that fail or hold.
//
// Input: 2 bytes choosing the file size, a byte of blocks held already (a
// bit per one of the first eight), then steps, each a byte whose low three
// bits choose it and whose bit 3 is its flag, then what it needs:
//   0 a segment: block byte, segment byte (both taken modulo the count),
//     content byte; one byte short when flagged
//   1 a segment anywhere: 4 bytes of offset, 2 bytes of length, content byte
//   2 the next persist fails; when flagged it waits until step 6 instead
//   3 the next write of the partial fails, or its next flush when flagged
//   4 verify
//   5 a segment through a persist of its own (the override), as step 0
//   6 the held persist goes on
// Promises: only the own errors refuse anything; at most 8 blocks wait
// incomplete; a block enters the inventory only through a persist that
// succeeded and with exactly the first bytes taken for each of its
// segments written at its place; the bytes committed are those of the
// blocks held; and every add ends once nothing holds it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/file_transfer.h"
#include "ulvoxen_app/files/transfer/incoming/segmented_file_assembler.h"
#include "ulvoxen_app/storage/files/byte_stream.h"

namespace {

namespace segmented_file_assembler_fuzz {

using ulvox::Bytes;
using ulvox::FileChunkInventory;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

const std::string kHash(64, 'a');

// The partial file in memory: each write kept at its offset.
class MemoryPartial final : public ulvox::PartialAttachment {
public:
    std::map<std::int64_t, Bytes> writes;
    bool failWrite = false;
    bool failFlush = false;

    QCoro::Task<void> write(std::int64_t offset, Bytes bytes) override {
        if (std::exchange(failWrite, false)) throw ulvox::StateError("Partial write failed");
        writes[offset] = std::move(bytes);
        co_return;
    }
    QCoro::Task<void> flush() override {
        if (std::exchange(failFlush, false)) throw ulvox::StateError("Partial flush failed");
        co_return;
    }
    std::unique_ptr<ulvox::ByteStream> read() override {
        Bytes all;
        for (const auto& [offset, bytes] : writes) all.insert(all.end(), bytes.begin(), bytes.end());
        return std::make_unique<ulvox::MemoryByteStream>(std::move(all));
    }
    QCoro::Task<std::int64_t> length() override {
        std::int64_t end = 0;
        for (const auto& [offset, bytes] : writes) end = std::max(end, offset + static_cast<std::int64_t>(bytes.size()));
        co_return end;
    }
    bool finalized() const override { return false; }
    QCoro::Task<bool> authenticates(FileChunkInventory) override { co_return true; }
    QCoro::Task<std::string> finish(std::int64_t, std::string) override { co_return std::string("assembled"); }
    QCoro::Task<void> close() override { co_return; }
};

// What the persists were asked, and how the next one answers.
struct Persists {
    bool failNext = false;
    bool holdNext = false;
    std::optional<ulvox::SharedResult<void>> gate;
    std::vector<FileChunkInventory> succeeded;

    QCoro::Task<void> persist(FileChunkInventory inventory) {
        if (std::exchange(failNext, false)) throw ulvox::StateError("Persist failed");
        if (std::exchange(holdNext, false)) {
            // Persists held together go on together.
            if (!gate || gate->isFinished()) gate = ulvox::SharedResult<void>();
            const auto waiting = *gate;
            co_await waiting;
        }
        succeeded.push_back(std::move(inventory));
    }

    void release() {
        if (gate && !gate->isFinished()) gate->complete();
    }
};

// Only the protocol's own errors may end the work.
void requireOwnError(const ulvox::SharedResult<void>& result) {
    if (!result.isFailed()) return;
    try {
        std::rethrow_exception(result.error());
    } catch (const ulvox::Error&) {
    } catch (...) {
        require(false);
    }
}

}  // namespace segmented_file_assembler_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace segmented_file_assembler_fuzz;
    if (size > 4096) return 0;
    ulvox::fuzz::quietApplication();
    FuzzInput input(data, size);
    const auto sizeChoice = static_cast<std::int64_t>(input.byte()) << 8 | input.byte();
    const ulvox::FileTransferLayout layout(33554433 + sizeChoice * 30000);
    const auto blockSize = layout.blockSize();

    const auto heldBits = input.byte();
    std::vector<std::int64_t> held;
    for (int bit = 0; bit < 8; ++bit) {
        if ((heldBits >> bit & 1) != 0) held.push_back(bit * blockSize);
    }
    auto partial = std::make_shared<MemoryPartial>();
    Persists persists;
    auto assembler = std::make_unique<ulvox::SegmentedFileAssembler>(
        [&persists](FileChunkInventory inventory) { return persists.persist(std::move(inventory)); }, kHash,
        FileChunkInventory::fromOffsets(kHash, held, layout.fileSize(), {.blockBytes = blockSize}), layout, partial);

    // The first bytes taken for each segment of each block not yet held.
    std::map<std::int64_t, std::map<std::int64_t, std::uint8_t>> taken;
    std::vector<ulvox::SharedResult<void>> work;
    const auto check = [&] {
        require(assembler->pendingBlockCount() <= ulvox::SegmentedFileAssembler::kMaxPendingBlocks);
        std::int64_t committed = 0;
        for (const auto block : assembler->inventory().heldOffsets()) {
            committed += layout.lengthAt(block);
            const auto model = taken.find(block);
            if (model == taken.end()) continue;
            // Newly held: written whole, from the first bytes of each segment,
            // and recorded by a persist that succeeded.
            const auto written = partial->writes.find(block);
            require(written != partial->writes.end());
            require(static_cast<std::int64_t>(written->second.size()) == layout.lengthAt(block));
            for (const auto& [segment, content] : model->second) {
                const auto from = static_cast<std::size_t>(segment - block);
                const auto end = std::min<std::size_t>(from + ulvox::kDiskSegmentBytes, written->second.size());
                for (auto at = from; at < end; ++at) require(written->second[at] == content);
            }
            require(!persists.succeeded.empty() && persists.succeeded.back().contains(block));
            taken.erase(model);
        }
        require(assembler->committedBytes() == committed);
    };
    const auto add = [&](std::int64_t offset, std::int64_t length, std::uint8_t content, bool own) {
        if (length < 0 || length > ulvox::kDiskSegmentBytes) return;
        const bool valid = offset >= 0 && offset < layout.fileSize() && offset % ulvox::kDiskSegmentBytes == 0 &&
                           length == std::min(ulvox::kDiskSegmentBytes, layout.fileSize() - offset);
        const auto block = offset - offset % blockSize;
        if (valid && !assembler->inventory().contains(block)) taken[block].emplace(offset, content);
        ulvox::SegmentedFileAssembler::Persist persist;
        if (own) persist = [&persists](FileChunkInventory inventory) { return persists.persist(std::move(inventory)); };
        work.push_back(ulvox::SharedResult<void>::fromTask(
            assembler->add(offset, Bytes(static_cast<std::size_t>(length), content), std::move(persist))));
    };
    const auto segment = [&](bool shortened, bool own) {
        const auto block = input.byte() % layout.blockCount() * blockSize;
        const auto segments = (layout.lengthAt(block) + ulvox::kDiskSegmentBytes - 1) / ulvox::kDiskSegmentBytes;
        const auto offset = block + input.byte() % segments * ulvox::kDiskSegmentBytes;
        const auto length = std::min(ulvox::kDiskSegmentBytes, block + layout.lengthAt(block) - offset);
        add(offset, length - (shortened ? 1 : 0), input.byte(), own);
    };

    for (int step = 0; step < 256 && !input.rest().empty(); ++step) {
        const std::uint8_t operation = input.byte();
        const bool flag = (operation & 0x08) != 0;
        switch (operation & 0x07) {
            case 0: segment(flag, false); break;
            case 1: {
                const auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(
                    input.byte() << 24 | input.byte() << 16 | input.byte() << 8 | input.byte()));
                const auto high = input.byte();
                const auto length = static_cast<std::int64_t>(high) << 8 | input.byte();
                add(offset, length, input.byte(), false);
                break;
            }
            case 2:
                if (flag) {
                    persists.holdNext = true;
                } else {
                    persists.failNext = true;
                }
                break;
            case 3:
                if (flag) {
                    partial->failFlush = true;
                } else {
                    partial->failWrite = true;
                }
                break;
            case 4: work.push_back(ulvox::SharedResult<void>::fromTask(assembler->verify())); break;
            case 5: segment(false, true); break;
            case 6: persists.release(); break;
            default: break;
        }
        ulvox::VirtualTimerFactory::settle();
        check();
    }

    // No persist holds from here on: one held by an add that was still
    // waiting when the steps ended goes on too.
    persists.holdNext = false;
    persists.release();
    ulvox::VirtualTimerFactory::settle();
    check();
    for (const auto& result : work) {
        require(result.isFinished());
        requireOwnError(result);
    }
    assembler.reset();
    return 0;
}
