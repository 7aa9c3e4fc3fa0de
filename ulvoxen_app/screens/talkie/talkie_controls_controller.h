// TalkieControlsController: the push-to-talk controls of a talkie room: one
// large talk button with a cancel and a lock button above it and a hint
// below. Holding the button talks (release to send; slide onto cancel to
// discard, onto lock to go on hands-free, anywhere else off the button to
// cancel), a tap starts a hands-free talk and a second tap sends it. It
// reads the room's clip capture, or the live state of a live talk the page
// gives it, and only reports the user's gestures; it starts nothing itself.
//
// Presses are ignored for the first 350 ms after the controls appear, and a
// press becomes a hold after 220 ms, both on the injected timers. Space and
// Enter are hold keys; their repeats are swallowed so that a key held down
// never repeats the button.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QtQml/qqmlregistration.h>
#include <QString>
#include <QStringList>

#include "ulvoxen_app/media/talkie/talkie_capture.h"

namespace ulvox {

class Timer;
class TimerFactory;

// What the controls report.
class TalkieControlsActions {
public:
    virtual ~TalkieControlsActions() = default;
    // A talk begins; `locked` means hands-free.
    virtual void start(bool locked) = 0;
    virtual void cancel() = 0;
    // The end of a hold.
    virtual void release() = 0;
    // The end of a hands-free talk.
    virtual void send() = 0;
    virtual void lock() = 0;
    // The disabled button was pressed (someone else holds the floor).
    virtual void blocked() = 0;
};

struct TalkieControlLabels {
    QString hold;
    QString release;
    QString locked;
    QString cancel;
    QString lock;
    QString tapHint;
    bool operator==(const TalkieControlLabels&) const = default;
};

// A live talk being sent replaces the capture's state and locked flag.
struct TalkieLiveControlState {
    bool locked = false;
    TalkieCaptureState state = TalkieCaptureState::starting;
    bool operator==(const TalkieLiveControlState&) const = default;
};

// What the page shows the controls at each rebuild.
struct TalkieControlsView {
    TalkieCaptureState captureState = TalkieCaptureState::idle;
    bool captureLocked = false;
    bool captureCanStart = false;
    std::optional<TalkieLiveControlState> live;
    TalkieControlLabels labels;
    // The room may record now.
    bool enabled = false;
    // A press on the disabled button is reported.
    bool reportsBlocked = false;
    bool operator==(const TalkieControlsView&) const = default;
};

class TalkieControlsController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by its talkie page")
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(bool sideRowVisible READ sideRowVisible NOTIFY changed)
    Q_PROPERTY(bool cancelHighlighted READ cancelHighlighted NOTIFY changed)
    Q_PROPERTY(bool lockHighlighted READ lockHighlighted NOTIFY changed)
    Q_PROPERTY(bool lockEnabled READ lockEnabled NOTIFY changed)
    Q_PROPERTY(bool busy READ busy NOTIFY changed)
    Q_PROPERTY(QString icon READ icon NOTIFY changed)
    Q_PROPERTY(QString label READ label NOTIFY changed)
    Q_PROPERTY(bool pressable READ pressable NOTIFY changed)
    Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
    Q_PROPERTY(QString hint READ hint NOTIFY changed)
    Q_PROPERTY(QString tapHint READ tapHint NOTIFY changed)
    Q_PROPERTY(QString cancelLabel READ cancelLabel NOTIFY changed)
    Q_PROPERTY(QString lockLabel READ lockLabel NOTIFY changed)
    Q_PROPERTY(QStringList buttonLabels READ buttonLabels NOTIFY changed)
    Q_PROPERTY(QStringList hintLabels READ hintLabels NOTIFY changed)
    Q_PROPERTY(bool holding READ holding NOTIFY changed)
public:
    // Where a finger is: on the talk button, on the cancel or the lock
    // button, or anywhere else.
    enum Region { TalkButton = 0, CancelButton = 1, LockButton = 2, Elsewhere = 3 };
    Q_ENUM(Region)
    enum class Slide { none, cancel, lock };

    static constexpr std::chrono::milliseconds kReadyDelay{350};
    static constexpr std::chrono::milliseconds kLongPress{220};

    TalkieControlsController(TalkieControlsActions& actions, TimerFactory& timers, QObject* parent = nullptr);
    ~TalkieControlsController() override;

    void show(const TalkieControlsView& view);
    const TalkieControlsView& view() const { return m_view; }

    // The talk button's pointer.
    Q_INVOKABLE void pointerPressed();
    Q_INVOKABLE void pointerMoved(int region);
    Q_INVOKABLE void pointerReleased(int region);
    Q_INVOKABLE void pointerCanceled();
    // The side buttons.
    Q_INVOKABLE void cancelPressed();
    Q_INVOKABLE void lockPressed();
    // Space, Enter and keypad Enter hold the talk button; true when the key
    // was taken (repeats included).
    Q_INVOKABLE bool keyPressed(int key, bool autoRepeat);
    Q_INVOKABLE bool keyReleased(int key, bool autoRepeat);

    bool ready() const { return m_ready; }
    bool holding() const { return m_holding; }
    Slide slide() const { return m_slide; }
    bool sideRowVisible() const;
    bool cancelHighlighted() const { return m_slide == Slide::cancel; }
    bool lockHighlighted() const { return m_slide == Slide::lock; }
    bool lockEnabled() const;
    bool busy() const;
    // "send", "stop" or "mic".
    QString icon() const;
    QString label() const;
    bool pressable() const;
    bool enabled() const { return m_view.enabled; }
    QString hint() const;
    QString tapHint() const { return m_view.labels.tapHint; }
    QString cancelLabel() const { return m_view.labels.cancel; }
    QString lockLabel() const { return m_view.labels.lock; }
    // The labels the button's label area is measured against, and the hint's.
    QStringList buttonLabels() const;
    QStringList hintLabels() const;

Q_SIGNALS:
    void changed();

private:
    static bool holdKey(int key);
    TalkieCaptureState state() const;
    bool locked() const;
    bool canStart() const;
    bool capturing() const;
    void activate();
    void longPressed();
    void move(int region);

    TalkieControlsActions& m_actions;
    std::unique_ptr<Timer> m_readyTimer;
    std::unique_ptr<Timer> m_longPressTimer;
    TalkieControlsView m_view;
    bool m_ready = false;
    bool m_pointerDown = false;
    bool m_readyAtDown = false;
    bool m_longPress = false;
    bool m_holding = false;
    bool m_keyDown = false;
    Slide m_slide = Slide::none;
};

}  // namespace ulvox
