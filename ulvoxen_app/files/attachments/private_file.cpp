/*
 * Makes an empty owner-only file: exclusive creation, a mode check on the open descriptor, then a
 * close whose failure counts too.
 */
#include "ulvoxen_app/files/attachments/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QCoroTask>

#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/platform/posix_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

QCoro::Task<void> createPrivateFile(std::string path) {
    posix::File file;
    try {
        file = posix::openFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
    } catch (const FileSystemError& error) {
        throw FileSystemError("Cannot create private file", path, error.errorNumber());
    }
    bool good = false;
    int errorNumber = 0;
    try {
        // The umask can clear bits of the mode passed to open, so it is set again explicitly.
        file.setMode(0600);
        good = file.status().st_mode == (S_IFREG | 0600);
    } catch (const FileSystemError& error) {
        errorNumber = error.errorNumber();
    }
    try {
        file.close();
    } catch (const FileSystemError& error) {
        good = false;
        errorNumber = error.errorNumber();
    }
    // The error number is 0 when only the mode comparison failed.
    if (!good) throw FileSystemError("Cannot prepare private file", path, errorNumber);
    co_return;
}

}  // namespace ulvox
