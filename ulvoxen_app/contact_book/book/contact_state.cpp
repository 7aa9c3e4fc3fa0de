/*
 * Keeps the per-contact fingerprints and counters in memory. ContactFingerprints pairs a lookup
 * map with an order vector that set and erase change together, while the counter getters share one
 * lookup that reads a missing contact as 0 without adding an entry. Nothing here locks, so it
 * relies on the event loop for exclusion.
 */
#include "ulvoxen_app/contact_book/book/contact_state.h"

#include <algorithm>

namespace ulvox {

// The pointer refers to the stored string, so it ends with the id's erasure or an assignment over
// the whole object.
const std::string* ContactFingerprints::find(const std::string& contactId) const {
    const auto found = m_fingerprints.find(contactId);
    return found == m_fingerprints.end() ? nullptr : &found->second;
}

void ContactFingerprints::set(const std::string& contactId, std::string fingerprint) {
    const auto [entry, inserted] = m_fingerprints.insert_or_assign(contactId, std::move(fingerprint));
    // Storing a, b and then a again keeps the order a, b; a second push would leave a stale id
    // behind after erase.
    if (inserted) m_order.push_back(contactId);
}

bool ContactFingerprints::erase(const std::string& contactId) {
    if (m_fingerprints.erase(contactId) == 0) return false;
    // The search can't miss, because set put the id into both containers.
    m_order.erase(std::find(m_order.begin(), m_order.end(), contactId));
    return true;
}

ContactState::ContactState() = default;

ContactState::~ContactState() = default;

namespace {

std::uint64_t contactStateCounter(const std::unordered_map<std::string, std::uint64_t>& counters,
                                  const std::string& contactId) {
    const auto found = counters.find(contactId);
    return found == counters.end() ? 0 : found->second;
}

}  // namespace

std::uint64_t ContactState::contactGeneration(const std::string& contactId) const {
    return contactStateCounter(contactGenerations, contactId);
}

std::uint64_t ContactState::verificationGeneration(const std::string& contactId) const {
    return contactStateCounter(verificationGenerations, contactId);
}

std::uint64_t ContactState::raiseContactGeneration(const std::string& contactId) {
    // A missing entry starts at 0, so the first raise answers 1 and a caller that captured 0 sees
    // the difference.
    return ++contactGenerations[contactId];
}

ContactRevision ContactState::revision(const std::string& contactId) const {
    return {contactGeneration(contactId), verificationGeneration(contactId)};
}

std::uint64_t ContactState::conversationRevision(const std::string& contactId) const {
    return contactStateCounter(conversationRevisions, contactId);
}

std::uint64_t ContactState::verificationRevision(const std::string& contactId) const {
    return contactStateCounter(verificationRevisions, contactId);
}

void ContactState::raiseConversationRevision(const std::string& contactId) { ++conversationRevisions[contactId]; }

void ContactState::raiseVerificationRevision(const std::string& contactId) { ++verificationRevisions[contactId]; }

void ContactState::raisePairingRevision() { m_pairingRevision = m_pairingRevision.value() + 1; }

}  // namespace ulvox
