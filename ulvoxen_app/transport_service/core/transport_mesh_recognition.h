// TransportMeshRecognition: the transport service's companion that, when the
// mesh routes change, remembers the alias under which each contact the
// router has a route to announces itself. A sealed private packet is
// addressed to that current alias, so a contact reached only over the mesh
// (out of radio range, the LAN cut) becomes reachable once its presence
// arrives through a relay.
#pragma once

#include <map>
#include <string>
#include <vector>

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
    // first. A failing write is logged and the next contact goes on. A
    // presence remembered by an earlier pass, under the same alias and tags
    // and still bound, is not recognised again.
    QCoro::Task<void> rememberRoutedContacts();

private:
    struct Remembered {
        std::string alias;
        std::vector<std::string> recognition;
        std::string contact;
    };

    Ports m_ports;
    // By mesh peer, the presences the passes remembered; only peers of the
    // route table are kept.
    std::map<std::string, Remembered> m_remembered;
};

}  // namespace ulvox::transport
