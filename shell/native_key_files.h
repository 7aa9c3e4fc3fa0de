// NativeKeyFiles: the files the native shell keeps for the application's
// key wrapping: the wrapped history key and one file per deferred-prekey
// slot, all in an application-owned folder of mode 0700 (files 0600).
//
// Every store is durable and whole: an exclusive temporary file beside the
// target is written, flushed, renamed over the target and the folder is
// flushed, so a crash leaves the old file or the new one, never a torn one.
// A slot is accepted only as 64 lower-case hexadecimal digits, checked before
// any path is built from it. Entries are looked at without following links:
// a link or folder where a key file belongs is refused, never followed.
//
// Plain synchronous file work, usable without an event loop (the handler
// runs it; the crash tests run it in a child process).
#pragma once

#include <optional>
#include <string>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class NativeKeyFiles {
public:
    static constexpr const char* kHistoryKeyName = "history-key";
    static constexpr const char* kSlotFolderName = "deferred-prekeys";
    // Far above the 73 bytes of a wrapped key: anything larger is not ours.
    static constexpr std::size_t kMaximumFileSize = 4096;

    // `folder` must be application-owned; it is created (0700) when needed.
    explicit NativeKeyFiles(std::string folder);

    const std::string& folder() const { return m_folder; }
    std::string historyKeyPath() const;
    std::string slotFolder() const;

    // None when no file is stored. StateError "Native key file unavailable"
    // when the entry is not a regular file or is too large.
    std::optional<Bytes> readHistoryKey() const;
    void storeHistoryKey(ByteView bytes) const;

    // ArgumentError "Invalid deferred prekey slot" for a bad slot.
    std::optional<Bytes> readSlot(const std::string& slot) const;
    void storeSlot(const std::string& slot, ByteView bytes) const;
    void removeSlot(const std::string& slot) const;
    // Makes the slot folder ready; false when it cannot be (something else
    // stands where it belongs).
    bool prepareSlots() const;
    // Removes every slot file and the slot folder.
    void eraseSlots() const;
    // Removes the history key file, every slot file, the temporary files a
    // crash left, and the slot folder; a foreign entry in the key folder
    // (a link, a folder) is refused.
    void eraseAll() const;

    static bool isValidSlot(const std::string& slot);

private:
    void requireFolder(const std::string& folder) const;
    std::string slotPath(const std::string& slot) const;

    std::string m_folder;
};

// Writes `bytes` to `path` durably (see above); the folder must exist.
void storeNativeFileDurably(const std::string& path, ByteView bytes);

}  // namespace ulvox
