// PublicAreaController: the public area page, its cards and its publishing.
// It lists the posts the transport shows (without the hidden ones, the
// mutual-aid ones only newest first while that filter is on), one row per
// post with what its card draws and offers, changed row by row; it decides
// which parts of the page show (restricted contacts: alerts only, the
// in-person hint, nothing to publish with), publishes the composer text or
// an alert after the confirmation the public notice asks, maps the
// router's refusals to the page's error line, and runs the card actions
// (show again, copy, hide or block the author, ask the author of a
// mutual-aid post for a chat). The report dialog, the author-update dialog
// and the mutual-aid composer are asked for through signals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QObject>
#include <QProperty>
#include <QQmlParserStatus>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/express_message.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/area/area_list_model.h"
#include "ulvoxen_app/screens/area/area_translation_slots.h"

namespace ulvox {

class AppServices;
class AppUi;
class AreaScreensTransport;
class CommunityPolicyService;
class ContactAccessService;
class ConversationScreens;
class DevicesController;
class LoginController;
class MessageTranslationController;
class PublicVoiceArea;

class PublicAreaController : public QObject, public QQmlParserStatus {
    Q_OBJECT
    Q_INTERFACES(QQmlParserStatus)
    QML_ELEMENT
    // Rows: {id, author, authorId, text, copyText, alert, sos, activeAlert,
    // own, flagged, collapsed, aid, aidHeading, aidState, received, relay,
    // relayed, replyShown, replyEnabled, replyHint, voice (its preview may
    // open), menu: [{key, label}],
    // updates: [text], translation: the card's translation slot or null}.
    Q_PROPERTY(ulvox::AreaListModel* posts READ posts CONSTANT)
    Q_PROPERTY(QString postId READ postId WRITE setPostId NOTIFY postIdChanged)
    // While on screen: the page reads the area again at every change the
    // transport raises, and every 60 seconds for what only time changes.
    Q_PROPERTY(bool active READ active WRITE setActive NOTIFY changed)
    Q_PROPERTY(bool aidOnly READ aidOnly WRITE setAidOnly NOTIFY changed)
    Q_PROPERTY(bool restricted READ restricted NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool publishing READ publishing NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(int reach READ reach NOTIFY changed)
    Q_PROPERTY(QString reachLabel READ reachLabel NOTIFY changed)
    Q_PROPERTY(QStringList reachLabels READ reachLabels NOTIFY changed)
    Q_PROPERTY(QString audienceText READ audienceText NOTIFY changed)
    Q_PROPERTY(QString emptyText READ emptyText NOTIFY changed)
    Q_PROPERTY(bool showAidFilter READ showAidFilter NOTIFY changed)
    Q_PROPERTY(bool showAidCreate READ showAidCreate NOTIFY changed)
    Q_PROPERTY(bool aidCreateEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(bool showInPersonHint READ showInPersonHint NOTIFY changed)
    Q_PROPERTY(bool showInvisible READ showInvisible NOTIFY changed)
    Q_PROPERTY(bool showAudience READ showAudience NOTIFY changed)
    Q_PROPERTY(bool showComposer READ showComposer NOTIFY changed)
    // "Always translate": only while translation preferences are installed.
    Q_PROPERTY(bool showAlwaysTranslate READ showAlwaysTranslate NOTIFY changed)
    // The publish options' walkie-talkie: public voice installed and permitted.
    Q_PROPERTY(bool showTalkie READ showTalkie NOTIFY changed)
    // "Start a live video" among the publish options.
    Q_PROPERTY(bool showLiveVideoStart READ showLiveVideoStart NOTIFY changed)
    // The catalogue's texts the page and its cards show.
    Q_PROPERTY(QVariantMap texts READ texts NOTIFY changed)
    // The pending confirmation.
    Q_PROPERTY(QString confirmTitle READ confirmTitle NOTIFY confirmationChanged)
    Q_PROPERTY(QString confirmText READ confirmText NOTIFY confirmationChanged)
    Q_PROPERTY(bool confirming READ confirming NOTIFY confirmationChanged)
public:
    // The refusal the router gives a publication too soon after the last.
    static constexpr const char* kRateLimited = "Public rate limit";

    explicit PublicAreaController(QObject* parent = nullptr);
    ~PublicAreaController() override;

    void attach(AppServices& services);
    void classBegin() override {}
    void componentComplete() override;

    AreaListModel* posts() { return &m_posts; }
    QString postId() const { return m_postId; }
    bool active() const { return m_active; }
    void setActive(bool active);
    void setPostId(const QString& id);
    bool aidOnly() const { return m_aidOnly; }
    void setAidOnly(bool on);
    bool restricted() const;
    bool busy() const { return m_busy; }
    bool publishing() const { return m_publishing; }
    bool sendEnabled() const;
    QString errorText() const { return m_error; }
    int reach() const { return static_cast<int>(m_reach); }
    QString reachLabel() const;
    QStringList reachLabels() const;
    QString audienceText() const;
    QString emptyText() const;
    bool showAidFilter() const;
    bool showAidCreate() const;
    bool showInPersonHint() const;
    bool showInvisible() const;
    bool showAudience() const;
    bool showComposer() const;
    bool showAlwaysTranslate() const;
    bool showTalkie() const;
    bool showLiveVideoStart() const;
    QVariantMap texts() const;
    QString confirmTitle() const { return m_confirmTitle; }
    QString confirmText() const { return m_confirmText; }
    bool confirming() const { return static_cast<bool>(m_confirmed); }

    // Reads the posts again; the page's timer and every change call it.
    Q_INVOKABLE void refresh();
    // The page re-reads every this often while shown (expired posts leave,
    // received times stay current); every other change is raised.
    static constexpr int kRefreshIntervalMs = 60'000;
    // The reach button shows only with room for it.
    // "Choose <name> from the list to ask to chat again."
    Q_INVOKABLE QString chooseNearbyText(const QString& name) const;
    Q_INVOKABLE bool reachButtonShown(bool collapsed, double height) const;
    Q_INVOKABLE void setReach(int reach);
    // "Publish an alert" needs text to carry.
    Q_INVOKABLE bool alertEnabled(const QString& composerText) const;
    Q_INVOKABLE void send(const QString& composerText);
    Q_INVOKABLE void sendAlert(const QString& composerText);
    // An express message the picker confirmed itself; dropped when the
    // reach changed since the picker opened (`reachAtOpen`).
    Q_INVOKABLE void sendExpress(const QString& text, qint64 code, int reachAtOpen);
    // The express picker; its phrase is published unless the reach changed
    // while it was open.
    Q_INVOKABLE void openExpress();
    Q_INVOKABLE void answerConfirmation(bool continued);

    Q_INVOKABLE void showAgain(const QString& postId);
    // A card's menu entry: "update", "copy", "translation", "report",
    // "mute", "block".
    Q_INVOKABLE void act(const QString& postId, const QString& entry);
    Q_INVOKABLE void reply(const QString& postId);
    Q_INVOKABLE void openAidComposer();
    // The public walkie-talkie, and the voice preview of a card's post.
    Q_INVOKABLE void openTalkie();
    Q_INVOKABLE void openVoice(const QString& postId);
    // The title bar's SOS dialog and community page.
    Q_INVOKABLE void openSos();
    Q_INVOKABLE void openCommunity();
    // The sheet that sets the area conversation's automatic source.
    Q_INVOKABLE void changeTranslation();
    // The public live video screen, after the public notice's confirmation
    // when it was never acknowledged; only while this page stays in front
    // and a public live video may be started.
    Q_INVOKABLE void openLiveVideo();
    // The live video could not be opened: the page's error line says so.
    void liveVideoFailed();

    // Tests drive the publication without the page.
    void sendWith(const QString& composerText, bool alert, std::optional<std::int64_t> express,
                  std::optional<QString> preset, bool publicConfirmed);

Q_SIGNALS:
    void changed();
    void postIdChanged();
    void confirmationChanged();
    // The publication of `text` succeeded: the composer clears when it still
    // holds it.
    void published(const QString& text);
    void scrollToEnd();
    // The post `postId` asked for is shown, at this row; once.
    void reveal(int row);
    // The report dialog for {id, text, authorName, authorId, anonymous, kind}.
    void reportRequested(const QVariantMap& content);

private:
    void watch();
    std::optional<AreaPost> postOf(const std::string& id) const;
    QVariantMap rowOf(const AreaPost& post, MessageTranslationController* translation) const;
    // The card's translation slot: others' posts with a text of their own
    // (no express code, no voice, not blank) while a runtime exists.
    MessageTranslationController* translationOf(const AreaPost& post, bool own, const QString& displayText);
    QString receivedText(const AreaPost& post) const;
    void showError(const QString& text);
    void setBusy(bool busy, bool publishing);
    void confirm(const QString& title, const QString& text, std::function<void(bool)> then);
    void publish(std::string text, std::optional<std::int64_t> express, bool alert, bool acknowledge,
                 QString remembered, bool preset);
    void message(const QString& text);
    void runMute(const std::string& authorId);
    void runBlock(const std::string& alias);
    void runUpdate(AreaPost post);
    void publishPicked(ExpressMessage message, int reachAtOpen);
    // One read for the changes raised before the event loop runs again.
    void scheduleRefresh();
    void startLiveVideo(std::function<bool()> current, bool acknowledge);

    // The graph outlives its screens: the SOS dialog it opens is the
    // navigator's own screen.
    AppServices* m_services = nullptr;
    std::shared_ptr<AreaScreensTransport> m_area;
    std::shared_ptr<CommunityPolicyService> m_policy;
    std::shared_ptr<ContactAccessService> m_contactAccess;
    std::shared_ptr<LoginController> m_login;
    std::shared_ptr<AppUi> m_ui;
    std::shared_ptr<DevicesController> m_devices;
    std::shared_ptr<ConversationScreens> m_conversations;
    std::shared_ptr<PublicVoiceArea> m_voice;
    std::optional<AppLocalizations> m_texts;
    bool m_attached = false;
    AreaListModel m_posts;
    QString m_postId;
    bool m_revealed = false;
    bool m_active = true;
    bool m_aidOnly = false;
    bool m_busy = false;
    bool m_publishing = false;
    QString m_error;
    QString m_shownAudience;
    bool m_shownSendEnabled = false;
    AreaReach m_reach = AreaReach::surroundings;
    std::set<std::string> m_shownAgain;
    std::set<std::string> m_replying;
    QString m_confirmTitle;
    QString m_confirmText;
    std::function<void(bool)> m_confirmed;
    QPropertyNotifier m_hiddenNotifier;
    QPropertyNotifier m_mutedNotifier;
    QPropertyNotifier m_restrictedNotifier;
    QPropertyNotifier m_discoverableNotifier;
    std::shared_ptr<void> m_areaWatch;
    bool m_refreshScheduled = false;
    // The author-update dialog of a card is open: the menus ask nothing.
    bool m_updating = false;
    // What only time changes (expiry, the received line's date, the
    // audience estimate) is read again while the page is on screen; a list
    // that did not change changes no row.
    QTimer m_refresh;
    std::unique_ptr<ConversationTranslationSlots> m_translations;
    TaskOwner m_tasks;
};

}  // namespace ulvox
