// What the contact trust companion is built over: the narrow objects it
// reads, the hooks of its companions (verification, identity changes, the
// in-person window and recordings) bound by the service that builds it, and
// the few service parts a recording reaches. The companion binds the hooks
// that answer from its own companions itself.
#pragma once

#include <functional>

#include <QMetaObject>

#include "ulvox_async/cancellation.h"
#include "ulvoxen_app/transport_service/contacts/contact_identity_changes.h"
#include "ulvoxen_app/transport_service/contacts/contact_recordings.h"
#include "ulvoxen_app/transport_service/contacts/contact_verification.h"
#include "ulvoxen_app/transport_service/contacts/in_person_addition.h"
#include "ulvoxen_app/transport_service/transport_contact_trust.h"

namespace ulvox::transport {

struct TransportContactTrust::Ports {
    ContactState& contactState;
    PairingRequests& requests;
    PairingHooks& pairing;
    // None: the companion runs on real time.
    TimerFactory* timers = nullptr;
    // Ends the verification's waits when the transport's life ends.
    CancellationToken token;
    // Looked up on each recording: built before them, read only then.
    std::function<DiscoveryIdentity&()> discoveryIdentity;
    std::function<ContactBook&()> contactBook;
    // Calls `changed` on every change of the mesh revision while the
    // returned connection holds; the companion drops it when it goes.
    std::function<QMetaObject::Connection(std::function<void()> changed)> watchMeshRevision;
    VerificationHooks verification;
    IdentityChangeHooks identityChanges;
    InPersonHooks inPerson;
    ContactRecordingHooks recordings;
};

}  // namespace ulvox::transport
