/*
 * Translates text with a pack file through a C library whose functions are looked up by name at
 * run time. The engine object starts a Qt Concurrent worker, which checks the whole file, unpacks
 * its gzip members into buffers the library allocates, hands the pack over and runs the engine on
 * the text. Pack and engine handles are made anew for each translation and released at its end;
 * calls share only the symbol lookup. A worker's error is caught there and thrown again in the
 * waiting coroutine.
 */
#include "ulvoxen_app/translation/native_translation_engine.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <QCoroFuture>
#include <QCoroTask>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/encoding.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {

namespace {

// Bounds both the file reads and the unpacked pieces, so these buffers stay at 64 KiB however
// large a pack is.
constexpr std::size_t kEngineReadChunk = 65'536;

// Searches the global symbol scope, so the library has to be linked in or loaded globally; a name
// that is not there gives null.
class ProcessSymbols final : public TranslationSymbols {
public:
    void* find(const char* name) const override { return dlsym(RTLD_DEFAULT, name); }
};

// A missing function counts as an unsupported library version, which the availability check turns
// into a plain no.
template <typename F>
F bound(const TranslationSymbols& symbols, const char* name) {
    void* address = symbols.find(name);
    if (!address) throw UnsupportedError("Translation library version");
    return reinterpret_cast<F>(address);
}

// The descriptor of the opened pack file, closed on every path.
struct OpenFile {
    int descriptor = -1;
    ~OpenFile() {
        if (descriptor >= 0) ::close(descriptor);
    }
};

// Inflates one gzip member and hands out what comes, refusing anything after
// the stream's end: a member is exactly one gzip stream.
class GzipMember {
public:
    GzipMember() {
        // Adding 16 makes zlib expect a gzip header and trailer, so it also verifies the trailer's
        // checksum and length.
        if (inflateInit2(&m_stream, 16 + MAX_WBITS) != Z_OK) throw TranslationEngineFailure();
    }
    ~GzipMember() { inflateEnd(&m_stream); }
    // A copy would share zlib's internal state, and both destructors would release it.
    GzipMember(const GzipMember&) = delete;
    GzipMember& operator=(const GzipMember&) = delete;

    // Takes the member in pieces of any size. A chunk that unpacks to 150,000 bytes reaches the
    // receiver as 65,536, 65,536 and 18,928. Each view points into the one buffer that the next
    // turn overwrites, so the receiver has to use it before returning.
    void feed(ByteView input, const std::function<void(ByteView)>& out) {
        if (m_ended) {
            if (!input.empty()) throw TranslationDataMismatch();
            return;
        }
        m_stream.next_in = const_cast<Bytef*>(input.data());
        m_stream.avail_in = static_cast<uInt>(input.size());
        while (m_stream.avail_in > 0) {
            m_stream.next_out = m_buffer.data();
            m_stream.avail_out = static_cast<uInt>(m_buffer.size());
            const int result = inflate(&m_stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END) throw TranslationDataMismatch();
            const auto produced = m_buffer.size() - m_stream.avail_out;
            if (produced > 0) out(ByteView(m_buffer.data(), produced));
            if (result == Z_STREAM_END) {
                m_ended = true;
                if (m_stream.avail_in > 0) throw TranslationDataMismatch();
                return;
            }
        }
    }
    // A member cut short gives no error while it is fed, since zlib merely waits for more input;
    // only this call notices.
    void finish() const {
        if (!m_ended) throw TranslationDataMismatch();
    }

private:
    // Zeroed because zlib reads the allocator fields during initialisation, where null selects its
    // own.
    z_stream m_stream{};
    std::array<std::uint8_t, kEngineReadChunk> m_buffer{};
    bool m_ended = false;
};

}  // namespace

std::shared_ptr<const TranslationSymbols> processTranslationSymbols() {
    static const auto symbols = std::make_shared<const ProcessSymbols>();
    return symbols;
}

// The version is asked before the other functions are bound. No version function means no library
// and gives ArgumentError; a version other than 1 or a missing function gives UnsupportedError.
TranslationLibrary TranslationLibrary::open(const TranslationSymbols& symbols) {
    void* abi = symbols.find("uvx_translation_abi");
    if (!abi) throw ArgumentError("uvx_translation_abi");
    if (reinterpret_cast<UvxTranslationAbi>(abi)() != 1) throw UnsupportedError("Translation library version");
    return {bound<UvxTranslationPackCreate>(symbols, "uvx_translation_pack_create"),
            bound<UvxTranslationPackAllocate>(symbols, "uvx_translation_pack_allocate"),
            bound<UvxTranslationPackClose>(symbols, "uvx_translation_pack_close"),
            bound<UvxTranslationOpen>(symbols, "uvx_translation_open"),
            bound<UvxTranslationRun>(symbols, "uvx_translation_run"),
            bound<UvxTranslationClose>(symbols, "uvx_translation_close")};
}

// Reads at explicit offsets, so the descriptor's own position plays no part and the file can be
// gone over twice. Short reads continue where they stopped and an interrupted one is repeated, but
// an end of file before the full length is a mismatch.
void readTranslationRange(int descriptor, std::int64_t offset, std::int64_t length,
                          const std::function<void(ByteView)>& chunk) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min<std::int64_t>(length, kEngineReadChunk)));
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::int64_t>(length, kEngineReadChunk));
        const auto got = ::pread(descriptor, buffer.data(), want, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw TranslationDataMismatch();
        chunk(ByteView(buffer.data(), static_cast<std::size_t>(got)));
        offset += got;
        length -= got;
    }
}

std::string translateWithPackFile(const TranslationSymbols& symbols, const std::string& path,
                                  const TranslationPack& pack, const std::string& text) {
    // The limit counts bytes, not characters.
    if (text.empty() || text.size() > kMaxTranslationInputBytes) throw FormatError("Translation text size");
    const auto library = TranslationLibrary::open(symbols);

    OpenFile file;
    // A symbolic link as the last part of the path is refused, and the descriptor is not inherited
    // by programs the process starts. Type and size are then taken from the descriptor, so they
    // belong to the very file that is read; a wrong size fails before any content is read.
    file.descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    struct stat status {};
    if (file.descriptor < 0 || ::fstat(file.descriptor, &status) != 0 || !S_ISREG(status.st_mode) ||
        status.st_size != pack.data.bytes()) {
        throw TranslationDataMismatch();
    }
    {
        // The whole file is checked before the library allocates anything, at the price of reading
        // it a second time below.
        TranslationDataCheck whole(pack.data);
        readTranslationRange(file.descriptor, 0, pack.data.bytes(), [&](ByteView chunk) { whole.feed(chunk); });
        whole.finish();
    }

    void* packHandle = library.packCreate();
    if (!packHandle) throw TranslationEngineFailure();
    void* engine = nullptr;
    // Whatever happens below, what the application still owns is released.
    struct Handles {
        const TranslationLibrary& library;
        // References, so the destructor sees the handles as they stand at the end; null means that
        // there is nothing to release.
        void*& pack;
        void*& engine;
        ~Handles() {
            if (pack) library.packClose(pack);
            if (engine) library.close(engine);
        }
    } handles{library, packHandle, engine};

    // Members lie back to back in the order of the list: with stored lengths of 1,000 and 400, the
    // second is read from 1,000 up to 1,400.
    std::int64_t offset = 0;
    for (const auto& member : pack.members) {
        auto* buffer = library.packAllocate(packHandle, static_cast<std::uint32_t>(member.component),
                                            static_cast<std::uint32_t>(member.data.bytes()));
        if (!buffer) throw TranslationEngineFailure();
        TranslationDataCheck check(member.data);
        std::int64_t written = 0;
        GzipMember gzip;
        readTranslationRange(file.descriptor, offset, member.compressedBytes, [&](ByteView stored) {
            gzip.feed(stored, [&](ByteView unpacked) {
                // The check refuses the first byte beyond the member's length,
                // so the copy never passes the buffer's end.
                check.feed(unpacked);
                std::copy(unpacked.begin(), unpacked.end(), buffer + written);
                written += static_cast<std::int64_t>(unpacked.size());
            });
        });
        // Both have to close: the first proves that the gzip stream is complete, the second
        // completes the check of the unpacked bytes.
        gzip.finish();
        check.finish();
        offset += member.compressedBytes;
    }

    // The engine takes the pack over, whether it opens or not.
    void* handedOver = packHandle;
    // Cleared before the call, so that a failed open does not lead to closing a pack the engine
    // has already taken.
    packHandle = nullptr;
    engine = library.open_(handedOver);
    if (!engine) throw TranslationEngineFailure();
    std::vector<std::uint8_t> input(text.begin(), text.end());
    std::vector<std::uint8_t> output(kTranslationOutputCapacity);
    const auto written = library.run(engine, input.data(), static_cast<std::uint32_t>(input.size()), output.data(),
                                     kTranslationOutputCapacity);
    // The count is tested before it is used as a range; one above the capacity would read past the
    // output buffer.
    if (written == 0 || written > kTranslationOutputCapacity) throw TranslationEngineFailure();
    std::string translated(output.begin(), output.begin() + written);
    if (!isValidUtf8(translated)) throw FormatError("Translation output is not UTF-8");
    return translated;
}

NativeTranslationEngine::NativeTranslationEngine(std::shared_ptr<const TranslationSymbols> symbols)
    : m_symbols(std::move(symbols)) {}

namespace {

// A worker's answer or its error, carried back to the event loop whole
// (QFuture would turn a plain exception into QUnhandledException).
template <typename T>
struct WorkerResult {
    std::optional<T> value;
    std::exception_ptr error;
    // Meant for a single call, since it moves the value out. An error is thrown again with its
    // original type.
    T take() {
        if (error) std::rethrow_exception(error);
        return std::move(*value);
    }
};

template <typename T, typename Work>
WorkerResult<T> captured(Work&& work) {
    WorkerResult<T> result;
    try {
        result.value = work();
    } catch (...) {
        result.error = std::current_exception();
    }
    return result;
}

}  // namespace

QCoro::Task<bool> NativeTranslationEngine::isAvailable() const {
    // The worker holds its own share of the symbols, and nothing after the wait touches this
    // object.
    auto symbols = m_symbols;
    QFuture<WorkerResult<bool>> checking = QtConcurrent::run([symbols] {
        return captured<bool>([&] {
            try {
                TranslationLibrary::open(*symbols);
                return true;
            } catch (const ArgumentError&) {
                // No library and an unfit library both mean unavailable; other errors go on to the
                // caller.
                return false;
            } catch (const UnsupportedError&) {
                return false;
            }
        });
    });
    auto answer = co_await checking;
    co_return answer.take();
}

QCoro::Task<std::string> NativeTranslationEngine::translate(std::string path, TranslationPack pack,
                                                            std::string text) const {
    auto symbols = m_symbols;
    QFuture<WorkerResult<std::string>> running = QtConcurrent::run(
        [symbols, path = std::move(path), pack = std::move(pack), text = std::move(text)] {
            return captured<std::string>([&] { return translateWithPackFile(*symbols, path, pack, text); });
        });
    auto answer = co_await running;
    co_return answer.take();
}

}  // namespace ulvox
