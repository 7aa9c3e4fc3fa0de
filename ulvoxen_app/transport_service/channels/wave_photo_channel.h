// WavePhotoChannel: binds the mesh pairing session of a pending wave to the
// profile photo network. On the side that waved it announces whether a
// photo is offered and serves it over its source link; on the receiving
// side it runs consultations, each one read of the waver's photo under a
// read permit the session grants while the wave stays visible.
//
// The channel is open from construction until `finish` (the user decided:
// admission closed, work drained, photo no longer served) or retirement (a
// failed owner check, a failed finish, the start of `close`), and ends with
// `close`. A retired or finished channel is never current again, so it
// neither receives nor serves. `announce`, `finish`, `close` and a
// consultation's `close` run once and hand later callers the same result.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QMetaObject>
#include <QPointer>

#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/wave_wire.h"
#include "ulvoxen_app/social/profile_photo_network.h"

namespace ulvox {

class SecureSession;
class WavePhotoChannel;
class WavePhotoReadPermit;

// One read of the waver's photo.
class WavePhotoConsultation {
public:
    WavePhotoConsultation(std::weak_ptr<WavePhotoChannel> channel, std::shared_ptr<WavePhotoReadPermit> permit,
                          ProfilePhotoLink link, std::shared_ptr<ProfilePhotoDownload> download);

    // The permit and the download are current.
    bool current();
    // The thumbnail, none when the waver has no photo; the download's errors.
    QCoro::Task<std::optional<ProfileThumbnail>> request(std::function<bool()> check);
    SharedResult<void> close();

    const ProfilePhotoLink& link() const { return m_link; }
    const std::shared_ptr<WavePhotoReadPermit>& permit() const { return m_permit; }

private:
    std::weak_ptr<WavePhotoChannel> m_channel;
    std::shared_ptr<WavePhotoReadPermit> m_permit;
    ProfilePhotoLink m_link;
    std::shared_ptr<ProfilePhotoDownload> m_download;
    std::optional<SharedResult<void>> m_closing;
};

class WavePhotoChannel : public std::enable_shared_from_this<WavePhotoChannel> {
public:
    // Subscribes to the session's wave-photo messages and its closing.
    static std::shared_ptr<WavePhotoChannel> create(std::function<void()> onChanged,
                                                    std::function<bool()> requestCurrent,
                                                    std::shared_ptr<ProfilePhotoNetwork> photos, std::string peerId,
                                                    SecureSession& session, std::optional<ProfilePhotoSource> source);
    ~WavePhotoChannel();
    WavePhotoChannel(const WavePhotoChannel&) = delete;
    WavePhotoChannel& operator=(const WavePhotoChannel&) = delete;

    bool current();
    // Completes at once on the side that did not wave; ProfilePhotoCancelled
    // when not current or the admission is closed.
    SharedResult<void> announce();
    // ProfilePhotoCancelled when not current or the admission is closed;
    // the session's WavePhotoUnavailable and the network's ProfilePhotoBusy
    // pass on.
    std::shared_ptr<WavePhotoConsultation> open(std::function<bool()> readCheck);
    SharedResult<void> finish();
    SharedResult<void> close();

    // The photo to serve on `link`: the channel's source when the link is
    // the source link of a channel over this very network whose source
    // holds; none otherwise. The social profile runtime installs it as the
    // network's wave-source lookup.
    static std::optional<ProfilePhotoSource> sourceFor(const ProfilePhotoLink& link,
                                                       const ProfilePhotoNetwork& network);

    const std::string& peerId() const { return m_peerId; }
    const ProfilePhotoLink& sourceLink() const { return m_sourceLink; }
    const std::shared_ptr<ProfilePhotoAdmission>& admission() const { return m_admission; }
    const std::shared_ptr<ProfilePhotoNetwork>& photos() const { return m_photos; }
    // Out of line: QPointer's read needs the session's whole type.
    SecureSession* session() const;
    bool retired() const { return m_retired; }
    bool finished() const { return m_finished; }

private:
    friend class WavePhotoConsultation;
    struct SourceScope;

    WavePhotoChannel(std::function<void()> onChanged, std::function<bool()> requestCurrent,
                     std::shared_ptr<ProfilePhotoNetwork> photos, std::string peerId, SecureSession& session,
                     std::optional<ProfilePhotoSource> source);

    bool sourceCurrent();
    void changed();
    void receive(const ReceivedWavePhoto& photo);
    void retire();
    void forget(const WavePhotoConsultation* consultation);
    QCoro::Task<void> runFinish(std::set<std::shared_ptr<WavePhotoConsultation>> snapshot);
    QCoro::Task<void> runClose(std::set<std::shared_ptr<WavePhotoConsultation>> snapshot);

    QPointer<SecureSession> m_session;
    std::string m_peerId;
    std::shared_ptr<ProfilePhotoNetwork> m_photos;
    std::function<bool()> m_requestCurrent;
    std::function<void()> m_onChanged;
    std::shared_ptr<ProfilePhotoAdmission> m_admission = std::make_shared<ProfilePhotoAdmission>();
    ProfilePhotoLink m_sourceLink;
    QMetaObject::Connection m_packets;
    QMetaObject::Connection m_states;
    std::optional<ProfilePhotoSource> m_source;
    std::shared_ptr<WavePhotoConsultation> m_consultation;
    std::set<std::shared_ptr<WavePhotoConsultation>> m_consultations;
    std::optional<SharedResult<void>> m_announcing;
    std::optional<SharedResult<void>> m_finishing;
    std::optional<SharedResult<void>> m_closing;
    bool m_retired = false;
    bool m_finished = false;
};

}  // namespace ulvox
