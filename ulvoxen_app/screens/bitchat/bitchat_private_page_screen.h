// The private Bitchat conversation page: BitchatPrivatePageScreen is the
// state behind BitchatPrivatePage.qml and showBitchatPrivatePage opens it.
// The page shows the stored thread of one local persona with one peer's
// Noise key, page by page; while the peer's request is undecided it shows
// the request view instead; it offers to start a conversation, to accept one
// refused before, and the block and mute choices, and tells AppUi which
// conversation is on screen so that its notifications stay quiet.
//
// The guards: the surface test (attached, route current, resumed, focus),
// the page generation (raised whenever running work must no longer land:
// the route covered by another page, the background, a new conversation or
// configuration) and the read capture of the private generation. A control
// captures the generation when it is built (QML passes it back to
// gesture()); an operation's action token repeats every guard. One load runs
// at a time, one user operation at a time.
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
#include <QFont>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_reading.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_rows.h"
#include "ulvoxen_app/screens/bitchat/bitchat_private_source.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

class AppServices;
class AppUi;
class BitchatRequestViewState;
class HapticFeedback;
class Navigator;
class SocialProfileAction;

inline constexpr const char* kBitchatPrivatePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatPrivatePage.qml";

// Whom the page talks to.
struct BitchatPrivatePageConfig {
    // 16 lower-case hexadecimal characters.
    std::string peerId;
    std::string nickname;
    // The stored thread of this persona; the live conversation's when none.
    std::optional<std::string> persona;
    // The peer's Noise key fingerprint; the live conversation's when none.
    std::optional<std::string> noise;
};

// The three answers of the request view.
enum class BitchatRequestChoice { accept, refuse, block };

// A pending private request as the request view shows it.
struct BitchatIncomingRequest {
    QString nickname;
    QString body;
    // The request's conversation is still current and on screen.
    std::function<bool()> current;
    // Records the answer while the admission check passes; true when it took
    // effect.
    std::function<SharedResult<bool>(BitchatRequestChoice, std::function<bool()> admission)> choose;
};

// Where the nickname and the composer go.
struct BitchatPrivateLayout {
    bool nicknameInConversation = false;
    bool composerInline = false;
};

// The layout decision over measured heights: the title's text at its width,
// the composer label's, the composer's largest and the heights on offer.
BitchatPrivateLayout decideBitchatPrivateLayout(double titleTextHeight, double pageHeight, double hintHeight,
                                                double composerMaxHeight, double areaHeight);

// The height of `text` laid out in `font` at `maxWidth`, at least 1.
double bitchatTextHeight(const QString& text, const QFont& font, double maxWidth, Qt::LayoutDirection direction);

// Whether the keyed line under `view`'s "private-reading-viewport" has a
// word on screen that no Bitchat occlusion of `ui` covers.
bool bitchatLinePainted(QQuickItem* view, const QString& lineKey, const AppUi& ui);

class BitchatPrivatePageScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBitchatPrivatePage")
    Q_PROPERTY(QVariantMap t READ texts CONSTANT)
    Q_PROPERTY(QString nickname READ nickname CONSTANT)
    Q_PROPERTY(int generation READ generationNumber NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool requestShown READ requestShown NOTIFY changed)
    Q_PROPERTY(QObject* requestView READ requestView NOTIFY changed)
    Q_PROPERTY(bool requestEnabled READ requestEnabled NOTIFY changed)
    Q_PROPERTY(QObject* rowsModel READ rowsModel CONSTANT)
    Q_PROPERTY(QString snackText READ snackText NOTIFY changed)
    Q_PROPERTY(bool snackPersists READ snackPersists NOTIFY changed)
    Q_PROPERTY(bool composerShown READ composerShown NOTIFY changed)
    Q_PROPERTY(bool choicesShown READ choicesShown NOTIFY changed)
    Q_PROPERTY(bool blocked READ blocked NOTIFY changed)
    Q_PROPERTY(bool muted READ muted NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool moderationRetryShown READ moderationRetryShown NOTIFY changed)
    Q_PROPERTY(bool decisionRetryShown READ decisionRetryShown NOTIFY changed)
    Q_PROPERTY(bool olderShown READ olderShown NOTIFY changed)
    Q_PROPERTY(bool newestShown READ newestShown NOTIFY changed)
    Q_PROPERTY(bool voiceDraftShown READ voiceDraftShown NOTIFY changed)
    Q_PROPERTY(bool imageDraftShown READ imageDraftShown NOTIFY changed)
    Q_PROPERTY(QVariantList textDraftLines READ textDraftLines NOTIFY changed)
    Q_PROPERTY(bool textDraftShown READ textDraftShown NOTIFY changed)
    Q_PROPERTY(bool startShown READ startShown NOTIFY changed)
    Q_PROPERTY(bool startFailed READ startFailed NOTIFY changed)
    Q_PROPERTY(bool connecting READ connecting NOTIFY changed)
    Q_PROPERTY(bool startEnabled READ startEnabled NOTIFY changed)
    Q_PROPERTY(bool historical READ historical NOTIFY changed)
    Q_PROPERTY(bool newEnabled READ newEnabled NOTIFY changed)
    Q_PROPERTY(bool refusedShown READ refusedShown NOTIFY changed)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(bool mayWrite READ mayWrite NOTIFY changed)
    Q_PROPERTY(bool imagesAllowed READ imagesAllowed NOTIFY changed)
public:
    // `source` may be none (no Bitchat runtime): the page shows the
    // connection notice and nothing else.
    BitchatPrivatePageScreen(Navigator& navigator, std::shared_ptr<AppUi> ui,
                             std::unique_ptr<BitchatPrivateSource> source, BitchatPrivatePageConfig config,
                             AppLifecycleBinding* lifecycle = nullptr, HapticFeedback* haptics = nullptr,
                             QObject* parent = nullptr);
    ~BitchatPrivatePageScreen() override;

    // The route the page stands on: its dependencies are ready from now on.
    void attach(std::uint64_t route);
    // The page closed: everything running finds it detached.
    void detach();
    // A new configuration: another peer, persona or key starts over; the
    // nickname alone changes nothing.
    void reconfigure(BitchatPrivatePageConfig config);
    // Opens another page ("New"); set by the opener.
    void setOpener(std::function<void(BitchatPrivatePageConfig)> opener) { m_opener = std::move(opener); }

    // --- the guards -------------------------------------------------------------
    bool surface() const;
    // Passes while the surface holds and the generation, the configuration
    // and the read capture of this moment stand.
    std::function<bool()> captureSurface() const;
    // A control built at `builtGeneration` may act now.
    Q_INVOKABLE bool gesture(int builtGeneration) const;
    // The single-use token of one operation; `visibility` adds the mode's
    // visibility, a conversation its currency.
    std::shared_ptr<SocialProfileAction> action(std::shared_ptr<const void> conversation, bool visibility);
    // Runs one user operation at a time; completes when it ended.
    SharedResult<void> perform(std::function<QCoro::Task<void>(std::shared_ptr<SocialProfileAction>)> body,
                               std::shared_ptr<const void> conversation = nullptr, bool sending = false);
    bool historical() const;

    // --- the refresh and the load ---------------------------------------------------
    void refresh();
    // One refresh on the next event-loop turn, however often it is asked
    // for before; a refresh run meanwhile takes its place.
    void requestRefresh();
    std::optional<SharedResult<void>> loading() const {
        return m_loading && !m_loading->isFinished() ? m_loading : std::nullopt;
    }
    // The user operation that runs, when one does.
    std::optional<SharedResult<void>> running() const {
        if (m_sending && !m_sending->isFinished()) return m_sending;
        return m_running && !m_running->isFinished() ? m_running : std::nullopt;
    }

    // --- the controls ---------------------------------------------------------------
    Q_INVOKABLE void leave();
    Q_INVOKABLE void previousPage(int builtGeneration);
    Q_INVOKABLE void lastPage(int builtGeneration);
    Q_INVOKABLE void retry(int builtGeneration);
    Q_INVOKABLE void startConversation(int builtGeneration);
    Q_INVOKABLE void acceptAfterRefusal(int builtGeneration);
    Q_INVOKABLE void toggleBlock(int builtGeneration);
    Q_INVOKABLE void toggleMute(int builtGeneration);
    Q_INVOKABLE void retryModeration(int builtGeneration);
    Q_INVOKABLE void retryDecision(int builtGeneration);
    Q_INVOKABLE void openNew(int builtGeneration);
    // The layout decision for the page's size, in the fonts QML uses.
    Q_INVOKABLE QVariantMap layout(double pageWidth, double pageHeight, double areaWidth, double areaHeight,
                                   const QFont& titleFont, const QFont& labelFont, double composerMaxHeight,
                                   bool rightToLeft);

    // The operations behind those controls; each completes when it ended.
    SharedResult<void> connect();
    SharedResult<void> decision(bool accept, std::function<bool()> still);
    SharedResult<void> moderate(std::optional<bool> blocked, std::optional<bool> muted);
    // The request view's answer.
    SharedResult<bool> answer(BitchatRequestChoice choice, std::function<bool()> still);

    // --- sending ---------------------------------------------------------------------
    // The composer's draft, kept here so that it survives the composer
    // moving between its two places.
    QString draft() const { return m_draft; }
    void setDraft(const QString& text);
    // Sends the draft as private text parts, previewing a text of several
    // parts first; completes when the flow ended.
    SharedResult<void> send();
    Q_INVOKABLE void sendDraft(int builtGeneration);
    // Retries or cancels the outbox's waiting draft of that kind ("text",
    // "image", "voice"); completes when the operation ended.
    SharedResult<void> resolveDraft(BitchatPrivateDraftKind kind, bool cancel);
    Q_INVOKABLE void resolveDraftAction(const QString& kind, bool cancel, int builtGeneration);
    // The composer's send button may act.
    bool mayWrite() const { return !m_busyToken && surface(); }
    // The text preview is open.
    bool previewing() const { return m_previewOwner != nullptr; }
    // The length of `text` as a JSON string in UTF-8, quotes and escapes
    // counted.
    static qsizetype jsonBytes(const QString& text);

    // --- reading ---------------------------------------------------------------------
    // The page's item: the read pass finds the conversation's viewport and
    // the keyed lines ("private-text-<sequence>-<line>") under it.
    Q_INVOKABLE void setView(QQuickItem* view);
    // The conversation scrolled: what is visible may have changed.
    Q_INVOKABLE void scrolled();
    // Where the reader is: at the end of the conversation (or it all fits),
    // so that a newer card follows a reader who had not scrolled up.
    Q_INVOKABLE void setHistoryAtEnd(bool atEnd) { m_historyAtEnd = atEnd; }
    // After the frame that follows the rows of followRequested(ticket):
    // whether the view may still jump to the end.
    Q_INVOKABLE bool mayFollow(int ticket) const;
    int followTickets() const { return m_followTicket; }
    // Asks for a read pass after the next frame.
    void scheduleRead();
    // The read pass: asks the conversation to mark read every received text
    // with a word on screen, once per received and visibility revision.
    void markVisible();
    // Whether some word of the keyed line is inside the viewport and not
    // covered by a Bitchat occlusion.
    bool painted(const QString& lineKey) const;
    bool readingSurface() const { return surface(); }
    std::uint64_t visibilityRevision() const { return m_visibilityRevision; }

    // --- media -------------------------------------------------------------------------
    // The composer's photo and voice buttons and a card's "Show photo" and
    // "Open voice message".
    Q_INVOKABLE void choosePhoto(int builtGeneration);
    Q_INVOKABLE void recordVoiceNote(int builtGeneration);
    Q_INVOKABLE void openMedia(qint64 sequence, int builtGeneration);
    // Each flow holds the busy token from its start to its end and
    // completes when its page closed.
    SharedResult<void> chooseImage();
    SharedResult<void> recordVoice();
    SharedResult<void> openImage(const SqlRow& row);
    SharedResult<void> openVoice(const SqlRow& row);
    // The mode allows Bitchat photos now.
    bool imagesAllowed() const { return m_source && m_source->mayUseImages(); }

    // --- the message cards and their actions ----------------------------------------
    // The card's menu button: the actions sheet of the row with that
    // sequence, when it is still on the page.
    Q_INVOKABLE void openActions(qint64 sequence, int builtGeneration);
    // Shows the row's actions sheet and runs the action chosen in it;
    // completes when the sheet closed and the action started.
    SharedResult<void> showMessageActions(const SqlRow& row);
    // Runs one action of the sheet on the row ("copy", "retry", "hide",
    // "report", "block", "unblock"); completes when it ended.
    SharedResult<void> messageAction(const SqlRow& row, const QString& key);
    // The actions the row's sheet offers now.
    std::vector<BitchatPrivateAction> actionsFor(const SqlRow& row) const;
    // The open sheet's state; none while no sheet is open.
    QObject* actionsSheet() const { return m_sheetState.data(); }
    bool sheetOpen() const { return m_sheetOwner != nullptr; }
    // The page's feedback message ("Message copied", or "Content hidden on
    // this device." with its Cancel); empty when none is shown.
    QString snackText() const { return m_snack ? m_snack->text : QString(); }
    bool snackPersists() const { return m_snack && m_snack->undo; }
    // The snack bar's Cancel: shows the hidden row again.
    Q_INVOKABLE void undoHide(int builtGeneration);
    Q_INVOKABLE void dismissSnack();
    BitchatPrivateRowsModel* rowsModel() const { return m_rowsModel; }

    // --- readings ---------------------------------------------------------------------
    QVariantMap texts() const;
    QString nickname() const;
    int generationNumber() const { return static_cast<int>(m_generation); }
    std::uint64_t generation() const { return m_generation; }
    bool busy() const { return m_busyToken != nullptr; }
    const std::vector<SqlRow>& privateRows() const { return m_privateRows; }
    std::vector<SqlRow> visibleRows() const;
    std::optional<std::string> persona() const { return m_persona; }
    std::optional<std::string> noise() const { return m_noise; }
    std::optional<std::int64_t> olderSequence() const { return m_olderSequence; }
    std::optional<std::int64_t> beforeSequence() const { return m_beforeSequence; }
    bool loaded() const { return m_loaded; }
    bool loadFailed() const { return m_loadFailed; }
    const std::shared_ptr<const BitchatIncomingRequest>& request() const { return m_request; }
    bool requestShown() const;
    QObject* requestView() const;
    bool requestEnabled() const;
    QVariantList rows() const;
    bool composerShown() const;
    bool choicesShown() const { return m_noise.has_value(); }
    bool blocked() const { return m_moderation && m_moderation->blocked; }
    bool muted() const { return m_moderation && m_moderation->muted; }
    QString noticeText() const;
    QString statusText() const;
    bool moderationRetryShown() const { return m_moderation && m_moderation->pending; }
    bool decisionRetryShown() const;
    bool olderShown() const { return m_olderSequence.has_value(); }
    bool newestShown() const { return m_beforeSequence.has_value(); }
    bool voiceDraftShown() const { return m_drafts.voice; }
    bool imageDraftShown() const { return m_drafts.image; }
    bool textDraftShown() const { return m_drafts.text.has_value(); }
    QVariantList textDraftLines() const;
    bool startShown() const;
    bool startFailed() const;
    bool connecting() const;
    bool startEnabled() const;
    bool newEnabled() const;
    bool refusedShown() const;

Q_SIGNALS:
    void changed();
    void draftChanged();
    // The newest page holds the user's own new message, or a newer card for
    // a reader at the end: after the next frame the view asks
    // mayFollow(ticket) and jumps to the end of the conversation.
    void followRequested(int ticket);

private:
    bool attached() const;
    bool readPasses() const { return m_readCapture && m_readCapture(); }
    bool liveReady() const;
    bool conversationLive(const std::shared_ptr<const void>& conversation) const;
    void raise() { ++m_generation; }
    void rebuild();
    // The values of the properties changed() notifies.
    QVariantList shownState() const;
    void routeChanged();
    void syncNotificationView();
    void withdrawNotificationView();
    void updateRequest();
    std::optional<const SqlRow*> firstIncoming(const std::vector<SqlRow>& visible) const;
    QCoro::Task<void> load();
    QCoro::Task<void> runPerform(std::function<QCoro::Task<void>(std::shared_ptr<SocialProfileAction>)> body,
                                 std::shared_ptr<SocialProfileAction> token, std::shared_ptr<const void> busy);
    QCoro::Task<bool> runAnswer(BitchatRequestChoice choice, std::function<bool()> still);
    QCoro::Task<void> runSend(std::shared_ptr<const void> conversation, QString text);
    QCoro::Task<void> runChooseImage(std::shared_ptr<const void> conversation, std::function<bool()> purpose);
    QCoro::Task<void> runRecordVoice(std::shared_ptr<const void> conversation, std::function<bool()> purpose);
    QCoro::Task<void> runOpen(SqlRow row, bool image);
    // Starts and ends a media flow.
    std::shared_ptr<const void> beginFlow();
    void endFlow(const std::shared_ptr<const void>& flow);
    bool mediaPreconditions() const;
    QCoro::Task<void> runActions(SqlRow row);
    QCoro::Task<void> runMessageAction(SqlRow row, QString key);
    QCoro::Task<void> runHide(SqlRow row, std::string persona, std::string noise);
    QCoro::Task<void> runResolveDraft(std::shared_ptr<const void> conversation, BitchatPrivateDraftKind kind,
                                      bool cancel);

    QPointer<Navigator> m_navigator;
    std::shared_ptr<AppUi> m_ui;
    std::unique_ptr<BitchatPrivateSource> m_source;
    std::shared_ptr<const BitchatPrivatePageConfig> m_config;
    HapticFeedback* m_haptics = nullptr;
    AppLocalizations m_texts;
    QPointer<AppLifecycleBinding> m_lifecycle;
    // The page's identity towards AppUi's Bitchat view.
    std::shared_ptr<const int> m_owner = std::make_shared<const int>(0);
    QPointer<QQuickItem> m_view;
    bool m_readScheduled = false;
    // Per message id, the received and visibility revisions last asked for.
    std::map<std::string, std::pair<std::shared_ptr<const int>, std::uint64_t>> m_readRequests;
    std::set<std::string> m_readsInFlight;
    std::function<void(BitchatPrivatePageConfig)> m_opener;

    std::optional<std::string> m_persona;
    std::optional<std::string> m_noise;
    std::shared_ptr<const void> m_conversation;
    std::shared_ptr<const BitchatIncomingRequest> m_request;
    QPointer<BitchatRequestViewState> m_requestView;
    std::vector<SqlRow> m_privateRows;
    std::optional<BitchatPrivateModeration> m_moderation;
    QString m_draft;
    BitchatPrivateRowsModel* m_rowsModel = nullptr;
    // The open actions sheet's token: reading stops while it is set.
    std::shared_ptr<const void> m_sheetOwner;
    QPointer<QObject> m_sheetState;
    struct Snack {
        QString text;
        // The hide's Cancel: shows this row again while the generation stands.
        bool undo = false;
        std::optional<SqlRow> row;
        std::string persona;
        std::string noise;
        std::uint64_t generation = 0;
    };
    std::optional<Snack> m_snack;
    std::shared_ptr<const void> m_previewOwner;
    std::optional<SharedResult<void>> m_sending;
    BitchatPrivateDrafts m_drafts;
    std::function<bool()> m_readCapture;
    std::optional<QString> m_statusText;
    std::optional<SharedResult<void>> m_loading;
    std::optional<SharedResult<void>> m_running;
    std::shared_ptr<const void> m_busyToken;
    bool m_reloadRequested = false;
    bool m_refreshQueued = false;
    // What the last changed() told QML.
    std::optional<QVariantList> m_shownState;
    // The notification view AppUi holds from this page: its persona, Noise
    // key and conversation. Cleared when another view replaced it.
    struct HandedView {
        std::string persona;
        std::string noise;
        const void* conversation = nullptr;
        bool operator==(const HandedView&) const = default;
    };
    std::optional<HandedView> m_handedView;
    bool m_handingView = false;
    bool m_loadFailed = false;
    bool m_deciding = false;
    bool m_loaded = false;
    std::uint64_t m_generation = 0;
    std::uint64_t m_visibilityRevision = 0;
    std::optional<std::int64_t> m_beforeSequence;
    std::optional<std::int64_t> m_olderSequence;
    bool m_historyAtEnd = true;
    int m_followTicket = 0;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::optional<std::uint64_t> m_route;
    bool m_routeCurrent = false;
    bool m_detached = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// Opens the private page on the root navigator of `ui` over `source`;
// completes when it closed.
using BitchatPrivateSourceFactory = std::function<std::unique_ptr<BitchatPrivateSource>()>;
QCoro::Task<void> showBitchatPrivatePage(std::shared_ptr<AppUi> ui, BitchatPrivateSourceFactory sources,
                                         BitchatPrivatePageConfig config);
// Over the registered discovery runtime.
QCoro::Task<void> showBitchatPrivatePage(AppServices& services, BitchatPrivatePageConfig config);

}  // namespace ulvox
