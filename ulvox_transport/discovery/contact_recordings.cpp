// The compare-and-swap writes of the contact book: recording a contact in
// person (staging, binding, retiring) and replacing a contact's identity.
// Each write notes at its start what it acts on (the pending recording, the
// contact's record object, the session) and checks before and after every
// wait that all of it is still current, so a superseded write fails instead
// of overwriting newer state. Memory changes only in the publish callback
// that the store calls after it read the write back.
#include "ulvox_transport/discovery/discovery_identity.h"

#include <utility>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/discovery/pending_contact_recording.h"
#include "ulvox_transport/session/secure_session.h"
#include "ulvox_transport/transport_log.h"

namespace ulvox {

namespace {

constexpr const char* kRecordingUnavailable = "Contact recording unavailable";
constexpr const char* kContactRecordingRetired = "Contact recording retired";
constexpr const char* kRecordingRetiredDuringStorage = "Contact recording retired during storage";
constexpr const char* kRecordingNotSaved = "Contact recording was not saved";
constexpr const char* kOriginalRecordingUnavailable = "Original contact recording unavailable";
constexpr const char* kRecordingNotActivated = "Contact recording was not activated";
constexpr const char* kChangeUnavailable = "Contact identity change unavailable";
constexpr const char* kChangeRetired = "Contact identity change retired";
constexpr const char* kChangeRetiredBeforeStorage = "Contact identity change retired before storage";
constexpr const char* kChangeRetiredDuringStorage = "Contact identity change retired during storage";
constexpr const char* kNotCommitted = "Contact identity was not committed";

// Reports a failed precondition through the result, so callers handle it like a failure that comes
// later from the queue. Nothing has been changed or queued when it is used.
SharedResult<void> refused(const char* message) { return SharedResult<void>::failed(StateError(message)); }

// An absent caller predicate does not hold anything back.
bool holds(const std::function<bool()>& current) { return !current || current(); }

}  // namespace

// --- PendingContactRecording -------------------------------------------------

std::optional<std::string> identityFingerprint(const PeerProfile& profile) {
    if (!profile.identity) return std::nullopt;
    try {
        // An identity that publicId rejects counts as none. Callers compare the result with a
        // known fingerprint, and an empty optional is unequal to any string, so a broken identity
        // leads to refusal and not to a match.
        return MeshIdentity::publicId(*profile.identity);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::optional<std::string> identityFingerprint(const Value& profileJson) {
    // The same rule for a stored profile: a missing identity, or one that is not a map, gives no
    // fingerprint.
    const auto* identity = profileJson["identity"].map();
    if (identity == nullptr) return std::nullopt;
    try {
        return MeshIdentity::publicId(*identity);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Copies what the session shows at this moment: transcript, fingerprint, profile and recipient
// key. matches() later compares the session with these copies, so a peer profile that changes
// after staging is noticed. Gives nothing if the peer has no usable identity or no text under
// "recipient".
std::optional<PendingContactRecording> PendingContactRecording::fromSession(const SecureSession& session) {
    const auto& profile = session.peerProfile();
    if (!profile || !profile->identity) return std::nullopt;
    auto fingerprint = identityFingerprint(*profile);
    const auto* recipient = profile->identity->get("recipient").text();
    if (!fingerprint || recipient == nullptr) return std::nullopt;
    PendingContactRecording recording;
    recording.transcript = session.connectionId();
    recording.fingerprint = std::move(*fingerprint);
    recording.profile = *profile;
    recording.recipient = *recipient;
    recording.session = &session;
    return recording;
}

ValueMap PendingContactRecording::toJson() const {
    // Writes just the pair that identifies the recording; the profile, the recipient and the
    // session stay in memory.
    return ValueMap{{"transcript", transcript}, {"fingerprint", fingerprint}};
}

bool PendingContactRecording::matches(const SecureSession& candidate) const {
    // Compares the object itself first. Another session with the same peer does not match, even if
    // its profile is equal.
    if (session.data() != &candidate) return false;
    const auto& peer = candidate.peerProfile();
    if (!peer || !(*peer == profile) || candidate.connectionId() != transcript || !peer->identity) return false;
    const auto* peerRecipient = peer->identity->get("recipient").text();
    // The fingerprint is computed anew from the session's profile; an empty result is unequal to
    // the noted string and fails the match.
    return peerRecipient != nullptr && *peerRecipient == recipient && identityFingerprint(*peer) == fingerprint;
}

bool PendingContactRecording::matchesRecordingSession() const {
    // The pointer is null once the session has gone, which ends the recording's claim to be
    // current.
    const SecureSession* recorded = session.data();
    return recorded != nullptr && matches(*recorded);
}

// --- DiscoveryIdentity -------------------------------------------------------

std::shared_ptr<PendingContactRecording> DiscoveryIdentity::pendingRecording(const std::string& contactId) const {
    // Gives shared ownership, so a caller can keep the recording across a wait and later compare
    // by pointer whether it is still the one in the map.
    const auto found = m_recordings.find(contactId);
    return found != m_recordings.end() ? found->second : nullptr;
}

bool DiscoveryIdentity::hasContactRecording(std::string_view contactId) const {
    return m_recordings.contains(contactId);
}

bool DiscoveryIdentity::runsWithDeviceIdentity(const SecureSession& session) const {
    const auto& device = session.deviceIdentity();
    // A session without a device identity is refused like one that runs under another id.
    return device != nullptr && device->id() == m_identity->id();
}

// Builds the predicate that staging and binding pass to the store. `sessionAllows` names the
// session's own test for the phase: canRecordContact for staging, canActivateRecordedContact for
// binding. The contact's token is noted here, on creation, so a change made while the step waits
// in the queue already turns the predicate false.
std::function<bool()> DiscoveryIdentity::recordingLiveness(std::shared_ptr<PendingContactRecording> recording,
                                                           std::string contactId,
                                                           bool (SecureSession::*sessionAllows)() const,
                                                           std::function<bool()> current) {
    const auto noted = recordToken(contactId);
    // Every closure that reaches this object first asks the owner's token:
    // the store may call it after the identity is gone.
    return [this, alive = m_tasks.token(), recording = std::move(recording), contactId = std::move(contactId), noted,
            sessionAllows, current = std::move(current)] {
        // The order matters: the token is asked before anything that reads this object. Recordings
        // are compared by pointer, so one retired and staged again for the same contact does not
        // revive the predicate of the first.
        if (alive.isCancelled() || pendingRecording(contactId) != recording || recordToken(contactId) != noted) {
            return false;
        }
        const SecureSession* recorded = recording->session.data();
        // The closure owns the recording but not the session, hence the null test before the
        // session is used.
        return recorded != nullptr && recording->matches(*recorded) && (recorded->*sessionAllows)() && holds(current);
    };
}

// Step one of an in-person recording: puts a marker for the contact into the stored state.
// bindRecordedContact follows once it has succeeded, and retireContactRecording abandons it.
SharedResult<void> DiscoveryIdentity::stageContactRecording(SecureSession& session, bool allowTemporary,
                                                            std::function<bool()> current) {
    if (!runsWithDeviceIdentity(session) || !session.canRecordContact() || !holds(current)) {
        return refused(kRecordingUnavailable);
    }
    auto made = PendingContactRecording::fromSession(session);
    // One recording per contact: while one is in the map, a second staging is refused and the
    // first stays untouched.
    if (!made || m_recordings.contains(made->profile.id)) return refused(kRecordingUnavailable);

    // Copied out before `made` is moved from on the next line.
    std::string contactId = made->profile.id;
    auto recording = std::make_shared<PendingContactRecording>(std::move(*made));
    // Entered before the step is queued. A second call is then refused at once, and the predicate
    // below, which looks for the recording in the map, can hold.
    m_recordings.emplace(contactId, recording);
    std::function<bool()> live =
        recordingLiveness(recording, contactId, &SecureSession::canRecordContact, std::move(current));
    // The step may start later than this call, so it asks `live` again before doing anything.
    return m_queue.run([this, recording, contactId, allowTemporary, live] {
        return stageStep(recording, contactId, allowTemporary, live);
    });
}

QCoro::Task<void> DiscoveryIdentity::stageStep(std::shared_ptr<PendingContactRecording> recording,
                                               std::string contactId, bool allowTemporary, std::function<bool()> live) {
    std::exception_ptr failure;
    try {
        if (!live()) throw StateError(kContactRecordingRetired);
        SnapshotInputs inputs;
        inputs.stagingId = contactId;
        // A plain pointer is enough here: the coroutine's own `recording` keeps the object alive
        // while makeSnapshot reads it.
        inputs.staging = recording.get();
        // Shared with the publish callback, so memory adopts the same snapshot that was handed to
        // the store.
        auto snapshot = std::make_shared<const DiscoverySnapshot>(makeSnapshot(inputs));
        // Expects the contact as it is stored now, absent or with its known fingerprint. No marker
        // is demanded, since this write is the one that adds it.
        RecordedContactWrite write{allowTemporary, {contactId, durableFingerprint(contactId)}, std::nullopt};
        std::function<void()> publish = [this, alive = m_tasks.token(), recording, snapshot, live] {
            // A second call fails because `stored` is already set, and throwing tells the store
            // that the write must not stand.
            if (alive.isCancelled() || !live() || recording->stored || recording->temporary) {
                throw StateError(kRecordingRetiredDuringStorage);
            }
            recording->stored = true;
            adoptSnapshot(*snapshot);
        };
        try {
            auto saving = m_saveRecordedContact(*snapshot, std::move(write), live, std::move(publish));
            // The wait also ends when the owner's token is cancelled, so the step does not hang on
            // a store that does not answer.
            co_await withCancellation(m_tasks.token(), std::move(saving));
        } catch (const TemporaryContactRecording&) {
            // Going on in memory alone needs the caller's permission and a recording that is still
            // live and not yet settled. Otherwise the store's refusal is passed on.
            if (!allowTemporary || !live() || recording->stored || recording->temporary) throw;
            recording->temporary = true;
        }
        // A store that returns without having called publish has confirmed nothing, so a normal
        // return alone does not count as success.
        if (!recording->stored && !recording->temporary) throw StateError(kRecordingNotSaved);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A failed staging leaves no recording behind, so the caller may stage again.
        if (pendingRecording(contactId) == recording) m_recordings.erase(contactId);
        std::rethrow_exception(failure);
    }
}

// Step two: turns a staged recording into a contact record. Needs the same session that staged it.
SharedResult<void> DiscoveryIdentity::bindRecordedContact(SecureSession& session, bool inPersonAuthorized,
                                                          std::optional<ProtocolTime> consentGestureAt,
                                                          std::function<bool()> current, bool verified) {
    const auto& peer = session.peerProfile();
    if (!peer || !session.peerHelloProfile() || !runsWithDeviceIdentity(session)) {
        return refused(kOriginalRecordingUnavailable);
    }
    std::string contactId = peer->id;
    auto recording = pendingRecording(contactId);
    // Staging must have finished, as stored or as temporary. In-person authorisation requires
    // `verified`, and `verified` requires the code approved on the session. With
    // inPersonAuthorized true and verified false it refuses; with both false it goes on without a
    // code.
    if (!recording || !recording->matches(session) || !(recording->stored || recording->temporary) ||
        (inPersonAuthorized && !verified) || (verified && !session.recordedContactCodeApproved())) {
        return refused(kOriginalRecordingUnavailable);
    }
    const ValueMap* previous = record(contactId);
    // An existing contact may be bound again just with the same identity. A different fingerprint,
    // or a record without a readable one, is refused here; changing the identity is the task of
    // replaceContact.
    if (previous != nullptr && identityFingerprint(previous->get("profile")) != recording->fingerprint) {
        return refused(kOriginalRecordingUnavailable);
    }
    std::function<bool()> live =
        recordingLiveness(recording, contactId, &SecureSession::canActivateRecordedContact, std::move(current));
    return m_queue.run([this, recording, contactId, inPersonAuthorized, consentGestureAt, verified, live] {
        return bindRecordedStep(recording, contactId, inPersonAuthorized, consentGestureAt, verified, live);
    });
}

QCoro::Task<void> DiscoveryIdentity::bindRecordedStep(std::shared_ptr<PendingContactRecording> recording,
                                                      std::string contactId, bool inPersonAuthorized,
                                                      std::optional<ProtocolTime> consentGestureAt, bool verified,
                                                      std::function<bool()> live) {
    if (!live()) throw StateError(kContactRecordingRetired);
    // live() vouches that the recording session still exists.
    const SecureSession& session = *recording->session.data();
    ContactBinding binding;
    // Falls back to the peer profile in case the hello profile, present when the step was queued,
    // is gone by now.
    binding.aliasProfile = session.peerHelloProfile().value_or(*session.peerProfile());
    binding.contactProfile = *session.peerProfile();
    binding.secret = session.recognitionSecret().copy();
    binding.inPersonAuthorized = inPersonAuthorized;
    binding.consentGestureAt = consentGestureAt;
    binding.current = session.peerDiscoveryProfile();
    binding.generation = session.peerDiscoveryGeneration();
    binding.replaceSecret = true;
    binding.verified = verified;

    // Reads the existing record now, not when the step was queued, so it builds on what earlier
    // steps left behind.
    auto newRecord = std::make_shared<const ValueMap>(buildRecord(record(contactId), binding));
    // Must come before the wipe below, because it takes the secret from `binding`.
    auto newSecret = std::make_shared<const SecretBytes>(boundSecret(contactId, binding));
    auto bindings = std::make_shared<const ValueMap>(
        newAliasBindings(binding.aliasProfile, binding.current, binding.contactProfile));
    // From here on the secret lives in newSecret, and this working copy is no longer needed.
    binding.secret.wipe();
    SnapshotInputs inputs;
    inputs.replacementId = contactId;
    inputs.replacement = newRecord.get();
    inputs.replacementSecret = newSecret.get();
    inputs.newBindings = bindings.get();
    auto snapshot = std::make_shared<const DiscoverySnapshot>(makeSnapshot(inputs));

    // Shared with the callback, so the step can tell afterwards whether activation really ran.
    auto activated = std::make_shared<bool>(false);
    // Serves both paths: the store calls it as publish, or the step calls it itself when there is
    // no write.
    std::function<void()> activate = [this, alive = m_tasks.token(), live, contactId, newRecord, newSecret, bindings,
                                      snapshot, activated] {
        // Checked before the first change, so a retired recording leaves memory as it was. It also
        // stops a second run: the first erases the recording from the map, after which live() is
        // false.
        if (alive.isCancelled() || !live()) throw StateError(kContactRecordingRetired);
        m_recognition.clearCache();
        // The recording ends in the same stroke that creates the contact, so no caller finds both
        // the pending recording and the new record.
        m_recordings.erase(contactId);
        m_temporaryIntroductions.erase(contactId);
        storeRecord(contactId, *newRecord, newSecret->copy());
        addBindings(*bindings);
        adoptSnapshot(*snapshot);
        *activated = true;
    };

    // A temporary staging left no marker in the store, so a write that expects one could not
    // succeed. The contact is then activated in memory alone.
    bool withoutWrite = recording->temporary;
    if (!withoutWrite) {
        // Demands the marker of exactly this recording, fingerprint and transcript, and allows
        // falling back to memory if the store refuses.
        RecordedContactWrite write{true, {contactId, durableFingerprint(contactId)}, recording->pair()};
        try {
            auto saving = m_saveRecordedContact(*snapshot, std::move(write), live, activate);
            co_await withCancellation(m_tasks.token(), std::move(saving));
        } catch (const TemporaryContactRecording&) {
            // Just notes the fallback; activation follows outside the handler, where its own check
            // of live() applies again.
            withoutWrite = true;
        }
    }
    if (withoutWrite) activate();
    // Catches a store that returned without calling activate.
    if (!*activated) throw StateError(kRecordingNotActivated);
}

SharedResult<void> DiscoveryIdentity::retireContactRecording(const SecureSession& session) {
    const auto& peer = session.peerProfile();
    if (!peer) return SharedResult<void>::completed();
    const auto found = m_recordings.find(peer->id);
    // The transcript ties the recording to one connection. An older session that ends late does
    // not remove a recording that a newer one staged for the same contact.
    if (found == m_recordings.end() || found->second->transcript != session.connectionId()) {
        return SharedResult<void>::completed();
    }
    // Read before the erase, which invalidates `found`.
    const bool stored = found->second->stored;
    // Erased before persist(), and at once: steps still waiting for this recording see their
    // predicate turn false.
    m_recordings.erase(found);
    // Only a stored marker has to leave the stored state.
    return stored ? persist() : SharedResult<void>::completed();
}

// Exchanges the identity of a known contact, with or without an in-person session. With one, the
// marker staged by stageContactRecording must already be stored; a temporary recording is not
// enough.
SharedResult<void> DiscoveryIdentity::replaceContact(ContactReplacement replacement) {
    std::string contactId = replacement.contactProfile.id;
    std::shared_ptr<PendingContactRecording> recording;
    if (replacement.session != nullptr) {
        recording = pendingRecording(contactId);
        if (!recording || !recording->matches(*replacement.session) || !recording->stored ||
            recording->fingerprint != replacement.newFingerprint) {
            return refused(kChangeUnavailable);
        }
    }
    const ValueMap* previous = record(contactId);
    const auto newFingerprint = identityFingerprint(replacement.contactProfile);
    // The record must exist and carry the old fingerprint, the new profile must really yield the
    // new one, and the two must differ. Going from A to B while the record already shows B is
    // refused, so repeating a finished change does not run it twice.
    if (previous == nullptr || !newFingerprint || replacement.secret.size() != kSecretSize ||
        replacement.oldFingerprint == replacement.newFingerprint || *newFingerprint != replacement.newFingerprint ||
        identityFingerprint(previous->get("profile")) != replacement.oldFingerprint) {
        return refused(kChangeUnavailable);
    }

    const auto noted = recordToken(contactId);
    // Becomes null by itself when the session is destroyed during the wait.
    QPointer<const SecureSession> session(replacement.session);
    // Noted separately, because a null pointer later on could mean either that no session was
    // given or that it has gone. The first is acceptable, the second ends the change.
    const bool withSession = replacement.session != nullptr;
    std::function<bool()> originalCurrent = [this, alive = m_tasks.token(), contactId, noted, recording, session,
                                             withSession, current = std::move(replacement.current)] {
        // The token is tested first here too, as recordToken reads this object.
        if (alive.isCancelled() || recordToken(contactId) != noted || !holds(current)) return false;
        if (!withSession) return true;
        const SecureSession* recorded = session.data();
        return recorded != nullptr && pendingRecording(contactId) == recording && recording->matches(*recorded) &&
               recorded->canActivateRecordedContact();
    };

    ContactBinding binding;
    binding.aliasProfile = std::move(replacement.aliasProfile);
    binding.contactProfile = std::move(replacement.contactProfile);
    binding.secret = std::move(replacement.secret);
    binding.inPersonAuthorized = replacement.verified;
    binding.consentGestureAt = replacement.consentGestureAt;
    binding.current = std::move(replacement.currentProfile);
    binding.generation = replacement.generation;
    binding.replaceSecret = true;
    binding.verified = replacement.verified;
    // Built without the previous record, so nothing of the old identity's record is carried over
    // by itself; replaceStep puts back the one setting that must survive.
    ValueMap newRecord = buildRecord(nullptr, binding);
    // Moved, not copied, and held by a shared pointer, so the queued closure and the publish
    // callback use one secret.
    auto newSecret = std::make_shared<const SecretBytes>(std::move(binding.secret));
    ValueMap bindings = newAliasBindings(binding.aliasProfile, binding.current, binding.contactProfile);

    std::optional<PendingContactPair> pending;
    if (recording) pending = recording->pair();
    return m_queue.run([this, contactId, newRecord = std::move(newRecord), newSecret, bindings = std::move(bindings),
                        pending, oldFingerprint = std::move(replacement.oldFingerprint),
                        onCommitted = std::move(replacement.onCommitted), originalCurrent] {
        return replaceStep(contactId, newRecord, newSecret, bindings, pending, oldFingerprint, onCommitted,
                           originalCurrent);
    });
}

// Takes its arguments by value, because they must last through the wait for the store.
QCoro::Task<void> DiscoveryIdentity::replaceStep(std::string contactId, ValueMap newRecord,
                                                 std::shared_ptr<const SecretBytes> newSecret, ValueMap bindings,
                                                 std::optional<PendingContactPair> pending, std::string oldFingerprint,
                                                 std::function<void()> onCommitted,
                                                 std::function<bool()> originalCurrent) {
    if (!originalCurrent()) throw StateError(kChangeRetired);
    const ValueMap* previous = record(contactId);
    // Read when the step runs, so a choice made while the change was queued is kept. Without a
    // previous record it becomes false.
    newRecord.set("recognitionDisabled", previous != nullptr && previous->get("recognitionDisabled").isTrue());
    auto replacement = std::make_shared<const ValueMap>(std::move(newRecord));
    auto added = std::make_shared<const ValueMap>(std::move(bindings));
    SnapshotInputs inputs;
    inputs.replacementId = contactId;
    inputs.replacement = replacement.get();
    inputs.replacementSecret = newSecret.get();
    inputs.newBindings = added.get();
    auto snapshot = std::make_shared<const DiscoverySnapshot>(makeSnapshot(inputs));
    // Asked again after the snapshot is built, so a change retired by then does not reach the
    // store.
    if (!originalCurrent()) throw StateError(kChangeRetiredBeforeStorage);

    auto committed = std::make_shared<bool>(false);
    std::function<void()> publish = [this, alive = m_tasks.token(), originalCurrent, contactId, replacement, newSecret,
                                     added, snapshot, committed, onCommitted] {
        // `committed` blocks a second run: this callback, unlike the one for binding, keeps its
        // own flag instead of relying on a recording, which may be absent.
        if (alive.isCancelled() || *committed || !originalCurrent()) throw StateError(kChangeRetiredDuringStorage);
        // The old entry goes first; forgetting the contact after storing it would remove the new
        // record.
        forgetInMemory(contactId);
        storeRecord(contactId, *replacement, newSecret->copy());
        addBindings(*added);
        adoptSnapshot(*snapshot);
        *committed = true;
        if (!onCommitted) return;
        // The change is stored and published by now: a failing listener must
        // not make the store roll back what memory already shows.
        try {
            onCommitted();
        } catch (...) {
            qCWarning(lcDiscovery) << "contact identity listener failed:"
                                   << describeException(std::current_exception()).c_str();
        }
    };

    // The store writes just over the old identity, so a contact changed meanwhile makes the write
    // fail.
    ExpectedContactState expected{contactId, oldFingerprint};
    // With a marker the recording writer is used, which also requires that marker in the store.
    // Both calls pass false for allowTemporary: a replaced identity must be stored, and there is
    // no fallback to memory as in bindRecordedStep.
    QCoro::Task<void> saving =
        pending
            ? m_saveRecordedContact(*snapshot, RecordedContactWrite{false, expected, pending}, originalCurrent, publish)
            : m_saveContactSnapshot(*snapshot, expected, originalCurrent, publish, std::nullopt, false);
    co_await withCancellation(m_tasks.token(), std::move(saving));
    // A writer that ends without publishing is reported as a failure, so the caller does not take
    // the old identity for the new one.
    if (!*committed) throw StateError(kNotCommitted);
}

}  // namespace ulvox
