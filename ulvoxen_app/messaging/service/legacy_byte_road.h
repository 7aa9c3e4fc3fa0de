// LegacyByteRoad: the receiving road of old nearby peers without a mesh
// identity. Their raw byte payloads are either a legacy key exchange, which
// the encryption lifecycle consumes, or a message envelope encrypted under
// the pairwise legacy key. A decrypted envelope marks the peer alive and is
// applied leniently: replies are not kept and a message that is not from
// the peer to this device is dropped. Failures are reported as errors of
// received messages and never reach the peer.
#pragma once

#include <cstddef>
#include <string>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"

namespace ulvox {

class FileHistoryOperation;
class PrivateMessageService;

class LegacyByteRoad {
public:
    static constexpr std::size_t kMaxPayloadBytes = 65536;
    static constexpr const char* kReceiveFailure = "Error processing received message: ";

    explicit LegacyByteRoad(PrivateMessageService& service) : m_service(service) {}

    // Handles one payload inside the peer's file-history operation.
    QCoro::Task<void> receive(std::string peer, Bytes bytes, FileHistoryOperation& operation);

private:
    void report(const std::string& peer, const std::string& failure) const;

    PrivateMessageService& m_service;
};

}  // namespace ulvox
