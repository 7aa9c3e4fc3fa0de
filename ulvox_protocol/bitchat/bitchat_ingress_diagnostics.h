// Why received Bitchat traffic was dropped. A drop is never told to the
// sender or the user; each names one BitchatIngressRejection, and the first
// one since the record was opened stays in the discovery runtime's
// BitchatIngressDiagnostics with a few saturating counters beside it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace ulvox::bitchat {

enum class BitchatIngressRejection {
    // The receive path of a discovery generation.
    physicalScope,
    frameSize,
    receiveCapacity,
    frameSyntax,
    // The fragment assembler.
    fragmentSyntax,
    fragmentBounds,
    fragmentConflict,
    fragmentReassembly,
    fragmentCapacity,
    fragmentExpired,
    // The public channel, for public files of other senders.
    publicRoute,
    signatureMissing,
    timestamp,
    mediaPurpose,
    senderKeyMissing,
    senderKeyMismatch,
    signatureInvalid,
    compressedPayload,
    fileSyntax,
    // The public ingress of the public room.
    mediaLength,
    mediaMime,
    imageContainer,
    imagePreparation,
    imagePurpose,
    aacContainer,
    audioPreparation,
    history,
    policyOrQuota,
};

// The member name, as logs show it ("fragmentConflict").
const char* bitchatIngressRejectionName(BitchatIngressRejection rejection);

using BitchatRejectionHook = std::function<void(BitchatIngressRejection)>;

// Calls the hook, when there is one, and swallows whatever it throws: a
// faulty observer must not disturb the component that reports.
void reportBitchatIngressRejection(const BitchatRejectionHook& hook, BitchatIngressRejection rejection) noexcept;

// The details of an undecodable fragment; accepted and not kept.
struct BitchatFragmentDetails {
    std::optional<int> fragmentFlags;
    std::optional<std::int64_t> fragmentWireBytes;
    std::optional<std::int64_t> fragmentDecodedBytes;
};

class BitchatIngressDiagnostics {
public:
    // Keeps the first rejection only.
    void reject(BitchatIngressRejection rejection, const BitchatFragmentDetails& details = {});
    // A decoded received packet of type 32 or 34.
    void frame(int type);
    void file();
    void accepted();
    // The content of a received audio file; deliberately without effect.
    void audioHeader(std::span<const std::uint8_t> bytes);
    // Clears everything; a closed record ignores every later call.
    void close();

    std::optional<BitchatIngressRejection> firstRejection() const { return m_firstRejection; }
    std::uint64_t frameCount() const { return m_frameCount; }
    std::uint64_t fragmentCount() const { return m_fragmentCount; }
    std::uint64_t fileCount() const { return m_fileCount; }
    std::uint64_t acceptedCount() const { return m_acceptedCount; }
    bool closed() const { return m_closed; }

private:
    std::optional<BitchatIngressRejection> m_firstRejection;
    std::uint64_t m_frameCount = 0;
    std::uint64_t m_fragmentCount = 0;
    std::uint64_t m_fileCount = 0;
    std::uint64_t m_acceptedCount = 0;
    bool m_closed = false;
};

}  // namespace ulvox::bitchat
