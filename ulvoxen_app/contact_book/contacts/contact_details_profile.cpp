/*
 * Runs each load and save as a step on m_steps that tests the profile when it starts, not when it
 * was called. A load hands out m_revision, a save must bring it back, and a successful commit
 * replaces it. Closing retires the profile first, so waiting steps fail without touching the
 * store, and then waits for the chain to empty.
 */
#include "ulvoxen_app/contact_book/contacts/contact_details_profile.h"

#include <atomic>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/model/local_contact_details_record.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/storage/history/database_service.h"
#include "ulvoxen_app/storage/history/feature_store.h"

namespace ulvox {
namespace {

// Shared by every profile of the process, so no two revisions are equal.
ContactDetailsRevision nextRevision() {
    // The first number issued is 1, so a default token with generation 0 matches no profile.
    static std::atomic<std::uint64_t> generation{0};
    return ContactDetailsRevision{++generation};
}

}  // namespace

ContactDetailsProfile::ContactDetailsProfile(std::string ownerId, std::function<bool()> ownerCheck,
                                             std::shared_ptr<FeatureStore> store)
    : m_store(std::move(store)),
      m_nameSpace(kNameSpacePrefix + ownerId),
      m_ownerCheck(std::move(ownerCheck)),
      m_revision(nextRevision()) {}

ContactDetailsProfile::~ContactDetailsProfile() = default;

// Not a plain query: the first failed condition sets m_retired, and the owner check is not asked
// again. A missing owner check retires the profile too.
bool ContactDetailsProfile::current() {
    if (!m_retired && (!m_ownerCheck || !m_ownerCheck() || m_store->service().isClosed())) m_retired = true;
    return !m_retired;
}

bool ContactDetailsProfile::ownsRevision(ContactDetailsRevision revision) {
    return current() && revision == m_revision;
}

template <typename Action>
auto ContactDetailsProfile::runStep(Action action) {
    // The chain lets the next step go on whatever this one ends with.
    return m_steps.run([this, action = std::move(action)]() mutable {
        if (!current()) throw FeatureAdmissionCancelled();
        return action();
    });
}

SharedResult<LoadedContactDetails> ContactDetailsProfile::load() {
    return runStep([this] { return loadStep(); });
}

SharedResult<ContactDetailsRevision> ContactDetailsProfile::save(ContactDetails details, AdmissionCheck allowed,
                                                                 ContactDetailsRevision revision) {
    return runStep([this, details = std::move(details), allowed = std::move(allowed), revision]() mutable {
        return saveStep(std::move(details), std::move(allowed), revision);
    });
}

QCoro::Task<LoadedContactDetails> ContactDetailsProfile::loadStep() {
    auto reading = m_store->read(m_nameSpace, kRecordId);
    const std::optional<std::string> stored = co_await std::move(reading);
    // The owner may have changed during the read; the details must not reach the caller then.
    if (!current()) throw FeatureAdmissionCancelled();
    LoadedContactDetails loaded{stored ? decodeLocalContactDetails(*stored) : ContactDetails(), m_revision};
    co_return loaded;
}

QCoro::Task<ContactDetailsRevision> ContactDetailsProfile::saveStep(ContactDetails details, AdmissionCheck allowed,
                                                                    ContactDetailsRevision revision) {
    // An empty `allowed` refuses the save.
    if (!ownsRevision(revision) || !allowed || !allowed()) throw FeatureAdmissionCancelled();
    // The store gets the same conditions to ask again, because the owner or the permission can
    // change after the test above.
    AdmissionCheck guard = [this, allowed, revision] { return ownsRevision(revision) && allowed(); };
    auto committing =
        m_store->commitVerified(m_nameSpace, kRecordId, encodeLocalContactDetails(details), std::move(guard));
    co_await std::move(committing);
    // Reached only after a successful commit, so a failed one leaves the caller's token current.
    // If two saves both bring revision 5, the first replaces it and the second is refused.
    m_revision = nextRevision();
    const ContactDetailsRevision issued = m_revision;
    co_return issued;
}

QCoro::Task<void> ContactDetailsProfile::drain() {
    const SharedResult<void> steps = m_steps.drained();
    co_await steps;
    auto closing = AppLifecycle::onClose();
    co_await std::move(closing);
}

QCoro::Task<void> ContactDetailsProfile::onClose() {
    m_retired = true;
    // Kept in m_drain so that repeated closes wait for the same run and the base class closes
    // once.
    if (!m_drain) m_drain = SharedResult<void>::fromTask(drain());
    const SharedResult<void> drained = *m_drain;
    co_await drained;
}

}  // namespace ulvox
