/*
 * Runs the asynchronous work behind one person's profile page: the profile query, the photo
 * download and the hello, each as a coroutine in one task owner. They share a generation number:
 * retire() raises it, and a coroutine compares the number it was started with before it stores a
 * result or a message. Signals from the page feed current() and canView(), which gate the starts
 * and are asked again after each wait. A refresh must have stored a link and a profile before a
 * photo can be shown. The state must be owned by a shared_ptr, since the starts call
 * shared_from_this().
 */
#include "ulvoxen_app/screens/social/social_peer_profile.h"

#include <exception>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QMetaObject>

#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/social/social_profile_action.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

namespace {

// An empty function counts as no, and so does a check that throws, so a failing check hides the
// details instead of raising into the caller.
bool answers(const std::function<bool()>& check) {
    try {
        return check && check();
    } catch (...) {
        return false;
    }
}

}  // namespace

SocialPeerProfileQuery::~SocialPeerProfileQuery() = default;
SocialPeerProfilePort::~SocialPeerProfilePort() = default;

// The texts are copied into members here, so the localizations object need not outlive the
// constructor.
SocialPeerProfileState::SocialPeerProfileState(std::shared_ptr<SocialPeerProfilePort> port,
                                               const AppLocalizations& texts, std::shared_ptr<TimerFactory> timers,
                                               std::function<void()> changed)
    : m_port(std::move(port)),
      m_genericError(texts.error_generic()),
      m_publicPhotoUnavailable(texts.socialPublicPhotoUnavailable()),
      m_attachmentUnavailable(texts.attachmentUnavailable()),
      m_timers(std::move(timers)),
      m_changed(std::move(changed)) {}

// The header only forward-declares Timer, and a unique_ptr to it can be destroyed only where the
// type is complete, hence the definition here.
SocialPeerProfileState::~SocialPeerProfileState() = default;

// Once dispose() has set m_disposed the callback stays silent, so coroutines that end while the
// tasks are being closed do not reach the page.
void SocialPeerProfileState::notify() {
    if (m_changed && !m_disposed) m_changed();
}

// m_routeCurrent starts false, so nothing can be fetched until the page has reported its route as
// current.
bool SocialPeerProfileState::current() {
    return m_mounted && !m_disposed && m_routeCurrent && m_port->runtimeCurrent() && m_resumed && m_port->foreground();
}

bool SocialPeerProfileState::canView() { return current() && m_port->canView(); }

bool SocialPeerProfileState::linkCurrent() const { return m_link && answers(m_link->current); }

// This question has a side effect: a refusal drops the thumbnail and is remembered. With no link,
// or one of another surface, the answer is yes and the port is not asked.
bool SocialPeerProfileState::photoPermitted() {
    if (!m_link || m_link->surface != ProfileSurface::encryptedPublicProfile) return true;
    const bool permitted = !m_photoRefused && m_port->publicPhotoPermitted(m_publicScope);
    if (!permitted) {
        // Once refused, a public photo stays refused until the next retirement.
        m_photoRefused = true;
        m_thumbnail.reset();
    }
    return permitted;
}

bool SocialPeerProfileState::waveAvailable() { return canView() && m_port->waveOwner(); }

bool SocialPeerProfileState::detailsShown() { return canView() && linkCurrent(); }

// No deadline means no expiry. The comparison is strict: at the very instant of the deadline the
// profile no longer counts as available.
bool SocialPeerProfileState::availabilityValid() {
    return !m_availabilityDeadline || *m_availabilityDeadline > m_port->now();
}

bool SocialPeerProfileState::holdsWork() const {
    return m_request || m_link || m_profile || m_thumbnail || m_download || m_waveAction;
}

void SocialPeerProfileState::setMounted(bool mounted) {
    m_mounted = mounted;
    if (!mounted) retire();
    notify();
}

// Only the step from current to not current retires, so a repeated false does not raise the
// generation again. Becoming current again fetches nothing.
void SocialPeerProfileState::setRouteCurrent(bool current) {
    const bool was = m_routeCurrent;
    m_routeCurrent = current;
    if (was && !current) retire();
    notify();
}

void SocialPeerProfileState::setResumed(bool resumed) {
    m_resumed = resumed;
    if (!resumed) retire();
    notify();
}

void SocialPeerProfileState::dependenciesChanged() {
    // The link is tested apart from canView() because it can lapse while the page is still
    // viewable. holdsWork() keeps an idle page from raising its generation on each change.
    if ((!canView() || (m_link && !linkCurrent())) && holdsWork()) retire(true);
    notify();
}

void SocialPeerProfileState::publicPhotoChanged() {
    // Only the photo is dropped here; the link, the profile and the generation stay, so the rest
    // of the details remain shown.
    if (m_link && m_link->surface == ProfileSurface::encryptedPublicProfile && !photoPermitted()) {
        if (m_download) {
            m_download->close();
            m_download.reset();
        }
        m_thumbnail.reset();
        m_photoLoading = false;
    }
    notify();
}

void SocialPeerProfileState::start() {
    if (current()) refresh();
}

// Ends everything of the present generation. m_message is left alone, so an error already shown
// survives until the next start clears it.
void SocialPeerProfileState::retire(bool deferIo) {
    ++m_generation;
    if (m_waveAction) m_waveAction->retire();
    m_waveAction.reset();
    m_sending = false;
    // The members are emptied before cancel() and close() run, so code reached from those calls
    // finds the state already retired.
    auto request = std::exchange(m_request, nullptr);
    auto download = std::exchange(m_download, nullptr);
    if (m_availabilityTimer) m_availabilityTimer->stop();
    m_availabilityTimer.reset();
    m_profile.reset();
    m_thumbnail.reset();
    m_publicScope.reset();
    m_link.reset();
    m_photoRefused = false;
    m_photoLoading = false;
    m_loading = false;
    // The captured copies keep the query and the download alive until a queued call has run, even
    // if this state is gone by then.
    const auto closeOriginalIo = [request, download] {
        if (request) request->cancel();
        if (download) download->close();
    };
    if (!deferIo || (!request && !download)) {
        closeOriginalIo();
    } else {
        // A retirement found while the page is being built must not run
        // input and output there: after the current turn.
        QMetaObject::invokeMethod(QCoreApplication::instance(), closeOriginalIo, Qt::QueuedConnection);
    }
}

void SocialPeerProfileState::refresh() {
    // The loading test must come before retire(), which clears m_loading; a second call during a
    // query is ignored rather than restarting it.
    if (!canView() || m_loading || !m_port->supportsSocialProfile()) return;
    retire();
    // Read after retire() on purpose: from generation 4, retire() makes 5, and the new coroutine
    // carries 5. Reading it earlier would make the coroutine count itself as stale.
    const std::uint64_t generation = m_generation;
    m_loading = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this(), generation] { return refreshSteps(self, generation); },
                  "peer profile refresh");
}

QCoro::Task<void> SocialPeerProfileState::refreshSteps(std::shared_ptr<SocialPeerProfileState> self,
                                                       std::uint64_t generation) {
    // The checks handed to the port hold the state weakly. The state keeps the query in m_request,
    // so a strong pointer inside the query's check could form a cycle.
    const std::weak_ptr<SocialPeerProfileState> weak = self;
    const auto wanted = [weak, generation] {
        auto state = weak.lock();
        return state && state->canView() && state->m_generation == generation && state->m_port->supportsSocialProfile();
    };
    try {
        // One pass; a lapse leaves it for the final step.
        do {
            std::optional<SocialProfileLink> link;
            if (self->m_port->hasConversationConsent()) {
                link = co_await self->m_port->preparePrivateLink(wanted);
            } else {
                link = self->m_port->publicLink();
            }
            // Tested before the missing link is, so a page that lapsed during the wait ends
            // quietly instead of reporting an error.
            if (!self->canView() || self->m_generation != generation) break;
            if (!link) throw StateError(kProfileLinkUnavailable);
            std::shared_ptr<const void> scope;
            // Taken before the query is sent. If the scope changes while the answer is on its way,
            // photoPermitted() later compares against the old one and refuses the photo.
            if (link->surface == ProfileSurface::encryptedPublicProfile) scope = self->m_port->publicPhotoScope();
            const auto stillWanted = [weak, generation] {
                auto state = weak.lock();
                return state && state->canView() && state->m_generation == generation;
            };
            auto request = self->m_port->request(*link, stillWanted);
            // The member lets retire() cancel the query; the local pointer keeps it alive across
            // the wait after retire() has emptied the member.
            self->m_request = request;
            const std::optional<ReceivedSocialProfile> profile = co_await request->result();
            if (!self->canView() || self->m_generation != generation || !answers(link->current)) break;
            self->m_link = std::move(link);
            self->m_publicScope = std::move(scope);
            self->m_profile = profile;
            if (profile && profile->remaining) {
                const auto remaining = *profile->remaining;
                self->m_availabilityDeadline = self->m_port->now() + remaining;
                // Rounded up so that the timer does not fire ahead of the deadline. With 1500.2 ms
                // left it waits 1501 ms; at 1500 ms availabilityValid() could still say yes, and
                // no later timer would correct the page.
                self->m_availabilityTimer =
                    self->m_timers->createSingleShot(std::chrono::ceil<std::chrono::milliseconds>(remaining));
                // Expiry only notifies; the profile stays stored and the page has to ask
                // availabilityValid() again.
                QObject::connect(self->m_availabilityTimer.get(), &Timer::fired, [weak, generation] {
                    auto state = weak.lock();
                    if (state && state->m_generation == generation) state->notify();
                });
                self->m_availabilityTimer->start();
            } else {
                self->m_availabilityDeadline.reset();
            }
        } while (false);
    } catch (const std::exception&) {
        if (self->current() && self->m_generation == generation) self->m_message = self->m_genericError;
    }
    // A retired coroutine must not clear these: retire() already did, and a newer refresh may have
    // set them for itself.
    if (self->m_mounted && self->m_generation == generation) {
        self->m_loading = false;
        self->m_request.reset();
    }
    self->notify();
}

void SocialPeerProfileState::showPhoto(std::uint64_t generation) {
    // The caller passes the generation it displayed, so a request made from an outdated view does
    // nothing. photoPermitted() comes last because asking it can change state.
    if (generation != m_generation || !canView() || m_photoLoading || !m_profile || !m_profile->photo ||
        !linkCurrent() || !photoPermitted())
        return;
    const bool publicProfile = m_link->surface == ProfileSurface::encryptedPublicProfile;
    const std::optional<ProfilePhotoLink> photoLink = m_port->photoLink(publicProfile);
    if (!photoLink) {
        m_message = publicProfile ? m_publicPhotoUnavailable : m_attachmentUnavailable;
        notify();
        return;
    }
    m_photoLoading = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this(), generation,
                   photoLink = *photoLink] { return photoSteps(self, generation, photoLink); },
                  "peer profile photo");
}

QCoro::Task<void> SocialPeerProfileState::photoSteps(std::shared_ptr<SocialPeerProfileState> self,
                                                     std::uint64_t generation, ProfilePhotoLink photoLink) {
    const std::weak_ptr<SocialPeerProfileState> weak = self;
    std::shared_ptr<ProfilePhotoDownload> download;
    try {
        download = self->m_port->openPhoto(photoLink, [weak, generation] {
            auto state = weak.lock();
            return state && state->canView() && state->m_generation == generation && state->linkCurrent() &&
                   state->photoPermitted();
        });
        self->m_download = download;
        const std::optional<ProfileThumbnail> thumbnail = co_await download->request([weak, generation] {
            auto state = weak.lock();
            return state && state->canView() && state->m_generation == generation;
        });
        // The thumbnail is kept only if both the photo link and the viewer's permission still hold
        // after the download.
        if (self->canView() && self->m_generation == generation && photoLink.admitted() && self->photoPermitted())
            self->m_thumbnail = thumbnail;
    } catch (const std::exception&) {
        if (self->m_mounted && self->canView() && self->m_generation == generation)
            self->m_message = self->m_attachmentUnavailable;
    }
    if (download) download->close();
    // Compared first, because the member may by now hold another download or none.
    if (self->m_download == download) self->m_download.reset();
    if (self->m_mounted && self->m_generation == generation) self->m_photoLoading = false;
    self->notify();
}

void SocialPeerProfileState::sendWave() {
    if (!canView() || !m_port->waveOwner() || m_sending || !m_port->canSendWave()) return;
    const std::uint64_t generation = m_generation;
    const std::weak_ptr<SocialPeerProfileState> weak = shared_from_this();
    // The hello needs the wave owner for its whole duration, so the check asks for it again and
    // not just canView().
    auto action = std::make_shared<SocialProfileAction>([weak, generation] {
        auto state = weak.lock();
        return state && state->canView() && state->m_generation == generation && state->m_port->waveOwner();
    });
    m_waveAction = action;
    m_sending = true;
    m_message.clear();
    notify();
    m_tasks.start([self = shared_from_this(), generation, action] { return waveSteps(self, generation, action); },
                  "peer profile hello");
}

QCoro::Task<void> SocialPeerProfileState::waveSteps(std::shared_ptr<SocialPeerProfileState> self,
                                                    std::uint64_t generation,
                                                    std::shared_ptr<SocialProfileAction> action) {
    try {
        const bool sent = co_await self->m_port->sendWave(action);
        if (!sent && self->canView() && self->m_generation == generation) self->m_message = self->m_genericError;
    } catch (const std::exception&) {
        // A hello the transport already holds as pending counts as sent.
        if (self->canView() && self->m_generation == generation && !self->m_port->wavePending())
            self->m_message = self->m_genericError;
    }
    // The action is retired on success and failure alike, so its check is not used beyond this one
    // hello.
    action->retire();
    if (self->m_waveAction == action) self->m_waveAction.reset();
    if (self->m_mounted && self->m_generation == generation) self->m_sending = false;
    self->notify();
}

void SocialPeerProfileState::showMessage(QString message) {
    m_message = std::move(message);
    notify();
}

// Both flags are set before the wait, so coroutines that finish during it find current() false.
// This coroutine uses the object after suspending, so the caller must keep the state alive until
// it completes.
QCoro::Task<void> SocialPeerProfileState::dispose() {
    retire();
    m_disposed = true;
    m_mounted = false;
    co_await m_tasks.close();
}

}  // namespace ulvox
