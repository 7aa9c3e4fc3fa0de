// The binding to the native translation engine whose seven entry points the
// shell exports from the running process, and the translation of one text
// with one installed pack: the pack file is read, checked, unpacked into the
// engine's own buffers and handed to a fresh engine for each call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/translation/translation_catalogue.h"

namespace ulvox {

extern "C" {
using UvxTranslationAbi = std::uint32_t (*)();
using UvxTranslationPackCreate = void* (*)();
using UvxTranslationPackAllocate = std::uint8_t* (*)(void* pack, std::uint32_t component, std::uint32_t bytes);
using UvxTranslationPackClose = void (*)(void* pack);
using UvxTranslationOpen = void* (*)(void* pack);
using UvxTranslationRun = std::uint32_t (*)(void* engine, const std::uint8_t* input, std::uint32_t inputBytes,
                                            std::uint8_t* output, std::uint32_t outputCapacity);
using UvxTranslationClose = void (*)(void* engine);
}

// Input at most 23,552 UTF-8 bytes, output at most 94,208.
inline constexpr std::size_t kMaxTranslationInputBytes = 23'552;
inline constexpr std::uint32_t kTranslationOutputCapacity = 94'208;

// Where the entry points are found: the process's own symbols, or a table a
// test gives.
class TranslationSymbols {
public:
    virtual ~TranslationSymbols() = default;
    // The address of the named symbol, or null.
    virtual void* find(const char* name) const = 0;
};

// dlsym over everything the process has loaded; no library is opened by name.
std::shared_ptr<const TranslationSymbols> processTranslationSymbols();

// The seven entry points, bound. ArgumentError "uvx_translation_abi" when the
// version entry is missing; UnsupportedError "Translation library version"
// for another version or a missing working entry.
struct TranslationLibrary {
    static TranslationLibrary open(const TranslationSymbols& symbols);

    UvxTranslationPackCreate packCreate;
    UvxTranslationPackAllocate packAllocate;
    UvxTranslationPackClose packClose;
    UvxTranslationOpen open_;
    UvxTranslationRun run;
    UvxTranslationClose close;
};

// Synchronous, for a worker: the translation of `text` with the pack in
// `path` (FormatError "Translation text size", TranslationDataMismatch,
// TranslationEngineFailure, the binding's errors, FormatError for output that
// is not UTF-8).
std::string translateWithPackFile(const TranslationSymbols& symbols, const std::string& path,
                                  const TranslationPack& pack, const std::string& text);

// Reads `length` bytes from `offset` in chunks of at most 65,536 and hands
// each to `chunk`; TranslationDataMismatch when the file ends early.
void readTranslationRange(int descriptor, std::int64_t offset, std::int64_t length,
                          const std::function<void(ByteView)>& chunk);

class NativeTranslationEngine {
public:
    explicit NativeTranslationEngine(std::shared_ptr<const TranslationSymbols> symbols = processTranslationSymbols());

    // On a worker of its own: whether the library binds. Errors other than the
    // binding's own pass to the caller.
    QCoro::Task<bool> isAvailable() const;
    // On a worker of its own.
    QCoro::Task<std::string> translate(std::string path, TranslationPack pack, std::string text) const;

private:
    std::shared_ptr<const TranslationSymbols> m_symbols;
};

}  // namespace ulvox
