/*
 * Connects the profile page to the application's services and opens it as a route of the
 * navigator. showSocialPeerProfile() builds two ports, one for the profile exchange and one for
 * the page's own actions, gives both to a controller, pushes the page and waits until the route
 * has closed and running reports have ended. openSocialPeerProfile() starts that same coroutine as
 * a navigator screen. Services fetched through optionalService() may be absent; the ports then
 * answer with a refusal, an empty value or a StateError.
 */
#include "ulvoxen_app/screens/social/social_peer_profile_binding.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>
#include <QPointer>

#include "ulvox_async/task_owner.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/devices/devices_controller.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/chat_bubble_controller.h"
#include "ulvoxen_app/screens/kit/alert_dialog.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/screens/social/social_peer_profile_controller.h"
#include "ulvoxen_app/social/profile/public_profile_photo_runtime.h"
#include "ulvoxen_app/social/profile/sociable_runtime.h"
#include "ulvoxen_app/social/profile/social_profile_runtime.h"
#include "ulvoxen_app/social/social_profile_endpoint.h"
#include "ulvoxen_app/social/social_profile_requests.h"
#include "ulvoxen_app/social/transport/social_transport_binding.h"
#include "ulvoxen_app/social/transport/transport_profile_photos.h"
#include "ulvoxen_app/social/transport/transport_social_profile.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

namespace {

// Tests before reading, so an unregistered service becomes a null pointer that the ports check
// for.
template <typename T>
std::shared_ptr<T> optionalService(AppServices& services) {
    return services.contains<T>() ? services.read<T>() : nullptr;
}

// Adapts the endpoint's request to the interface the profile state waits on, and shares ownership
// so the request lives as long as the query.
class RequestQuery final : public SocialPeerProfileQuery {
public:
    explicit RequestQuery(std::shared_ptr<SocialProfileRequest> request) : m_request(std::move(request)) {}
    QCoro::Task<std::optional<ReceivedSocialProfile>> result() override { return m_request->result(); }
    void cancel() override { m_request->cancel(); }

private:
    std::shared_ptr<SocialProfileRequest> m_request;
};

// Takes both arguments by reference, so they must stay alive until the report has ended;
// reportSocialProfile() keeps them in its own coroutine frame.
QCoro::Task<void> showProfileReport(ContentReporter& reporter, const Device& device) {
    co_await reporter.showContentReport(ReportedContent{CommunityPolicyService::profileContentId(device.id),
                                                        std::string(),
                                                        PeerProfile{.id = device.id, .name = device.username}},
                                        "profile", device.id);
}

// The person's profile exchange over the graph.
class GraphPeerProfilePort final : public SocialPeerProfilePort {
public:
    // The services are looked up once, here; one registered later is not picked up by an open
    // page.
    GraphPeerProfilePort(AppServices& services, Device device)
        : m_device(std::move(device)),
          m_entry(servicesSocialProfileEntry(services)),
          m_runtime(optionalService<SocialProfileRuntime>(services)),
          m_transport(optionalService<transport::TransportService>(services)),
          m_community(optionalService<CommunityPolicyService>(services)),
          m_devices(optionalService<DevicesController>(services)),
          m_public(optionalService<PublicProfilePhotoRuntime>(services)) {
        // Waves only through a sociable runtime of this same profile runtime.
        if (auto sociable = optionalService<SociableRuntime>(services); sociable && sociable->profile() == m_runtime)
            m_sociable = std::move(sociable);
    }

    bool runtimeCurrent() override { return m_runtime && m_runtime->current(); }
    // Both the entry and the community's choice must agree. Without the community service the
    // answer is no, and the profile is not shown.
    bool canView() override {
        return socialProfileEntryAvailable(*m_entry, m_device.id) && m_community &&
               m_community->showsProfile(m_device.id);
    }
    bool supportsSocialProfile() override {
        // The device handed to the page is a copy from the moment of opening, so the currently
        // discovered entry with the same id takes precedence. The copy answers only when the
        // person is not in that list.
        if (m_devices)
            for (const Device& found : m_devices->discoveredDevices())
                if (found.id == m_device.id) return found.supportsSocialProfile;
        return m_device.supportsSocialProfile;
    }
    // This platform reports no window focus: the gate's fallback answers.
    bool foreground() override { return true; }
    // Decides which link a refresh uses: yes leads to preparePrivateLink(), no to publicLink().
    // Without a transport the answer is no, and publicLink() then yields nothing either.
    bool hasConversationConsent() override {
        return m_transport && m_transport->contactBook().hasConversationConsent(m_device.id);
    }
    // An empty result, while the page is still viewable, makes the refresh throw
    // kProfileLinkUnavailable.
    QCoro::Task<std::optional<SocialProfileLink>> preparePrivateLink(std::function<bool()> stillWanted) override {
        if (!m_transport || !m_runtime) co_return std::nullopt;
        transport::TransportSocial* social = transport::socialOf(*m_transport);
        if (social == nullptr) co_return std::nullopt;
        co_return co_await social->profile().preparePrivateLink(m_runtime->endpoint(), m_device.id,
                                                                std::move(stillWanted));
    }
    std::optional<SocialProfileLink> publicLink() override {
        transport::TransportSocial* social = m_transport ? transport::socialOf(*m_transport) : nullptr;
        if (social == nullptr) return std::nullopt;
        return social->profile().publicLink(m_device.id);
    }
    std::shared_ptr<SocialPeerProfileQuery> request(const SocialProfileLink& link,
                                                    std::function<bool()> stillWanted) override {
        // Throws rather than returning null, because the refresh waits on the returned query
        // without testing it.
        if (!m_runtime || !m_runtime->endpoint()) throw StateError(kProfileLinkUnavailable);
        return std::make_shared<RequestQuery>(m_runtime->endpoint()->requests()->request(link, std::move(stillWanted)));
    }
    // A null scope is not an error at this point: the profile still loads, and
    // publicPhotoPermitted() later refuses its photo because the scope is null.
    std::shared_ptr<const void> publicPhotoScope() override {
        if (!attachedPublic()) return nullptr;
        return m_public->scope();
    }
    bool publicPhotoPermitted(const std::shared_ptr<const void>& scope) override {
        // Scopes are compared by identity. A profile fetched under scope A is refused its photo
        // once the runtime has moved to scope B. The state's shared pointer keeps A alive
        // meanwhile, so B cannot reuse its address and pass for it.
        return scope && attachedPublic() && m_public->viewerPermitted() && m_public->scope() == scope;
    }
    std::optional<ProfilePhotoLink> photoLink(bool publicProfile) override {
        transport::TransportSocial* social = m_transport ? transport::socialOf(*m_transport) : nullptr;
        if (social == nullptr) return std::nullopt;
        return publicProfile ? social->photos().publicLink(m_device.id) : social->photos().contactLink(m_device.id);
    }
    // A missing photo runtime throws, since photoSteps() calls the returned download without a
    // null test.
    std::shared_ptr<ProfilePhotoDownload> openPhoto(ProfilePhotoLink link, std::function<bool()> stillWanted) override {
        if (!m_runtime || !m_runtime->photos()) throw StateError(kProfileLinkUnavailable);
        return m_runtime->photos()->open(std::move(link), std::move(stillWanted));
    }
    // A current runtime is not enough: without an age band there is no wave owner, and a hello is
    // neither offered nor started.
    bool waveOwner() override { return m_sociable && m_sociable->current() && m_sociable->band().has_value(); }
    bool canSendWave() override { return m_sociable && m_sociable->canSendWave(m_device.id); }
    bool wavePending() override { return m_transport && m_transport->wavePending(m_device.id); }
    bool canRequestPeer() override { return m_transport && m_transport->canRequestPeer(m_device.id); }
    QCoro::Task<bool> sendWave(std::shared_ptr<SocialProfileAction> action) override {
        // False makes the state show its generic error, the same as an unsuccessful send.
        if (!m_sociable) co_return false;
        co_return co_await m_sociable->sendWave(m_device.id, std::move(action));
    }
    // Without a transport both link methods return nothing, so no availability deadline is ever
    // computed from this default time.
    ProtocolTime now() override { return m_transport ? m_transport->now() : ProtocolTime{}; }

private:
    // The photo runtime must belong to this very profile runtime; a current one made for another
    // does not count as attached.
    bool attachedPublic() const {
        return m_public && m_runtime && m_public->madeFor(*m_runtime) && m_public->current();
    }

    Device m_device;
    std::shared_ptr<SocialProfileEntryPort> m_entry;
    std::shared_ptr<SocialProfileRuntime> m_runtime;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<CommunityPolicyService> m_community;
    std::shared_ptr<DevicesController> m_devices;
    std::shared_ptr<PublicProfilePhotoRuntime> m_public;
    std::shared_ptr<SociableRuntime> m_sociable;
};

// The page's person, its callbacks and the block over the graph.
class GraphPeerPagePort final : public SocialPeerPagePort {
public:
    GraphPeerPagePort(AppServices& services, AppUi& ui, SocialPeerProfileOpening opening,
                      std::shared_ptr<SocialPeerProfilePort> profile, std::function<void()> close)
        : m_opening(std::move(opening)),
          m_ui(&ui),
          m_profile(std::move(profile)),
          m_entry(servicesSocialProfileEntry(services)),
          m_transport(optionalService<transport::TransportService>(services)),
          m_devices(optionalService<DevicesController>(services)),
          m_reporter(optionalService<ContentReporter>(services)),
          m_close(std::move(close)) {}
    ~GraphPeerPagePort() override = default;

    // After the report dialog closed: the page reads the community's
    // choice again.
    void setAfterReport(std::function<void()> afterReport) { m_afterReport = std::move(afterReport); }
    // Waits for reports still running, so that they end before the owner lets go of this port.
    QCoro::Task<void> close() { co_await m_reports.close(); }

    bool runtimeCurrent() override { return m_profile->runtimeCurrent(); }
    bool canCommunicate() override { return m_entry->canCommunicate(); }
    bool blocked(const std::string& peerId) override { return m_entry->blocked(peerId); }
    bool hasKnownIdentity(const std::string& peerId) override {
        return m_transport && m_transport->contactBook().hasKnownIdentity(peerId);
    }
    // Gives three answers: true for block, false for cancel, and none when the interface is gone
    // or the dialog closed without a choice.
    QCoro::Task<std::optional<bool>> confirm(SocialBlockQuestion question) override {
        if (!m_ui) co_return std::nullopt;
        const auto answer = co_await showAlertDialogBox(*m_ui, question.title, question.text,
                                                        {AlertAction{QStringLiteral("cancel"), question.cancel},
                                                         AlertAction{QStringLiteral("block"), question.confirm}});
        if (!answer) co_return std::nullopt;
        co_return *answer == QStringLiteral("block");
    }
    QCoro::Task<void> blockDevice(std::string peerId) override {
        // Throws so that a missing service cannot be mistaken for a block that was saved.
        if (!m_devices) throw StateError(kBlockNotSaved);
        co_await m_devices->blockDevice(std::move(peerId));
    }
    std::string peerId() override { return m_opening.device.id; }
    QString nickname() override { return QString::fromStdString(m_opening.device.username); }
    // Comes from the device copy the page was opened with, so it is available before any query has
    // finished and does not change with one.
    std::optional<ReceivedSocialProfile> announcement() override {
        if (!m_opening.device.socialProfile) return std::nullopt;
        return m_opening.device.socialProfile->profile;
    }
    bool hasChat() override { return static_cast<bool>(m_opening.onChat); }
    // False means nothing happened: the page was not closed and the callback did not run.
    // Otherwise the page's route is popped before the chat callback is called.
    bool chat() override {
        if (!m_opening.onChat || !m_ui) return false;
        m_close();
        m_opening.onChat();
        return true;
    }
    void report() override {
        // A report callback supplied by the opener replaces the community's report entirely,
        // including the step that runs after the dialog.
        if (m_opening.report) {
            m_opening.report();
            return;
        }
        // The community's report of the profile: hidden on this device, and
        // its author muted when the box is ticked.
        if (!m_reporter) return;
        // m_afterReport is copied when the report starts, so setAfterReport() has to be called
        // before then to have an effect.
        m_reports.start(
            [reporter = m_reporter, device = m_opening.device, after = m_afterReport]() -> QCoro::Task<void> {
                co_await showProfileReport(*reporter, device);
                if (after) after();
            },
            "peer profile report");
    }

private:
    SocialPeerProfileOpening m_opening;
    // A guarded pointer, since this port is shared and its coroutines can outlast the interface;
    // it reads as null once the interface is destroyed.
    QPointer<AppUi> m_ui;
    std::shared_ptr<SocialPeerProfilePort> m_profile;
    std::shared_ptr<SocialProfileEntryPort> m_entry;
    std::shared_ptr<transport::TransportService> m_transport;
    std::shared_ptr<DevicesController> m_devices;
    std::shared_ptr<ContentReporter> m_reporter;
    std::function<void()> m_close;
    std::function<void()> m_afterReport;
    TaskOwner m_reports;
};

}  // namespace

QCoro::Task<void> showSocialPeerProfile(AppServices& services, AppUi& ui, SocialPeerProfileOpening opening) {
    // Asked again although openSocialPeerProfile() has asked, because this coroutine can also be
    // called directly.
    if (!ui.root() || !socialProfileEntryAvailable(services, opening.device.id)) co_return;
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // The close callback is needed by the page port before push() has returned an id. The shared
    // optional is filled in afterwards, and until then closing does nothing.
    auto route = std::make_shared<std::optional<Navigator::RouteId>>();
    const auto close = [guarded, route] {
        if (guarded && *route) guarded->popRoute(**route);
    };
    // Must come before the next line, which moves the opening away together with its device.
    auto profile = std::make_shared<GraphPeerProfilePort>(services, opening.device);
    auto page = std::make_shared<GraphPeerPagePort>(services, ui, std::move(opening), profile, close);
    // The availability timer runs on the transport's timers, as its clock does.
    std::shared_ptr<TimerFactory> timers;
    // The resulting pointer refers to the transport's timers but owns the transport itself, so the
    // timers cannot disappear while the profile state still uses them.
    if (auto transport = optionalService<transport::TransportService>(services))
        timers = std::shared_ptr<TimerFactory>(transport, &transport->timers());
    else
        timers = std::make_shared<SystemTimerFactory>();
    auto controller = std::make_unique<SocialPeerProfileController>(profile, page, graphTexts(services), timers);
    const auto pushed =
        navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kSocialPeerProfilePageUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    // If the page could not be pushed, the controller is still owned here and is destroyed on
    // return.
    if (!pushed) co_return;
    *route = pushed->id;
    // The signal covers other routes too, hence the id test. The controller is the connection's
    // context, so the slot is disconnected when it is destroyed and the raw pointer is not used
    // after that.
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), guarded, id = pushed->id](quint64 changed, bool) {
                         if (changed == id && guarded) raw->setRouteCurrent(guarded->isCurrent(id));
                     });
    QObject::connect(controller.get(), &SocialPeerProfileController::closeRequested, &navigator, close);
    // A report may finish after the page has closed, so the controller is reached through a
    // guarded pointer. dependenciesChanged() asks canView() again, and if the report hid the
    // person, the state retires what it holds.
    page->setAfterReport([guardedController = QPointer<SocialPeerProfileController>(controller.get())] {
        if (guardedController) guardedController->state().dependenciesChanged();
    });
    // The controller goes with its page.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
    // The route can close while a report is still running; waiting here keeps the page port alive
    // until that report has ended.
    co_await page->close();
}

void openSocialPeerProfile(AppServices& services, SocialPeerProfileOpening opening) {
    if (!services.contains<AppUi>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root() || !socialProfileEntryAvailable(services, opening.device.id)) return;
    // The lambda keeps the services by reference, so they must outlive the screen's task. It owns
    // its copy of the opening and passes a further copy to the coroutine.
    screensRootOf(*ui).navigator().startScreen(
        [&services, shown = ui.get(), opening = std::move(opening)] {
            return showSocialPeerProfile(services, *shown, opening);
        },
        "social peer profile");
}

bool socialProfileReportAvailable(AppServices& services) { return services.contains<ContentReporter>(); }

// Reports a person without the page being open. With no reporter it ends silently, so a caller
// that needs to know asks socialProfileReportAvailable() first.
QCoro::Task<void> reportSocialProfile(AppServices& services, Device device) {
    const auto reporter = optionalService<ContentReporter>(services);
    if (!reporter) co_return;
    co_await showProfileReport(*reporter, device);
}

}  // namespace ulvox
