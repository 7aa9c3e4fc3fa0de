// Feeds an arbitrary pack file to the engine binding's reading of a pack:
// the whole-file check, then each member's gzip stream unpacked into a
// buffer of exactly its declared length. The descriptor is taken from the
// input's first bytes (the members' stored and unpacked lengths) and the
// whole file's digest is the input's own, so the unpacking is reached.
// Only the pack's own refusals may come out, a buffer is never written past
// its end (the sanitizer's part), and a member that was read whole filled
// its buffer exactly.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/translation/native_translation_engine.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace {

// An engine whose buffers are exactly as long as asked, and whose run
// answers one byte.
std::vector<std::unique_ptr<std::vector<std::uint8_t>>> buffers;

std::uint32_t packAbi() { return 1; }
void* packCreate() { return &buffers; }
std::uint8_t* packAllocate(void*, std::uint32_t, std::uint32_t bytes) {
    buffers.push_back(std::make_unique<std::vector<std::uint8_t>>(bytes));
    return buffers.back()->data();
}
void packClose(void*) { buffers.clear(); }
void* engineOpen(void*) {
    buffers.clear();
    return &buffers;
}
std::uint32_t engineRun(void*, const std::uint8_t*, std::uint32_t, std::uint8_t* output, std::uint32_t) {
    output[0] = 'x';
    return 1;
}
void engineClose(void*) {}

class PackSymbols final : public ulvox::TranslationSymbols {
public:
    void* find(const char* name) const override {
        static const std::map<std::string, void*> table = {
            {"uvx_translation_abi", reinterpret_cast<void*>(&packAbi)},
            {"uvx_translation_pack_create", reinterpret_cast<void*>(&packCreate)},
            {"uvx_translation_pack_allocate", reinterpret_cast<void*>(&packAllocate)},
            {"uvx_translation_pack_close", reinterpret_cast<void*>(&packClose)},
            {"uvx_translation_open", reinterpret_cast<void*>(&engineOpen)},
            {"uvx_translation_run", reinterpret_cast<void*>(&engineRun)},
            {"uvx_translation_close", reinterpret_cast<void*>(&engineClose)},
        };
        const auto found = table.find(name);
        return found == table.end() ? nullptr : found->second;
    }
};

std::string packPath() {
    static const std::string path = [] {
        const char* folder = std::getenv("TMPDIR");
        return std::string(folder && folder[0] == '/' ? folder : "/tmp") + "/ulvox_translation_pack_fuzz_" +
               std::to_string(::getpid()) + ".uvxlang";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using ulvox::fuzz::require;
    ulvox::fuzz::FuzzInput input(data, size);
    // Three members: each a stored length (2 bytes) and an unpacked length (3 bytes).
    std::int64_t stored[3];
    std::int64_t unpacked[3];
    for (int i = 0; i < 3; ++i) {
        stored[i] = (input.byte() << 8 | input.byte()) + 1;
        unpacked[i] = (input.byte() << 16 | input.byte() << 8 | input.byte()) + 1;
    }
    const ulvox::Bytes file(input.rest().begin(), input.rest().end());
    if (file.empty() || stored[0] + stored[1] + stored[2] != static_cast<std::int64_t>(file.size())) return 0;
    const std::string anyDigest(64, '0');
    ulvox::TranslationPack pack{{"fr", "es"},
                                1,
                                ulvox::TranslationData(static_cast<std::int64_t>(file.size()),
                                                       ulvox::hexEncode(ulvox::crypto::sha256(file))),
                                {}};
    for (int i = 0; i < 3; ++i) {
        pack.members.push_back({static_cast<ulvox::TranslationComponent>(i), stored[i],
                                ulvox::TranslationData(unpacked[i], anyDigest)});
    }
    {
        const int fd = ::open(packPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        require(fd >= 0);
        require(::write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size()));
        ::close(fd);
    }
    try {
        ulvox::translateWithPackFile(PackSymbols(), packPath(), pack, "x");
        require(false);  // no member's digest is all zeros
    } catch (const ulvox::TranslationDataMismatch&) {
    } catch (const ulvox::TranslationEngineFailure&) {
    }
    buffers.clear();
    return 0;
}
