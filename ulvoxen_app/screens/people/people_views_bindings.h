// The people views bound to the transport service: what the screens that
// host them (the conversation list, the conversation screen, the area
// posts) hand to each view. Private rooms are not part of this build, so
// the new-conversation sheet offers no room tiles.
#pragma once

#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/model/device.h"

#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"
#include "ulvoxen_app/screens/people/verification_controller.h"

namespace ulvox {

class AppServices;

class AppUi;
class PeerConnectionRequest;

namespace transport {
class TransportService;
}

// The pairing dialog over the transport service's pending requests.
QCoro::Task<void> showPairingDialog(AppUi& ui, std::shared_ptr<transport::TransportService> transport,
                                    std::shared_ptr<PeerConnectionRequest> request);

VerificationRequestPorts verificationRequestPorts(std::shared_ptr<transport::TransportService> transport);

IntroductionSheetPorts introductionSheetPorts(std::shared_ptr<transport::TransportService> transport,
                                              std::string subjectId);

// The reset dialog's operations: clearing the verification or revoking
// the pairing on the transport service.
ContactResetPorts contactResetPorts(std::shared_ptr<transport::TransportService> transport);

NewConversationPorts newConversationPorts(std::shared_ptr<transport::TransportService> transport);

// Opens the conversation with the device, wherever a screen opens one: the
// conversation screen the graph's ConversationScreens role pushes, or, in a
// graph without that screen (a test of these views alone), the named
// placeholder. Every opener goes through this one call.
void openConversationEntry(AppServices& services, AppUi& ui, const Device& device);

}  // namespace ulvox
