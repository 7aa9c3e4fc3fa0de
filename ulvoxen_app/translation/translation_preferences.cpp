/*
 * Keeps the source language of each conversation in two places: automatic choices go to the
 * feature store under a namespace per account, manual ones to a map in memory. The account can
 * change while a coroutine is suspended, so it is noted at the start and compared again later.
 * Writes in progress are listed in a map, which closing drains before it hands over to the base
 * class.
 */
#include "ulvoxen_app/translation/translation_preferences.h"

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/translation_request.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/translation/translation_errors.h"

namespace ulvox {

std::string TranslationConversationKey::recordKey() const {
    // The prefix keeps equal ids of different kinds apart: id 42 gives "group:42" for a group and
    // "area:42" for an area.
    switch (kind) {
        case TranslationConversationKind::privateConversation: return "private:" + id;
        case TranslationConversationKind::group: return "group:" + id;
        case TranslationConversationKind::area: return "area:" + id;
    }
    return id;
}

TranslationPreferences::TranslationPreferences(std::shared_ptr<FeatureStore> store,
                                               std::function<std::string()> account)
    : m_store(std::move(store)), m_account(std::move(account)) {}

bool TranslationPreferences::isLanguageTag(const std::string& tag) { return TranslationRequest::isLanguageTag(tag); }

// Both manual methods pass through here first, because the test also drops the choices of the
// previous account. Going from account A to none and back to A therefore loses them too, provided
// a call is made in between.
bool TranslationPreferences::hasManualScope() {
    const auto account = m_account ? m_account() : std::string();
    if (account != m_manualAccount) {
        m_manual.clear();
        m_manualAccount = account;
    }
    return !m_closing && !account.empty();
}

std::optional<std::string> TranslationPreferences::lastManualSource(const TranslationConversationKey& key) {
    if (!hasManualScope()) return std::nullopt;
    const auto found = m_manual.find(key);
    if (found == m_manual.end()) return std::nullopt;
    return found->second;
}

void TranslationPreferences::rememberManualSource(const TranslationConversationKey& key, const std::string& tag) {
    if (hasManualScope()) m_manual[key] = tag;
}

QCoro::Task<std::optional<std::string>> TranslationPreferences::automaticSource(TranslationConversationKey key) {
    const auto account = m_account ? m_account() : std::string();
    if (m_closing || account.empty() || !m_store) co_return std::nullopt;
    auto reading = m_store->read(kNamespacePrefix + account, key.recordKey());
    const auto stored = co_await reading;
    const auto now = m_account ? m_account() : std::string();
    // An answer that arrives after closing or an account change is dropped, and a stored text that
    // is no language tag counts as no choice.
    if (m_closing || now != account || !stored || !isLanguageTag(*stored)) co_return std::nullopt;
    co_return std::optional<std::string>(*stored);
}

QCoro::Task<void> TranslationPreferences::setAutomaticSource(TranslationConversationKey key,
                                                             std::optional<std::string> source, Check isCurrent) {
    if (source && !isLanguageTag(*source)) throw ArgumentError("source");
    const auto account = m_account ? m_account() : std::string();
    // The account is captured by value, so the check turns false for good reasons only the store
    // can meet later: closing, another account, or the caller's own withdrawal.
    const Check current = [this, account, isCurrent] {
        return !m_closing && !account.empty() && (m_account ? m_account() : std::string()) == account && isCurrent();
    };
    if (!current() || !m_store) throw TranslationWorkWithdrawn();
    const auto id = m_nextWrite++;
    SharedResult<void> done;
    // Registered before the first suspension, so that onClose sees this write from the moment it
    // can be interrupted.
    m_writes.emplace(id, done);
    std::exception_ptr failure;
    try {
        auto writing = write(account, std::move(key), std::move(source), current);
        co_await writing;
    } catch (...) {
        // Held back so that the entry is removed and the waiters are released after a failure as
        // well; the caller still gets the exception below.
        failure = std::current_exception();
    }
    // Erased before completing, so that a woken onClose no longer finds this write in the map.
    m_writes.erase(id);
    done.complete();
    if (failure) std::rethrow_exception(failure);
}

QCoro::Task<void> TranslationPreferences::write(std::string account, TranslationConversationKey key,
                                                std::optional<std::string> source, Check current) {
    FeatureUpserts upserts;
    FeatureDeletes deletes;
    // No source means forgetting the choice: the record is deleted rather than stored empty.
    if (source) {
        upserts.emplace_back(key.recordKey(), *source);
    } else {
        deletes.push_back(key.recordKey());
    }
    auto committing = m_store->commitGuarded(kNamespacePrefix + account, std::move(upserts), std::move(deletes),
                                             current);
    co_await committing;
}

QCoro::Task<void> TranslationPreferences::onClose() {
    m_closing = true;
    m_manual.clear();
    while (!m_writes.empty()) {
        // A copy, since the entry is erased while this waits; the loop then starts again from
        // whatever is first in the map.
        const auto pending = m_writes.begin()->second;
        co_await pending;
    }
    auto base = AppLifecycle::onClose();
    co_await base;
}

}  // namespace ulvox
