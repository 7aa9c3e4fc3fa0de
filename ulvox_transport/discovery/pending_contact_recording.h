// PendingContactRecording: a peer recorded in person, from the staging of
// the recording until the user's confirmation made it a contact (or it was
// retired). It notes what the recording session showed, so that later steps
// can tell whether they still act on that very session and identity.
#pragma once

#include <optional>
#include <string>

#include <QPointer>

#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/discovery/contact_persistence.h"
#include "ulvox_transport/session/secure_session.h"

namespace ulvox {

struct PendingContactRecording {
    // The session's connection id at staging, "" when it had none.
    std::string transcript;
    // Public identifier of the identity keys of the session's peer profile.
    std::string fingerprint;
    PeerProfile profile;
    // The "recipient" key of that profile's identity.
    std::string recipient;
    // The recording session; null once it is gone. A session replaces its
    // peer profile only before the identity exchange, so the same session
    // showing an equal profile shows the very profile recorded.
    QPointer<const SecureSession> session;
    // The staging write was confirmed.
    bool stored = false;
    // The store refused the write and the recording goes on in memory only.
    bool temporary = false;

    // None unless the session has a peer profile with identity keys.
    static std::optional<PendingContactRecording> fromSession(const SecureSession& session);

    // The marker under "contactRecordings": {"transcript", "fingerprint"}.
    ValueMap toJson() const;
    PendingContactPair pair() const { return {fingerprint, transcript}; }
    bool matches(const SecureSession& session) const;
    // matches() for a session that may be gone.
    bool matchesRecordingSession() const;
};

// The public identifier of a profile's identity keys; none without keys or
// for keys that do not decode.
std::optional<std::string> identityFingerprint(const PeerProfile& profile);
std::optional<std::string> identityFingerprint(const Value& profileJson);

}  // namespace ulvox
