// PamLocalAuthentication: the application lock's device-owner check on
// Linux. The user types the account password into the application's own
// prompt (PasswordPrompt, the lock surface); PAM checks it against the
// service "ulvoxen" (whose file includes common-auth) for the current user,
// on a worker thread. The password lives only in SecretBytes and is wiped as
// soon as PAM has taken its copy.
#pragma once

#include <memory>
#include <optional>

#include <QString>

#include "ulvox_protocol/bytes.h"
#include "ulvoxen_app/lock/system_local_authentication.h"

namespace ulvox {

class PasswordPrompt {
public:
    virtual ~PasswordPrompt() = default;
    // Shows the prompt with the reason; the typed password, or nothing when
    // the user cancelled or the prompt was dismissed.
    virtual QCoro::Task<std::optional<SecretBytes>> requestPassword(QString reason) = 0;
    // Dismisses a shown prompt.
    virtual void dismiss() = 0;
};

struct PamSettings {
    QString service = QStringLiteral("ulvoxen");
    // The account; the current user when empty.
    QString user;
    // A folder of service files used instead of the system's (tests).
    QString configDirectory;
};

// Checks the password with PAM (authentication, then account validity) and
// wipes it as soon as PAM asked for it; the holder is empty afterwards in
// every case.
bool pamAuthenticate(const PamSettings& settings, SecretBytes& password);

// Whether the service has a file in the configuration folder (the
// system's: /etc/pam.d, then /usr/lib/pam.d).
bool pamServiceExists(const PamSettings& settings);

class PamLocalAuthentication final : public SystemLocalAuthentication {
public:
    PamLocalAuthentication(std::shared_ptr<PasswordPrompt> prompt, PamSettings settings);

    // Nothing when the PAM service is missing: the lock is then not installed.
    static std::shared_ptr<PamLocalAuthentication> forCurrentPlatform(std::shared_ptr<PasswordPrompt> prompt,
                                                                      PamSettings settings = {});

    QCoro::Task<bool> isAvailable() override;
    QCoro::Task<bool> authenticate(QString reason) override;
    QCoro::Task<void> cancel() override;

private:
    std::shared_ptr<PasswordPrompt> m_prompt;
    PamSettings m_settings;
};

}  // namespace ulvox
