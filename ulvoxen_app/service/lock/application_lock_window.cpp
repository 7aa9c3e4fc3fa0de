/*
 * Always answers that screenshots are not blocked, without waiting for anything.
 */
#include "ulvoxen_app/service/lock/application_lock_window.h"

#include <QCoroTask>

namespace ulvox {

QCoro::Task<bool> ApplicationLockWindow::screenshotsBlocked() { co_return false; }

}  // namespace ulvox
