// TransportService: the one long-lived owner of the device's mesh identity,
// its link transports, its peer sessions, the mesh router and the private
// group engine. The shell constructs it with its collaborators, awaits
// initialize() once and then registers it. initialize() loads or creates
// the identity, builds the discovery identity, the contact book, the LAN
// transport, the mesh router, the group engine and the Bluetooth transport,
// and wires every callback they call back into the service; it sends
// nothing and starts no radio.
//
// The service is a coordinator: its state lives in companions it owns, one
// concern each (identity and persistence, mesh privacy, direct links, LAN
// peers, deferred delivery, private internet, Bitchat, groups, life and
// revisions), and the contact book with its state.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/bytes.h"
#include "ulvox_protocol/peer_profile.h"
#include "ulvox_protocol/power_schedule.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_protocol/value.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/transport_service/core/transport_texts.h"
#include "ulvoxen_app/transport_service/core_ports/talkie_floor_observation.h"
#include "ulvoxen_app/transport_service/core_ports/transport_core_ports.h"
#include "ulvoxen_app/transport_service/core/transport_collaborators.h"

namespace ulvox {

class ContactBook;
class ContactState;
class FastLaneLease;
class FileChunkInventory;
class HotspotLanReservation;
class LanAdvertiser;
class DeferredPrekeyStorage;
class DiscoveryIdentity;
class MeshIdentity;
class MeshRouter;
struct MeshPublicTunnelOffer;
class NoiseRecoveryPolicy;
struct DeferredFileMetadata;
class NoiseSessionPolicy;
class PrivateGroupEngine;
class ProtocolClock;
class TimerFactory;
class SecureSession;
class SociableEndpoint;
class MeshSelfTestSession;
class PrivateRoomService;
struct MeshDiagnostics;
struct MeshRelayStatistics;
struct MeshRouterCallbacks;
struct IntroductionRequest;

namespace transport {

class DirectPairingPort;
class TransportBitchat;
class TransportBitchatTunnel;
class BitchatTunnelOwner;
class BitchatTunnelEgress;
class TransportDeviceSends;
class TransportDirectSessions;
class TransportDirectSide;
class TransportRouterEvents;
class TransportGroupStart;
class TransportTransferSide;
class TransportLanDiscovery;
class TransportNearbySessions;
struct DirectFeatureHooks;
class TransportContactHost;
class TransportDeferredDelivery;
class TransportDirectLinks;
class TransportGroups;
class TransportIdentity;
class TransportLanPeers;
class TransportLifecycleState;
class DeferredFileWriter;
class TransportMeshPrivacy;
class TransportPrivateInternet;
class TransportPrivateInternetDelivery;
class TransportEnvelopeSender;
class TransportMeshPrivateChannel;
class TransportMeshReceiver;
class TransportApplicationDispatch;
class TransportFeatures;
struct EnvelopeSendOptions;
class NativeFindingBeacon;
class TransportHookup;
class TransportHosting;
class TransportLanBrowsing;
class TransportMaintenance;
class TransportShutdown;
class TransportStart;
struct TransportLifeContext;
struct TransportLifeHooks;
class TransportFastLanes;
class TransportEnvelopeRoutes;
class TransportSendPaths;
class TransportSendRoutes;
class TransportMeshRecognition;
class TransportTransferControl;
class MeshPairingExchange;
class MeshPairingPromotion;
class TransportPairing;
class TransportContactTrust;
class PrivateTransferControl;
class TransportFileEntries;
class TransportSociable;
class ContactPolicyUpdates;
struct FileFastLaneOptions;
struct TransportMessageHooks;
class TransportContactIntroductions;
class TransportFeatureModel;
class TransportFinding;
class TransportBeacon;
class TransportFindingPresence;
class ContactCardTransport;
class TransportPrivateRooms;
class TransportGatherings;
class TransportGroupEntries;
struct SelfTestBluetoothCheck;

inline constexpr const char* kBluetoothUnavailable = "Bluetooth unavailable: ";
inline constexpr const char* kBeaconOwnerUnavailable = "Beacon transport owner unavailable";
inline constexpr const char* kBeaconBluetoothUnavailable = "Beacon Bluetooth is unavailable";

class TransportService : public AppLifecycle,
                         public TransportLifePort,
                         public TransportContactsPort,
                         public TransportMeshPort {
    Q_OBJECT

public:
    using AppResumed = std::function<bool()>;

    // Stores its arguments and builds its companions; nothing else.
    TransportService(AppResumed appResumed, std::optional<BleTalkieProfile> bleTalkieProfile,
                     std::shared_ptr<DeferredPrekeyStorage> deferredPrekeyVault, TransportDependencies dependencies,
                     OpenInternetSocket openInternetSocket, std::shared_ptr<NativeCurve> internetCurve,
                     InternetReminderHooks internetReminderHooks);
    ~TransportService() override;

    // Runs once: a second call fails at its first step.
    QCoro::Task<void> initialize();
    // Re-checks and re-saves the stored identity; one run at a time.
    SharedResult<void> recoverIdentityPersistence();
    // The registry's close: shutdown.
    QCoro::Task<void> onClose() override;

    // Closed, or shutting down.
    bool closed() const override;
    // The application is resumed; true without a resumed query.
    bool appResumed() const;
    const std::optional<BleTalkieProfile>& bleTalkieProfile() const { return m_bleTalkieProfile; }

    // Views.
    std::size_t meshNoiseSessions() const;
    std::int64_t meshHandshakeStarts() const;
    MeshDiagnostics diagnostics() const;
    MeshRelayStatistics relayStatistics() const;
    static std::string defaultPrivateInternetRelay();
    bool identityPersisted() const;

    // Late members: StateError "Transport service is not initialized"
    // before initialize().
    MeshRouter& mesh() const override;
    std::shared_ptr<MeshIdentity> identity() const;
    DiscoveryIdentity& discoveryIdentity() const override;
    PrivateGroupEngine& groupEngine() const;
    PreferencesStore& preferences() const;
    NoiseSessionPolicy& noisePolicy() const;
    NoiseRecoveryPolicy& noiseRecoveryPolicy() const;
    ContactBook& contactBook() const override;
    ProtocolTime now() const override;
    // The router once initialize() built it, and the contact book built
    // before it; none before.
    MeshRouter* builtMesh() const { return m_mesh.get(); }

    // Companions.
    TransportIdentity& identityState() const override { return *m_identity; }
    TransportMeshPrivacy& meshPrivacy() const override { return *m_meshPrivacy; }
    TransportDirectLinks& directLinks() const { return *m_directLinks; }
    TransportLanPeers& lanPeers() const { return *m_lanPeers; }
    TransportDeferredDelivery& deferredDelivery() const { return *m_deferredDelivery; }
    TransportPrivateInternet& privateInternet() const { return *m_privateInternet; }
    TransportBitchat& bitchat() const { return *m_bitchat; }
    TransportGroups& groupState() const { return *m_groups; }
    TransportLifecycleState& lifecycle() const override { return *m_lifecycle; }
    ContactState& contactState() const override { return *m_contactState; }

    // The local profile, and the public profile announced under the
    // current alias.
    PeerProfile localProfile() const;
    PeerProfile publicProfile() const;

    // --- private envelopes: path choice, mesh Noise sessions, mesh receive
    // and application dispatch.
    const TransportDependencies& dependencies() const { return m_dependencies; }
    TimerFactory& timers() const override;
    TransportEnvelopeSender& envelopeSender() const { return *m_envelopeSender; }
    // What features send through.
    TransportSendRoutes& sendRoutes() const;
    TransportMeshPrivateChannel& meshPrivate() const { return *m_meshPrivate; }
    TransportMeshReceiver& meshReceiver() const { return *m_meshReceiver; }
    TransportApplicationDispatch& applicationDispatch() const { return *m_applicationDispatch; }
    // The feature registration: features are added here; the service's
    // pause suspends them, its start resumes them, and its shutdown closes
    // them before the paths they use close.
    TransportFeatures& features() const { return *m_features; }
    // The private messaging service's sends, as envelope text or as the
    // envelope object itself (never parsed again on its way down).
    QCoro::Task<void> sendEnvelope(std::string peer, std::string text, EnvelopeSendOptions options);
    QCoro::Task<void> sendEnvelope(std::string peer, ValueMap envelope, EnvelopeSendOptions options);
    QCoro::Task<void> sendConsentedText(std::string peer, std::string text, std::string fingerprint,
                                        std::optional<std::chrono::microseconds> lifetime);
    QCoro::Task<void> sendConsentedText(std::string peer, ValueMap envelope, std::string fingerprint,
                                        std::optional<std::chrono::microseconds> lifetime);
    // Sends an acknowledgement envelope and waits for the peer's receipt:
    // true once delivered, false when a private-internet relay only took a
    // deposit of it.
    QCoro::Task<bool> sendApplicationReceipt(std::string peer, std::string envelopeText);
    // Attaches the private message service's resumptions and receive path.
    void bindMessageHooks(const TransportMessageHooks& hooks);
    bool isSecureEndpoint(const std::optional<std::string>& endpoint) const;
    bool usesSecureTransport(const std::string& peer) const;
    bool hasConsentedTextSession(const std::string& peer, const std::string& fingerprint) const;
    bool isSecureReady(const std::string& peer) const;
    bool canQueueSealed(const std::string& peer) const;
    bool usesMeshDelivery(const std::string& peer) const;
    std::string publicDiscoveryId() const;
    std::int64_t meshSealCount() const;
    std::int64_t meshSealedPacketCount() const;
    // The area receive path hands on each new post with a voice clip whose
    // notification was asked for.
    void addNewAreaVoicePost(const AreaPost& post) { Q_EMIT newAreaVoicePosts(post); }
    // --- direct sessions, LAN peers, Nearby sessions and device sends
    TransportDirectSessions& directSessions() const;
    TransportLanDiscovery& lanDiscovery() const;
    TransportNearbySessions& nearbySessions() const;
    TransportDeviceSends& deviceSends() const;
    DirectFeatureHooks& directFeatures() const { return *m_directFeatures; }
    void attach(SecureSession& session, std::optional<std::string> endpointId = std::nullopt,
                std::optional<std::string> expectedDeviceId = std::nullopt);
    QCoro::Task<void> sendBytes(std::string endpointId, Bytes bytes);
    QCoro::Task<void> recordLocalMessage(std::string peerId, std::optional<ProtocolTime> activityAt = std::nullopt);
    QCoro::Task<bool> connect(std::string address);
    QCoro::Task<void> disconnect(std::string endpointId);
    // --- life: hook-up, start and radios, maintenance, pause and shutdown
    // Installs the observers; starts nothing.
    void onInit() override;
    QCoro::Task<void> start();
    SharedResult<void> startBluetooth();
    QCoro::Task<void> startBeaconBluetooth(std::shared_ptr<NativeFindingBeacon> beacon);
    // Beacon participation's start: adopts the beacon and its contact check
    // unless another owns the radio, starts Bluetooth for it once and runs
    // the connection maintenance. StateError kBeaconOwnerUnavailable or
    // kBeaconBluetoothUnavailable.
    using BeaconContactCheck = std::function<bool(const std::string& contactId, const std::string& fingerprint)>;
    QCoro::Task<void> startBeaconBluetooth(std::shared_ptr<NativeFindingBeacon> beacon,
                                           BeaconContactCheck beaconContactCheck);
    QCoro::Task<void> startHosting();
    QCoro::Task<void> stopHosting();
    SharedResult<void> maintainConnections();
    QCoro::Task<void> pauseForEligibility(bool strict = false);
    SharedResult<void> closeForBeaconTransition(std::shared_ptr<NativeFindingBeacon> original = nullptr);
    SharedResult<void> shutdown();
    QCoro::Task<void> shutdownForProfileMigration();
    QCoro::Task<void> settleIdentityStorage();
    void setUiForeground(bool foreground);
    void setPowerSchedule(PowerSchedule schedule);
    void setRelayPerformance(bool on);
    bool hasUi() const override;
    bool started() const;
    // The life-cycle close of the disposal: from here the service refuses,
    // and openings waiting for a mesh Noise session see it closed.
    void markClosed();
    // Bound by the service to the members of its other concerns.
    TransportLifeHooks& lifeHooks() const { return *m_lifeHooks; }
    TransportStart& radioStart() const { return *m_start; }
    TransportLanBrowsing& lanBrowsing() const { return *m_lanBrowsing; }
    TransportHosting& hosting() const { return *m_hosting; }
    TransportMaintenance& maintenance() const { return *m_maintenance; }
    TransportShutdown& shutdownState() const { return *m_shutdown; }
    TransportHookup& hookup() const { return *m_hookup; }
    // Transfer control and fast lanes.
    TransportTransferControl& transferControlState() const;
    TransportFastLanes& fastLaneState() const;
    // The fast lanes and direct channels as the send path takes them.
    TransportEnvelopeRoutes& envelopeRoutes() const { return *m_envelopeRoutes; }
    PrivateTransferControl& transferControl() const;
    QCoro::Task<std::shared_ptr<FastLaneLease>> openFileFastLane(std::string peerId, std::string uniqueId,
                                                                 std::int64_t fileSize, std::string fileHash,
                                                                 FileFastLaneOptions options);
    QCoro::Task<bool> canPrepareFileFastLane();
    QCoro::Task<void> abortFileFastLane(std::string peerId, std::string uniqueId);
    bool fastLaneBusy() const;
    bool hasDirectFastRoute(const std::string& peerId) const;
    bool hasFastRoute(const std::string& peerId) const;
    void markRouteUnavailable(const std::string& peerId);
    std::shared_ptr<HotspotLanReservation> createHotspotLanReservation();

    // Deferred delivery, for the message service.
    QCoro::Task<std::function<bool()>> captureDeferredTextLifetime(std::string textId);
    QCoro::Task<bool> isDeferredTextExpired(std::string textId);
    QCoro::Task<bool> isDeferredFileExpired(std::string fileId);
    std::optional<std::function<bool()>> borrowDeferredFileRetry(const std::string& contactId) const;

    // --- private internet: the switch, the relay, the agreements and relay
    // delivery, for the screens and the message services.
    TransportPrivateInternetDelivery& privateInternetDelivery() const { return *m_privateInternetDelivery; }
    bool privateInternetAvailable() const;
    bool privateInternetEnabled() const;
    std::optional<std::string> configuredPrivateInternetRelay() const;
    std::optional<ProtocolTime> privateInternetExpiresAt(const std::string& peer) const;
    bool canQueuePrivateInternetText(const std::string& peer) const;
    bool privateInternetRequestedByPeer(const std::string& peer) const;
    bool privateInternetWaitingForPeer(const std::string& peer) const;
    std::optional<PrivateInternetProposal> privateInternetRelayProposal(const std::string& peer) const;
    bool canAgreePrivateInternet(const std::string& peer) const;
    std::string privateInternetOperatorNames(const std::optional<std::string>& peer) const;
    std::int64_t privateInternetRevision() const;
    SharedResult<void> setPrivateInternetEnabled(bool on);
    SharedResult<void> setPrivateInternetRelay(std::optional<std::string> address);
    QCoro::Task<void> agreePrivateInternet(std::string peer, std::function<bool()> current,
                                           std::optional<std::string> proposalId);
    QCoro::Task<void> withdrawPrivateInternet(std::string peer);
    void refreshPrivateInternet();
    // For pairing: whether agreements may be made now, and the withdrawals
    // sent to a contact over its bound mesh Noise session.
    bool internetCapability() const;
    void sendPrivateInternetWithdrawals(const std::string& peer);
    // --- mesh pairing: the pairing exchange over the mesh and the promotion
    // of a paired session into the contact's private mesh session.
    MeshPairingExchange& meshPairing() const { return *m_meshPairing; }
    MeshPairingPromotion& meshPairingPromotion() const { return *m_meshPairingPromotion; }
    // --- the Bitchat border: the owner binding, the private and public
    // tunnels and the power-dependent answers; the rest is on the companion.
    TransportBitchatTunnel& bitchatTunnel() const { return *m_bitchatTunnel; }
    void bindBitchatOwner(std::shared_ptr<BitchatTunnelOwner> runtime, std::function<QCoro::Task<void>()> close,
                          std::function<std::shared_ptr<BitchatTunnelEgress>(const std::string&)> privateEgress,
                          std::function<std::function<void(MeshPublicTunnelOffer)>()> publicEgress,
                          std::function<QCoro::Task<void>()> maintenance,
                          std::function<std::set<std::string>()> publicIngresses);
    void releaseBitchatOwner(const std::shared_ptr<BitchatTunnelOwner>& runtime);
    bool bitchatRelayAllowed() const;
    std::chrono::milliseconds bitchatAnnouncementInterval() const;
    std::int64_t bitchatDiscoveryGeneration() const;
    // --- pairing requests, conversation consent and contact revocation
    TransportPairing& pairing() const { return *m_pairing; }
    QCoro::Task<void> requestPeer(std::string id);
    bool canRequestPeer(const std::string& id) const;
    void allowRequestedPeer(const std::string& deviceId);
    bool pairingInProgress() const;
    QCoro::Task<void> resetPairing(std::string contactId);
    bool needsConversationResumption(const std::string& contactId) const;
    bool hasExpiredConversationConsent(const std::string& contactId) const;
    bool waitingForConversationConsent(const std::string& deviceId) const;
    bool conversationResumed(const std::string& contactId) const;
    // --- verification and recognition, identity changes and the in-person
    // window; the rest is on the companions.
    TransportContactTrust& contactTrust() const { return *m_contactTrust; }
    // The contact book's host, whose identity-change questions it answers.
    TransportContactHost& contactHost() const { return *m_contactHost; }
    QCoro::Task<void> requestVerification(std::string contactId);
    QCoro::Task<void> clearVerification(std::string contactId);
    QCoro::Task<void> setRecognition(std::string contactId, bool enabled);
    bool recognitionEnabled(const std::string& contactId) const;
    // StateError "In-person addition unavailable" without a foreground
    // interface or when the user may not communicate.
    std::uint64_t beginInPersonAddition();
    void endInPersonAddition(std::optional<std::uint64_t> generation = std::nullopt);
    bool inPersonAdditionActive() const;
    // Asks the peer for an in-person pairing; answers whether it was asked.
    QCoro::Task<bool> requestInPersonPeer(std::string alias);
    // --- contact introductions: the introduction service, its policy, routes,
    // bindings and the screens' operations live on the companion.
    TransportContactIntroductions& contactIntroductions() const { return *m_contactIntroductions; }
    // Without a peer every introduction; with one, those that concern it.
    void withdrawIntroductions(std::optional<std::string> peer);
    // The screens' operations and queries; each query reads
    // introductionRevision first, so a binding that shows it is rebuilt after
    // every change. Refusals are IntroductionUnavailable.
    QCoro::Task<std::string> introduce(std::string firstPeer, std::string secondPeer, std::function<bool()> current,
                                       std::optional<std::string> note);
    QCoro::Task<void> answerIntroduction(std::string uid, bool accept, std::function<bool()> current);
    bool introductionsAvailable() const;
    std::vector<PeerProfile> introducedContactProfiles() const;
    std::vector<IntroductionRequest> introductionRequests() const;
    std::optional<std::string> introducedBy(const std::string& peer) const;
    std::vector<PeerProfile> introductionChoices(const std::string& peer) const;
    // --- file-transfer entries: what the message service's file road calls.
    TransportFileEntries& fileEntries() const;
    bool filePeerPermitted(const std::string& peerId) const;
    QCoro::Task<void> sendFileOffer(std::string peerId, std::string envelopeText, bool large);
    QCoro::Task<void> retireOutgoingProtectedFile(std::string uniqueId);
    // A disk block, sealed by `protectedWriter` when the file goes to an
    // absent contact.
    QCoro::Task<void> sendFileSegment(std::string peerId, std::string uniqueId, std::int64_t offset, Bytes bytes,
                                      bool committed, std::shared_ptr<DeferredFileWriter> protectedWriter = nullptr);
    QCoro::Task<bool> supportsLargeFileTransfers(std::string peerId);
    QCoro::Task<std::optional<FileChunkInventory>> requestFileInventory(std::string peerId, std::string uniqueId,
                                                                        std::int64_t fileSize, std::string fileHash);
    QCoro::Task<bool> canOfferProtectedFile(std::string peerId, std::string uniqueId);
    QCoro::Task<void> cancelFileTransfer(std::string peerId, std::string uniqueId);
    QCoro::Task<void> notifyLargeFileReady(std::string peerId, std::string uniqueId);
    QCoro::Task<bool> canAcknowledgeFileReceipt(std::string uniqueId);
    QCoro::Task<void> retireProtectedFileHistory();
    QCoro::Task<void> revokeFileAccess(std::string peerId);
    // The writer of the file's active deferred reservation for an absent
    // contact, or none; MessageAdmissionCancelled for a peer that is no
    // known contact with identity keys.
    QCoro::Task<std::shared_ptr<DeferredFileWriter>> borrowProtectedFile(std::string peerId,
                                                                         DeferredFileMetadata metadata,
                                                                         std::function<bool()> current);
    // A part of that file sealed by the writer (the finishing part once) and
    // sent waiting for its receipt while the writer is current.
    QCoro::Task<void> sendProtectedFilePart(std::string peerId, std::string envelopeText,
                                            std::shared_ptr<DeferredFileWriter> writer, bool finish, bool large,
                                            std::int64_t offset);
    std::shared_ptr<MeshIdentity> profileMigrationAccount() const;
    // --- sociable waves and contact policy updates; the rest is on the
    // companions.
    TransportSociable& sociable() const { return *m_sociable; }
    ContactPolicyUpdates& policyUpdates() const { return *m_policyUpdates; }
    std::function<QCoro::Task<void>()> attachSociable(std::shared_ptr<SociableEndpoint> endpoint);
    bool canRequestWave(const std::string& deviceId);
    QCoro::Task<bool> requestWave(std::string deviceId, std::function<bool()> gestureCheck = {});
    bool wavePending(const std::string& deviceId);
    void refreshSociableRequests();
    std::optional<std::int64_t> noticePolicyRevision() const;
    // --- feature ports: reactions to private messages and contact cards
    // Not closed, the user may communicate, and the contact has conversation
    // consent, is permitted and is not blocked.
    bool floorContactAllowed(const std::string& contactId) const override;
    // The binding snapshot, the shared contact admissions and the transient
    // application path that the feature ports are built from.
    TransportFeatureModel& featureModel() const { return *m_featureModel; }
    ContactCardTransport& contactCards() const { return *m_contactCards; }
    // Finding's contact ports, its receiver binding and what it reads of a
    // contact.
    TransportFinding& finding() const { return *m_finding; }
    // Beacon mode's radio, receive path, recovery path, SOS and the Bitchat
    // SOS copy.
    TransportBeacon& beacon() const { return *m_beacon; }
    // Finding presence, the Bluetooth finding leases and the people radar.
    TransportFindingPresence& findingPresence() const { return *m_findingPresence; }
    // Private rooms: when they may be used, the account's room service and
    // the erasure hold; and the mesh self-test with its two local checks.
    TransportPrivateRooms& privateRoomEntries() const { return *m_privateRooms; }
    bool privateRoomsAvailable() const;
    std::shared_ptr<PrivateRoomService> privateRooms();
    QCoro::Task<void> duringPrivateRoomHistoryErasure(std::function<QCoro::Task<void>()> action);
    std::unique_ptr<MeshSelfTestSession> openSelfTest(std::function<bool()> allowed);
    bool selfTestLanVisible() const;
    QCoro::Task<SelfTestBluetoothCheck> selfTestBluetoothCheck();
    // App invitations over the local network and the sharing network they
    // may run on.
    // Gatherings: their edges, the parcels over them and their admission.
    TransportGatherings& gatherings() const { return *m_gatherings; }
    // The group engine's start, and the group entries with the group media
    // links.
    TransportGroupStart& groupStart() const { return *m_groupStart; }
    TransportGroupEntries& groupEntries() const { return *m_groupEntries; }

Q_SIGNALS:
    void talkieFloorObserved(const ulvox::transport::TalkieFloorObservation& observation);
    void newAreaVoicePosts(const ulvox::AreaPost& post);

private:
    bool ordinary() const;
    void warn(const std::string& text) const;
    bool contactsRestricted() const;
    bool mayCommunicate() const;
    // Steps of initialize().
    QCoro::Task<void> buildDiscoveryIdentity();
    void readIdentityMetadata();
    void buildLanTransport();
    void buildIntroductions();
    QCoro::Task<void> retireOldAliases();
    void buildBluetooth();
    void installDiagnostics();

    AppResumed m_appResumed;
    std::optional<BleTalkieProfile> m_bleTalkieProfile;
    TransportDependencies m_dependencies;
    std::shared_ptr<ProtocolClock> m_clock;
    std::shared_ptr<PreferencesStore> m_preferences;
    std::unique_ptr<TransportLifecycleState> m_lifecycle;
    std::unique_ptr<TransportIdentity> m_identity;
    std::unique_ptr<TransportMeshPrivacy> m_meshPrivacy;
    std::unique_ptr<TransportLanPeers> m_lanPeers;
    std::unique_ptr<TransportDeferredDelivery> m_deferredDelivery;
    std::unique_ptr<TransportPrivateInternet> m_privateInternet;
    std::unique_ptr<TransportBitchat> m_bitchat;
    std::unique_ptr<TransportGroups> m_groups;
    std::unique_ptr<TransportGroupStart> m_groupStart;
    std::unique_ptr<ContactState> m_contactState;
    std::unique_ptr<TransportContactHost> m_contactHost;
    std::unique_ptr<ContactBook> m_contactBook;
    std::unique_ptr<MeshRouter> m_mesh;
    // After the router: the Bluetooth transport holds the router's port.
    std::unique_ptr<TransportDirectLinks> m_directLinks;
    std::function<void()> m_introductionChanges;
    SingleFlight<void> m_identityRecovery;
    // Private envelopes.
    std::unique_ptr<TransportMeshPrivateChannel> m_meshPrivate;
    std::unique_ptr<TransportEnvelopeSender> m_envelopeSender;
    std::unique_ptr<TransportSendPaths> m_sendRoutes;
    std::unique_ptr<TransportMeshReceiver> m_meshReceiver;
    // Before the dispatch, which reads it, so that it goes after it.
    std::unique_ptr<TransportFeatures> m_features;
    std::unique_ptr<TransportApplicationDispatch> m_applicationDispatch;
    std::unique_ptr<TransportRouterEvents> m_routerEvents;
    // Direct sessions, LAN peers, Nearby sessions and device sends.
    void buildDirectCompanions();
    std::shared_ptr<DirectPairingPort> m_directPairing;
    std::unique_ptr<DirectFeatureHooks> m_directFeatures;
    std::unique_ptr<TransportDirectSide> m_directSide;

    // --- life
    void buildLife();
    // Binds the life hooks to the members of the other concerns.
    void bindLifeHooks();
    std::unique_ptr<TransportLifeHooks> m_lifeHooks;
    std::unique_ptr<TransportLifeContext> m_lifeContext;
    std::unique_ptr<TransportStart> m_start;
    std::unique_ptr<TransportLanBrowsing> m_lanBrowsing;
    std::unique_ptr<TransportHosting> m_hosting;
    std::unique_ptr<TransportMaintenance> m_maintenance;
    std::unique_ptr<TransportShutdown> m_shutdown;
    std::unique_ptr<TransportHookup> m_hookup;
    // Transfer control and fast lanes; the coordinator talks through the
    // control, so the control goes last.
    void buildLanes();
    // Binds the life hooks to the fast lanes, the transfer control and
    // deferred delivery.
    void bindLanesToLife();
    // Binds the direct sessions and the dispatcher to each other's
    // receivers.
    void bindDispatch();
    std::unique_ptr<TransportTransferSide> m_transferSide;

    // --- private internet
    // Binds the envelope path, the life, the mesh receive path and deferred
    // delivery to private internet.
    void bindPrivateInternet();
    std::unique_ptr<TransportPrivateInternetDelivery> m_privateInternetDelivery;
    // --- mesh pairing
    void buildMeshPairing();
    std::unique_ptr<MeshPairingExchange> m_meshPairing;
    std::unique_ptr<MeshPairingPromotion> m_meshPairingPromotion;
    // --- the Bitchat border
    void buildBitchatTunnel();
    std::unique_ptr<TransportBitchatTunnel> m_bitchatTunnel;
    // --- the send order's fast lanes and direct channels, and the LAN
    // peers' hooks into the life
    void bindDirectPaths();
    std::unique_ptr<LanAdvertiser> m_lanAdvertiser;
    std::unique_ptr<TransportEnvelopeRoutes> m_envelopeRoutes;
    std::unique_ptr<TransportMeshRecognition> m_meshRecognition;
    // --- pairing requests, conversation consent and contact revocation;
    // last, so it goes first.
    void buildPairing();
    std::unique_ptr<TransportPairing> m_pairing;
    // --- verification, identity changes and the in-person window; after the
    // pairing, whose requests they use.
    void buildContactTrust();
    std::unique_ptr<TransportContactTrust> m_contactTrust;
    // --- file-transfer entries; binds the life's file-access revocation.
    void buildFileEntries();
    // --- sociable waves and contact policy updates
    void buildSociable();
    std::unique_ptr<TransportSociable> m_sociable;
    std::unique_ptr<ContactPolicyUpdates> m_policyUpdates;
    // --- contact introductions; last, so it goes first.
    void buildContactIntroductions();
    std::unique_ptr<TransportContactIntroductions> m_contactIntroductions;
    // --- feature ports
    void buildFeaturePorts();
    std::unique_ptr<TransportFeatureModel> m_featureModel;
    std::unique_ptr<ContactCardTransport> m_contactCards;
    void buildFinding();
    std::unique_ptr<TransportFinding> m_finding;
    void buildBeacon();
    std::unique_ptr<TransportBeacon> m_beacon;
    void buildFindingPresence();
    std::unique_ptr<TransportFindingPresence> m_findingPresence;
    void buildPrivateRooms();
    std::unique_ptr<TransportPrivateRooms> m_privateRooms;
    // Last: it binds the hooks of the companions above.
    void buildGatherings();
    std::unique_ptr<TransportGatherings> m_gatherings;
    // After the gatherings, whose work a leave retires.
    std::unique_ptr<TransportGroupEntries> m_groupEntries;
};

}  // namespace transport
}  // namespace ulvox
