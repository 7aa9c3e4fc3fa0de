// Binds the social companions to the transport's life: the contact moments'
// refresh and close among the feature endpoints, the sociable companion's
// questions about the moment binding, and the observation of the community
// policies. The companions register their receivers themselves.
#pragma once

#include <functional>
#include <memory>

#include <QCoroFwd>

namespace ulvox {

class BlacklistService;
class CommunityPolicyService;

namespace transport {

struct TransportLifeHooks;
class TransportContactMoments;
class TransportProfilePhotos;
class TransportSocialProfile;
class TransportSociable;

namespace social_binding {

// The moment rows, the moment connections' refresh, the sociable
// companion's questions about the binding, and the binding's close among
// the feature endpoints.
void bindMoments(TransportLifeHooks& life, TransportSociable& sociable, TransportContactMoments& moments);
// The refresh of the moment connections once a mesh pairing brought a
// contact's session up.
std::function<QCoro::Task<void>()> momentRefresh(TransportContactMoments& moments);
// Observes the muted authors and hidden content of the community policy and
// the blocked ids, each read when the observation starts; answers the stop.
std::function<std::function<void()>(std::function<void()> changed)> policyObservation(
    std::function<std::shared_ptr<CommunityPolicyService>()> community,
    std::function<std::shared_ptr<BlacklistService>()> blacklist);

}  // namespace social_binding
}  // namespace transport
}  // namespace ulvox
