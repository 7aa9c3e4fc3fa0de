// The links profile photo controls travel over: a record of hooks for one
// peer and one purpose (a consented contact, a wave exchange, a stranger's
// public profile), the admission a wave link can close, and the photo a side
// serves on a link.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvox_protocol/profile_photo_wire.h"
#include "ulvoxen_app/model/local_social_profile_record.h"

namespace ulvox {

enum class ProfilePhotoPurpose { consentedContact, waveRequest, publicProfile };

// Open when made; a closed admission refuses every new exchange on the links
// that share it.
class ProfilePhotoAdmission {
public:
    bool open() const { return m_open; }
    void close() { m_open = false; }

private:
    bool m_open = true;
};

// A photo one side offers, valid while its own check holds.
struct ProfilePhotoSource {
    ProfileThumbnail thumbnail;
    std::function<bool()> current;
};

// The scope object of a link, of its maker's own type. Two links belong to
// the same exchange when their scopes are the same: by default the same
// object; a maker whose links are rebuilt for every received control
// compares the state the scope records instead.
class ProfilePhotoScope {
public:
    virtual ~ProfilePhotoScope() = default;
    virtual bool sameAs(const ProfilePhotoScope& other) const { return this == &other; }
};

// One way to a peer for photo controls.
struct ProfilePhotoLink {
    using Send = std::function<QCoro::Task<void>(ProfilePhotoControl control, std::function<bool()> stillWanted)>;

    std::string deviceId;
    std::shared_ptr<const ProfilePhotoScope> scope;
    ProfilePhotoPurpose purpose = ProfilePhotoPurpose::consentedContact;
    std::shared_ptr<ProfilePhotoAdmission> admission;
    std::function<bool()> current;
    Send send;

    // The link's check answers true (an error counts as false) and its
    // admission, when it has one, is open.
    bool admitted() const;
    // The same device, scope, purpose and admission.
    bool same(const ProfilePhotoLink& other) const;
};

}  // namespace ulvox
