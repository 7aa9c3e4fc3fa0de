/*
 * Keeps a user's discovery contacts, their recognition secrets and short-lived alias bindings in
 * memory, and writes them into the discovery part of the shared mesh identity. Changes are made in
 * memory first; persist then queues a step that builds a snapshot, puts it into the identity's
 * metadata and secret metadata, saves, and adopts what was saved. Records never carry their
 * secret: it sits in a separate map under the same contact id, with a null in the record marking
 * its place. Stored contacts must be restored before the first rotation, because a rotation can
 * write the whole state back. Lookups answer from the in-memory records and check ages against the
 * injected clock.
 */
#include "ulvox_transport/discovery/discovery_identity.h"

#include <utility>

#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/iso_time.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_transport/discovery/pending_contact_recording.h"

namespace ulvox {

namespace {

// A stored time; none unless it is a text that parses.
std::optional<ProtocolTime> storedTime(const Value& value) {
    const auto* text = value.text();
    return text != nullptr ? parseIsoTime(*text) : std::nullopt;
}

// The returned pointer points into the binding and lives no longer than it does. It is null when
// the binding has no text id under its profile, and callers treat that as a binding to no known
// contact.
const std::string* profileIdOf(const Value& binding) { return binding["profile"]["id"].text(); }

// The lenient reader for stored JSON: a value that is not a map, or one that PeerProfile rejects
// with an Error, gives no profile instead of failing the whole lookup. Exceptions of other kinds
// still pass through.
std::optional<PeerProfile> readProfile(const Value& json) {
    if (!json.isMap()) return std::nullopt;
    try {
        return PeerProfile::fromJson(json.asMap());
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Where a contact's recognition secret stands in the stored state.
SecretPath secretPlace(const char* layout, const std::string& contactId) {
    return {"discovery", layout, contactId, "secret"};
}

// Turns the finished write into the "rotated" answer; a failed write reaches the awaiter as its
// exception. The handle is taken by value so that the coroutine frame keeps its own copy, since
// the local one in rotate is gone once rotate returns.
QCoro::Task<bool> rotationWritten(SharedResult<void> written) {
    co_await written;
    co_return true;
}

}  // namespace

DiscoveryIdentity::DiscoveryIdentity(std::shared_ptr<MeshIdentity> identity, ProtocolClockFunction now,
                                     DiscoveryKeyring keyring, SaveIdentity saveIdentity,
                                     SaveContactSnapshot saveContactSnapshot, SaveRecordedContact saveRecordedContact)
    : m_identity(std::move(identity)),
      m_now(std::move(now)),
      m_saveIdentity(std::move(saveIdentity)),
      m_saveContactSnapshot(std::move(saveContactSnapshot)),
      m_saveRecordedContact(std::move(saveRecordedContact)),
      m_keyring(std::move(keyring)) {
    // The lookup captures this, so it is valid only while the object stays at one address. create
    // builds the object on the heap and hands it out by unique_ptr, which keeps that address
    // fixed.
    m_secretLookup = [this](std::string_view contactId) { return recognitionSecret(contactId); };
    m_queue = OperationChain(m_tasks.token());
}

DiscoveryIdentity::~DiscoveryIdentity() = default;

QCoro::Task<std::unique_ptr<DiscoveryIdentity>> DiscoveryIdentity::create(std::shared_ptr<MeshIdentity> identity,
                                                                          ProtocolClockFunction now,
                                                                          SaveIdentity saveIdentity,
                                                                          SaveContactSnapshot saveContactSnapshot,
                                                                          SaveRecordedContact saveRecordedContact) {
    // Copied out before the identity is moved into the new object below; the same map is read
    // twice, once for the keyring and once for the contacts.
    const Value stored = identity->metadata().get("discovery");
    // The clock is passed by copy here and to restore, because it is moved only later, into the
    // constructor.
    DiscoveryKeyring keyring(now);
    if (stored.isMap()) {
        keyring = DiscoveryKeyring::restore(stored.asMap(), secretsUnder(identity->secretMetadata(), {"discovery"}), now);
    }
    std::unique_ptr<DiscoveryIdentity> self(
        new DiscoveryIdentity(std::move(identity), std::move(now), std::move(keyring), std::move(saveIdentity),
                              std::move(saveContactSnapshot), std::move(saveRecordedContact)));
    // Must come before the rotation: the snapshot that a rotation writes is built from memory, so
    // contacts not yet restored would be missing from the state it stores.
    if (stored.isMap()) self->restoreContacts(stored.asMap());
    const SharedResult<bool> rotated = self->rotate(true);
    // Waits for the write that the forced rotation may have queued, so the caller gets the object
    // only after that write is done, and a failed write fails create.
    co_await rotated;
    co_return self;
}

// Fills memory from the stored map and writes nothing. Entries that are malformed, such as an id
// that is not text or a record that is not a map, are skipped one by one and the rest still load.
void DiscoveryIdentity::restoreContacts(const ValueMap& stored) {
    // Layouts older than "contacts" kept only the verified contacts.
    const Value* contacts = stored.find("contacts");
    const bool olderLayout = contacts == nullptr || !contacts->isMap();
    if (olderLayout) contacts = stored.find("trusted");
    const char* layout = olderLayout ? "trusted" : "contacts";
    if (contacts != nullptr && contacts->isMap()) {
        for (const auto& [id, recordValue] : contacts->asMap()) {
            const auto* contactId = id.text();
            if (contactId == nullptr || !recordValue.isMap()) continue;
            ValueMap copied = recordValue.asMap();
            // The older map has no flag of its own to rely on: being listed in it is what marks a
            // contact as verified, so the flag is set explicitly for the code that reads it from
            // the record.
            if (olderLayout) copied.set("verified", true);
            // Seeds the write throttle in recordOutbound with the time already on disk, so the
            // first message after a start does not force a write when the stored time is recent
            // enough.
            if (const auto lastOutbound = storedTime(copied.get("lastOutbound"))) {
                m_persistedOutbound[*contactId] = *lastOutbound;
            }
            // The stored text's secret came out as a secret member, null in
            // its place; a state handed over as a map still holds it as a
            // text. A member where the record holds no null is not its.
            std::optional<SecretBytes> secret;
            const Value* held = copied.find("secret");
            if (held != nullptr && held->isText()) {
                secret = recognition_tags::secretOf(Value(copied));
                copied.set("secret", Value());
            } else if (held != nullptr && held->isNull()) {
                const SecretMember* member = findSecret(m_identity->secretMetadata(), secretPlace(layout, *contactId));
                if (member != nullptr) secret = tryBase64DecodeSecret(member->view());
            }
            // A secret that is absent or does not decode becomes an empty one. The contact is
            // still kept, but allowsRecognition refuses it until a later bind brings a secret.
            storeRecord(*contactId, std::move(copied), secret ? std::move(*secret) : SecretBytes());
        }
    }
    if (const auto* bindings = stored.get("bindings").map()) {
        for (const auto& [alias, binding] : *bindings) {
            if (alias.isText()) m_bindings.set(alias, binding);
        }
    }
}

// --- rotation and persistence ------------------------------------------------

SharedResult<bool> DiscoveryIdentity::rotate(bool force) {
    std::optional<SharedResult<void>> written;
    bool rotated = false;
    try {
        // The callback refers to the local variable written, which is read right after this call,
        // so it has to run before rotate on the keyring returns.
        rotated = m_keyring.rotate(force, [this, &written] {
            pruneBindings();
            written = persist();
        });
    } catch (...) {
        return SharedResult<bool>::failed(std::current_exception());
    }
    if (!written) return SharedResult<bool>::completed(rotated);
    return SharedResult<bool>::fromTask(rotationWritten(*written));
}

// Rebuilds the map without the expired bindings. A binding whose age equals kBindingLifetime
// exactly is kept, matching the test in authenticated. One whose time does not parse is also kept,
// though authenticated does not accept it.
void DiscoveryIdentity::pruneBindings() {
    const ProtocolTime now = m_now();
    ValueMap kept;
    for (const auto& [alias, binding] : m_bindings) {
        const auto verified = storedTime(binding["verified"]);
        if (verified && now - *verified > kBindingLifetime) continue;
        kept.append(alias, binding);
    }
    m_bindings = std::move(kept);
}

// Returns a result for the queued step. The snapshot is built when the step runs and not here, so
// changes made in memory while the step waits are part of what it writes.
SharedResult<void> DiscoveryIdentity::persist() {
    return m_queue.run([this] { return persistStep(); });
}

QCoro::Task<void> DiscoveryIdentity::persistStep() {
    const DiscoverySnapshot snapshot = makeSnapshot();
    // The save callback takes no arguments and works from the identity, so the new state has to be
    // in the identity's metadata before the save is started.
    showSnapshot(snapshot);
    auto saving = m_saveIdentity();
    co_await withCancellation(m_tasks.token(), std::move(saving));
    // Reached only when the save succeeded. After a failure or a cancellation m_persistedOutbound
    // keeps its earlier times, so the throttle in recordOutbound does not count a time as written
    // when it was not.
    adoptSnapshot(snapshot);
}

// Saves the identity as it stands, without building a new discovery snapshot. It goes through the
// same queue as persist, so both kinds of save are ordered by one chain.
SharedResult<void> DiscoveryIdentity::saveAccountMetadata() {
    return m_queue.run([this] { return saveIdentityStep(); });
}

QCoro::Task<void> DiscoveryIdentity::saveIdentityStep() {
    auto saving = m_saveIdentity();
    co_await withCancellation(m_tasks.token(), std::move(saving));
}

DiscoverySnapshot DiscoveryIdentity::makeSnapshot() const { return makeSnapshot(SnapshotInputs()); }

// Builds the state to store without changing memory. The inputs can stand in for one contact: its
// in-memory record, secret, recording and bindings are left out and the given ones are used, so a
// change can be written before it is made in memory. With default inputs the result is the current
// state.
DiscoverySnapshot DiscoveryIdentity::makeSnapshot(const SnapshotInputs& inputs) const {
    const auto replaced = [&inputs](const std::string& contactId) {
        return inputs.replacementId && *inputs.replacementId == contactId;
    };
    const ValueMap keyring = m_keyring.stored();
    ValueMap snapshot;
    snapshot.append("generation", keyring.get("generation"));
    snapshot.append("keys", keyring.get("keys"));

    ValueMap contacts;
    for (const auto& [id, contactRecord] : m_contacts) {
        const std::string& contactId = id.asText();
        // Temporary introductions stay in memory only. Their bindings are filtered out further
        // down by the same test, so no stored alias points to a contact that was not stored.
        if (replaced(contactId) || m_temporaryIntroductions.contains(contactId)) continue;
        contacts.append(id, contactRecord);
    }
    // An id without a replacement record leaves the contact out altogether, because its in-memory
    // record was already skipped in the loop above.
    if (inputs.replacementId && inputs.replacement != nullptr) {
        contacts.append(*inputs.replacementId, *inputs.replacement);
    }
    const auto secretOf = [&](const std::string& contactId) -> const SecretBytes* {
        if (replaced(contactId)) {
            // An empty replacement secret means the contact has none. It does not fall back to the
            // secret in memory, which belongs to the record being replaced.
            return inputs.replacementSecret != nullptr && !inputs.replacementSecret->empty() ? inputs.replacementSecret
                                                                                             : nullptr;
        }
        return recognitionSecret(contactId);
    };

    ValueMap recordings;
    for (const auto& [contactId, recording] : m_recordings) {
        // Recordings not marked as stored are held back from the snapshot. A recording being
        // staged is added separately below and overrides an entry with the same id.
        if (replaced(contactId) || !recording->stored) continue;
        recordings.append(contactId, recording->toJson());
    }
    if (inputs.stagingId && inputs.staging != nullptr) recordings.set(*inputs.stagingId, inputs.staging->toJson());

    ValueMap bindings;
    for (const auto& [alias, binding] : m_bindings) {
        const auto* contactId = profileIdOf(binding);
        // A binding without a readable profile id cannot be matched to a contact and is therefore
        // kept.
        if (contactId != nullptr && (replaced(*contactId) || m_temporaryIntroductions.contains(*contactId))) continue;
        bindings.append(alias, binding);
    }
    if (inputs.newBindings != nullptr) {
        // Uses set and not append, so a new binding takes the place of an existing one for the
        // same alias.
        for (const auto& [alias, binding] : *inputs.newBindings) bindings.set(alias, binding);
    }

    // Verified contacts are written a second time under "trusted", the member that restoreContacts
    // falls back to when there is no "contacts" map. The list is taken from the finished contacts
    // map, so it includes a verified replacement.
    ValueMap trusted;
    for (const auto& [id, contactRecord] : contacts) {
        if (contactRecord["verified"].isTrue()) trusted.append(id, contactRecord);
    }
    // Each secret is written in its record's place, as a text only inside
    // the secret writer's wiped buffers.
    SecretMembers secrets = secretsAt(m_keyring.storedKeys(), {"discovery"});
    for (const auto& [id, contactRecord] : contacts) {
        const std::string& contactId = id.asText();
        const SecretBytes* secret = secretOf(contactId);
        if (secret == nullptr) continue;
        secrets.emplace_back(secretPlace("contacts", contactId), base64EncodeSecret(secret->view()));
        if (contactRecord["verified"].isTrue()) {
            // The copy of the record under "trusted" has its own null to fill, so its secret needs
            // a second member with that path.
            secrets.emplace_back(secretPlace("trusted", contactId), base64EncodeSecret(secret->view()));
        }
    }

    snapshot.append("contacts", std::move(contacts));
    if (!m_recordings.empty()) snapshot.append("contactRecordings", std::move(recordings));
    snapshot.append("bindings", std::move(bindings));
    snapshot.append("trusted", std::move(trusted));
    return DiscoverySnapshot{std::move(snapshot), std::move(secrets)};
}

// State and secrets have to be replaced together: the records in the state hold only nulls, and
// restoreContacts finds each secret by the path built from the layout and contact id.
void DiscoveryIdentity::showSnapshot(const DiscoverySnapshot& snapshot) {
    m_identity->metadata().set("discovery", snapshot.state);
    replaceSecretsUnder(m_identity->secretMetadata(), {"discovery"}, snapshot.secrets);
}

// Puts the snapshot in place again, since the metadata may have been changed while the save was
// awaited, and then rebuilds the stored outbound times from exactly what was saved. Contacts left
// out of the snapshot lose their entry.
void DiscoveryIdentity::adoptSnapshot(const DiscoverySnapshot& snapshot) {
    showSnapshot(snapshot);
    m_persistedOutbound.clear();
    for (const auto& [id, contactRecord] : snapshot.state.get("contacts").asMap()) {
        if (const auto lastOutbound = storedTime(contactRecord["lastOutbound"])) {
            m_persistedOutbound[id.asText()] = *lastOutbound;
        }
    }
}

// --- records and bindings ----------------------------------------------------

std::optional<std::size_t> DiscoveryIdentity::recordPosition(std::string_view contactId) const {
    const auto& entries = m_contacts.entries();
    const auto holds = [&](std::size_t position) {
        const std::string* key = position < entries.size() ? entries[position].first.text() : nullptr;
        return key != nullptr && *key == contactId;
    };
    if (const auto indexed = m_recordIndex.find(contactId); indexed != m_recordIndex.end() && holds(indexed->second)) {
        return indexed->second;
    }
    // Absent, or the records changed since the index was built: an absent
    // id costs one scan, as without the index; a moved one rebuilds it.
    std::optional<std::size_t> position;
    for (std::size_t index = 0; index < entries.size() && !position; ++index) {
        if (holds(index)) position = index;
    }
    if (!position) return std::nullopt;
    m_recordIndex.clear();
    for (std::size_t index = 0; index < entries.size(); ++index) {
        if (const std::string* key = entries[index].first.text()) m_recordIndex.insert_or_assign(*key, index);
    }
    return position;
}

// The pointer leads into m_contacts, so do not hold it across a call that stores or erases a
// record. It is null for an unknown id and for an entry that is not a map.
const ValueMap* DiscoveryIdentity::record(std::string_view contactId) const {
    const auto position = recordPosition(contactId);
    return position ? m_contacts.entries()[*position].second.map() : nullptr;
}

// For changing single members in place. Such edits bypass storeRecord, so the record's token stays
// the same, and the caller has to clear the recognition cache and persist where the change needs
// it.
ValueMap* DiscoveryIdentity::mutableRecord(std::string_view contactId) {
    const auto position = recordPosition(contactId);
    return position ? (m_contacts.begin() + static_cast<std::ptrdiff_t>(*position))->second.map() : nullptr;
}

std::optional<std::uint64_t> DiscoveryIdentity::recordToken(const std::string& contactId) const {
    const auto found = m_recordTokens.find(contactId);
    if (found == m_recordTokens.end()) return std::nullopt;
    return found->second;
}

// Keeps record and secret in step: an empty secret removes the one held for this contact, and any
// other replaces it. Each call gives the record a fresh token from a rising counter, so a record
// that was replaced, or forgotten and added again, can be told apart from the earlier one.
void DiscoveryIdentity::storeRecord(const std::string& contactId, ValueMap contactRecord, SecretBytes secret) {
    if (secret.empty()) {
        m_secrets.erase(contactId);
    } else {
        // The secret writer needs the member's place in the record.
        contactRecord.set("secret", Value());
        m_secrets.insert_or_assign(contactId, std::move(secret));
    }
    m_contacts.set(contactId, std::move(contactRecord));
    m_recordTokens[contactId] = m_nextRecordToken++;
}

const SecretBytes* DiscoveryIdentity::recognitionSecret(std::string_view contactId) const {
    const auto found = m_secrets.find(contactId);
    return found != m_secrets.end() ? &found->second : nullptr;
}

// Gives nothing for a temporary introduction, even though it has a record with a profile, because
// that record is not part of the stored state.
std::optional<std::string> DiscoveryIdentity::durableFingerprint(const std::string& contactId) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr || m_temporaryIntroductions.contains(contactId)) return std::nullopt;
    return identityFingerprint(contactRecord->get("profile"));
}

// Merges a binding into the contact's record and returns a new map, leaving the previous one
// untouched. Verification and in-person authorization are carried over once set, and the later of
// the two consent times wins.
ValueMap DiscoveryIdentity::buildRecord(const ValueMap* previous, const ContactBinding& binding) const {
    std::int64_t previousGeneration = -1;
    if (previous != nullptr) {
        if (const auto* generation = previous->get("generation").integer()) previousGeneration = *generation;
    }
    // An older session must never roll the contact back to an older alias.
    const bool adopted = binding.generation >= previousGeneration;

    std::optional<ProtocolTime> consentGesture = binding.consentGestureAt;
    if (previous != nullptr) {
        const auto earlier = storedTime(previous->get("lastConsentGesture"));
        if (earlier && (!consentGesture || *earlier > *consentGesture)) consentGesture = earlier;
    }

    ValueMap result;
    result.append("verified", binding.verified || (previous != nullptr && previous->get("verified").isTrue()));
    if (binding.inPersonAuthorized || (previous != nullptr && previous->get("inPersonAuthorized").isTrue())) {
        result.append("inPersonAuthorized", true);
    }
    // A binding is not an outbound message, so the time is only carried over; a new contact starts
    // with null.
    result.append("lastOutbound", previous != nullptr ? previous->get("lastOutbound") : Value());
    if (consentGesture) result.append("lastConsentGesture", isoTimeText(*consentGesture));
    result.append("recognitionDisabled", previous != nullptr && previous->get("recognitionDisabled").isTrue());
    if (adopted) {
        // The current announced profile is preferred when the binding has one. The contact's own
        // profile is stored separately, so "profile" keeps the lasting identity while
        // "currentAlias" and "wireProfile" follow what is announced.
        const PeerProfile& announced = binding.current ? *binding.current : binding.aliasProfile;
        result.append("profile", binding.contactProfile.toJson());
        result.append("currentAlias", announced.id);
        result.append("wireProfile", announced.toJson());
        result.append("generation", binding.generation);
    } else {
        for (const char* key : {"profile", "currentAlias", "wireProfile", "generation"}) {
            result.append(key, previous->get(key));
        }
    }
    result.append("secret", Value());
    return result;
}

// The secret already held wins unless the binding asks for a replacement, so binding a contact
// again does not change how it is recognised. A contact without a secret takes the one in the
// binding.
SecretBytes DiscoveryIdentity::boundSecret(const std::string& contactId, const ContactBinding& binding) const {
    const SecretBytes* previous = recognitionSecret(contactId);
    if (!binding.replaceSecret && previous != nullptr) return previous->copy();
    return binding.secret.copy();
}

// Both aliases get the same binding, with the same time, and lead to the contact's lasting profile
// and not to the alias profile. If both have the same id, the result has one entry.
ValueMap DiscoveryIdentity::newAliasBindings(const PeerProfile& aliasProfile, const std::optional<PeerProfile>& current,
                                             const PeerProfile& contactProfile) const {
    const Value binding(ValueMap{{"profile", contactProfile.toJson()}, {"verified", isoTimeText(m_now())}});
    ValueMap bindings;
    bindings.set(aliasProfile.id, binding);
    if (current) bindings.set(current->id, binding);
    return bindings;
}

void DiscoveryIdentity::addBindings(const ValueMap& bindings) {
    for (const auto& [alias, binding] : bindings) m_bindings.set(alias, binding);
}

// Removes every in-memory trace of the contact, including the aliases bound to it; a binding left
// behind would still name its profile. Nothing is written here, so forget has to persist
// afterwards, while a retired temporary introduction needs no write.
void DiscoveryIdentity::forgetInMemory(const std::string& contactId) {
    m_recognition.clearCache();
    m_contacts.erase(contactId);
    m_secrets.erase(contactId);
    m_recordTokens.erase(contactId);
    m_recordings.erase(contactId);
    m_temporaryIntroductions.erase(contactId);
    m_persistedOutbound.erase(contactId);
    ValueMap kept;
    for (const auto& [alias, binding] : m_bindings) {
        const auto* boundId = profileIdOf(binding);
        if (boundId == nullptr || *boundId != contactId) kept.append(alias, binding);
    }
    m_bindings = std::move(kept);
}

// --- contact book ------------------------------------------------------------

void DiscoveryIdentity::bindInMemory(const ContactBinding& binding) {
    if (binding.inPersonAuthorized && !binding.verified) {
        throw ArgumentError("In-person authorization requires code verification");
    }
    const auto fingerprint = identityFingerprint(binding.contactProfile);
    if (!fingerprint) throw ArgumentError("Contact profile without identity keys");
    const std::string& contactId = binding.contactProfile.id;
    const ValueMap* previous = record(contactId);
    // An existing contact id is tied to its identity keys: the same id with another fingerprint is
    // refused, and so is a binding to a stored profile that yields no fingerprint. Accepting new
    // keys takes a forget first.
    if (previous != nullptr && identityFingerprint(previous->get("profile")) != fingerprint) {
        throw StateError("Peer identity changed");
    }
    m_recognition.clearCache();
    // The previous pointer leads into m_contacts, which storeRecord changes. That is fine here
    // because the new record is built in full before storeRecord runs, and the pointer is not used
    // afterwards.
    storeRecord(contactId, buildRecord(previous, binding), boundSecret(contactId, binding));
    addBindings(newAliasBindings(binding.aliasProfile, binding.current, binding.contactProfile));
    // Verification turns a temporary introduction into a lasting contact, which the next snapshot
    // then includes.
    if (binding.verified) m_temporaryIntroductions.erase(contactId);
}

// The change is visible in memory as soon as this returns, before the write is done. A refused
// binding comes back as a failed result and queues no write.
SharedResult<void> DiscoveryIdentity::bind(ContactBinding binding) {
    try {
        bindInMemory(binding);
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    return persist();
}

// Adds a contact that lives in memory only and returns false if it cannot. An id that already has
// a record is refused, so an introduction cannot alter a known contact, and the secret must have
// exactly kSecretSize bytes.
bool DiscoveryIdentity::addTemporaryIntroduction(const PeerProfile& aliasProfile, const PeerProfile& contactProfile,
                                                 ByteView secret, const std::string& introductionId,
                                                 std::int64_t generation) {
    if (record(contactProfile.id) != nullptr || secret.size() != kSecretSize) return false;
    if (!identityFingerprint(contactProfile)) return false;
    ContactBinding binding;
    binding.aliasProfile = aliasProfile;
    binding.contactProfile = contactProfile;
    binding.secret = SecretBytes(secret);
    binding.generation = generation;
    binding.replaceSecret = false;
    bindInMemory(binding);
    // Marked only after the bind, so a bind that throws leaves no mark without a record. No write
    // happens in between, so no snapshot can pick the contact up unmarked.
    m_temporaryIntroductions[contactProfile.id] = introductionId;
    return true;
}

bool DiscoveryIdentity::retireTemporaryIntroduction(const std::string& contactId, const std::string& introductionId) {
    const auto found = m_temporaryIntroductions.find(contactId);
    // The introduction id has to match, so retiring an earlier introduction does not remove a
    // later one for the same contact. A contact that was verified or written to in the meantime
    // has no mark any more and is kept as well.
    if (found == m_temporaryIntroductions.end() || found->second != introductionId) return false;
    forgetInMemory(contactId);
    return true;
}

bool DiscoveryIdentity::isTemporaryIntroduction(std::string_view contactId) const {
    return m_temporaryIntroductions.contains(contactId);
}

SharedResult<void> DiscoveryIdentity::forget(const std::string& contactId) {
    forgetInMemory(contactId);
    return persist();
}

SharedResult<void> DiscoveryIdentity::clearVerification(const std::string& contactId) {
    ValueMap* contactRecord = mutableRecord(contactId);
    if (contactRecord == nullptr) return SharedResult<void>::completed();
    contactRecord->set("verified", false);
    // Clearing "verified" alone would already make hasInPersonAuthorization false, but buildRecord
    // carries this flag over, so a later verification by other means would bring the old
    // authorization back.
    contactRecord->erase("inPersonAuthorized");
    return persist();
}

SharedResult<void> DiscoveryIdentity::setRecognition(const std::string& contactId, bool enabled) {
    ValueMap* contactRecord = mutableRecord(contactId);
    if (contactRecord == nullptr) return SharedResult<void>::completed();
    contactRecord->set("recognitionDisabled", !enabled);
    m_recognition.clearCache();
    return persist();
}

// Notes that a message was sent, which keeps an unverified contact recognisable for another
// kRecognitionWindow. Times in the future, or as old as the window or older, are ignored. Memory
// is updated at once, but the write may be skipped or left to one already running.
SharedResult<void> DiscoveryIdentity::recordOutbound(const std::string& contactId, ProtocolTime time) {
    ValueMap* contactRecord = mutableRecord(contactId);
    const ProtocolTime now = m_now();
    if (contactRecord == nullptr || time > now || now - time >= kRecognitionWindow) {
        return SharedResult<void>::completed();
    }
    const auto stored = storedTime(contactRecord->get("lastOutbound"));
    if (stored && *stored > now) return SharedResult<void>::completed();
    // The time never moves back: a late report of an earlier message keeps the later stored time.
    const ProtocolTime chosen = stored && *stored > time ? *stored : time;
    contactRecord->set("lastOutbound", isoTimeText(chosen));
    // Writing to a temporary introduction makes it a lasting contact. It has no entry in
    // m_persistedOutbound, since snapshots left it out, so the throttle below does not hold back
    // its first write.
    m_temporaryIntroductions.erase(contactId);
    m_recognition.clearCache();

    const auto persisted = m_persistedOutbound.find(contactId);
    // Compares with the time last saved and not with the one in memory. A run of messages in quick
    // succession would otherwise keep moving the reference point and put off the write again and
    // again.
    if (persisted != m_persistedOutbound.end() && chosen >= persisted->second &&
        chosen - persisted->second < kOutboundWriteInterval) {
        return SharedResult<void>::completed();
    }
    // A write of its own is already in flight: it or the next step carries this.
    if (m_outboundWrite && !m_outboundWrite->isFinished()) return SharedResult<void>::completed();
    m_outboundWrite = persist();
    return *m_outboundWrite;
}

SharedResult<void> DiscoveryIdentity::rememberRecognized(const PeerProfile& profile) {
    std::optional<PeerProfile> contact;
    try {
        contact = m_recognition.recognize(profile.id, profile.recognition, m_contacts, m_secretLookup,
                                          [](const ValueMap& json) { return PeerProfile::fromJson(json); });
    } catch (...) {
        return SharedResult<void>::failed(std::current_exception());
    }
    // An alias with a valid binding needs no update, so repeated announcements do not cause a
    // write each. Once that binding expires, the next recognised announcement renews it.
    if (!contact || authenticated(profile.id)) return SharedResult<void>::completed();
    ValueMap* contactRecord = mutableRecord(contact->id);
    if (contactRecord == nullptr) return SharedResult<void>::completed();
    // Only the announced side of the record changes. The lasting profile and the generation stay,
    // and the new alias is bound to that stored profile.
    contactRecord->set("currentAlias", profile.id);
    contactRecord->set("wireProfile", profile.toJson());
    m_bindings.set(profile.id,
                   ValueMap{{"profile", contactRecord->get("profile")}, {"verified", isoTimeText(m_now())}});
    return persist();
}

// --- lookups -----------------------------------------------------------------

std::optional<PeerProfile> DiscoveryIdentity::recognize(const PeerProfile& announced) {
    return m_recognition.recognize(announced.id, announced.recognition, m_contacts, m_secretLookup,
                                   [](const ValueMap& json) { return PeerProfile::fromJson(json); });
}

// Resolves an alias to a contact through its binding. The binding needs a readable time no older
// than kBindingLifetime, a profile that parses, and a contact record that still exists.
std::optional<PeerProfile> DiscoveryIdentity::authenticated(std::string_view alias) const {
    const Value* binding = m_bindings.find(alias);
    if (binding == nullptr) return std::nullopt;
    const auto verified = storedTime((*binding)["verified"]);
    if (!verified || m_now() - *verified > kBindingLifetime) return std::nullopt;
    const std::optional<PeerProfile>& profile = boundProfile(alias, (*binding)["profile"]);
    if (!profile || record(profile->id) == nullptr) return std::nullopt;
    return profile;
}

// Caches parsed profiles by alias. An entry counts only while its stored JSON equals the
// binding's, so a changed binding is parsed again with no explicit invalidation; a failed parse is
// cached too. The reference leads into the cache, so callers should copy it.
const std::optional<PeerProfile>& DiscoveryIdentity::boundProfile(std::string_view alias, const Value& stored) const {
    const auto found = m_boundProfiles.find(alias);
    if (found != m_boundProfiles.end() && found->second.stored == stored) return found->second.profile;
    // Keeps the cache from outgrowing the bindings. With bindings a and b and cached entries a and
    // x, a lookup of b finds 2 entries for 2 bindings, drops x and then adds b. This relies on the
    // caller asking only for aliases that are in m_bindings.
    if (found == m_boundProfiles.end() && m_boundProfiles.size() >= m_bindings.size()) {
        std::erase_if(m_boundProfiles, [this](const auto& entry) { return !m_bindings.contains(std::string_view(entry.first)); });
    }
    ++m_boundProfileReads;
    BoundProfile& entry = m_boundProfiles[std::string(alias)];
    entry.stored = stored;
    entry.profile = readProfile(stored);
    return entry.profile;
}

// Gives the later of the last outbound message and the last consent gesture, or the only one
// present. Missing and unreadable times count as absent.
std::optional<ProtocolTime> DiscoveryIdentity::lastRecognitionActivity(const ValueMap* contactRecord) {
    if (contactRecord == nullptr) return std::nullopt;
    const auto outbound = storedTime(contactRecord->get("lastOutbound"));
    const auto gesture = storedTime(contactRecord->get("lastConsentGesture"));
    if (outbound && (!gesture || *outbound > *gesture)) return outbound;
    return gesture;
}

bool DiscoveryIdentity::allowsRecognition(std::string_view contactId) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr || recognitionSecret(contactId) == nullptr ||
        contactRecord->get("recognitionDisabled").isTrue()) {
        return false;
    }
    // Verified contacts are not subject to the window; the others need recent activity.
    if (contactRecord->get("verified").isTrue()) return true;
    const auto activity = lastRecognitionActivity(contactRecord);
    if (!activity) return false;
    const auto age = m_now() - *activity;
    // An activity time in the future gives a negative age and is refused, so it cannot stretch the
    // window.
    return age >= ProtocolTime::duration::zero() && age < kRecognitionWindow;
}

// Looks at the recognition window and not at m_temporaryIntroductions. At an age of exactly
// kRecognitionWindow this turns true just as allowsRecognition turns false. A contact with no
// activity at all is neither allowed nor expired.
bool DiscoveryIdentity::temporaryRecognitionExpired(std::string_view contactId) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr || recognitionSecret(contactId) == nullptr ||
        contactRecord->get("verified").isTrue() || contactRecord->get("recognitionDisabled").isTrue()) {
        return false;
    }
    const auto activity = lastRecognitionActivity(contactRecord);
    return activity && m_now() - *activity >= kRecognitionWindow;
}

// The first moment at which the window counts as over. It is computed from activity alone, so a
// verified or disabled contact gets a deadline too, although the window does not decide its
// recognition.
std::optional<ProtocolTime> DiscoveryIdentity::recognitionDeadline(std::string_view contactId) const {
    const auto activity = lastRecognitionActivity(record(contactId));
    if (!activity) return std::nullopt;
    return *activity + kRecognitionWindow;
}

bool DiscoveryIdentity::hasInPersonAuthorization(std::string_view contactId) const {
    const ValueMap* contactRecord = record(contactId);
    return contactRecord != nullptr && contactRecord->get("verified").isTrue() &&
           contactRecord->get("inPersonAuthorized").isTrue();
}

// Compares only with the alias in the record. An earlier alias can still resolve through
// authenticated while its binding lasts, yet it is not current.
bool DiscoveryIdentity::isCurrentAlias(std::string_view alias, std::string_view contactId) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr) return false;
    const auto* currentAlias = contactRecord->get("currentAlias").text();
    return currentAlias != nullptr && *currentAlias == alias;
}

// Reads the profile as last announced under an alias, whereas knownContact reads the contact's
// lasting profile.
std::optional<PeerProfile> DiscoveryIdentity::currentPublicProfile(std::string_view contactId) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr) return std::nullopt;
    return readProfile(contactRecord->get("wireProfile"));
}

std::vector<PeerProfile> DiscoveryIdentity::knownContacts() const {
    std::vector<PeerProfile> profiles;
    for (const auto& [id, contactRecord] : m_contacts) {
        if (auto profile = readProfile(contactRecord["profile"])) profiles.push_back(std::move(*profile));
    }
    return profiles;
}

std::optional<PeerProfile> DiscoveryIdentity::knownContact(std::string_view contactId) const {
    const ValueMap* contactRecord = record(contactId);
    if (contactRecord == nullptr) return std::nullopt;
    auto profile = readProfile(contactRecord->get("profile"));
    // The profile has to carry the id it is filed under; a record whose profile names another id
    // is treated as unknown.
    if (!profile || profile->id != contactId) return std::nullopt;
    return profile;
}

// Covers verified contacts only, while contactKeys takes in every contact, temporary introductions
// among them. In both, a contact whose profile yields no fingerprint is left out.
std::map<std::string, std::string> DiscoveryIdentity::pins() const {
    std::map<std::string, std::string> fingerprints;
    for (const auto& [id, contactRecord] : m_contacts) {
        if (!contactRecord["verified"].isTrue()) continue;
        if (auto fingerprint = identityFingerprint(contactRecord["profile"])) fingerprints[id.asText()] = *fingerprint;
    }
    return fingerprints;
}

std::map<std::string, std::string> DiscoveryIdentity::contactKeys() const {
    std::map<std::string, std::string> fingerprints;
    for (const auto& [id, contactRecord] : m_contacts) {
        if (auto fingerprint = identityFingerprint(contactRecord["profile"])) fingerprints[id.asText()] = *fingerprint;
    }
    return fingerprints;
}

}  // namespace ulvox
