// The application layers' logging categories.
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

Q_LOGGING_CATEGORY(lcFileStorage, "ulvox.storage.files")
Q_LOGGING_CATEGORY(lcSqlTransaction, "ulvox.storage.transaction")
Q_LOGGING_CATEGORY(lcDatabaseService, "ulvox.storage.database")
Q_LOGGING_CATEGORY(lcEncryptedHistory, "ulvox.storage.history")
Q_LOGGING_CATEGORY(lcAppShell, "ulvox.app.shell")
Q_LOGGING_CATEGORY(lcPlatform, "ulvox.platform")

}  // namespace ulvox
