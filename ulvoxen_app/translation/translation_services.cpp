/*
 * Finds the language packs that lead from one language to another and keeps the source languages
 * chosen per conversation. Routes are built from the catalogue's own pack list and handed out as
 * copies. The preferences read the device id afresh whenever they are used: manual choices are
 * dropped when it changes, while automatic ones stay filed under the profile that made them. The
 * runtime's download and removal ask the caller's check first and the catalogue second, so a
 * refusal says which of the two failed.
 */
#include "ulvoxen_app/translation/translation_services.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/json.h"
#include "ulvoxen_app/model/message.h"

namespace ulvox {

namespace {
constexpr const char* kEnglish = "en";
}

TranslationCatalogue::TranslationCatalogue(std::vector<TranslationPack> packs) : m_packs(std::move(packs)) {}

TranslationCatalogue TranslationCatalogue::fromManifest(const std::string& text) {
    const auto parsed = parseJson(text);
    if (!parsed.isMap()) throw FormatError("Invalid translation catalogue");
    return {};
}

const TranslationPack* TranslationCatalogue::find(const std::string& source, const std::string& target) const {
    // The first match in list order wins when two packs share a pair. The pointer leads into
    // m_packs and holds only while that list is unchanged, which is why route() copies the pack at
    // once.
    for (const auto& pack : m_packs) {
        if (pack.pair.source == source && pack.pair.target == target) return &pack;
    }
    return nullptr;
}

std::optional<std::vector<TranslationPack>> TranslationCatalogue::route(const TranslationLanguagePair& pair) const {
    // Has to come before the detour: with packs de-en and en-de, a pair de to de would otherwise
    // yield both.
    if (pair.source == pair.target) return std::nullopt;
    if (const auto* direct = find(pair.source, pair.target)) return std::vector<TranslationPack>{*direct};
    // For de to fr without a direct pack this looks up de-en and en-fr, returned in that order.
    // With English at either end, one of the two lookups repeats the direct one that just failed,
    // so no detour is found.
    const auto* first = find(pair.source, kEnglish);
    const auto* second = find(kEnglish, pair.target);
    if (first && second) return std::vector<TranslationPack>{*first, *second};
    return std::nullopt;
}

std::set<std::string> TranslationCatalogue::targetLanguages() const {
    std::set<std::string> tags;
    // The set merges the packs that share a target. A tag in it is reachable from some source, but
    // route() may still find nothing for a particular one.
    for (const auto& pack : m_packs) tags.insert(pack.pair.target);
    return tags;
}

std::shared_ptr<LocalTranslationPlatform> createLocalTranslationPlatform() {
    // Throws rather than returning null, so a caller that wants to go on without an engine has to
    // catch the StateError.
    throw StateError("Local translation unavailable");
}

TranslationRuntime::TranslationRuntime(TranslationCatalogue catalogue, std::shared_ptr<LocalTranslationPlatform> platform)
    : m_catalogue(std::move(catalogue)), m_platform(std::move(platform)) {}

bool TranslationRuntime::contains(const TranslationPack&) const { return false; }

QCoro::Task<bool> TranslationRuntime::isAvailable() { co_return false; }

QCoro::Task<std::string> TranslationRuntime::translate(bool, TranslationLanguagePair, Check, std::string) {
    throw TranslationUnavailable();
    // Never reached, but its presence makes the function a coroutine: the exception is kept in the
    // task and rethrown at the co_await instead of leaving the call itself.
    co_return std::string();
}

bool TranslationRuntime::isCataloguePack(const TranslationPack& pack) const {
    const auto& packs = m_catalogue.packs();
    // Equality covers every field of the pack, so one with a known id but another size or sha256
    // is not the catalogue's.
    return std::find(packs.begin(), packs.end(), pack) != packs.end();
}

QCoro::Task<void> TranslationRuntime::download(TranslationPack pack, Check isCurrent) {
    // An empty check counts as consent; it is tested first because calling an empty std::function
    // throws. A caller that has withdrawn learns that, even when the pack is unknown too.
    if (isCurrent && !isCurrent()) throw TranslationWorkWithdrawn();
    if (!isCataloguePack(pack)) throw TranslationDataMismatch();
    throw TranslationUnavailable();
    co_return;
}

QCoro::Task<void> TranslationRuntime::remove(TranslationPack pack, Check isCurrent) {
    if (isCurrent && !isCurrent()) throw TranslationWorkWithdrawn();
    if (!isCataloguePack(pack)) throw TranslationDataMismatch();
    // Nothing is ever installed without an engine.
    co_return;
}

TranslationPreferences::TranslationPreferences(std::shared_ptr<FeatureStore> store,
                                               std::function<std::string()> deviceId)
    : m_store(std::move(store)), m_deviceId(std::move(deviceId)) {}

bool TranslationPreferences::isLanguageTag(const std::string& tag) {
    // BCP 47 in its plain shape: a language of 2 to 8 letters, then subtags
    // of 1 to 8 letters or digits.
    if (tag.empty()) return false;
    // Walks the subtags between hyphens. For "zh-Hant", start 0 and end 2 give length 2, then
    // start 3 and end 7 give length 4, and end equals the tag's size, so the tag passes.
    std::size_t start = 0;
    bool first = true;
    while (start <= tag.size()) {
        // Without a further hyphen find() returns npos, which min() cuts to the tag's size, so the
        // last subtag is measured like the others.
        const auto end = std::min(tag.find('-', start), tag.size());
        const auto length = end - start;
        // A leading or doubled hyphen gives length 0 and is refused here.
        if (length < (first ? 2u : 1u) || length > 8) return false;
        for (std::size_t i = start; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(tag[i]);
            const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
            const bool digit = c >= '0' && c <= '9';
            // Digits pass only after the first subtag: "es-419" is accepted, "e2" is not. An
            // underscore or a non-ASCII byte is neither letter nor digit, so "en_US" fails.
            if (!letter && !(digit && !first)) return false;
        }
        first = false;
        if (end == tag.size()) break;
        start = end + 1;
        // Refuses a trailing hyphen: in "en-" the hyphen is at 2, so start becomes 3, the tag's
        // size.
        if (start == tag.size()) return false;
    }
    return true;
}

std::string TranslationPreferences::activeProfile() {
    std::string profile = m_deviceId ? m_deviceId() : std::string();
    // The change is noticed when a preference is next used, not when it happens. Without a device
    // id function the profile is the empty string, and moving to or from it clears the manual
    // choices as well.
    if (profile != m_profile) {
        m_manual.clear();
        m_profile = profile;
    }
    return profile;
}

QCoro::Task<std::optional<std::string>> TranslationPreferences::automaticSource(TranslationConversationKey key) {
    const auto profile = activeProfile();
    const auto found = m_automatic.find({profile, key});
    // The stored tag is checked again on reading; one that is no language tag counts as no choice.
    if (found == m_automatic.end() || !isLanguageTag(found->second)) co_return std::nullopt;
    co_return std::optional<std::string>(found->second);
}

std::optional<std::string> TranslationPreferences::lastManualSource(const TranslationConversationKey& key) {
    // Called for its effect: it empties m_manual after a profile change, so the lookup cannot
    // return what another profile chose for the same conversation.
    activeProfile();
    const auto found = m_manual.find(key);
    if (found == m_manual.end()) return std::nullopt;
    return found->second;
}

void TranslationPreferences::rememberManualSource(const TranslationConversationKey& key, const std::string& tag) {
    // Runs before the write, so that older choices are cleared first and the new one survives.
    // Without a profile nothing is remembered.
    if (activeProfile().empty()) return;
    m_manual[key] = tag;
}

QCoro::Task<void> TranslationPreferences::setAutomaticSource(TranslationConversationKey key,
                                                             std::optional<std::string> source, Check isCurrent) {
    // A bad tag is reported even when the caller has withdrawn. Both refusals come before the map
    // is touched, so a failed call leaves the earlier choice in place.
    if (source && !isLanguageTag(*source)) throw ArgumentError("source");
    if (isCurrent && !isCurrent()) throw TranslationWorkWithdrawn();
    const auto profile = activeProfile();
    if (source) {
        m_automatic[{profile, key}] = *source;
    } else {
        // No source means no automatic translation choice for this conversation; erasing a key
        // that is absent does nothing.
        m_automatic.erase({profile, key});
    }
    co_return;
}

TranslationTransfers::TranslationTransfers(std::shared_ptr<TranslationRuntime> runtime, std::shared_ptr<MessageService>,
                                           std::shared_ptr<MessageRepository>)
    : m_runtime(std::move(runtime)) {}

QCoro::Task<void> TranslationTransfers::install(Message, Check) {
    throw TranslationDataMismatch();
    co_return;
}

QCoro::Task<bool> TranslationTransfers::share(TranslationPack, std::string, Check, std::string,
                                              std::optional<Message>) {
    co_return false;
}

QCoro::Task<bool> TranslationTransfers::request(TranslationPack pack, std::string, std::string, Check isCurrent,
                                                std::string deviceId) {
    // The caller's check is asked first, and canExchange() is skipped once it has failed.
    if ((isCurrent && !isCurrent()) || !canExchange(deviceId, pack)) throw TranslationWorkWithdrawn();
    co_return false;
}

bool TranslationTransfers::canExchange(const std::string&, const TranslationPack&) const {
    // The message service carries no language packs yet.
    return false;
}

bool TranslationTransfers::isMismatchedAttachment(const Message&) const { return false; }

std::optional<TranslationPack> TranslationTransfers::knownAttachment(const Message&) const { return std::nullopt; }

std::optional<TranslationPack> TranslationTransfers::knownRequest(const Message&) const { return std::nullopt; }

}  // namespace ulvox
