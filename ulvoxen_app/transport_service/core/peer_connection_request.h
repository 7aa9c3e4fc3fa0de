// PeerConnectionRequest: one request to connect shown to the user, made by a
// mesh pairing, a direct session or the introduction screen. Its fields are
// fixed at construction; its actions (accept, reject, block, reset, verify)
// run one at a time: while one runs, another does nothing. A failed action
// shows `failed` and can be tried again; a successful one leaves `busy` set,
// since the flow it completed removes the request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>
#include <QObject>
#include <QProperty>

#include "ulvox_async/operation_chain.h"

namespace ulvox {

class WavePhotoChannel;

inline constexpr const char* kVerificationBeforeConsent = "Verification is unavailable before consent";

class PeerConnectionRequest : public QObject, public std::enable_shared_from_this<PeerConnectionRequest> {
    Q_OBJECT
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool failed READ failed NOTIFY failedChanged)

public:
    using Action = std::function<QCoro::Task<void>()>;

    struct Fields {
        std::string name;
        // Empty for introduction requests.
        std::string code;
        std::optional<std::string> deviceId;
        bool verificationOnly = false;
        bool inPerson = false;
        bool outgoing = false;
        bool legacyPeer = false;
        bool neutral = false;
        bool anonymous = false;
        bool wave = false;
        std::shared_ptr<WavePhotoChannel> wavePhoto;
    };

    struct Actions {
        Action accept;
        Action reject;
        Action block;
        Action reset;
        Action verify;
    };

    // ArgumentError "Request actions are required" without accept or reject.
    PeerConnectionRequest(Fields fields, Actions actions);
    ~PeerConnectionRequest() override;

    const Fields& fields() const { return m_fields; }
    const std::string& name() const { return m_fields.name; }
    const std::string& code() const { return m_fields.code; }
    const std::optional<std::string>& deviceId() const { return m_fields.deviceId; }
    bool busy() const { return m_busy; }
    bool failed() const { return m_failed; }

    QCoro::Task<void> accept();
    QCoro::Task<void> reject();
    // The block callback, else the reject callback.
    QCoro::Task<void> block();
    // The reset callback, else the reject callback.
    QCoro::Task<void> reset();
    // Approves the session after the code comparison; nothing without one.
    QCoro::Task<void> verify();
    // The user confirmed that the codes match: the verify action of a
    // verification-only request, under the guard; any other request fails
    // (shown as `failed`) with kVerificationBeforeConsent.
    QCoro::Task<void> confirmVerification();
    // Runs any action (such as a verification's confirmation) under the
    // request's guard.
    QCoro::Task<void> runGuarded(Action action);

    // Raised when what the request shows changed (the waver announced its
    // photo, the photo channel finished); a watching screen reads it first.
    QProperty<quint64> revision;
    void raiseRevision() { revision = revision.value() + 1; }
    // The request's wave photo channel is current and the waver's photo is
    // available to read.
    bool wavePhotoAvailable() const;

Q_SIGNALS:
    void busyChanged();
    void failedChanged();

private:
    void setBusy(bool busy);
    void setFailed(bool failed);

    Fields m_fields;
    Actions m_actions;
    bool m_busy = false;
    bool m_failed = false;
    bool m_acting = false;
    OperationChain m_chain;
};

}  // namespace ulvox
