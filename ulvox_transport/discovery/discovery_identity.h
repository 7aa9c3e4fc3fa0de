// DiscoveryIdentity: the local identity as discovery sees it, and the
// device's contact book. Around the device identity and the discovery keyring
// it keeps one record per contact (the shared recognition secret, the
// contact's durable profile, its last alias and announced profile, and what
// decides whether the contact may still recognise this device), the alias
// bindings that tie an authenticated alias to a contact for about a day, the
// temporary contacts of introductions, and the pending in-person contact
// recordings.
//
// The whole state lives in the "discovery" entry of the device identity's
// metadata and is written through the hooks of contact_persistence.h, one
// persistence step at a time: each step takes its snapshot when it runs, so
// it writes every change made before it started. A failed step fails only
// the operation that asked for it; the change stays in memory and the next
// step writes it. Recording a contact in person and replacing a contact's
// identity are compare-and-swap writes, published in memory only once the
// store confirmed them.
//
// Operations that write return a SharedResult that settles when their step
// has ended; preconditions that fail are reported through it as well.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <QCoroFwd>

#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/discovery_keyring.h"
#include "ulvox_protocol/discovery_recognition.h"
#include "ulvox_protocol/lan_announcement.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvox_transport/discovery/contact_persistence.h"

namespace ulvox {

class SecureSession;
struct PendingContactRecording;

// What a secure session with a contact established, for bind().
struct ContactBinding {
    // The peer's hello profile: its id is the alias the peer showed.
    PeerProfile aliasProfile;
    // The peer's private profile with identity keys: its id is the contact id.
    PeerProfile contactProfile;
    // The session's 32-byte recognition secret.
    SecretBytes secret;
    bool inPersonAuthorized = false;
    std::optional<ProtocolTime> consentGestureAt;
    // The peer's current announced profile.
    std::optional<PeerProfile> current;
    // The peer's keyring generation.
    std::int64_t generation = 0;
    // False keeps a secret the record already holds (automatic reconnections).
    bool replaceSecret = true;
    bool verified = false;
};

// A confirmed change of a contact's identity keys, for replaceContact().
struct ContactReplacement {
    PeerProfile aliasProfile;
    PeerProfile contactProfile;
    SecretBytes secret;
    // Whether the caller still wants the change.
    std::function<bool()> current;
    bool verified = false;
    std::optional<ProtocolTime> consentGestureAt;
    std::optional<PeerProfile> currentProfile;
    std::string newFingerprint;
    // Called once the change is published in memory.
    std::function<void()> onCommitted;
    std::int64_t generation = 0;
    std::string oldFingerprint;
    // The in-person session that recorded the new identity, when the change
    // happens before that session connects. It must outlive the call.
    SecureSession* session = nullptr;
};

class DiscoveryIdentity {
public:
    // How long after the last outbound message or consent gesture an
    // unverified contact may still recognise this device.
    static constexpr std::chrono::seconds kRecognitionWindow{86400};
    // How long an authenticated alias stands for its contact.
    static constexpr std::chrono::seconds kBindingLifetime{87390};
    // Outbound activity of one contact is written at most this often.
    static constexpr std::chrono::seconds kOutboundWriteInterval{300};
    static constexpr std::size_t kSecretSize = 32;

    // Restores the state kept in the identity's metadata (a keyring that does
    // not restore fails the creation), then rotates to a fresh alias and
    // writes the state.
    static QCoro::Task<std::unique_ptr<DiscoveryIdentity>> create(std::shared_ptr<MeshIdentity> identity,
                                                                  ProtocolClockFunction now, SaveIdentity saveIdentity,
                                                                  SaveContactSnapshot saveContactSnapshot,
                                                                  SaveRecordedContact saveRecordedContact);

    DiscoveryIdentity(const DiscoveryIdentity&) = delete;
    DiscoveryIdentity& operator=(const DiscoveryIdentity&) = delete;
    ~DiscoveryIdentity();

    // Rotates the keyring; after a rotation, drops expired alias bindings and
    // writes the state. True when a new alias became current.
    SharedResult<bool> rotate(bool force = false);

    // Records or refreshes a contact from a session. ArgumentError "In-person
    // authorization requires code verification", ArgumentError "Contact
    // profile without identity keys" and StateError "Peer identity changed"
    // before anything changes.
    SharedResult<void> bind(ContactBinding binding);
    // A contact made by an introduction, kept in memory only until it is
    // bound as verified or receives a message. False for a known contact, a
    // secret of another size than 32 bytes or a profile without identity keys.
    bool addTemporaryIntroduction(const PeerProfile& aliasProfile, const PeerProfile& contactProfile, ByteView secret,
                                  const std::string& introductionId, std::int64_t generation);
    // Forgets a contact that is still that introduction; writes nothing.
    bool retireTemporaryIntroduction(const std::string& contactId, const std::string& introductionId);
    SharedResult<void> forget(const std::string& contactId);
    SharedResult<void> clearVerification(const std::string& contactId);
    SharedResult<void> setRecognition(const std::string& contactId, bool enabled);
    // Notes a message of this device to the contact at `time`; writes at most
    // once per kOutboundWriteInterval of activity and keeps at most one such
    // write in flight.
    SharedResult<void> recordOutbound(const std::string& contactId, ProtocolTime time);
    // Binds a received announcement's alias to the contact its tags name.
    SharedResult<void> rememberRecognized(const PeerProfile& profile);
    // The durable profile of the contact whose recognition tags the announced
    // profile carries, or none. Matches are cached, hence not const.
    std::optional<PeerProfile> recognize(const PeerProfile& announced);
    // Writes the device identity in turn with the discovery writes, for other
    // metadata of the identity.
    SharedResult<void> saveAccountMetadata();

    // The durable profile of the contact an alias was authenticated as.
    std::optional<PeerProfile> authenticated(std::string_view alias) const;
    // How many times a bound profile was read from its stored form.
    std::size_t boundProfileReads() const { return m_boundProfileReads; }
    bool allowsRecognition(std::string_view contactId) const;
    bool temporaryRecognitionExpired(std::string_view contactId) const;
    std::optional<ProtocolTime> recognitionDeadline(std::string_view contactId) const;
    bool hasInPersonAuthorization(std::string_view contactId) const;
    bool isCurrentAlias(std::string_view alias, std::string_view contactId) const;
    std::optional<PeerProfile> currentPublicProfile(std::string_view contactId) const;
    // The durable profiles of the contacts in contact order.
    std::vector<PeerProfile> knownContacts() const;
    // The one of them that is the contact's, or none.
    std::optional<PeerProfile> knownContact(std::string_view contactId) const;
    std::vector<PeerProfile> contacts() const { return knownContacts(); }
    // Contact id to fingerprint: verified contacts, and all contacts.
    std::map<std::string, std::string> pins() const;
    std::map<std::string, std::string> contactKeys() const;
    // The later of a record's last outbound message and last consent gesture.
    static std::optional<ProtocolTime> lastRecognitionActivity(const ValueMap* record);

    // --- in-person contact recordings (contact_recordings.cpp)
    // Records the session's peer before the user confirms: writes the state
    // with the recording's marker. StateError "Contact recording
    // unavailable", "Contact recording retired", "Contact recording retired
    // during storage", "Contact recording was not saved", or the store's.
    SharedResult<void> stageContactRecording(SecureSession& session, bool allowTemporary,
                                             std::function<bool()> current);
    // Makes the recorded peer a contact once the user confirmed. StateError
    // "Original contact recording unavailable", "Contact recording retired",
    // "Contact recording was not activated", or the store's.
    SharedResult<void> bindRecordedContact(SecureSession& session, bool inPersonAuthorized,
                                           std::optional<ProtocolTime> consentGestureAt, std::function<bool()> current,
                                           bool verified);
    // Drops the session's recording; writes when its marker was stored.
    SharedResult<void> retireContactRecording(const SecureSession& session);
    // Replaces a contact's identity keys. StateError "Contact identity change
    // unavailable", "... retired", "... retired before storage", "... retired
    // during storage", "Contact identity was not committed", or the store's.
    SharedResult<void> replaceContact(ContactReplacement replacement);
    bool hasContactRecording(std::string_view contactId) const;

    // --- what this device announces (discovery_identity_lan.cpp)
    // The public profile under the current alias, with the tags of the
    // contacts that may recognise this device and pass `eligible`, in turns
    // of 30 seconds, then up to 2 gathering tags.
    PeerProfile publicProfile(const PeerProfile& local, const LanAnnouncement::ContactFilter& eligible,
                              const std::vector<std::string>& gatheringTags = {}) const;
    // The narrower profile shown to one contact on the local network.
    PeerProfile lanProfile(const PeerProfile& local, std::string_view contactId) const;
    // StateError "Discovery TXT exceeds its budget".
    static LanAttributes lanAttributes(const PeerProfile& profile) { return LanAnnouncement::lanAttributes(profile); }
    // The proof that this device holds the contact's recognition secret, for
    // the LAN host `hostAlias` and one session commitment; none when the
    // contact may not recognise this device or the inputs are malformed.
    std::optional<ValueMap> lanAdmission(std::string_view contactId, std::string_view hostAlias,
                                         ByteView commitment) const;
    // The alias and contact id of the first contact, in contact order, whose
    // proof this is; none otherwise. Never throws on what a peer sent.
    std::optional<AdmittedContact> verifyLanAdmission(ByteView commitment, const Value& admission,
                                                      const LanAnnouncement::ContactFilter& allowsContact) const;

    // --- state for the announcement builders and the transport service
    std::shared_ptr<const MeshIdentity> deviceIdentity() const { return m_identity; }
    const DiscoveryKeyring& keyring() const { return m_keyring; }
    // Contact id to contact record, in contact order, introductions included.
    // A record's "secret" is null: the secret itself is recognitionSecret's.
    const ValueMap& contactRecords() const { return m_contacts; }
    // The recognition secret shared with a contact, or null; valid until the
    // contact's record next changes.
    const SecretBytes* recognitionSecret(std::string_view contactId) const;
    // recognitionSecret as a lookup for the recognition functions; it lives
    // as long as this identity.
    const RecognitionSecretLookup& recognitionSecrets() const { return m_secretLookup; }
    // Alias to alias binding, in binding order.
    const ValueMap& aliasBindings() const { return m_bindings; }
    bool isTemporaryIntroduction(std::string_view contactId) const;
    ProtocolTime now() const { return m_now(); }

private:
    // The optional inputs of a snapshot that the in-person writes use: a
    // record written in place of the contact's, bindings to add, and a
    // recording whose marker joins the stored state.
    struct SnapshotInputs {
        std::optional<std::string> replacementId;
        const ValueMap* replacement = nullptr;
        const SecretBytes* replacementSecret = nullptr;
        const ValueMap* newBindings = nullptr;
        std::optional<std::string> stagingId;
        const PendingContactRecording* staging = nullptr;
    };

    DiscoveryIdentity(std::shared_ptr<MeshIdentity> identity, ProtocolClockFunction now, DiscoveryKeyring keyring,
                      SaveIdentity saveIdentity, SaveContactSnapshot saveContactSnapshot,
                      SaveRecordedContact saveRecordedContact);

    void restoreContacts(const ValueMap& stored);
    void pruneBindings();

    // persistence
    SharedResult<void> persist();
    QCoro::Task<void> persistStep();
    QCoro::Task<void> saveIdentityStep();
    DiscoverySnapshot makeSnapshot() const;
    DiscoverySnapshot makeSnapshot(const SnapshotInputs& inputs) const;
    // Puts the snapshot, secrets included, into the device identity's metadata.
    void showSnapshot(const DiscoverySnapshot& snapshot);
    void adoptSnapshot(const DiscoverySnapshot& snapshot);

    // records and bindings
    const ValueMap* record(std::string_view contactId) const;
    ValueMap* mutableRecord(std::string_view contactId);
    // The position of the contact's record in m_contacts, or none.
    std::optional<std::size_t> recordPosition(std::string_view contactId) const;
    // The record a binding leaves, its "secret" null, and beside it the
    // secret it keeps: the one already held when the binding does not
    // replace it, the binding's otherwise.
    ValueMap buildRecord(const ValueMap* previous, const ContactBinding& binding) const;
    SecretBytes boundSecret(const std::string& contactId, const ContactBinding& binding) const;
    ValueMap newAliasBindings(const PeerProfile& aliasProfile, const std::optional<PeerProfile>& current,
                              const PeerProfile& contactProfile) const;
    // An empty secret leaves the contact without one.
    void storeRecord(const std::string& contactId, ValueMap record, SecretBytes secret);
    void addBindings(const ValueMap& bindings);
    void forgetInMemory(const std::string& contactId);
    // Tells record objects apart: a new number whenever a record is stored
    // as a new object, none while the contact has no record. Edits in place
    // keep the number.
    std::optional<std::uint64_t> recordToken(const std::string& contactId) const;
    std::optional<std::string> durableFingerprint(const std::string& contactId) const;
    // bind() without the write; throws bind()'s errors.
    void bindInMemory(const ContactBinding& binding);

    // in-person writes (contact_recordings.cpp)
    std::shared_ptr<PendingContactRecording> pendingRecording(const std::string& contactId) const;
    bool runsWithDeviceIdentity(const SecureSession& session) const;
    // Whether a recording's write may still go on: the identity lives, the
    // recording and the contact's record are the ones noted now, and the
    // recording session still matches and `sessionAllows` it.
    std::function<bool()> recordingLiveness(std::shared_ptr<PendingContactRecording> recording, std::string contactId,
                                            bool (SecureSession::*sessionAllows)() const,
                                            std::function<bool()> current);
    QCoro::Task<void> stageStep(std::shared_ptr<PendingContactRecording> recording, std::string contactId,
                                bool allowTemporary, std::function<bool()> live);
    QCoro::Task<void> bindRecordedStep(std::shared_ptr<PendingContactRecording> recording, std::string contactId,
                                       bool inPersonAuthorized, std::optional<ProtocolTime> consentGestureAt,
                                       bool verified, std::function<bool()> live);
    QCoro::Task<void> replaceStep(std::string contactId, ValueMap newRecord,
                                  std::shared_ptr<const SecretBytes> newSecret, ValueMap bindings,
                                  std::optional<PendingContactPair> pending, std::string oldFingerprint,
                                  std::function<void()> onCommitted, std::function<bool()> originalCurrent);

    std::shared_ptr<MeshIdentity> m_identity;
    ProtocolClockFunction m_now;
    SaveIdentity m_saveIdentity;
    SaveContactSnapshot m_saveContactSnapshot;
    SaveRecordedContact m_saveRecordedContact;
    OperationChain m_queue;
    std::optional<SharedResult<void>> m_outboundWrite;
    std::map<std::string, ProtocolTime, std::less<>> m_persistedOutbound;
    ValueMap m_contacts;
    // The recognition secret of every record that has one, never a text.
    RecognitionSecrets m_secrets;
    RecognitionSecretLookup m_secretLookup;
    // Where each record sat when last looked up. The predicates ask for a
    // record on every message, and a scan of the records costs a comparison
    // per contact. Every use checks the entry still holds that id and
    // rebuilds the index when it does not, so writers need not maintain it.
    struct RecordIdHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
    };
    mutable std::unordered_map<std::string, std::size_t, RecordIdHash, std::equal_to<>> m_recordIndex;
    std::map<std::string, std::uint64_t, std::less<>> m_recordTokens;
    std::uint64_t m_nextRecordToken = 1;
    std::map<std::string, std::shared_ptr<PendingContactRecording>, std::less<>> m_recordings;
    std::map<std::string, std::string, std::less<>> m_temporaryIntroductions;
    ValueMap m_bindings;
    // The profile of each binding asked for, as read. The peer refreshes ask
    // for the binding of every peer around at each route change and LAN
    // browse event, and reading a profile decodes its keys. An entry serves
    // only while its binding still holds the same stored profile, so writers
    // of the bindings need not maintain it; entries of bindings that went
    // are pruned once they outnumber the bindings.
    struct BoundProfile {
        Value stored;
        std::optional<PeerProfile> profile;
    };
    mutable std::map<std::string, BoundProfile, std::less<>> m_boundProfiles;
    mutable std::size_t m_boundProfileReads = 0;
    const std::optional<PeerProfile>& boundProfile(std::string_view alias, const Value& stored) const;
    DiscoveryRecognition<PeerProfile> m_recognition;
    DiscoveryKeyring m_keyring;

    // Last: destroyed first, so queued steps unwind while the rest lives.
    TaskOwner m_tasks;
};

}  // namespace ulvox
