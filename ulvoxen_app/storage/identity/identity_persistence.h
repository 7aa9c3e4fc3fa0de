// IdentityPersistence: the one door through which the exported mesh identity
// (a JSON text with the identity's secret keys and, in its metadata, the
// discovery state) is read from and written to durable storage. Reads and
// writes run one at a time in call order on an operation chain; concurrent
// loads share one read; a guarded replacement writes only over the prior
// identity its caller started from, confirms the write by reading it back,
// and on any failure writes the prior identity back. The text holds the
// private keys, so it stays in wiped memory from the store to its reader.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"

namespace ulvox {

class IdentityPersistence {
public:
    using Read = std::function<QCoro::Task<std::optional<SecretBytes>>()>;
    using Write = std::function<QCoro::Task<void>(SecretBytes)>;
    // A stored text shared by every caller of one load; null when none is stored.
    using StoredText = std::shared_ptr<const SecretBytes>;

    // What the prior identity must say about one contact: its public
    // identifier, or none when the prior identity must not know the contact.
    struct ContactReference {
        std::string contactId;
        std::optional<std::string> expectedPublicId;
    };
    // A recording of the contact that the prior identity must hold.
    struct RecordingReference {
        std::string fingerprint;
        std::string transcript;
    };

    struct Replacement {
        SecretBytes text;
        // Called once the replacement is written and confirmed.
        std::function<void()> completed;
        // Whether the change is still wanted; asked before and after every wait.
        std::function<bool()> isCurrent;
        ContactReference contact;
        // Called when the write failed but the prior identity was restored.
        std::function<void()> restored;
        std::optional<RecordingReference> recording;
    };

    IdentityPersistence(Read read, Write write);
    IdentityPersistence(const IdentityPersistence&) = delete;
    IdentityPersistence& operator=(const IdentityPersistence&) = delete;
    ~IdentityPersistence();

    // The stored text or none; while a load runs every caller gets it.
    SharedResult<StoredText> load();
    SharedResult<void> save(SecretBytes text);
    // StateError "Original identity write retired", "Original stored identity
    // unavailable", "Contact identity write could not be confirmed", the
    // write's failure, or IdentityReplacementRecoveryFailed when the prior
    // identity could not be put back.
    SharedResult<void> replace(Replacement replacement);

    // Whether the prior text shows what the replacement expects of it.
    static bool matchesOriginal(std::string_view prior, std::string_view replacement,
                                const ContactReference& contact, const std::optional<RecordingReference>& recording);

private:
    struct State;
    static QCoro::Task<void> runReplacement(std::shared_ptr<State> state, Replacement replacement);

    std::shared_ptr<State> m_state;
    CancellationSource m_lifetime;
    OperationChain m_chain;
};

}  // namespace ulvox
