/*
 * Opens the people page over the graph's moment runtime and keeps its parts wired while the route
 * is up. The port answers the page state from the runtime and from an audience selection that it
 * owns and replaces. showMoments() checks the runtime, builds port and controller, connects the
 * sources of change, pushes the route and then waits for it to close. Changes of the runtime or
 * the selection only redraw the page, while changes of the sociable runtime or its mode may also
 * renew the selection.
 */
#include "ulvoxen_app/screens/social/moment_people_binding.h"

#include <optional>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/contact_moments_binding.h"
#include "ulvoxen_app/screens/social/moment_composer_binding.h"
#include "ulvoxen_app/screens/social/moment_people_controller.h"
#include "ulvoxen_app/social/moments/contact_moment_ports.h"
#include "ulvoxen_app/social/moments/contact_moment_runtime.h"
#include "ulvoxen_app/social/moments/moment_audience_selection.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"

namespace ulvox {

namespace {

// The services are held as a bare pointer and must outlive the port. The UI is held as a QPointer,
// which turns null when it is destroyed, so methods that need the screens check it first.
class RuntimePeoplePort final : public MomentPeoplePort {
public:
    RuntimePeoplePort(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime)
        : m_services(&services), m_ui(&ui), m_runtime(std::move(runtime)) {}
    ~RuntimePeoplePort() override { closeContacts(); }

    // The selection's changes go to `changed`, for this and every later one.
    void listen(std::function<void()> changed) {
        // Stored before the first selection is made, because renewContacts() connects only a
        // callback it already has.
        m_contactsChanged = std::move(changed);
        renewContacts();
    }
    void closeContacts() {
        // Disconnected before the close, so that nothing signalled while closing reaches the
        // callback. This matters when the route is not pushed: the controller is then destroyed
        // before the port, and the callback holds that controller as a bare pointer.
        QObject::disconnect(m_watch);
        // The member is emptied before the close starts, so a second call finds nothing to close.
        if (auto selection = std::exchange(m_selection, nullptr)) {
            // The selection's close does not wait: it ends as it is called.
            auto closing = selection->onClose();
            (void)closing;
        }
    }

    bool account() override {
        // Being current is not enough: the graph may have registered another runtime since this
        // page was opened.
        return m_runtime->current() && m_services->contains<ContactMomentRuntime>() &&
               m_services->read<ContactMomentRuntime>() == m_runtime;
    }
    bool foreground() override { return appHasForegroundFocus({}, true); }
    bool band() override { return m_runtime->sociable() && m_runtime->sociable()->band().has_value(); }
    bool runtimeBusy() override { return m_runtime->busy(); }
    std::optional<MomentPendingKind> pending() override { return m_runtime->pending(); }
    QCoro::Task<void> ready() override {
        // The local copy keeps the runtime alive through the wait, even if the port goes
        // meanwhile.
        const auto runtime = m_runtime;
        co_await runtime->ready();
    }
    bool contactsCurrent() override { return m_selection && m_selection->current(); }
    std::vector<std::shared_ptr<MomentAudienceChoice>> candidates() override {
        if (!m_selection) return {};
        return m_selection->candidates();
    }
    void renewContacts() override {
        closeContacts();
        // Without a directory or a sociable runtime no selection is made; contactsCurrent() is
        // then false and candidates() is empty.
        if (!m_services->contains<MomentContactDirectory>() || !m_runtime->sociable()) return;
        m_selection = std::make_shared<MomentAudienceSelection>(m_runtime->sociable(),
                                                                m_services->read<MomentContactDirectory>());
        // The selection is its own context object, so the connection ends with it at the latest.
        if (m_contactsChanged)
            m_watch = QObject::connect(m_selection.get(), &AppLifecycle::changed, m_selection.get(), m_contactsChanged);
    }
    QCoro::Task<bool> compose() override {
        const QPointer<AppUi> ui = m_ui;
        if (!ui) co_return false;
        co_return co_await showMomentComposer(*m_services, *ui);
    }
    QCoro::Task<bool> reconcileWithdrawal(std::shared_ptr<SocialProfileAction> action) override {
        const auto runtime = m_runtime;
        co_return co_await runtime->reconcileWithdrawal(std::move(action));
    }
    void openContact(const QString& peerId, const QString& name) override {
        if (!m_ui || !m_ui->root()) return;
        // The navigator's own: the contact page outlives the tap that opened it.
        AppServices* services = m_services;
        const QPointer<AppUi> ui = m_ui;
        // The lambda captures what it needs and not the port, which may be gone while the contact
        // page is still open.
        screensRootOf(*m_ui).navigator().startScreen(
            [services, ui, runtime = m_runtime, peerId, name]() -> QCoro::Task<void> {
                if (!ui) co_return;
                co_await showContactMoments(*services, *ui, runtime, peerId, name);
            },
            "contact moments");
    }
    bool messageAreaMounted() override { return m_ui && m_ui->root() && screensRootOf(*m_ui).messenger().isMounted(); }
    void showSaved() override {
        if (!m_ui || !m_ui->root()) return;
        screensRootOf(*m_ui).messenger().show(QString(), graphTexts(*m_services).notificationActionSaved(), QVariant(),
                                              QVariant());
    }

private:
    AppServices* m_services;
    QPointer<AppUi> m_ui;
    std::shared_ptr<ContactMomentRuntime> m_runtime;
    std::shared_ptr<MomentAudienceSelection> m_selection;
    std::function<void()> m_contactsChanged;
    QMetaObject::Connection m_watch;
};

}  // namespace

QCoro::Task<void> showMoments(AppServices& services, AppUi& ui, std::shared_ptr<ContactMomentRuntime> runtime) {
    // A null or foreign runtime is refused before anything is built. As this is a coroutine, the
    // error reaches the caller when the task is awaited.
    if (!runtime || !services.contains<ContactMomentRuntime>() || services.read<ContactMomentRuntime>() != runtime) {
        throw ArgumentError(MomentPeoplePort::kForeignRuntime);
    }
    if (!ui.root()) co_return;
    auto port = std::make_shared<RuntimePeoplePort>(services, ui, runtime);
    auto controller = std::make_unique<MomentPeopleController>(port, graphTexts(services));
    // The lambdas below take the bare pointer; those connected with it as context end when the
    // controller is destroyed.
    MomentPeopleController* raw = controller.get();
    try {
        port->listen([raw] { raw->state().dependenciesChanged(); });
    } catch (const std::exception&) {
        // No selection for a policy that does not hold: the page lists no one.
    }
    const auto changed = [raw] { raw->state().dependenciesChanged(); };
    const auto policy = [raw] { raw->state().policyChanged(); };
    QObject::connect(runtime.get(), &AppLifecycle::changed, raw, changed);
    if (const auto& sociable = runtime->sociable()) {
        QObject::connect(sociable.get(), &AppLifecycle::changed, raw, policy);
        // The mode present at opening is the one listened to, for as long as the page lives.
        if (const auto& mode = sociable->mode()) QObject::connect(mode.get(), &AppLifecycle::changed, raw, policy);
    }
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kMomentPeoplePageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // Not pushed: the locals are destroyed in reverse order, the controller first and then the
    // port, which closes its selection.
    if (!pushed) co_return;
    *route = pushed->id;
    // The signal reports any route, so others are filtered out by id. Whether this page is in
    // front is then asked of the navigator and not taken from the flag.
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw, guarded, id = pushed->id](quint64 id2, bool) {
        if (id2 == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
    });
    // Closing goes through the navigator, so a page that closes itself ends the wait below as any
    // other pop does.
    QObject::connect(raw, &MomentPeopleController::closeRequested, &navigator, [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    });
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
    // The page state shares the port, and a running task may keep both alive longer, so the
    // selection is closed here and not left to the port's destructor.
    port->closeContacts();
}

}  // namespace ulvox
