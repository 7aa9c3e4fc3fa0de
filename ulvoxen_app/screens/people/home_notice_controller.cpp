/*
 * Gathers the state of several optional services into plain inputs, lets the slot choose a notice
 * from them and publishes the result to QML through one shared signal. Attaching subscribes to the
 * services, and each reported change runs the same full refresh instead of updating a part. The
 * texts are derived on demand from the current notice, partly from its key. User actions either
 * change the slot at once or start a coroutine in the task owner, which checks a liveness token
 * before it touches members after a wait.
 */
#include "ulvoxen_app/screens/people/home_notice_controller.h"

#include <exception>

#include <QCoroTask>
#include <QDebug>

#include "ulvox_protocol/power_schedule.h"
#include "ulvoxen_app/contact_book/age/age_gate_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/device_state/battery/battery_mode_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/safety/status/safety_status_service.h"
#include "ulvoxen_app/screens/kit/app_graph.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/screens/safety/safety_status_screens.h"
#include "ulvoxen_app/screens/safety/sos_pending_controller.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/ports/people_screens_ports.h"

namespace ulvox {

// The token's value means nothing. Coroutines keep a weak copy, and its expiry tells them that the
// controller is gone.
HomeNoticeController::HomeNoticeController(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

HomeNoticeController::~HomeNoticeController() {
    disconnect(m_safetyChanges);
    disconnect(m_sosChanges);
    // Dropped here, before the members are destroyed, so a coroutine that looks at its weak copy
    // from then on already finds it expired.
    m_alive.reset();
}

void HomeNoticeController::componentComplete() {
    // A controller attached by hand before QML completes it keeps that graph and does not
    // subscribe a second time.
    if (m_attached) return;
    if (AppServices* services = AppGraph::of(this)) attach(*services);
}

void HomeNoticeController::attach(AppServices& services) {
    m_attached = true;
    m_services = &services;
    m_texts = graphTexts(services);
    auto follow = [this] { refresh(); };
    // A service that is not registered leaves its pointer null, and readInputs() then keeps that
    // input's default, which raises no notice.
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<ContactAccessService>()) {
        m_access = services.read<ContactAccessService>();
        // A subscription lasts as long as its notifier object, hence the vector. It is declared
        // after the service pointers, so it is destroyed first, while the observed properties
        // still exist.
        m_notifiers.push_back(m_access->restricted.addNotifier(follow));
        m_notifiers.push_back(m_access->protectedModeSeen.addNotifier(follow));
        m_notifiers.push_back(m_access->normalChoiceMade.addNotifier(follow));
        m_notifiers.push_back(m_access->loaded.addNotifier(follow));
        if (const auto& gate = m_access->ageGate()) {
            m_notifiers.push_back(gate->age.addNotifier(follow));
            m_notifiers.push_back(gate->access.addNotifier(follow));
        }
    }
    if (services.contains<BatteryModeService>()) {
        m_battery = services.read<BatteryModeService>();
        m_notifiers.push_back(m_battery->band().addNotifier(follow));
        m_notifiers.push_back(m_battery->mode().addNotifier(follow));
    }
    if (services.contains<safety::SafetyStatusService>()) {
        m_safety = services.read<safety::SafetyStatusService>();
        m_safetyChanges = connect(m_safety.get(), &AppLifecycle::changed, this, [this] { refresh(); });
    }
    if (services.contains<sos::SosSenderService>()) {
        m_sos = services.read<sos::SosSenderService>();
        m_sosChanges = connect(m_sos.get(), &AppLifecycle::changed, this, [this] { refresh(); });
    }
    if (services.contains<ConnectionScreensTransport>()) {
        m_transport = services.read<ConnectionScreensTransport>();
        m_notifiers.push_back(m_transport->identityState().bindableIdentityPersisted().addNotifier(follow));
    }
    // The subscriptions report later changes only, so the first notice has to be read here.
    refresh();
}

HomeNoticeInputs HomeNoticeController::readInputs() const {
    HomeNoticeInputs inputs;
    if (m_sos) {
        if (const auto& feedback = m_sos->feedback()) inputs.sosFeedback = feedback->batchId;
        for (const PendingSos& entry : m_sos->pending()) inputs.pendingSos.push_back(entry.id);
        inputs.sosStorageTrouble = m_sos->retryNeeded();
        inputs.unreadableSos = static_cast<int>(m_sos->unreadableCount());
    }
    if (m_safety) {
        if (const auto notice = m_safety->notice()) {
            // The notice's identity: a new group or the expiry shows it again.
            std::string key = notice->expired ? "expired" : "groups";
            // Groups a and b in a notice that has not expired give "groups|a|b", which becomes the
            // key "safety:groups|a|b". The leading word must stay first, because title()
            // recognises expiry by the prefix "safety:expired".
            for (const std::string& group : notice->groups) key += "|" + group;
            inputs.safetyNotice = key;
        }
    }
    if (m_transport) inputs.identityStored = m_transport->identityState().identityPersisted();
    if (m_access) inputs.needsNormalChoice = m_access->needsNormalChoice();
    if (m_battery) {
        // These casts go by number, so the service's enumerators must keep the same order as
        // NoticePowerMode and NoticeBatteryBand. Reordering either side would still compile but
        // select the wrong notice.
        inputs.powerMode = static_cast<NoticePowerMode>(m_battery->mode().value());
        inputs.band = static_cast<NoticeBatteryBand>(m_battery->band().value());
    }
    return inputs;
}

void HomeNoticeController::refresh() {
    m_notice = m_slot.shown(readInputs());
    // Emitted even when the notice is the same as before; storeChoice() relies on this to announce
    // that busy has ended.
    Q_EMIT changed();
}

QString HomeNoticeController::kindName() const {
    switch (m_notice.kind) {
    case HomeNoticeKind::none:
        return {};
    case HomeNoticeKind::sosDelivery:
        return QStringLiteral("sosDelivery");
    case HomeNoticeKind::sosPending:
        return QStringLiteral("sosPending");
    case HomeNoticeKind::temporaryIdentity:
        return QStringLiteral("temporaryIdentity");
    case HomeNoticeKind::normalModeOffer:
        return QStringLiteral("normalModeOffer");
    case HomeNoticeKind::safetyStatus:
        return QStringLiteral("safetyStatus");
    case HomeNoticeKind::battery:
        break;
    }
    return QStringLiteral("battery");
}

// Empty before the texts are attached, and for the SOS delivery feedback, which gets no title
// here.
QString HomeNoticeController::title() const {
    if (!m_texts) return {};
    switch (m_notice.kind) {
    case HomeNoticeKind::temporaryIdentity:
        return m_texts->temporaryIdentityNotice();
    case HomeNoticeKind::normalModeOffer:
        return m_texts->normalModeTitle();
    case HomeNoticeKind::battery:
        // The notice carries no band of its own, so it is read back from the key:
        // "battery:RuntimePowerMode.powerSaver:BatteryBand.critical" gives the critical title, and
        // a key ending in "BatteryBand.low" the saving one.
        return m_notice.key.find("critical") != std::string::npos ? m_texts->batteryCriticalTitle()
                                                                  : m_texts->batterySavingTitle();
    case HomeNoticeKind::safetyStatus:
        return m_notice.key.starts_with("safety:expired") ? m_texts->safetyExpired() : m_texts->safetyIssue();
    case HomeNoticeKind::sosPending:
        return m_texts->sosPending();
    default:
        return {};
    }
}

QString HomeNoticeController::body() const {
    if (!m_texts) return {};
    switch (m_notice.kind) {
    case HomeNoticeKind::normalModeOffer:
        return m_texts->normalModeDescription();
    case HomeNoticeKind::battery:
        return m_texts->batterySavingHint();
    default:
        return {};
    }
}

QString HomeNoticeController::keepText() const { return m_texts ? m_texts->normalModeKeep() : QString(); }
QString HomeNoticeController::enableText() const { return m_texts ? m_texts->normalModeEnable() : QString(); }
QString HomeNoticeController::closeText() const { return m_texts ? m_texts->close() : QString(); }
QString HomeNoticeController::reviewText() const { return m_texts ? m_texts->safetyReview() : QString(); }

void HomeNoticeController::openPending() {
    // The kind is checked again because the notice may have changed between drawing the card and
    // the press.
    if (m_notice.kind != HomeNoticeKind::sosPending || !m_services) return;
    // Copied to a local so that the task depends on the services and not on this controller.
    AppServices* services = m_services;
    m_tasks.start([services]() { return showSosPending(*services); }, "Pending SOS");
}

void HomeNoticeController::review() {
    if (m_notice.kind != HomeNoticeKind::safetyStatus || !m_services) return;
    m_tasks.start([this]() { return reviewSafety(); }, "Safety notice review");
}

QCoro::Task<void> HomeNoticeController::reviewSafety() {
    // Taken before the first wait and kept in the coroutine's frame, so it can still be asked
    // after the controller has been destroyed.
    const std::weak_ptr<const int> alive = m_alive;
    try {
        auto reviewing = showSafetyNotice(*m_services, [alive] { return !alive.expired(); });
        co_await reviewing;
    } catch (const std::exception& error) {
        qWarning() << "Safety notice review failed:" << error.what();
        // The token is tested first, since m_ui and m_texts are themselves members of the
        // controller.
        if (!alive.expired() && m_ui && m_texts) m_ui->message(std::string(), m_texts->error_generic().toStdString());
    }
}

void HomeNoticeController::dismiss() {
    // The slot ignores a notice that is not dismissible, so the refresh then simply shows it
    // again.
    m_slot.dismiss(m_notice);
    refresh();
}

void HomeNoticeController::chooseNormal(bool discover) {
    // One choice: a second press while one is stored, or once the offer
    // went, does nothing.
    if (m_busy || !m_access || m_notice.kind != HomeNoticeKind::normalModeOffer) return;
    // Set before the task starts, so a press arriving during the store is turned away by the check
    // above.
    m_busy = true;
    Q_EMIT changed();
    m_tasks.start([this, discover]() { return storeChoice(discover); }, "Normal mode choice");
}

QCoro::Task<void> HomeNoticeController::storeChoice(bool discover) {
    const std::weak_ptr<const int> alive = m_alive;
    // An own reference keeps the service alive until the store has answered, even if the
    // controller goes first.
    const std::shared_ptr<ContactAccessService> access = m_access;
    bool failed = false;
    try {
        const SharedResult<void> storing = discover ? access->setRestricted(false) : access->keepChosenContacts();
        co_await storing;
    } catch (const std::exception& error) {
        qWarning() << "Normal mode choice not stored:" << error.what();
        // Only noted here: the message needs members, which may be touched only after the token
        // has been checked.
        failed = true;
    }
    if (alive.expired()) co_return;
    if (failed && m_ui && m_texts) {
        m_ui->message(m_texts->settings().toStdString(), m_texts->storageUnavailableBody().toStdString());
    }
    m_busy = false;
    // Announces the end of busy and reads the inputs again, so the offer goes once the service no
    // longer needs a choice.
    refresh();
}

}  // namespace ulvox
