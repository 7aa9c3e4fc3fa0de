// The Bitchat voice capture page: BitchatVoiceCaptureScreen is the page's
// state behind BitchatVoiceCapturePage.qml (its texts, buttons and gestures,
// the once-a-second time line) over the BitchatVoiceCaptureController it
// registers in the graph while open; showBitchatVoiceCapture opens it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

#include <QCoroFwd>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/bitchat/bitchat_voice_capture_controller.h"

namespace ulvox {

// Presents one voice capture to QML as read-only properties and a few invokable gestures, drawing
// its state from the controller it holds. The properties that can change share one signal, so a
// single emit makes the bindings read their getters again. A screen is built, then attached with
// the id of its pushed route, and finally detached, which cannot be undone. The route, the surface
// flag and the surface generation together decide whether a gesture may start and whether its
// token still holds.
class AppServices;
class AppUi;
class Navigator;
class Timer;
class TimerFactory;

// A compiled-in resource path, so it has to match the QML module's name and the file's name
// exactly.
inline constexpr const char* kBitchatVoiceCapturePageUrl =
    "qrc:/qt-project.org/imports/Ulvoxen/Bitchat/BitchatVoiceCapturePage.qml";

using BitchatVoiceCaptureFactory = std::function<std::shared_ptr<BitchatVoiceCaptureController>(AppServices& services)>;

class BitchatVoiceCaptureScreen : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Opened by showBitchatVoiceCapture")
    Q_PROPERTY(QString heading READ heading CONSTANT)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString backLabel READ backLabel CONSTANT)
    Q_PROPERTY(QString areaNotice READ areaNotice CONSTANT)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString busyLabel READ busyLabel CONSTANT)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(QString primaryText READ primaryText NOTIFY changed)
    Q_PROPERTY(QString primaryIcon READ primaryIcon NOTIFY changed)
    Q_PROPERTY(bool primaryEnabled READ primaryEnabled NOTIFY changed)
    Q_PROPERTY(bool previewShown READ previewShown NOTIFY changed)
    Q_PROPERTY(bool previewEnabled READ previewEnabled NOTIFY changed)
    Q_PROPERTY(QString previewText READ previewText CONSTANT)
    Q_PROPERTY(bool cancelShown READ cancelShown NOTIFY changed)
    Q_PROPERTY(bool cancelEnabled READ cancelEnabled NOTIFY changed)
    Q_PROPERTY(QString cancelText READ cancelText NOTIFY changed)
public:
    // `timers` (real ones when null) drive the time line.
    BitchatVoiceCaptureScreen(AppServices& services, std::shared_ptr<AppUi> ui, Navigator& navigator, QString title,
                              bool isPublic, QObject* runtime, const BitchatVoiceCaptureFactory& createController,
                              TimerFactory* timers = nullptr, QObject* parent = nullptr);
    ~BitchatVoiceCaptureScreen() override;

    // Until this has run there is no route, so the page is never on the surface and gestures do
    // nothing.
    void attach(std::uint64_t route);
    void detach();
    const std::shared_ptr<BitchatVoiceCaptureController>& controller() const { return m_controller; }

    QString heading() const { return m_texts.voiceMessageLabel(); }
    QString title() const { return m_title; }
    QString backLabel() const;
    // Empty for a private conversation, so the page has no notice to show.
    QString areaNotice() const { return m_public ? m_texts.areaVisible() : QString(); }
    bool ready() const { return m_controller != nullptr; }
    QString statusText() const;
    QString timeText() const;
    bool busy() const { return m_controller && m_controller->working(); }
    QString busyLabel() const { return m_texts.babyMonitorRecordPreparing(); }
    QString errorText() const;
    QString primaryText() const;
    QString primaryIcon() const;
    bool primaryEnabled() const;
    bool previewShown() const;
    bool previewEnabled() const;
    QString previewText() const { return m_texts.playMediaAction(); }
    bool cancelShown() const;
    // Follows only this screen's own cancel, not the controller's working(), so a running job can
    // still be cancelled.
    bool cancelEnabled() const { return !m_cancelRunning; }
    QString cancelText() const;
    bool surface() const { return m_surface; }

    Q_INVOKABLE void primary();
    Q_INVOKABLE void preview();
    Q_INVOKABLE void cancelOrRetry();
    Q_INVOKABLE void leave();

Q_SIGNALS:
    // Emitted for a change of any kind, also once a second while recording, so the getters behind
    // it should stay cheap and free of side effects.
    void changed();

private:
    enum class Action { record, finish, send, preview, cancel };

    void sync();
    void controllerChanged();
    // `slot` is true for a record only: its token replaces the previous one instead of joining the
    // set.
    void gesture(Action action, bool slot);
    QCoro::Task<void> runGesture(Action action, VoiceActionToken token);
    void tick();

    // Held by reference: the services must outlive the screen.
    AppServices& m_services;
    std::shared_ptr<AppUi> m_ui;
    // Turns null if the navigator is destroyed first; the page then counts as not current.
    QPointer<Navigator> m_navigator;
    QString m_title;
    bool m_public = false;
    AppLocalizations m_texts;
    // Declared before m_ticker, so the ticker is destroyed before the factory that made it.
    std::unique_ptr<TimerFactory> m_ownTimers;
    std::unique_ptr<Timer> m_ticker;
    std::shared_ptr<BitchatVoiceCaptureController> m_controller;
    std::optional<std::uint64_t> m_route;
    // The latest record's token. It outlasts its gesture's run, unlike those in m_tokens.
    VoiceActionToken m_slot;
    std::set<VoiceActionToken> m_tokens;
    bool m_surface = false;
    // Goes up whenever m_surface flips, in either direction; tokens and queued closes remember the
    // value they were made with.
    int m_surfaceGeneration = 0;
    // True between queuing the close and running it.
    bool m_closeScheduled = false;
    // Set while a cancel and the quote after it run; it blocks a second tap on that button.
    bool m_cancelRunning = false;
    bool m_detached = false;
    // Last: destroyed first.
    TaskOwner m_tasks;
};

// Opens the page unless `check` fails; an earlier capture's controller is
// closed first. Answers true when the note was sent.
QCoro::Task<bool> showBitchatVoiceCapture(AppServices& services, QString title, QObject* runtime,
                                          BitchatVoiceCaptureFactory createController, std::function<bool()> check,
                                          bool isPublic, TimerFactory* timers = nullptr);

}  // namespace ulvox
