/*
 * Keeps an observable list of device identifiers in step with one stored preference. init must run
 * first, since it fetches the store and loads the list; add and remove then replace the list and
 * queue a write of it, and onClose waits for that queue.
 */
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/contacts/policy_preferences.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

TrustedPeersService::TrustedPeersService(AppServices& services) : AppComponent(services) {}

TrustedPeersService::~TrustedPeersService() = default;

QCoro::Task<void> TrustedPeersService::init() {
    m_preferences = services().read<PreferencesStore>().get();
    peers = m_preferences->getStringList(kTrustedPeersKey).value_or(std::vector<std::string>{});
    co_return;
}

bool TrustedPeersService::isTrusted(const std::string& deviceId) const {
    const auto& list = peers.value();
    return std::find(list.begin(), list.end(), deviceId) != list.end();
}

SharedResult<void> TrustedPeersService::add(std::string deviceId) {
    // A duplicate completes at once, without waiting for a store of the same identifier that may
    // still be queued.
    if (isTrusted(deviceId)) return SharedResult<void>::completed();
    auto list = peers.value();
    list.push_back(std::move(deviceId));
    peers = std::move(list);
    return store();
}

SharedResult<void> TrustedPeersService::remove(std::string deviceId) {
    if (!isTrusted(deviceId)) return SharedResult<void>::completed();
    auto list = peers.value();
    list.erase(std::find(list.begin(), list.end(), deviceId));
    peers = std::move(list);
    return store();
}

SharedResult<void> TrustedPeersService::store() {
    // Before init there is no store, so the result fails, though the list has already changed.
    if (!m_preferences) return SharedResult<void>::failed(StateError(kTrustedPeersNotSaved));
    return m_writes.run([this]() -> QCoro::Task<void> {
        return storePolicyPreference(*m_preferences, kTrustedPeersKey, PreferenceValue(peers.value()),
                                     kTrustedPeersNotSaved);
    });
}

QCoro::Task<void> TrustedPeersService::onClose() {
    // The queued stores use this object, so they must end before the base class closes.
    const SharedResult<void> drained = m_writes.drained();
    co_await drained;
    auto closing = AppComponent::onClose();
    co_await closing;
}

}  // namespace ulvox
