/*
 * Runs a contact's moments page from opening to end: it builds a reading, a port over it and a
 * controller, pushes the page route and waits until that route closes, then disposes the page
 * state and closes the port. The port turns the reader's views into page entries and, for hide,
 * block and withdraw, turns an entry back into its view. Change signals of the runtime and the
 * reading reach the page state through the controller. The undo offer runs apart from the page, on
 * the root messenger and navigator, and can outlast it.
 */
#include "ulvoxen_app/screens/social/contact_moments_binding.h"

#include <optional>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/async_errors.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/contact_moments_controller.h"
#include "ulvoxen_app/screens/social/moment_people.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/contact_moment_reading.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"

namespace ulvox {

namespace {

// Holds the reader's view itself, so own(), text() and current() answer from the view as it is at
// the time of the call.
class ReadingEntry final : public ContactMomentEntry {
public:
    ReadingEntry(std::shared_ptr<ContactMomentView> view, std::shared_ptr<LoginController> login)
        : m_view(std::move(view)), m_login(std::move(login)) {}

    QString id() override { return QString::fromStdString(m_view->moment().id); }
    QString author() override {
        if (!m_view->outgoing()) return QString::fromStdString(m_view->name());
        // The username is read at each call, so a rename shows at the next build; without a login
        // controller the author is empty.
        return m_login ? m_login->username.value() : QString();
    }
    QString text() override { return QString::fromStdString(m_view->moment().content.text.value_or(std::string())); }
    bool own() override { return m_view->outgoing(); }
    bool current() override { return m_view->current(); }
    const std::shared_ptr<ContactMomentView>& view() const { return m_view; }

private:
    std::shared_ptr<ContactMomentView> m_view;
    std::shared_ptr<LoginController> m_login;
};

// Null for a null entry or one of another class. hide, block and withdraw then end with an empty
// or false result and the reading is not called.
std::shared_ptr<ContactMomentView> viewOf(const std::shared_ptr<ContactMomentEntry>& entry) {
    const auto ours = std::dynamic_pointer_cast<ReadingEntry>(entry);
    return ours ? ours->view() : nullptr;
}

class ReadingPort final : public ContactMomentsPort {
public:
    ReadingPort(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime,
                std::shared_ptr<ContactMomentReading> reading)
        : m_services(&services), m_ui(&ui), m_runtime(std::move(runtime)), m_reading(std::move(reading)) {
        // Asked with contains first, so the page also opens in a graph without a login controller;
        // m_login then stays null.
        if (services.contains<LoginController>()) m_login = services.read<LoginController>();
        // Taken once and kept: showSaved and offerUndo use the wording that held when the page was
        // opened.
        const AppLocalizations texts = graphTexts(services);
        m_saved = texts.notificationActionSaved();
        m_showAgain = texts.communityShowAgain();
        m_failed = texts.error_generic();
    }

    // The runtime must be current and also be the very object the services hold now. Once another
    // runtime is registered in its place, this port answers false, even if its own runtime still
    // calls itself current.
    bool account() override {
        return m_runtime->current() && m_services->contains<ContactMomentRuntime>() &&
               m_services->read<ContactMomentRuntime>() == m_runtime;
    }
    bool foreground() override { return appHasForegroundFocus({}, true); }
    bool runtimeBusy() override { return m_runtime->busy(); }
    std::optional<MomentPendingKind> pending() override { return m_runtime->pending(); }
    QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) override {
        // The coroutine frame keeps its own reference, so the runtime stays alive across the
        // suspension even if the port goes meanwhile. hide, block and withdraw hold the reading in
        // the same way.
        const auto runtime = m_runtime;
        co_return co_await runtime->reconcileWithdrawal(std::move(action));
    }

    bool readerCurrent() override { return m_reading->current(); }
    bool readerLoading() override { return m_reading->loading(); }
    bool readerFailed() override { return m_reading->error() != nullptr; }
    // Rebuilds the list in the reader's order, matching views by pointer. If the last build held
    // views A and B and the reader now has B and C, B gets its earlier entry, C a new one, and A's
    // entry is dropped.
    std::vector<std::shared_ptr<ContactMomentEntry>> items() override {
        // The same view keeps its entry, so that a menu opened on one build
        // still names it at the next.
        std::vector<std::shared_ptr<ReadingEntry>> kept;
        std::vector<std::shared_ptr<ContactMomentEntry>> out;
        for (const auto& view : m_reading->items()) {
            std::shared_ptr<ReadingEntry> entry;
            for (const auto& earlier : m_entries) {
                if (earlier->view() == view) entry = earlier;
            }
            if (!entry) entry = std::make_shared<ReadingEntry>(view, m_login);
            kept.push_back(entry);
            out.push_back(entry);
        }
        // Replaced, not added to, so the list stays as long as the reader's current items. A view
        // that leaves and comes back later gets a new entry.
        m_entries = std::move(kept);
        return out;
    }
    bool hasNext() override { return m_reading->hasNext(); }
    bool hasPrevious() override { return m_reading->hasPrevious(); }
    void refresh() override {
        // The task captures the reading and not the port. It belongs to m_tasks, which close()
        // ends before it closes the reading; the two page turns below work alike.
        m_tasks.start([reading = m_reading] { return reading->refresh(); }, "contact moments refresh");
    }
    void nextPage() override {
        m_tasks.start([reading = m_reading] { return reading->nextPage(); }, "contact moments next page");
    }
    void previousPage() override {
        m_tasks.start([reading = m_reading] { return reading->previousPage(); }, "contact moments previous page");
    }
    QCoro::Task<std::shared_ptr<MomentHideUndo>> hide(std::shared_ptr<ContactMomentEntry> entry,
                                                      std::shared_ptr<SocialProfileAction> action,
                                                      bool report) override {
        const auto reading = m_reading;
        const auto view = viewOf(entry);
        if (!view) co_return std::shared_ptr<MomentHideUndo>();
        co_return co_await reading->hide(view, std::move(action), report);
    }
    QCoro::Task<bool> block(std::shared_ptr<ContactMomentEntry> entry,
                            std::shared_ptr<SocialProfileAction> action) override {
        const auto reading = m_reading;
        const auto view = viewOf(entry);
        if (!view) co_return false;
        co_return co_await reading->block(view, std::move(action));
    }
    QCoro::Task<bool> withdraw(std::shared_ptr<ContactMomentEntry> entry,
                               std::shared_ptr<SocialProfileAction> action) override {
        const auto reading = m_reading;
        const auto view = viewOf(entry);
        if (!view) co_return false;
        co_return co_await reading->withdraw(view, std::move(action));
    }

    bool messageAreaMounted() override { return m_ui && m_ui->root() && screensRootOf(*m_ui).messenger().isMounted(); }
    void showSaved() override {
        if (!m_ui || !m_ui->root()) return;
        screensRootOf(*m_ui).messenger().show(QString(), m_saved, QVariant(), QVariant());
    }
    void offerUndo(std::shared_ptr<MomentHideUndo> undo, const QString& message) override {
        if (!m_ui || !m_ui->root()) {
            // With no screen to show the offer on, nobody could take the undo up, so it is closed
            // here.
            undo->close();
            return;
        }
        ScreensRoot& root = screensRootOf(*m_ui);
        // The check captures the runtime, not the port, so the offer goes on working after the
        // page has closed for as long as the runtime is current.
        offerMomentShowAgain(
            &root.messenger(), &root.navigator(), [runtime = m_runtime] { return runtime->current(); }, std::move(undo),
            message, m_showAgain, m_failed);
    }

    // The order matters: the page's tasks call into the reading, so they are closed before it. The
    // steps use members of the port, so the caller must hold the port until this ends, as
    // showContactMoments does.
    QCoro::Task<void> close() {
        m_entries.clear();
        co_await m_tasks.close();
        const auto reading = m_reading;
        co_await reading->onClose();
    }

private:
    // Not owned: the services must outlive the port, since account() reads them at each call.
    AppServices* m_services;
    QPointer<AppUi> m_ui;
    std::shared_ptr<ContactMomentRuntime> m_runtime;
    std::shared_ptr<ContactMomentReading> m_reading;
    std::shared_ptr<LoginController> m_login;
    std::vector<std::shared_ptr<ReadingEntry>> m_entries;
    QString m_saved;
    QString m_showAgain;
    QString m_failed;
    TaskOwner m_tasks;
};

}  // namespace

void offerMomentShowAgain(UiMessenger* messenger, Navigator* navigator, std::function<bool()> runtimeCurrent,
                          std::shared_ptr<MomentHideUndo> undo, const QString& message, const QString& showAgain,
                          const QString& failed) {
    // The press may come long after this call, and the restore later still. Both pointers are
    // therefore guarded and tested again at each step.
    const QPointer<UiMessenger> guardedMessenger(messenger);
    const QPointer<Navigator> guardedNavigator(navigator);
    // An empty function or a check that throws counts as not current, so the offer ends with a
    // closed undo and no exception leaves it.
    const auto current = [runtimeCurrent] {
        try {
            return runtimeCurrent && runtimeCurrent();
        } catch (...) {
            return false;
        }
    };
    // Tested before the other conditions, because their branch calls close() on the undo.
    if (!undo) return;
    if (!guardedMessenger || !guardedNavigator || !guardedMessenger->isMounted() || !current()) {
        undo->close();
        return;
    }
    // Captured by value, as this function has returned by the time the callback runs; that copies
    // the texts behind the reference parameters too.
    guardedMessenger->showWithAction(message, showAgain, [=](bool byAction) {
        if (!byAction || !guardedNavigator) {
            undo->close();
            return;
        }
        guardedNavigator->startScreen(
            [=]() -> QCoro::Task<void> {
                // Each attempt gets an action of its own. Its condition asks the runtime and the
                // foreground afresh whenever it is evaluated.
                auto action = std::make_shared<SocialProfileAction>(
                    [current] { return current() && appHasForegroundFocus({}, true); });
                bool again = false;
                try {
                    auto calling = undo->call(action);
                    co_await calling;
                } catch (...) {
                    // The store failed: the moment stays hidden, and the same
                    // undo is offered again.
                    again = true;
                }
                // Reached after success and failure alike, and before any new offer, so a finished
                // attempt's action does not stay live beside the next one.
                action->retire();
                // Asked again because messenger and runtime may have changed during the await. The
                // new offer has `failed` as its message as well as its failure text, so a second
                // failure shows the same words again and the number of attempts has no limit.
                if (again && guardedMessenger && guardedMessenger->isMounted() && current()) {
                    offerMomentShowAgain(guardedMessenger, guardedNavigator, runtimeCurrent, undo, failed, showAgain,
                                         failed);
                } else {
                    undo->close();
                }
            },
            "moment show again");
    });
}

QCoro::Task<void> showContactMoments(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime,
                                     QString peerId, QString name) {
    // Compared by identity. As this is a coroutine, the error reaches the caller when the task is
    // awaited.
    if (!runtime || !services.contains<ContactMomentRuntime>() || services.read<ContactMomentRuntime>() != runtime) {
        throw ArgumentError(MomentPeoplePort::kForeignRuntime);
    }
    // A graph without a contact directory also ends here quietly, with no page and no error.
    if (!ui.root() || !services.contains<MomentContactDirectory>()) co_return;
    auto reading = ContactMomentReading::create(runtime, services.read<MomentContactDirectory>(), peerId.toStdString());
    auto port = std::make_shared<ReadingPort>(services, ui, runtime, reading);
    auto controller = std::make_unique<ContactMomentsController>(port, graphTexts(services), std::move(name));
    ContactMomentsController* raw = controller.get();
    // Held apart from the controller, so that the state can still be disposed at the end if the
    // controller has gone with the route.
    const auto state = raw->state().shared_from_this();
    // The controller is the context object of both connections: Qt drops them when it is
    // destroyed, so the captured pointer is not used after that.
    QObject::connect(runtime.get(), &AppLifecycle::changed, raw, [raw] { raw->state().dependenciesChanged(); });
    QObject::connect(reading.get(), &AppLifecycle::changed, raw, [raw] { raw->state().readerChanged(); });
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kContactMomentsPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // The push was refused: state and port are ended in the same order as after a normal close,
    // and the unique_ptr destroys the controller.
    if (!pushed) {
        co_await state->dispose();
        co_await port->close();
        co_return;
    }
    *route = pushed->id;
    // The signal names a route, which need not be this one, hence the id test. The covered flag is
    // ignored and the navigator is asked whether the route is current.
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw, guarded, id = pushed->id](quint64 id2, bool) {
        if (id2 == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
    });
    QObject::connect(raw, &ContactMomentsController::closeRequested, &navigator, [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    });
    // C++ does not allow co_await inside a catch handler, so the cancellation is noted here, the
    // cleanup runs after the block, and the cancellation is thrown again last.
    bool cancelled = false;
    try {
        auto closing = navigator.routeClosed(*pushed, controller);
        co_await closing;
    } catch (const OperationCancelled&) {
        cancelled = true;
    }
    // The reading stops with the page, whichever way its route went.
    co_await state->dispose();
    // The state works through this port, so it is disposed first.
    co_await port->close();
    if (cancelled) throw OperationCancelled();
}

}  // namespace ulvox
