// The profile photo network as the sociable waves use it: the links photo
// controls travel over, the admission a wave link can close, the photo a
// side serves, and the network that answers queries from a link's source
// and runs downloads that assemble a peer's photo block by block.
//
// FIXME: the social profile runtime builds the real network (serving,
// query limits, offers, pulls); until it exists this is the port the wave
// photo channel and the sociable endpoint hold, and tests give it a fake.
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

// The scope object of a link, of its maker's own type; links of one audience
// share it, and it is compared by identity.
class ProfilePhotoScope {
public:
    virtual ~ProfilePhotoScope() = default;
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

// One read of a peer's photo.
class ProfilePhotoDownload {
public:
    virtual ~ProfilePhotoDownload() = default;
    // The thumbnail, or none when the peer has no photo. ProfilePhotoBusy
    // while a request runs, ProfilePhotoCancelled when not current.
    virtual QCoro::Task<std::optional<ProfileThumbnail>> request(std::function<bool()> stillWanted) = 0;
    virtual bool current() = 0;
    virtual void close() = 0;
};

class ProfilePhotoNetwork {
public:
    using SourceLookup = std::function<std::optional<ProfilePhotoSource>(const ProfilePhotoLink&)>;

    virtual ~ProfilePhotoNetwork() = default;

    // ProfilePhotoCancelled when the network is closed, the link is not
    // admitted or `wanted` answers false; ProfilePhotoBusy with two running.
    virtual std::shared_ptr<ProfilePhotoDownload> open(ProfilePhotoLink link, std::function<bool()> wanted) = 0;
    // A control the peer sent on the link: queries and requests are served
    // from the link's source, the rest feed the download on the link.
    virtual void receive(const ProfilePhotoLink& link, const ReceivedProfilePhotoControl& control) = 0;
    // StateError "Photo scope is still active" while the link is current;
    // else ends its work and completes when its sends are done.
    virtual QCoro::Task<void> drainRetired(ProfilePhotoLink link) = 0;
    // StateError "Photo admission is still open" unless the link's admission
    // is closed; else completes once its sends are done, then ends its work.
    virtual QCoro::Task<void> drainQuiescing(ProfilePhotoLink link) = 0;

    // The lookup the social profile runtime installs for wave links.
    SourceLookup waveSource;
};

}  // namespace ulvox
