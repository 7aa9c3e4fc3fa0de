/*
 * Connects the SOS sender service to the rest of the app. The binding owns the checked inputs, a
 * Host that answers the sender's questions from them, the stored records, and the service built on
 * these. The sender asks the Host about identity, contacts and groups, and sends through it as
 * private control messages, group posts, public area posts or beacon messages. The Host holds only
 * a reference to the binding's inputs, so the binding must stay in place while the service is
 * used.
 */
#include "ulvoxen_app/app/sos_sender_binding.h"

#include <algorithm>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/groups/private_group.h"
#include "ulvox_protocol/mesh_identity.h"
#include "ulvox_protocol/tokens.h"
#include "ulvox_transport/groups/private_group_engine.h"
#include "ulvox_transport/mesh/mesh_router.h"
#include "ulvoxen_app/area/public_area_transport_binding.h"
#include "ulvoxen_app/area/transport_public_area.h"
#include "ulvoxen_app/contact_book/book/contact_book.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/contact_access_service.h"
#include "ulvoxen_app/contact_book/login/login_controller.h"
#include "ulvoxen_app/messaging/service/private_message_service.h"
#include "ulvoxen_app/safety/sos/sender/feature_sos_records.h"
#include "ulvoxen_app/safety/sos/sender/sos_sender_service.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"
#include "ulvoxen_app/storage/history/message_rows.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_beacon.h"
#include "ulvoxen_app/transport_service/feature/transport_finding.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/transport_service.h"

namespace ulvox {

// Keeps no state of its own: each answer is read from the inputs at the time of the call, so two
// calls in a row can differ. It dereferences its collaborators without tests, relying on checked()
// having refused null ones.
class SosSenderBinding::Host final : public sos::SosSenderHost {
public:
    explicit Host(SosSenderBindingInputs& inputs) : m_in(inputs) {}

    ProtocolTime now() const override { return m_in.transport->now(); }
    std::string newToken() override { return ulvox::newToken(); }
    std::string localDeviceId() const override { return m_in.transport->groupEntries().localGroupMemberId(); }
    // Throws before the transport has an identity instead of returning an empty id that could end
    // up in a message.
    std::string ownPublicId() const override {
        const auto identity = m_in.transport->identity();
        if (!identity) throw StateError("Transport service is not initialized");
        return identity->id();
    }
    // Takes the identity from the group engine's own inputs and not from the transport as
    // ownPublicId does, so either can fail while the other answers.
    std::string groupSigningDigest() const override {
        const auto& identity = m_in.transport->groupEngine().inputs().identity;
        if (!identity) throw StateError("Groups unavailable");
        return identity->id();
    }
    std::string authorName() const override { return m_in.login->username.value().toStdString(); }
    bool canCommunicate() const override { return m_in.login->canCommunicate(); }
    // The one optional input: checked() lets it be unset, and that reads as no safety groups.
    std::vector<std::string> safetyGroups() const override {
        return m_in.safetyGroups ? m_in.safetyGroups() : std::vector<std::string>{};
    }

    bool contactsRestricted() const override { return m_in.contactAccess->restricted.value(); }
    std::vector<PrivateTarget> knownContacts() const override {
        std::vector<PrivateTarget> targets;
        for (const PeerProfile& profile : m_in.transport->contactBook().knownContacts()) {
            try {
                // The target's constructor does the validation. When it throws, emplace_back
                // leaves the vector as it was, so one bad contact costs only its own entry.
                // Exceptions of other types still reach the caller.
                targets.emplace_back(profile.id, profile.name);
            } catch (const ArgumentError&) {
                // A contact whose id or name no target can carry is not offered.
            }
        }
        return targets;
    }
    bool contactBlocked(const std::string& id) const override { return m_in.blacklist->isBlacklisted(id); }
    bool hasConversationConsent(const std::string& id) const override {
        return m_in.transport->contactBook().hasConversationConsent(id);
    }
    bool hasVerifiedIdentity(const std::string& id) const override {
        return m_in.transport->contactBook().hasVerifiedIdentity(id);
    }
    bool isAuthorizedContact(const std::string& id) const override {
        return m_in.transport->contactBook().isAuthorizedContact(id);
    }

    bool groupsStarted() const override { return m_in.transport->groupState().groupsReady(); }
    // Stricter than groupsStarted: with the groups ready but a login that cannot communicate,
    // groupsStarted is true and this is false.
    bool groupsAvailable() const override {
        return m_in.transport->groupState().groupsReady() && m_in.login->canCommunicate();
    }
    // hasEngine must be tested first, as it guards the call to engine(). Without an engine no
    // group counts as quarantined.
    bool groupQuarantined(const std::string& id) const override {
        const auto& groups = m_in.transport->groupState();
        return groups.hasEngine() && groups.engine().quarantinedGroups().contains(id);
    }
    std::optional<sos::SosGroupView> group(const std::string& id) const override {
        const auto record = find(id);
        if (!record) return std::nullopt;
        return view(*record);
    }
    std::vector<sos::SosGroupView> groups() const override {
        std::vector<sos::SosGroupView> views;
        for (const auto& record : m_in.transport->groupState().groups()) {
            if (record) views.push_back(view(*record));
        }
        return views;
    }
    // False also covers an unknown group. Null entries and entries whose id is not text are passed
    // over instead of dereferenced.
    bool groupHoldsPost(const std::string& groupId, const std::string& postId) const override {
        const auto record = find(groupId);
        if (!record) return false;
        return std::any_of(record->messages.begin(), record->messages.end(), [&](const GroupEntryMap& entry) {
            const auto* id = entry ? entry->get("id").text() : nullptr;
            return id != nullptr && *id == postId;
        });
    }

    std::string publicSosAlias() const override { return transport::publicAreaIn(*m_in.transport).publicSosAlias(); }
    // A matching id is not enough: the post must also be this user's own, so someone else's post
    // under the same id does not count.
    bool holdsOwnAreaPost(const std::string& postId) const override {
        const auto& area = transport::publicAreaIn(*m_in.transport);
        return std::any_of(area.areaPosts().begin(), area.areaPosts().end(),
                           [&](const AreaPost& post) { return post.id == postId && area.isOwnAreaPost(post); });
    }

    // canAdmit travels with the message in the options, so the message service receives the
    // admission check along with the content.
    QCoro::Task<void> queueControl(sos::SosControlMessage control) override {
        PrivateControlOptions options;
        options.sos = control.sos;
        options.sosUpdate = control.sosUpdate;
        options.canAdmit = std::move(control.canAdmit);
        auto queueing = m_in.messages->queueControl(std::move(control.message), std::move(options));
        co_await queueing;
    }
    QCoro::Task<void> recordActivity(std::string contactId, ProtocolTime at) override {
        auto recording = m_in.transport->recordLocalMessage(std::move(contactId), at);
        co_await recording;
    }
    // Copied field by field: a field added to SosGroupPost is silently lost unless it is also
    // passed on here.
    QCoro::Task<void> postGroup(sos::SosGroupPost post) override {
        GroupPostRequest request;
        request.groupId = std::move(post.groupId);
        request.text = std::move(post.text);
        request.actionTime = post.actionTime;
        request.sos = post.sos;
        request.sosToken = std::move(post.sosToken);
        request.sosUpdate = std::move(post.sosUpdate);
        request.sosUpdateToken = std::move(post.sosUpdateToken);
        request.location = std::move(post.location);
        auto posting = m_in.transport->groupEntries().postGroup(std::move(request));
        co_await posting;
    }
    QCoro::Task<void> publishSos(sos::SosPublicCopy copy) override {
        auto publishing =
            transport::publicAreaIn(*m_in.transport)
                .publishSos(std::move(copy.text), std::move(copy.alias), copy.created, std::move(copy.publicId),
                            std::move(copy.authorName), std::move(copy.location));
        co_await publishing;
    }
    QCoro::Task<void> publishAreaUpdate(std::string postId, std::string text, AuthorUpdateStatus status,
                                        std::string updateId) override {
        // The post id and the text are both plain strings side by side, so the compiler would not
        // notice them swapped.
        auto publishing = transport::publicAreaIn(*m_in.transport)
                              .publishAreaUpdate(std::move(postId), std::move(text), status, std::move(updateId));
        co_await publishing;
    }
    // The beacon path: a contact with a current public profile, with which
    // finding is allowed and to which the mesh knows a route.
    bool beaconReachable(const std::string& contactId) const override {
        // The checks run from left to right and stop at the first failure. With no publicProfile
        // port set, the profile is empty and the answer is false before the permission or the
        // route is looked at. The route is sought under the id in the profile, not under
        // contactId.
        const transport::TransportFinding& finding = m_in.transport->finding();
        const std::optional<PeerProfile> profile =
            finding.ports().publicProfile ? finding.ports().publicProfile(contactId) : std::nullopt;
        return profile && finding.contactAllowed(contactId) && m_in.transport->mesh().hasRoute(profile->id);
    }
    QCoro::Task<void> sendBeaconSos(Message message, SharedResult<void> cancelled, AdmissionCheck current,
                                    ProtocolTime expiresAt, std::string fingerprint) override {
        co_await m_in.transport->beacon().sendBeaconSos(std::move(message), std::move(cancelled), std::move(current),
                                                        expiresAt, std::move(fingerprint));
    }
    QCoro::Task<std::optional<Message>> readPrivateMessage(std::string uniqueId) override {
        // A local of the coroutine, so the reader lives in its frame until the awaited read has
        // finished.
        MessageRows rows(*m_in.database);
        auto reading = rows.readMessageByUniqueId(std::move(uniqueId), true);
        co_return co_await reading;
    }

private:
    // Gives null for an unknown id; callers turn that into no view or false. The list can hold
    // null records, hence the test before id().
    std::shared_ptr<const PrivateGroup> find(const std::string& id) const {
        for (const auto& record : m_in.transport->groupState().groups()) {
            if (record && record->id() == id) return record;
        }
        return nullptr;
    }
    // Flattens a group into plain values, a snapshot that does not follow later changes. Joining
    // and being in the roster are recorded separately, as a member can be in one list without the
    // other. With joined holding self, A and B, and B blacklisted, selfJoined is true, otherJoined
    // is 2 and otherUnblockedJoined is 1.
    sos::SosGroupView view(const PrivateGroup& group) const {
        sos::SosGroupView made;
        made.id = group.id();
        made.name = group.name();
        made.epoch = group.epoch();
        made.permitted = m_in.transport->groupEntries().groupPermitted(group);
        made.accepted = group.accepted;
        made.declined = group.declined;
        const std::string self = localDeviceId();
        made.selfJoined = std::find(group.joined.begin(), group.joined.end(), self) != group.joined.end();
        made.selfInRoster = group.member(self) != nullptr;
        for (const std::string& member : group.joined) {
            // Skips the local member, so both counts speak of other people only; a group joined by
            // self alone gives 0 and 0.
            if (member == self) continue;
            ++made.otherJoined;
            if (!m_in.blacklist->isBlacklisted(member)) ++made.otherUnblockedJoined;
        }
        return made;
    }

    SosSenderBindingInputs& m_in;
};

namespace {
// Runs while the first member is being initialised, so a missing collaborator throws before the
// Host, the records or the service exist.
SosSenderBindingInputs checked(SosSenderBindingInputs inputs) {
    if (!inputs.transport || !inputs.messages || !inputs.database || !inputs.store || !inputs.login ||
        !inputs.blacklist || !inputs.contactAccess || inputs.timers == nullptr) {
        throw ArgumentError("The SOS sender needs all of its collaborators");
    }
    return inputs;
}
}  // namespace

// Each member uses the ones before it, and C++ initialises them in the order the class declares
// them, not the order written here; the declaration must keep inputs, host, records, service. The
// service is shared but works on the host and records the binding owns, so a holder must not use
// it once the binding is gone.
SosSenderBinding::SosSenderBinding(SosSenderBindingInputs inputs)
    : m_inputs(checked(std::move(inputs))),
      m_host(std::make_unique<Host>(m_inputs)),
      m_records(std::make_unique<sos::FeatureSosRecords>(*m_inputs.store)),
      m_service(std::make_shared<sos::SosSenderService>(*m_host, *m_records, *m_inputs.timers)) {}

// Defined here because deleting the Host through its unique_ptr needs the complete type, which
// only this source file has.
SosSenderBinding::~SosSenderBinding() = default;

}  // namespace ulvox
