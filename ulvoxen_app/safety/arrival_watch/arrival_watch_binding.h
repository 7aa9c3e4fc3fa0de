// The watcher's side bound to the application: the facts the access policy
// reads (the login's rights, the contact-access setting, the blacklist, the
// community policy, the transport's contacts and groups) and the changes of
// them that the arrival runtime follows.
#pragma once

#include <memory>

#include "ulvoxen_app/safety/arrival_watch/arrival_access_policy.h"
#include "ulvoxen_app/safety/arrival_watch/arrival_runtime.h"

namespace ulvox {

class BlacklistService;
class CommunityPolicyService;
class ContactAccessService;
class LoginController;

namespace transport {
class TransportService;
}

namespace arrival {

struct ArrivalWatchBindingInputs {
    std::shared_ptr<transport::TransportService> transport;
    std::shared_ptr<BlacklistService> blacklist;
    std::shared_ptr<CommunityPolicyService> community;
    // None in a graph without the contact-access setting: contacts are then
    // not restricted.
    std::shared_ptr<ContactAccessService> contactAccess;
    std::shared_ptr<LoginController> login;
};

std::shared_ptr<ArrivalAccessFacts> makeArrivalAccessFacts(const ArrivalWatchBindingInputs& inputs);
std::shared_ptr<ArrivalChanges> makeArrivalChanges(const ArrivalWatchBindingInputs& inputs);

}  // namespace arrival
}  // namespace ulvox
