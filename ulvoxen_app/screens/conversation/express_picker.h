// ExpressPickerController: the quick-message picker's state. The user picks
// one of the twelve phrases; the picker then holds the choice for a 4-second
// undo window on the injected timers and returns it by itself, unless the
// user cancels, sends at once, or uses accessible navigation (then only an
// explicit send returns it). A choice is sent alone only when its pending
// view fits the dialog, only while the picker's route is current, and
// leaving the resumed state drops it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QCoroFwd>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

#include "ulvox_protocol/groups/express_message.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

class AppLifecycleBinding;
class AppUi;
class Timer;
class TimerFactory;

inline constexpr std::chrono::milliseconds kExpressUndoWindow{4000};
inline constexpr const char* kExpressPickerUrl = "qrc:/qt-project.org/imports/Ulvoxen/Conversation/ExpressPicker.qml";

struct ExpressPickerInputs {
    // Who receives the phrase; none hides the line.
    std::optional<QString> recipient;
    TimerFactory* timers = nullptr;
    // True while the screen is read and driven with accessible navigation.
    std::function<bool()> accessibleNavigation;
    // The picker's route is the navigator's current one.
    std::function<bool()> routeCurrent;
    AppLifecycleBinding* lifecycle = nullptr;
};

class ExpressPickerController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by showExpressPicker")
    Q_PROPERTY(QVariantList phrases READ phrases CONSTANT)
    Q_PROPERTY(bool pending READ pending NOTIFY changed)
    Q_PROPERTY(QString pendingText READ pendingText NOTIFY changed)
    Q_PROPERTY(QString status READ status NOTIFY changed)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
public:
    ExpressPickerController(ExpressPickerInputs inputs, AppLocalizations texts, QObject* parent = nullptr);
    ~ExpressPickerController() override;

    // [{code, text, key}] in the phrases' order.
    QVariantList phrases() const;
    bool pending() const { return m_pending.has_value(); }
    const std::optional<ExpressMessage>& pendingChoice() const { return m_pending; }
    bool automatic() const { return m_automatic; }
    QString pendingText() const;
    QString status() const;
    QVariantMap texts() const;
    bool undoRunning() const;

    Q_INVOKABLE void choose(int code);
    // After the pending view's first frame: whether it fits the dialog.
    Q_INVOKABLE void laidOut(bool fits);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void send();

Q_SIGNALS:
    void changed();
    // The dialog closes with the phrase's code as its result.
    void finished(int code);

private:
    void sendAutomatically();
    bool accessible() const { return m_inputs.accessibleNavigation && m_inputs.accessibleNavigation(); }

    ExpressPickerInputs m_inputs;
    AppLocalizations m_texts;
    std::optional<ExpressMessage> m_pending;
    bool m_automatic = false;
    std::uint64_t m_generation = 0;
    std::unique_ptr<Timer> m_undo;
    QMetaObject::Connection m_lifecycleConnection;
};

// Shows the picker as a dialog; the chosen phrase, or none when it was
// closed without one. Ends with OperationCancelled when the navigator goes
// from under the dialog.
QCoro::Task<std::optional<ExpressMessage>> showExpressPicker(AppUi& ui, AppLocalizations texts, TimerFactory& timers,
                                                             std::optional<QString> recipient);

}  // namespace ulvox
