// Opening a shared location in the user's map application: the location's
// "geo:" address, handed to the platform's URL launcher when it says it can
// open it. The launcher is a port: the desktop one lives with the screens.
#pragma once

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/shared_result.h"

namespace ulvox {

class SharedLocation;

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // Whether an application can open the address.
    virtual SharedResult<bool> canLaunch(const QUrl& url) = 0;
    // Opens it in an external application; true when one took it.
    virtual SharedResult<bool> launch(const QUrl& url) = 0;
};

// The location's "geo:" address, as the launcher gets it.
QUrl locationPointUrl(const SharedLocation& location);

// False when no application can open the location; else the launcher's
// answer. The launcher's failures come out as they are.
QCoro::Task<bool> openLocationPoint(SharedLocation location, UrlLauncher& launcher);

}  // namespace ulvox
