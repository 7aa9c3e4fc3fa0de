/*
 * Awaits one write or removal and turns an answer of false into a StateError. Before throwing,
 * both functions reload the store through the shared read-back helper, so the error reaches the
 * caller after the reload has ended.
 */
#include "ulvoxen_app/contact_book/contacts/policy_preferences.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/app_log.h"

namespace ulvox {

namespace {

QCoro::Task<void> policyPreferencesReadBack(PreferencesStore& preferences) {
    try {
        auto reloading = preferences.reload();
        co_await reloading;
    } catch (const std::exception& error) {
        // The refusal is what the caller hears; a copy that could not be read
        // back is only worth a line.
        qCWarning(lcAppShell) << "Preferences could not be read back after a refused write:" << error.what();
    }
}

}  // namespace

QCoro::Task<void> storePolicyPreference(PreferencesStore& preferences, std::string key, PreferenceValue value,
                                        std::string refusal) {
    auto writing = preferences.write(std::move(key), std::move(value));
    // Only a false answer leads to the reload below; an exception thrown by the write itself goes
    // to the caller unchanged.
    const bool confirmed = co_await writing;
    if (confirmed) co_return;
    co_await policyPreferencesReadBack(preferences);
    // The text is held by value, so it survives both waits.
    throw StateError(refusal);
}

QCoro::Task<void> removePolicyPreference(PreferencesStore& preferences, std::string key, std::string refusal) {
    auto removing = preferences.remove(std::move(key));
    const bool confirmed = co_await removing;
    if (confirmed) co_return;
    co_await policyPreferencesReadBack(preferences);
    throw StateError(refusal);
}

}  // namespace ulvox
