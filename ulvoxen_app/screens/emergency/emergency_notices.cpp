/*
 * Tells the emergency tab which of its two notices to show and carries out their buttons. A source
 * reads the facts from the services and watches them; the controller copies the facts on each
 * refresh and announces them to QML with one signal. Button presses refresh first and act on the
 * fresh facts. Storing the normal mode choice is asynchronous, and awaitChoice finishes it, even
 * if the controller has gone by then.
 */
#include "ulvoxen_app/screens/emergency/emergency_notices.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>

#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/screens/safety/sos_pending_controller.h"

namespace ulvox {

namespace {

class GraphNoticeSource final : public EmergencyNoticeSource {
public:
    // Each service is optional: one missing from the registry leaves its pointer null, and its
    // facts then keep their defaults, so its notice is not shown.
    explicit GraphNoticeSource(AppServices& services) : m_services(services), m_texts(graphTexts(services)) {
        if (services.contains<sos::SosSenderService>()) m_sos = services.read<sos::SosSenderService>();
        if (services.contains<ContactAccessService>()) m_access = services.read<ContactAccessService>();
        if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    }

    EmergencyNoticeFacts facts() const override {
        EmergencyNoticeFacts facts;
        if (m_sos) {
            facts.sosFeedback = m_sos->feedback().has_value();
            facts.sosPending = m_sos->pending().size();
            facts.sosRetryNeeded = m_sos->retryNeeded();
            facts.sosUnreadable = m_sos->unreadableCount();
        }
        if (m_access) facts.needsNormalChoice = m_access->needsNormalChoice();
        return facts;
    }
    std::vector<QPropertyNotifier> watch(std::function<void()> changed,
                                         std::vector<QMetaObject::Connection>& connections) override {
        std::vector<QPropertyNotifier> notifiers;
        // This connection has no context object, so it does not end with the controller. It is
        // handed back through connections for the controller to disconnect.
        if (m_sos) connections.push_back(QObject::connect(m_sos.get(), &AppLifecycle::changed, changed));
        if (m_access) {
            notifiers.push_back(m_access->restricted.addNotifier(changed));
            notifiers.push_back(m_access->protectedModeSeen.addNotifier(changed));
            notifiers.push_back(m_access->normalChoiceMade.addNotifier(changed));
            notifiers.push_back(m_access->loaded.addNotifier(changed));
            // The gate is looked up once, when the watch is set up; without one the four notifiers
            // above are all there is for contact access.
            if (const auto& gate = m_access->ageGate()) {
                notifiers.push_back(gate->age.addNotifier(changed));
                notifiers.push_back(gate->access.addNotifier(changed));
            }
        }
        return notifiers;
    }
    void openPending() override {
        AppServices* services = &m_services;
        m_tasks.start([services]() { return showSosPending(*services); }, "Pending SOS");
    }
    // Discovering people lifts the restriction, while keeping goes through keepChosenContacts.
    // Without the access service the result is already complete, so the caller still runs to its
    // end and clears its busy state.
    SharedResult<void> chooseNormal(bool discover) override {
        if (!m_access) return SharedResult<void>::completed();
        return discover ? m_access->setRestricted(false) : m_access->keepChosenContacts();
    }
    void choiceFailed() override {
        if (m_ui) m_ui->message(m_texts.settings().toStdString(), m_texts.storageUnavailableBody().toStdString());
    }

private:
    AppServices& m_services;
    AppLocalizations m_texts;
    std::shared_ptr<sos::SosSenderService> m_sos;
    std::shared_ptr<ContactAccessService> m_access;
    std::shared_ptr<AppUi> m_ui;
    TaskOwner m_tasks;
};

// Waits for the choice to be stored and then updates the controller. The source is held by shared
// pointer, so it outlives the wait even if the controller is attached to another one meanwhile.
// self and busy are plain pointers into the controller and are valid only while alive has not
// expired.
QCoro::Task<void> awaitChoice(EmergencyNoticesController* self, std::weak_ptr<const int> alive,
                              std::shared_ptr<EmergencyNoticeSource> source, SharedResult<void> storing,
                              bool* busy) {
    bool failed = false;
    try {
        co_await storing;
    } catch (const std::exception& error) {
        qWarning() << "Normal mode choice not stored:" << error.what();
        failed = true;
    }
    // This check has to come before any use of self or busy; the controller may have been
    // destroyed during the wait.
    if (alive.expired()) co_return;
    if (failed) source->choiceFailed();
    *busy = false;
    // Comes after busy is cleared, so the one signal it emits announces both the end of the wait
    // and the new facts.
    self->refresh();
}

}  // namespace

// Any one reason is enough: 0 pending, no retry and 2 unreadable records still show the card. The
// feedback on the last SOS does not count, since it has its own card.
bool sosPendingCardShown(const EmergencyNoticeFacts& facts) {
    return facts.sosPending > 0 || facts.sosRetryNeeded || facts.sosUnreadable > 0;
}

EmergencyNoticesController::EmergencyNoticesController(QObject* parent) : QObject(parent) {}

// Expires the weak pointer awaitChoice holds and removes the watches, whose callbacks call refresh
// on this object.
EmergencyNoticesController::~EmergencyNoticesController() {
    m_alive.reset();
    m_notifiers.clear();
    for (const auto& connection : m_connections) disconnect(connection);
}

void EmergencyNoticesController::componentComplete() {
    // A source attached by hand before QML completes the object is kept.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void EmergencyNoticesController::attach(AppServices& services) {
    attach(std::make_shared<GraphNoticeSource>(services), graphTexts(services));
}

void EmergencyNoticesController::attach(std::shared_ptr<EmergencyNoticeSource> source, AppLocalizations texts) {
    m_attached = true;
    // Attached again (a test's source over the registry's): the old watches go.
    m_notifiers.clear();
    // The list is emptied as it is walked, so watch below fills a fresh one. Watches left from an
    // earlier source would keep calling refresh.
    for (const auto& connection : std::exchange(m_connections, {})) disconnect(connection);
    m_source = std::move(source);
    m_textMap = {
        {QStringLiteral("sosPending"), texts.sosPending()},
        {QStringLiteral("normalTitle"), texts.normalModeTitle()},
        {QStringLiteral("normalBody"), texts.normalModeDescription()},
        {QStringLiteral("keep"), texts.normalModeKeep()},
        {QStringLiteral("enable"), texts.normalModeEnable()},
    };
    m_notifiers = m_source->watch([this] { refresh(); }, m_connections);
    // Comes last, so its signal covers the new texts as well as the first facts.
    refresh();
}

// Emits even when no fact has changed; before a source is attached it does nothing.
void EmergencyNoticesController::refresh() {
    if (!m_source) return;
    m_facts = m_source->facts();
    Q_EMIT changed();
}

void EmergencyNoticesController::openPending() {
    // The card may have been on screen longer than its reason lasted, so the facts are read again
    // and a press on an outdated card opens nothing.
    refresh();
    if (!m_source || !sosPending()) return;
    m_source->openPending();
}

void EmergencyNoticesController::chooseNormal(bool discover) {
    refresh();
    if (m_busy || !m_source || !m_facts.needsNormalChoice) return;
    // Set before the task starts, so a second press already finds it. For example, pressing keep
    // and then enable at once stores just the first choice.
    m_busy = true;
    Q_EMIT changed();
    m_tasks.start(
        [this, discover] { return awaitChoice(this, m_alive, m_source, m_source->chooseNormal(discover), &m_busy); },
        "Normal mode choice");
}

}  // namespace ulvox
