/*
 * Builds a live talkie from the parts of one transport service and stores it in that service's
 * feature list. The talkie gets references to the service's parts plus small callbacks that read
 * the service's state when called, so the service must outlive it. Later lookups find it by its
 * feature type.
 */
#include "ulvoxen_app/talkie/live_talkie_transport_binding.h"

#include <functional>
#include <utility>

#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/kernel/foreground_gate.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"
#include "ulvoxen_app/transport_service/core/transport_direct_links.h"
#include "ulvoxen_app/transport_service/core/transport_direct_ports.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox::transport {

LiveTalkieFeature::LiveTalkieFeature(std::unique_ptr<TransportLiveTalkie> talkie) : m_talkie(std::move(talkie)) {}

LiveTalkieFeature::~LiveTalkieFeature() = default;

TransportLiveTalkie& attachLiveTalkie(TransportService& service) {
    TransportService* s = &service;
    // hasUi() is tested first, so without a UI the foreground flag is not read and the answer is
    // false.
    const auto uiForeground = [s] { return s->hasUi() && s->directLinks().uiForeground; };
    auto talkie = std::make_unique<TransportLiveTalkie>(TransportLiveTalkie::Ports{
        service.dependencies(), service, service, service, service.directSessions(), service.featureModel(),
        service.bleTalkieProfile(), uiForeground,
        [s, uiForeground] { return appHasForegroundFocus(s->dependencies().nativeFocus, uiForeground()); },
        [s]() -> std::function<bool()> {
            // Looked up at each call. Without an app UI the returned check passes every time.
            const auto& ui = s->dependencies().appUi;
            if (!ui) return [] { return true; };
            return ui->captureVisibleContent();
        },
        &service.applicationDispatch().admissions, &service.directFeatures().talkie});
    // Taken before the pointer moves into the feature; the move leaves the object in place, so the
    // reference stays valid.
    TransportLiveTalkie& registered = *talkie;
    service.features().add(std::make_unique<LiveTalkieFeature>(std::move(talkie)));
    return registered;
}

TransportLiveTalkie* liveTalkieOf(const TransportService& service) {
    const auto* feature = service.features().find<LiveTalkieFeature>();
    return feature != nullptr ? &feature->talkie() : nullptr;
}

}  // namespace ulvox::transport
