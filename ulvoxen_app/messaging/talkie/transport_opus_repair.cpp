/*
 * Moves clip offers and packets between this device and a contact over one secure session, in both
 * directions. Outgoing use starts with a lease that pins session, profile id and discovery
 * identity; each request or send proves the lease again, and one failure ends it. Incoming
 * requests and packets are first checked against the session they arrived on, then decoded and
 * passed to the receiving hooks, and an offer's answer returns under a lease of its own. A closed
 * flag, shared with every closure handed out, stops later use once the object is closed or
 * destroyed.
 */
#include "ulvoxen_app/messaging/talkie/transport_opus_repair.h"

#include <utility>
#include <variant>

#include <QCoroTask>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/voice/talkie_opus_payload.h"
#include "ulvox_transport/mesh/mesh_peer.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/transport_service/ports/talkie_opus_repair.h"

namespace ulvox::transport {

namespace {

constexpr const char* kOpusRepairExpectsOffer = "Opus repair expects an offer";

// An empty check counts as consent, so a caller without a condition of its own may pass none.
bool admitsNow(const std::function<bool()>& check) { return !check || check(); }

}  // namespace

// What a borrowed repair was granted for. Session and identity are held weakly, so a lease neither
// prolongs them nor matches once they are gone. The profile id is the one known at lending;
// without it the lease never passes live().
struct TransportOpusRepair::Lease {
    std::string contactId;
    std::weak_ptr<const void> session;
    std::optional<std::string> profileId;
    std::weak_ptr<const void> identity;
    Current current;
    // Once the live check failed it stays failed.
    bool failed = false;
};

TransportOpusRepair::TransportOpusRepair(Hooks hooks) : m_hooks(std::move(hooks)) {
    // Filled in here because qualifies and the receiving checks call this hook without testing it
    // for null. By default a delivery without a lifetime, or one whose sample is empty, is
    // refused.
    if (!m_hooks.lifetimeLeft) {
        m_hooks.lifetimeLeft = [](const std::shared_ptr<const MeshReceivedLifetime>& lifetime) {
            return lifetime && lifetime->sample().has_value();
        };
    }
}

TransportOpusRepair::~TransportOpusRepair() { close(); }

// Only the flag is set: running work is not interrupted, but it finds the flag at its next check.
// The closures own the flag jointly, so they can still read it after this object is gone.
void TransportOpusRepair::close() { *m_closed = true; }

// Each handler holds a shared reference, so the object lives at least as long as its handlers do.
// Offers arrive under the request name; packets arrive under kOpusRepairMethod, which is also the
// method name inside a request.
void TransportOpusRepair::receiveOn(const std::shared_ptr<TransportOpusRepair>& repair,
                                    PrivateFeatureAdmissions& admissions) {
    repair->m_requestReceiving =
        admissions.add(kOpusRepairRequest, [repair](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
            return repair->receiveRepair(std::move(sender), std::move(map), std::move(delivery));
        });
    repair->m_packetReceiving =
        admissions.add(kOpusRepairMethod, [repair](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
            return repair->receivePackets(std::move(sender), std::move(map), std::move(delivery));
        });
}

// Nearly every missing hook refuses; only a missing closed hook counts as not closed. The session
// must be the contact's present mesh session, compared by address, so after a reconnect the old
// session no longer qualifies.
bool TransportOpusRepair::opusRepairAllowed(const std::string& contactId, const void* session) const {
    if (*m_closed || session == nullptr || (m_hooks.closed && m_hooks.closed())) return false;
    if (!m_hooks.talkieProfile || !m_hooks.talkieProfile()) return false;
    if (!m_hooks.filePeerPermitted || !m_hooks.filePeerPermitted(contactId)) return false;
    if (!m_hooks.canCommunicate || !m_hooks.canCommunicate()) return false;
    const std::optional<MeshSession> entry = m_hooks.meshSession ? m_hooks.meshSession(contactId) : std::nullopt;
    if (!entry || entry->session.get() != session) return false;
    return m_hooks.negotiatedLiveTalkie && m_hooks.negotiatedLiveTalkie(session);
}

// Compares the present state with what the lease was granted for and latches a failure. If file
// permission is withdrawn and given back, a lease asked in between stays dead and a new one must
// be borrowed. The locked pointers keep session and identity alive during the comparison, so an
// address cannot be reused by another object meanwhile.
bool TransportOpusRepair::live(Lease& lease) const {
    if (lease.failed) return false;
    const auto session = lease.session.lock();
    const auto identity = lease.identity.lock();
    const bool holds = !*m_closed && lease.profileId && session && opusRepairAllowed(lease.contactId, session.get()) &&
                       admitsNow(lease.current) && identity && m_hooks.discoveryIdentity &&
                       m_hooks.discoveryIdentity() == identity && m_hooks.publicProfileId &&
                       m_hooks.publicProfileId(lease.contactId) == lease.profileId;
    if (!holds) lease.failed = true;
    return holds;
}

// Records the present session, profile id and identity, then runs the live check once, so a
// contact lacking any of them gets null and not a lease that fails on first use.
std::shared_ptr<TransportOpusRepair::Lease> TransportOpusRepair::lend(const std::string& contactId, Current current) {
    const std::optional<MeshSession> entry = m_hooks.meshSession ? m_hooks.meshSession(contactId) : std::nullopt;
    if (!entry || !entry->session) return nullptr;
    auto lease = std::make_shared<Lease>();
    lease->contactId = contactId;
    lease->session = entry->session;
    lease->profileId = m_hooks.publicProfileId ? m_hooks.publicProfileId(contactId) : std::nullopt;
    lease->identity = m_hooks.discoveryIdentity ? m_hooks.discoveryIdentity() : nullptr;
    lease->current = std::move(current);
    return live(*lease) ? lease : nullptr;
}

std::shared_ptr<TalkieOpusRepair> TransportOpusRepair::borrowTalkieOpusRepair(const std::string& contactId,
                                                                              Current current) {
    const std::shared_ptr<Lease> lease = lend(contactId, std::move(current));
    if (!lease) return nullptr;
    auto repair = std::make_shared<TalkieOpusRepair>();
    // A lease may outlive the transport: once it is gone every use fails.
    repair->request = [this, closed = m_closed, lease](TalkieOpusOffer offer) {
        // The flag is read through the closure's own copy before anything behind this is touched.
        if (*closed) throw FilePeerUnavailable();
        return request(lease, std::move(offer));
    };
    repair->send = [this, closed = m_closed, lease](TalkieOpusPackets packets) {
        if (*closed) throw FilePeerUnavailable();
        return send(lease, std::move(packets));
    };
    return repair;
}

// Sends an offer and waits for its answer. The lease is proved before asking and again after the
// wait, since session, identity or permission may have changed by then and the answer would no
// longer count.
QCoro::Task<std::optional<TalkieOpusMissing>> TransportOpusRepair::request(std::shared_ptr<Lease> lease,
                                                                           TalkieOpusOffer offer) {
    if (!live(*lease) || !m_hooks.request) throw FilePeerUnavailable();
    ValueMap body{{"data", base64Encode(offer.encode())}};
    // The request hook wraps the body and hands the finished map back here to be sent. The string
    // argument is ignored, because the lease already names the contact.
    ControlSend envelope = [this, closed = m_closed, lease](std::string, ValueMap map) -> QCoro::Task<void> {
        if (*closed) throw FilePeerUnavailable();
        auto sending = repairSend(lease, std::move(map), false);
        co_await std::move(sending);
    };
    // Copied before the wait, because this may be gone on resumption; testing it first keeps
    // live() from touching a destroyed object.
    const std::shared_ptr<bool> closed = m_closed;
    auto asking = m_hooks.request(lease->contactId, kOpusRepairMethod, std::move(body), std::move(envelope));
    const std::optional<ValueMap> response = co_await std::move(asking);
    if (*closed || !live(*lease)) throw FilePeerUnavailable();
    co_return readAnswer(offer, response);
}

// Packets get no answer of their own: completion means the frame was handed to sendFrame and that
// finished. What arrived is learned from the answer to the next offer.
QCoro::Task<void> TransportOpusRepair::send(std::shared_ptr<Lease> lease, TalkieOpusPackets packets) {
    ValueMap frame{{"type", kOpusRepairMethod}, {"payload", packets.encode()}};
    auto sending = repairSend(std::move(lease), std::move(frame), true);
    co_await std::move(sending);
}

// Shared way out for offers, answers and packets. The contact's present session is what gets sent
// on, and the check passes only if it is still the lease's session, so a frame cannot slip onto a
// newer one.
QCoro::Task<void> TransportOpusRepair::repairSend(std::shared_ptr<Lease> lease, ValueMap frame, bool bulk) {
    const std::string contactId = lease->contactId;
    const std::optional<MeshSession> entry = m_hooks.meshSession ? m_hooks.meshSession(contactId) : std::nullopt;
    const std::optional<std::string> profileId =
        m_hooks.publicProfileId ? m_hooks.publicProfileId(contactId) : std::nullopt;
    const std::shared_ptr<const void> identity = m_hooks.discoveryIdentity ? m_hooks.discoveryIdentity() : nullptr;
    const std::weak_ptr<const void> session = lease->session;
    // Travels with the frame as send.current, so it can be asked again after queueing. It holds
    // the identity weakly and owns the lease, which may be needed after the caller has let go of
    // it.
    Current check = [this, closed = m_closed, lease, contactId, session, profileId,
                     weakIdentity = std::weak_ptr<const void>(identity)] {
        if (*closed) return false;
        const auto held = session.lock();
        const auto identityNow = weakIdentity.lock();
        return held && opusRepairAllowed(contactId, held.get()) && live(*lease) && identityNow &&
               m_hooks.discoveryIdentity() == identityNow && m_hooks.publicProfileId(contactId) == profileId;
    };
    // The order matters: a profile id and an identity prove that both hooks are set, and check()
    // calls them without testing.
    if (!profileId || !entry || !identity || !check() || !m_hooks.sendFrame) throw FilePeerUnavailable();
    RepairSend send;
    send.contactId = contactId;
    send.profileId = *profileId;
    send.session = *entry;
    send.frame = std::move(frame);
    send.bulk = bulk;
    send.current = std::move(check);
    auto sending = m_hooks.sendFrame(std::move(send));
    co_await std::move(sending);
}

// Turns an answer into the missing ranges, or none when the listener holds the clip. Busy is read
// before the hash, so it is reported whatever hash comes with it; a missing or different hash
// counts as no usable answer.
std::optional<TalkieOpusMissing> TransportOpusRepair::readAnswer(const TalkieOpusOffer& offer,
                                                                 const std::optional<ValueMap>& response) {
    if (!response) throw FilePeerUnavailable();
    if (const bool* busy = response->get("fileBusy").boolean(); busy != nullptr && *busy) throw FileReceiverBusy();
    const std::string* hash = response->get("fileHash").text();
    if (hash == nullptr || *hash != hexEncode(offer.digest())) throw FilePeerUnavailable();
    const Value* data = response->find("data");
    if (data == nullptr) return std::nullopt;
    std::optional<TalkieOpusCommand> command;
    try {
        command.emplace(readTalkieOpusPayload(*data));
    } catch (const FormatError&) {
        // Unreadable data, a command of another kind and ranges for another file all surface under
        // this one message.
        throw FormatError(kOpusRepairDiffers);
    }
    const auto* missing = std::get_if<TalkieOpusMissing>(&*command);
    if (missing == nullptr || !missing->sameFile(offer)) throw FormatError(kOpusRepairDiffers);
    const TalkieOpusRange& last = missing->ranges().back();
    // With 20 packets offered, a last range of first 18 and count 2 ends at 20 and passes; count 3
    // ends at 21 and is refused.
    if (last.first + last.count > offer.packetCount()) throw FormatError(kOpusRepairDiffers);
    return *missing;
}

// The counterpart of readAnswer: leaving out "data" is what tells the sender that nothing is
// missing, so an empty value must not be put there instead.
ValueMap TransportOpusRepair::answerOf(const TalkieOpusOffer& offer, const std::optional<TalkieOpusMissing>& missing) {
    ValueMap answer{{"fileHash", hexEncode(offer.digest())}};
    if (missing) answer.append("data", base64Encode(missing->encode()));
    return answer;
}

// --- receiving -----------------------------------------------------------------------

bool TransportOpusRepair::qualifies(const std::string& peer, const PrivateDelivery& delivery) const {
    // The session pointer turns null when the session object is destroyed, so a delivery that
    // outlived its session is refused here.
    return !delivery.socialSession.isNull() && opusRepairAllowed(peer, delivery.socialSession.data()) &&
           m_hooks.lifetimeLeft(delivery.lifetime);
}

// Serves one incoming request: the serve hook unwraps it, calls the handler with the offer and
// sends the result through replySend. The current check is built anew from the delivery, because
// session, permission and lifetime can all end while the request waits.
QCoro::Task<bool> TransportOpusRepair::receiveRepair(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    if (!qualifies(sender.id, delivery) || !m_hooks.serve) throw MessageAdmissionCancelled();
    const std::string peer = sender.id;
    const QPointer<SecureSession> session = delivery.socialSession;
    Current current = [this, closed = m_closed, peer, session, lifetime = delivery.lifetime, outer = delivery.current] {
        return !*closed && !session.isNull() && opusRepairAllowed(peer, session.data()) &&
               m_hooks.lifetimeLeft(lifetime) && admitsNow(outer);
    };
    // The answer goes back over the same session as a repair send, under a
    // lease of its own that holds while the request may be served.
    const std::shared_ptr<Lease> lease = lend(peer, current);
    // lend takes the contact's present session while current insists on the delivering one, so a
    // lease exists only when the two are the same.
    if (!lease) throw MessageAdmissionCancelled();
    ControlSend replySend = [this, closed = m_closed, lease](std::string, ValueMap answer) -> QCoro::Task<void> {
        if (*closed) throw FilePeerUnavailable();
        auto sending = repairSend(lease, std::move(answer), false);
        co_await std::move(sending);
    };
    auto handler = [this, closed = m_closed, peerName = sender.name, session](
                       std::string peerId, std::string method, ValueMap body,
                       Current check) -> QCoro::Task<std::optional<ValueMap>> {
        // A method other than the repair method yields no answer map and never reaches
        // answerOffer.
        if (*closed || method != kOpusRepairMethod) co_return std::nullopt;
        auto answering = answerOffer(std::move(peerId), peerName, std::move(body), std::move(check), session);
        co_return co_await std::move(answering);
    };
    auto serving = m_hooks.serve(peer, std::move(map), current, std::move(handler), std::move(replySend));
    co_return co_await std::move(serving);
}

QCoro::Task<std::optional<ValueMap>> TransportOpusRepair::answerOffer(std::string peer, std::string peerName,
                                                                      ValueMap body, Current current,
                                                                      QPointer<SecureSession> session) {
    const TalkieOpusCommand command = readTalkieOpusPayload(body.get("data"));
    // The pointer looks into command, which lives in the coroutine frame and so is still valid
    // after the wait below.
    const auto* offer = std::get_if<TalkieOpusOffer>(&command);
    if (offer == nullptr) throw FormatError(kOpusRepairExpectsOffer);
    if (!m_hooks.receiveOffer) throw MessageAdmissionCancelled();
    std::optional<TalkieOpusMissing> missing;
    try {
        auto receiving = m_hooks.receiveOffer(std::move(peer), *offer, std::move(current), session, peerName);
        missing = co_await std::move(receiving);
    } catch (const FileReceiverBusy&) {
        // Having no free reservation is an ordinary answer, which readAnswer on the other side
        // turns back into FileReceiverBusy. Other exceptions pass through to the serve hook.
        ValueMap busy{{"fileHash", hexEncode(offer->digest())}, {"fileBusy", true}};
        co_return busy;
    }
    co_return answerOf(*offer, missing);
}

// Packets come as a bare frame under "payload", not as base64 "data" inside a request. True is
// returned only after the receiving hook has finished; a refusal or format error leaves as an
// exception.
QCoro::Task<bool> TransportOpusRepair::receivePackets(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    if (!qualifies(sender.id, delivery) || !m_hooks.receivePackets) throw MessageAdmissionCancelled();
    const TalkieOpusCommand command = readTalkieOpusPayload(map.get("payload"));
    const auto* packets = std::get_if<TalkieOpusPackets>(&command);
    if (packets == nullptr) throw FormatError(kOpusRepairExpectsPackets);
    const std::string peer = sender.id;
    const QPointer<SecureSession> session = delivery.socialSession;
    // Handed on with the packets so that the receiver can ask again after each of its own waits,
    // when the session may have been replaced.
    Current current = [this, closed = m_closed, peer, session, lifetime = delivery.lifetime, outer = delivery.current] {
        return !*closed && !session.isNull() && opusRepairAllowed(peer, session.data()) &&
               m_hooks.lifetimeLeft(lifetime) && admitsNow(outer);
    };
    auto receiving = m_hooks.receivePackets(peer, *packets, std::move(current), session);
    co_await std::move(receiving);
    co_return true;
}

}  // namespace ulvox::transport
