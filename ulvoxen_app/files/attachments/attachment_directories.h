// The attachment directory and the names of attachment files.
//
// Every attachment file lives in one directory, "UlvoxenFiles" in the
// application's documents folder (its own XDG data folder on Linux). The
// store prepares it once through AttachmentStoragePreparation, which
// resolves and creates it on first use, shares one preparation between
// concurrent callers, forgets a failed one so the next call tries again,
// and retires when its store closes. attachmentFileName() turns an owner key
// and a file name into the attachment's file name in that directory: the
// same on every call, so a retried write lands on the same record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/storage/files/attachment_directory_name.h"

namespace ulvox {

struct AttachmentDirectories {
    std::string directory;
};

// Both domains share the one directory; the domain changes only the prefix.
enum class AttachmentStorageDomain {
    // The domain called `private` (a C++ keyword, hence the suffix): message
    // attachments, imports and large files.
    privateDomain,
    group,
};

// Answers the documents folder; may complete later.
using DocumentsProvider = std::function<QCoro::Task<std::string>()>;

// The application's documents folder (ApplicationFolders, from the environment).
QCoro::Task<std::string> applicationDocumentsDirectory();

// The documents folder joined with "UlvoxenFiles", normalised. Without a
// provider the application's documents folder is used.
QCoro::Task<AttachmentDirectories> resolveAttachmentDirectories(DocumentsProvider documents = {});
// StateError "Attachment directory unavailable" when something other than a
// directory (a file, a link, ...) is at path; else creates it with any
// missing parents.
void requireAttachmentDirectory(const std::string& path);
// Resolves the attachment directory and creates it when missing.
QCoro::Task<std::string> ownedAttachmentDirectory(DocumentsProvider documents = {});

// [g_]<hex SHA-256 of the key>_<cleaned name>: the name's last path segment
// (either slash), its first 100 code points, with < > : " | ? * and control
// characters replaced by "_", or "file" when nothing is left.
std::string attachmentFileName(const std::string& ownerKey, const std::string& fileName,
                               AttachmentStorageDomain domain = AttachmentStorageDomain::privateDomain);

class AttachmentStoragePreparation {
public:
    using Current = std::function<bool()>;
    using Resolver = std::function<QCoro::Task<AttachmentDirectories>()>;

    // `current` answers true while the owning store is open. Without a
    // resolver the application's documents folder is used.
    explicit AttachmentStoragePreparation(Current current, Resolver resolver = {});

    // The prepared attachment directory. StateError "Attachment preparation
    // retired" when the store closed before or during the preparation.
    QCoro::Task<std::string> directory();

private:
    template <typename T>
    struct Cached {
        std::optional<SharedResult<T>> result;
        std::uint64_t generation = 0;
    };
    struct State {
        Current current;
        Resolver resolver;
        Cached<AttachmentDirectories> directories;
        Cached<std::string> prepared;
    };

    static SharedResult<AttachmentDirectories> resolve(const std::shared_ptr<State>& state);
    static SharedResult<std::string> prepared(const std::shared_ptr<State>& state);
    static QCoro::Task<AttachmentDirectories> runResolution(std::shared_ptr<State> state, std::uint64_t generation);
    static QCoro::Task<std::string> runPreparation(std::shared_ptr<State> state, std::uint64_t generation);

    std::shared_ptr<State> m_state;
};

}  // namespace ulvox
