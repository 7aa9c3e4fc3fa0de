// Feeds arbitrary key files to the native shell's reader of them, as the
// key folder holds them after anything with the user's rights wrote there:
// any content and size, a folder or a link where a file belongs, and any
// slot name a caller passes. A file of at most 4096 bytes reads back as it
// is; a larger one, a folder or a link (never followed) is refused with
// StateError "Native key file unavailable"; a slot name other than 64
// lower-case hexadecimal digits with ArgumentError "Invalid deferred prekey
// slot", before any path is built. What is stored reads back the same.
//
// Input: a byte picks what stands at the history key's place (a file, a
// folder, a link to a file, nothing) and whether the content is padded past
// 4096 bytes, 64 bytes name the slot, the rest is the content.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "shell/native_key_files.h"
#include "ulvox_protocol/errors.h"

namespace {

namespace fs = std::filesystem;
using ulvox::Bytes;
using ulvox::NativeKeyFiles;
using ulvox::fuzz::FuzzInput;
using ulvox::fuzz::require;

// One folder per process, emptied before every input.
const fs::path& keyFolderRoot() {
    static const fs::path root = [] {
        std::string pattern = (fs::temp_directory_path() / "native_key_files_fuzz.XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr);
        return fs::path(pattern);
    }();
    return root;
}

void writeFile(const fs::path& path, const Bytes& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    require(out.good());
}

bool refusedAs(const char* message, const auto& read) {
    try {
        read();
    } catch (const ulvox::StateError& error) {
        return std::string(error.what()) == message;
    }
    return false;
}

void checkKeyFiles(FuzzInput& input) {
    const std::uint8_t shape = input.byte();
    std::string slot = input.text(64);
    Bytes content(input.rest().begin(), input.rest().end());
    if ((shape & 0x4) != 0) content.resize(NativeKeyFiles::kMaximumFileSize + 1 + content.size(), 0x5a);
    const bool fits = content.size() <= NativeKeyFiles::kMaximumFileSize;

    std::error_code ignored;
    fs::remove_all(keyFolderRoot(), ignored);
    fs::create_directories(keyFolderRoot() / "keys" / NativeKeyFiles::kSlotFolderName);
    const NativeKeyFiles files((keyFolderRoot() / "keys").string());
    const fs::path historyKey = files.historyKeyPath();

    switch (shape & 0x3) {
        case 0: {
            writeFile(historyKey, content);
            if (fits) {
                require(files.readHistoryKey() == content);
            } else {
                require(refusedAs("Native key file unavailable", [&] { files.readHistoryKey(); }));
            }
            break;
        }
        case 1:
            fs::create_directory(historyKey);
            require(refusedAs("Native key file unavailable", [&] { files.readHistoryKey(); }));
            break;
        case 2: {
            const fs::path elsewhere = keyFolderRoot() / "elsewhere";
            writeFile(elsewhere, content);
            fs::create_symlink(elsewhere, historyKey);
            require(refusedAs("Native key file unavailable", [&] { files.readHistoryKey(); }));
            break;
        }
        default: require(!files.readHistoryKey().has_value()); break;
    }

    if (!NativeKeyFiles::isValidSlot(slot)) {
        bool refused = false;
        try {
            files.readSlot(slot);
        } catch (const ulvox::ArgumentError& error) {
            refused = std::string(error.what()) == "Invalid deferred prekey slot";
        }
        require(refused);
        // Nothing was made from the name: the slot folder holds nothing.
        require(fs::is_empty(files.slotFolder()));
        return;
    }
    require(!files.readSlot(slot).has_value());
    if (!fits) {
        bool refused = false;
        try {
            files.storeSlot(slot, content);
        } catch (const ulvox::ArgumentError&) {
            refused = true;
        }
        require(refused);
        return;
    }
    files.storeSlot(slot, content);
    require(files.readSlot(slot) == content);
    files.removeSlot(slot);
    require(!files.readSlot(slot).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    checkKeyFiles(input);
    return 0;
}
