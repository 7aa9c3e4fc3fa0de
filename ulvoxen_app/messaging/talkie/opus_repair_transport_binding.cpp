#include "ulvoxen_app/messaging/talkie/opus_repair_transport_binding.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/transport_service/core/transport_application_dispatch.h"
#include "ulvoxen_app/transport_service/core/transport_identity.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core/transport_mesh_privacy.h"
#include "ulvoxen_app/transport_service/transport_service.h"
#include "ulvoxen_app/transport_service/channels/private_transfer_control.h"

namespace ulvox::transport {

namespace {

// The session's repair frame goes out sealed for the contact's public
// profile and ends as soon as the session closes.
QCoro::Task<void> sendRepairFrame(TransportService* service, TransportOpusRepair::RepairSend send) {
    const TransportMeshPrivacy::MeshNoiseSession* noise = service->meshPrivacy().meshNoise(send.contactId);
    if (noise == nullptr || !noise->session || noise->session.get() != send.session.session.get() || !send.current()) {
        throw FilePeerUnavailable();
    }
    const std::string token = noise->token;
    QPointer<SecureSession> session(noise->session.get());
    const std::optional<PeerProfile> recipient = service->discoveryIdentity().currentPublicProfile(send.contactId);
    const std::shared_ptr<const MeshIdentity> alias = service->discoveryIdentity().keyring().current();
    if (!recipient) throw FilePeerUnavailable();
    Bytes frame = BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(send.frame));
    auto sealing = session->sealDatagram(std::move(frame), token);
    Bytes datagram = co_await std::move(sealing);
    if (session.isNull() || !send.current()) throw FilePeerUnavailable();

    SharedResult<void> cancel;
    const QMetaObject::Connection stateWatch =
        QObject::connect(session.data(), &SecureSession::stateChanged, [cancel](SessionState state) {
            if (state == SessionState::closed) cancel.complete();
        });
    const QMetaObject::Connection endWatch =
        QObject::connect(session.data(), &QObject::destroyed, [cancel] { cancel.complete(); });
    MeshSendOptions options;
    options.waitForReceipt = true;
    options.cancelled = cancel;
    options.current = send.current;
    options.bulk = send.bulk;
    options.priority = send.bulk ? TransmissionPriority::media : TransmissionPriority::control;
    options.recipientProfile = *recipient;
    std::exception_ptr failure;
    try {
        auto sending = service->mesh().send(send.profileId, std::move(datagram), alias, std::move(options));
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    QObject::disconnect(stateWatch);
    QObject::disconnect(endWatch);
    if (failure) std::rethrow_exception(failure);
}

// The repair's entry in the feature registration: no wire type of its own
// (the receive path's admissions hand it the transfer control requests and
// repair frames ahead of every type), and the close step.
class OpusRepairFeature final : public TransportFeature {
public:
    explicit OpusRepairFeature(std::weak_ptr<TransportOpusRepair> repair) : m_repair(std::move(repair)) {}

    FeatureRegistration registration() override { return {"opusRepair", {}}; }
    QCoro::Task<void> close() override {
        if (const auto held = m_repair.lock()) held->close();
        co_return;
    }

private:
    std::weak_ptr<TransportOpusRepair> m_repair;
};

}  // namespace

std::shared_ptr<TransportOpusRepair> attachOpusRepair(TransportService& service, TransportOpusRepair::Hooks hooks) {
    TransportService* s = &service;
    hooks.closed = [s] { return s->closed(); };
    hooks.talkieProfile = [s] { return s->bleTalkieProfile().has_value(); };
    hooks.filePeerPermitted = [s](const std::string& contactId) { return s->filePeerPermitted(contactId); };
    hooks.canCommunicate = [s] {
        const auto& login = s->dependencies().login;
        return login && login->canCommunicate();
    };
    hooks.meshSession = [s](const std::string& contactId) -> std::optional<TransportOpusRepair::MeshSession> {
        const TransportMeshPrivacy::MeshNoiseSession* noise = s->meshPrivacy().meshNoise(contactId);
        if (noise == nullptr || !noise->session) return std::nullopt;
        return TransportOpusRepair::MeshSession{noise->session, noise->token};
    };
    hooks.negotiatedLiveTalkie = [](const void* session) {
        // Asked only about the session the privacy records hold for the
        // contact, whose identity is that session's address.
        const auto* live = static_cast<const SecureSession*>(session);
        return live != nullptr && live->bleTalkieLiveNegotiated();
    };
    hooks.publicProfileId = [s](const std::string& contactId) -> std::optional<std::string> {
        const std::optional<PeerProfile> profile = s->discoveryIdentity().currentPublicProfile(contactId);
        return profile ? std::optional<std::string>(profile->id) : std::nullopt;
    };
    hooks.discoveryIdentity = [s]() -> std::shared_ptr<const void> { return s->identityState().sharedDiscovery(); };
    hooks.sendFrame = [s](TransportOpusRepair::RepairSend send) { return sendRepairFrame(s, std::move(send)); };
    hooks.request = [s](std::string peerId, std::string method, ValueMap body,
                        TransportOpusRepair::ControlSend send) -> QCoro::Task<std::optional<ValueMap>> {
        auto asking =
            s->transferControl().request(std::move(peerId), std::move(method), std::move(body), std::move(send));
        co_return co_await std::move(asking);
    };
    hooks.serve = [s](std::string peerId, ValueMap map, TransportOpusRepair::Current current,
                      TransportOpusRepair::ControlHandler handler,
                      TransportOpusRepair::ControlSend send) -> QCoro::Task<bool> {
        auto serving = s->transferControl().receive(std::move(peerId), std::move(map), std::move(current),
                                                    std::move(handler), std::move(send));
        co_return co_await std::move(serving);
    };
    auto repair = std::make_shared<TransportOpusRepair>(std::move(hooks));
    // The receive path's registrations are what keep the repair: the
    // message service holds it only weakly.
    TransportOpusRepair::receiveOn(repair, service.applicationDispatch().admissions);
    // Its close step retires every lease lent so far, before the other
    // feature endpoints and the sessions the leases copied close: a clip in
    // flight stops at its next step instead of meeting a transport going
    // away.
    service.features().add(std::make_unique<OpusRepairFeature>(repair));
    return repair;
}

}  // namespace ulvox::transport
