/*
 * Keeps the block list in a reactive cell and changes it through one operation chain. Each change
 * works on a copy, stores it, publishes it in blockedIds and then calls the follow-up service if
 * the registry has one. init must have run first, since a change that finds no preferences throws.
 */
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/contact_book/contacts/policy_preferences.h"
#include "ulvoxen_app/contact_book/contacts/trusted_peers_service.h"
#include "ulvoxen_app/contact_book/ports/contacts_ports.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

BlacklistService::BlacklistService(AppServices& services) : AppComponent(services) {}

BlacklistService::~BlacklistService() = default;

QCoro::Task<void> BlacklistService::init() {
    m_preferences = services().read<PreferencesStore>().get();
    blockedIds = m_preferences->getStringList(kBlacklistKey).value_or(std::vector<std::string>{});
    co_return;
}

bool BlacklistService::isBlacklisted(const std::string& id) const {
    const auto& list = blockedIds.value();
    return std::find(list.begin(), list.end(), id) != list.end();
}

SharedResult<void> BlacklistService::add(std::string id) {
    // The id is captured by value because the chain may start the step after add has returned.
    return m_changes.run([this, id = std::move(id)] { return addStep(id); });
}

SharedResult<void> BlacklistService::remove(std::string id) {
    return m_changes.run([this, id = std::move(id)] { return removeStep(id); });
}

QCoro::Task<void> BlacklistService::addStep(std::string id) {
    // Tested inside the step rather than in add: with two queued blocks of the same id, the second
    // sees the first one's list and returns without storing a duplicate.
    if (isBlacklisted(id)) co_return;
    if (!m_preferences) throw StateError(kBlockNotSaved);
    auto list = blockedIds.value();
    list.push_back(id);
    auto storing = storePolicyPreference(*m_preferences, kBlacklistKey, PreferenceValue(list), kBlockNotSaved);
    // A refused store throws here, before the cell is assigned, so readers keep the old list.
    co_await storing;
    blockedIds = std::move(list);
    if (services().contains<TrustedPeersService>()) {
        const SharedResult<void> untrusting = services().read<TrustedPeersService>()->remove(id);
        co_await untrusting;
    }
}

QCoro::Task<void> BlacklistService::removeStep(std::string id) {
    if (!isBlacklisted(id)) co_return;
    if (!m_preferences) throw StateError(kUnblockNotSaved);
    auto list = blockedIds.value();
    // The check above found the id and nothing suspends in between, so find can't return end.
    list.erase(std::find(list.begin(), list.end(), id));
    auto storing = storePolicyPreference(*m_preferences, kBlacklistKey, PreferenceValue(list), kUnblockNotSaved);
    co_await storing;
    blockedIds = std::move(list);
    if (services().contains<DiscoveryRefresh>()) {
        auto refreshing = services().read<DiscoveryRefresh>()->refreshDiscovery();
        co_await refreshing;
    }
}

QCoro::Task<void> BlacklistService::onClose() {
    // Queued steps still use the preferences and other services, so they finish before the
    // component closes.
    const SharedResult<void> drained = m_changes.drained();
    co_await drained;
    auto closing = AppComponent::onClose();
    co_await closing;
}

}  // namespace ulvox
