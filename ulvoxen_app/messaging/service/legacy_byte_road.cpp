// The receiving road of legacy nearby peers.
#include "ulvoxen_app/messaging/service/legacy_byte_road.h"

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/transport_service/connections/connection_health_manager.h"
#include "ulvoxen_app/model/message_envelope.h"
#include "ulvoxen_app/errors/app_error.h"
#include "ulvoxen_app/errors/error_handler_service.h"
#include "ulvoxen_app/messaging/legacy/encryption_lifecycle_service.h"
#include "ulvoxen_app/messaging/webcrypto/webcrypto_encryption_service.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"

namespace ulvox {

// A payload may hold exactly 65536 bytes; one of 65537 is dropped before the try block, so it
// leaves no error report. What passes must be UTF-8 text, since both the key exchange and the
// encrypted envelope travel as strings.
QCoro::Task<void> LegacyByteRoad::receive(std::string peer, Bytes bytes, FileHistoryOperation& operation) {
    if (bytes.size() > kMaxPayloadBytes) co_return;
    const auto& dependencies = m_service.dependencies();
    try {
        std::string text(bytes.begin(), bytes.end());
        if (!isValidUtf8(text)) throw FormatError("Invalid UTF-8");
        // Peers with a mesh identity never use this road.
        if (dependencies.transport()->hasKnownIdentity(peer)) co_return;
        if (!dependencies.encryptionLifecycle || !dependencies.encryption) {
            throw StateError("Legacy encryption unavailable");
        }
        // True means the lifecycle consumed the text as a key exchange. Only on false is the same
        // text treated as ciphertext, so this must come before decryptMessage.
        auto offering = dependencies.encryptionLifecycle->handleRawMessage(peer, text);
        if (co_await std::move(offering)) co_return;
        const std::string decrypted = dependencies.encryption->decryptMessage(text, peer);
        // Marked after decryption, so a payload that fails to decrypt is no sign of life. One that
        // decrypts but does not parse as an envelope still counts.
        if (dependencies.healthManager) dependencies.healthManager->markAlive(peer);
        auto envelope = MessageEnvelope::fromJson(decrypted);
        auto applying = m_service.applyEnvelope(peer, std::move(envelope), operation, false);
        co_await std::move(applying);
    } catch (const std::exception& error) {
        report(peer, describeLegacyFailure(error));
    }
}

// The peer is attached as context under fromDeviceId. Without an error handler the failure is
// dropped silently.
void LegacyByteRoad::report(const std::string& peer, const std::string& failure) const {
    const auto& handler = m_service.dependencies().errorHandler;
    if (!handler) return;
    handler->handleError(AppError(ErrorCategory::network, kReceiveFailure + failure, ErrorSeverity::medium,
                                  AppErrorDetails{.context = ValueMap{{Value("fromDeviceId"), Value(peer)}}}));
}

}  // namespace ulvox
