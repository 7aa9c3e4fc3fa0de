/*
 * Gives both answers as already completed results, so a caller never waits.
 */
#include "ulvoxen_app/screens/kit/desktop_url_launcher.h"

#include <QDesktopServices>

namespace ulvox {

SharedResult<bool> DesktopUrlLauncher::canLaunch(const QUrl& url) {
    return SharedResult<bool>::completed(url.isValid() && !url.scheme().isEmpty());
}

SharedResult<bool> DesktopUrlLauncher::launch(const QUrl& url) {
    // Repeats the test of canLaunch(), so a rejected address never reaches the desktop.
    if (!url.isValid() || url.scheme().isEmpty()) return SharedResult<bool>::completed(false);
    return SharedResult<bool>::completed(QDesktopServices::openUrl(url));
}

}  // namespace ulvox
