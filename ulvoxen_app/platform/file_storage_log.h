// The logging category of local file storage (the platform's files, encrypted
// records, the vault, attachments, ownership locks). It sits at the platform
// level so that the platform's file handles and the storage above them log
// under one category without the platform knowing storage. Failures that the
// storage ignores by design are logged here; keys and content never are.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcFileStorage)

}  // namespace ulvox
