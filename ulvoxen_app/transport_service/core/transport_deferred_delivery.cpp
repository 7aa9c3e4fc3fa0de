/*
 * Carries texts and files to and from contacts by way of prekey batches, over an outbox and an
 * inbox that the bound hooks create. bind has to come before restore, which builds the outbox and
 * starts opening the inbox; maintain retries that opening and does the upkeep, and close ends the
 * running work before the stores. Packets from the mesh and from direct sessions meet in receive,
 * which sorts them by operation and may answer with a new batch through offerLot. The methods
 * share the withdrawn set: an id in it fails the checks that guard offers, deliveries and
 * reservations.
 */
#include "ulvoxen_app/transport_service/core/transport_deferred_delivery.h"

#include <algorithm>
#include <utility>

#include <QCoroTask>
#include <QObject>
#include <QPointer>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/binary_codec.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/deferred_prekeys.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/json.h"
#include "ulvox_protocol/mesh/private_application.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/keys/deferred_prekey_vault.h"

namespace ulvox::transport {

namespace {

constexpr const char* kGroupTextPrefix = "GROUP:";
// A longer remaining time is refused as expired, not cut down to this limit.
constexpr std::chrono::hours kReservationLimit{24};

bool isTextType(const Value& type) {
    // A value that is absent or not a string gives a null pointer here and so counts as no text
    // type.
    const std::string* text = type.text();
    return text != nullptr && (*text == "text" || *text == "chat");
}

}  // namespace

// --- the stores' shared rules --------------------------------------------------

std::chrono::microseconds DeferredTextReservation::remaining(ProtocolTime now) const {
    // Both ends are checked. With an expiry at 10:00, asking at 09:00 gives one hour, and asking
    // at exactly 10:00 throws. Exactly 24 hours left is still accepted, but a microsecond more
    // throws, as can happen when the clock was set back. A caller that gets a value therefore has
    // a positive one.
    const auto left = expiresAt() - now;
    if (left <= std::chrono::microseconds::zero() || left > kReservationLimit) throw DeferredTextExpired();
    return left;
}

bool DeferredPrekeyInbox::isPlainText(const ValueMap& payload) { return DeferredApplication::isPlainText(payload); }

QCoro::Task<void> TransportDeferredMessages::recoverDeferredFiles(std::shared_ptr<DeferredFileInbox>,
                                                                  std::function<bool(const std::string&)>, bool) {
    co_return;
}

QCoro::Task<void> TransportDeferredMessages::onReceiveApplication(std::string, ValueMap, DeferredCheck,
                                                                  std::optional<DeferredApplicationAdmission>) {
    // The co_return after the throw is not reached, but it makes this function a coroutine. The
    // exception is then kept in the task and raised where the task is awaited, not at the call.
    // The other throwing defaults below rely on the same.
    throw MessageAdmissionCancelled();
    co_return;
}

QCoro::Task<void> TransportDeferredMessages::repeatDeferredTextReceipt(std::string, std::string, DeferredCheck) {
    co_return;
}

QCoro::Task<void> TransportDeferredMessages::receiveDeferredFileOffer(std::string, DeferredFileOfferAdmission&,
                                                                      DeferredCheck, std::shared_ptr<DeferredFileInbox>,
                                                                      std::string) {
    throw MessageAdmissionCancelled();
    co_return;
}

QCoro::Task<void> TransportDeferredMessages::repeatDeferredFileOffer(std::string, std::string, std::string,
                                                                     DeferredCheck, std::shared_ptr<DeferredFileInbox>,
                                                                     std::string) {
    co_return;
}

QCoro::Task<void> TransportDeferredMessages::receiveDeferredFilePart(std::string, Bytes, std::string, DeferredCheck,
                                                                     bool, DeferredCheck, MediaOpener,
                                                                     std::shared_ptr<DeferredFileInbox>, std::string) {
    throw MessageAdmissionCancelled();
    co_return;
}

// --- the outbox's files, when an outbox keeps none -------------------------------

QCoro::Task<std::optional<DeferredFileReservation>> DeferredTextOutbox::reserveFile(DeferredCheck, Bytes, DeferredCheck,
                                                                                    DeferredFileMetadata, ValueMap) {
    // Nullopt means that no reservation was made, which differs from the throw in borrowFile:
    // asking for a reservation may come to nothing, but borrowing needs one that exists.
    co_return std::nullopt;
}

QCoro::Task<std::optional<DeferredFileReservation>> DeferredTextOutbox::resumeFile(DeferredFileMetadata, std::string) {
    co_return std::nullopt;
}

QCoro::Task<std::shared_ptr<DeferredFileWriter>> DeferredTextOutbox::borrowFile(DeferredFileReservation, DeferredCheck,
                                                                                ValueMap) {
    throw DeferredFileExpired();
    co_return std::shared_ptr<DeferredFileWriter>();
}

QCoro::Task<Bytes> DeferredTextOutbox::reserveFileFinish(DeferredFileReservation, FinishSealer, DeferredCheck) {
    throw DeferredFileExpired();
    co_return Bytes();
}

QCoro::Task<void> DeferredTextOutbox::retireFile(std::string) { co_return; }

QCoro::Task<void> DeferredTextOutbox::retireAllFiles() { co_return; }

QCoro::Task<bool> DeferredTextOutbox::hasActiveFile(std::string, std::string) { co_return false; }

QCoro::Task<bool> DeferredTextOutbox::hasFileLot(std::string) { co_return false; }

QCoro::Task<bool> DeferredTextOutbox::ownsProtectedFile(std::string, std::string) { co_return false; }

QCoro::Task<std::optional<std::string>> DeferredFileInbox::boundSender(std::string) { co_return std::nullopt; }

// --- the companion ----------------------------------------------------------

TransportDeferredDelivery::TransportDeferredDelivery(std::shared_ptr<DeferredPrekeyStorage> vault)
    : m_vault(std::move(vault)) {}

TransportDeferredDelivery::~TransportDeferredDelivery() = default;

void TransportDeferredDelivery::bind(Hooks hooks) { m_hooks = std::move(hooks); }

// The two registrations are held in members, and their closures use this object. Neither route
// gives a fast or file ingress check, so receive gets empty ones and applies its defaults.
void TransportDeferredDelivery::receiveOn(PrivateFeatureReceivers& receivers, DirectDeferredReceivers& direct) {
    m_receiving = receivers.add("deferred", [this](PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
        return receiveMap(std::move(sender), std::move(map), std::move(delivery));
    });
    m_directReceiving = direct.add("deferred", [this](PeerProfile peer, Bytes packet, std::function<bool()> current,
                                                      SecureSession* session, bool direct) {
        return receive(std::move(peer), std::move(packet), std::move(current), direct, {}, {}, session);
    });
}

QCoro::Task<void> TransportDeferredDelivery::receiveMap(PeerProfile sender, ValueMap map, PrivateDelivery delivery) {
    // A mesh delivery arrives as a decoded map, while receive works on packet bytes. Encoding the
    // map again inside an application frame lets both routes share one path; the false below marks
    // the packet as not direct.
    Bytes carrier = BinaryCodec::frame(BinaryFrameType::applicationFrame, BinaryCodec::encodeMap(map));
    auto receiving = receive(std::move(sender), std::move(carrier), std::move(delivery.current), false, {}, {},
                             delivery.socialSession.data());
    co_await receiving;
}

void TransportDeferredDelivery::warn(const std::string& text) const {
    if (m_hooks.warn) m_hooks.warn(text);
}

// The key list is asked for on each call, so a contact added or removed between two checks counts
// at once. Without the hook no id is keyed.
bool TransportDeferredDelivery::keyed(const std::string& contactPublicId) const {
    if (!m_hooks.contactKeyValues) return false;
    const std::vector<std::string> values = m_hooks.contactKeyValues();
    return std::find(values.begin(), values.end(), contactPublicId) != values.end();
}

// The fallback is the base class, whose defaults refuse new applications, file offers and file
// parts and do nothing for repeats and recovery. Callers can thus use the result without a null
// check.
std::shared_ptr<TransportDeferredMessages> TransportDeferredDelivery::messages() const {
    auto found = m_hooks.messages ? m_hooks.messages() : nullptr;
    return found ? found : std::make_shared<TransportDeferredMessages>();
}

// --- restoring and opening ---------------------------------------------------------

QCoro::Task<void> TransportDeferredDelivery::restore(ProtocolClockFunction now, bool identityStored) {
    // The clock is stored first because the store factories below are given it, and maintain does
    // nothing while it is empty.
    m_clock = std::move(now);
    const DeferredStoreFactories& stores = m_hooks.stores;
    if (m_hooks.identity) {
        const auto device = m_hooks.identity();
        // The outbox gets a plain pointer to the vault, null when there is none; this object keeps
        // the vault itself through its shared pointer.
        auto outbox = stores.textOutbox ? stores.textOutbox(m_clock, device, m_vault.get()) : nullptr;
        if (m_vault && stores.fileInbox) m_fileInbox = stores.fileInbox(*m_vault, device->id(), m_clock);
        if (m_vault) {
            m_outbox = std::move(outbox);
        } else if (outbox) {
            // Without a vault nothing can be received, but texts may still
            // go to contacts whose batches were accepted before.
            auto asking = outbox->hasAcceptedLot();
            // An outbox without any accepted batch is dropped here, since without a vault it could
            // not gain a use through this object. The outbox stays a local until the answer is in,
            // so other methods do not see it before then.
            if (co_await asking) m_outbox = std::move(outbox);
        }
    }
    // Must be set before startInbox, which reads it. Later calls from maintain read it too, so a
    // false given here keeps the inbox shut until restore is called again.
    m_inboxAllowed = identityStored;
    startInbox();
}

void TransportDeferredDelivery::startInbox() {
    // The inbox opens without an outbox too: receiving needs none.
    if (!m_vault || m_inbox || m_opening || closing() || !m_hooks.stores.prekeyInbox) return;
    if (!m_hooks.identityPersisted || !m_hooks.identityPersisted() || !m_inboxAllowed) return;
    // Set before the work starts, so that a second call during the opening returns above and does
    // not create another inbox over the same vault. openInbox clears it on success and on failure,
    // which lets maintain try again.
    m_opening = true;
    m_work.start([this, outbox = m_outbox] { return openInbox(outbox); });
}

// Opens the inbox in a fixed order: verify the vault, compare its token with the stored one, drop
// what no longer fits, recover files, store the token, and only then publish the inbox in m_inbox.
// Until that last step receive refuses packets, so none can meet a half-prepared store.
QCoro::Task<void> TransportDeferredDelivery::openInbox(std::shared_ptr<DeferredTextOutbox> outbox) {
    const auto device = m_hooks.identity();
    std::shared_ptr<DeferredPrekeyInbox> inbox;
    std::exception_ptr failure;
    try {
        inbox = m_hooks.stores.prekeyInbox(m_clock, m_fileInbox, device, *m_vault);
        auto verifying = m_vault->verifyAvailability();
        const std::string token = co_await verifying;
        std::optional<std::string> stored;
        if (!token.empty() && m_hooks.stores.readVaultToken) {
            auto reading = m_hooks.stores.readVaultToken(device->id());
            stored = co_await reading;
        }
        // True only when the vault gave a token and the same one was stored before. Token "a" with
        // stored "a" is unchanged; with nothing stored, with "b" stored, or with an empty token it
        // counts as changed, and the outbox is withdrawn below.
        const bool unchanged = !token.empty() && stored == token;
        if (!unchanged && outbox) {
            // Batches issued under lost keys can never be opened.
            auto withdrawing = outbox->withdraw(std::nullopt);
            co_await withdrawing;
        }
        // One copy of the keys serves the whole opening, so the batches and the files below are
        // judged by the same contacts even if the contact list changes during an await.
        const std::vector<std::string> keys =
            m_hooks.contactKeyValues ? m_hooks.contactKeyValues() : std::vector<std::string>{};
        const auto isKey = [keys](const std::string& id) {
            return std::find(keys.begin(), keys.end(), id) != keys.end();
        };
        // After a token change this predicate is false for each id, whether or not the contact is
        // still known.
        auto maintaining =
            inbox->maintain([unchanged, isKey](const std::string& id) { return unchanged && isKey(id); });
        co_await maintaining;
        if (const auto files = inbox->fileInbox()) {
            auto listing = files->recoverable();
            const std::vector<DeferredRecoverableFile> recoverable = co_await listing;
            const ProtocolTime now = m_clock();
            for (const DeferredRecoverableFile& file : recoverable) {
                // A creation time in the future is not fresh, which guards against a clock that
                // was set back. The upper bound is exclusive: a file exactly kDeferredFileAge old
                // is stopped.
                const bool fresh = file.createdAt <= now && now - file.createdAt < kDeferredFileAge;
                const bool keep = unchanged && isKey(file.peer) && fresh && file.state != DeferredFileState::stopping;
                // There are three outcomes. A kept file that was already finishing is finished
                // now, a file not to be kept is stopped, and a kept file in another state is left
                // as it is. A file in the stopping state is never kept, so its stop is carried
                // through.
                if (keep && file.state == DeferredFileState::finishing) {
                    auto finishing = files->finish(file.uniqueId);
                    co_await finishing;
                } else if (!keep) {
                    auto stopping = files->stop(file.uniqueId);
                    co_await stopping;
                }
            }
        }
        if (outbox) {
            auto recovering = outbox->recoverFiles();
            co_await recovering;
        }
        // Stored only after the steps above have succeeded. If one of them throws, the old token
        // stays, and the next opening again sees a change and repeats the withdrawal. Storing it
        // earlier would make that opening take old batches for usable ones.
        if (!token.empty() && !unchanged && m_hooks.stores.storeVaultToken) {
            auto storing = m_hooks.stores.storeVaultToken(device->id(), token);
            co_await storing;
        }
        // Closing may have begun during one of the awaits. The inbox is then closed here and not
        // published, because close may already have looked at m_inbox and found nothing.
        if (closing()) {
            auto closingInbox = inbox->close(true);
            co_await closingInbox;
        } else {
            m_inboxOwner = token;
            m_inbox = inbox;
            if (m_hooks.started && m_hooks.started() && m_hooks.startPrivateInternet) m_hooks.startPrivateInternet();
        }
    } catch (...) {
        // The exception is only kept here, because C++ does not allow co_await inside a catch
        // handler and closing the inbox needs one.
        failure = std::current_exception();
    }
    if (failure) {
        warn("Deferred inbox not opened: " + describeException(failure));
        if (inbox) {
            try {
                // Its files stay for the next opening.
                auto closingInbox = inbox->close(false);
                co_await closingInbox;
            } catch (...) {
                warn("Deferred inbox not closed: " + describeException(std::current_exception()));
            }
        }
    }
    m_opening = false;
}

// --- maintenance -------------------------------------------------------------------

void TransportDeferredDelivery::maintain() {
    // One store is enough to go on: an outbox alone still needs its sweeps and another try at
    // opening the inbox. A round that is still running makes this call return without moving
    // m_checkedAt.
    if ((!m_inbox && !m_outbox) || closing() || m_maintaining || !m_clock) return;
    const ProtocolTime now = m_clock();
    if (m_checkedAt && now - *m_checkedAt < kDeferredMaintenanceGap) return;
    // The time is noted before the work, so a round that fails also waits for the full gap before
    // it is tried again.
    m_checkedAt = now;
    startInbox();
    if (m_hooks.startPrivateInternet) m_hooks.startPrivateInternet();
    // Iterates over a copy because withdraw inserts into the set and a finished withdrawal erases
    // from it, which could invalidate the iterator. These ids are the ones whose withdrawal failed
    // or is still running; for a running one withdraw just returns the existing result.
    const std::set<std::string> withdrawn = m_withdrawn;
    for (const std::string& id : withdrawn) withdraw(id);
    // The outbox sweep has its own gap beside the maintenance gap, and the first call with an
    // outbox sweeps at once. Its time is kept apart, so rounds without a sweep do not postpone the
    // next one.
    const bool sweep = m_outbox && (!m_sweepAt || now - *m_sweepAt >= kDeferredSweepGap);
    if (sweep) m_sweepAt = now;
    m_maintaining = true;
    m_work.start([this, sweep] { return round(sweep); });
}

QCoro::Task<void> TransportDeferredDelivery::round(bool sweep) {
    // Each step runs whatever the others did; each failure is logged.
    const auto step = [this](QCoro::Task<void> task) -> QCoro::Task<void> {
        // The captured pointer lives in the lambda object, not in the coroutine it creates. Each
        // task made by step therefore has to be awaited before round returns, as is done below.
        try {
            co_await task;
        } catch (...) {
            warn("Deferred maintenance failed: " + describeException(std::current_exception()));
        }
    };
    // The local shared pointer keeps the inbox alive across the awaits even if the member is
    // emptied meanwhile.
    if (const auto inbox = m_inbox) {
        auto maintaining = step(inbox->maintain([this](const std::string& id) { return keyed(id); }));
        co_await maintaining;
        if (const auto files = inbox->fileInbox()) {
            auto recovering =
                step(messages()->recoverDeferredFiles(files, [this](const std::string& peer) { return keyed(peer); }));
            co_await recovering;
        }
    }
    if (sweep && m_outbox) {
        const auto outbox = m_outbox;
        auto discarding = step(outbox->discardExpired());
        co_await discarding;
        auto recovering = step(outbox->recoverFiles());
        co_await recovering;
    }
    // Reached after failed steps as well, since step catches what it awaits; left true, this flag
    // would stop all later maintenance.
    m_maintaining = false;
}

// --- withdrawals -------------------------------------------------------------------

SharedResult<void> TransportDeferredDelivery::withdraw(const std::string& contactPublicId) {
    // An empty id, no store at all or a closing transport counts as done, and the id is then not
    // remembered for a later round.
    if (contactPublicId.empty() || (!m_inbox && !m_outbox) || closing()) return SharedResult<void>::completed();
    // Marked before any store is asked. The checks of running offers, deliveries and reservations
    // look in this set, so they fail from here on, while the stores are still working on the
    // withdrawal.
    m_withdrawn.insert(contactPublicId);
    if (const auto found = m_withdrawals.find(contactPublicId); found != m_withdrawals.end()) return found->second;
    auto running = m_work.run([this, contactPublicId] { return runWithdrawal(contactPublicId); });
    // Only a run still under way is kept for later callers to join. A run that finished at once
    // has already done its own erase, so inserting it now would leave a stale entry, and later
    // calls would get that old result in place of a new attempt.
    if (!running.isFinished()) m_withdrawals.insert_or_assign(contactPublicId, running);
    return running;
}

// Goes through the stores one after another. The first failure skips the steps that follow and
// keeps the id marked, so a retry starts again from the outbox and the steps must bear being
// repeated. The failure is logged and not passed to those waiting on the result.
QCoro::Task<void> TransportDeferredDelivery::runWithdrawal(std::string contactPublicId) {
    std::exception_ptr failure;
    try {
        if (const auto outbox = m_outbox) {
            auto withdrawing = outbox->withdraw(contactPublicId);
            co_await withdrawing;
        }
        if (const auto inbox = m_inbox) {
            auto withdrawing = inbox->withdraw(contactPublicId);
            co_await withdrawing;
        }
        if (m_hooks.withdrawInternetAgreements) {
            auto withdrawing = m_hooks.withdrawInternetAgreements(contactPublicId);
            co_await withdrawing;
        }
        if (const auto inbox = m_inbox; inbox && inbox->fileInbox()) {
            // The predicate is true for each peer but the withdrawn one, so the other contacts'
            // files still count as wanted.
            auto recovering = messages()->recoverDeferredFiles(
                inbox->fileInbox(), [contactPublicId](const std::string& peer) { return peer != contactPublicId; });
            co_await recovering;
        }
        // Unmarked only when all steps went through. From here the checks can accept the contact
        // again, provided its key and revision still match.
        m_withdrawn.erase(contactPublicId);
    } catch (...) {
        failure = std::current_exception();
    }
    // Left in the withdrawn set: the next maintenance round tries again.
    if (failure) warn("Deferred withdrawal failed: " + describeException(failure));
    // Erased after success and failure alike; otherwise the retry from maintain would join this
    // finished run and do nothing.
    m_withdrawals.erase(contactPublicId);
}

// --- batch offers ------------------------------------------------------------------

void TransportDeferredDelivery::offerLot(const PeerProfile& contact, SecureSession* session, std::int64_t revision,
                                         std::optional<std::int64_t> replenishing) {
    // Offers a batch only over the contact's present mesh session. It returns silently when
    // something is missing, since an offer can be made again on a later occasion.
    const auto inbox = m_inbox;
    if (!inbox || !contact.identity || session == nullptr || !m_hooks.meshSession || !m_hooks.currentAlias ||
        !m_hooks.currentPublicProfileId) {
        return;
    }
    const std::optional<MeshSession> mesh = m_hooks.meshSession(contact.id);
    const std::optional<std::string> profileId = m_hooks.currentPublicProfileId(contact.id);
    // The pointers are compared to make sure that the given session is still the contact's mesh
    // session. If it was replaced in the meantime, nothing is offered on the old one.
    if (!mesh || mesh->session != session || !profileId || !session->deferredPrekeysNegotiated()) return;
    const auto alias = m_hooks.currentAlias();
    const std::string publicId = MeshIdentity::publicId(*contact.identity);
    const std::string contactId = contact.id;
    // The QPointer turns null when the session is destroyed, so the check below can notice that
    // without touching a dead object.
    QPointer<SecureSession> guarded(session);
    // Compares the present state with what was captured at the start, and is asked again after
    // each await in runOffer. If an offer starts at revision 4 and the contact moves to revision 5
    // while the batch is issued, the check turns false and the batch is not sent. The null test
    // has to stay ahead of the last line, which uses the session.
    DeferredCheck current = [this, inbox, guarded, alias, profileId, contactId, publicId, revision] {
        if (closing() || m_inbox != inbox || guarded.isNull()) return false;
        const auto now = m_hooks.meshSession(contactId);
        return now && now->session == guarded.data() && m_hooks.currentAlias() == alias &&
               m_hooks.currentPublicProfileId(contactId) == profileId &&
               m_hooks.contactRevision(contactId) == revision && m_hooks.contactKey(contactId) == publicId &&
               !m_withdrawn.contains(publicId) && m_hooks.contactAllowed(contactId) &&
               guarded->deferredPrekeysNegotiated();
    };
    // One offer per contact at a time.
    if (!current() || m_lotPeers.contains(contactId)) return;
    // Marked before the work starts and cleared at the end of runOffer, so a second call in
    // between returns above.
    m_lotPeers.insert(contactId);
    m_work.start([this, contact, mesh = *mesh, publicId, keys = *contact.identity, replenishing, current] {
        return runOffer(contact, mesh, publicId, keys, replenishing, current);
    });
}

QCoro::Task<void> TransportDeferredDelivery::runOffer(PeerProfile contact, MeshSession mesh, std::string publicId,
                                                      ValueMap keys, std::optional<std::int64_t> replenishing,
                                                      DeferredCheck current) {
    // The batch's mesh send ends as soon as the session closes.
    SharedResult<void> cancel;
    // Kept in the shared list so that close can complete it and end a send that waits on it.
    m_lotWaiters.push_back(cancel);
    QPointer<SecureSession> session(mesh.session);
    const QMetaObject::Connection stateWatch =
        QObject::connect(mesh.session, &SecureSession::stateChanged, [cancel](SessionState state) {
            if (state == SessionState::closed) cancel.complete();
        });
    // A session may be destroyed without reporting the closed state, so both signals complete the
    // same result.
    const QMetaObject::Connection endWatch =
        QObject::connect(mesh.session, &QObject::destroyed, [cancel] { cancel.complete(); });
    const auto inbox = m_inbox;
    std::exception_ptr failure;
    try {
        auto maintaining = inbox->maintain([this](const std::string& id) { return keyed(id); });
        co_await maintaining;
        std::optional<DeferredIssuedLot> lot;
        // The check is repeated between all the steps of maintaining, issuing, sealing, sending
        // and confirming, because each await gives the contact or the session time to change.
        if (current()) {
            auto issuing = inbox->issue(current, keys, replenishing);
            lot = co_await issuing;
        }
        if (lot && current() && !session.isNull()) {
            auto sealing = session->sealDatagram(lot->wire, mesh.token);
            Bytes datagram = co_await sealing;
            if (current() && m_hooks.sendLot) {
                const std::string profileId = m_hooks.currentPublicProfileId(contact.id).value_or(std::string());
                auto sending = m_hooks.sendLot(profileId, m_hooks.currentAlias(), std::move(datagram), cancel, current);
                co_await sending;
                // Confirmed only after the send has returned without an exception and the offer is
                // still current. Otherwise the issued batch stays unconfirmed in the inbox.
                if (current()) {
                    auto confirming = inbox->confirm(current, lot->number, publicId);
                    co_await confirming;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure after closing or after the offer went out of date is expected and not logged.
    if (failure && !closing() && current()) warn("Deferred batch offer failed: " + describeException(failure));
    // These connections have no receiver object to end them, so without the disconnects they would
    // stay for as long as the session lives, adding one pair per offer.
    QObject::disconnect(stateWatch);
    QObject::disconnect(endWatch);
    // Waiters are told apart by sameAs, since other contacts' offers may have their own in the
    // list.
    std::erase_if(m_lotWaiters, [&cancel](const SharedResult<void>& waiter) { return waiter.sameAs(cancel); });
    m_lotPeers.erase(contact.id);
}

// --- receiving ---------------------------------------------------------------------

QCoro::Task<void> TransportDeferredDelivery::receive(PeerProfile sender, Bytes bytes, DeferredCheck current,
                                                     bool direct, DeferredCheck fast, DeferredCheck fileIngress,
                                                     SecureSession* session) {
    // Takes a packet from either route, checks the sender and hands the packet to the outbox, the
    // message service or the inbox. Both stores are held as locals so that they outlive the
    // awaits. An open inbox is required even for a batch, which only the outbox uses.
    const auto inbox = m_inbox;
    const auto outbox = m_outbox;
    if (!inbox || !sender.identity) throw StateError(kDeferredStorageUnavailable);
    const ValueMap keys = *sender.identity;
    const std::string publicId = MeshIdentity::publicId(keys);
    const std::string senderId = sender.id;
    const std::int64_t revision = m_hooks.contactRevision(senderId);
    // Binds the delivery to the sender as known on arrival. The stores and the message service are
    // given this check so that they can ask it again later: a changed key or revision, a
    // withdrawal or a replaced inbox then makes it false. An empty check from the caller counts as
    // passed.
    DeferredCheck delivery = [this, inbox, current, senderId, publicId, revision] {
        return !closing() && m_inbox == inbox && (!current || current()) && m_hooks.contactKey(senderId) == publicId &&
               !m_withdrawn.contains(publicId) && m_hooks.contactRevision(senderId) == revision &&
               m_hooks.contactAllowed(senderId);
    };
    if (!delivery()) throw MessageAdmissionCancelled();
    // The mesh session the packet came with, for a replenishing offer.
    const std::optional<MeshSession> arrivedWith = m_hooks.meshSession ? m_hooks.meshSession(senderId) : std::nullopt;
    // Fetched once, so the accept and repeat closures below work with the same receiver, which
    // they also keep alive.
    const auto service = messages();
    std::optional<std::int64_t> replenish;
    // The operation is read before the bytes are moved on. Batches and file parts return from
    // their case, while offers and texts go on to the end, where a new batch may be offered.
    switch (DeferredPrekeys::operation(bytes, direct)) {
        case DeferredPrekeyOperation::lot: {
            if (!outbox) throw StateError(kDeferredStorageUnavailable);
            // A batch is accepted only with a session that negotiated deferred prekeys; a packet
            // that came without a session is refused.
            if (session == nullptr || !session->deferredPrekeysNegotiated()) throw StateError(kDeferredLotNeedsSession);
            auto accepting = outbox->acceptLot(std::move(bytes), delivery, keys);
            co_await accepting;
            co_return;
        }
        case DeferredPrekeyOperation::block:
        case DeferredPrekeyOperation::finish: {
            DeferredCheck filePart = [delivery, fileIngress] { return delivery() && (!fileIngress || fileIngress()); };
            // Without a check of its own, the packet's route decides: a direct packet counts as
            // fast and one from the mesh does not.
            if (!fast) fast = [direct] { return direct; };
            // The digest has to be taken here, as the bytes are moved away in the call below.
            const std::string digest = hexEncode(crypto::sha256(bytes));
            const std::shared_ptr<const MeshIdentity> own = m_hooks.identity ? m_hooks.identity() : nullptr;
            if (!own) throw StateError(kDeferredStorageUnavailable);
            // Opening is put off until the receiver supplies the transfer key. The closure holds
            // its own copy of the packet and a share in this device's identity, so it can run
            // after the bytes were moved and independently of this frame.
            TransportDeferredMessages::MediaOpener open = [packet = bytes, direct, own,
                                                           keys](const SecretBytes& transferKey) {
                return DeferredMediaPacket::read(packet, direct).open(own->publicKeys(), keys, transferKey);
            };
            auto receiving = service->receiveDeferredFilePart(senderId, std::move(bytes), digest, std::move(filePart),
                                                              direct, std::move(fast), std::move(open),
                                                              inbox->fileInbox(), publicId);
            co_await receiving;
            co_return;
        }
        case DeferredPrekeyOperation::offer: {
            DeferredCheck filePart = [delivery, fileIngress] { return delivery() && (!fileIngress || fileIngress()); };
            const std::shared_ptr<DeferredFileInbox> files = inbox->fileInbox();
            // The inbox gets both closures and calls them itself. accept is handed the offer,
            // while repeat gets only the two ids, and both carry the same file check.
            DeferredPrekeyInbox::OfferAcceptor accept = [service, senderId, filePart, files,
                                                         publicId](DeferredFileOfferAdmission& offer) {
                return service->receiveDeferredFileOffer(senderId, offer, filePart, files, publicId);
            };
            DeferredPrekeyInbox::OfferRepeater repeat = [service, senderId, filePart, files, publicId](
                                                            std::string uniqueId, std::string fileId) {
                return service->repeatDeferredFileOffer(senderId, std::move(uniqueId), std::move(fileId), filePart,
                                                        files, publicId);
            };
            auto receiving = inbox->receiveFileOffer(std::move(bytes), accept, filePart,
                                                     m_hooks.ownProfileId ? m_hooks.ownProfileId() : std::string(),
                                                     repeat, keys, senderId);
            replenish = co_await receiving;
            break;
        }
        case DeferredPrekeyOperation::text: {
            // Texts use the delivery check alone; the file ingress check does not apply to them.
            auto accept = [service, senderId, delivery](ValueMap map, DeferredApplicationAdmission admission) {
                return service->onReceiveApplication(senderId, std::move(map), delivery, std::move(admission));
            };
            auto repeat = [service, senderId, delivery](std::string uniqueId) {
                return service->repeatDeferredTextReceipt(senderId, std::move(uniqueId), delivery);
            };
            auto receiving = inbox->receiveText(std::move(bytes), accept, delivery, repeat, keys);
            replenish = co_await receiving;
            break;
        }
    }
    // The sender is checked once more after the awaits. The batch is meant for the session present
    // on arrival: offerLot compares that pointer with the contact's mesh session and returns if
    // another has taken its place.
    if (replenish && arrivedWith && delivery()) offerLot(sender, arrivedWith->session, revision, replenish);
}

// --- reservations and queries ------------------------------------------------------

QCoro::Task<std::shared_ptr<DeferredTextReservation>> TransportDeferredDelivery::reserveText(std::string contactId,
                                                                                             std::string text,
                                                                                             DeferredCheck current) {
    // Returns a null reservation for whatever cannot go the deferred way. A chat or text envelope
    // goes on to the outbox if it has a plain text payload and a non-empty uniqueId; a text that
    // starts with the group prefix, is not JSON or has another type does not.
    const auto outbox = m_outbox;
    if (!outbox || text.starts_with(kGroupTextPrefix) || !m_hooks.encodeApplication)
        co_return std::shared_ptr<DeferredTextReservation>();
    Value parsed;
    try {
        parsed = parseJson(text);
    } catch (const Error&) {
        co_return std::shared_ptr<DeferredTextReservation>();
    }
    const ValueMap* envelope = parsed.map();
    if (envelope == nullptr || !isTextType(envelope->get("type"))) co_return std::shared_ptr<DeferredTextReservation>();
    const ValueMap* payload = envelope->get("payload").map();
    if (payload == nullptr || !DeferredPrekeyInbox::isPlainText(*payload))
        co_return std::shared_ptr<DeferredTextReservation>();
    const std::string* uniqueId = payload->get("uniqueId").text();
    if (uniqueId == nullptr || uniqueId->empty()) co_return std::shared_ptr<DeferredTextReservation>();
    const std::optional<ValueMap> keys = m_hooks.identityKeysOf(contactId);
    if (!keys) co_return std::shared_ptr<DeferredTextReservation>();
    // Read before the await, so the contact check below can tell whether the contact changed while
    // the outbox was reserving.
    const std::int64_t revision = m_hooks.contactRevision(contactId);
    const std::string publicId = MeshIdentity::publicId(*keys);
    Bytes frame = m_hooks.encodeApplication(text);
    // Without an open inbox this is true whatever current says. With one, current decides, and an
    // empty current counts as true.
    DeferredCheck admission = [this, current] { return !m_inbox || !current || current(); };
    DeferredCheck contact = [this, contactId, revision, publicId] {
        return !closing() && m_hooks.contactRevision(contactId) == revision &&
               m_hooks.contactKey(contactId) == publicId && !m_withdrawn.contains(publicId) &&
               m_hooks.contactAllowed(contactId);
    };
    auto reserving = outbox->reserve(std::move(admission), std::move(contact), *keys, *uniqueId, std::move(frame));
    std::shared_ptr<DeferredTextReservation> reservation = co_await reserving;
    co_return reservation;
}

std::chrono::microseconds TransportDeferredDelivery::lifetime(
    const std::shared_ptr<DeferredTextReservation>& reservation, std::chrono::microseconds lifetime) const {
    if (!reservation) return lifetime;
    // The shorter time wins: with two hours wanted and 30 minutes left the result is 30 minutes,
    // and with 10 minutes wanted it stays 10 minutes. An expired reservation makes remaining
    // throw, so a result of zero cannot come from it.
    const std::chrono::microseconds left = reservation->remaining(m_clock());
    return lifetime <= left ? lifetime : left;
}

QCoro::Task<DeferredCheck> TransportDeferredDelivery::captureTextLifetime(std::string textId) {
    if (const auto outbox = m_outbox) {
        auto capturing = outbox->captureTextLifetime(std::move(textId));
        DeferredCheck check = co_await capturing;
        co_return check;
    }
    // Captures a copy of the closing hook and not this object, so the check does not reach into
    // this object when it is asked later. Without an outbox, or without the hook, nothing but
    // closing can end the text's lifetime.
    co_return DeferredCheck([closing = m_hooks.closing] { return !closing || !closing(); });
}

QCoro::Task<bool> TransportDeferredDelivery::textExpired(std::string textId) {
    const auto outbox = m_outbox;
    // Without an outbox no deferred expiry is known, so the text counts as not expired.
    if (!outbox) co_return false;
    auto asking = outbox->expired(std::move(textId));
    const bool expired = co_await asking;
    co_return expired;
}

QCoro::Task<bool> TransportDeferredDelivery::fileExpired(std::string fileId) {
    const auto outbox = m_outbox;
    if (!outbox) co_return false;
    auto asking = outbox->fileExpired(std::move(fileId));
    const bool expired = co_await asking;
    co_return expired;
}

std::optional<DeferredCheck> TransportDeferredDelivery::borrowFileRetry(const std::string& contactId) const {
    const std::optional<ValueMap> keys = m_hooks.identityKeysOf ? m_hooks.identityKeysOf(contactId) : std::nullopt;
    if (!keys) return std::nullopt;
    // Asked once right away, so a check that already fails is not handed out. The returned check
    // stays live and can turn false later, so the caller has to ask it again before each use.
    DeferredCheck check = fileCurrent(contactId, MeshIdentity::publicId(*keys), {});
    if (!check()) return std::nullopt;
    return check;
}

DeferredCheck TransportDeferredDelivery::fileCurrent(const std::string& contactId, const std::string& publicId,
                                                     DeferredCheck check) const {
    // The revision is read when the check is made, not when it is asked; a later change of the
    // contact therefore ends the check for good, unless the same revision returns. Beyond the
    // contact itself, canCommunicate must hold too.
    const std::int64_t revision = m_hooks.contactRevision(contactId);
    return [this, check = std::move(check), contactId, publicId, revision] {
        return !closing() && (!check || check()) && m_hooks.canCommunicate() &&
               m_hooks.contactAllowed(contactId) && m_hooks.contactRevision(contactId) == revision &&
               m_hooks.contactKey(contactId) == publicId && !m_withdrawn.contains(publicId);
    };
}

// --- files for absent contacts -----------------------------------------------------

QCoro::Task<std::optional<DeferredFileReservation>> TransportDeferredDelivery::reserveFile(std::string contactId,
                                                                                           std::string text,
                                                                                           DeferredCheck ordinaryRoute,
                                                                                           DeferredCheck current) {
    const auto outbox = m_outbox;
    if (!outbox || !m_hooks.encodeApplication || !m_hooks.ownProfileId) co_return std::nullopt;
    const std::optional<ValueMap> keys = m_hooks.identityKeysOf(contactId);
    if (!keys) co_return std::nullopt;
    const std::optional<ValueMap> envelope = decodeEnvelopeObject(text);
    if (!envelope) co_return std::nullopt;
    const DeferredFileMetadata metadata = DeferredFileMetadata::read(Value(*envelope), contactId, m_hooks.ownProfileId());
    DeferredCheck allowed = fileCurrent(contactId, MeshIdentity::publicId(*keys), std::move(current));
    // The ordinary way whenever this device could not take the contact's
    // answer the deferred way either.
    DeferredCheck ordinary = [this, ordinaryRoute] { return !m_inbox || (ordinaryRoute && ordinaryRoute()); };
    // The outbox gets two separate checks: ordinary tells whether the usual route is to be taken,
    // and allowed whether the contact may still be served. A nullopt result leaves the file
    // without a deferred reservation.
    auto reserving = outbox->reserveFile(std::move(ordinary), m_hooks.encodeApplication(text), std::move(allowed),
                                         metadata, *keys);
    std::optional<DeferredFileReservation> reservation = co_await reserving;
    co_return reservation;
}

QCoro::Task<std::shared_ptr<DeferredFileWriter>> TransportDeferredDelivery::borrowFile(std::string contactId,
                                                                                      DeferredFileMetadata metadata,
                                                                                      DeferredCheck current) {
    const std::optional<ValueMap> keys = m_hooks.identityKeysOf ? m_hooks.identityKeysOf(contactId) : std::nullopt;
    // Missing identity keys are an error here, whereas a missing outbox or reservation gives a
    // null writer. Callers must handle both.
    if (!keys) throw MessageAdmissionCancelled();
    const auto outbox = m_outbox;
    if (!outbox) co_return std::shared_ptr<DeferredFileWriter>();
    const std::string publicId = MeshIdentity::publicId(*keys);
    auto resuming = outbox->resumeFile(std::move(metadata), publicId);
    std::optional<DeferredFileReservation> reservation = co_await resuming;
    if (!reservation) co_return std::shared_ptr<DeferredFileWriter>();
    // The public id dates from before the await. If the contact's key changed while the file was
    // being resumed, the check compares the new key with the old id and fails.
    DeferredCheck allowed = fileCurrent(contactId, publicId, std::move(current));
    auto borrowing = outbox->borrowFile(std::move(*reservation), std::move(allowed), *keys);
    std::shared_ptr<DeferredFileWriter> writer = co_await borrowing;
    co_return writer;
}

// Seals a block directly with the writer, but leaves the timing of the finish to the outbox, which
// gets the sealing as a closure.
QCoro::Task<Bytes> TransportDeferredDelivery::sealFilePart(std::shared_ptr<DeferredFileWriter> writer, Bytes frame,
                                                           bool finish, std::int64_t offset, bool direct) {
    if (!writer) throw StateError(kDeferredStorageUnavailable);
    if (!finish) {
        auto sealing = writer->seal(std::move(frame), offset, DeferredMediaPart::block, direct);
        Bytes sealed = co_await sealing;
        co_return sealed;
    }
    const auto outbox = m_outbox;
    if (!outbox) throw FeatureAdmissionCancelled();
    // The frame is kept in the closure and not moved out, so the closure can be called more than
    // once. A finish is sealed at offset 0, and the offset argument is not used for it.
    DeferredTextOutbox::FinishSealer sealer = [writer, frame = std::move(frame), direct]() {
        return writer->seal(frame, 0, DeferredMediaPart::finish, direct);
    };
    auto finishing = outbox->reserveFileFinish(writer->reservation(), std::move(sealer),
                                               [writer] { return writer->current(); });
    Bytes sealed = co_await finishing;
    co_return sealed;
}

QCoro::Task<bool> TransportDeferredDelivery::holdsFile(std::string contactId, std::string uniqueId) {
    const auto outbox = m_outbox;
    const std::optional<ValueMap> keys = m_hooks.identityKeysOf ? m_hooks.identityKeysOf(contactId) : std::nullopt;
    if (!outbox || !keys) co_return false;
    const std::string publicId = MeshIdentity::publicId(*keys);
    // A withdrawn contact holds nothing, even if its files are still in the outbox because the
    // withdrawal has not finished.
    if (m_withdrawn.contains(publicId)) co_return false;
    {
        // Either an active file with this id or a batch fit for files is enough, and the second
        // question is asked only if the first is answered with no.
        auto asking = outbox->hasActiveFile(uniqueId, publicId);
        if (co_await asking) co_return true;
    }
    auto asking = outbox->hasFileLot(publicId);
    const bool held = co_await asking;
    co_return held;
}

QCoro::Task<void> TransportDeferredDelivery::retireFile(std::string uniqueId) {
    if (const auto outbox = m_outbox) {
        auto retiring = outbox->retireFile(std::move(uniqueId));
        co_await retiring;
    }
}

QCoro::Task<void> TransportDeferredDelivery::stopIncomingFile(std::string contactId, std::string uniqueId) {
    const auto files = m_fileInbox;
    const std::optional<ValueMap> keys = m_hooks.identityKeysOf ? m_hooks.identityKeysOf(contactId) : std::nullopt;
    if (!files || !keys) co_return;
    auto asking = files->boundSender(uniqueId);
    const std::optional<std::string> sender = co_await asking;
    // The id alone is not enough to stop a file: the sender bound to it must be this contact. If
    // contact A asks to stop a file bound to contact B, the call returns and the file goes on.
    if (!sender || *sender != MeshIdentity::publicId(*keys)) co_return;
    auto stopping = files->stop(std::move(uniqueId));
    co_await stopping;
}

QCoro::Task<void> TransportDeferredDelivery::retireFileHistory() {
    std::exception_ptr failure;
    if (const auto outbox = m_outbox) {
        try {
            auto retiring = outbox->retireAllFiles();
            co_await retiring;
        } catch (...) {
            // Kept and rethrown at the end, so a failing outbox does not prevent the incoming
            // files from being stopped, and the caller still learns of it.
            failure = std::current_exception();
        }
    }
    if (const auto inbox = m_inbox; inbox && inbox->fileInbox()) {
        auto stopping = messages()->recoverDeferredFiles(inbox->fileInbox(), {}, true);
        co_await stopping;
    }
    if (failure) std::rethrow_exception(failure);
}

// --- closing ---------------------------------------------------------------------

QCoro::Task<void> TransportDeferredDelivery::close() {
    // Offers may be waiting on these results in their sends. Completing them first lets that work
    // end, before the work is closed and awaited below; the stores must stay until then, as
    // running work uses them.
    for (const auto& waiter : m_lotWaiters) waiter.complete();
    auto owned = m_work.close();
    co_await owned;
    const auto closeStep = [this](QCoro::Task<void> task) -> QCoro::Task<void> {
        try {
            co_await task;
        } catch (...) {
            warn("Deferred store not closed: " + describeException(std::current_exception()));
        }
    };
    // The member is emptied before the close is awaited, so checks that compare it with their
    // captured inbox fail from here on. The file inbox was handed to the inbox when that opened,
    // so it is closed directly only if no inbox is open.
    if (const auto inbox = std::exchange(m_inbox, nullptr)) {
        auto closing = closeStep(inbox->close(true));
        co_await closing;
    } else if (const auto files = std::exchange(m_fileInbox, nullptr)) {
        auto closing = closeStep(files->close());
        co_await closing;
    }
    // closeStep catches and logs failures, so the outbox is closed even when the inbox could not
    // be.
    if (const auto outbox = std::exchange(m_outbox, nullptr)) {
        auto closing = closeStep(outbox->close());
        co_await closing;
    }
}

}  // namespace ulvox::transport
