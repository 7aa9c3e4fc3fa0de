/*
 * Takes one frame through the binding's ingress and decides, when the ingress asks, whether its
 * author is admitted. receive() puts the claim on the binding and runs the ingress; the callback
 * made by admission() leads to admit(), which reads that same claim for the link and the caller's
 * admission. Fingerprints admitted on the way gather in the moderations' claimed set, which
 * protects their stores from pruning until receive() clears it. Without a claim, admit() refuses,
 * so the callback is of use just while a receive runs.
 */
#include "ulvoxen_app/bitchat/room/bitchat_room_reception.h"

#include <exception>
#include <string_view>
#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/bitchat/bitchat_log.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_checks.h"
#include "ulvoxen_app/bitchat/moderation/bitchat_peer_moderation.h"
#include "ulvoxen_app/bitchat/room/bitchat_public_room.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_moderations.h"
#include "ulvoxen_app/bitchat/room/bitchat_room_radio.h"

namespace ulvox::bitchat {

BitchatRoomReception::BitchatRoomReception(Host host, std::shared_ptr<BitchatRoomTransport> transport,
                                           std::shared_ptr<BitchatRoomModerations> moderations)
    : m_host(std::move(host)), m_transport(std::move(transport)), m_moderations(std::move(moderations)) {}

// The binding owns its ingress, so a strong reference to the binding in this callback would keep
// it alive through its own member. If either object is gone, the event is not admitted. admit()
// takes the event and fingerprint by value, so the caller's references are not needed once it
// suspends.
BitchatPublicIngress::Admit BitchatRoomReception::admission(std::weak_ptr<BitchatRoomRadio> radio) {
    const std::weak_ptr<BitchatRoomReception> weak = weak_from_this();
    return [weak, radio](const BitchatPublicEvent& event,
                         const std::string& fingerprint) -> QCoro::Task<std::optional<BitchatPublicIngress::Admission>> {
        const auto self = weak.lock();
        const auto binding = radio.lock();
        if (!self || !binding) co_return std::nullopt;
        QCoro::Task<std::optional<BitchatPublicIngress::Admission>> admitting = self->admit(binding, event, fingerprint);
        co_return co_await std::move(admitting);
    };
}

QCoro::Task<std::optional<BitchatPublicIngress::Admission>> BitchatRoomReception::admit(
    std::shared_ptr<BitchatRoomRadio> radio, BitchatPublicEvent event, std::string fingerprint) {
    const std::shared_ptr<BitchatRoomReception> self = shared_from_this();
    const auto refuse = [&event](std::string_view reason) {
        logBitchatPublicDrop(reason, event.frame);
        return std::optional<BitchatPublicIngress::Admission>{};
    };
    if (!radio->claim() || !radio->current() || !roomCheckHolds(radio->claim()->admission)) {
        co_return refuse("radioNotCurrent");
    }
    // Copied because the claim may be reset while the store loads; the checks after the wait and
    // the returned admission use this copy.
    const std::function<bool()> claimed = radio->claim()->admission;
    // Messages and files are charged to the window as content; other kinds, such as an announce,
    // are passed with false.
    const bool content = event.kind == BitchatPublicKind::message || event.kind == BitchatPublicKind::file;
    if (!self->m_transport->claimBitchatPublicIngress(fingerprint, content, radio->claim()->source)) {
        co_return refuse("ingressWindowFull");
    }
    // Claimed before loading, so that a prune started elsewhere during the wait does not close the
    // store.
    self->m_moderations->claimed().insert(fingerprint);
    QCoro::Task<std::shared_ptr<BitchatPeerModeration>> looking = self->m_moderations->moderation(fingerprint);
    const std::shared_ptr<BitchatPeerModeration> store = co_await std::move(looking);
    if (!radio->current() || !roomCheckHolds(claimed)) co_return refuse("radioNotCurrent");
    // Just a block refuses the author here. A muted author is still admitted, and the mute takes
    // effect when a history page is filtered.
    if (store->blocked()) co_return refuse("authorBlocked");
    const std::function<bool()> access = store->captureAccess();
    const std::string author = BitchatPublicRoom::hex(event.frame.sender());
    // Recorded after the block check, so a blocked author's announce does not update the nickname
    // through this path.
    self->m_moderations->recordAuthor(author, fingerprint);
    if (event.kind == BitchatPublicKind::announce && event.announcement) {
        self->m_moderations->recordNickname(author, event.announcement->nickname());
    }
    const std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
    // The admission is a live question, not a verdict: it turns false later if the binding goes,
    // the claim's admission lapses or the store's access ends.
    co_return BitchatPublicIngress::Admission([weakRadio, claimed, access] {
        const auto binding = weakRadio.lock();
        return binding && binding->current() && roomCheckHolds(claimed) && roomCheckHolds(access);
    });
}

QCoro::Task<bool> BitchatRoomReception::receive(BitchatFrame frame, std::string source,
                                                std::function<bool()> admission,
                                                std::shared_ptr<BitchatRoomRadio> radio) {
    const std::shared_ptr<BitchatRoomReception> self = shared_from_this();
    // Nothing suspends between this test and setting the claim, so two receives cannot both pass
    // it.
    if (radio->claim()) throw StateError(BitchatPublicRoom::kIngressBusy);
    radio->claim() = BitchatRoomRadio::Claim{admission, source};
    std::exception_ptr failure;
    bool stored = false;
    try {
        const std::weak_ptr<BitchatRoomRadio> weakRadio = radio;
        const std::function<bool(const std::shared_ptr<BitchatRoomRadio>&)> owns = self->m_host.ownsRadio;
        // Holds the binding weakly and asks the host whether it is still the owned one, so a
        // replaced binding ends the receive's purpose.
        std::function<bool()> purpose = [weakRadio, owns, admission] {
            const auto binding = weakRadio.lock();
            return binding && owns(binding) && roomCheckHolds(admission);
        };
        QCoro::Task<bool> receiving =
            radio->ingress()->receive(std::move(frame), self->m_host.nowMilliseconds(), std::move(purpose));
        stored = co_await std::move(receiving);
        // Runs while the fingerprints are still claimed, so the stores this frame used survive
        // this prune and become open to a later one.
        QCoro::Task<void> pruning = self->m_moderations->prune();
        co_await std::move(pruning);
        if (self->m_host.roomCurrent()) self->m_host.changed();
    } catch (...) {
        // Held back until the claim and the claimed set are cleared; otherwise a failed receive
        // would leave the binding busy for every later frame.
        failure = std::current_exception();
    }
    radio->claim().reset();
    self->m_moderations->claimed().clear();
    if (failure) std::rethrow_exception(failure);
    co_return stored;
}

}  // namespace ulvox::bitchat
