// Serial, guarded persistence of the mesh identity.
#include "ulvoxen_app/storage/identity/identity_persistence.h"

#include <exception>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/value.h"
#include "ulvoxen_app/kernel/platform/app_log.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"

namespace ulvox {

// Queued jobs hold this by shared pointer, so the functions and the load bookkeeping stay alive
// while a job runs, even if the IdentityPersistence object is gone.
struct IdentityPersistence::State {
    Read read;
    Write write;
    // Set while a load is unfinished, so that further callers can join it. loadGeneration numbers
    // the loads.
    std::optional<SharedResult<StoredText>> pendingLoad;
    std::uint64_t loadGeneration = 0;
};

namespace {

constexpr const char* kIdentityUnavailable = "Original stored identity unavailable";

// Goes one level down. A null map, a missing key and a member that is not a map all give null, so
// lookups can be chained and tested once at the end.
const ValueMap* identityMember(const ValueMap* map, std::string_view key) {
    if (map == nullptr) return nullptr;
    const Value* member = map->find(key);
    return member == nullptr ? nullptr : member->map();
}

// A view without a copy; it must not outlive the SecretBytes it was made from.
std::string_view identityTextOf(const SecretBytes& text) {
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

}  // namespace

IdentityPersistence::IdentityPersistence(Read read, Write write)
    : m_state(std::make_shared<State>()), m_chain(m_lifetime.token()) {
    m_state->read = std::move(read);
    m_state->write = std::move(write);
}

IdentityPersistence::~IdentityPersistence() { m_lifetime.cancel(); }

// Callers that arrive while a load is unfinished share its result instead of queuing another read.
// Once it has ended, whether with a value or an exception, the next call reads again.
SharedResult<IdentityPersistence::StoredText> IdentityPersistence::load() {
    if (m_state->pendingLoad) return *m_state->pendingLoad;
    const auto generation = ++m_state->loadGeneration;
    auto result = m_chain.run([state = m_state, generation]() -> QCoro::Task<StoredText> {
        // Forgotten as it ends, so a later load reads again.
        auto forget = [&] {
            // The generation test keeps an older load from clearing the entry of a newer one.
            if (state->loadGeneration == generation) state->pendingLoad.reset();
        };
        try {
            auto reading = state->read();
            std::optional<SecretBytes> text = co_await reading;
            forget();
            // An absent text becomes a null pointer, which keeps it distinct from a text that is
            // stored but empty.
            StoredText stored = text ? std::make_shared<const SecretBytes>(std::move(*text)) : nullptr;
            co_return stored;
        } catch (...) {
            forget();
            throw;
        }
    });
    // A read that completed at once has forgotten itself already.
    if (m_state->loadGeneration == generation && !result.isFinished()) m_state->pendingLoad = result;
    return result;
}

// Goes through the same chain as load and replace. The lambda is mutable because it moves the text
// on into the write.
SharedResult<void> IdentityPersistence::save(SecretBytes text) {
    return m_chain.run([state = m_state, text = std::move(text)]() mutable -> QCoro::Task<void> {
        auto writing = state->write(std::move(text));
        co_await writing;
    });
}

SharedResult<void> IdentityPersistence::replace(Replacement replacement) {
    return m_chain.run([state = m_state, replacement = std::move(replacement)]() mutable {
        return runReplacement(state, std::move(replacement));
    });
}

// Replaces the stored identity only if it is still the expected one. The prior text is read and
// matched, the new text written and read back, and any failure from the write onwards leads to the
// prior text being restored. The caller sees success, the first failure after a proven restore, or
// IdentityReplacementRecoveryFailed when the restore could not be proven.
QCoro::Task<void> IdentityPersistence::runReplacement(std::shared_ptr<State> state, Replacement replacement) {
    // A missing isCurrent counts as current. The question is asked again after each wait that
    // leads to a decision, since the answer may change while the coroutine is suspended.
    const auto current = [&replacement] { return !replacement.isCurrent || replacement.isCurrent(); };
    if (!current()) throw StateError("Original identity write retired");
    auto reading = state->read();
    const std::optional<SecretBytes> prior = co_await reading;
    if (!prior || !current()) throw StateError(kIdentityUnavailable);
    if (!matchesOriginal(identityTextOf(*prior), identityTextOf(replacement.text), replacement.contact,
                         replacement.recording) ||
        !current()) {
        throw StateError(kIdentityUnavailable);
    }

    // Up to here nothing has been written, so the throws above need no repair. From here on the
    // failure is kept for later, because co_await is not allowed inside a catch handler and the
    // restore has to wait on storage.
    std::exception_ptr failure;
    bool writeFailed = false;
    try {
        try {
            // Writes a copy, since replacement.text is needed again for the comparison after the
            // read.
            auto writing = state->write(replacement.text.copy());
            co_await writing;
        } catch (...) {
            // Separates a write that threw from one that returned but could not be confirmed; only
            // the former can end in the restored callback below.
            writeFailed = true;
            throw;
        }
        if (!current()) throw StateError("Contact identity write could not be confirmed");
        auto confirming = state->read();
        const auto written = co_await confirming;
        if (!written || !sameBytes(written->view(), replacement.text.view()) || !current()) {
            throw StateError("Contact identity write could not be confirmed");
        }
        // Called inside the try block, so an exception from this callback also causes the prior
        // text to be restored.
        if (replacement.completed) replacement.completed();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }

    bool recovered = false;
    try {
        // Runs even when the write itself threw, as a failed write does not prove that the stored
        // text is unchanged. It does not ask current(): the prior text goes back even for a
        // retired replacement.
        auto restoring = state->write(prior->copy());
        co_await restoring;
        auto rereading = state->read();
        const auto restored = co_await rereading;
        if (!restored || !sameBytes(restored->view(), prior->view())) throw StateError("Original stored identity could not be confirmed");
        // Reached only when the text read back equals the prior one byte for byte; a write that
        // merely returned is not enough.
        recovered = true;
    } catch (const std::exception& error) {
        qCWarning(lcFileStorage) << "identity recovery failed:" << error.what();
    }
    if (!recovered) {
        // Rethrown only to log its message, because the caller receives the recovery failure in
        // its place.
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            qCWarning(lcFileStorage) << "identity replacement failed first with:" << error.what();
        } catch (...) {
        }
        throw IdentityReplacementRecoveryFailed();
    }
    // The write failed but the old identity is proven to be in place, so the callback reports this
    // and the operation ends without an exception.
    if (writeFailed && replacement.restored && current()) {
        replacement.restored();
        co_return;
    }
    std::rethrow_exception(failure);
}

// Tells whether the replacement may follow the prior text. Both must hold the same signing and
// recipient keys, and the prior metadata must show the recording and the contact as the caller
// expects them.
bool IdentityPersistence::matchesOriginal(std::string_view prior, std::string_view replacement,
                                          const ContactReference& contact,
                                          const std::optional<RecordingReference>& recording) {
    try {
        // Key texts stay in wiped memory; only the metadata is a tree.
        const MeshIdentity::ExportedParts priorParts = MeshIdentity::readExported(prior);
        const MeshIdentity::ExportedParts replacementParts = MeshIdentity::readExported(replacement);
        if (!sameBytes(priorParts.signing.view(), replacementParts.signing.view()) ||
            !sameBytes(priorParts.recipient.view(), replacementParts.recipient.view())) {
            return false;
        }
        const ValueMap* priorMap = &priorParts.metadata;
        const ValueMap* discovery = identityMember(priorMap, "discovery");
        // If a recording is given, the prior text must already hold an entry for this contact with
        // the same transcript and fingerprint.
        if (recording) {
            const ValueMap* recordings = identityMember(discovery, "contactRecordings");
            const ValueMap* entry = identityMember(recordings, contact.contactId);
            if (entry == nullptr) return false;
            const std::string* transcript = entry->get("transcript").text();
            const std::string* fingerprint = entry->get("fingerprint").text();
            if (transcript == nullptr || fingerprint == nullptr || *transcript != recording->transcript ||
                *fingerprint != recording->fingerprint) {
                return false;
            }
        }
        const ValueMap* contacts = nullptr;
        if (discovery != nullptr) {
            // The key contacts wins whenever it is present, even if its value is not a map;
            // trusted is used only when that key is missing.
            contacts = discovery->contains("contacts") ? identityMember(discovery, "contacts")
                                                       : identityMember(discovery, "trusted");
        }
        const Value* entryValue = contacts == nullptr ? nullptr : contacts->find(std::string_view(contact.contactId));
        // Without an expected public id the contact must not exist yet. With one, it must exist,
        // carry its own id in its profile and have an identity that yields that public id.
        if (!contact.expectedPublicId) return entryValue == nullptr;
        if (entryValue == nullptr) return false;
        const ValueMap* profile = identityMember(entryValue->map(), "profile");
        if (profile == nullptr) return false;
        const std::string* id = profile->get("id").text();
        const ValueMap* identity = identityMember(profile, "identity");
        if (id == nullptr || *id != contact.contactId || identity == nullptr) return false;
        return MeshIdentity::publicId(*identity) == *contact.expectedPublicId;
    } catch (const Error&) {
        // A text that cannot be read counts as no match, so runReplacement stops before it writes
        // anything.
        return false;
    }
}

}  // namespace ulvox
