// TransportPublicArea: the public area feature, the board of posts,
// alerts, SOS posts and voice clips of the people around. The router signs,
// floods, keeps and journals them; this decides who may publish, update and
// play what, keeps the list of received posts (at most 128 after each
// reception, alerts kept longest), attributes every post to an author id
// (the contact behind a discovery alias, else the alias itself) and raises
// the alert notification.
//
// It takes part in the transport through the feature registration, with no
// wire type of its own: the router's posts, custody counts and area voice
// questions reach it as the core's PublicAreaPort, and its close step
// closes the attached area-voice transfer. What it reads of the transport,
// the policies and the router is a record of callbacks (Ports), bound by
// public_area_transport_binding.h and faked by tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroFwd>
#include <QProperty>

#include "ulvox_protocol/area/author_update.h"
#include "ulvox_protocol/area/mutual_aid.h"
#include "ulvox_protocol/area/shared_location.h"
#include "ulvox_protocol/protocol_clock.h"
#include "ulvox_transport/area/area_flag.h"
#include "ulvox_transport/area/area_notice.h"
#include "ulvox_transport/area/area_post.h"
#include "ulvox_transport/area/area_voice_control.h"
#include "ulvox_transport/mesh/mesh_router_options.h"
#include "ulvoxen_app/transport_service/core/transport_feature_registry.h"
#include "ulvoxen_app/transport_service/core/transport_features.h"
#include "ulvoxen_app/transport_service/core_ports/public_area_port.h"

namespace ulvox {
class PeerConnectionRequest;
}

namespace ulvox::transport {

inline constexpr const char* kPublicPostingUnavailable = "Public posting unavailable";
inline constexpr const char* kPublicUpdateUnavailable = "Public update unavailable";
inline constexpr const char* kEmergencyPostingUnavailable = "Emergency posting unavailable";
inline constexpr const char* kNoticePublicationUnavailable = "Notice publication unavailable";
inline constexpr const char* kNoticeWithdrawalUnavailable = "Notice withdrawal unavailable";
inline constexpr const char* kPublicVoiceAlreadyAttached = "Public voice already attached";
inline constexpr const char* kPublicVoicePublicationUnavailable = "Public voice publication unavailable";

// The area-voice service's running transfer of public clips: it takes the
// controls peers send, with the link back to each sender, and the transport
// closes it when it is disposed.
class AreaVoiceTransfer {
public:
    virtual ~AreaVoiceTransfer() = default;
    virtual QCoro::Task<void> receive(AreaVoiceLink link, AreaVoiceControl control) = 0;
    virtual QCoro::Task<void> close() = 0;
};

// What the area-voice service attaches.
struct AreaVoiceEndpoint {
    std::function<std::shared_ptr<AreaVoiceTransfer>()> transfer;
    // Read inside a reactive binding: a QProperty it reads re-runs it.
    std::function<bool()> active;
    // Runs the erase under the service's own guard.
    std::function<QCoro::Task<void>(std::function<QCoro::Task<void>()> erase)> guardErase;
};

class TransportPublicArea final : public TransportFeature, public PublicAreaPort {
public:
    static constexpr std::size_t kMaxPosts = 128;

    struct Ports {
        // The transport service: closed, whether the router started, the
        // router's protocol time.
        std::function<bool()> closed;
        std::function<bool()> meshStarted;
        std::function<ProtocolTime()> now;
        // The login and the contact policies.
        std::function<bool()> canCommunicate;
        std::function<bool()> discoverable;
        std::function<bool()> restricted;
        std::function<bool(const std::string& id)> blocked;
        // The community policy: muted authors and hidden content.
        std::function<bool(const std::string& id)> muted;
        std::function<bool(const std::string& contentId)> hidden;
        // Whether the user acknowledged the public-area notice.
        std::function<bool()> publicNoticeAcknowledged;
        // The id of the profile discovery resolves the alias to, if any.
        std::function<std::optional<std::string>(const std::string& alias)> resolveAuthor;
        // The discovery identity owns the alias.
        std::function<bool(const std::string& alias)> ownsAlias;
        // The number of entries of "_accepted" in the router's cached frame
        // of an own post or update; none when it holds none.
        std::function<std::optional<std::int64_t>(const std::string& frameId)> acceptances;
        // The notification controller's area alert; its failures are the
        // area's to swallow.
        std::function<void(const AreaPost& post)> notifyAlert;
        // A new post that carries a voice clip.
        std::function<void(const AreaPost& post)> newVoicePost;
        // Readers of the posts list.
        std::function<void()> changed;
        std::function<void(const std::string& text)> warn;
        // The router's publications.
        std::function<QCoro::Task<AreaPost>(std::string text, bool alert, MeshPublishOptions options)> publish;
        std::function<QCoro::Task<AreaPost>(std::string postId, std::string text, std::optional<std::string> id,
                                            AuthorUpdateStatus status)>
            publishUpdate;
        // The contact-policy revision and the presence revision that a
        // notice operation captures.
        std::function<std::int64_t()> contactPolicyRevision;
        std::function<std::int64_t()> presenceRevision;
        // The router's notice board and flags.
        std::function<std::vector<AreaNotice>()> notices;
        std::function<QCoro::Task<AreaNotice>(AreaNoticeContent content, std::function<bool()> admission)>
            publishNotice;
        std::function<QCoro::Task<void>(std::string noticeId, std::function<bool()> admission)> withdrawNotice;
        std::function<QCoro::Task<void>(std::string target, std::function<bool()> admission)> flagPublic;
        // The router's presence flood and the erasing of its public history;
        // work the area starts without awaiting it is the transport's to own.
        std::function<QCoro::Task<void>()> announce;
        std::function<QCoro::Task<void>()> clearPublicHistory;
        std::function<void(std::function<QCoro::Task<void>()> work)> start;
        // The router's one-time voice post: the clip's id, the text, the
        // admission it asks around its waits, the step that stores the
        // frame (post id, frame text) and the clip's descriptor.
        std::function<QCoro::Task<AreaPost>(std::string voiceId, std::string text, std::function<bool()> current,
                                            std::function<QCoro::Task<void>(std::string, std::string)> stored,
                                            AreaVoiceDescriptor descriptor)>
            publishVoiceOnce;
        // Resets the pairing with a contact the user blocked as an author.
        std::function<QCoro::Task<void>(std::string contactId)> resetPairing;
        std::function<QCoro::Task<void>(std::string id)> block;
        // What a flag decision counts: the router's active links, those
        // ready for notices, and the Bitchat public links the Bitchat owner
        // reports; and whether a flagger's alias resolves to a contact whose
        // identity the user verified.
        std::function<std::vector<std::string>()> activeLinkIds;
        std::function<std::vector<std::string>()> activeNoticeLinkIds;
        std::function<std::vector<std::string>()> bitchatPublicLinkIds;
        std::function<bool(const std::string& alias)> verifiedAlias;
        // The router's estimate of the peers within a reach, and the id of
        // its own identity.
        std::function<std::size_t(AreaReach reach)> estimatedAudience;
        std::function<std::string()> routerAlias;
        // Replies to mutual-aid posts are contact requests: whether an author
        // id may be asked, the incoming requests by their peer key, the keys
        // of the pairings running or being prepared, whether a conversation
        // with a contact is consented, the router's peers (by key, with the
        // public id of their identity) that it has a route to, and the mesh
        // contact request the user makes.
        std::function<bool(const std::string& authorId)> canRequestPeer;
        std::function<std::vector<std::pair<std::string, std::shared_ptr<PeerConnectionRequest>>>()> connectionRequests;
        std::function<std::vector<std::string>()> pairingKeys;
        std::function<bool(const std::string& contactId)> hasConversationConsent;
        std::function<std::vector<std::pair<std::string, std::string>>()> routedMeshPeers;
        std::function<QCoro::Task<bool>(std::string peer)> requestMeshPeer;
        // The transport's peer revision, raised when the peers seen change:
        // the reply and conversation questions read it first, so that a
        // screen deriving them in a binding asks again.
        std::function<std::int64_t()> peerRevision;
        // Where the area answers for area voice controls off the mesh, for
        // as long as it lives; none when a test drives it directly.
        AreaVoiceReceivers* areaVoiceReceivers = nullptr;
        // The router's area voice links: the one back to the sender of a
        // received control, and every current one.
        std::function<std::optional<AreaVoiceLink>(const MeshPeer& sender)> areaVoiceIngress;
        std::function<std::vector<AreaVoiceLink>()> areaVoiceLinks;
    };

    explicit TransportPublicArea(Ports ports);
    ~TransportPublicArea() override;
    TransportPublicArea(const TransportPublicArea&) = delete;
    TransportPublicArea& operator=(const TransportPublicArea&) = delete;

    // No wire type: public posts come from the router, not a private path.
    FeatureRegistration registration() override;
    // Closes the attached area-voice transfer; a failure is warned, never
    // raised, so the shutdown goes on.
    QCoro::Task<void> close() override;

    // StateError "Public posting unavailable" unless the user may
    // communicate, contacts are unrestricted and the user is discoverable.
    QCoro::Task<AreaPost> publishArea(std::string text, std::optional<std::int64_t> express, AreaReach reach,
                                      std::optional<MutualAid> aid, bool alert = false);
    // An update of an own post. StateError "Public update unavailable" when
    // closed, the user may not communicate, or the post is not a kept own
    // post; an info update also needs unrestricted contacts and, unless the
    // post is an SOS post, discoverability.
    QCoro::Task<AreaPost> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status,
                                            std::optional<std::string> id = std::nullopt);
    // An SOS alert: asks neither discoverability nor unrestricted contacts.
    // StateError "Emergency posting unavailable" when closed, before the
    // router started, or when the user may not communicate.
    QCoro::Task<AreaPost> publishSos(std::string text, std::string alias, ProtocolTime created, std::string sosId,
                                     std::string name, std::optional<SharedLocation> location);

    // A public voice post, once. StateError "Public voice publication
    // unavailable" unless voice may be published, an attached endpoint is
    // active and `check` holds; the router asks publishing allowed and
    // `check` again around its waits.
    QCoro::Task<AreaPost> publishAreaVoiceOnce(std::string voiceId, std::string text, AreaVoiceDescriptor descriptor,
                                               std::function<QCoro::Task<void>(std::string, std::string)> stored,
                                               std::function<bool()> check);

    // The router's protocol time; the id of its own identity, under which
    // SOS posts go out.
    ProtocolTime areaNow() const { return m_ports.now(); }
    std::string publicSosAlias() const;
    // The peers the router estimates within the reach.
    std::size_t estimatedAreaAudience(AreaReach reach) const;

    // The router's live flags, replaced whole whenever its routes or flags
    // change; every replacement raises the revision, which the flag
    // predicates read so that reactive readers re-run.
    void setAreaFlags(std::vector<AreaFlag> flags) override;
    const std::vector<AreaFlag>& areaFlags() const { return m_flags; }
    std::int64_t flagRevision() const { return m_flagRevision.value(); }
    // Whether the board collapses the post or notice: the flag policy over
    // the flags of senders whose author id is not blocked, a sender counting
    // as verified when its alias resolves to a verified contact. A post's
    // links include the Bitchat public links only once a live flag against
    // it came through Bitchat.
    bool isAreaFlagged(const AreaPost& post) const;
    bool isAreaNoticeFlagged(const AreaNotice& notice) const;

    std::string areaAuthorId(const std::string& alias) const override;
    bool isOwnAreaPost(const AreaPost& post) const;
    // Every kept post, in arrival order.
    const std::vector<AreaPost>& areaPosts() const { return m_posts; }
    // Live posts; alerts only while contacts are restricted; none whose
    // author id is blocked or whose author id or alias is muted.
    std::vector<AreaPost> visibleAreaPosts() const;
    // The community policy hides the post.
    bool areaPostHidden(const std::string& postId) const;

    bool areaVoicePermitted() const override;
    bool canPublishAreaVoice() const;
    bool mayUseAreaVoice(const AreaPost& post) const;

    // The notice board: the router started, the transport is open, contacts
    // are unrestricted and the user may communicate; publishing also needs
    // discoverability.
    bool canReadAreaNotices() const;
    bool canPublishAreaNotice() const;
    // Live notices of authors (and aliases) neither blocked nor muted,
    // urgent ones first, then the most recently received first.
    std::vector<AreaNotice> visibleAreaNotices() const;
    // Each hands the router an admission that it asks around its waits:
    // the board still readable, the contact-policy revision unchanged (for a
    // publication also the presence revision, and publishing allowed), and
    // the caller's check. StateError "Notice publication unavailable" or
    // "Notice withdrawal unavailable" when not admitted now.
    QCoro::Task<AreaNotice> publishAreaNotice(AreaNoticeContent content, std::function<bool()> check);
    QCoro::Task<void> withdrawAreaNotice(std::string noticeId, std::function<bool()> check);
    // Flags do nothing when not admitted.
    QCoro::Task<void> flagAreaNotice(std::string noticeId, std::function<bool()> check);
    QCoro::Task<void> flagArea(std::string postId);

    // Attaches the area-voice endpoint and asks the router to announce
    // again whenever (the endpoint is active and area voice is permitted)
    // changes, once at once. StateError "Public voice already attached"
    // when closed or one is attached. The detach callback drops the
    // endpoint while it is still the attached one.
    std::function<void()> attachAreaVoice(AreaVoiceEndpoint endpoint);
    bool areaVoiceAttached() const { return m_voice != nullptr; }
    // An endpoint is attached and active.
    bool areaVoiceActive() const override;
    // Closes the attached endpoint's transfer and drops the endpoint.
    QCoro::Task<void> closeAreaVoice();
    // The link back to the sender of a received control; none while area
    // voice is off or the sender came over no area voice link.
    std::optional<AreaVoiceLink> areaVoiceIngress(const MeshPeer& sender) const;
    // Every current area voice link, for offers and queries; none while
    // area voice is off.
    std::vector<AreaVoiceLink> areaVoiceLinks() const;
    // Hands a control to the attached endpoint's transfer; dropped when no
    // transfer runs.
    QCoro::Task<void> receiveAreaVoice(AreaVoiceLink link, AreaVoiceControl control);
    // The router's public history, then the posts list, erased under the
    // endpoint's guard when one is attached.
    QCoro::Task<void> clearAreaHistory() override;

    // Whether the user may answer the post with a contact request: the user
    // may communicate with unrestricted contacts, the post carries a live
    // mutual-aid marker, is somebody else's, still shown and not hidden, and
    // its author may be asked.
    bool canReplyToAreaPost(const AreaPost& post) const;
    // The first incoming, not verification-only request from the author.
    std::shared_ptr<PeerConnectionRequest> areaReplyRequest(const AreaPost& post) const;
    // A pairing with the author runs or is being prepared.
    bool areaReplyPending(const AreaPost& post) const;
    // Asks the first routed mesh peer of the author for a contact; false
    // when a reply may not be made, one is pending, or no such peer is
    // known.
    QCoro::Task<bool> requestAreaReply(AreaPost post);
    // The author id, when it is a contact other than the alias with a
    // consented conversation.
    std::optional<std::string> areaConversationId(const AreaPost& post) const;

    // Blocks the alias (and the author id behind it, whose pairing is reset)
    // and drops every post by that alias.
    QCoro::Task<void> blockAreaAuthor(std::string alias);
    // Empties the posts list (the router's history is the caller's).
    void clearPosts();

    // How many nearby devices took over each own post and update (the
    // entries of its frame's "_accepted"), by frame id. A count that changes
    // alone raises the map's notifiers, so a screen showing it redraws
    // without a change of the posts.
    const std::map<std::string, std::int64_t>& areaRelayCounts() const { return m_relayCounts.value(); }
    std::optional<std::int64_t> areaRelayCount(const std::string& frameId) const;
    [[nodiscard]] QPropertyNotifier addRelayCountNotifier(std::function<void()> changed);
    // A relay took over a frame: its count replaces the one held. Counts
    // of frames no longer in `history` (neither a post nor one of its
    // updates) are dropped; a frame not in it is not recorded.
    void recordAreaRelayCount(const std::string& frameId, std::int64_t count,
                              const std::vector<AreaPost>& history) override;
    void clearAreaRelayCounts();

    // Raised after every change of the kept posts, the flags or the relay
    // counts: what a screen reads of the area may differ afterwards. Posts
    // that only expired with time raise nothing.
    std::int64_t areaRevision() const { return m_revision.value(); }
    // The transport's revision of the peers seen, which the reply questions
    // read: a screen watching both redraws its reply buttons too.
    std::int64_t areaPeerRevision() const { return m_ports.peerRevision ? m_ports.peerRevision() : 0; }
    [[nodiscard]] QPropertyNotifier addAreaChangeNotifier(std::function<void()> changed);

    // A post or update the router admitted, or an own publication.
    void receiveArea(AreaPost post, bool notify = true) override;

private:
    bool noticePolicyPresent() const;
    std::function<bool()> noticeAdmission(bool publication, std::function<bool()> check) const;
    bool live(const AreaPost& post, ProtocolTime now) const;
    bool visible(const AreaPost& post, ProtocolTime now) const;
    void recordOwnAcceptances(const AreaPost& post);
    void setRelayCounts(std::map<std::string, std::int64_t> counts);
    void postsChanged();
    void notifyAlert(const AreaPost& post, bool isNew, bool notify);

    struct AttachedVoice {
        AreaVoiceEndpoint endpoint;
        QProperty<bool> value;
        QPropertyNotifier notifier;
        std::optional<bool> seen;
    };
    void voiceValueSeen();
    QCoro::Task<void> announceVoice();

    std::vector<AreaFlag> unblockedFlags() const;
    // A peer key stands for the post's author: the alias itself, or a key
    // whose own author id is the post's author id when the two differ.
    bool matchesAuthor(const std::string& key, const AreaPost& post) const;
    bool flaggedOver(const std::string& id, const std::vector<AreaFlag>& flags, const std::vector<std::string>& links,
                     ProtocolTime now) const;

    Ports m_ports;
    std::vector<AreaPost> m_posts;
    std::vector<AreaFlag> m_flags;
    QProperty<std::int64_t> m_flagRevision{0};
    QProperty<std::map<std::string, std::int64_t>> m_relayCounts;
    QProperty<std::int64_t> m_revision{0};
    std::shared_ptr<AttachedVoice> m_voice;
    AreaVoiceReceivers::Registration m_voiceReceiving;
};

}  // namespace ulvox::transport
