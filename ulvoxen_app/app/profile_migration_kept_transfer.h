// ProfileMigrationKeptTransfer: what the two devices of a profile move keep
// in the secure key store so that the move survives a stop once the source
// may have retired. The receiving device keeps, from the seal on, the
// endpoint identity it showed (the source's binding names its keys) and the
// offer, and from the binding on the binding it accepted: started again, it
// shows a code of the same endpoint and takes up the sealed journal. The
// retired source keeps its signed proof (which carries the binding) until
// the receiver's receipt for it came, and sends both again when the user
// reaches the receiver once more. The local data reset clears the key
// store, and with it both.
#pragma once

#include <memory>
#include <optional>

#include <QCoroFwd>

#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/migration/profile_migration_binding.h"
#include "ulvox_protocol/migration/profile_migration_frame.h"

namespace ulvox {

class SecureKeyStore;

class ProfileMigrationKeptTransfer {
public:
    static constexpr const char* kEndpointEntry = "ulvox_profile_transfer_endpoint";
    static constexpr const char* kOfferEntry = "ulvox_profile_transfer_offer";
    static constexpr const char* kBindingEntry = "ulvox_profile_transfer_binding";
    static constexpr const char* kProofEntry = "ulvox_profile_transfer_proof";
    static constexpr const char* kUnreadable = "Kept profile transfer unreadable";
    static constexpr const char* kNotKept = "Profile transfer could not be kept";

    struct Receiving {
        std::shared_ptr<const MeshIdentity> endpoint;
        ProfileMigrationOffer offer;
        // Once the device bound the transfer.
        std::optional<ProfileMigrationBinding> binding;
    };

    explicit ProfileMigrationKeptTransfer(std::shared_ptr<SecureKeyStore> secrets) : m_secrets(std::move(secrets)) {}

    // At the seal: the offer, then the endpoint, each read back (StateError
    // kNotKept when one does not); an earlier binding goes.
    QCoro::Task<void> keepSealed(const MeshIdentity& endpoint, const ProfileMigrationOffer& offer);
    // At the binding: the offer, the binding, then the endpoint, each read
    // back.
    QCoro::Task<void> keepReceiving(const MeshIdentity& endpoint, const ProfileMigrationBinding& binding);
    // The endpoint with the offer (and the binding when kept), or none (a
    // stop between the writes keeps nothing usable). StateError kUnreadable
    // for entries that do not decode or a binding of another offer.
    QCoro::Task<std::optional<Receiving>> receiving();
    // Removes every entry; what is gone is no error.
    QCoro::Task<void> forgetReceiving();

    QCoro::Task<void> keepProof(const ProfileMigrationActivation& proof);
    // StateError kUnreadable for an entry that does not decode.
    QCoro::Task<std::optional<ProfileMigrationActivation>> proof();
    QCoro::Task<void> forgetProof();

private:
    QCoro::Task<void> writeChecked(const char* entry, ByteView bytes);

    std::shared_ptr<SecureKeyStore> m_secrets;
};

}  // namespace ulvox
