/*
 * Decides whether a person's profile can be opened, and carries a block from its question to the
 * blacklist write. The entry check asks a port, here one backed by the graph's services. The block
 * ends in one of three outcomes, from which the page's controller chooses to close, show an error
 * or just stay.
 */
#include "ulvoxen_app/screens/social/social_profile_navigation.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"

namespace ulvox {

namespace {

// Looks the services up once, when it is made. One that the graph lacks leaves a null pointer, and
// one added to the graph later is not noticed.
class ServicesEntry final : public SocialProfileEntryPort {
public:
    explicit ServicesEntry(AppServices& services) {
        if (services.contains<SocialProfileRuntime>()) m_runtime = services.read<SocialProfileRuntime>();
        if (services.contains<LoginController>()) m_login = services.read<LoginController>();
        if (services.contains<BlacklistService>()) m_blacklist = services.read<BlacklistService>();
    }
    bool runtimeCurrent() override { return m_runtime && m_runtime->current(); }
    bool canCommunicate() override { return m_login && m_login->canCommunicate(); }
    // A missing blacklist counts as blocked. As the two checks above are false without their
    // service, lacking any of the three refuses the entry.
    bool blocked(const std::string& peerId) override { return !m_blacklist || m_blacklist->isBlacklisted(peerId); }

private:
    std::shared_ptr<SocialProfileRuntime> m_runtime;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<BlacklistService> m_blacklist;
};

}  // namespace

SocialProfileEntryPort::~SocialProfileEntryPort() = default;

bool socialProfileEntryAvailable(SocialProfileEntryPort& port, const std::string& peerId) {
    // The empty id is refused first, so the port is never asked about it.
    return !peerId.empty() && port.runtimeCurrent() && port.canCommunicate() && !port.blocked(peerId);
}

std::shared_ptr<SocialProfileEntryPort> servicesSocialProfileEntry(AppServices& services) {
    return std::make_shared<ServicesEntry>(services);
}

bool socialProfileEntryAvailable(AppServices& services, const std::string& peerId) {
    ServicesEntry entry(services);
    return socialProfileEntryAvailable(entry, peerId);
}

SocialBlockQuestion socialBlockQuestion(const AppLocalizations& texts, bool knownIdentity) {
    return {texts.block_user(), knownIdentity ? texts.blockUserConfirm() : texts.anonymousBlockHint(), texts.cancel(),
            texts.block_user()};
}

// The arguments are taken by value, so the coroutine holds its own copies and its share of the
// port across both waits.
QCoro::Task<SocialBlockOutcome> socialProfileBlock(std::shared_ptr<SocialProfileBlockPort> port,
                                                   SocialBlockQuestion question, std::string peerId,
                                                   std::function<bool()> mounted) {
    const std::optional<bool> answer = co_await port->confirm(std::move(question));
    // The page or the runtime may have gone while the question was open, so both are tested after
    // the answer. Either counts as declined: nothing is written and no error is shown.
    if (!answer || !*answer || !mounted() || !port->runtimeCurrent()) co_return SocialBlockOutcome::declined;
    try {
        co_await port->blockDevice(peerId);
    } catch (const std::exception&) {
        // The blacklist write failed: the person is not blocked, so the
        // page must not close as if they were.
        co_return SocialBlockOutcome::failed;
    }
    co_return SocialBlockOutcome::blocked;
}

}  // namespace ulvox
