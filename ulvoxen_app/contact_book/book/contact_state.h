// ContactState: the in-memory contact book of the transport service, shared
// by the companions that decide about contacts (the contact book and its
// predicates, and later requests, pairing, consent, revocation and
// introductions). It mirrors the discovery identity's durable records, so
// a predicate never parses a record.
//
// The maps that screens watch are reactive cells: a binding that asks a
// predicate is told when they change. Generations are plain counters that
// long operations capture and compare by value.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <QObject>
#include <QProperty>

#include "ulvox_protocol/protocol_clock.h"

namespace ulvox {

// Contact id to fingerprint, kept in the order the ids were first stored.
class ContactFingerprints {
public:
    const std::string* find(const std::string& contactId) const;
    bool contains(const std::string& contactId) const { return m_fingerprints.contains(contactId); }
    // Stores the fingerprint; an id already present keeps its place.
    void set(const std::string& contactId, std::string fingerprint);
    bool erase(const std::string& contactId);
    // The ids in insertion order.
    const std::vector<std::string>& ids() const { return m_order; }
    std::size_t size() const { return m_order.size(); }

    bool operator==(const ContactFingerprints&) const = default;

private:
    std::unordered_map<std::string, std::string> m_fingerprints;
    std::vector<std::string> m_order;
};

// What a binding compares to tell whether a contact's verification still
// stands: both its contact and its verification generation.
struct ContactRevision {
    std::uint64_t contact = 0;
    std::uint64_t verification = 0;

    bool operator==(const ContactRevision&) const = default;
};

class ContactState : public QObject {
    Q_OBJECT
    // Raised on every change of pairing state; screens name it beside the
    // predicates they call so that they recompute.
    Q_PROPERTY(quint64 pairingRevision READ pairingRevision NOTIFY pairingRevisionChanged BINDABLE
                   bindablePairingRevision)
public:
    ContactState();
    ~ContactState() override;

    // Every contact of the discovery identity, plus temporary introduction
    // contacts.
    QProperty<ContactFingerprints> knownIdentities;
    // Contacts whose record is marked verified.
    QProperty<ContactFingerprints> verifiedIdentities;
    // Conversation consent holds while the instant lies after now.
    std::unordered_map<std::string, ProtocolTime> consentDeadlines;
    // Absent counts as 0.
    std::unordered_map<std::string, std::uint64_t> contactGenerations;
    std::unordered_map<std::string, std::uint64_t> verificationGenerations;
    // The revisions that feature ports copy and compare, absent counting as
    // 0. A contact's conversation revision grows when its conversation is
    // declined, its pairing is reset, an introduction binding with it is
    // retired, its recognition permission changes, a contact-policy update
    // is applied to it, or its identity is replaced after a pairing; its
    // verification revision when its verification is cleared or its
    // identity is replaced. Nothing else raises them, so a port never goes
    // stale on an event that does not concern what it carries.
    std::unordered_map<std::string, std::uint64_t> conversationRevisions;
    std::unordered_map<std::string, std::uint64_t> verificationRevisions;
    // Whether the contact's last session announced private groups, and
    // group media.
    QProperty<std::map<std::string, bool>> groupCapabilities;
    QProperty<std::map<std::string, bool>> groupMediaCapabilities;
    // The user's recognition choice per contact; absent means no choice,
    // which allows recognition.
    QProperty<std::map<std::string, bool>> recognitionChoices;
    // Contact ids and aliases whose automatic connection, recognition and
    // pairing frames are suspended after the user declined them.
    std::unordered_set<std::string> suppressedPeers;

    // --- identity changes and in-person contact confirmations
    // A generation replaced each time every identity change is retired;
    // checks captured before compare it by value and give up.
    std::uint64_t contactPresentationToken = 0;

    std::uint64_t contactGeneration(const std::string& contactId) const;
    std::uint64_t verificationGeneration(const std::string& contactId) const;
    // Raises the contact generation by one and answers the new value.
    std::uint64_t raiseContactGeneration(const std::string& contactId);
    ContactRevision revision(const std::string& contactId) const;
    std::uint64_t conversationRevision(const std::string& contactId) const;
    std::uint64_t verificationRevision(const std::string& contactId) const;
    void raiseConversationRevision(const std::string& contactId);
    void raiseVerificationRevision(const std::string& contactId);

    quint64 pairingRevision() const { return m_pairingRevision.value(); }
    QBindable<quint64> bindablePairingRevision() { return QBindable<quint64>(&m_pairingRevision); }
    void raisePairingRevision();

Q_SIGNALS:
    void pairingRevisionChanged();

private:
    Q_OBJECT_BINDABLE_PROPERTY_WITH_ARGS(ContactState, quint64, m_pairingRevision, 0,
                                         &ContactState::pairingRevisionChanged)
};

}  // namespace ulvox
