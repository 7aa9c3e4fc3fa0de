// TransportMeshRecognition: the transport service's companion that, when the
// mesh routes change, remembers the alias under which each contact the
// router has a route to announces itself. A sealed private packet is
// addressed to that current alias, so a contact reached only over the mesh
// (out of radio range, the LAN cut) becomes reachable once its presence
// arrives through a relay.
#pragma once

#include <QCoroFwd>

namespace ulvox::transport {

class TransportService;

class TransportMeshRecognition {
public:
    explicit TransportMeshRecognition(TransportService& service);
    ~TransportMeshRecognition();
    TransportMeshRecognition(const TransportMeshRecognition&) = delete;
    TransportMeshRecognition& operator=(const TransportMeshRecognition&) = delete;

    // For every known mesh peer with a route that is recognised as a
    // permitted, unblocked contact: once per contact, the newest presence
    // first. A failing write is logged and the next contact goes on.
    QCoro::Task<void> rememberRoutedContacts();

private:
    TransportService& m_service;
};

}  // namespace ulvox::transport
