// Saving something outside the application through the platform's save-file
// dialog: bytes held in memory (saveExport) and stored attachments streamed
// from their encrypted records (saveAttachmentExport). Both write a hidden
// scratch file next to the chosen place, flush it and rename it over the
// destination, so a failure or a crash midway never leaves a truncated file
// where the old one was. Both run as file operations of the registry, and
// ask the caller's currency check before and after every wait, so an export
// whose screen went away stops and leaves nothing behind.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class AppServices;
class OwnedAttachmentSource;

// The platform's save-file dialog. The application's form opens Qt Quick
// Dialogs' FileDialog in save mode over the asking screen; tests answer a
// path, nothing, or fail.
class SaveFileDialog {
public:
    virtual ~SaveFileDialog() = default;
    // The chosen path, or none when the user cancelled. On this platform the
    // dialog never writes the file itself.
    virtual QCoro::Task<std::optional<std::string>> chooseSavePath(std::string title, std::string suggestedName) = 0;
};

// Answers true while the export is still wanted.
using ExportCurrency = std::function<bool()>;

// True when saved; false when the user cancelled, the export is no longer
// wanted or file operations were retired. Failures of the dialog and the
// file system pass through, after the scratch file is gone.
QCoro::Task<bool> saveExport(Bytes bytes, SaveFileDialog& dialog, std::string suggestedName, AppServices& services,
                             std::string title, ExportCurrency current = {});

// As saveExport, for a stored attachment copied chunk by chunk. StateError
// "Cannot export into managed attachment storage" when the chosen folder is
// the attachment's folder or lies inside it, symbolic links resolved.
QCoro::Task<bool> saveAttachmentExport(std::shared_ptr<const OwnedAttachmentSource> source, SaveFileDialog& dialog,
                                       ExportCurrency current, std::string suggestedName, AppServices& services,
                                       std::string title);

// ".ulvoxen-export-", 16 lower-case hexadecimal digits from the secure
// random source, ".part".
std::string exportScratchName();

}  // namespace ulvox
