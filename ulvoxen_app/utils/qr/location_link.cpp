#include "ulvoxen_app/utils/qr/location_link.h"

#include "ulvox_protocol/area/shared_location.h"

namespace ulvox {

QUrl locationPointUrl(const SharedLocation& location) {
    // A "geo:" address has no authority: it is read as it is written.
    return QUrl(QString::fromStdString(location.uri()), QUrl::StrictMode);
}

QCoro::Task<bool> openLocationPoint(SharedLocation location, UrlLauncher& launcher) {
    const QUrl url = locationPointUrl(location);
    const SharedResult<bool> asking = launcher.canLaunch(url);
    const bool can = co_await asking;
    if (!can) co_return false;
    const SharedResult<bool> opening = launcher.launch(url);
    const bool opened = co_await opening;
    co_return opened;
}

}  // namespace ulvox
