// The graph's side of an identity-change card: what the transport says of a
// person's current notice, and the ports a card works through. The
// conversation list and the conversation screen both show the card, over
// the same transport calls.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/screens/people/contact_renewal_scene.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"

namespace ulvox {

class AppServices;
class ContactAccessService;
class AppUi;

class PeopleScreensTransport;

// A person's current identity-change notice as a screen shows it: the
// notice's identity (another notice replaces the card), the person's name,
// and whether the renewal waits for the other's consent or is being sent.
struct IdentityNoticeState {
    const void* notice = nullptr;
    std::string name;
    bool waiting = false;
    bool sending = false;
};

// None without a notice, or while the transport is gone.
std::optional<IdentityNoticeState> identityNoticeState(const std::weak_ptr<PeopleScreensTransport>& transport,
                                                       const std::string& personId);

// The retry of a person's cancelled renewal the transport offers now: none
// while the person is not within reach as the contact it knows, or while
// the transport is gone.
std::function<QCoro::Task<bool>()> identityChangeRetry(const std::weak_ptr<PeopleScreensTransport>& transport,
                                                       const std::string& personId);

// The card's ports for the person: the acceptance and its cancellation
// over the transport, in-person adding while contacts are restricted, and
// its messages through the UI. `captureFeedback` is the screen's renewal
// scene's capture for the person; `routeCurrent` may be empty.
IdentityChangeCardPorts identityChangeCardPorts(AppServices& services, const std::string& personId,
                                                std::function<ContactRenewalScene::Feedback()> captureFeedback,
                                                std::function<bool()> routeCurrent = {});

}  // namespace ulvox
