// Opens an encrypted local file that was written whole and then damaged on
// disk, and takes reads, patches and a video walk of it off the input, as
// an attachment store does with a file it finds in its folder.
//
// Input: a byte of options (bit 0 opens it writable, bit 1 gives the
// expected size, bit 2 gives a wrong one), a 2-byte plaintext length and
// that many bytes (zeros past the input's end), a damage count byte (at
// most 4), each damage 3 bytes of position and a mask (mask 0 cuts the file
// there), then operations, each a byte and what it needs:
//   0 a read: 2 bytes of start, 2 bytes of length (at most one record)
//   1 every record in order through the stream
//   2 the video walk, off the event loop, blanking what it finds when the
//     file is writable
//   3 a patch: 2 bytes of offset, a length byte, bytes of that value
//   4 the extent the file's length holds
// Promises: only the own errors refuse anything; every read that answers
// answers the plaintext (after the patches and the walk that succeeded), so
// no damage goes unnoticed; and the walk over an undamaged file decides and
// blanks exactly as the same walk over the plaintext in memory does.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <QCoroTask>

#include "fuzz/support/fuzz_application.h"
#include "fuzz/support/fuzz_support.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/virtual_timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/files/metadata/media_metadata.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/storage/files/local_file_records.h"

namespace {

namespace stored_local_file_fuzz {

using ulvox::Bytes;
using ulvox::LocalFileRecords;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

constexpr const char* kPurpose = "attachment";
constexpr const char* kName = "clip.mp4";

// A folder of this process, made once and removed as the process ends.
struct FuzzFolder {
    FuzzFolder() : path((std::filesystem::temp_directory_path() / "stored_local_file_fuzz.XXXXXX").string()) {
        if (::mkdtemp(path.data()) == nullptr) std::abort();
    }
    FuzzFolder(const FuzzFolder&) = delete;
    FuzzFolder& operator=(const FuzzFolder&) = delete;
    ~FuzzFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

// The one file path of this process.
const std::string& filePath() {
    static const FuzzFolder folder;
    static const std::string path = folder.path + "/record";
    return path;
}

const Bytes& fileKey() {
    static const Bytes key(32, 0x6b);
    return key;
}

// The outcome of a task run to its end on the loop: its value, or none
// after one of the own errors; any other exception is a finding.
template <typename T>
std::optional<T> settled(QCoro::Task<T> task) {
    auto result = ulvox::SharedResult<T>::fromTask(std::move(task));
    while (!result.isFinished()) ulvox::VirtualTimerFactory::settle();
    if (!result.isFailed()) return result.value();
    try {
        std::rethrow_exception(result.error());
    } catch (const ulvox::Error&) {
    } catch (...) {
        require(false);
    }
    return std::nullopt;
}

bool settledVoid(QCoro::Task<void> task) {
    auto result = ulvox::SharedResult<void>::fromTask(std::move(task));
    while (!result.isFinished()) ulvox::VirtualTimerFactory::settle();
    if (!result.isFailed()) return true;
    try {
        std::rethrow_exception(result.error());
    } catch (const ulvox::Error&) {
    } catch (...) {
        require(false);
    }
    return false;
}

std::int64_t twoBytes(FuzzInput& input) {
    const auto high = input.byte();
    return static_cast<std::int64_t>(high) << 8 | input.byte();
}

QCoro::Task<Bytes> collect(std::unique_ptr<ulvox::ByteStream> stream) {
    Bytes all;
    while (true) {
        auto next = stream->next();
        auto chunk = co_await next;
        if (!chunk) break;
        all.insert(all.end(), chunk->begin(), chunk->end());
    }
    co_return all;
}

// The walk over the plaintext held in memory: whether it cleaned, or none
// when it refused.
std::optional<bool> walkInMemory(Bytes& plaintext) {
    try {
        return ulvox::removeVideoLocationFromBytes(plaintext);
    } catch (const ulvox::Error&) {
        return std::nullopt;
    }
}

void writeFile(const Bytes& plaintext) {
    std::filesystem::remove(filePath());
    auto records = LocalFileRecords::create(filePath(), kPurpose, kName, static_cast<std::int64_t>(plaintext.size()),
                                            fileKey());
    require(settled(records->writeAll(plaintext)).has_value());
    require(settledVoid(records->close()));
}

// Flips bits or cuts the file; true when anything changed.
bool damage(FuzzInput& input) {
    auto file = ulvox::posix::openFile(filePath(), O_RDWR);
    bool changed = false;
    const auto count = std::min<int>(input.byte(), 4);
    for (int i = 0; i < count; ++i) {
        const auto position = (twoBytes(input) << 8 | input.byte()) % (file.length() + 16);
        const auto mask = input.byte();
        if (mask == 0) {
            if (position < file.length()) {
                if (::ftruncate(file.descriptor(), position) != 0) std::abort();
                changed = true;
            }
            continue;
        }
        Bytes at(1);
        if (position < file.length()) {
            file.readAt(at, position);
        } else {
            // Past the end: the file grows by what was appended.
            at[0] = 0;
        }
        at[0] = static_cast<std::uint8_t>(at[0] ^ mask);
        file.writeAt(at, position);
        changed = true;
    }
    file.close();
    return changed;
}

}  // namespace stored_local_file_fuzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace stored_local_file_fuzz;
    if (size > 70000) return 0;
    ulvox::fuzz::quietApplication();
    FuzzInput input(data, size);
    const auto options = input.byte();
    const auto plaintextLength = static_cast<std::size_t>(twoBytes(input));
    Bytes plaintext = input.bytes(plaintextLength);
    plaintext.resize(plaintextLength, 0);
    writeFile(plaintext);
    const bool damaged = damage(input);

    ulvox::LocalFileOpenOptions open;
    open.writablePartial = (options & 1) != 0;
    if ((options & 2) != 0) open.expectedSize = static_cast<std::int64_t>(plaintext.size()) + ((options & 4) ? 1 : 0);
    std::shared_ptr<LocalFileRecords> records;
    try {
        records = LocalFileRecords::open(filePath(), kPurpose, kName, fileKey(), open);
    } catch (const ulvox::Error&) {
        require(damaged || (options & 6) == 6);
        return 0;
    }
    require((options & 6) != 6);
    require(records->size() == static_cast<std::int64_t>(plaintext.size()));
    // Whether `plaintext` still holds what the file must answer: a patch or
    // a walk that failed part way leaves some records written and others not.
    bool known = true;
    const auto fileSize = static_cast<std::int64_t>(plaintext.size());

    for (int step = 0; step < 32 && !input.rest().empty(); ++step) {
        switch (input.byte() % 5) {
            case 0: {
                const auto start = twoBytes(input);
                const auto end = start + twoBytes(input) % (LocalFileRecords::kRecordBytes + 1);
                const auto read = settled(records->read(start, end));
                if (read && known) {
                    require(end <= fileSize && read->size() == static_cast<std::size_t>(end - start));
                    require(std::equal(read->begin(), read->end(), plaintext.begin() + start));
                }
                break;
            }
            case 1: {
                const auto all = settled(collect(records->readAll()));
                if (all && known) require(*all == plaintext);
                break;
            }
            case 2: {
                Bytes expected = plaintext;
                const auto inMemory = walkInMemory(expected);
                auto cleaned = std::make_shared<std::optional<bool>>();
                const bool writable = open.writablePartial;
                const auto walked = settledVoid(records->runOffTheLoop(
                    [cleaned, fileSize, writable](LocalFileRecords::Blocking& file) {
                        const ulvox::VideoReadNow read = [&file](std::int64_t offset, std::int64_t length) {
                            return file.read(offset, offset + length);
                        };
                        ulvox::VideoWriteNow patch;
                        if (writable) {
                            patch = [&file](std::int64_t offset, ulvox::ByteView bytes) { file.patch(offset, bytes); };
                        }
                        *cleaned = ulvox::removeVideoLocationNow(read, fileSize, patch);
                    }));
                if (!damaged && known) {
                    require(walked == inMemory.has_value());
                    if (walked) require(*cleaned == inMemory);
                }
                if (walked && writable && known) {
                    plaintext = std::move(expected);
                } else if (!walked && writable) {
                    known = false;
                }
                break;
            }
            case 3: {
                const auto offset = twoBytes(input);
                const auto length = input.byte();
                const Bytes bytes(length, input.byte());
                const bool patched = settledVoid(records->patch(offset, bytes));
                if (patched) {
                    require(open.writablePartial && offset + length <= fileSize);
                    std::copy(bytes.begin(), bytes.end(), plaintext.begin() + offset);
                } else if (open.writablePartial && offset + length <= fileSize) {
                    known = false;
                }
                break;
            }
            default: {
                const auto extent = settled(records->logicalExtent());
                if (extent && !damaged) require(*extent == fileSize);
                break;
            }
        }
    }
    require(settledVoid(records->close()));
    records.reset();
    std::filesystem::remove(filePath());
    return 0;
}
