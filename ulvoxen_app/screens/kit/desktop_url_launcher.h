// The desktop's URL launcher: the desktop's default application for the
// address's scheme (a map application for "geo:"). A desktop cannot be asked
// beforehand whether one is set, so every valid address with a scheme counts
// as launchable, and the launch itself answers whether one took it.
#pragma once

#include "ulvoxen_app/utils/qr/location_link.h"

namespace ulvox {

class DesktopUrlLauncher final : public UrlLauncher {
public:
    SharedResult<bool> canLaunch(const QUrl& url) override;
    SharedResult<bool> launch(const QUrl& url) override;
};

}  // namespace ulvox
