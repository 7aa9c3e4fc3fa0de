/*
 * Starts, stops and moderates the live video sessions of one audience and turns the surface's
 * state into properties for QML. Each start hands the surface an admission function that ties the
 * session to the page being in front. Surface signals enter through surfaceChanged() and port
 * changes through the watch callback; both end in announce(), which emits at once or, during a
 * property read, on the next turn. Leaving, moderation and the nearby search run as coroutines in
 * m_tasks and test the m_lifetime token after an await before they touch members.
 */
#include "ulvoxen_app/screens/live_video/live_video_page_controller.h"

#include <algorithm>
#include <utility>

#include <QCoreApplication>
#include <QCoroTask>
#include <QLoggingCategory>

#include "ulvox_async/async_log.h"
#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/live_video/live_video_surface.h"
#include "ulvoxen_app/media/live/local_monitor_video_output.h"

namespace ulvox {
namespace {
Q_LOGGING_CATEGORY(lcLiveVideoPage, "ulvox.live_video.page")

// A stop the page does not wait on: the surface shows its failure and
// offers the stop again.
QCoro::Task<void> settled(SharedResult<void> stopping) {
    try {
        co_await stopping;
    } catch (...) {
    }
}
}  // namespace

// An unknown size counts as square. A quarter turn swaps the sides, so 1920x1080 turned by 90
// gives 0.5625, and the clamp limits extreme shapes: 3000x1000 gives 2.0 instead of 3.0.
double liveVideoAspectRatio(int width, int height, int rotation) {
    if (width <= 0 || height <= 0) return 1.0;
    const int turned = ((rotation % 360) + 360) % 360;
    const bool sideways = turned == 90 || turned == 270;
    const double ratio = sideways ? static_cast<double>(height) / width : static_cast<double>(width) / height;
    return std::clamp(ratio, 0.5, 2.0);
}

LiveVideoPageController::LiveVideoPageController(LiveVideoPageInputs inputs, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_texts(std::move(texts)) {
    // The other methods use the surface and the port without a null test and rely on this check.
    if (!m_inputs.surface || !m_inputs.port) throw StateError("Live video page incomplete");
    // Without a life cycle, or before it has a state, the page counts as resumed; otherwise
    // inFront() would refuse every session until a first state change.
    m_resumed = !m_inputs.lifecycle || !m_inputs.lifecycle->state() || m_inputs.lifecycle->isResumed();
    if (m_inputs.lifecycle) {
        m_lifecycleChanges = connect(m_inputs.lifecycle, &AppLifecycleBinding::stateChanged, this,
                                     [this](AppLifecycleState state) {
                                         m_resumed = state == AppLifecycleState::resumed;
                                         contextChanged();
                                     });
    }
    m_surfaceChanges = connect(m_inputs.surface.get(), &AppLifecycle::changed, this, [this] { surfaceChanged(); });
    // What the audience's transport values say is read again on every
    // change; the check that may end a session runs after this turn.
    std::weak_ptr<char> alive = m_lifetime;
    m_watching = m_inputs.port->watch([this, alive] {
        // The token is declared after m_watching and so is destroyed before it: a callback that
        // comes while the watch is being released already finds it expired and leaves the page
        // alone.
        if (alive.expired()) return;
        announce();
        QMetaObject::invokeMethod(this, [this] { visibilityCheck(); }, Qt::QueuedConnection);
    });
}

LiveVideoPageController::~LiveVideoPageController() {
    // QObject cuts its connections only in its own destructor, after the members of this class are
    // gone. Cutting them here keeps a signal emitted in between from running a lambda on destroyed
    // members.
    disconnect(m_surfaceChanges);
    disconnect(m_lifecycleChanges);
    disconnect(m_outputChanges);
}

void LiveVideoPageController::checkAudience() const {
    if (m_inputs.contact && m_inputs.group) throw StateError(kLiveVideoTwoAudiences);
}

// Asked afresh on each call, with only the resumed state remembered from the last life cycle
// signal. A callback that was not supplied counts as agreeing, and once the page is leaving or
// disposed no callback is asked at all.
bool LiveVideoPageController::inFront() const {
    if (m_disposed || m_leaving) return false;
    if (m_inputs.routeCurrent && !m_inputs.routeCurrent()) return false;
    if (m_inputs.contentVisible && !m_inputs.contentVisible()) return false;
    return m_resumed && appHasForegroundFocus(m_inputs.focus, m_resumed);
}

void LiveVideoPageController::contextChanged() {
    if (m_disposed) return;
    m_current = !m_inputs.routeCurrent || m_inputs.routeCurrent();
    Q_EMIT changed();
    // Never inside a build: the check may end a session and notify.
    QMetaObject::invokeMethod(this, [this] { visibilityCheck(); }, Qt::QueuedConnection);
}

void LiveVideoPageController::visibilityCheck() {
    // The check comes through the event queue, so dispose() or the closing of the surface may have
    // happened since it was posted.
    if (m_disposed || m_inputs.surface->isClosed()) return;
    m_inputs.surface->synchronize();
    // On the public page each context or audience change starts a new nearby search, which
    // outdates the ones still under way.
    if (isPublic()) reloadNearby();
}

std::function<bool()> LiveVideoPageController::admission() {
    auto guard = m_inputs.captureVisibleContent ? m_inputs.captureVisibleContent() : std::function<bool()>();
    const std::weak_ptr<char> alive = m_lifetime;
    // Weak, so that an admission kept by the surface does not keep the surface itself alive.
    const std::weak_ptr<LiveVideoSurface> surface = m_inputs.surface;
    const auto contact = m_inputs.contact;
    const auto group = m_inputs.group;
    // Shared by all copies of the returned function: a false answer given through one copy binds
    // the others too, which a bool captured by value would not do.
    auto held = std::make_shared<bool>(true);
    return [this, alive, surface, contact, group, guard = std::move(guard), held] {
        if (!*held) return false;
        const auto shown = surface.lock();
        // The order matters: with the page gone the chain stops at the token, before m_inputs is
        // read through a dangling pointer. Contact and group are compared with their values at the
        // start, so the admission serves only the audience it was made for.
        const bool holds = !alive.expired() && shown && shown == m_inputs.surface && !shown->isClosed() &&
                           contact == m_inputs.contact && group == m_inputs.group && (!guard || guard()) &&
                           inFront();
        // The first false answer is final.
        if (!holds) {
            *held = false;
            // The log line reads members again, so it needs the lifetime test once more.
            if (!alive.expired()) {
                qCDebug(lcLiveVideoPage) << "the live video page no longer admits its session: in front" << inFront()
                                         << "visible content" << (!guard || guard()) << "route current"
                                         << (!m_inputs.routeCurrent || m_inputs.routeCurrent()) << "resumed"
                                         << m_resumed;
            }
        }
        return holds;
    };
}

QCoro::Task<void> LiveVideoPageController::dispose() {
    if (m_disposed) co_return;
    // Both flags are set before the first await, so outstanding admissions answer false from now
    // on and a second dispose() returns at once.
    m_leaving = true;
    m_disposed = true;
    m_watching.reset();
    disconnect(m_lifecycleChanges);
    // The local copy keeps the surface alive while the stop is awaited. No member is read after
    // that await, so the page itself may be gone by then.
    const auto surface = m_inputs.surface;
    if (surface->isClosed()) co_return;
    try {
        auto stopping = surface->stop();
        co_await stopping;
    } catch (...) {
        qCWarning(lcLiveVideoPage) << "the live video did not stop:"
                                   << describeException(std::current_exception()).c_str();
    }
}

// --- leaving ------------------------------------------------------------

void LiveVideoPageController::leave() {
    if (m_leaving) return;
    // Set before the stop is asked for: it turns inFront() false, disables new starts and makes a
    // second leave() do nothing while the first is running.
    m_leaving = true;
    Q_EMIT changed();
    m_tasks.start([this] { return runLeave(); }, "live video leave");
}

QCoro::Task<void> LiveVideoPageController::runLeave() {
    const std::weak_ptr<char> alive = m_lifetime;
    const auto surface = m_inputs.surface;
    try {
        auto stopping = surface->stop();
        co_await stopping;
    } catch (...) {
        // The token comes first because m_disposed may only be read while the page exists.
        if (alive.expired() || m_disposed) co_return;
        qCWarning(lcLiveVideoPage) << "the live video did not stop:"
                                   << describeException(std::current_exception()).c_str();
        // The user may try again.
        m_leaving = false;
        // inFront() can hold again from here, but an admission that answered false while leaving
        // stays false, so video then needs a new start.
        Q_EMIT changed();
        co_return;
    }
    if (alive.expired() || m_disposed) co_return;
    // Set before the signals, so that a slot handling leaveNow() already gets true from left().
    m_left = true;
    Q_EMIT changed();
    Q_EMIT leaveNow();
}

// --- the controls -------------------------------------------------------

void LiveVideoPageController::broadcast() {
    if (!broadcastEnabled()) return;
    // The selected video and the undo belong to earlier sessions and must not be offered during
    // the new broadcast.
    m_selected.reset();
    m_undo.reset();
    // broadcastEnabled() has ruled out a page with both audiences, so at most one of contact and
    // group is set here; neither means the public.
    m_inputs.surface->broadcast(m_inputs.contact, admission(), m_inputs.group);
    Q_EMIT changed();
}

void LiveVideoPageController::watch(int index) {
    if (!watchEnabled()) return;
    // The cards are built anew, so an index taken from a longer list shown before can be out of
    // range and is then ignored.
    const auto shown = cards();
    if (index < 0 || static_cast<std::size_t>(index) >= shown.size()) return;
    const Card& card = shown[static_cast<std::size_t>(index)];
    if (card.privateOffer && m_inputs.contact) {
        m_inputs.surface->watchPrivate(*m_inputs.contact, *card.privateOffer, admission());
    } else if (card.groupOffer) {
        m_inputs.surface->watchGroup(*card.groupOffer, admission());
    } else if (card.publicVideo) {
        // Remembered because invitations() is empty while a session runs: report() and
        // blockPublisher() can then reach this video only through a negative index.
        m_selected = card.publicVideo;
        m_inputs.surface->watchPublic(*card.publicVideo, admission());
    }
    Q_EMIT changed();
}

void LiveVideoPageController::stop() {
    if (!stopEnabled()) return;
    // The capture calls stop() right here, before the task starts; the task only waits for the
    // result.
    m_tasks.start([stopping = m_inputs.surface->stop()] { return settled(stopping); }, "live video stop");
    Q_EMIT changed();
}

void LiveVideoPageController::exclude(int index) {
    const auto watchers = m_inputs.surface->watchers();
    if (index < 0 || static_cast<std::size_t>(index) >= watchers.size()) return;
    auto undo = m_inputs.surface->exclude(watchers[static_cast<std::size_t>(index)].peer, false);
    // Only one removal can be undone. A newer undo replaces the earlier one, while an exclusion
    // that returns none leaves it in place.
    if (undo) m_undo = std::move(*undo);
    Q_EMIT changed();
}

void LiveVideoPageController::blockViewer(int index) {
    if (!isPublic()) return;
    const auto watchers = m_inputs.surface->watchers();
    if (index < 0 || static_cast<std::size_t>(index) >= watchers.size()) return;
    // The returned undo is dropped, so blocking offers no way back on the page, unlike exclude().
    m_inputs.surface->exclude(watchers[static_cast<std::size_t>(index)].peer, true);
    Q_EMIT changed();
}

void LiveVideoPageController::undoRemoval() {
    if (!m_undo) return;
    // Taken out before it runs: if the undo changes the surface, surfaceChanged() may reset
    // m_undo, which would otherwise destroy the function during its own call. It also cannot run
    // twice.
    const auto undo = std::move(*m_undo);
    m_undo.reset();
    undo();
    Q_EMIT changed();
}

// Empty for a bad index, for a card of a contact or group, and for a negative index when nothing
// was selected; the callers then do nothing.
std::optional<transport::NearbyLiveVideo> LiveVideoPageController::publicAt(int index) const {
    if (index < 0) return m_selected;
    const auto shown = cards();
    if (static_cast<std::size_t>(index) >= shown.size()) return std::nullopt;
    return shown[static_cast<std::size_t>(index)].publicVideo;
}

void LiveVideoPageController::report(int index) {
    if (const auto video = publicAt(index)) {
        // The task holds its own copy of the video, since a reload may replace the nearby list
        // while the stop is awaited.
        m_tasks.start([this, video = *video] { return moderate(video, false); }, "live video report");
    }
}

void LiveVideoPageController::blockPublisher(int index) {
    if (const auto video = publicAt(index)) {
        m_tasks.start([this, video = *video] { return moderate(video, true); }, "live video block");
    }
}

QCoro::Task<void> LiveVideoPageController::moderate(transport::NearbyLiveVideo video, bool block) {
    const std::weak_ptr<char> alive = m_lifetime;
    try {
        // Whatever is watched ends first.
        auto stopping = m_inputs.surface->stop();
        co_await stopping;
        // The stop may take a while. If the user has left or covered the page by then, nothing is
        // reported or blocked.
        if (alive.expired() || !inFront()) co_return;
        if (block) {
            auto blocking = m_inputs.port->blockAreaAuthor(video.publisherAlias);
            co_await blocking;
            // The block is done at this point, so only the page's existence matters, no longer
            // whether it is in front.
            if (alive.expired()) co_return;
            m_selected.reset();
            reloadNearby();
        } else {
            auto reporting = m_inputs.port->report(video);
            co_await reporting;
        }
    } catch (...) {
        // A failed stop lands here as well: the report or block is then not sent, and the user
        // gets the same message.
        if (alive.expired()) co_return;
        qCWarning(lcLiveVideoPage) << "moderating a live video failed:"
                                   << describeException(std::current_exception()).c_str();
        if (m_inputs.message) m_inputs.message(m_texts.error_generic());
    }
}

// --- the nearby list ----------------------------------------------------

void LiveVideoPageController::reloadNearby() {
    // Searches may overlap. With numbers 4 and 5 under way m_reloads is 5, so the result of 4 is
    // dropped whichever finishes first.
    const std::uint64_t generation = ++m_reloads;
    m_tasks.start([this, generation] { return reloadNow(generation); }, "live video nearby");
}

QCoro::Task<void> LiveVideoPageController::reloadNow(std::uint64_t generation) {
    const std::weak_ptr<char> alive = m_lifetime;
    std::vector<transport::NearbyLiveVideo> found;
    // A page that is not in front skips the search but still goes on with an empty result, which
    // clears the list. A failed search ends the same way.
    if (inFront()) {
        try {
            auto finding = m_inputs.port->nearbyLiveVideos([this, alive] { return !alive.expired() && !m_disposed; });
            found = co_await finding;
        } catch (...) {
            qCWarning(lcLiveVideoPage) << "the nearby live videos were not listed:"
                                       << describeException(std::current_exception()).c_str();
        }
    }
    // A late answer of an older reload is dropped.
    if (alive.expired() || m_disposed || generation != m_reloads) co_return;
    // Asked again because the page may have been covered during the search.
    m_nearby = inFront() ? std::move(found) : std::vector<transport::NearbyLiveVideo>();
    Q_EMIT changed();
}

// --- the video ----------------------------------------------------------

void LiveVideoPageController::surfaceChanged() {
    // A change made while a property read the surface is taken up on the
    // next turn, once.
    if (m_reading > 0) {
        if (m_surfacePosted) return;
        m_surfacePosted = true;
        QMetaObject::invokeMethod(this, [this] {
            m_surfacePosted = false;
            surfaceChanged();
        }, Qt::QueuedConnection);
        return;
    }
    {
        // Asking the surface for its state can itself cause changes; the hold sends those to the
        // next turn instead of back into this function. The block ends before announce(), which
        // can then emit directly.
        const Reading reading(*this);
        // The undo belongs to the broadcast the viewer was removed from and goes when that ends.
        if (!m_inputs.surface->broadcasting()) m_undo.reset();
        followOutput();
    }
    announce();
}

void LiveVideoPageController::announce(bool frame) {
    if (m_reading == 0) {
        if (frame) Q_EMIT frameChanged();
        Q_EMIT changed();
        return;
    }
    // Inside a read: on the next turn, once.
    m_framePosted = m_framePosted || frame;
    // Calls made during one read merge: a plain change followed by a frame change posts a single
    // call, which emits both signals.
    if (m_changePosted) return;
    m_changePosted = true;
    QMetaObject::invokeMethod(this, [this] {
        // The flags are cleared before announcing, so a change made by a slot can be posted again.
        // If this call itself lands inside a read, announce() simply posts once more.
        const bool frameToo = std::exchange(m_framePosted, false);
        m_changePosted = false;
        announce(frameToo);
    }, Qt::QueuedConnection);
}

void LiveVideoPageController::followOutput() {
    LocalMonitorVideoOutput* output = m_inputs.surface->output();
    if (output == m_followed.data() && (output != nullptr || m_followed.isNull())) return;
    disconnect(m_outputChanges);
    m_followed = output;
    // The last picture of the old output must not stand in for the new one, so it is cleared here
    // and frameChanged() follows only if there was a picture to clear.
    const bool hadFrame = !m_frame.isNull();
    m_frame = QImage();
    if (output != nullptr) {
        m_outputChanges = connect(&output->renderer(), &LocalVideoRenderer::changed, this, [this, output] {
            // Keeps a late change of a replaced output from putting its picture into m_frame.
            if (m_followed.data() != output) return;
            m_frame = m_inputs.port->frameOf(output->renderer());
            announce(true);
        });
    }
    if (hadFrame) announce(true);
}

bool LiveVideoPageController::showsVideo() const {
    const Reading reading(*this);
    LocalMonitorVideoOutput* output = m_inputs.surface->output();
    return output != nullptr && output->hasImage();
}

int LiveVideoPageController::videoRotation() const {
    const Reading reading(*this);
    LocalMonitorVideoOutput* output = m_inputs.surface->output();
    return output != nullptr ? output->renderer().rotation() : 0;
}

double LiveVideoPageController::videoAspect() const {
    const Reading reading(*this);
    LocalMonitorVideoOutput* output = m_inputs.surface->output();
    if (output == nullptr) return 1.0;
    const LocalVideoRenderer& renderer = output->renderer();
    return liveVideoAspectRatio(renderer.videoWidth(), renderer.videoHeight(), renderer.rotation());
}

// --- what the page shows ------------------------------------------------

QVariantMap LiveVideoPageController::texts() const {
    return {{QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("broadcast"), m_texts.liveVideoBroadcast()},
            {QStringLiteral("watch"), m_texts.liveVideoWatch()},
            {QStringLiteral("stop"), m_texts.talkieLiveStop()},
            {QStringLiteral("exclude"), m_texts.liveVideoExclude()},
            {QStringLiteral("block"), m_texts.block_user()},
            {QStringLiteral("report"), m_texts.communityReport()},
            {QStringLiteral("cancel"), m_texts.cancel()},
            {QStringLiteral("onAir"), m_texts.liveVideoOnAir()},
            {QStringLiteral("video"), m_texts.liveVideoTitle()}};
}

QString LiveVideoPageController::status() const {
    // The hold is a counter because readers nest: showsVideo() below takes and releases its own
    // while this one still lasts. The tests run by priority: failure hides stopping, and stopping
    // hides connecting, which is shown only to a viewer still without a picture.
    const Reading reading(*this);
    LiveVideoSurface& surface = *m_inputs.surface;
    if (surface.hasFailed()) return m_texts.liveVideoFailed();
    if (surface.stopping()) return m_texts.babyMonitorStopping();
    if ((surface.active() || surface.starting()) && !surface.broadcasting() && !showsVideo()) {
        return m_texts.liveVideoConnecting();
    }
    return {};
}

bool LiveVideoPageController::onAir() const {
    const Reading reading(*this);
    return m_inputs.surface->broadcasting();
}

QString LiveVideoPageController::audience() const {
    const Reading reading(*this);
    return onAir() ? m_texts.liveVideoAudience(static_cast<qint64>(m_inputs.surface->viewerCount())) : QString();
}

bool LiveVideoPageController::moderatesSelected() const {
    const Reading reading(*this);
    LiveVideoSurface& surface = *m_inputs.surface;
    // m_selected stays set after a stop, so the surface must also be running a session that is not
    // a broadcast.
    return isPublic() && m_selected && surface.active() && !surface.broadcasting();
}

QVariantList LiveVideoPageController::viewers() const {
    const Reading reading(*this);
    QVariantList listed;
    if (!onAir()) return listed;
    // One entry per watcher in the same order, because exclude() and blockViewer() use the row as
    // an index into watchers(). Leaving one out here would make them act on the wrong viewer.
    for (const auto& watcher : m_inputs.surface->watchers()) {
        listed.push_back(QVariantMap{
            {QStringLiteral("name"), watcher.name && !watcher.name->empty() ? QString::fromStdString(*watcher.name)
                                                                            : m_texts.liveVideoViewer()},
            {QStringLiteral("blockable"), isPublic()}});
    }
    return listed;
}

bool LiveVideoPageController::idle() const {
    const Reading reading(*this);
    LiveVideoSurface& surface = *m_inputs.surface;
    return !surface.active() && !surface.starting() && !surface.stopping();
}

std::vector<LiveVideoPageController::Card> LiveVideoPageController::cards() const {
    const Reading reading(*this);
    std::vector<Card> shown;
    if (m_inputs.contact && m_inputs.group) return shown;
    if (m_inputs.contact) {
        auto offer = m_inputs.port->privateOffer(*m_inputs.contact);
        if (offer && m_inputs.surface->mayWatchPrivate(*offer)) {
            Card card;
            card.name = m_inputs.name;
            card.privateOffer = std::move(offer);
            shown.push_back(std::move(card));
        }
    } else if (m_inputs.group) {
        for (auto& offer : m_inputs.port->groupOffers(*m_inputs.group)) {
            Card card;
            card.name = QString::fromStdString(offer.host.name);
            card.groupOffer = std::move(offer);
            shown.push_back(std::move(card));
        }
    } else if (m_inputs.port->publicLiveVideoAllowed()) {
        for (const auto& video : m_nearby) {
            // The nearby list is a snapshot, so each video is asked again whether it is current;
            // one without that callback is kept. Filtering here keeps the indices of
            // invitations(), watch() and publicAt() alike.
            if (video.current && !video.current()) continue;
            Card card;
            card.name = QString::fromStdString(video.name);
            card.publicVideo = video;
            shown.push_back(std::move(card));
        }
    }
    return shown;
}

QVariantList LiveVideoPageController::invitations() const {
    QVariantList listed;
    if (!idle()) return listed;
    // Every card gets one row, in order, since QML passes the row back as a card index.
    for (const Card& card : cards()) {
        listed.push_back(QVariantMap{{QStringLiteral("name"), card.name},
                                     {QStringLiteral("moderated"), card.publicVideo.has_value()}});
    }
    return listed;
}

QString LiveVideoPageController::hint() const {
    if (!idle()) return {};
    if (isPublic() && m_inputs.port->canPublishPublicLiveVideo()) return m_texts.liveVideoPublicHint();
    return m_texts.babyMonitorBrowserHint();
}

bool LiveVideoPageController::audiencePossible() const {
    try {
        // This runs while a property is read, so the error for two audiences becomes a plain no
        // that disables the broadcast button.
        checkAudience();
    } catch (const StateError&) {
        return false;
    }
    if (m_inputs.contact) return m_inputs.port->liveVideoContact(*m_inputs.contact);
    if (m_inputs.group) return m_inputs.port->canOpenGroupLiveVideo(*m_inputs.group);
    return m_inputs.port->canPublishPublicLiveVideo();
}

bool LiveVideoPageController::watchEnabled() const { return m_inputs.surface->canStart() && !m_leaving; }

bool LiveVideoPageController::broadcastEnabled() const { return watchEnabled() && audiencePossible(); }

bool LiveVideoPageController::stopShown() const {
    const Reading reading(*this);
    LiveVideoSurface& surface = *m_inputs.surface;
    // canRetryStop() keeps the button on the page after a failed stop; stopEnabled() blocks it
    // only while a stop is under way.
    return surface.viewing() || surface.broadcasting() || surface.starting() || surface.canRetryStop();
}

bool LiveVideoPageController::stopEnabled() const { return !m_inputs.surface->stopping(); }

}  // namespace ulvox
