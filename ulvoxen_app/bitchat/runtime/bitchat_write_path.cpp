/*
 * Writes one frame to a set of links, whole where it fits and cut into fragments where it does
 * not. write() goes through the links one after the other, asks the backend for each link's
 * maximum and hands every part to the link as an operation that runs sendPart(). The parts share
 * one WriteState, and live() is asked again after each wait. A link refused before its turn starts
 * is skipped, while a refusal later on throws and ends the whole call, even if earlier links
 * already have the frame.
 */
#include "ulvoxen_app/bitchat/runtime/bitchat_write_path.h"

#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>

#include "ulvox_protocol/bitchat/bitchat_fragments.h"
#include "ulvoxen_app/bitchat/runtime/bitchat_runtime_host.h"
#include "ulvoxen_app/links/ble/bitchat_ble_backend.h"
#include "ulvoxen_app/links/ble/ble_bitchat_link.h"

namespace ulvox::bitchat {

std::string bitchatWriteRefusalText(BitchatWriteRefusal refusal) {
    switch (refusal) {
        case BitchatWriteRefusal::generationBeforePurpose: return "BitchatWriteRefusal.generationBeforePurpose";
        case BitchatWriteRefusal::purpose: return "BitchatWriteRefusal.purpose";
        case BitchatWriteRefusal::linkReady: return "BitchatWriteRefusal.linkReady";
        case BitchatWriteRefusal::generationAfterLink: return "BitchatWriteRefusal.generationAfterLink";
    }
    // Reached only by a value outside the enumerators; without a default case, a compiler's switch
    // warning can still point out a new enumerator that has no text.
    return "BitchatWriteRefusal.unknown";
}

std::string bitchatWriteCheckpointText(BitchatWriteCheckpoint checkpoint) {
    switch (checkpoint) {
        case BitchatWriteCheckpoint::afterMaximum: return "BitchatWriteCheckpoint.afterMaximum";
        case BitchatWriteCheckpoint::beforePart: return "BitchatWriteCheckpoint.beforePart";
        case BitchatWriteCheckpoint::afterNative: return "BitchatWriteCheckpoint.afterNative";
    }
    return "BitchatWriteCheckpoint.unknown";
}

namespace {

// What the parts of one write share: the checks, and whether the first
// platform write of the whole call has happened.
struct WriteState {
    std::shared_ptr<BitchatDiscoveryGeneration> generation;
    BitchatGate purpose;
    BitchatGate beforeDispatch;
    // Read through the pointer at the moment of a refusal, not copied at the start, so it shows
    // what the caller stored last.
    std::shared_ptr<const std::optional<std::string>> purposeName;
    // One flag for all links and parts: two links with three parts each make six sendPart() calls
    // but ask beforeDispatch once.
    bool dispatched = false;

    // What the caller's gate said when it last refused.
    std::optional<std::string> purposeNow() const { return purposeName ? *purposeName : std::nullopt; }
};

// The per-link check; records the refusal it stopped at.
bool live(WriteState& state, const std::shared_ptr<BleBitchatLink>& link,
          std::optional<BitchatWriteRefusal>& refusal) {
    const auto refuse = [&refusal](BitchatWriteRefusal at) {
        refusal = at;
        return false;
    };
    try {
        // Asked again at the end, since the gate and the link check run in between and the
        // generation may have ended meanwhile; the two refusals tell which check stopped it. An
        // empty gate refuses like one that answers false.
        if (!state.generation->current()) return refuse(BitchatWriteRefusal::generationBeforePurpose);
        if (!state.purpose || !state.purpose()) return refuse(BitchatWriteRefusal::purpose);
        if (!state.generation->usable(link)) return refuse(BitchatWriteRefusal::linkReady);
        if (!state.generation->current()) return refuse(BitchatWriteRefusal::generationAfterLink);
    } catch (...) {
        // An exception from any of the four checks becomes a refusal and is recorded as `purpose`,
        // so that value does not prove that the gate itself said no.
        return refuse(BitchatWriteRefusal::purpose);
    }
    return true;
}

QCoro::Task<void> sendPart(std::shared_ptr<WriteState> state, BitchatBleBackend* backend,
                           std::shared_ptr<BleBitchatLink> link, Bytes part) {
    std::optional<BitchatWriteRefusal> refusal;
    // The link decides when the operation runs, so the check made in write() may be out of date by
    // now.
    if (!live(*state, link, refusal)) {
        throw BitchatWriteRetired(BitchatWriteCheckpoint::beforePart, refusal, state->purposeNow());
    }
    if (!state->dispatched) {
        state->dispatched = true;
        if (state->beforeDispatch && !state->beforeDispatch()) throw StateError(BitchatWritePath::kDispatchRefused);
    }
    co_await backend->sendBitchat(link->device(), link->role(), std::move(part));
    // By now the backend has finished sending this part; the exception stops what follows and does
    // not mean that nothing went out.
    if (!live(*state, link, refusal)) {
        throw BitchatWriteRetired(BitchatWriteCheckpoint::afterNative, refusal, state->purposeNow());
    }
}

}  // namespace

QCoro::Task<void> BitchatWritePath::write(std::shared_ptr<BitchatDiscoveryGeneration> generation, BitchatFrame frame,
                                          BitchatGate purpose, BitchatWriteOptions options) {
    // A copy, so links that come or go during the waits do not disturb the loop. A captured list
    // is taken as it is, and an empty one ends in kNoLink.
    const std::vector<std::shared_ptr<BleBitchatLink>> targets =
        options.capturedTargets ? *options.capturedTargets : generation->usableLinks();
    auto state = std::make_shared<WriteState>();
    state->generation = generation;
    state->purpose = std::move(purpose);
    state->beforeDispatch = std::move(options.beforeDispatch);
    state->purposeName = std::move(options.diagnosticPurpose);
    BitchatBleBackend* backend = &generation->m_backend;
    bool written = false;
    for (const auto& link : targets) {
        std::optional<BitchatWriteRefusal> refusal;
        if (!live(*state, link, refusal)) continue;
        const int maximum = co_await backend->maximumBitchatPacketLength(link->device(), link->role());
        if (!live(*state, link, refusal)) {
            throw BitchatWriteRetired(BitchatWriteCheckpoint::afterMaximum, refusal, state->purposeNow());
        }
        std::vector<Bytes> parts;
        const ByteView whole = frame.bytes();
        // The test for a positive maximum comes first because a negative one would turn into a
        // huge size in the cast and let any frame through whole. With a maximum of 182, a frame of
        // 182 bytes goes whole and one of 183 is split.
        if (maximum > 0 && whole.size() <= static_cast<std::size_t>(maximum)) {
            parts.emplace_back(whole.begin(), whole.end());
        } else {
            // Drawn anew for each link that needs fragments, as the cut depends on that link's
            // maximum.
            Bytes fragmentId(kBitchatFragmentIdSize);
            generation->m_runtime.random(fragmentId);
            const std::optional<std::vector<BitchatFrame>> fragments = BitchatFragments::split(
                frame, BitchatFragmentLimits::assemblyBytes(frame.type()), maximum, fragmentId);
            // A frame that cannot be split for this link skips the link only; it does not count as
            // written.
            if (!fragments) continue;
            for (const auto& fragment : *fragments) parts.emplace_back(fragment.bytes().begin(), fragment.bytes().end());
        }
        for (auto& part : parts) {
            // Taken before the capture below moves the bytes out of `part`.
            const auto size = static_cast<std::int64_t>(part.size());
            // The operation owns its bytes and shares the state, and sendPart() takes copies, so
            // neither depends on this loop's variables once the link holds it.
            const BitchatWriteOperation send = [state, backend, link, bytes = std::move(part)] {
                return sendPart(state, backend, link, bytes);
            };
            co_await link->write(size, send, options.priority);
        }
        written = true;
    }
    // Thrown when there were no targets or every one was skipped; one link that took all its parts
    // is enough for success.
    if (!written) throw StateError(kNoLink);
}

}  // namespace ulvox::bitchat
