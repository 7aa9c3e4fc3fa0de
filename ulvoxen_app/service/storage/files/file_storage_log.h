// The logging category of local file storage (encrypted records, the vault,
// attachments, ownership locks). Failures that the storage ignores by design
// are logged here; keys and content never are.
#pragma once

#include <QLoggingCategory>

namespace ulvox {

Q_DECLARE_LOGGING_CATEGORY(lcFileStorage)

}  // namespace ulvox
