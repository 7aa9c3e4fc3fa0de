/*
 * Ties one incoming hello to the services of its graph and shows it as a navigator route. The port
 * class answers the page state's questions by forwarding them to the request, the block list and
 * the community policy, and turns their changes into a single callback. Two free predicates decide
 * afresh on each call whether the hello may be shown; they gate the opening and also serve the
 * port's own presence answer. Opening runs in a fixed order: check presence, build port and
 * controller, subscribe to changes, push the route, connect its signals, then wait until the route
 * is closed.
 */
#include "ulvoxen_app/screens/social/sociable_incoming_binding.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QPointer>
#include <QPropertyNotifier>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/model/local_social_profile_record.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/sociable_incoming_controller.h"
#include "ulvoxen_app/social/profile/sociable_mode_service.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/transport_service/channels/wave_photo_channel.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/peer_connection_request.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

template <typename T>
std::shared_ptr<T> incomingService(AppServices& services) {
    // A service the graph does not hold comes back as null, so callers treat it as an absent
    // feature instead of an error.
    return services.contains<T>() ? services.read<T>() : nullptr;
}

// Without a transport the list is empty, and sociableIncomingAvailable then finds no match and
// answers false.
std::vector<std::shared_ptr<PeerConnectionRequest>> pendingRequests(AppServices& services) {
    const auto transport = incomingService<transport::TransportService>(services);
    if (!transport) return {};
    return transport->pairing().requests().connectionRequests.value();
}

class IncomingChannelRead final : public SociableWavePhotoRead {
public:
    explicit IncomingChannelRead(std::shared_ptr<WavePhotoConsultation> consultation)
        : m_consultation(std::move(consultation)) {}
    QCoro::Task<std::optional<QByteArray>> request(std::function<bool()> stillWanted) override {
        // The local copy keeps the consultation alive across the await, so nothing after the
        // suspension depends on this reader still existing.
        const auto consultation = m_consultation;
        const std::optional<ProfileThumbnail> thumbnail = co_await consultation->request(std::move(stillWanted));
        if (!thumbnail) co_return std::nullopt;
        const Bytes& bytes = thumbnail->bytes();
        // The bytes are copied into the QByteArray because the reference points into the local
        // thumbnail, which ends with this coroutine.
        co_return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    }
    QCoro::Task<void> close() override {
        const SharedResult<void> closing = m_consultation->close();
        co_await closing;
    }

private:
    std::shared_ptr<WavePhotoConsultation> m_consultation;
};

// The hello's port over the graph it was listed in.
class GraphIncomingPort final : public SociableIncomingPort {
public:
    // Shares ownership of the runtime and the request but not of the services or the ui, so the
    // services must outlive the port. The block list and community policy are looked up once here,
    // while present() looks them up again through the runtime's services.
    GraphIncomingPort(AppServices& services, AppUi& ui, std::shared_ptr<SociableRuntime> runtime,
                      std::shared_ptr<PeerConnectionRequest> request)
        : m_services(&services),
          m_ui(&ui),
          m_runtime(std::move(runtime)),
          m_request(std::move(request)),
          m_blacklist(incomingService<BlacklistService>(services)),
          m_community(incomingService<CommunityPolicyService>(services)) {}

    bool account() override { return sociableOwnsRuntime(m_runtime); }
    bool present() override { return sociableIncomingAvailable(m_runtime, *m_request); }
    bool foreground() override { return appHasForegroundFocus({}, true); }
    QString name() override { return QString::fromStdString(m_request->name()); }
    // Gives an empty string when the request has no device id; a hello that passes present() has
    // one, since sociableIncomingAvailable refuses requests without it.
    std::string deviceId() override { return m_request->deviceId().value_or(std::string()); }
    bool anonymous() override { return m_request->fields().anonymous; }
    bool photoAvailable() override { return m_request->wavePhotoAvailable(); }
    bool hasPhotoChannel() override { return m_request->fields().wavePhoto != nullptr; }
    std::shared_ptr<SociableWavePhotoRead> openPhoto(std::function<bool()> stillWanted) override {
        const auto& channel = m_request->fields().wavePhoto;
        // This is not a coroutine, so the error is thrown straight from the call.
        // hasPhotoChannel() tests the same field and tells beforehand whether it would happen.
        if (!channel) throw StateError("Wave photo unavailable");
        return std::make_shared<IncomingChannelRead>(channel->open(std::move(stillWanted)));
    }
    QCoro::Task<void> finishPhoto() override {
        const auto channel = m_request->fields().wavePhoto;
        if (!channel) co_return;
        const SharedResult<void> finishing = channel->finish();
        co_await finishing;
    }
    QCoro::Task<bool> accept() override {
        // The copy keeps the request alive through the await; failed() is read afterwards so that
        // it reflects the finished action. reject() and block() follow the same pattern.
        const auto request = m_request;
        co_await request->accept();
        co_return request->failed();
    }
    QCoro::Task<bool> reject() override {
        const auto request = m_request;
        co_await request->reject();
        co_return request->failed();
    }
    QCoro::Task<bool> block() override {
        const auto request = m_request;
        co_await request->block();
        co_return request->failed();
    }
    // Without a block list the sender counts as not blocked, whereas blockLocally() throws in that
    // case, so a block that could not be stored is not taken for a success.
    bool blocked() override { return m_blacklist && m_blacklist->isBlacklisted(deviceId()); }
    QCoro::Task<void> blockLocally() override {
        const auto blacklist = m_blacklist;
        // Thrown inside a coroutine, so the caller meets it at its co_await and not at the call
        // itself.
        if (!blacklist) throw StateError(kBlockNotSaved);
        const SharedResult<void> adding = blacklist->add(deviceId());
        co_await adding;
    }
    // The profile is taken by value so that the coroutine owns it for as long as the report runs.
    QCoro::Task<void> reportLocally(PeerProfile profile) override {
        const auto community = m_community;
        if (!community) throw StateError("Report unavailable");
        const std::string id = CommunityPolicyService::profileContentId(profile.id);
        const SharedResult<void> reporting = community->report(ReportedContent{id, std::string(), profile}, "profile");
        co_await reporting;
    }
    QCoro::Task<std::optional<bool>> confirmBlock(bool anonymous) override {
        // A ui that is already gone gives the same answer as a dismissed dialog, so no block
        // follows from it.
        const QPointer<AppUi> ui = m_ui;
        if (!ui) co_return std::nullopt;
        const AppLocalizations texts = graphTexts(*m_services);
        QString text = texts.communityReportNotice();
        if (anonymous) text += QStringLiteral("\n\n") + texts.anonymousBlockHint();
        const auto answer =
            co_await showAlertDialogBox(*ui, texts.sociableBlockReport(), text,
                                        {AlertAction{QStringLiteral("block"), texts.sociableBlockReport()},
                                         AlertAction{QStringLiteral("cancel"), texts.cancel()}});
        // Three outcomes stay apart: dismissing gives none, "cancel" gives false, "block" gives
        // true.
        if (!answer) co_return std::nullopt;
        co_return *answer == QStringLiteral("block");
    }
    void closeConfirmation() override {
        // The dialog route ends with the navigator's own routes: nothing
        // outlives the page's screen.
    }
    void reported(PeerProfile) override {
        // The notice needs a live screen root; without one it is dropped quietly, as the report
        // itself is already stored by then.
        if (!m_ui || !m_ui->root()) return;
        const AppLocalizations texts = graphTexts(*m_services);
        screensRootOf(*m_ui).messenger().show(QString(), texts.communityReportQueued(), QVariant(), QVariant());
    }
    void selectionFeedback() override {
        // No haptic engine on the desktop.
    }

    // Calls `changed` on every change that may end the hello's presence.
    void watch(QObject* context, std::function<void()> changed) {
        // Signal connections are bound to the context object and end with it. The property
        // notifiers below are instead bound to this port, which may live longer, so the callback
        // must tolerate a context that is already gone.
        const auto connectChanged = [&](AppLifecycle* source) {
            if (source) QObject::connect(source, &AppLifecycle::changed, context, changed);
        };
        connectChanged(m_runtime.get());
        if (m_runtime && m_runtime->mode()) connectChanged(m_runtime->mode().get());
        m_notifiers.push_back(m_request->revision.addNotifier(changed));
        QObject::connect(m_request.get(), &PeerConnectionRequest::busyChanged, context, changed);
        QObject::connect(m_request.get(), &PeerConnectionRequest::failedChanged, context, changed);
        // Presence requires the request to be in the transport's pending list, so a change of that
        // list has to trigger a new check too.
        if (const auto transport = incomingService<transport::TransportService>(*m_services)) {
            m_notifiers.push_back(transport->pairing().requests().connectionRequests.addNotifier(changed));
        }
        if (m_blacklist) m_notifiers.push_back(m_blacklist->blockedIds.addNotifier(changed));
        if (m_community) m_notifiers.push_back(m_community->hiddenContent.addNotifier(changed));
    }

private:
    AppServices* m_services;
    QPointer<AppUi> m_ui;
    std::shared_ptr<SociableRuntime> m_runtime;
    std::shared_ptr<PeerConnectionRequest> m_request;
    std::shared_ptr<BlacklistService> m_blacklist;
    std::shared_ptr<CommunityPolicyService> m_community;
    // Destroying a notifier ends its subscription, so they are kept here for the port's lifetime.
    std::vector<QPropertyNotifier> m_notifiers;
};

}  // namespace

bool sociableOwnsRuntime(const std::shared_ptr<SociableRuntime>& runtime) {
    try {
        // The last comparison is by identity: a page still holding a runtime that the registry has
        // since replaced gets false, even if that old runtime is otherwise usable.
        return runtime && runtime->current() && runtime->services().contains<SociableRuntime>() &&
               runtime->services().read<SociableRuntime>() == runtime;
    } catch (...) {
        return false;
    }
}

bool sociableIncomingAvailable(const std::shared_ptr<SociableRuntime>& runtime, const PeerConnectionRequest& request) {
    try {
        if (!sociableOwnsRuntime(runtime) || !runtime->band()) return false;
        const auto& fields = request.fields();
        // The hello must be a wave, incoming, more than a verification, and carry a device id. An
        // outgoing wave with a device id is refused, for example. The device id test also permits
        // the dereferences below.
        if (!fields.wave || fields.outgoing || fields.verificationOnly || !fields.deviceId) return false;
        AppServices& services = runtime->services();
        const auto pending = pendingRequests(services);
        // Matches by address, so another pending request from the same device does not keep this
        // one present.
        if (std::none_of(pending.begin(), pending.end(),
                         [&](const std::shared_ptr<PeerConnectionRequest>& held) { return held.get() == &request; }))
            return false;
        // A graph without a community policy hides nobody, just as one without a block list blocks
        // nobody.
        if (const auto community = incomingService<CommunityPolicyService>(services);
            community && !community->showsProfile(*fields.deviceId))
            return false;
        const auto blacklist = incomingService<BlacklistService>(services);
        return !(blacklist && blacklist->isBlacklisted(*fields.deviceId));
    } catch (...) {
        // A failure during any check counts as not present.
        return false;
    }
}

QCoro::Task<void> showSociableIncoming(AppServices& services, AppUi& ui,
                                       std::shared_ptr<PeerConnectionRequest> request) {
    const auto runtime = incomingService<SociableRuntime>(services);
    if (!request || !ui.root() || !sociableIncomingAvailable(runtime, *request)) co_return;
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // Shared slot for the route id, which is known only after the push; while it is empty, close
    // does nothing. Popping by id removes this page's route and not whichever one happens to be on
    // top.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    const auto close = [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    };
    auto port = std::make_shared<GraphIncomingPort>(services, ui, runtime, request);
    auto controller = std::make_unique<SociableIncomingController>(port, graphTexts(services));
    const QPointer<SociableIncomingController> guardedController(controller.get());
    // The callback holds the controller weakly: the port stores it in its notifiers and the
    // controller owns the port, so a strong reference would form a cycle.
    port->watch(controller.get(), [guardedController] {
        if (guardedController) guardedController->state().dependenciesChanged();
    });
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kSociableIncomingPageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    // When the push fails, the controller is still owned here and is destroyed on return, which
    // unmounts its state.
    if (!pushed) co_return;
    *route = pushed->id;
    // The signal reports on other routes as well, so it is filtered by id, and the navigator is
    // then asked whether this route is the current one.
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), guarded, id = pushed->id](quint64 changed, bool) {
                         if (changed == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
                     });
    QObject::connect(controller.get(), &SociableIncomingController::closeRequested, &navigator, close);
    auto closing = navigator.routeClosed(*pushed, controller);
    // Waiting here keeps the coroutine's locals, including the port, alive until the route has
    // closed.
    co_await closing;
}

void openSociableIncoming(AppServices& services, std::shared_ptr<PeerConnectionRequest> request) {
    if (!services.contains<AppUi>() || !request) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    // The start function captures the services by reference and the ui by plain pointer, so both
    // must still exist when the navigator runs it; the request is shared.
    screensRootOf(*ui).navigator().startScreen(
        [&services, shown = ui.get(), request = std::move(request)] {
            return showSociableIncoming(services, *shown, request);
        },
        "sociable incoming");
}

}  // namespace ulvox
