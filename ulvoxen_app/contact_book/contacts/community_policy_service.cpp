/*
 * Loads the user's community choices from the preferences into reactive cells and answers from
 * them what may be shown. The load runs once and is shared by whoever waits for it. Reports, mutes
 * and hides rewrite whole lists, so they pass through one write chain and end in update, which
 * stores a list before publishing it. A report stays on the device: it hides the content's id and
 * can mute its author.
 */
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"

#include <algorithm>
#include <array>
#include <exception>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/model/message.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/contact_book/contacts/policy_preferences.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/settings/preferences_store.h"

namespace ulvox {

namespace {

constexpr std::array<const char*, 2> kCommunityObsoleteKeys{"community_filter", "community_filter_words"};
constexpr const char* kCommunityReportsNamespace = "reports";
// A live video is reported like the rest: its id hidden here, nothing sent.
constexpr std::array<const char*, 5> kCommunityReportKinds{"area", "private", "group", "profile", "liveVideo"};

bool communityListHolds(const std::vector<std::string>& list, const std::string& id) {
    return std::find(list.begin(), list.end(), id) != list.end();
}

// A SHA-256 digest has 32 bytes, hence 64 hex characters. Uppercase is refused; the lists compare
// exact text, so a second spelling of the same digest would not match.
bool communityIsLowerHexDigest(const std::string& id) {
    return id.size() == 64 &&
           std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

CommunityPolicyService::CommunityPolicyService(PreferencesStore& preferences, FeatureStore* reports)
    : m_preferences(preferences), m_reports(reports) {}

CommunityPolicyService::~CommunityPolicyService() = default;

void CommunityPolicyService::onInit() { ready(); }

SharedResult<void> CommunityPolicyService::ready() {
    // The first caller starts the load and later ones receive the same result, so the cells are
    // filled and the old settings cleaned up once per service.
    if (!m_load) m_load = SharedResult<void>::fromTask(load());
    return *m_load;
}

QCoro::Task<void> CommunityPolicyService::load() {
    const auto version = m_preferences.getInt(kCommunityTermsKey);
    // With no stored version both comparisons are false, so a new user counts as having accepted
    // neither the current nor the previous terms.
    termsAccepted = version == kTermsVersion;
    previousTermsAccepted = version == kPreviousTermsVersion;
    publicNoticeAcknowledged = m_preferences.getBool(kPublicNoticeKey).value_or(false);
    const std::vector<std::string> none;
    mutedAuthors = m_preferences.getStringList(kCommunityMutedKey).value_or(none);
    hiddenContent = m_preferences.getStringList(kCommunityHiddenKey).value_or(none);
    hiddenBitchatContent = m_preferences.getStringList(kBitchatHiddenKey).value_or(none);
    for (const char* key : kCommunityObsoleteKeys) {
        if (!m_preferences.containsKey(key)) continue;
        // Cleaning up is not worth failing the load for: a refusal or an exception is logged, and
        // the key is tried again at the next load.
        try {
            auto removing = m_preferences.remove(key);
            const bool removed = co_await removing;
            if (!removed) qCWarning(lcAppShell) << "An obsolete community setting stays stored:" << key;
        } catch (const std::exception& error) {
            qCWarning(lcAppShell) << "An obsolete community setting could not be removed:" << error.what();
        }
    }
    co_await removeObsoleteReports();
    // Set after the last await, so the shortcut in awaitLoad can't let a caller pass a load that
    // is still running.
    loaded = true;
}

QCoro::Task<void> CommunityPolicyService::removeObsoleteReports() {
    if (!m_reports) co_return;
    try {
        auto listing = m_reports->list(kCommunityReportsNamespace);
        const auto records = co_await listing;
        // The first removal that throws ends the loop, so the records after it stay as well.
        for (const auto& record : records) {
            auto removing = m_reports->remove(kCommunityReportsNamespace, record.id);
            co_await removing;
        }
    } catch (const std::exception& error) {
        // Left-over reports hide nothing; the next load tries again.
        qCWarning(lcAppShell) << "Obsolete reports could not be removed:" << error.what();
    }
}

QCoro::Task<void> CommunityPolicyService::awaitLoad() {
    if (loaded.value()) co_return;
    // This also starts the load when onInit has not run yet.
    const SharedResult<void> loading = ready();
    co_await loading;
}

QCoro::Task<void> CommunityPolicyService::agree() {
    // load() assigns termsAccepted too, so the agreement waits for it and sets the cell last.
    co_await awaitLoad();
    auto storing = storePolicyPreference(m_preferences, kCommunityTermsKey, PreferenceValue(kTermsVersion),
                                         kTermsNotSaved);
    co_await storing;
    termsAccepted = true;
}

QCoro::Task<void> CommunityPolicyService::acknowledgePublicNotice() {
    auto storing = storePolicyPreference(m_preferences, kPublicNoticeKey, PreferenceValue(true), kPublicNoticeNotSaved);
    co_await storing;
    publicNoticeAcknowledged = true;
}

SharedResult<void> CommunityPolicyService::report(ReportedContent content, std::string kind,
                                                  std::optional<std::string> muteAuthorId) {
    // Just the id of the reported content goes into the queued step; the rest is dropped when
    // report returns.
    return m_writes.run([this, id = std::move(content.id), kind = std::move(kind),
                         muteAuthorId = std::move(muteAuthorId)] { return reportStep(id, kind, muteAuthorId); });
}

QCoro::Task<void> CommunityPolicyService::reportStep(std::string id, std::string kind,
                                                     std::optional<std::string> muteAuthorId) {
    // Until the load is done, termsAccepted doesn't hold the stored answer, and a user who had
    // agreed could be refused.
    co_await awaitLoad();
    const bool knownKind = std::find(kCommunityReportKinds.begin(), kCommunityReportKinds.end(), kind) !=
                           kCommunityReportKinds.end();
    // The kind is checked but not stored. Both refusals come before the first write, so a rejected
    // report changes no list.
    if (!termsAccepted.value() || !knownKind) throw ArgumentError(kInvalidReport);
    co_await update(hiddenContent, kCommunityHiddenKey, id, true, kHiddenLimit);
    // Hiding and muting are two separate stores. If this one fails, the caller gets the error
    // while the content stays hidden.
    if (muteAuthorId) co_await update(mutedAuthors, kCommunityMutedKey, *muteAuthorId, true, kMutedLimit);
}

SharedResult<void> CommunityPolicyService::unhide(std::string contentId) {
    return m_writes.run([this, contentId = std::move(contentId)] {
        return update(hiddenContent, kCommunityHiddenKey, contentId, false, kHiddenLimit);
    });
}

SharedResult<void> CommunityPolicyService::mute(std::string authorId, bool muted) {
    return m_writes.run([this, authorId = std::move(authorId), muted] {
        return update(mutedAuthors, kCommunityMutedKey, authorId, muted, kMutedLimit);
    });
}

SharedResult<void> CommunityPolicyService::hideBitchat(std::string contentId, bool hide) {
    return m_writes.run([this, contentId = std::move(contentId), hide] { return hideBitchatStep(contentId, hide); });
}

QCoro::Task<void> CommunityPolicyService::hideBitchatStep(std::string id, bool hide) {
    co_await awaitLoad();
    // Showing the content again passes the same checks as hiding it, so it needs accepted terms
    // and a digest id too.
    if (!termsAccepted.value() || !communityIsLowerHexDigest(id)) throw ArgumentError(kUnavailableForeignContentChoice);
    co_await update(hiddenBitchatContent, kBitchatHiddenKey, id, hide, kHiddenLimit);
}

// Callers run this inside the write chain: the cell is read before the store and assigned after
// it, so two overlapping updates of one list would lose the earlier change. The cell is taken by
// reference and must outlive the wait, which the service's own members do as onClose drains the
// chain.
QCoro::Task<void> CommunityPolicyService::update(QProperty<std::vector<std::string>>& cell, std::string key,
                                                 std::string id, bool add, std::size_t limit) {
    auto list = cell.value();
    // Removing the id first keeps it unique and moves a repeated one to the newest place. With a
    // limit of 3, adding a to a, b, c gives b, c, a; adding d then makes four entries, so one is
    // cut from the front, leaving c, a, d.
    list.erase(std::remove(list.begin(), list.end(), id), list.end());
    if (add) list.push_back(id);
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - limit));
    auto storing = storePolicyPreference(m_preferences, key, PreferenceValue(list), kCommunitySettingNotSaved);
    // A failed store throws here and leaves the cell as it was.
    co_await storing;
    cell = std::move(list);
}

QCoro::Task<void> CommunityPolicyService::onClose() {
    // A load that was never started is not started just to close; a running one is awaited because
    // it still uses the preferences and the report store.
    if (m_load) {
        const SharedResult<void> loading = *m_load;
        co_await loading;
    }
    const SharedResult<void> drained = m_writes.drained();
    co_await drained;
    auto closing = AppLifecycle::onClose();
    co_await closing;
}

bool CommunityPolicyService::isHidden(const std::string& contentId) const {
    return communityListHolds(hiddenContent.value(), contentId);
}

bool CommunityPolicyService::isBitchatHidden(const std::string& contentId) const {
    return communityListHolds(hiddenBitchatContent.value(), contentId);
}

bool CommunityPolicyService::showsProfile(const std::string& profileId) const {
    // A profile is hidden under its prefixed id but muted under the bare one: for p1 the hidden
    // list is searched for profile:p1 and the muted list for p1. The prefix keeps profiles apart
    // from message ids in the shared hidden list.
    return !isHidden(profileContentId(profileId)) && !communityListHolds(mutedAuthors.value(), profileId);
}

bool CommunityPolicyService::showsPrivateMessage(const Message& message) const {
    // The user's own messages are shown whatever the lists hold.
    if (message.sent) return true;
    return !isHidden(message.uniqueId) && !communityListHolds(mutedAuthors.value(), message.fromDeviceId);
}

bool CommunityPolicyService::showsGroupMessage(const std::string& messageId, const std::string& author) const {
    return !isHidden(messageId) && !communityListHolds(mutedAuthors.value(), author);
}

std::string CommunityPolicyService::profileContentId(const std::string& profileId) { return "profile:" + profileId; }

std::string CommunityPolicyService::bitchatContentId(const std::string& messageId, const std::string& peerNoiseKey,
                                                     bool outgoing, const std::string& owner,
                                                     const std::string& persona) {
    // The JSON array keeps the borders between the fields: owner ab with persona c and owner a
    // with persona bc would join to the same text but give different arrays. The order and types
    // of the parts shape the digest, so changing them would make stored hidden ids stop matching.
    // dump throws when a string is not valid UTF-8.
    const nlohmann::json parts = nlohmann::json::array({owner, persona, peerNoiseKey, outgoing, messageId});
    const std::string text = parts.dump();
    return hexEncode(crypto::sha256(asBytes(text)));
}

}  // namespace ulvox
