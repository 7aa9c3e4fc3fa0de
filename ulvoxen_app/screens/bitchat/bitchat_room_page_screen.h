// The public Bitchat room page ("Bitchat room", heading "Bitchat · #mesh"):
// BitchatRoomPageScreen is the state behind BitchatRoomPage.qml and
// showBitchatRoomPage opens it. The page lists the stored public messages
// page by page, says why the user cannot write when they cannot, offers to
// try Bluetooth again and carries the composer.
//
// Every operation is guarded against three kinds of staleness: the page is
// no longer on the surface (attached, its route on top, the application
// resumed and holding the focus), the room was replaced, or the radio
// binding the room writes through was replaced. A control captures the
// surface generation, the room and the radio when it is built (as the
// numbers surfaceGeneration, roomSerial and radioSerial) and gesture()
// drops a tap whose captured numbers are gone. Each operation carries an
// action token whose check repeats the guards.
//
// One load runs at a time; a refresh during a load only asks for another
// pass, and a page lands only while the room and the cursor are still the
// ones the pass captured.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QQuickItem>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_types.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/storage/sql/sql_value.h"

namespace ulvox {

class AppServices;
class BitchatRoomSource;
class HapticFeedback;
class Navigator;
class SocialProfileAction;

namespace bitchat {
class BitchatPublicRoom;
class BitchatRoomRadio;
}  // namespace bitchat

inline constexpr const char* kBitchatRoomPageUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatRoomPage.qml";

class BitchatRoomPageScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBitchatRoomPage")
    Q_PROPERTY(QVariantMap t READ texts CONSTANT)
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(bool olderShown READ olderShown NOTIFY changed)
    Q_PROPERTY(bool newestShown READ newestShown NOTIFY changed)
    Q_PROPERTY(bool pagingShown READ pagingShown NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool retryOffered READ retryOffered NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(bool canWrite READ canWrite NOTIFY changed)
    Q_PROPERTY(bool pendingChoices READ hasPendingChoices NOTIFY changed)
    Q_PROPERTY(QString noticeText READ noticeText NOTIFY changed)
    Q_PROPERTY(bool bleRetryShown READ bleRetryShown NOTIFY changed)
    Q_PROPERTY(bool choicesOpen READ choicesOpen NOTIFY changed)
    Q_PROPERTY(bool imagesAllowed READ imagesAllowed NOTIFY changed)
    Q_PROPERTY(int surfaceGeneration READ surfaceGeneration NOTIFY changed)
    Q_PROPERTY(int roomSerial READ roomSerial NOTIFY changed)
    Q_PROPERTY(int radioSerial READ radioSerial NOTIFY changed)
    Q_PROPERTY(QString draft READ draft WRITE setDraft NOTIFY draftChanged)
    Q_PROPERTY(bool voiceOffered READ voiceOffered NOTIFY changed)
    Q_PROPERTY(QVariantList hiddenPeople READ hiddenPeople NOTIFY changed)
    Q_PROPERTY(QVariantList choiceLines READ choiceLines NOTIFY changed)
    Q_PROPERTY(QVariantList pendingLines READ pendingLines NOTIFY changed)
    Q_PROPERTY(bool firstChoicesShown READ firstChoicesShown NOTIFY changed)
    Q_PROPERTY(bool nextChoicesShown READ nextChoicesShown NOTIFY changed)
    Q_PROPERTY(bool hideNoticeShown READ hideNoticeShown NOTIFY changed)
public:
    // `source` may be none (no Bitchat runtime): the page shows the
    // connection notice and nothing else.
    BitchatRoomPageScreen(AppServices& services, Navigator& navigator, std::unique_ptr<BitchatRoomSource> source,
                          AppLifecycleBinding* lifecycle = nullptr, HapticFeedback* haptics = nullptr,
                          QObject* parent = nullptr);
    ~BitchatRoomPageScreen() override;

    // The route the page stands on: its dependencies are ready from now on.
    void attach(std::uint64_t route);
    // The page closed: everything running finds it detached.
    void detach();

    // --- the guards -------------------------------------------------------------
    bool surface() const;
    void syncSurface();
    // A built control's tap: true when it may act now.
    Q_INVOKABLE bool gesture(int builtSurface, int builtRoom, int builtRadio, bool writing) const;
    // The single-use token of one operation on `room` (and its radio).
    std::shared_ptr<SocialProfileAction> action(const std::shared_ptr<bitchat::BitchatPublicRoom>& room,
                                                const std::shared_ptr<bitchat::BitchatRoomRadio>& radio = nullptr);
    // The row is still on screen, as that kind (its own when none).
    bool hasDisplayedRow(const SqlRow& row, std::optional<std::int64_t> kind = std::nullopt) const;

    // --- the refresh, the load and the retry ---------------------------------------
    void refresh();
    // The running load, when one runs.
    std::optional<SharedResult<void>> loading() const {
        return m_loading && !m_loading->isFinished() ? m_loading : std::nullopt;
    }
    SharedResult<void> retryBluetooth();
    // The choice, restore or undo started last, while it runs.
    std::optional<SharedResult<void>> choosing() const {
        return m_choosing && !m_choosing->isFinished() ? m_choosing : std::nullopt;
    }

    // --- what the history view reports and asks -----------------------------------
    // The view's scroll state: whether it has a position yet, whether nothing
    // lies below the visible part, and its offset.
    Q_INVOKABLE void setHistoryPosition(bool positioned, bool atEnd, double offset);
    // After the frame that follows a page of the newest rows: whether the
    // view may jump to the end, given the ticket of followRequested and its
    // offset now.
    Q_INVOKABLE bool mayFollow(int ticket, double offsetNow) const;

    // --- the controls ------------------------------------------------------------
    // The title bar's back button.
    Q_INVOKABLE void leave();
    Q_INVOKABLE void previousPage();
    Q_INVOKABLE void lastPage();
    Q_INVOKABLE void setChoicesOpen(bool open);
    Q_INVOKABLE void retry();
    Q_INVOKABLE void tryBluetoothAgain();

    // --- sending ---------------------------------------------------------------------
    // The composer's draft, kept here so that it survives the composer
    // moving between its two places.
    QString draft() const { return m_draft; }
    void setDraft(const QString& text);
    // Sends the draft as a public text: a text of several parts is shown in
    // "Before sending" first. The result ends with the flow.
    SharedResult<void> send();
    Q_INVOKABLE void sendDraft();

    // --- media -------------------------------------------------------------------------
    // The photo page or the voice preview of a row on screen; the result
    // ends with the flow (when the opened page closed).
    SharedResult<void> openImage(const SqlRow& row);
    SharedResult<void> openVoice(const SqlRow& row);
    // The composer's photo button: picks, prepares and sends one photo on
    // the photo page; the result ends with the flow.
    SharedResult<void> chooseImage();
    Q_INVOKABLE void choosePhoto(int builtSurface, int builtRoom, int builtRadio);
    // The composer's voice action (an empty draft with a recorder): records
    // and sends one voice note on the capture page.
    SharedResult<void> recordVoice();
    Q_INVOKABLE void recordVoiceNote(int builtSurface, int builtRoom, int builtRadio);
    bool voiceOffered() const;
    // A row's button, behind the gesture guard.
    Q_INVOKABLE void openRow(int index, int builtSurface, int builtRoom);
    // The page's item: the save dialog opens over its window.
    Q_INVOKABLE void setView(QQuickItem* view) { m_view = view; }

    // --- author actions and local choices ----------------------------------------
    // One of "hide", "report", "mute", "block" or "restore" for `row` (for
    // "restore" only its "author" counts); the result ends with the choice.
    SharedResult<void> choose(const SqlRow& row, const std::string& choice);
    // A row menu's entry, behind the gesture guard.
    Q_INVOKABLE void chooseRow(int index, const QString& choice, int builtSurface, int builtRoom);
    // A hidden author's line: gives the author back.
    Q_INVOKABLE void restorePerson(const QString& author, int builtSurface, int builtRoom);
    // Lifts the stored choice of the peer with this Noise key fingerprint,
    // or saves its unsaved choice again.
    SharedResult<void> restoreChoice(const std::string& fingerprint);
    Q_INVOKABLE void restoreFingerprint(const QString& fingerprint, int builtSurface, int builtRoom);
    // The hidden message's "Cancel": shows the message again.
    SharedResult<void> undoHide();
    Q_INVOKABLE void cancelHide();
    Q_INVOKABLE void firstChoicesPage();
    Q_INVOKABLE void nextChoicesPage();
    // The author line's button: the private conversation with an author
    // present now.
    Q_INVOKABLE void openAuthor(int index, int builtSurface, int builtRoom, int builtRadio);

    // --- readings ------------------------------------------------------------------
    QVariantMap texts() const;
    QVariantList rows() const;
    const std::vector<SqlRow>& publicRows() const { return m_publicRows; }
    const std::vector<bitchat::BitchatLocalChoice>& localChoices() const { return m_localChoices; }
    std::optional<std::string> nextChoicesAfter() const { return m_nextChoicesAfter; }
    std::optional<std::int64_t> beforeSequence() const { return m_beforeSequence; }
    std::optional<std::int64_t> olderSequence() const { return m_olderSequence; }
    const std::shared_ptr<bitchat::BitchatPublicRoom>& shownRoom() const { return m_shownRoom; }
    std::uint64_t generation() const { return m_generation; }
    int followTickets() const { return m_followTicket; }
    bool empty() const { return m_publicRows.empty(); }
    bool olderShown() const { return m_olderSequence.has_value(); }
    bool newestShown() const { return m_beforeSequence.has_value(); }
    bool pagingShown() const { return olderShown() || newestShown(); }
    QString statusText() const { return m_statusText.value_or(QString()); }
    bool retryOffered() const { return m_retryOffered; }
    bool busy() const { return m_busy; }
    bool canWrite() const;
    bool hasPendingChoices() const;
    QString noticeText() const;
    bool bleRetryShown() const;
    bool choicesOpen() const { return m_choicesOpen; }
    bool imagesAllowed() const;
    int surfaceGeneration() const { return m_surfaceGeneration; }
    int roomSerial() const { return m_roomSerial; }
    int radioSerial() const;
    QVariantList hiddenPeople() const;
    QVariantList choiceLines() const;
    QVariantList pendingLines() const;
    bool firstChoicesShown() const { return m_choicesOpen && !m_choicesAfter.empty(); }
    bool nextChoicesShown() const { return m_choicesOpen && m_nextChoicesAfter.has_value(); }
    bool hideNoticeShown() const { return m_hiddenMessage.has_value(); }

Q_SIGNALS:
    void changed();
    // The newest page landed for a reader who follows it: after the next
    // frame the view asks mayFollow(ticket, offset) and jumps to the end.
    void followRequested(int ticket);
    void draftChanged();

private:
    bool attached() const;
    bool roomLive(const std::shared_ptr<bitchat::BitchatPublicRoom>& room) const;
    void rebuild();
    void raise() { ++m_generation; }
    void routeChanged();
    QCoro::Task<void> load();
    QCoro::Task<void> runRetryBluetooth();
    QCoro::Task<void> runRecordVoice(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                     std::shared_ptr<bitchat::BitchatRoomRadio> radio);
    QCoro::Task<void> runChooseImage(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                                     std::shared_ptr<bitchat::BitchatRoomRadio> radio);
    QCoro::Task<void> runOpen(std::shared_ptr<bitchat::BitchatPublicRoom> room, SqlRow row, bool image);
    QCoro::Task<void> runChoice(std::shared_ptr<bitchat::BitchatPublicRoom> room, std::string author,
                                std::string messageId, std::string choice);
    QCoro::Task<void> runRestoreChoice(std::shared_ptr<bitchat::BitchatPublicRoom> room, std::string fingerprint);
    QCoro::Task<void> runUndoHide(std::shared_ptr<bitchat::BitchatPublicRoom> room, std::string messageId);
    // The status line after a failed choice: the unsaved-choice notice
    // speaks for itself.
    void choiceFailed();
    SharedResult<void> startChoice(const std::string& author, const std::string& messageId, const std::string& choice);
    QCoro::Task<void> runSend(std::shared_ptr<bitchat::BitchatPublicRoom> room,
                              std::shared_ptr<bitchat::BitchatRoomRadio> radio, QString text);

    AppServices& m_services;
    QPointer<Navigator> m_navigator;
    std::unique_ptr<BitchatRoomSource> m_source;
    HapticFeedback* m_haptics = nullptr;
    QString m_draft;
    QPointer<QQuickItem> m_view;
    AppLocalizations m_texts;
    QPointer<AppLifecycleBinding> m_lifecycle;
    std::optional<AppLifecycleState> m_lifecycleState;
    std::optional<std::uint64_t> m_route;
    bool m_detached = false;

    std::shared_ptr<bitchat::BitchatPublicRoom> m_shownRoom;
    int m_roomSerial = 0;
    std::weak_ptr<bitchat::BitchatRoomRadio> m_seenRadio;
    int m_radioSerial = 0;
    std::vector<SqlRow> m_publicRows;
    std::vector<bitchat::BitchatLocalChoice> m_localChoices;
    std::string m_choicesAfter;
    std::optional<std::string> m_nextChoicesAfter;
    bool m_choicesOpen = false;
    bool m_retryOffered = false;
    std::optional<SharedResult<void>> m_loading;
    bool m_reloadRequested = false;
    bool m_busy = false;
    bool m_followLatest = false;
    std::optional<QString> m_statusText;
    std::uint64_t m_generation = 0;
    std::optional<std::int64_t> m_beforeSequence;
    std::optional<std::int64_t> m_olderSequence;
    int m_surfaceGeneration = 0;
    bool m_surfaceShown = false;
    bool m_dependenciesReady = false;

    // The history view's scroll state, and the jump it was last asked for.
    bool m_historyPositioned = false;
    bool m_historyAtEnd = true;
    double m_historyOffset = 0;
    int m_followTicket = 0;
    std::optional<double> m_followOffset;
    std::shared_ptr<bitchat::BitchatPublicRoom> m_followRoom;

    std::optional<SharedResult<void>> m_bluetoothRetry;
    // The message last hidden on this device, while its "Cancel" is offered.
    std::optional<std::string> m_hiddenMessage;
    std::optional<SharedResult<void>> m_choosing;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// Opens the room page on the root navigator over the registered discovery
// runtime (or the source given); completes when it closed.
QCoro::Task<void> showBitchatRoomPage(AppServices& services);
QCoro::Task<void> showBitchatRoomPage(AppServices& services, std::unique_ptr<BitchatRoomSource> source);

}  // namespace ulvox
