// The logging categories of the application layers, all under "ulvox.", as
// in the async and transport layers. They sit at the platform level, the
// bottom of the application, so that the platform's file handles and the
// storage and services above them log from one header without the platform
// knowing storage. Lines record failures that the storage ignores by design
// (a rollback that failed, a leftover file that could not be removed); keys
// and content never appear in them. LoggingService passes every record of
// these categories through its own filter and output.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

// Local file storage: encrypted records, the vault, attachments, ownership
// locks, the local data reset and incoming large files.
Q_DECLARE_LOGGING_CATEGORY(lcFileStorage)
Q_DECLARE_LOGGING_CATEGORY(lcSqlTransaction)
Q_DECLARE_LOGGING_CATEGORY(lcDatabaseService)
Q_DECLARE_LOGGING_CATEGORY(lcEncryptedHistory)
// The application shell: appearance, the application lock, life cycle.
Q_DECLARE_LOGGING_CATEGORY(lcAppShell)
// Platform channels, the secure key store and the shell's native handlers.
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)

}  // namespace ulvox
