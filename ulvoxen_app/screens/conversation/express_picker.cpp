/*
 * Holds one chosen phrase between the tap and its return, and runs the dialog around it. A choice
 * becomes pending first; only the view's layout report starts the undo timer, whose end leads
 * through the automatic checks to the same send as the button. Cancelling, also by a lifecycle
 * change, drops the choice and makes its timer's signal stale. The coroutine at the end supplies
 * the inputs, pushes the dialog and turns the code it closes with back into a phrase.
 */
#include "ulvoxen_app/screens/conversation/express_picker.h"

#include <memory>

#include <utility>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/screens/kit/accessible_navigation.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/utils/express_labels.h"

namespace ulvox {
namespace {

// The order shown in the picker. Rows carry the code from expressMessageCode and not their
// position, so moving an entry changes only where it appears.
constexpr ExpressMessage kPhrases[] = {
    ExpressMessage::safe,   ExpressMessage::help, ExpressMessage::water,   ExpressMessage::medical,
    ExpressMessage::where,  ExpressMessage::stay, ExpressMessage::coming,  ExpressMessage::exit,
    ExpressMessage::meeting, ExpressMessage::battery, ExpressMessage::yes, ExpressMessage::no,
};

}  // namespace

ExpressPickerController::ExpressPickerController(ExpressPickerInputs inputs, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_texts(std::move(texts)) {
    if (m_inputs.lifecycle) {
        m_lifecycleConnection = connect(m_inputs.lifecycle, &AppLifecycleBinding::stateChanged, this,
                                        [this](AppLifecycleState state) {
                                            // Every state but resumed cancels, so a phrase can't
                                            // go out by itself while the user is away from the
                                            // picker.
                                            if (state != AppLifecycleState::resumed) cancel();
                                        });
    }
}

// Disconnected here because the base QObject would do so only after this class's members are gone,
// and cancel() uses them.
ExpressPickerController::~ExpressPickerController() { disconnect(m_lifecycleConnection); }

QVariantList ExpressPickerController::phrases() const {
    QVariantList rows;
    for (const ExpressMessage phrase : kPhrases) {
        const auto code = expressMessageCode(phrase);
        rows.push_back(QVariantMap{{QStringLiteral("code"), static_cast<int>(code)},
                                   {QStringLiteral("text"), LocalizedExpressMessage::text(phrase, m_texts)},
                                   {QStringLiteral("key"), QStringLiteral("express-") + QString::number(code)}});
    }
    return rows;
}

QString ExpressPickerController::pendingText() const {
    return m_pending ? LocalizedExpressMessage::text(*m_pending, m_texts) : QString();
}

QString ExpressPickerController::status() const {
    if (!m_pending) return {};
    // The promise to send soon is made only while the choice is automatic and accessible
    // navigation is off at this moment.
    return !m_automatic || accessible() ? m_texts.expressPending() : m_texts.expressSendingSoon();
}

QVariantMap ExpressPickerController::texts() const {
    QVariantMap texts{{QStringLiteral("title"), m_texts.expressTitle()},
                      {QStringLiteral("hint"), m_texts.expressHint()},
                      {QStringLiteral("close"), m_texts.close()},
                      {QStringLiteral("cancel"), m_texts.cancel()},
                      {QStringLiteral("send"), m_texts.expressSend()},
                      {QStringLiteral("recipients"), QString()}};
    if (m_inputs.recipient) {
        // The key is present in either case; without a recipient its text stays empty.
        texts[QStringLiteral("recipients")] =
            m_texts.locationRecipients(QString::fromStdString(isolatedNickname(m_inputs.recipient->toStdString())));
    }
    return texts;
}

bool ExpressPickerController::undoRunning() const { return m_undo && m_undo->isActive(); }

void ExpressPickerController::choose(int code) {
    // A second tap doesn't replace the pending phrase; it has to be cancelled first.
    if (m_pending) return;
    const auto phrase = expressMessageFromCode(static_cast<std::int64_t>(code));
    if (!phrase) return;
    // A new generation marks this choice apart from earlier ones. No timer starts yet, because the
    // undo time should run only once the pending view is laid out.
    ++m_generation;
    m_pending = *phrase;
    m_automatic = !accessible();
    Q_EMIT changed();
}

void ExpressPickerController::laidOut(bool fits) {
    if (!m_pending || !m_automatic) return;
    if (!fits || !m_inputs.timers) {
        // Without room for the view, or without timers, the choice stays pending but now waits for
        // an explicit send or a cancel.
        m_automatic = false;
        Q_EMIT changed();
        return;
    }
    m_undo = m_inputs.timers->createSingleShot(kExpressUndoWindow);
    // The generation is captured by value. If the timer was started in generation 1 and cancel()
    // moved on to 2, a late signal finds 1 and 2 unequal and sends nothing.
    const std::uint64_t generation = m_generation;
    connect(m_undo.get(), &Timer::fired, this, [this, generation] {
        if (generation == m_generation) sendAutomatically();
    });
    m_undo->start();
}

void ExpressPickerController::sendAutomatically() {
    // Asked again because accessible navigation may have begun during the undo time. The choice is
    // kept, not dropped, and waits for the user.
    if (accessible()) return;
    // Without a routeCurrent function the route counts as current.
    if (m_inputs.routeCurrent && !m_inputs.routeCurrent()) {
        cancel();
        return;
    }
    send();
}

void ExpressPickerController::cancel() {
    // Raised before the early return, so even a cancel with nothing pending makes older timer
    // signals stale.
    ++m_generation;
    if (m_undo) m_undo->stop();
    if (!m_pending && !m_automatic) return;
    m_pending.reset();
    m_automatic = false;
    Q_EMIT changed();
}

void ExpressPickerController::send() {
    if (!m_pending) return;
    // Stopped before the signal, so a send by hand is not followed by the timer's own.
    if (m_undo) m_undo->stop();
    const int code = static_cast<int>(expressMessageCode(*m_pending));
    Q_EMIT finished(code);
}

QCoro::Task<std::optional<ExpressMessage>> showExpressPicker(AppUi& ui, AppLocalizations texts, TimerFactory& timers,
                                                             std::optional<QString> recipient) {
    ExpressPickerInputs inputs;
    inputs.recipient = std::move(recipient);
    // Only the address is kept, so the factory must outlive the dialog.
    inputs.timers = &timers;
    // Asked when a phrase is chosen and when its undo runs out: a screen
    // reader that started in between keeps the choice until it is sent.
    inputs.accessibleNavigation = [] { return desktopAccessibleNavigation().active(); };
    inputs.lifecycle = &ui.lifecycle();
    // Shared with the lambda, so the controller can still read the flag if it outlives this
    // coroutine's frame.
    auto shown = std::make_shared<bool>(true);
    inputs.routeCurrent = [shown] { return *shown; };
    auto controller = std::make_unique<ExpressPickerController>(std::move(inputs), std::move(texts));
    std::optional<ExpressMessage> chosen;
    if (!ui.root()) co_return chosen;
    Navigator& navigator = screensRootOf(ui).navigator();
    // QML receives a plain pointer, so the controller has to stay alive as long as the dialog uses
    // it.
    const auto pushed = navigator.push(RouteKind::dialog, QUrl(QString::fromLatin1(kExpressPickerUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return chosen;
    // Ends at once when the navigator goes from under the dialog; the
    // controller goes with the dialog.
    auto closing = navigator.routeClosed(*pushed, controller);
    const QVariant result = co_await closing;
    *shown = false;
    // Closing without a code leaves a result that is not valid, and the function then returns
    // none.
    if (result.canConvert<int>() && result.isValid()) chosen = expressMessageFromCode(static_cast<std::int64_t>(result.toInt()));
    co_return chosen;
}

}  // namespace ulvox
