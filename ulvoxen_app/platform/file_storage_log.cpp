// The logging category of local file storage.
#include "ulvoxen_app/platform/file_storage_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcFileStorage, "ulvox.storage.files")

}  // namespace ulvox
