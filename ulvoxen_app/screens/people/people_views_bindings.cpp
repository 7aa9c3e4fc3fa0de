#include "ulvoxen_app/screens/people/people_views_bindings.h"

#include <algorithm>

#include <QCoroTask>
#include <QUrl>

#include "ulvox_protocol/social_profile.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/people/pairing_dialog.h"
#include "ulvoxen_app/transport_service/contacts/pairing_requests.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/transport_pairing.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

QCoro::Task<void> showPairingDialog(AppUi& ui, std::shared_ptr<transport::TransportService> transport,
                                    std::shared_ptr<PeerConnectionRequest> request) {
    if (!transport) co_return;
    auto showing = showPairingDialog(ui, transport->pairing().requests().connectionRequests, std::move(request));
    co_await showing;
}

VerificationRequestPorts verificationRequestPorts(std::shared_ptr<transport::TransportService> transport) {
    VerificationRequestPorts ports;
    if (!transport) return ports;
    ports.secureReady = [transport](const std::string& id) { return transport->isSecureReady(id); };
    ports.requested = [transport](const std::string& id) {
        const auto under = transport->pairing().requests().verificationsUnderWay.value();
        return std::find(under.begin(), under.end(), id) != under.end();
    };
    ports.requestVerification = [transport](std::string id) { return transport->requestVerification(std::move(id)); };
    return ports;
}

IntroductionSheetPorts introductionSheetPorts(std::shared_ptr<transport::TransportService> transport,
                                              std::string subjectId) {
    IntroductionSheetPorts ports;
    if (!transport) return ports;
    ports.choices = [transport, subjectId] { return transport->introductionChoices(subjectId); };
    ports.introduce = [transport](std::string subject, std::string chosen, std::function<bool()> current,
                                  std::optional<std::string> note) -> QCoro::Task<void> {
        auto offering = transport->introduce(std::move(subject), std::move(chosen), std::move(current), std::move(note));
        co_await offering;
    };
    return ports;
}

ContactResetPorts contactResetPorts(std::shared_ptr<transport::TransportService> transport) {
    ContactResetPorts ports;
    if (!transport) return ports;
    ports.clearVerification = [transport](std::string peerId) { return transport->clearVerification(std::move(peerId)); };
    ports.resetPairing = [transport](std::string peerId) { return transport->resetPairing(std::move(peerId)); };
    return ports;
}

NewConversationPorts newConversationPorts(std::shared_ptr<transport::TransportService> transport) {
    NewConversationPorts ports;
    // FIXME: private rooms are not built yet; the sheet offers no room tiles.
    ports.privateRooms = [] { return std::shared_ptr<const void>(); };
    if (transport) ports.groupsReady = [transport] { return transport->groupState().groupsReady(); };
    return ports;
}

void openConversationEntry(AppServices& services, AppUi& ui, const Device& device) {
    if (services.contains<ConversationScreens>()) {
        services.read<ConversationScreens>()->openConversation(device);
        return;
    }
    ui.open(QUrl(QString::fromLatin1(kPlaceholderPageUrl)),
            {{QStringLiteral("pageName"), QStringLiteral("Chat")},
             {QStringLiteral("detail"), QString::fromStdString(sanitizeNickname(device.username))}});
}

}  // namespace ulvox
