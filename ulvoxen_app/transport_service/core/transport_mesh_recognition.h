// TransportMeshRecognition: the transport service's companion that, when the
// mesh routes change, remembers the alias under which each contact the
// router has a route to announces itself. A sealed private packet is
// addressed to that current alias, so a contact reached only over the mesh
// (out of radio range, the LAN cut) becomes reachable once its presence
// arrives through a relay.
#pragma once

#include <QCoroFwd>

namespace ulvox::transport {

class TransportContactsPort;
struct TransportDependencies;
class TransportLifePort;
class TransportMeshPort;

class TransportMeshRecognition {
public:
    // What the recognition reads of the transport: its collaborators (the
    // logger), life, contacts and mesh. Each must outlive the companion.
    struct Ports {
        const TransportDependencies& dependencies;
        TransportLifePort& life;
        TransportContactsPort& contacts;
        TransportMeshPort& mesh;
    };

    explicit TransportMeshRecognition(Ports ports);
    ~TransportMeshRecognition();
    TransportMeshRecognition(const TransportMeshRecognition&) = delete;
    TransportMeshRecognition& operator=(const TransportMeshRecognition&) = delete;

    // For every known mesh peer with a route that is recognised as a
    // permitted, unblocked contact: once per contact, the newest presence
    // first. A failing write is logged and the next contact goes on.
    QCoro::Task<void> rememberRoutedContacts();

private:
    Ports m_ports;
};

}  // namespace ulvox::transport
