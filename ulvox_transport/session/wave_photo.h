// Wave photos on a pending wave: the error every wave-photo operation fails
// with, the read permit under which one reader at a time asks for the
// peer's photo, and the registry of wave work a session waits for before it
// retires a wave or finishes closing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>

#include "ulvox_async/cancellation.h"
#include "ulvox_async/shared_result.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_transport/transport_errors.h"

namespace ulvox {

class SecureSession;
class SessionWavePhotos;

// The right to read the peer's wave photo, given by beginWavePhotoRead. It is
// current only while it is the session's permit, the peer's wave is visible
// to the local user, the peer said it has a photo and the caller's predicate
// holds; once it is not, it is closed for good.
class WavePhotoReadPermit {
public:
    bool current();
    void close();
    bool isClosed() const { return m_closed; }
    // Set by the first query sent under the permit.
    const std::optional<std::string>& photoId() const { return m_photoId; }

private:
    friend class SessionWavePhotos;
    // `photos` belongs to `session`, which the permit may outlive.
    WavePhotoReadPermit(SecureSession* session, const SessionWavePhotos* photos, std::function<bool()> current);

    QPointer<SecureSession> m_session;
    const SessionWavePhotos* m_photos;
    std::function<bool()> m_current;
    bool m_closed = false;
    std::optional<std::string> m_photoId;
};

// Work in flight that retiring a wave and closing its session wait for. A
// registration stays until it is destroyed, whatever the work ended with.
class PendingWaveWork {
public:
    class Registration {
    public:
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&&) = delete;
        Registration(const Registration&) = delete;
        ~Registration();

    private:
        friend class PendingWaveWork;
        struct State;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : m_state(std::move(state)), m_id(id) {}
        std::weak_ptr<State> m_state;
        std::uint64_t m_id = 0;
    };

    PendingWaveWork();

    // `owner` is the read permit a reader's send belongs to, if any.
    Registration add(std::shared_ptr<WavePhotoReadPermit> owner = {});
    bool empty() const;
    bool ownedBy(const WavePhotoReadPermit* permit) const;
    // Completes once nothing is registered, waiting again for work that was
    // added meanwhile.
    QCoro::Task<void> drained(CancellationToken token) const;

private:
    std::shared_ptr<Registration::State> m_state;
};

}  // namespace ulvox
