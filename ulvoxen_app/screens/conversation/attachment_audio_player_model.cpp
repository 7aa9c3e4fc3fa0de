/*
 * Drives the player of one audio attachment: it opens a playback through the sessions, hands its
 * URL to the player and derives the slider, time and button values from the player's state. An
 * ordinary file loads as soon as it is attached, while a talkie recording loads on a tap and stays
 * usable only while its content remains exposed. The work runs as coroutines, so the object can
 * change or vanish at an await; they check m_alive for its lifetime and m_loadGeneration for
 * whether a load is still the wanted one. m_open holds the current playback, and whoever takes it
 * out must close it.
 */
#include "ulvoxen_app/screens/conversation/attachment_audio_player_model.h"

#include <algorithm>
#include <exception>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/media/playback/attachment_playback.h"
#include "ulvoxen_app/media/playback/attachment_playback_sessions.h"
#include "ulvoxen_app/screens/conversation/playback_rules.h"

namespace ulvox {
namespace {

// Used for an ordinary file whose inputs carry no media type.
constexpr const char* kDefaultAudioType = "audio/mp4";

}  // namespace

AttachmentAudioPlayerModel::AttachmentAudioPlayerModel(QObject* parent)
    : QObject(parent), m_alive(std::make_shared<const int>(0)) {}

AttachmentAudioPlayerModel::~AttachmentAudioPlayerModel() {
    // The token goes first: from here mayPlay is false, and coroutines that resume later see that
    // the object is gone. The connections are cut before dispose, so signals sent while disposing
    // do not come back into this object.
    m_alive.reset();
    for (const auto& connection : m_connections) disconnect(connection);
    ++m_loadGeneration;
    auto open = std::move(m_open);
    if (m_player) m_player->dispose();
    // The close outlives the player: it is owned by the playback itself.
    if (open) {
        // The playback is a parameter, not a capture, because parameters live in the coroutine's
        // frame while captures would die with the lambda at the end of this destructor. It also
        // runs outside m_tasks, which is itself a member. A failure can only be logged, as no view
        // is left to show it.
        auto closing = [](std::shared_ptr<AttachmentPlayback> playback) -> QCoro::Task<void> {
            try {
                co_await playback->close();
            } catch (const std::exception& error) {
                qDebug("A playback did not close with its player: %s", error.what());
            }
        };
        closing(std::move(open));
    }
}

// Each service is optional. Without sessions or a player, load ends in the failure path instead of
// opening anything.
void AttachmentAudioPlayerModel::attach(AppServices& services, Inputs inputs) {
    m_texts = graphTexts(services);
    m_inputs = std::move(inputs);
    if (services.contains<AttachmentPlaybackSessions>()) m_sessions = services.read<AttachmentPlaybackSessions>();
    if (services.contains<AppUi>()) m_ui = services.read<AppUi>();
    if (services.contains<AudioPlayerFactory>()) m_player = services.read<AudioPlayerFactory>()->createAudioPlayer();
    if (m_ui) {
        const auto state = m_ui->lifecycle().state();
        // A lifecycle that has not reported a state yet counts as foreground, so a first load is
        // not held back by it.
        m_foreground = !state || *state == AppLifecycleState::resumed;
        m_connections.push_back(connect(&m_ui->lifecycle(), &AppLifecycleBinding::stateChanged, this,
                                        [this] { lifecycleChanged(); }));
    }
    if (m_player) {
        for (auto signal : {&AudioPlayer::stateChanged, &AudioPlayer::durationChanged, &AudioPlayer::positionChanged}) {
            m_connections.push_back(connect(m_player.get(), signal, this, &AttachmentAudioPlayerModel::changed));
        }
        m_connections.push_back(connect(m_player.get(), &AudioPlayer::playbackFailed, this,
                                        [this](const QString& description) { playbackFailed(description); }));
    }
    // A talkie recording waits for toggle, so it must not look busy now. It follows the visibility
    // of the content instead, since losing that has to pause it.
    if (talkie()) {
        m_loading = false;
        if (m_ui) {
            m_connections.push_back(
                connect(m_ui.get(), &AppUi::visibilityRevisionChanged, this, [this] { exposureChanged(); }));
        }
    } else {
        startLoad();
    }
    Q_EMIT changed();
}

void AttachmentAudioPlayerModel::setInputs(Inputs inputs) {
    // These three fields decide whether the input is another one; when they match, the old inputs
    // stay in place and playback goes on undisturbed.
    if (inputs.filePath == m_inputs.filePath && inputs.source == m_inputs.source &&
        inputs.talkieDigest == m_inputs.talkieDigest) {
        return;
    }
    m_inputs = std::move(inputs);
    if (!talkie()) {
        startLoad();
        return;
    }
    // A load still in flight is no longer current after this and closes what it opened instead of
    // keeping it.
    ++m_loadGeneration;
    m_loading = false;
    m_failed = false;
    // The old playback leaves m_open at once, before the slow stop and close, so a toggle arriving
    // in between finds nothing open and cannot resume the previous recording.
    auto open = std::move(m_open);
    m_open.reset();
    Q_EMIT changed();
    const std::weak_ptr<const int> alive = m_alive;
    m_tasks.start(
        [this, alive, open]() -> QCoro::Task<void> {
            try {
                if (m_player) co_await m_player->stop();
                if (open) co_await open->close();
            } catch (const std::exception& error) {
                if (!alive.expired()) fail(error.what());
            }
        },
        "audio player input change");
}

void AttachmentAudioPlayerModel::setRouteCurrent(bool current) {
    if (m_routeCurrent == current) return;
    m_routeCurrent = current;
    if (!current) pause();
    // Does nothing when the route was just covered, because mayPlay is false then; it matters when
    // the route comes back.
    reloadDropped();
}

void AttachmentAudioPlayerModel::lifecycleChanged() {
    m_foreground = m_ui && m_ui->lifecycle().state() == AppLifecycleState::resumed;
    if (!m_foreground) pause();
    reloadDropped();
}

void AttachmentAudioPlayerModel::playbackFailed(const QString& description) {
    // A talkie recording gets no silent reload: its failure is shown even in the background.
    if (talkie() || mayPlay()) {
        fail(description.toStdString());
        return;
    }
    // The playback serves its bytes only while the player may play: a
    // player that reads on after the window left the foreground is
    // refused, which says nothing of the file. The playback is dropped and
    // loaded again once the player may play.
    ++m_loadGeneration;
    m_loading = false;
    auto open = std::move(m_open);
    m_open.reset();
    Q_EMIT changed();
    const std::weak_ptr<const int> alive = m_alive;
    m_tasks.start(
        [this, alive, open]() -> QCoro::Task<void> {
            try {
                if (m_player) co_await m_player->stop();
                if (open) co_await open->close();
            } catch (const std::exception& error) {
                if (!alive.expired()) qDebug("An audio attachment did not stop: %s", error.what());
            }
            // The player may have become playable while the old playback was closing. If not, the
            // next lifecycle or route change tries again.
            if (!alive.expired()) reloadDropped();
        },
        "audio player background drop");
}

// Loads only when nothing is open or loading. A file that failed is left out, so it waits for
// retry instead of failing again at each change of focus.
void AttachmentAudioPlayerModel::reloadDropped() {
    // An ordinary file loads as soon as it is shown: one shown while the
    // window was in the background (a note arriving in an unfocused
    // window) had its load dropped, and loads once it may play.
    if (talkie() || !mayPlay() || m_open || m_loadRunning || m_failed || !m_sessions || !m_player) return;
    startLoad();
}

bool AttachmentAudioPlayerModel::mayPlay() const { return m_alive && m_routeCurrent && m_foreground; }

bool AttachmentAudioPlayerModel::opusForeground() const {
    // The window's own focus follows the lifecycle here: resumed is focused.
    return mayPlay();
}

void AttachmentAudioPlayerModel::startLoad() {
    const std::weak_ptr<const int> alive = m_alive;
    m_tasks.start(
        [this, alive]() -> QCoro::Task<void> {
            auto loading = load();
            co_await loading;
        },
        "audio player load");
}

// The latest load wins. If one load has generation 4 and new inputs start another with 5, the
// first finds 5 instead of 4 after its await, closes its playback and leaves m_loading to the
// second.
QCoro::Task<void> AttachmentAudioPlayerModel::load() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = ++m_loadGeneration;
    m_loading = true;
    // m_loading is what the view shows and may be cleared early by fail or setInputs;
    // m_loadRunning tells that a load coroutine is still under way, and it keeps toggle and
    // reloadDropped from starting another.
    m_loadRunning = true;
    m_failed = false;
    m_drag.reset();
    Q_EMIT changed();
    std::function<bool()> exposure;
    if (talkie() && m_ui) {
        // Ties the recording to this moment's exposure. It ends when the captured content is no
        // longer visible or when pause raises m_exposureGeneration, and it does not come back:
        // only a new load makes a new one.
        const std::uint64_t exposed = m_exposureGeneration;
        auto visible = m_ui->captureVisibleContent();
        exposure = [this, alive, exposed, visible] {
            return !alive.expired() && m_exposureGeneration == exposed && visible();
        };
    }
    m_exposure = exposure;
    auto current = [this, alive, generation, exposure] {
        // The token must be tested first, because the other conditions read members that are gone
        // once it has expired.
        if (alive.expired() || !mayPlay() || m_loadGeneration != generation) return false;
        return !exposure || (opusForeground() && exposure());
    };
    try {
        if (!m_sessions || !m_player) throw StateError("Attachment playback retired");
        std::shared_ptr<AttachmentPlayback> opened;
        if (talkie()) {
            auto opening = m_sessions->openTalkieArchive(m_inputs.source, current, *m_inputs.talkieDigest);
            opened = co_await opening;
        } else {
            auto opening = m_sessions->open(m_inputs.source, m_inputs.mediaType.value_or(kDefaultAudioType), current);
            opened = co_await opening;
        }
        // The attachment stopped being wanted while it was opening. The new playback is closed
        // without touching m_open or the player.
        if (!current()) {
            co_await opened->close();
        } else {
            // The previous playback stays open until the player has accepted or refused the new
            // URL, so its source is not closed while the player may still read from it.
            auto previous = std::move(m_open);
            m_open = opened;
            std::exception_ptr refused;
            try {
                co_await m_player->setUrl(opened->url());
            } catch (...) {
                // C++ does not allow co_await inside a catch handler, so the exception is kept,
                // the playbacks are closed below, and it is then rethrown.
                refused = std::current_exception();
            }
            if (refused) {
                // m_open may have been taken or replaced during the await; only this load's own
                // playback is cleared.
                if (!alive.expired() && m_open == opened) m_open.reset();
                co_await opened->close();
                if (previous) co_await previous->close();
                std::rethrow_exception(refused);
            }
            if (alive.expired()) {
                co_await opened->close();
                if (previous) co_await previous->close();
                co_return;
            }
            // A talkie recording that lost its exposure while the player took the URL is stopped
            // and closed at once. An ordinary file stays loaded in the same case and merely does
            // not play.
            if (talkie() && !current()) {
                if (m_open == opened) m_open.reset();
                co_await m_player->stop();
                co_await opened->close();
            }
            if (previous) co_await previous->close();
            if (!alive.expired() && m_loadGeneration == generation) {
                m_loading = false;
                Q_EMIT changed();
            }
        }
    } catch (const std::exception& error) {
        // A load that stopped being current (the window left the
        // foreground, a route covered it) is dropped without a message;
        // only one that failed while still wanted shows the failed view.
        if (!alive.expired() && m_loadGeneration == generation && current()) fail(error.what());
    }
    if (alive.expired()) co_return;
    m_loadRunning = false;
    // Reached with m_loading still set when the load was dropped without a failure. The busy mark
    // goes away and m_failed stays false, so reloadDropped may load the file later.
    if (m_loadGeneration == generation && m_loading) {
        m_loading = false;
        Q_EMIT changed();
    }
}

void AttachmentAudioPlayerModel::toggle() {
    m_tasks.start([this]() { return toggleSteps(); }, "audio player toggle");
}

// load clears m_failed itself, so the failed view goes away as soon as the new attempt begins.
void AttachmentAudioPlayerModel::retry() { startLoad(); }

QCoro::Task<void> AttachmentAudioPlayerModel::toggleSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    if (!mayPlay() || !m_player) co_return;
    try {
        if (talkie()) {
            if (!opusForeground()) co_return;
            // The exposure the recording was opened under is over. It is stopped and closed, and
            // the code below opens it anew under a fresh one.
            if (m_exposure && !m_exposure()) {
                auto open = std::move(m_open);
                m_open.reset();
                std::exception_ptr stopping;
                try {
                    co_await m_player->stop();
                } catch (...) {
                    stopping = std::current_exception();
                }
                if (open) co_await open->close();
                if (stopping) std::rethrow_exception(stopping);
                if (alive.expired() || !opusForeground()) co_return;
            }
            if (!m_open) {
                // A tap during a running load is ignored; it does not play the recording once that
                // load ends.
                if (m_loadRunning) co_return;
                co_await load();
                // load reports its failure through m_failed instead of throwing, and focus or
                // visibility may have been lost while it ran, so everything is checked again
                // before playing.
                if (alive.expired() || !opusForeground() || !m_exposure || !m_exposure() || m_failed || !m_open) {
                    co_return;
                }
            }
        }
        // The end is tested before playing, so a tap on a finished track rewinds to 0 and plays
        // again even if the player still reports itself as playing.
        if (m_player->state().processing == PlayerProcessing::completed) {
            co_await m_player->seek(std::chrono::milliseconds(0));
            // The seek takes time, and the window may have lost the foreground by now; playback
            // must not start in the background.
            if (alive.expired() || !mayPlay()) co_return;
            if (talkie() && (!opusForeground() || !m_exposure || !m_exposure())) co_return;
            co_await m_player->play();
        } else if (m_player->state().playing) {
            co_await m_player->pause();
        } else {
            co_await m_player->play();
        }
    } catch (const std::exception& error) {
        if (!alive.expired()) fail(error.what());
    }
}

void AttachmentAudioPlayerModel::pause() {
    // Ends the exposure of a talkie recording. If it was opened at exposure generation 2, this
    // makes it 3, so the next toggle closes it and loads it again. The pause in toggleSteps goes
    // straight to the player and keeps the exposure, so a tap can resume from there.
    if (talkie()) ++m_exposureGeneration;
    if (!m_player) return;
    const std::weak_ptr<const int> alive = m_alive;
    m_tasks.start(
        [this, alive]() -> QCoro::Task<void> {
            try {
                co_await m_player->pause();
            } catch (const std::exception& error) {
                if (!alive.expired()) fail(error.what());
            }
        },
        "audio player pause");
}

void AttachmentAudioPlayerModel::exposureChanged() {
    if (m_exposure && !m_exposure()) pause();
}

void AttachmentAudioPlayerModel::fail(const std::string& reason) {
    // The token is empty only while the object is being destroyed, when there is no view left to
    // update.
    if (!m_alive) return;
    qDebug("An audio attachment did not play: %s", reason.c_str());
    m_loading = false;
    m_failed = true;
    m_drag.reset();
    Q_EMIT changed();
}

void AttachmentAudioPlayerModel::drag(double milliseconds) {
    // Only the shown position follows the drag; the player itself moves on release.
    m_drag = milliseconds;
    Q_EMIT changed();
}

void AttachmentAudioPlayerModel::release(double milliseconds) {
    // Rounds to the nearest millisecond for positions from zero up: 1234.6 becomes 1235 and 1234.4
    // becomes 1234.
    const auto target = static_cast<std::int64_t>(milliseconds + 0.5);
    m_tasks.start([this, target]() { return seekTo(target); }, "audio player seek");
}

QCoro::Task<void> AttachmentAudioPlayerModel::seekTo(std::int64_t milliseconds) {
    const std::weak_ptr<const int> alive = m_alive;
    try {
        if (!m_player) co_return;
        co_await m_player->seek(std::chrono::milliseconds(milliseconds));
        if (alive.expired()) co_return;
        // The drag value is kept until the seek is done, so the slider does not jump back to the
        // old position in between. If the seek fails, fail clears it.
        m_drag.reset();
        Q_EMIT changed();
    } catch (const std::exception& error) {
        if (!alive.expired()) fail(error.what());
    }
}

bool AttachmentAudioPlayerModel::busy() const {
    // Covers the time before the player has a URL, when its own state does not yet show any
    // loading.
    if (m_loading) return true;
    if (!m_player) return false;
    const auto processing = m_player->state().processing;
    return processing == PlayerProcessing::loading || processing == PlayerProcessing::buffering;
}

bool AttachmentAudioPlayerModel::completed() const {
    return m_player && m_player->state().processing == PlayerProcessing::completed;
}

bool AttachmentAudioPlayerModel::playing() const { return m_player && m_player->state().playing; }

namespace {

// A missing player or an unknown duration counts as 0. The drag is passed as a value and a flag
// because 0 is also a valid place to drag to.
AudioPlayerDisplay displayOf(const AudioPlayer* player, std::optional<double> drag, bool busy, bool completed) {
    const std::int64_t duration = player && player->duration() ? player->duration()->count() : 0;
    const std::int64_t position = player ? player->position().count() : 0;
    return audioPlayerDisplay(duration, position, drag.value_or(0), drag.has_value(), busy, completed);
}

}  // namespace

double AttachmentAudioPlayerModel::sliderMaximum() const {
    return static_cast<double>(displayOf(m_player.get(), m_drag, busy(), completed()).maximumMs);
}

double AttachmentAudioPlayerModel::sliderValue() const {
    return static_cast<double>(displayOf(m_player.get(), m_drag, busy(), completed()).valueMs);
}

bool AttachmentAudioPlayerModel::sliderEnabled() const {
    return displayOf(m_player.get(), m_drag, busy(), completed()).sliderEnabled;
}

QString AttachmentAudioPlayerModel::timeText() const {
    const auto display = displayOf(m_player.get(), m_drag, busy(), completed());
    // Falls back to English until attach has supplied the texts.
    const std::string locale = m_texts ? m_texts->localeName().toStdString() : std::string("en");
    return audioPlayerTime(display.elapsedSeconds, locale) + QStringLiteral(" / ") +
           audioPlayerTime(display.totalSeconds, locale);
}

QString AttachmentAudioPlayerModel::spokenValue() const {
    const auto display = displayOf(m_player.get(), m_drag, busy(), completed());
    const std::string locale = m_texts ? m_texts->localeName().toStdString() : std::string("en");
    // Speaks the slider's own value, where timeText shows elapsedSeconds.
    return audioPlayerTime(display.valueMs / 1000, locale) + QStringLiteral(" / ") +
           audioPlayerTime(display.totalSeconds, locale);
}

QString AttachmentAudioPlayerModel::buttonIcon() const {
    // Same order as in toggleSteps, completed before playing, so the icon matches what a tap will
    // do; buttonTooltip keeps to it too.
    if (completed()) return QStringLiteral("replay");
    return playing() ? QStringLiteral("pause") : QStringLiteral("play_arrow");
}

QString AttachmentAudioPlayerModel::buttonTooltip() const {
    if (!m_texts) return {};
    if (completed()) return m_texts->replayMediaAction();
    return playing() ? m_texts->pauseMediaAction() : m_texts->playMediaAction();
}

}  // namespace ulvox
