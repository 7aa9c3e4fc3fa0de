/*
 * Feeds the private threads list from the discovery runtime and keeps two kinds of news apart:
 * runtime and mode notifications leave as changed(), a change of the hidden content as
 * hiddenChanged(). A reader takes a gate from captureRead() and hands it back to threads() with
 * the page request, both served by the same private services object. hidden() asks the community
 * policy about one message, and open() passes a tapped thread to the notification controller.
 */
#include "ulvoxen_app/screens/bitchat/bitchat_threads_source.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <QProperty>

#include "ulvoxen_app/bitchat/mode/bitchat_mode_runtime.h"
#include "ulvoxen_app/bitchat/private_generation/bitchat_private_side.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_discovery_runtime.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/notifications/notification_controller.h"

namespace ulvox {
namespace {

class RuntimeThreadsSource final : public BitchatThreadsSource {
public:
    RuntimeThreadsSource(AppServices& services, std::shared_ptr<bitchat::BitchatDiscoveryRuntime> runtime)
        : m_services(services), m_runtime(std::move(runtime)), m_private(m_runtime) {
        connect(m_runtime.get(), &AppLifecycle::changed, this, &BitchatThreadsSource::changed);
        if (m_runtime->mode()) {
            connect(&m_runtime->mode()->notifier(), &AppLifecycle::changed, this, &BitchatThreadsSource::changed);
        }
        // The policy is optional; without it hidden() answers false for every message and
        // hiddenChanged() is never emitted from here.
        if (m_services.contains<CommunityPolicyService>()) {
            m_policy = m_services.read<CommunityPolicyService>();
            // addNotifier() does not call the function at once, only on later changes. The
            // subscription lasts as long as the returned object, so that object has to be kept in
            // a member.
            m_hiddenWatch = m_policy->hiddenBitchatContent.addNotifier([this] { Q_EMIT hiddenChanged(); });
        }
    }

    bool mayRead() override {
        const auto& mode = m_runtime->mode();
        // The mode is tested for null before it is asked; a closed runtime or one that is no
        // longer current already answers false.
        return !m_runtime->isClosed() && m_runtime->current() && mode && mode->current() && mode->canRead();
    }
    bitchat::BitchatGate captureRead() override { return m_private.capturePrivateRead(); }
    QCoro::Task<bitchat::BitchatHistoryPage> threads(std::optional<std::int64_t> before,
                                                     bitchat::BitchatGate check) override {
        auto page = m_private.privateThreads(before, std::move(check));
        co_return co_await std::move(page);
    }
    bool hidden(const std::string& persona, const std::string& noise, bool outgoing,
                const std::string& messageId) override {
        if (!m_policy || !m_runtime->mode()) return false;
        // The same identifier the private page hides a message by.
        return m_policy->isBitchatHidden(CommunityPolicyService::bitchatContentId(
            messageId, noise, outgoing, m_runtime->mode()->account(), persona));
    }
    void open(const BitchatThreadOpening& opening) override {
        // Both services are needed, the controller to open the conversation and the mode runtime
        // to name its owner; without either the tap does nothing.
        if (!m_services.contains<NotificationController>() || !m_services.contains<bitchat::BitchatModeRuntime>()) {
            return;
        }
        // The notification's opening path names the conversation by the
        // mode's owner, the persona and the Noise key.
        const std::string owner = m_services.read<bitchat::BitchatModeRuntime>()->owner();
        // Without an owner the conversation cannot be named, so nothing is opened. The opening's
        // peerId is not used on this path.
        if (owner.empty()) return;
        m_services.read<NotificationController>()->openBitchatConversation(owner, opening.persona, opening.noise,
                                                                           opening.nickname);
    }

private:
    AppServices& m_services;
    std::shared_ptr<bitchat::BitchatDiscoveryRuntime> m_runtime;
    // Built from m_runtime in the initialiser list, so it must stay declared after it: members are
    // initialised in declaration order.
    bitchat::BitchatPrivateServices m_private;
    std::shared_ptr<CommunityPolicyService> m_policy;
    // Declared last and so destroyed first, which ends the subscription before the policy
    // reference is released.
    QPropertyNotifier m_hiddenWatch;
};

}  // namespace

// The result shares ownership of the runtime but only borrows the registry, which must outlive it.
std::unique_ptr<BitchatThreadsSource> bitchatRuntimeThreadsSource(AppServices& services) {
    if (!services.contains<bitchat::BitchatDiscoveryRuntime>()) return nullptr;
    return std::make_unique<RuntimeThreadsSource>(services, services.read<bitchat::BitchatDiscoveryRuntime>());
}

}  // namespace ulvox
