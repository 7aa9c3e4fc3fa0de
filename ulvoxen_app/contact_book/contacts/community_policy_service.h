// CommunityPolicyService: the user's community safety settings, all kept on
// this device in the preferences: whether the community rules and the
// public-area notice were accepted, the content the user hid, the authors
// the user muted and the Bitchat content the user hid. Screens and the
// message code ask it before they show something; reports only hide content
// and may mute its author locally, nothing is sent to anybody.
//
// The list changes (report, unhide, mute, hideBitchat) run one at a time in
// call order, each starting from the list the previous one left. Lists are
// bounded, oldest first: an id added again moves to the newest end, and the
// oldest ids fall out past the limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class FeatureStore;
class PreferencesStore;
struct Message;

inline constexpr const char* kCommunityTermsKey = "community_terms_version";
inline constexpr const char* kPublicNoticeKey = "area_public_notice_v1";
inline constexpr const char* kCommunityMutedKey = "community_muted";
inline constexpr const char* kCommunityHiddenKey = "community_hidden";
inline constexpr const char* kBitchatHiddenKey = "bitchat_hidden";

inline constexpr const char* kCommunitySettingNotSaved = "Community setting could not be saved";
inline constexpr const char* kTermsNotSaved = "Terms could not be saved";
inline constexpr const char* kPublicNoticeNotSaved = "Public notice could not be saved";
inline constexpr const char* kInvalidReport = "Invalid report";
inline constexpr const char* kUnavailableForeignContentChoice = "Unavailable local foreign content choice";

// What a report is about; only its id is used here.
struct ReportedContent {
    std::string id;
    // Empty for a profile.
    std::string text;
    PeerProfile author;
};

class CommunityPolicyService : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr std::int64_t kTermsVersion = 3;
    static constexpr std::int64_t kPreviousTermsVersion = 2;
    static constexpr std::size_t kMutedLimit = 256;
    static constexpr std::size_t kHiddenLimit = 512;

    // `reports` holds the obsolete reports that every load deletes; none in
    // a graph without history.
    CommunityPolicyService(PreferencesStore& preferences, FeatureStore* reports);
    ~CommunityPolicyService() override;

    // Starts the load.
    void onInit() override;
    // The one load, started on first use. Never fails.
    SharedResult<void> ready();
    // StateError "Terms could not be saved" when refused.
    QCoro::Task<void> agree();
    // StateError "Public notice could not be saved" when refused.
    QCoro::Task<void> acknowledgePublicNotice();
    // Hides the content and, when given, mutes the author. ArgumentError
    // "Invalid report" before the rules were accepted or for a kind other
    // than "area", "private", "group" and "profile".
    SharedResult<void> report(ReportedContent content, std::string kind,
                              std::optional<std::string> muteAuthorId = std::nullopt);
    SharedResult<void> unhide(std::string contentId);
    SharedResult<void> mute(std::string authorId, bool muted);
    // ArgumentError "Unavailable local foreign content choice" before the
    // rules were accepted or for an id that is not 64 lower-case hexadecimal
    // digits.
    SharedResult<void> hideBitchat(std::string contentId, bool hide);
    // Waits for the load and the queued changes, then closes.
    QCoro::Task<void> onClose() override;

    bool isHidden(const std::string& contentId) const;
    bool isBitchatHidden(const std::string& contentId) const;
    bool showsProfile(const std::string& profileId) const;
    // A sent message is always shown.
    bool showsPrivateMessage(const Message& message) const;
    bool showsGroupMessage(const std::string& messageId, const std::string& author) const;

    static std::string profileContentId(const std::string& profileId);
    // The lower-case hexadecimal SHA-256 of the JSON text of [owner, persona,
    // peer Noise key, outgoing, message id].
    static std::string bitchatContentId(const std::string& messageId, const std::string& peerNoiseKey, bool outgoing,
                                        const std::string& owner, const std::string& persona);

    QProperty<bool> termsAccepted{false};
    QProperty<bool> previousTermsAccepted{false};
    QProperty<bool> publicNoticeAcknowledged{false};
    QProperty<std::vector<std::string>> mutedAuthors;
    QProperty<std::vector<std::string>> hiddenContent;
    QProperty<std::vector<std::string>> hiddenBitchatContent;
    QProperty<bool> loaded{false};

private:
    QCoro::Task<void> load();
    QCoro::Task<void> removeObsoleteReports();
    QCoro::Task<void> awaitLoad();
    QCoro::Task<void> reportStep(std::string id, std::string kind, std::optional<std::string> muteAuthorId);
    QCoro::Task<void> hideBitchatStep(std::string id, bool hide);
    QCoro::Task<void> update(QProperty<std::vector<std::string>>& cell, std::string key, std::string id, bool add,
                             std::size_t limit);

    PreferencesStore& m_preferences;
    FeatureStore* m_reports;
    std::optional<SharedResult<void>> m_load;
    OperationChain m_writes;
};

}  // namespace ulvox
