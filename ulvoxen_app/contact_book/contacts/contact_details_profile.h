// ContactDetailsProfile: the user's own contact details (what a contact
// card shares), kept as one record of the encrypted history under
// "contact_details_v1:" + the local device id, record "local".
//
// The profile belongs to the device id it was created for: once that id
// changes, the owner check fails or the database closes, it retires for
// good and every load and save fails with FeatureAdmissionCancelled. Loads
// and saves run one at a time in call order. Saving needs the latest
// revision token: an edit made on an outdated copy cannot overwrite a newer
// one, and every save hands out a new token.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/operation_chain.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/social/contact_card.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"
#include "ulvoxen_app/model/message_admission.h"

namespace ulvox {

class FeatureStore;

// A generation number, unique in the process, so a token of another profile
// or of an earlier revision never matches.
struct ContactDetailsRevision {
    std::uint64_t generation = 0;
    bool operator==(const ContactDetailsRevision&) const = default;
};

struct LoadedContactDetails {
    ContactDetails details;
    ContactDetailsRevision revision;
};

class ContactDetailsProfile : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr const char* kNameSpacePrefix = "contact_details_v1:";
    static constexpr const char* kRecordId = "local";

    // `ownerCheck` answers true while the local device id is still `ownerId`
    // and the profile it came from is open.
    ContactDetailsProfile(std::string ownerId, std::function<bool()> ownerCheck, std::shared_ptr<FeatureStore> store);
    ~ContactDetailsProfile() override;

    const std::string& nameSpace() const { return m_nameSpace; }

    // False once retired, and from then on for good.
    bool current();
    // Empty details when nothing is stored. FeatureAdmissionCancelled when
    // retired; FormatError "Invalid local contact details" for a stored
    // record of another shape, which stays untouched.
    SharedResult<LoadedContactDetails> load();
    // The new revision. FeatureAdmissionCancelled when retired, the token
    // is outdated or `allowed` refuses, before or after the write.
    SharedResult<ContactDetailsRevision> save(ContactDetails details, AdmissionCheck allowed,
                                              ContactDetailsRevision revision);
    bool ownsRevision(ContactDetailsRevision revision);
    // Retires the profile and completes once the step in flight has ended.
    QCoro::Task<void> onClose() override;

private:
    template <typename Action>
    auto runStep(Action action);
    QCoro::Task<LoadedContactDetails> loadStep();
    QCoro::Task<ContactDetailsRevision> saveStep(ContactDetails details, AdmissionCheck allowed,
                                                 ContactDetailsRevision revision);
    QCoro::Task<void> drain();

    std::shared_ptr<FeatureStore> m_store;
    std::string m_nameSpace;
    std::function<bool()> m_ownerCheck;
    bool m_retired = false;
    ContactDetailsRevision m_revision;
    OperationChain m_steps;
    std::optional<SharedResult<void>> m_drain;
};

}  // namespace ulvox
