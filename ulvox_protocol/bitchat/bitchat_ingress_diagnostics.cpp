/*
 * Turns rejection reasons into log names, passes them to an optional observer, and keeps a small
 * record of received traffic. The record holds the first rejection and four counters, and its
 * updates are dropped once it is closed. Reporting through the hook and storing in the record are
 * separate steps: a reason enters the record only through a call to reject.
 */
#include "ulvox_protocol/bitchat/bitchat_ingress_diagnostics.h"

#include <limits>

namespace ulvox::bitchat {
namespace {

// Counters stop at the largest value instead of wrapping.
void saturatingIncrement(std::uint64_t& counter) {
    // Unsigned overflow would wrap to 0 and make a busy record look idle, so the test comes before
    // the increment.
    if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

}  // namespace

const char* bitchatIngressRejectionName(BitchatIngressRejection rejection) {
    switch (rejection) {
        case BitchatIngressRejection::physicalScope: return "physicalScope";
        case BitchatIngressRejection::frameSize: return "frameSize";
        case BitchatIngressRejection::receiveCapacity: return "receiveCapacity";
        case BitchatIngressRejection::frameSyntax: return "frameSyntax";
        case BitchatIngressRejection::fragmentSyntax: return "fragmentSyntax";
        case BitchatIngressRejection::fragmentBounds: return "fragmentBounds";
        case BitchatIngressRejection::fragmentConflict: return "fragmentConflict";
        case BitchatIngressRejection::fragmentReassembly: return "fragmentReassembly";
        case BitchatIngressRejection::fragmentCapacity: return "fragmentCapacity";
        case BitchatIngressRejection::fragmentExpired: return "fragmentExpired";
        case BitchatIngressRejection::publicRoute: return "publicRoute";
        case BitchatIngressRejection::signatureMissing: return "signatureMissing";
        case BitchatIngressRejection::timestamp: return "timestamp";
        case BitchatIngressRejection::mediaPurpose: return "mediaPurpose";
        case BitchatIngressRejection::senderKeyMissing: return "senderKeyMissing";
        case BitchatIngressRejection::senderKeyMismatch: return "senderKeyMismatch";
        case BitchatIngressRejection::signatureInvalid: return "signatureInvalid";
        case BitchatIngressRejection::compressedPayload: return "compressedPayload";
        case BitchatIngressRejection::fileSyntax: return "fileSyntax";
        case BitchatIngressRejection::mediaLength: return "mediaLength";
        case BitchatIngressRejection::mediaMime: return "mediaMime";
        case BitchatIngressRejection::imageContainer: return "imageContainer";
        case BitchatIngressRejection::imagePreparation: return "imagePreparation";
        case BitchatIngressRejection::imagePurpose: return "imagePurpose";
        case BitchatIngressRejection::aacContainer: return "aacContainer";
        case BitchatIngressRejection::audioPreparation: return "audioPreparation";
        case BitchatIngressRejection::history: return "history";
        case BitchatIngressRejection::policyOrQuota: return "policyOrQuota";
    }
    // Reached only by a value that is none of the enumerators, such as a cast integer. Without a
    // default label, compilers can warn when a new enumerator has no case.
    return "unknown";
}

void reportBitchatIngressRejection(const BitchatRejectionHook& hook, BitchatIngressRejection rejection) noexcept {
    // Calling an empty std::function throws bad_function_call, so a missing hook returns here.
    // What a real hook throws must end in the catch, because an exception leaving a noexcept
    // function calls std::terminate.
    if (!hook) return;
    try {
        hook(rejection);
    } catch (...) {
        // The hook only observes; its failure changes nothing for the reporter.
    }
}

void BitchatIngressDiagnostics::reject(BitchatIngressRejection rejection, const BitchatFragmentDetails&) {
    // fragmentConflict followed by timestamp leaves fragmentConflict: later reasons are neither
    // stored nor counted.
    if (m_closed || m_firstRejection) return;
    m_firstRejection = rejection;
}

void BitchatIngressDiagnostics::frame(int type) {
    if (m_closed) return;
    saturatingIncrement(m_frameCount);
    // A fragment enters both counters: after one packet of type 32 and one of type 34 the frame
    // count is 2 and the fragment count 1.
    if (type == 32) saturatingIncrement(m_fragmentCount);
}

void BitchatIngressDiagnostics::file() {
    if (!m_closed) saturatingIncrement(m_fileCount);
}

void BitchatIngressDiagnostics::accepted() {
    if (!m_closed) saturatingIncrement(m_acceptedCount);
}

void BitchatIngressDiagnostics::audioHeader(std::span<const std::uint8_t>) {}

void BitchatIngressDiagnostics::close() {
    // No method sets this back to false, so after close the counters stay 0 and firstRejection
    // stays empty.
    m_closed = true;
    m_firstRejection.reset();
    m_frameCount = 0;
    m_fragmentCount = 0;
    m_fileCount = 0;
    m_acceptedCount = 0;
}

}  // namespace ulvox::bitchat
