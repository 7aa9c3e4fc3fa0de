// SystemLocalAuthentication: the device owner's authentication that opens
// the application lock. On Linux it is the user's own password checked by
// PAM (PamLocalAuthentication), typed into the application's own prompt.
#pragma once

#include <QCoroFwd>
#include <QString>

namespace ulvox {

class SystemLocalAuthentication {
public:
    virtual ~SystemLocalAuthentication() = default;

    // Whether the device supports device-owner authentication.
    virtual QCoro::Task<bool> isAvailable() = 0;
    // Shows the prompt with the reason; true on success, false when the
    // owner cancels or fails.
    virtual QCoro::Task<bool> authenticate(QString reason) = 0;
    // Dismisses a shown prompt (authenticate then answers false).
    virtual QCoro::Task<void> cancel() = 0;
};

}  // namespace ulvox
