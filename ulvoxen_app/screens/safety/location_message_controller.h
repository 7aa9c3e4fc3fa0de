// The location message dialog's rules, in both of its modes: the SOS mode
// (a large send button that starts a five-second countdown, after which the
// message goes out by itself) and the meeting-point mode (sends at once).
// The controller holds the message, the typed position, the send rule and
// the countdown on the injected timers; the page only shows it. It sends
// nothing: it finishes with a draft, or with nothing when cancelled.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/area/shared_location.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class Timer;
class TimerFactory;

// What the dialog closes with: the message and the typed position.
struct MeetingPointDraft {
    std::string text;
    std::optional<SharedLocation> location;

    // The text, and with a position a newline and its geo URI.
    std::string wireText() const;
    bool operator==(const MeetingPointDraft&) const = default;
};

struct LocationMessageInputs {
    // Who will receive the message, formatted by the caller.
    QString recipients;
    // Whether sending is allowed now: asked at every redraw, before every
    // countdown tick and before sending.
    std::function<bool()> canSend;
    bool publicSos = false;
    bool privateSos = false;
    // Lets the user change the recipients; none offers no Change button.
    std::function<void()> chooseRecipients;
    QString initialText;
    bool autoStart = false;
    // The dialog is shown and topmost, and the application in the
    // foreground: asked at every countdown tick.
    std::function<bool()> inFront;
};

class LocationMessageController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by the SOS and meeting-point flows")
    Q_PROPERTY(bool sosMode READ sosMode CONSTANT)
    Q_PROPERTY(bool publicSos READ publicSos NOTIFY changed)
    Q_PROPERTY(bool canChooseRecipients READ canChooseRecipients CONSTANT)
    Q_PROPERTY(QString recipients READ recipients NOTIFY changed)
    Q_PROPERTY(QString text READ text NOTIFY changed)
    Q_PROPERTY(bool manualEntry READ manualEntry NOTIFY changed)
    Q_PROPERTY(QString latitude READ latitude NOTIFY changed)
    Q_PROPERTY(QString longitude READ longitude NOTIFY changed)
    Q_PROPERTY(bool showsInvalid READ showsInvalid NOTIFY changed)
    Q_PROPERTY(bool hasPosition READ hasPosition NOTIFY changed)
    Q_PROPERTY(QString positionText READ positionText NOTIFY changed)
    Q_PROPERTY(bool canEnterPosition READ canEnterPosition NOTIFY changed)
    Q_PROPERTY(bool sendEnabled READ sendEnabled NOTIFY changed)
    Q_PROPERTY(bool countingDown READ countingDown NOTIFY changed)
    Q_PROPERTY(QString sendLabel READ sendLabel NOTIFY changed)
    Q_PROPERTY(QString learnMoreText READ learnMoreText NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    static constexpr std::chrono::seconds kCountdown{5};
    static constexpr int kMaxTextLength = 500;

    LocationMessageController(LocationMessageInputs inputs, TimerFactory& timers, AppLocalizations texts,
                              QObject* parent = nullptr);
    ~LocationMessageController() override;

    bool sosMode() const { return m_inputs.publicSos || m_inputs.privateSos; }
    bool publicSos() const { return m_inputs.publicSos; }
    bool canChooseRecipients() const { return static_cast<bool>(m_inputs.chooseRecipients); }
    QString recipients() const { return m_inputs.recipients; }
    QString text() const { return m_text; }
    bool manualEntry() const { return m_manual; }
    QString latitude() const { return m_latitude; }
    QString longitude() const { return m_longitude; }
    bool showsInvalid() const;
    bool hasPosition() const { return position().has_value(); }
    // The typed position's coordinates, for its card.
    QString positionText() const;
    bool canEnterPosition() const { return allowed(); }
    bool sendEnabled() const;
    bool countingDown() const { return m_remaining.has_value(); }
    std::optional<int> remaining() const { return m_remaining; }
    QString sendLabel() const;
    QString learnMoreText() const;
    QVariantMap texts() const;

    // The position of the fields while manual entry is on.
    std::optional<SharedLocation> position() const;
    // Set once the dialog finished: a draft, or none when cancelled.
    const std::optional<std::optional<MeetingPointDraft>>& result() const { return m_result; }

    // The caller's audience changed: the new recipients line and flags.
    void setAudience(QString recipients, bool publicSos, bool privateSos);

    // Shown for the first time: the automatic countdown starts.
    Q_INVOKABLE void shown();
    Q_INVOKABLE void setText(const QString& text);
    // A tap in the message field.
    Q_INVOKABLE void touchText();
    Q_INVOKABLE void enterCoordinates();
    Q_INVOKABLE void setLatitude(const QString& text);
    Q_INVOKABLE void setLongitude(const QString& text);
    Q_INVOKABLE void removePosition();
    Q_INVOKABLE void expandLearnMore();
    Q_INVOKABLE void beginCountdown();
    Q_INVOKABLE void chooseRecipients();
    Q_INVOKABLE void send();
    Q_INVOKABLE void cancel();
    // The application left the foreground, or another screen covered this
    // one: a running countdown ends.
    Q_INVOKABLE void interrupted();
    Q_INVOKABLE void refresh() { Q_EMIT changed(); }

    void pauseCountdown();
    void stop();

Q_SIGNALS:
    void changed();
    // The dialog closes; result() holds what it closed with.
    void finished();

private:
    bool allowed() const { return !m_inputs.canSend || m_inputs.canSend(); }
    void tick();
    void finish(std::optional<MeetingPointDraft> draft);

    LocationMessageInputs m_inputs;
    TimerFactory& m_timers;
    AppLocalizations m_texts;
    QString m_text;
    bool m_manual = false;
    QString m_latitude;
    QString m_longitude;
    std::optional<int> m_remaining;
    std::chrono::milliseconds m_startedAt{0};
    std::unique_ptr<Timer> m_timer;
    bool m_started = false;
    std::optional<std::optional<MeetingPointDraft>> m_result;
};

}  // namespace ulvox
