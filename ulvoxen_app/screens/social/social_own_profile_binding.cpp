/*
 * Connects the services registered in a graph to the own profile page, and pushes that page and
 * its preview as navigator routes. openSocialOwnProfile checks that something can open and starts
 * showSocialOwnProfile as a screen. That coroutine builds the port, then the controller, pushes
 * the route, connects the signals and waits for the route to close. The editor and the preview
 * share one port, so both work on the same runtimes and clock. The order matters after the push:
 * the port's view and the id used for closing exist only once the route does.
 */
#include "ulvoxen_app/screens/social/social_own_profile_binding.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/social_own_profile_controller.h"
#include "ulvoxen_app/screens/social/social_profile_preview_controller.h"
#include "ulvoxen_app/social/profile/public_profile_photo_owner.h"
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_service.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Asks contains first, so a service that is not registered comes back as null and read is not
// reached. Callers build on that null: without a transport the port has no clock, and without a
// profile runtime no page opens.
template <typename T>
std::shared_ptr<T> registeredService(AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

// The own profile over the graph, bound to the runtime registered when the
// page opened: a rebuilt graph's runtime is another one, and the page is no
// longer current then.
class GraphOwnProfilePort final : public SocialOwnProfilePort {
public:
    // The runtime must not be null, as the constructor and later calls use it unchecked;
    // showSocialOwnProfile tests it beforehand. The services are kept as a plain pointer and have
    // to outlive the port.
    GraphOwnProfilePort(AppServices& services, std::shared_ptr<SocialProfileRuntime> runtime,
                        std::shared_ptr<SocialPhotoPicker> picker)
        : m_services(&services),
          m_runtime(std::move(runtime)),
          m_picker(std::move(picker)),
          m_transport(registeredService<transport::TransportService>(services)) {
        // A photo runtime made for another profile runtime is not kept, since its owner would not
        // belong to the profile edited here. m_public then stays null for the life of the port.
        if (auto attached = registeredService<PublicProfilePhotoRuntime>(services);
            attached && attached->madeFor(*m_runtime))
            m_public = std::move(attached);
    }

    // Called after the push, because the view belongs to the pushed route. choosePhoto copies
    // m_view when it is called, so a pick begun earlier keeps the empty one.
    void setView(std::shared_ptr<const QPointer<QObject>> view) { m_view = std::move(view); }
    const std::shared_ptr<SocialProfileRuntime>& runtime() const { return m_runtime; }
    const std::shared_ptr<PublicProfilePhotoRuntime>& publicRuntime() const { return m_public; }

    bool runtimeCurrent() override {
        // Compares by identity with what is registered now, so a replaced runtime gives false even
        // while the one held here still calls itself current.
        return registeredService<SocialProfileRuntime>(*m_services) == m_runtime && m_runtime->current();
    }
    // This platform reports no window focus.
    std::optional<bool> nativeFocus() override { return std::nullopt; }
    QCoro::Task<void> ready() override { co_await m_runtime->ready(); }
    QCoro::Task<void> retryRead() override { co_await m_runtime->retryRead(); }
    void refresh() override { m_runtime->refresh(); }
    std::shared_ptr<const LocalSocialProfileRecord> draft() override {
        // local() can be null. The reads that need it then give an empty answer, while save and
        // preparePhoto throw FeatureAdmissionCancelled.
        return m_runtime->local() ? m_runtime->local()->draft() : nullptr;
    }
    SocialPageToken revision() override { return m_runtime->local() ? m_runtime->local()->epoch() : nullptr; }
    bool pendingFailed() override {
        const auto& local = m_runtime->local();
        // Needs both: a pending save that has not failed gives false, and so does a failure with
        // nothing pending.
        return local && local->pending() && local->failure();
    }
    SocialPageToken savedRevision(const std::shared_ptr<SocialProfileAction>& action) override {
        return m_runtime->local() ? m_runtime->local()->admittedEpoch(action.get()) : nullptr;
    }
    QCoro::Task<void> save(std::shared_ptr<SocialProfileAction> action,
                           std::optional<ProfileAvailabilityDeadline> deadline, std::optional<ProfileThumbnail> photo,
                           SocialProfile profile) override {
        // Throws instead of returning, so that an awaiting caller cannot take a save that never
        // began for a finished one.
        if (!m_runtime->local()) throw FeatureAdmissionCancelled();
        co_await m_runtime->local()->save(std::move(action), deadline, std::move(photo), std::move(profile));
    }
    std::optional<std::int64_t> profileAge() override { return m_runtime->profileAge(); }
    bool restricted() override { return m_runtime->access() && m_runtime->access()->restricted.value(); }
    QString nickname() override { return m_runtime->login() ? m_runtime->login()->username.value() : QString(); }
    bool sociableRegistered() override { return m_services->contains<SociableRuntime>(); }
    // Without a login this is false, not true: only a login that says it is not discoverable
    // counts as hidden.
    bool hidden() override { return m_runtime->login() && !m_runtime->login()->discoverable.value(); }
    // Without a transport this gives the same default time on each call, so nothing measured
    // against it moves on.
    ProtocolTime now() override { return m_transport ? m_transport->now() : ProtocolTime{}; }

    QCoro::Task<std::shared_ptr<const AttachmentSource>> choosePhoto(std::function<bool()> guard) override {
        // The lambdas capture these locals and not the port, so the view and the picker stay alive
        // through their own shares. The services remain a plain pointer here too.
        AppServices* services = m_services;
        const std::shared_ptr<const QPointer<QObject>> view = m_view;
        const std::shared_ptr<SocialPhotoPicker> picker = m_picker;
        // Gives the same null source as a pick that ends without a file, so the caller has one
        // case to handle.
        if (!picker) co_return std::shared_ptr<const AttachmentSource>();
        co_return co_await m_runtime->choosePhoto(
            std::move(guard), [services, view, picker]() -> QCoro::Task<std::shared_ptr<const AttachmentSource>> {
                const auto path = co_await services->runFileOperation(
                    [view, picker]() -> QCoro::Task<std::optional<QString>> {
                        // The QPointer is read at the moment of picking, through the shared
                        // pointer. If the window's object has been destroyed by then, the picker
                        // gets a null view and not a dangling one.
                        co_return co_await picker->pickImage(view ? *view : QPointer<QObject>());
                    });
                // No path and an empty path both mean nothing was chosen. An optional holding
                // QString() passes the first test, and isEmpty catches it.
                if (!path || path->isEmpty()) co_return std::shared_ptr<const AttachmentSource>();
                co_return std::make_shared<PathAttachmentSource>(path->toStdString());
            });
    }
    QCoro::Task<ProfileThumbnail> preparePhoto(std::shared_ptr<const AttachmentSource> picked,
                                               std::shared_ptr<SocialProfileAction> action) override {
        if (!m_runtime->local()) throw FeatureAdmissionCancelled();
        co_return co_await m_runtime->local()->preparePhoto(std::move(picked), std::move(action));
    }

    // Asks about the photo runtime registered now, whereas publicCurrent asks whether that is
    // still the one kept at construction. One attached after the page opened therefore makes this
    // true while publicCurrent stays false.
    bool publicAttached() override {
        const auto attached = registeredService<PublicProfilePhotoRuntime>(*m_services);
        return attached && attached->madeFor(*m_runtime);
    }
    bool publicCurrent() override {
        return m_public && m_public->current() && registeredService<PublicProfilePhotoRuntime>(*m_services) == m_public;
    }
    QCoro::Task<void> publicReady() override {
        if (!m_public) throw FeatureAdmissionCancelled();
        co_await m_public->ready();
    }
    bool viewerPermitted() override { return m_public && m_public->viewerPermitted(); }
    bool ownerEligible() override { return owner() && owner()->eligible(); }
    bool ownerApproved() override { return owner() && owner()->approved(); }
    bool ownerFailed() override { return owner() && owner()->lastError() != nullptr; }
    SocialPageToken choiceScope() override { return owner() ? owner()->choiceScope() : nullptr; }
    // Takes an action and a revision, the two things ownerSave hands to the owner, so a save can
    // be asked about afterwards.
    bool ownerAdmitted(const std::shared_ptr<SocialProfileAction>& action, const SocialPageToken& revision) override {
        return owner() && owner()->profileSaveWasAdmittedTo(action, revision);
    }
    QCoro::Task<void> ownerSave(std::shared_ptr<SocialProfileAction> action,
                                std::optional<ProfileAvailabilityDeadline> deadline, SocialPageToken revision,
                                std::optional<ProfileThumbnail> photo, bool publicChoice,
                                SocialProfile profile) override {
        if (!owner()) throw FeatureAdmissionCancelled();
        co_await owner()->saveProfile(std::move(action), deadline, std::move(revision), std::move(photo), publicChoice,
                                      std::move(profile));
    }
    QCoro::Task<void> withdraw() override {
        if (!owner()) throw FeatureAdmissionCancelled();
        co_await owner()->withdraw();
    }

private:
    // Null when no photo runtime was kept or it has no approval. The owner's questions then answer
    // false or null, while ownerSave and withdraw throw. The pointer is borrowed, so it is fetched
    // for each use and not stored.
    PublicProfilePhotoOwner* owner() const { return m_public ? m_public->approval().get() : nullptr; }

    AppServices* m_services;
    std::shared_ptr<SocialProfileRuntime> m_runtime;
    std::shared_ptr<SocialPhotoPicker> m_picker;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<PublicProfilePhotoRuntime> m_public;
    // Starts as a pointer to an empty QPointer, so there is something to read before setView is
    // called.
    std::shared_ptr<const QPointer<QObject>> m_view = std::make_shared<QPointer<QObject>>();
};

// "What others see" over the own page, until it is closed.
QCoro::Task<void> showPreview(QPointer<Navigator> navigator, std::shared_ptr<GraphOwnProfilePort> port,
                              AppLocalizations texts, std::shared_ptr<TimerFactory> timers,
                              std::shared_ptr<SocialProfileRuntime> runtime, SocialProfile profile, bool publicChoice,
                              std::optional<ProfileThumbnail> photo,
                              std::optional<ProfileAvailabilityDeadline> deadline) {
    // The navigator may be gone by the time this screen runs. The parameters are taken by value
    // and live in the coroutine's frame, so later edits to the draft do not change the preview.
    if (!navigator) co_return;
    auto controller = std::make_unique<SocialProfilePreviewController>(
        port, std::move(texts), std::move(timers), std::move(profile), publicChoice, std::move(photo), deadline);
    // QML and the connections get a plain pointer, and ownership stays with the unique_ptr.
    SocialProfilePreviewController* raw = controller.get();
    const auto pushed =
        navigator->push(RouteKind::page, QUrl(QString::fromLatin1(kSocialProfilePreviewPageUrl)),
                        {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    if (!pushed) co_return;
    // Pops by id, so the request closes the preview's own route. With the navigator as context,
    // the connection also ends when the navigator is destroyed.
    QObject::connect(raw, &SocialProfilePreviewController::closeRequested, navigator.data(),
                     [navigator, id = pushed->id] {
                         if (navigator) navigator->popRoute(id);
                     });
    QObject::connect(runtime.get(), &AppLifecycle::changed, raw, &SocialProfilePreviewController::changed);
    // The wait keeps this frame, and with it the shares of the port and the runtime, alive until
    // the preview is closed.
    auto closing = navigator->routeClosed(*pushed, controller);
    co_await closing;
}

}  // namespace

SocialPhotoPicker::~SocialPhotoPicker() = default;

QCoro::Task<void> showSocialOwnProfile(AppServices& services, AppUi& ui, std::shared_ptr<SocialPhotoPicker> picker) {
    auto runtime = registeredService<SocialProfileRuntime>(services);
    // The root is tested before screensRootOf uses it to reach the navigator.
    if (!ui.root() || !runtime) co_return;
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // The route id is not known until the push returns, so it sits in a shared optional that the
    // close lambda reads later. While it is empty, close does nothing.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    const auto close = [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    };
    auto port = std::make_shared<GraphOwnProfilePort>(services, runtime, std::move(picker));
    // The foreground wait runs on the transport's timers, as its clock does.
    std::shared_ptr<TimerFactory> timers;
    // This shared_ptr points at the transport's timers but shares ownership of the transport
    // itself, so the transport lives as long as anyone holds the timers. The system timers step in
    // when no transport is registered.
    if (auto transport = registeredService<transport::TransportService>(services))
        timers = std::shared_ptr<TimerFactory>(transport, &transport->timers());
    else
        timers = std::make_shared<SystemTimerFactory>();
    auto controller = std::make_unique<SocialOwnProfileController>(port, graphTexts(services), timers);
    SocialOwnProfileController* raw = controller.get();
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kSocialOwnProfilePageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(raw)}});
    // Nothing is connected yet, so a failed push only drops the controller and the port.
    if (!pushed) co_return;
    *route = pushed->id;
    port->setView(pushed->view);
    // The signal names the route it concerns, and other routes are passed over. Its flag is
    // ignored, and the navigator is asked whether this route is current now.
    QObject::connect(&navigator, &Navigator::coveredChanged, raw, [raw, guarded, id = pushed->id](quint64 changed, bool) {
        if (changed == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
    });
    QObject::connect(raw, &SocialOwnProfileController::closeRequested, &navigator, close);
    // Takes a snapshot of the draft, its photo, its deadline and the public choice. raw is the
    // sender, so it is alive whenever this runs.
    QObject::connect(raw, &SocialOwnProfileController::previewRequested, &navigator,
                     [raw, guarded, port, timers, runtime, texts = graphTexts(services)] {
                         if (!guarded) return;
                         const SocialOwnProfileState& state = raw->state();
                         // preview() tests for a draft as well, but the capture list below
                         // dereferences it, so an empty one has to stop here.
                         if (!state.draftProfile()) return;
                         guarded->startScreen(
                             [guarded, port, texts, timers, runtime, profile = *state.draftProfile(),
                              choice = raw->state().publicChoiceCurrent(), photo = state.draftPhoto(),
                              deadline = state.draftDeadline()] {
                                 // This lambda is not a coroutine itself. It passes copies to
                                 // showPreview, so the running task does not refer back to the
                                 // captures.
                                 return showPreview(guarded, port, texts, timers, runtime, profile, choice, photo,
                                                    deadline);
                             },
                             "social profile preview");
                     });
    // Changes of the local service go through the state, which decides what they mean for the
    // draft. The connection is made to the service present at the opening.
    if (const auto& local = runtime->local())
        QObject::connect(local.get(), &AppLifecycle::changed, raw, [raw] { raw->state().localChanged(); });
    // One signal is joined to another: a change of the runtime makes QML read the view again
    // without touching the state.
    QObject::connect(runtime.get(), &AppLifecycle::changed, raw, &SocialOwnProfileController::changed);
    if (const auto& attached = port->publicRuntime())
        QObject::connect(attached.get(), &AppLifecycle::changed, raw, [raw] { raw->state().publicChanged(); });
    // The controller goes with its page.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// Repeats the tests of showSocialOwnProfile because the screen is not awaited and could not report
// them. True means the screen was started; the push itself can still fail.
bool openSocialOwnProfile(AppServices& services, std::shared_ptr<SocialPhotoPicker> picker) {
    if (!services.contains<AppUi>() || !services.contains<SocialProfileRuntime>()) return false;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return false;
    // The local share of the UI ends when this function returns, so its registration has to keep
    // it alive for the screen. The picker is copied into the call, which leaves the capture
    // intact.
    screensRootOf(*ui).navigator().startScreen(
        [&services, shown = ui.get(), picker = std::move(picker)] { return showSocialOwnProfile(services, *shown, picker); },
        "social own profile");
    return true;
}

}  // namespace ulvox
