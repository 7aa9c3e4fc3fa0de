/*
 * Carries introductions between two contacts, for the side that offers and the sides that receive.
 * Operations that change records queue on one chain through serialize, which loads the journal
 * before the first of them runs. A new or advanced record is written to the store before memory
 * shows it; a withdrawal changes memory first, so it takes effect even when the write fails. pump
 * then sends the reserved packets outside the chain. Authorization is asked again around the
 * waits, because policy and contacts can change meanwhile.
 */
#include "ulvoxen_app/contact_book/introductions/contact_introduction_service.h"

#include <algorithm>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

namespace {

// Status entries share the namespace with the records, whose ids carry no prefix: "status:abc" is
// the status kept for peer abc, and any other id is read as a record.
constexpr std::string_view kStatusPrefix = "status:";

[[noreturn]] void unavailable() { throw IntroductionUnavailable(); }

// The bytes are overwritten before clear, which only resets the length and would leave the text in
// memory.
void wipeText(std::string& text) {
    wipeMemory(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
    text.clear();
}

// A record without a role is an offer made by this device and shows a status in any state. A
// received one shows it only once accepted or completed, so a pending or withdrawn request leaves
// no trace in the history.
bool showsStatus(const ContactIntroductionRecord& record) {
    return !record.role() || record.decision() == IntroductionDecision::accepted ||
           record.decision() == IntroductionDecision::completed;
}

// The enum value serves directly as an index into contacts, so it has to match the order in which
// offer lists them.
std::size_t roleIndex(IntroductionRole role) { return static_cast<std::size_t>(role); }

// The contact a packet of the record goes to.
const IntroductionContact& recipientOf(const ContactIntroductionRecord& record, const ContactIntroduction& packet) {
    // A received record has one contact, the introducer, and all its packets go there. For an own
    // offer the packet's role picks the participant: the packet for role second goes to the second
    // contact.
    return record.role() ? record.contacts().front() : record.contacts()[roleIndex(packet.role())];
}

}  // namespace

// Ties an introduction to the conditions under which it may go on: the
// policy guard, then one guard per contact. Once it fails it stays failed,
// and retiring it cancels the sends that carry its token.
class ContactIntroductionService::Authorization {
public:
    explicit Authorization(std::vector<IntroductionGuard> guards) : m_guards(std::move(guards)) {}

    // Asking has a side effect: the first guard that fails retires the authorization, which
    // cancels its sends. A condition that holds again later does not revive it; a new
    // authorization has to be borrowed.
    bool current() {
        if (m_retired) return false;
        for (const auto& guard : m_guards) {
            if (!guard()) {
                retire();
                return false;
            }
        }
        return true;
    }
    void retire() {
        if (m_retired) return;
        // Set before the cancel, so that code woken by it already finds the authorization retired,
        // and a second retire does nothing.
        m_retired = true;
        m_retirement.cancel();
    }
    bool retired() const { return m_retired; }
    CancellationToken retirement() const { return m_retirement.token(); }

private:
    std::vector<IntroductionGuard> m_guards;
    CancellationSource m_retirement;
    bool m_retired = false;
};

// Members are initialised in the order of their declaration. The namespace, which reads identity,
// and m_random, which copies random, must therefore be declared before m_exchange, which moves
// both away.
ContactIntroductionService::ContactIntroductionService(FeatureStore store, ProtocolClockFunction clock,
                                                       ContactIntroductionCollaborators collaborators,
                                                       MeshIdentity identity,
                                                       ContactIntroductionExchange::RandomSource random)
    : m_store(store),
      m_clock(std::move(clock)),
      m_collaborators(std::move(collaborators)),
      m_nameSpace(std::string(ContactIntroductionRecord::kNamespacePrefix) + identity.id()),
      m_random(random),
      m_exchange(std::move(identity), std::move(random)) {}

ContactIntroductionService::~ContactIntroductionService() {
    // Set before the sends are cancelled, so that their checks find the service closed. Unlike
    // close, the destructor waits for nothing and flushes no withdrawals.
    m_closed = true;
    // Cancels the sends under way before the task owner unwinds them.
    for (auto& [id, authorization] : m_authorizations) authorization->retire();
}

// Collects the guards for a new authorization, policy first. The result is null when the service
// is closed, when a capture is refused or when one of the guards already fails, so callers have to
// test the pointer before using it.
ContactIntroductionService::AuthorizationPtr ContactIntroductionService::borrow(
    const std::vector<IntroductionContact>& contacts) const {
    if (m_closed) return nullptr;
    auto policy = m_collaborators.capturePolicy();
    if (!policy) return nullptr;
    std::vector<IntroductionGuard> guards{std::move(*policy)};
    for (const auto& contact : contacts) {
        auto guard = m_collaborators.captureContact(contact);
        if (!guard) return nullptr;
        guards.push_back(std::move(*guard));
    }
    auto authorization = std::make_shared<Authorization>(std::move(guards));
    return authorization->current() ? authorization : nullptr;
}

// Queues an operation so that it runs alone, after the journal has been restored. Failures come
// back through the result, also when the service is already closed at the time of the call.
template <typename Operation>
SharedResult<detail::OperationResultT<Operation>> ContactIntroductionService::serialize(Operation operation) {
    using R = detail::OperationResultT<Operation>;
    if (m_closed) return SharedResult<R>::failed(std::make_exception_ptr(IntroductionUnavailable()));
    return m_chain.run([this, operation = std::move(operation)]() mutable -> QCoro::Task<R> {
        // The service may have closed while this operation waited for its turn, and again during
        // the restore, hence the same check below.
        if (m_closed) unavailable();
        // A restore that throws fails this operation and leaves the flag unset, so the next
        // operation tries the restore again.
        if (!m_restored) {
            auto restoring = restore();
            co_await restoring;
        }
        if (m_closed) unavailable();
        auto running = operation();
        if constexpr (std::is_void_v<R>) {
            co_await running;
        } else {
            co_return co_await running;
        }
    });
}

// Reads and checks everything into locals first and fills the members only after the withdrawals
// found here are stored. An unreadable entry or a failed write up to that point leaves the members
// as they were.
QCoro::Task<void> ContactIntroductionService::restore() {
    auto listing = m_store.list(m_nameSpace);
    auto entries = co_await listing;
    // The journal texts hold participants' seeds and recognition keys: wiped
    // once read, whether the restore succeeds or not.
    struct WipeEntries {
        decltype(entries)& read;
        // Declared after the entries, so this destructor runs while their strings still exist,
        // also when parsing throws.
        ~WipeEntries() {
            for (auto& entry : read) wipeText(entry.data);
        }
    } wipeEntries{entries};
    // Returning without an error is enough: serialize looks at m_closed again and fails the
    // operation.
    if (m_closed) co_return;
    const auto at = now();
    std::vector<ContactIntroductionRecord> records;
    std::map<std::string, IntroductionPresentation> presentations;
    for (const auto& entry : entries) {
        if (entry.id.starts_with(kStatusPrefix)) {
            const auto peer = entry.id.substr(kStatusPrefix.size());
            presentations.insert_or_assign(peer, IntroductionPresentation::parse(peer, entry.data));
        } else {
            records.push_back(ContactIntroductionRecord::restore(entry.id, entry.data));
        }
    }
    // Exactly the limit is accepted here, in line with offer and receive, which refuse a new
    // record once the limit is reached.
    if (records.size() > ContactIntroductionRecord::kMaxRecords ||
        presentations.size() > ContactIntroductionRecord::kMaxHistoryEntries) {
        throw FormatError(kTooManyEntries);
    }

    std::map<std::string, AuthorizationPtr> authorizations;
    FeatureUpserts withdrawals;
    for (auto& record : records) {
        // Expired and withdrawn records get no authorization. The expired ones stay in the list
        // for prune to move into the history.
        if (!record.liveAt(at) || record.decision() == IntroductionDecision::withdrawn) continue;
        if (auto authorization = borrow(record.contacts())) {
            // An unfinished introduction whose policy or contacts no longer allow it is withdrawn.
            // One that already holds a recognition key is kept without an authorization, so it
            // sends nothing but can still be bound below.
            authorizations.emplace(record.id(), std::move(authorization));
        } else if (record.recognition() == nullptr) {
            record = record.withdraw();
            withdrawals.emplace_back(record.id(), toString(record.encode().view()));
        }
    }
    if (!withdrawals.empty()) {
        auto writing = m_store.commit(m_nameSpace, std::move(withdrawals), {});
        co_await writing;
    }
    if (m_closed) co_return;
    m_presentations = std::move(presentations);
    m_records = std::move(records);
    m_authorizations = std::move(authorizations);
    // prune works on the members, so it has to follow the assignments above.
    auto pruning = prune();
    co_await pruning;
    if (m_closed) co_return;

    // A completed introduction binds its contact again after a restart.
    const auto bindAt = now();
    for (const auto& record : m_records) {
        const auto* opening = record.introduction();
        if (!record.role() || !record.liveAt(bindAt) || record.recognition() == nullptr || opening == nullptr) {
            continue;
        }
        auto binding = m_collaborators.captureBinding(*opening);
        // A binding that is refused or no longer current is skipped without failing the restore;
        // the record itself stays.
        if (binding && binding->current()) binding->bind(record);
    }
    // Set last, because pump and the status queries answer with nothing until this is true and
    // would otherwise show a half-loaded state.
    m_restored = true;
    emitChange();
}

// Removes expired records and keeps what they showed as status entries. It also retries
// withdrawals whose write failed earlier, even when nothing has expired, and a failure there fails
// the calling operation.
QCoro::Task<void> ContactIntroductionService::prune() {
    const auto at = now();
    // Copies rather than pointers, because they are used across waits and while m_records is being
    // erased from.
    std::vector<ContactIntroductionRecord> expired;
    for (const auto& record : m_records) {
        if (!record.liveAt(at)) expired.push_back(record);
    }
    for (const auto& record : expired) {
        if (const auto found = m_authorizations.find(record.id()); found != m_authorizations.end()) {
            found->second->retire();
            m_authorizations.erase(found);
        }
        if (record.recognition() != nullptr) m_collaborators.retireBinding(record);
    }
    // This has to come before the deletions: a withdrawal written after its record was deleted
    // would put the record back into the store.
    auto flushing = flushWithdrawals();
    co_await flushing;
    if (expired.empty()) co_return;

    auto entries = m_presentations;
    for (const auto& record : expired) {
        if (!showsStatus(record)) continue;
        for (const auto& contact : record.contacts()) {
            const auto found = entries.find(contact.id);
            // The newer introduction decides the status of a contact, and on a tie the expired
            // record wins. With an entry opened at 200, a record opened at 150 changes nothing,
            // while one opened at 200 replaces it.
            if (found != entries.end() && found->second.opened > record.opened()) continue;
            // The record is past its end here, so the status is accepted when it was completed and
            // ended otherwise.
            entries.insert_or_assign(contact.id,
                                     IntroductionPresentation{record.opened(), presentationStatus(record, at)});
        }
    }
    std::vector<std::pair<std::string, IntroductionPresentation>> sorted(entries.begin(), entries.end());
    // Newest first; among equal instants the peer id decides, so the choice
    // is the same on every run.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second.opened > b.second.opened; });
    // The list is sorted newest first, so the cut drops the oldest entries.
    if (sorted.size() > ContactIntroductionRecord::kMaxHistoryEntries) {
        sorted.resize(ContactIntroductionRecord::kMaxHistoryEntries);
    }
    std::map<std::string, IntroductionPresentation> kept(sorted.begin(), sorted.end());
    FeatureUpserts upserts;
    FeatureDeletes deletes;
    for (const auto& [peer, entry] : kept) {
        // Only the difference goes to the store: entries that are new or changed are written, and
        // peers that fell out of the cut are deleted below.
        const auto old = m_presentations.find(peer);
        if (old == m_presentations.end() || !(old->second == entry)) {
            upserts.emplace_back(std::string(kStatusPrefix) + peer, entry.encode());
        }
    }
    for (const auto& record : expired) deletes.push_back(record.id());
    for (const auto& [peer, entry] : m_presentations) {
        if (!kept.contains(peer)) deletes.push_back(std::string(kStatusPrefix) + peer);
    }
    auto writing = m_store.commit(m_nameSpace, std::move(upserts), std::move(deletes));
    co_await writing;

    // Memory follows only after the commit. If it throws, the expired records are still listed and
    // the next prune does the same work again.
    m_presentations = std::move(kept);
    for (const auto& record : expired) {
        std::erase_if(m_records, [&](const auto& candidate) { return candidate.id() == record.id(); });
        // The marks of sent packets go with their record, or the set would keep growing.
        std::erase_if(m_sent, [&](const SentKey& key) { return std::get<0>(key) == record.id(); });
    }
    emitChange();
}

// Writes a record while its conditions hold, then puts it and its authorization into memory. On
// failure it throws, and callers pump only after it returns, so a packet is not sent from a record
// that was not stored.
QCoro::Task<void> ContactIntroductionService::commit(ContactIntroductionRecord record, AuthorizationPtr authorization,
                                                     IntroductionGuard guard) {
    // Handed to the store and asked once more after the write. The start is included and the end
    // is not: with opened 1000 and expires 2000, an instant of 1000 or 1999 passes and 2000 is
    // refused.
    const auto valid = [this, authorization, guard, opened = record.opened(), expires = record.expires()] {
        const auto at = now();
        return !m_closed && guard() && authorization->current() && at >= opened && at < expires;
    };
    std::string text = toString(record.encode().view());
    bool written = false;
    // The failure is kept and handled after the handlers, because C++ does not allow co_await
    // inside a catch block and the withdrawal has to be awaited.
    std::exception_ptr failure;
    try {
        if (record.recognition() == nullptr) {
            auto writing = m_store.commitGuarded(m_nameSpace, {{record.id(), text}}, {}, valid);
            co_await writing;
        } else {
            auto writing = m_store.commitVerified(m_nameSpace, record.id(), text, valid);
            co_await writing;
        }
        // Set before the check below, whose exception lands in the handler above the cleanup: the
        // cleanup must know that the text is already stored and has to be withdrawn.
        written = true;
        if (!valid()) unavailable();
    } catch (const FeatureAdmissionCancelled&) {
        // The guard refused: nothing of the commit remains.
        failure = std::make_exception_ptr(IntroductionUnavailable());
    } catch (...) {
        failure = std::current_exception();
    }
    // Placed before the failure is handled, so the text is wiped on both paths.
    wipeText(text);
    if (failure) {
        // A plain record whose write failed leaves memory and its authorization as they were. Once
        // the text was written, or when the record carries a recognition key, the introduction is
        // withdrawn instead.
        if (written || record.recognition() != nullptr) {
            try {
                auto withdrawing = withdrawRecord(record);
                co_await withdrawing;
            } catch (...) {
                // Only reported, so that the caller hears the first failure and not this one.
                m_collaborators.reportError(std::current_exception());
            }
            // withdrawRecord retires the authorization found in the map. That of a new record is
            // not there yet, so it is retired here.
            authorization->retire();
        }
        std::rethrow_exception(failure);
    }
    store(record);
    m_authorizations.insert_or_assign(record.id(), std::move(authorization));
    emitChange();
}

// Ends an introduction in memory, then in the store. The record is taken by value because callers
// may pass an element of m_records, which store overwrites.
QCoro::Task<void> ContactIntroductionService::withdrawRecord(ContactIntroductionRecord record) {
    if (const auto found = m_authorizations.find(record.id()); found != m_authorizations.end()) {
        found->second->retire();
        m_authorizations.erase(found);
    }
    if (record.recognition() != nullptr) m_collaborators.retireBinding(record);
    const auto withdrawn = record.withdraw();
    store(withdrawn);
    if (!m_closed) emitChange();
    // Queued before the write is tried: if the flush throws, the text stays here and a later prune
    // or close writes it. A second withdrawal of the same id replaces the first.
    m_pendingWithdrawals.insert_or_assign(withdrawn.id(), toString(withdrawn.encode().view()));
    auto flushing = flushWithdrawals();
    co_await flushing;
}

QCoro::Task<void> ContactIntroductionService::flushWithdrawals() {
    if (m_pendingWithdrawals.empty()) co_return;
    // A copy, since the map can change while the commit is awaited.
    const auto flushed = m_pendingWithdrawals;
    FeatureUpserts upserts(flushed.begin(), flushed.end());
    auto writing = m_store.commit(m_nameSpace, std::move(upserts), {});
    co_await writing;
    // Withdrawals queued meanwhile stay for the next flush.
    for (const auto& [id, text] : flushed) {
        const auto found = m_pendingWithdrawals.find(id);
        // The text is compared too, so an entry replaced under the same id during the write is not
        // dropped unwritten.
        if (found != m_pendingWithdrawals.end() && found->second == text) m_pendingWithdrawals.erase(found);
    }
}

// Completes an introduction once the exchange can confirm it, and does nothing before that. The
// order is to capture the binding, store the completed record, and then bind; a condition that
// fails between these steps withdraws the introduction and throws.
QCoro::Task<void> ContactIntroductionService::activate(ContactIntroductionRecord record, AuthorizationPtr authorization,
                                                       IntroductionGuard guard) {
    auto confirmation = m_exchange.confirm(record);
    if (!confirmation) co_return;
    // The key is wiped when the confirmation goes, on every path.
    const auto current = [this, authorization, guard, opened = record.opened(), expires = record.expires()] {
        const auto at = now();
        return !m_closed && guard() && authorization->current() && at >= opened && at < expires;
    };
    auto binding = m_collaborators.captureBinding(confirmation->opening);
    if (!binding || !current() || !binding->current()) {
        auto withdrawing = withdrawRecord(record);
        co_await withdrawing;
        unavailable();
    }
    IntroductionAdvance step;
    step.next = IntroductionDecision::completed;
    // The key is copied into the step before the source is wiped; the other way round would store
    // a wiped key.
    step.recognition = std::make_shared<const SecretBytes>(confirmation->recognition.view());
    confirmation->recognition.wipe();
    const auto completed = record.advance(std::move(step));
    const IntroductionGuard bindingGuard = binding->current;
    // The store's check now covers the binding as well, so a contact that changes during the write
    // stops the completion.
    auto committing = commit(completed, authorization, [guard, bindingGuard] { return guard() && bindingGuard(); });
    co_await committing;
    // Bound only after the record is stored, so that a restart finds the record and can bind it
    // again. The conditions are asked once more because the commit waited.
    if (current() && binding->current()) {
        binding->bind(completed);
        co_return;
    }
    // The completed record is the one now stored, so it is the one to withdraw.
    auto withdrawing = withdrawRecord(completed);
    co_await withdrawing;
    unavailable();
}

SharedResult<std::string> ContactIntroductionService::offer(IntroducedContact first, IntroductionGuard guard,
                                                            std::optional<std::string> note, IntroducedContact second) {
    // Borrowed at the time of the call and not when the turn comes. A null result travels into the
    // operation and is refused there, so the caller hears it through the result.
    auto authorization = borrow({first.contact, second.contact});
    return serialize([this, first = std::move(first), guard = std::move(guard), note = std::move(note),
                      second = std::move(second), authorization]() -> QCoro::Task<std::string> {
        if (!authorization || !guard() || !authorization->current()) unavailable();
        // Expired records are cleared first so that they do not count towards the limit checked
        // next.
        auto pruning = prune();
        co_await pruning;
        if (m_records.size() >= ContactIntroductionRecord::kMaxRecords) unavailable();
        const auto among = [&](const IntroductionContact& contact) {
            return contact == first.contact || contact == second.contact;
        };
        for (const auto& record : m_records) {
            const bool open = record.decision() != IntroductionDecision::withdrawn &&
                              record.decision() != IntroductionDecision::completed;
            // Order does not matter: while an offer of A and B is open, one of B and A is refused
            // as well. The role is tested first because only own offers have a second contact to
            // index.
            if (!record.role() && open && among(record.contacts()[0]) && among(record.contacts()[1])) unavailable();
        }
        Bytes random(kIdentifierBytes);
        m_random(random);
        // A missing note is sent as null, which keeps the name at position 0 and the note at 1,
        // where receive reads them.
        const auto noteValue = note ? IntroductionValue(*note) : IntroductionValue(nullptr);
        IntroductionRecordFields fields;
        fields.id = base64UrlEncode(random);
        fields.opened = now();
        fields.expires = fields.opened + ContactIntroductionRecord::kMaxLifetime;
        fields.contacts = {first.contact, second.contact};
        // The names are crossed: the packet for the first contact carries the name of the second,
        // and the reverse.
        fields.reserved = {
            ContactIntroduction({second.name, noteValue}, IntroductionPhase::offer, IntroductionRole::first, fields.id),
            ContactIntroduction({first.name, noteValue}, IntroductionPhase::offer, IntroductionRole::second,
                                fields.id)};
        ContactIntroductionRecord record(std::move(fields));
        const auto id = record.id();
        auto committing = commit(std::move(record), authorization, guard);
        co_await committing;
        pump();
        co_return id;
    });
}

// Takes a packet from a contact. An unknown id opens a new record, while a known one advances it
// through the exchange and may complete it.
SharedResult<void> ContactIntroductionService::receive(IntroductionContact sender, ContactIntroduction packet,
                                                       IntroductionLifetime lifetime, IntroductionGuard guard) {
    auto authorization = borrow({sender});
    return serialize([this, sender = std::move(sender), packet = std::move(packet), lifetime, guard = std::move(guard),
                      authorization]() -> QCoro::Task<void> {
        if (!authorization || !authorization->current() || !guard()) unavailable();
        auto pruning = prune();
        co_await pruning;
        const auto* existing = find(packet.uid());
        if (existing == nullptr) {
            // Only an offer can open a record, so a later packet of an introduction that has been
            // pruned or was never known is refused.
            if (packet.phase() != IntroductionPhase::offer ||
                m_records.size() >= ContactIntroductionRecord::kMaxRecords) {
                unavailable();
            }
            IntroductionRecordFields fields;
            fields.id = packet.uid();
            fields.role = packet.role();
            fields.opened = lifetime.opened;
            // The period comes from the caller's lifetime: opened 1000 with a duration of 500
            // gives an end of 1500, from which on commit refuses the record.
            fields.expires = lifetime.opened + lifetime.duration;
            fields.contacts = {sender};
            if (const auto* name = packet.textAt(0)) fields.otherName = *name;
            if (const auto* note = packet.textAt(1)) fields.note = *note;
            fields.received = {packet};
            auto committing = commit(ContactIntroductionRecord(std::move(fields)), authorization, guard);
            co_await committing;
            // Nothing is pumped for a new request; it waits for accept or refuse.
            co_return;
        }
        const auto stored = m_authorizations.find(packet.uid());
        if (stored == m_authorizations.end() || !stored->second->current()) unavailable();
        // A known record goes on under the authorization it was stored with; the one borrowed
        // above was only a check on the sender. The shared pointer is kept because the map can
        // change during the waits.
        const auto storedAuthorization = stored->second;
        const ContactIntroductionRecord before = *existing;
        const auto next = m_exchange.receive(before, packet, sender);
        if (!storedAuthorization->current() || !guard()) unavailable();
        if (next.decision() == IntroductionDecision::withdrawn) {
            auto withdrawing = withdrawRecord(before);
            co_await withdrawing;
            // A withdrawal that follows from the packet is a normal end, so the operation
            // succeeds.
            co_return;
        }
        // Every step that changes a record adds the packet it received.
        if (next.received().size() == before.received().size()) co_return;
        auto committing = commit(next, storedAuthorization, guard);
        co_await committing;
        // Needs the record just committed. If it throws, the introduction has been withdrawn or
        // its commit failed, and the pump is skipped.
        auto activating = activate(next, storedAuthorization, guard);
        co_await activating;
        pump();
    });
}

SharedResult<void> ContactIntroductionService::accept(std::string uid, IntroductionGuard guard,
                                                      IntroductionDiscoveryProof proof) {
    return serialize(
        [this, uid = std::move(uid), guard = std::move(guard), proof = std::move(proof)]() -> QCoro::Task<void> {
            // Points into m_records, so it is not used after the first wait, when the commit may
            // replace the element or move the storage.
            const auto* record = find(uid);
            const auto found = m_authorizations.find(uid);
            if (record == nullptr || found == m_authorizations.end() || !guard() || !found->second->current() ||
                !record->liveAt(now())) {
                unavailable();
            }
            const auto authorization = found->second;
            auto next = m_exchange.accept(*record, proof.generation, proof.profile, proof.discoveryProfile);
            auto committing = commit(std::move(next), authorization, guard);
            co_await committing;
            pump();
        });
}

// Only for received requests that are still pending; own offers are ended through withdraw. The
// stored authorization is not asked, so a request can be refused after it lapsed. Nothing is sent
// to the introducer.
SharedResult<void> ContactIntroductionService::refuse(std::string uid, IntroductionGuard guard) {
    return serialize([this, uid = std::move(uid), guard = std::move(guard)]() -> QCoro::Task<void> {
        const auto* record = find(uid);
        if (record == nullptr || !record->role() || record->decision() != IntroductionDecision::pending || !guard()) {
            unavailable();
        }
        auto withdrawing = withdrawRecord(*record);
        co_await withdrawing;
    });
}

// Works in two passes. This one runs at the call, so sends stop and bindings go even while other
// operations are queued; the queued one writes the withdrawals. Without a peer it applies to all
// records. A binding may be retired twice, here and in withdrawRecord.
SharedResult<void> ContactIntroductionService::withdraw(std::optional<std::string> peer) {
    for (const auto& record : m_records) {
        if (!appliesToWithdrawal(record, peer)) continue;
        if (const auto found = m_authorizations.find(record.id()); found != m_authorizations.end()) {
            found->second->retire();
        }
        if (record.recognition() != nullptr) m_collaborators.retireBinding(record);
    }
    return serialize([this, peer = std::move(peer)]() -> QCoro::Task<void> {
        std::vector<ContactIntroductionRecord> applying;
        // Chosen again when the turn comes, because records may have been restored, added or
        // completed since the call.
        for (const auto& record : m_records) {
            if (record.decision() != IntroductionDecision::withdrawn && appliesToWithdrawal(record, peer)) {
                applying.push_back(record);
            }
        }
        for (auto& record : applying) {
            auto withdrawing = withdrawRecord(std::move(record));
            co_await withdrawing;
        }
    });
}

// Periodic upkeep: drops what expired, withdraws unfinished introductions whose guards fail, and
// tries the packets that are still unsent.
SharedResult<void> ContactIntroductionService::maintain() {
    return serialize([this]() -> QCoro::Task<void> {
        auto pruning = prune();
        co_await pruning;
        std::vector<ContactIntroductionRecord> lapsed;
        for (const auto& record : m_records) {
            const auto found = m_authorizations.find(record.id());
            // Asking current is what notices a changed policy or contact. Withdrawn records have
            // no authorization left and are passed over.
            if (found == m_authorizations.end() || found->second->current()) continue;
            if (record.recognition() == nullptr) {
                lapsed.push_back(record);
            } else {
                // A completed introduction keeps its binding until it expires.
                m_authorizations.erase(found);
            }
        }
        for (auto& record : lapsed) {
            auto withdrawing = withdrawRecord(std::move(record));
            co_await withdrawing;
        }
        // Also the retry for packets whose route was missing or whose send failed, since a failed
        // send does not pump again itself.
        pump();
    });
}

// Lists the reserved packets that may go out now, record by record. The sent marks live in memory
// only, so after a restart the reserved packets of live records are sent again.
std::vector<ContactIntroductionService::PendingPacket> ContactIntroductionService::pendingPackets() {
    std::vector<PendingPacket> pending;
    const auto at = now();
    for (const auto& record : m_records) {
        const auto found = m_authorizations.find(record.id());
        if (found == m_authorizations.end() || !found->second->current() || !record.liveAt(at)) continue;
        for (const auto& packet : record.reserved()) {
            if (m_sent.contains({record.id(), packet.role(), packet.phase()})) continue;
            // No opening is disclosed before both commitments are fixed.
            if (record.role() && packet.phase() == IntroductionPhase::reveal &&
                record.incoming(*record.role(), IntroductionPhase::commitments) == nullptr) {
                continue;
            }
            pending.push_back({record.id(), found->second, packet, recipientOf(record, packet)});
        }
    }
    return pending;
}

// Starts at most one send per recipient. With two packets for A and one for B, the first for A and
// the one for B start; the second for A follows when sendPacket pumps again.
void ContactIntroductionService::pump() {
    if (m_closed || !m_restored) return;
    // Goes through a snapshot, so a send that ends at once and changes the service does not
    // disturb the loop.
    for (auto& pending : pendingPackets()) {
        const auto& recipient = pending.recipient.id;
        // A send that completed at once may have pumped this packet already.
        if (m_sent.contains({pending.id, pending.packet.role(), pending.packet.phase()})) continue;
        if (m_inFlight.contains(recipient) || !m_collaborators.routeAvailable(pending.recipient)) continue;
        // Marked before the task starts: a send that finishes at once clears the mark, and marking
        // afterwards would block the recipient for good. The reference also points into pending,
        // which is moved away next.
        m_inFlight.insert(recipient);
        m_tasks.start([this, pending = std::move(pending)]() mutable { return sendPacket(std::move(pending)); },
                      "introduction send");
    }
}

QCoro::Task<void> ContactIntroductionService::sendPacket(PendingPacket pending) {
    // Looks the record up by id at each call, since it may have been replaced during the send. The
    // packet must still be the one reserved for its role and phase.
    const auto current = [this, id = pending.id, authorization = pending.authorization, packet = pending.packet] {
        if (m_closed || !authorization->current()) return false;
        const auto* record = find(id);
        if (record == nullptr || !record->liveAt(now())) return false;
        const auto* reserved = record->outgoing(packet.role(), packet.phase());
        return reserved != nullptr && *reserved == packet;
    };
    // The service going away ends the wait at once; nothing of it is
    // touched after that.
    const auto owner = m_tasks.token();
    std::exception_ptr failure;
    try {
        const auto* record = find(pending.id);
        if (record != nullptr && current()) {
            const auto sending = SharedResult<void>::fromTask(
                m_collaborators.send(pending.recipient, ContactIntroductionRecord::encodePacket(pending.packet),
                                     record->expires(), current, pending.authorization->retirement()));
            co_await sending.wait(owner);
            // Not marked when the introduction changed during the send, so only packets that are
            // still reserved count as sent.
            if (current()) m_sent.insert({pending.id, pending.packet.role(), pending.packet.phase()});
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (owner.isCancelled()) co_return;
    // Freed after success and failure alike, or no later packet could reach this recipient.
    m_inFlight.erase(pending.recipient.id);
    if (failure) {
        if (!m_closed) m_collaborators.reportError(failure);
        // Returns without pumping, since the packet is still unsent and would be tried again at
        // once, over and over.
        co_return;
    }
    pump();
}

bool ContactIntroductionService::appliesToWithdrawal(const ContactIntroductionRecord& record,
                                                     const std::optional<std::string>& peer) const {
    if (!peer) return true;
    if (record.recognition() == nullptr) {
        return std::any_of(record.contacts().begin(), record.contacts().end(),
                           [&](const IntroductionContact& contact) { return contact.id == *peer; });
    }
    const auto* opening = record.introduction();
    return opening != nullptr && opening->profile().id == *peer;
}

IntroductionStatus ContactIntroductionService::presentationStatus(const ContactIntroductionRecord& record,
                                                                  ProtocolTime at) const {
    // Tested before the time, so a completed introduction still reads as accepted after it has
    // expired.
    if (record.decision() == IntroductionDecision::completed) return IntroductionStatus::accepted;
    if (record.liveAt(at)) return record.role() ? IntroductionStatus::waiting : IntroductionStatus::sent;
    return IntroductionStatus::ended;
}

// Lists the received offers that wait for an answer. One that came without a name is left out, as
// is one whose authorization has failed.
std::vector<IntroductionRequest> ContactIntroductionService::requests() {
    std::vector<IntroductionRequest> requests;
    if (!m_restored) return requests;
    const auto at = now();
    for (const auto& record : m_records) {
        if (!record.role() || !record.otherName() || record.decision() != IntroductionDecision::pending ||
            !record.liveAt(at)) {
            continue;
        }
        const auto found = m_authorizations.find(record.id());
        if (found == m_authorizations.end() || !found->second->current()) continue;
        requests.push_back({*record.otherName(), record.note(), record.contacts().front().id, record.id()});
    }
    return requests;
}

// Answers who introduced a peer, from live records that hold a recognition key. After the record
// expires there is no answer.
std::optional<std::string> ContactIntroductionService::presenterFor(const std::string& peer) const {
    if (!m_restored) return std::nullopt;
    const auto at = now();
    for (const auto& record : m_records) {
        const auto* opening = record.introduction();
        if (record.role() && record.liveAt(at) && record.recognition() != nullptr && opening != nullptr &&
            opening->profile().id == peer && !record.contacts().empty()) {
            return record.contacts().front().id;
        }
    }
    return std::nullopt;
}

std::optional<IntroductionStatus> ContactIntroductionService::presentationFor(const std::string& peer) const {
    if (!m_restored) return std::nullopt;
    std::optional<IntroductionPresentation> entry;
    if (const auto found = m_presentations.find(peer); found != m_presentations.end()) entry = found->second;
    const auto at = now();
    for (const auto& record : m_records) {
        if (!showsStatus(record)) continue;
        const bool involves = std::any_of(record.contacts().begin(), record.contacts().end(),
                                          [&](const IntroductionContact& contact) { return contact.id == peer; });
        if (!involves) continue;
        // The history entry is the starting point and a record opened at the same time or later
        // replaces it, so among several introductions the newest decides, as in prune.
        if (!entry || record.opened() >= entry->opened) {
            entry = IntroductionPresentation{record.opened(), presentationStatus(record, at)};
        }
    }
    if (!entry) return std::nullopt;
    return entry->status;
}

std::vector<ContactIntroductionRecord> ContactIntroductionService::records() const { return m_records; }

SharedResult<void> ContactIntroductionService::close() {
    // Later calls share the first closing, so the steps below run once.
    if (m_closing) return *m_closing;
    m_closed = true;
    for (auto& [id, authorization] : m_authorizations) authorization->retire();
    // The service is passed as a parameter because parameters live in the coroutine frame, while
    // captures would die with this temporary lambda at the first suspension.
    m_closing = SharedResult<void>::fromTask([](ContactIntroductionService* self) -> QCoro::Task<void> {
        // The chain ends first, then the sends, then the flush: no operation is left that could
        // queue a withdrawal after the last write.
        auto tail = self->m_chain.drained();
        co_await tail;
        auto sends = self->m_tasks.close();
        co_await sends;
        try {
            auto flushing = self->flushWithdrawals();
            co_await flushing;
        } catch (...) {
            // A failed flush is reported and closing still completes.
            self->m_collaborators.reportError(std::current_exception());
        }
        self->m_records.clear();
        self->m_authorizations.clear();
        self->m_presentations.clear();
    }(this));
    return *m_closing;
}

// The pointer leads into m_records and is lost when a record is added or erased, so callers copy
// the record before waiting.
const ContactIntroductionRecord* ContactIntroductionService::find(const std::string& id) const {
    const auto found =
        std::find_if(m_records.begin(), m_records.end(), [&](const auto& record) { return record.id() == id; });
    return found != m_records.end() ? &*found : nullptr;
}

// Replaces the record with the same id in place, which keeps each id once and the order unchanged.
void ContactIntroductionService::store(const ContactIntroductionRecord& record) {
    const auto found = std::find_if(m_records.begin(), m_records.end(),
                                    [&](const auto& stored) { return stored.id() == record.id(); });
    if (found != m_records.end()) {
        *found = record;
    } else {
        m_records.push_back(record);
    }
}

void ContactIntroductionService::emitChange() {
    // Silent after closing, so listeners are not called while the service is being taken down.
    if (!m_closed) Q_EMIT changed();
}

}  // namespace ulvox
