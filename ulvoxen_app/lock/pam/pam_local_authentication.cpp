/*
 * Checks a typed account password with PAM away from the calling thread. An authentication waits
 * for the prompt, then hands the password and a copy of the settings to a worker, where
 * pamAuthenticate opens a PAM transaction and PAM calls back into pamConversation for the
 * password. The password moves one way along this path and ends wiped in the worker. The factory
 * hands out an object only when the service file exists, and the same lookup answers availability
 * later.
 */
#include "ulvoxen_app/lock/pam/pam_local_authentication.h"

#include <cstdlib>
#include <cstring>

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <QCoroFuture>
#include <QCoroTask>
#include <QFile>
#include <QtConcurrent/QtConcurrentRun>

#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

namespace {

// Reaches the callback through PAM's untyped data pointer. It borrows the password, so both must
// outlive the PAM handle.
struct PamConversationState {
    SecretBytes* password;
};

// Answers the password to a hidden prompt and wipes it at once; PAM frees
// (and its modules overwrite) the copy handed over.
int pamConversation(int count, const struct pam_message** messages, struct pam_response** responses, void* data) {
    auto* state = static_cast<PamConversationState*>(data);
    if (count <= 0) return PAM_CONV_ERR;
    // Zeroed memory leaves every reply that is skipped below with a null text and return code 0.
    auto* replies = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (replies == nullptr) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style != PAM_PROMPT_ECHO_OFF) continue;
        // Only the first hidden prompt gets the password: with two in a row, the wipe after the
        // first leaves the second reply null.
        if (state->password->empty()) continue;
        const std::size_t size = state->password->size();
        // PAM releases replies with free(), so the copy has to come from malloc; the extra byte
        // holds the terminator.
        auto* copy = static_cast<char*>(std::malloc(size + 1));
        if (copy == nullptr) continue;
        std::memcpy(copy, state->password->data(), size);
        copy[size] = '\0';
        replies[i].resp = copy;
        state->password->wipe();
    }
    *responses = replies;
    return PAM_SUCCESS;
}

QString pamCurrentUser() {
    const passwd* entry = getpwuid(getuid());
    return entry != nullptr ? QString::fromLocal8Bit(entry->pw_name) : QString();
}

}  // namespace

bool pamAuthenticate(const PamSettings& settings, SecretBytes& password) {
    PamConversationState state{&password};
    const pam_conv conversation{&pamConversation, &state};
    // These named byte arrays keep the character data alive for the pointers passed to PAM.
    const QByteArray service = settings.service.toLocal8Bit();
    const QByteArray user = (settings.user.isEmpty() ? pamCurrentUser() : settings.user).toLocal8Bit();
    const QByteArray directory = settings.configDirectory.toLocal8Bit();
    pam_handle_t* handle = nullptr;
    int status = directory.isEmpty()
                     ? pam_start(service.constData(), user.constData(), &conversation, &handle)
                     : pam_start_confdir(service.constData(), user.constData(), &conversation, directory.constData(),
                                         &handle);
    if (status == PAM_SUCCESS) status = pam_authenticate(handle, PAM_SILENT);
    // A right password is not enough: an expired account, for instance, is refused here.
    if (status == PAM_SUCCESS) status = pam_acct_mgmt(handle, PAM_SILENT);
    if (handle != nullptr) pam_end(handle, status);
    // Covers the paths on which PAM never asked, such as a failed start.
    password.wipe();
    if (status != PAM_SUCCESS) qCInfo(lcAppShell) << "Device owner authentication refused, PAM status" << status;
    return status == PAM_SUCCESS;
}

bool pamServiceExists(const PamSettings& settings) {
    if (!settings.configDirectory.isEmpty()) return QFile::exists(settings.configDirectory + u'/' + settings.service);
    return QFile::exists(u"/etc/pam.d/"_qs + settings.service) || QFile::exists(u"/usr/lib/pam.d/"_qs + settings.service);
}

PamLocalAuthentication::PamLocalAuthentication(std::shared_ptr<PasswordPrompt> prompt, PamSettings settings)
    : m_prompt(std::move(prompt)), m_settings(std::move(settings)) {}

std::shared_ptr<PamLocalAuthentication> PamLocalAuthentication::forCurrentPlatform(
    std::shared_ptr<PasswordPrompt> prompt, PamSettings settings) {
    if (!pamServiceExists(settings)) return nullptr;
    return std::make_shared<PamLocalAuthentication>(std::move(prompt), std::move(settings));
}

QCoro::Task<bool> PamLocalAuthentication::isAvailable() { co_return pamServiceExists(m_settings); }

QCoro::Task<bool> PamLocalAuthentication::authenticate(QString reason) {
    auto asking = m_prompt->requestPassword(reason);
    std::optional<SecretBytes> typed = co_await std::move(asking);
    if (!typed) co_return false;
    // The worker owns the password from here; it is wiped there.
    auto password = std::make_shared<SecretBytes>(std::move(*typed));
    typed.reset();
    const PamSettings settings = m_settings;
    // The worker captures copies and no `this`, so neither the settings nor the password depend on
    // this object while PAM blocks.
    QFuture<bool> checking = QtConcurrent::run([settings, password] { return pamAuthenticate(settings, *password); });
    const bool accepted = co_await checking;
    co_return accepted;
}

// Ends the wait for a password only; a PAM check already running on the worker goes on to its
// result.
QCoro::Task<void> PamLocalAuthentication::cancel() {
    m_prompt->dismiss();
    co_return;
}

}  // namespace ulvox
