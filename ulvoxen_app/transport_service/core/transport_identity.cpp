/*
 * Loads, holds and saves the device's mesh identity, with the discovery state stored inside it.
 * openPersistence has to run before load, which takes the stored identity or creates one. Later
 * writes from persist, reload and saveContactSnapshot queue on m_writes, so they don't overlap.
 * The identityPersisted flag gates them: a failed load or plain save lowers it, persist and
 * snapshots do not write while it is down, and a successful resave raises it again.
 */
#include "ulvoxen_app/transport_service/core/transport_identity.h"

#include <exception>
#include <utility>

#include <QCoroTask>

#include "ulvox_async/async_log.h"
#include "ulvox_async/timeouts.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_transport/discovery/discovery_identity.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/identity/identity_persistence.h"
#include "ulvoxen_app/storage/settings/secure_key_store.h"

namespace ulvox::transport {

namespace {

constexpr const char* kIdentityLoadTimedOut = "Identity load timed out";
constexpr const char* kIdentitySaveTimedOut = "Identity save timed out";

// The view owns nothing and avoids another copy of the secret in a string. It is valid only as
// long as the SecretBytes behind it.
std::string_view identityTextOf(const SecretBytes& secret) {
    return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

}  // namespace

TransportIdentity::TransportIdentity(Environment environment) : m_environment(std::move(environment)) {}

TransportIdentity::~TransportIdentity() = default;

void TransportIdentity::openPersistence() {
    // Both lambdas share ownership of the store instead of capturing this. In a coroutine lambda
    // the capture lives in the closure, not in the coroutine frame, so the closure must stay alive
    // until its task has ended.
    std::shared_ptr<SecureKeyStore> store = m_environment.store;
    auto read = [store]() -> QCoro::Task<std::optional<SecretBytes>> {
        auto reading = store->read(kIdentityEntry);
        std::optional<SecretBytes> secret = co_await reading;
        co_return secret;
    };
    auto write = [store](SecretBytes secret) -> QCoro::Task<void> {
        auto writing = store->write(kIdentityEntry, std::move(secret));
        co_await writing;
    };
    m_persistence.set(std::make_shared<IdentityPersistence>(std::move(read), std::move(write)));
}

bool TransportIdentity::writable() const {
    return identityPersisted() && !m_environment.closed() && m_environment.ordinary();
}

QCoro::Task<void> TransportIdentity::load() {
    try {
        auto loading = loadStored();
        co_await loading;
    } catch (...) {
        const std::string reason = describeException(std::current_exception());
        setIdentityPersisted(false);
        // A new identity is made only if none was settled on. When the store is empty and the
        // first save times out, loadStored has already put its new identity in use and set
        // m_identityStored, so that one is kept and merely marked as not persisted.
        if (!m_identityStored) m_identity.replace(std::make_shared<MeshIdentity>(MeshIdentity::create()));
        m_environment.warn("Identity storage unavailable, using an unstored identity: " + reason);
    }
}

QCoro::Task<void> TransportIdentity::loadStored() {
    // Read once before the wait, so the decisions below rest on the same answer even if the
    // profile changes meanwhile.
    const bool ordinary = m_environment.ordinary();
    auto loading = withTimeout(*m_environment.timers, kStoreLimit, persistence().load(), kIdentityLoadTimedOut);
    const IdentityPersistence::StoredText stored = co_await loading;
    const bool found = stored != nullptr;
    std::shared_ptr<MeshIdentity> identity;
    if (found) {
        identity = std::make_shared<MeshIdentity>(MeshIdentity::restore(identityTextOf(*stored)));
    } else {
        identity = std::make_shared<MeshIdentity>(MeshIdentity::create());
    }
    // Put in use before the save, so a storage failure afterwards still leaves the device with
    // this identity.
    m_identity.replace(identity);
    m_identityStored = found || ordinary;
    if (found) co_return;
    if (!ordinary) {
        // A profile that is being received keeps no identity of its own.
        setIdentityPersisted(false);
        co_return;
    }
    auto saving = saveSecret(identity->exportSecretBytes());
    co_await saving;
}

QCoro::Task<void> TransportIdentity::saveSecret(SecretBytes secret) {
    auto saving = withTimeout(*m_environment.timers, kStoreLimit, persistence().save(std::move(secret)),
                              kIdentitySaveTimedOut);
    co_await saving;
}

// Exports the identity as it is when the write's turn comes, not as it was when persist was
// called. A failure is not passed on: the caller's wait ends normally, and the lowered flag and
// the warning are the signs of it. After closing, the flag is left untouched.
QCoro::Task<void> TransportIdentity::saveNow() {
    if (!writable()) co_return;
    try {
        auto saving = saveSecret(identity()->exportSecretBytes());
        co_await saving;
    } catch (...) {
        const std::string reason = describeException(std::current_exception());
        if (!m_environment.closed()) setIdentityPersisted(false);
        m_environment.warn("Identity could not be saved: " + reason);
    }
}

SharedResult<void> TransportIdentity::persist() {
    return m_writes.run([this] { return saveNow(); });
}

// Tries to get back to stored operation, and does something only while the flag is down. An empty
// store or one holding the same id leads to a resave; a different id sets m_diverged, which ends
// this and later attempts.
QCoro::Task<void> TransportIdentity::reload() {
    if (m_environment.closed() || identityPersisted() || m_diverged || !m_environment.ordinary()) co_return;
    try {
        auto loading = withTimeout(*m_environment.timers, kStoreLimit, persistence().load(), kIdentityLoadTimedOut);
        const IdentityPersistence::StoredText stored = co_await loading;
        if (m_environment.closed()) co_return;
        if (stored) {
            const std::string storedId = MeshIdentity::restore(identityTextOf(*stored)).id();
            if (storedId != identity()->id()) {
                // Another identity is stored: writing ours over it would
                // lose that one, so this instance never tries again.
                m_diverged = true;
                m_environment.warn("Stored identity differs from the identity in use; not saving it again");
                co_return;
            }
        }
        auto step = m_writes.run([this] { return resave(); });
        co_await step;
    } catch (...) {
        m_environment.warn("Identity storage recovery failed: " + describeException(std::current_exception()));
    }
}

// Doesn't go through writable(), which would refuse as long as identityPersisted is false, the
// very state this is meant to end. The other two conditions are checked again because the write
// may have waited on the chain.
QCoro::Task<void> TransportIdentity::resave() {
    if (m_environment.closed() || !m_environment.ordinary()) co_return;
    auto saving = saveSecret(identity()->exportSecretBytes());
    co_await saving;
    if (!m_environment.closed()) setIdentityPersisted(true);
}

SharedResult<void> TransportIdentity::saveContactSnapshot(DiscoverySnapshot snapshot, ExpectedContactState expected,
                                                          std::function<bool()> current, std::function<void()> publish,
                                                          std::optional<PendingContactPair> pending,
                                                          bool allowTemporary) {
    // The arguments live in the closure until the chain reaches this write. It is mutable so that
    // they can be moved on from there; in a const closure std::move would fall back to copying.
    return m_writes.run([this, snapshot = std::move(snapshot), expected = std::move(expected),
                         current = std::move(current), publish = std::move(publish), pending = std::move(pending),
                         allowTemporary]() mutable {
        return writeSnapshot(std::move(snapshot), std::move(expected), std::move(current), std::move(publish),
                             std::move(pending), allowTemporary);
    });
}

QCoro::Task<void> TransportIdentity::writeSnapshot(DiscoverySnapshot snapshot, ExpectedContactState expected,
                                                   std::function<bool()> current, std::function<void()> publish,
                                                   std::optional<PendingContactPair> pending, bool allowTemporary) {
    // Asked here, before anything is built, and handed on as isCurrent so the persistence can ask
    // it again later. An empty current callback counts as still current.
    auto writeCurrent = [this, current] { return writable() && (!current || current()); };
    if (!writeCurrent()) throw StateError(kContactStorageUnavailable);

    ValueMap metadata = identity()->metadata();
    // Only the part under "discovery" is replaced, in the metadata and in the secrets alike; the
    // other entries are carried over. The changes are made to local values and go into the
    // exported bytes, not back into the identity here.
    metadata.set("discovery", std::move(snapshot.state));
    SecretMembers secrets = identity()->secretMetadata();
    replaceSecretsUnder(secrets, {"discovery"}, std::move(snapshot.secrets));
    SecretBytes secret = identity()->exportSecretBytes(metadata, secrets);

    IdentityPersistence::Replacement replacement;
    replacement.text = std::move(secret);
    replacement.completed = std::move(publish);
    replacement.isCurrent = writeCurrent;
    replacement.contact = IdentityPersistence::ContactReference{expected.contactId, expected.fingerprint};
    if (pending) replacement.recording = IdentityPersistence::RecordingReference{pending->fingerprint, pending->transcript};
    // The callback moves away with the replacement, so the flag is shared instead of being a
    // reference into this coroutine.
    auto fellBack = std::make_shared<bool>(false);
    if (allowTemporary) {
        replacement.restored = [this, fellBack] {
            setIdentityPersisted(false);
            m_environment.warn("Contact recording kept in memory only: the identity could not be stored");
            *fellBack = true;
        };
    }
    auto replacing = persistence().replace(std::move(replacement));
    try {
        co_await replacing;
    } catch (const IdentityReplacementRecoveryFailed&) {
        // Only a failed recovery lowers the flag here. Other exceptions reach the caller with the
        // flag as it was.
        if (!m_environment.closed()) setIdentityPersisted(false);
        throw;
    }
    // replace() can end without an error even though the restored callback ran. This exception
    // tells the caller that the recording is held in memory only.
    if (*fellBack) throw TemporaryContactRecording();
}

// Because persist() absorbs storage failures, awaiting this writer succeeds even if nothing was
// stored. The two writers below do pass exceptions on. The returned functions capture this and
// must not be called after the object is gone.
SaveIdentity TransportIdentity::identityWriter() {
    return [this]() -> QCoro::Task<void> {
        auto step = persist();
        co_await step;
    };
}

SaveContactSnapshot TransportIdentity::snapshotWriter() {
    return [this](DiscoverySnapshot snapshot, ExpectedContactState expected, std::function<bool()> current,
                  std::function<void()> publish, std::optional<PendingContactPair> pending,
                  bool allowTemporary) -> QCoro::Task<void> {
        auto step = saveContactSnapshot(std::move(snapshot), std::move(expected), std::move(current),
                                        std::move(publish), std::move(pending), allowTemporary);
        co_await step;
    };
}

// Unpacks the record into the same path as snapshotWriter, so recorded contacts take their turn on
// the same chain and meet the same checks.
SaveRecordedContact TransportIdentity::recordingWriter() {
    return [this](DiscoverySnapshot snapshot, RecordedContactWrite record, std::function<bool()> current,
                  std::function<void()> publish) -> QCoro::Task<void> {
        auto step = saveContactSnapshot(std::move(snapshot), std::move(record.expected), std::move(current),
                                        std::move(publish), std::move(record.pending), record.allowTemporary);
        co_await step;
    };
}

void TransportIdentity::setDiscovery(std::shared_ptr<DiscoveryIdentity> discovery) {
    m_discovery.set(std::move(discovery));
}

}  // namespace ulvox::transport
