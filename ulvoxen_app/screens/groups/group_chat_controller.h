// GroupChatController: the conversation screen of one private group. It
// holds the screen's state (quote, pending reactions, pause and translation
// generations, busy flags), derives the shown messages and every rule from
// the engine's present records at each refresh, keeps the message list
// model diffed by id, marks the group read while it is really seen and
// tells the ui which group is on screen. Sending, quoting, reacting,
// attaching and the menu's actions run as owned coroutines whose admission
// checks capture what the user saw when acting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/groups/group_poll.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_protocol/groups/group_mention.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/groups/private_reaction.h"
#include "ulvox_transport/groups/group_posting.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/conversation/composer_model.h"
#include "ulvoxen_app/screens/conversation/group_poll_form_model.h"
#include "ulvoxen_app/screens/conversation/mention_draft_model.h"
#include "ulvoxen_app/screens/conversation/mention_suggestions_model.h"
#include "ulvoxen_app/screens/groups/group_attachment_row.h"
#include "ulvoxen_app/screens/groups/group_bubble_menu.h"
#include "ulvoxen_app/screens/groups/group_chat_announcements.h"
#include "ulvoxen_app/screens/groups/group_chat_rules.h"
#include "ulvoxen_app/screens/groups/group_messages_model.h"
#include "ulvoxen_app/screens/groups/group_translation_slots.h"

namespace ulvox {

inline constexpr const char* kGroupChatPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Groups/GroupChatPage.qml";

// The largest file a group post carries.
inline constexpr std::int64_t kGroupAttachmentMaxBytes = 33554432;

// What the screen reads of the transport, the engine and the registry, now.
struct GroupChatSnapshot {
    std::shared_ptr<const PrivateGroup> group;
    bool groupsReady = false;
    bool canCommunicate = false;
    bool permitted = false;
    std::string localId;
    std::int64_t nowMs = 0;
    bool mayHost = false;
    bool needsCode = false;
    // A group media service is registered and started.
    bool mediaStarted = false;
    bool translationPreferences = false;
    bool contactsRestricted = false;
    bool canCreatePoll = false;
    bool canOpenLiveVideo = false;
    bool liveVideoOffers = false;
    bool mayWithdrawAnnouncement = false;
};

struct GroupPickedFile {
    QString path;
    QString name;
    std::int64_t size = 0;
};

struct GroupMeetingPointDraft {
    std::string wireText;
    std::optional<SharedLocation> location;
};

struct GroupChatPorts {
    using Check = std::function<bool()>;

    std::function<GroupChatSnapshot()> read;
    GroupMessageFilters filters;
    std::function<std::map<std::string, PrivateReactionChoice>(const std::string& messageId)> reactionsFor;
    std::function<bool(const std::string& messageId)> reactionPending;
    std::function<bool(const std::string& messageId)> canReactTo;
    std::function<std::vector<GroupMention>(const std::string& messageId)> mentionsFor;
    // The joined members other than the local one that are not blocked, by
    // member commitment; a check that holds while choosing the member stays
    // valid (none when it is not valid now); whether the user verified the
    // member's fingerprint.
    std::function<std::map<std::string, PeerProfile>()> mentionableMembers;
    std::function<std::optional<Check>(const std::string& commitment)> captureMentionSelection;
    std::function<bool(const PeerProfile& profile)> verified;

    std::function<QCoro::Task<std::string>(GroupPostRequest request)> post;
    std::function<QCoro::Task<void>(Check guard)> readGroup;
    std::function<QCoro::Task<void>(std::string messageId, std::optional<PrivateReactionChoice> choice, Check current,
                                    std::int64_t epoch)>
        react;
    std::function<QCoro::Task<void>()> leave;
    // Nothing when the user picked nothing or the pick was retired.
    std::function<QCoro::Task<std::optional<GroupPickedFile>>()> pickFile;
    std::function<QCoro::Task<void>(GroupPickedFile file, Check current)> postFile;
    // A new attachment row's model, bound to the group media service; unset
    // where none is registered.
    std::function<std::unique_ptr<GroupAttachmentRowModel>()> makeAttachmentRow;
    std::function<QCoro::Task<std::optional<ExpressMessage>>(QString recipient)> pickExpress;
    std::function<QCoro::Task<std::optional<GroupMeetingPointDraft>>(QString recipients)> meetingPoint;
    std::function<QCoro::Task<bool>(QString title, QString text)> confirm;

    // The poll a poll post holds as the engine counts it now; none when it
    // is not known.
    std::function<std::optional<GroupPollView>(const std::string& messageId)> pollFor;
    // The poll actions, by the poll post's record as the user saw it.
    std::function<QCoro::Task<void>(GroupEntryMap message, std::size_t option)> vote;
    std::function<void(GroupEntryMap message, std::size_t option)> showPollVoters;
    std::function<void(GroupEntryMap message)> closePoll;
    // The bubble's actions sheet. `own` holds what the conversation answers
    // itself (still shown, reacting, quoting, closing the poll); the binding
    // adds the routes and services.
    std::function<void(GroupBubblePresentation bubble, GroupEntryMap message, GroupBubbleMenuPorts own)>
        bubbleActions;

    // A visible-content guard of the ui, and whether content is visible now.
    std::function<Check()> captureVisible;
    std::function<bool()> contentVisible;
    // The screen's route is the current route.
    std::function<bool()> routeCurrent;
    std::function<void(bool shown)> setGroupView;
    std::function<void()> clearGroupView;

    std::function<void()> showError;
    std::function<void(QString title, QString text)> message;
    std::function<void(QString text)> attachmentProblem;
    std::function<void(std::int64_t fastRouteBytes)> attachmentLimit;
    std::function<void()> imagePreparation;
    std::function<void()> reactionFailed;
    std::function<void()> tapFeedback;
    // Opens what a menu entry names ("members", "notifications", "poll",
    // "gatheringCode", ...); the rescan opens "gatheringJoin".
    std::function<void(QString entry)> open;
    // Pops the screen's route.
    std::function<void()> close;

    // The pinned gathering announcement.
    GroupAnnouncementPorts announcements;
    // The group's translation source and the messages' translation slots;
    // none bound: no slot, and the menu offers no translation.
    GroupTranslationSlotPorts translations;
};

class GroupChatController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ with its ports")
    Q_PROPERTY(QObject* model READ model CONSTANT)
    Q_PROPERTY(ComposerModel* composer READ composer WRITE setComposer NOTIFY composerChanged)
    Q_PROPERTY(MentionDraftModel* draft READ draft CONSTANT)
    Q_PROPERTY(QString groupId READ groupId CONSTANT)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    Q_PROPERTY(bool hasGroup READ hasGroup NOTIFY changed)
    Q_PROPERTY(bool accepted READ accepted NOTIFY changed)
    Q_PROPERTY(bool sendingAllowed READ sendingAllowed NOTIFY changed)
    Q_PROPERTY(bool compact READ compact NOTIFY changed)
    Q_PROPERTY(bool roomy READ roomy NOTIFY changed)
    Q_PROPERTY(bool showsAppBar READ showsAppBar NOTIFY changed)
    Q_PROPERTY(bool showsRescan READ showsRescan NOTIFY changed)
    Q_PROPERTY(QString recoveryHint READ recoveryHint NOTIFY changed)
    Q_PROPERTY(QString permissionNotice READ permissionNotice NOTIFY changed)
    Q_PROPERTY(QString leaveNotice READ leaveNotice NOTIFY changed)
    Q_PROPERTY(bool showsCodeButton READ showsCodeButton NOTIFY changed)
    Q_PROPERTY(QString waitingNotice READ waitingNotice NOTIFY changed)
    Q_PROPERTY(bool showsLiveVideo READ showsLiveVideo NOTIFY changed)
    Q_PROPERTY(bool hasQuote READ hasQuote NOTIFY changed)
    Q_PROPERTY(QString quoteText READ quoteText NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool attaching READ attaching NOTIFY changed)
    Q_PROPERTY(bool reading READ reading NOTIFY changed)
    Q_PROPERTY(int shownCount READ shownCount NOTIFY changed)
    Q_PROPERTY(QVariantList menuEntries READ menuEntries NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(MentionSuggestionsModel* suggestions READ suggestions CONSTANT)
    Q_PROPERTY(bool showsSuggestions READ showsSuggestions NOTIFY suggestionsChanged)
    Q_PROPERTY(GroupChatAnnouncements* announcements READ announcements CONSTANT)
public:
    using Check = GroupChatPorts::Check;

    GroupChatController(std::string groupId, GroupChatPorts ports, AppLocalizations texts, bool resumed,
                        QObject* parent = nullptr);
    ~GroupChatController() override;

    QObject* model() { return &m_model; }
    const GroupMessagesModel& messages() const { return m_model; }
    ComposerModel* composer() { return &composerModel(); }
    // The page's own composer model, made in QML so that it reads the
    // screens' catalogue; until then the controller's own serves.
    void setComposer(ComposerModel* composer);
    MentionDraftModel* draft() { return &m_draft; }
    QString groupId() const { return QString::fromStdString(m_groupId); }
    QString title() const;
    bool hasGroup() const { return static_cast<bool>(m_snapshot.group); }
    bool accepted() const { return m_snapshot.group && m_snapshot.group->accepted; }
    bool sendingAllowed() const { return m_sendingAllowed; }
    bool compact() const { return m_compact; }
    bool roomy() const { return m_roomy; }
    bool showsAppBar() const { return !m_compact; }
    bool showsRescan() const { return m_available && m_snapshot.group && m_snapshot.needsCode; }
    QString recoveryHint() const;
    QString permissionNotice() const;
    QString leaveNotice() const;
    bool showsCodeButton() const;
    QString waitingNotice() const;
    bool showsLiveVideo() const;
    bool hasQuote() const { return m_quote.has_value(); }
    QString quoteText() const;
    bool sending() const { return m_sending; }
    bool attaching() const { return m_attaching; }
    bool reading() const { return m_reading; }
    int shownCount() const { return m_shownCount; }
    bool resumed() const { return m_resumed; }
    int pauseGeneration() const { return m_pauseGeneration; }
    QVariantList menuEntries() const { return menu(m_compact); }
    QVariantMap texts() const;
    MentionSuggestionsModel* suggestions() { return &m_suggestions; }
    bool showsSuggestions() const { return m_showsSuggestions; }
    GroupChatAnnouncements* announcements() { return &m_announcements; }
    const GroupTranslationSlots& translations() const { return *m_translations; }

    // The height left for the mention suggestions above the composer.
    Q_INVOKABLE void setSuggestionRoom(double height);
    // The entries of the actions menu: {value, text}.
    Q_INVOKABLE QVariantList menu(bool includeMembers) const;
    // The minimal row's footer: the time, and for an own message with
    // recipients the reached count, "/", their number, " · " and the label.
    Q_INVOKABLE QString footer(const QVariantMap& record, bool mine) const;
    // Reads the ports again: every change of the groups, the readiness,
    // the login, the policies or the route lands here.
    Q_INVOKABLE void refresh();
    // The window's height and insets: the compact and roomy layouts.
    Q_INVOKABLE void setLayout(double screenHeight, double keyboardInset, double topInset, double bottomInset);
    // The list's distance from its newest end; negative for no position.
    Q_INVOKABLE void setListOffset(double offset);
    Q_INVOKABLE void send();
    Q_INVOKABLE void express();
    Q_INVOKABLE void attach();
    Q_INVOKABLE void chooseQuote(const QString& messageId);
    Q_INVOKABLE void clearQuote();
    // The bubble's reaction: the local member's present choice withdraws
    // it; -1 withdraws too.
    Q_INVOKABLE void react(const QString& messageId, int choice);
    // The bubble's actions sheet, the poll card's vote and voters, and the
    // close dialog, for the row shown with that id.
    Q_INVOKABLE void messageActions(const QString& messageId);
    // The attachment row's model of the shown post with that id; null for
    // a post without an attachment.
    Q_INVOKABLE QObject* attachmentRow(const QString& messageId) const;
    Q_INVOKABLE void voteInPoll(const QString& messageId, int option);
    Q_INVOKABLE void showPollVoters(const QString& messageId, int option);
    Q_INVOKABLE void closePoll(const QString& messageId);
    Q_INVOKABLE void choose(const QString& entry);
    Q_INVOKABLE void rescan();
    Q_INVOKABLE void showCode();
    Q_INVOKABLE void openLiveVideo();
    Q_INVOKABLE void openMembers();
    Q_INVOKABLE void leave();

    // The application's lifecycle: resumed or not.
    void setResumed(bool resumed);
    // The ui's content was hidden or shown again (the application lock).
    void contentVisibilityChanged();
    // The screen goes: the ui forgets the group view; late results drop.
    void dispose();

Q_SIGNALS:
    void changed();
    void suggestionsChanged();
    void composerChanged();
    // Jump the list to its newest end (after the frame).
    void jumpToNewest();

private:
    struct Quote {
        std::string id;
        std::int64_t epoch = 0;
        Check current;
        int generation = 0;
    };
    struct PendingReaction {
        std::int64_t epoch = 0;
        std::optional<PrivateReactionChoice> choice;
    };

    // The texts of one record, made once per record: a record never
    // changes (an edit is a new record), and the names follow the roster.
    struct RecordTexts {
        GroupEntryMap record;
        QString id;
        QString text;
        QString author;
        QString authorId;
    };

    bool mounted() const { return !m_disposed; }
    // The page's composer while it lives, else the controller's own.
    ComposerModel& composerModel() const { return m_composer ? *m_composer : m_ownComposer; }
    const RecordTexts& textsOf(const GroupEntryMap& record) const;
    void pruneTexts(const std::vector<GroupEntryMap>& shown);
    bool available() const { return m_available; }
    const ValueMap* findMessage(const PrivateGroup& group, const std::string& id) const;
    // The row's translation slot, when its bubble wraps the text in one.
    void attachTranslation(GroupMessageRow& row, const GroupEntryMap& record, bool sos) const;
    std::vector<GroupMessageRow> buildRows(const std::vector<GroupEntryMap>& shown,
                                           const std::map<std::string, QString>& quotable) const;
    std::map<std::string, QString> quotableTexts(const std::vector<GroupEntryMap>& shown) const;
    QString displayText(const ValueMap& message) const;
    QString authorName(const ValueMap& message) const;
    bool quotableNow(const PrivateGroup& group, const std::string& messageId) const;
    // Binds a card for each shown poll post and drops the others.
    void syncPollCards(const std::vector<GroupEntryMap>& shown);
    // Keeps a row model for each shown post with an attachment.
    void syncAttachmentRows(const std::vector<GroupEntryMap>& shown);
    const GroupMessageRow* shownRow(const QString& messageId) const;
    void scheduleRead();
    void readNow();
    void setQuote(std::optional<Quote> quote);
    void updateSuggestions();
    void chooseMention(const QString& member);
    Check reactionCheck(std::string messageId);
    GroupAnnouncementHost announcementHost();

    QCoro::Task<void> readSteps(Check guard);
    QCoro::Task<void> sendSteps();
    QCoro::Task<void> expressSteps();
    QCoro::Task<void> attachSteps();
    QCoro::Task<void> reactSteps(std::string messageId, std::optional<PrivateReactionChoice> choice, Check current,
                                 std::int64_t epoch);
    QCoro::Task<void> leaveSteps();
    QCoro::Task<void> meetingSteps();

    std::string m_groupId;
    GroupChatPorts m_ports;
    AppLocalizations m_texts;
    GroupMessagesModel m_model;
    MentionDraftModel m_draft;
    mutable ComposerModel m_ownComposer;
    QPointer<ComposerModel> m_composer = &m_ownComposer;

    GroupChatSnapshot m_snapshot;
    bool m_available = false;
    bool m_sendingAllowed = false;
    std::map<std::string, QString> m_quotable;
    // By record address; each entry holds its record, so no address is
    // reused while it is cached.
    mutable std::unordered_map<const ValueMap*, RecordTexts> m_recordTexts;
    std::string m_textsManifest;
    // The bubble worked out for a record, kept while the row's other fields
    // stay the same: most refreshes change one row of thousands.
    struct BubbleCache {
        GroupEntryMap record;
        GroupMessageRow row;
        GroupBubblePresentation bubble;
        std::uint64_t seen = 0;
    };
    mutable std::unordered_map<const ValueMap*, BubbleCache> m_bubbles;
    mutable std::uint64_t m_bubblePass = 0;

    bool m_compact = false;
    bool m_roomy = true;
    std::optional<double> m_listOffset;

    bool m_sending = false;
    bool m_reading = false;
    bool m_resumed = true;
    bool m_attaching = false;
    bool m_disposed = false;
    bool m_readScheduled = false;
    int m_shownCount = -1;
    int m_pauseGeneration = 0;
    int m_quoteGeneration = 0;
    std::optional<Quote> m_quote;
    std::map<std::string, PendingReaction> m_pendingReactions;
    struct PollCard {
        std::unique_ptr<GroupPollCardModel> model;
        bool closed = false;
    };
    std::map<std::string, PollCard> m_pollCards;
    std::map<std::string, std::unique_ptr<GroupAttachmentRowModel>> m_attachmentRows;
    MentionSuggestionsModel m_suggestions;
    bool m_showsSuggestions = false;
    double m_suggestionRoom = 192;
    // The group the suggestions were built from.
    std::string m_suggestionsManifest;
    std::string m_suggestionsSignature;
    std::map<std::string, PeerProfile> m_candidates;
    GroupChatAnnouncements m_announcements;

    std::unique_ptr<GroupTranslationSlots> m_translations;
    // The locale the bubbles' times are written in: the catalogue's.
    LocaleCode m_timeLocale;

    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
