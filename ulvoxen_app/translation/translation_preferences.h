// Which language each conversation is translated from: an automatic choice
// kept per account in the feature records, and the last manual choice kept in
// memory only, forgotten when the account changes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class FeatureStore;

enum class TranslationConversationKind { privateConversation, group, area };

// A conversation: the peer's device id, the group id, or the area's.
struct TranslationConversationKey {
    std::string id;
    TranslationConversationKind kind = TranslationConversationKind::privateConversation;
    bool operator==(const TranslationConversationKey&) const = default;
    auto operator<=>(const TranslationConversationKey&) const = default;

    // "private:", "group:" or "area:" and the id.
    std::string recordKey() const;
};

class TranslationPreferences : public AppLifecycle {
    Q_OBJECT
public:
    using Check = std::function<bool()>;
    static constexpr const char* kNamespacePrefix = "translation.preferences.";

    // `account` answers the local device id, empty until it is known.
    TranslationPreferences(std::shared_ptr<FeatureStore> store, std::function<std::string()> account);

    virtual QCoro::Task<std::optional<std::string>> automaticSource(TranslationConversationKey key);
    // ArgumentError "source" for a tag that is no language tag;
    // TranslationWorkWithdrawn when the write is not current at its start.
    virtual QCoro::Task<void> setAutomaticSource(TranslationConversationKey key, std::optional<std::string> source,
                                                 Check isCurrent);
    std::optional<std::string> lastManualSource(const TranslationConversationKey& key);
    void rememberManualSource(const TranslationConversationKey& key, const std::string& tag);

    static bool isLanguageTag(const std::string& tag);

    QCoro::Task<void> onClose() override;

private:
    bool hasManualScope();
    QCoro::Task<void> write(std::string account, TranslationConversationKey key, std::optional<std::string> source,
                            Check current);

    std::shared_ptr<FeatureStore> m_store;
    std::function<std::string()> m_account;
    std::map<std::uint64_t, SharedResult<void>> m_writes;
    std::uint64_t m_nextWrite = 0;
    std::map<TranslationConversationKey, std::string> m_manual;
    std::string m_manualAccount;
    bool m_closing = false;
};

}  // namespace ulvox
