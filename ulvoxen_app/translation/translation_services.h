// The offline translation services as the conversation screens use them:
// the catalogue of language packs and its routes, the runtime that
// translates, the per-conversation preferences and the exchange of packs as
// file messages, with the failures the screens tell apart.
//
// FIXME: until offline translation lands these are stand-ins: the runtime
// answers unavailable and the transfers know no pack. The screens reach them
// through the service registry and the members are virtual, so the real
// services (and the screens' tests' fakes) replace them under the same names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class FeatureStore;
class MessageRepository;
class MessageService;
struct Message;

// Source and target language tags, the key under which the catalogue finds
// its packs.
struct TranslationLanguagePair {
    std::string source;
    std::string target;
    bool operator==(const TranslationLanguagePair&) const = default;
    auto operator<=>(const TranslationLanguagePair&) const = default;
};

struct TranslationPack {
    std::string id;
    TranslationLanguagePair pair;
    std::int64_t size = 0;
    std::string sha256;
    bool operator==(const TranslationPack&) const = default;
};

enum class TranslationConversationKind { privateConversation, group, area };

// A conversation as the preferences know it: the peer's device id, the group
// id, or "area".
struct TranslationConversationKey {
    std::string id;
    TranslationConversationKind kind = TranslationConversationKind::privateConversation;
    bool operator==(const TranslationConversationKey&) const = default;
    auto operator<=>(const TranslationConversationKey&) const = default;
};

// The run was withdrawn: the runtime closed or the caller's check turned false.
class TranslationWorkWithdrawn : public StateError {
public:
    TranslationWorkWithdrawn() : StateError("Translation work withdrawn") {}
};

// Another translation or a pack installation is running.
class TranslationBusy : public StateError {
public:
    TranslationBusy() : StateError("Translation busy") {}
};

// The route's packs are not all installed; carries the ones that are not.
class TranslationPacksMissing : public StateError {
public:
    explicit TranslationPacksMissing(std::vector<TranslationPack> packs)
        : StateError("Translation packs missing"), m_packs(std::move(packs)) {}
    const std::vector<TranslationPack>& packs() const { return m_packs; }

private:
    std::vector<TranslationPack> m_packs;
};

// No route for the pair, or no engine.
class TranslationUnavailable : public StateError {
public:
    TranslationUnavailable() : StateError("Translation unavailable") {}
};

// The download waits for Wi-Fi unless mobile data may be used.
class TranslationNeedsWifi : public StateError {
public:
    TranslationNeedsWifi() : StateError("Translation download needs Wi-Fi") {}
};

// A received pack attachment is no known catalogue pack.
class TranslationDataMismatch : public StateError {
public:
    TranslationDataMismatch() : StateError("Translation data mismatch") {}
};

class TranslationCatalogue {
public:
    TranslationCatalogue() = default;
    explicit TranslationCatalogue(std::vector<TranslationPack> packs);

    // FormatError when the manifest is not a JSON object.
    static TranslationCatalogue fromManifest(const std::string& text);

    // The direct pack as a list of one, else the packs source to "en" and
    // "en" to target; nothing when neither exists or source equals target.
    std::optional<std::vector<TranslationPack>> route(const TranslationLanguagePair& pair) const;
    // Every tag some pack translates into.
    std::set<std::string> targetLanguages() const;
    const std::vector<TranslationPack>& packs() const { return m_packs; }

private:
    const TranslationPack* find(const std::string& source, const std::string& target) const;

    std::vector<TranslationPack> m_packs;
};

class LocalTranslationPlatform {};

// Fails: no local translation engine exists in this build.
std::shared_ptr<LocalTranslationPlatform> createLocalTranslationPlatform();

class TranslationRuntime : public AppLifecycle {
    Q_OBJECT
public:
    using Check = std::function<bool()>;

    TranslationRuntime(TranslationCatalogue catalogue, std::shared_ptr<LocalTranslationPlatform> platform);

    const TranslationCatalogue& catalogue() const { return m_catalogue; }
    // True when the pack is installed here and the runtime is open.
    virtual bool contains(const TranslationPack& pack) const;
    // Whether the engine answers available (a failing answer counts as false).
    virtual QCoro::Task<bool> isAvailable();
    // The translated text; fails with the translation failures above.
    virtual QCoro::Task<std::string> translate(bool automatic, TranslationLanguagePair pair, Check isCurrent,
                                               std::string text);
    // Downloads and installs the pack. TranslationWorkWithdrawn when the
    // check fails, TranslationBusy while another pack operation runs,
    // TranslationDataMismatch for a pack that is not the catalogue's or data
    // that does not match it, TranslationUnavailable without an engine.
    virtual QCoro::Task<void> download(TranslationPack pack, Check isCurrent);
    // Removes the installed pack; refuses like download (nothing installed:
    // nothing to do).
    virtual QCoro::Task<void> remove(TranslationPack pack, Check isCurrent);
    // The catalogue's own pack of that id, pair and size.
    bool isCataloguePack(const TranslationPack& pack) const;

private:
    TranslationCatalogue m_catalogue;
    std::shared_ptr<LocalTranslationPlatform> m_platform;
};

// What the user chose per conversation: an automatic source language, kept
// for the active profile, and the last manual source, kept in memory only
// while the same profile stays active.
class TranslationPreferences : public AppLifecycle {
    Q_OBJECT
public:
    using Check = std::function<bool()>;

    TranslationPreferences(std::shared_ptr<FeatureStore> store, std::function<std::string()> deviceId);

    virtual QCoro::Task<std::optional<std::string>> automaticSource(TranslationConversationKey key);
    std::optional<std::string> lastManualSource(const TranslationConversationKey& key);
    void rememberManualSource(const TranslationConversationKey& key, const std::string& tag);
    // ArgumentError "source" for a tag that is no language tag;
    // TranslationWorkWithdrawn when `isCurrent` fails.
    virtual QCoro::Task<void> setAutomaticSource(TranslationConversationKey key, std::optional<std::string> source,
                                                 Check isCurrent);

    static bool isLanguageTag(const std::string& tag);

private:
    // Forgets what belonged to another profile.
    std::string activeProfile();

    std::shared_ptr<FeatureStore> m_store;
    std::function<std::string()> m_deviceId;
    std::string m_profile;
    std::map<TranslationConversationKey, std::string> m_manual;
    std::map<std::pair<std::string, TranslationConversationKey>, std::string> m_automatic;
};

class TranslationTransfers : public AppLifecycle {
    Q_OBJECT
public:
    using Check = std::function<bool()>;

    TranslationTransfers(std::shared_ptr<TranslationRuntime> runtime, std::shared_ptr<MessageService> messages,
                         std::shared_ptr<MessageRepository> repository);

    // Installs the pack a received file message carries;
    // TranslationDataMismatch when it is no known catalogue pack.
    virtual QCoro::Task<void> install(Message message, Check isCurrent);
    // Sends the pack to the requester; whether the send was admitted.
    virtual QCoro::Task<bool> share(TranslationPack pack, std::string requesterName, Check isCurrent,
                                    std::string requesterDevice, std::optional<Message> originalRequest);
    // Asks the device for the pack with a private text carrying the request;
    // whether the message was not failed. TranslationWorkWithdrawn when the
    // check fails or the pack cannot be exchanged with the device.
    virtual QCoro::Task<bool> request(TranslationPack pack, std::string deviceName, std::string text, Check isCurrent,
                                      std::string deviceId);
    // The pack is the catalogue's, fits the attachment limit and the
    // message service may exchange packs with the device.
    virtual bool canExchange(const std::string& deviceId, const TranslationPack& pack) const;
    // A pack travels as one attachment of at most 2,000,000,000 bytes.
    static bool fitsAttachmentLimit(const TranslationPack& pack) { return pack.size <= kLargestPackBytes; }
    static constexpr std::int64_t kLargestPackBytes = 2'000'000'000;
    virtual bool isMismatchedAttachment(const Message& message) const;
    virtual std::optional<TranslationPack> knownAttachment(const Message& message) const;
    virtual std::optional<TranslationPack> knownRequest(const Message& message) const;

private:
    std::shared_ptr<TranslationRuntime> m_runtime;
};

}  // namespace ulvox
