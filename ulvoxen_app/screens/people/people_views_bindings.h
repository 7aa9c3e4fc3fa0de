// The people views bound to the transport service: what the screens that
// host them (the conversation list, the conversation screen, the area
// posts) hand to each view. The new-conversation sheet's room tiles and
// their entry screen come from its host, which reaches the room screens.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QCoroFwd>

#include "ulvoxen_app/model/device.h"

#include "ulvoxen_app/screens/people/device_card_rules.h"
#include "ulvoxen_app/screens/people/identity_change_card.h"
#include "ulvoxen_app/screens/people/introduction_controller.h"
#include "ulvoxen_app/screens/people/new_conversation_actions.h"
#include "ulvoxen_app/screens/people/people_radar.h"
#include "ulvoxen_app/screens/people/verification_controller.h"

namespace ulvox {

class AppServices;
struct FindingSignalReading;
class TaskOwner;

class AppUi;
class PeerConnectionRequest;

class PeopleScreensTransport;

// The pairing dialog over the transport service's pending requests.
QCoro::Task<void> showPairingDialog(AppUi& ui, std::shared_ptr<PeopleScreensTransport> transport,
                                    std::shared_ptr<PeerConnectionRequest> request);

VerificationRequestPorts verificationRequestPorts(std::shared_ptr<PeopleScreensTransport> transport);

IntroductionSheetPorts introductionSheetPorts(std::shared_ptr<PeopleScreensTransport> transport,
                                              std::string subjectId);

// The reset dialog's operations: clearing the verification or revoking
// the pairing on the transport service.
ContactResetPorts contactResetPorts(std::shared_ptr<PeopleScreensTransport> transport);

NewConversationPorts newConversationPorts(std::shared_ptr<PeopleScreensTransport> transport);

// Opens the conversation with the device, wherever a screen opens one: the
// conversation screen the graph's ConversationScreens role pushes, or, in a
// graph without that screen (a test of these views alone), the named
// placeholder. Every opener goes through this one call.
void openConversationEntry(AppServices& services, AppUi& ui, const Device& device);

// What a tap on a person does in the graph, for every view that opens
// people (the conversation list, the radar): the conversation, a connection
// request run in `tasks` (which must outlive the ports), or the "not
// reachable" message.
PersonOpeningPorts graphPersonOpeningPorts(AppServices& services, TaskOwner& tasks);

// A transport reading as the radar draws it: the same band, the age in
// whole milliseconds rounded down (never below zero), so the expiry timer
// never fires before the reading has run out.
SignalReading radarReadingOf(const FindingSignalReading& reading);

// The radar over the transport service's Bluetooth people signals. Without
// the service (or once it went) the port is closed and opens nothing.
class TransportPeopleRadarPort final : public PeopleRadarPort {
public:
    explicit TransportPeopleRadarPort(std::weak_ptr<PeopleScreensTransport> transport)
        : m_transport(std::move(transport)) {}

    std::unique_ptr<RadarLease> openPeopleRadar(std::function<bool()> mayLook) override;
    // False before the contact book is ready.
    bool hasKnownIdentity(const std::string& id) const override;
    bool closed() const override;
    // Calls `changed` on every change of the people signals until the
    // answer is called; never without a Bluetooth transport.
    std::function<void()> changes(std::function<void()> changed) const;

private:
    std::weak_ptr<PeopleScreensTransport> m_transport;
};

}  // namespace ulvox
