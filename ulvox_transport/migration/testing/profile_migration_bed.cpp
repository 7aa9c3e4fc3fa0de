/*
 * Wraps a shared result in a task, so run() can wait on it.
 */
#include "ulvox_transport/migration/testing/profile_migration_bed.h"

namespace ulvox::test {

QCoro::Task<void> awaitVoid(SharedResult<void> result) { co_await result; }

}  // namespace ulvox::test
