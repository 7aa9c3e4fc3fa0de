/*
 * Runs a clip from memory through a temporary file and a platform player, and tidies up however
 * the playback ends. The start call claims the output and launches one task, which runs the steps
 * and then the final steps. The steps sleep on shared results that player signals, the time limit
 * and a stop settle, and they look at the scope again after waking. Stopping the decoder is one
 * shared operation that the time limit, the final steps and a stop all join. The order is fixed:
 * the player stops, its load settles, and then the file is removed.
 */
#include "ulvoxen_app/media/audio/scoped_aac_audio_output.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QFile>
#include <QLoggingCategory>
#include <QUrl>

#include "ulvox_async/async_log.h"
#include "ulvox_async/rendezvous.h"
#include "ulvox_async/timer_factory.h"
#include "ulvox_protocol/bitchat/bitchat_media.h"
#include "ulvox_protocol/crypto.h"
#include "ulvox_protocol/encoding.h"
#include "ulvox_protocol/errors.h"
#include "ulvox_protocol/media/aac_container_inspection.h"
#include "ulvoxen_app/files/attachments/private_file.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/media/ports/media_player_ports.h"

namespace ulvox {
namespace {

Q_LOGGING_CATEGORY(lcAacOutput, "ulvox.audio.output")

// Settles as soon as the first of the results settles, with its outcome.
QCoro::Task<void> firstOf(std::vector<SharedResult<void>> sources) {
    auto meeting = std::make_shared<detail::Rendezvous<void>>();
    for (const auto& source : sources) source.attach(meeting);
    co_await detail::Rendezvous<void>::awaitable(meeting);
}

// The folder of the playback files, with its parents; the folder itself is
// owner-only, since it holds the plain bytes of encrypted attachments.
void preparePrivateDirectory(const std::string& directory) {
    const std::filesystem::path leaf(directory);
    std::error_code error;
    if (leaf.has_parent_path()) std::filesystem::create_directories(leaf.parent_path(), error);
    if (error) throw FileSystemError("Cannot create audio folder", leaf.parent_path().string(), error.value());
    // An existing entry is accepted here because the checks below decide whether it can be used.
    // Only this last folder gets the narrow mode; the parents are made with the default one.
    if (::mkdir(leaf.c_str(), 0700) != 0 && errno != EEXIST) {
        throw FileSystemError("Cannot create audio folder", directory, errno);
    }
    struct stat status {};
    // lstat does not follow links, so a symbolic link in place of the folder is refused even if it
    // points to a directory.
    if (::lstat(leaf.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        throw FileSystemError("Cannot create audio folder", directory, errno);
    }
    // The mask includes the set-id and sticky bits: a folder with 0755 or 02700 is brought back to
    // 0700, and one already at 0700 is left alone.
    if ((status.st_mode & 07777) != 0700 && ::chmod(leaf.c_str(), 0700) != 0) {
        throw FileSystemError("Cannot create audio folder", directory, errno);
    }
}

// The file is created owner-only before any byte is in it; the bytes are
// written on a pool thread, so the event loop never waits on the disk.
QCoro::Task<void> writePlaybackFile(std::string path, std::shared_ptr<const Bytes> bytes) {
    co_await createPrivateFile(path);
    co_await runInBackground("playback file", [path, bytes] {
        QFile file(QString::fromStdString(path));
        // Opening must not create the file: if it has vanished since it was made owner-only, a new
        // one would get default permissions.
        if (!file.open(QIODevice::WriteOnly | QIODevice::ExistingOnly)) {
            throw FileSystemError("Cannot write playback file", path);
        }
        const auto size = static_cast<qint64>(bytes->size());
        // A short write counts as a failure, and the flush brings out errors of buffered bytes
        // before the player opens the file.
        if (file.write(reinterpret_cast<const char*>(bytes->data()), size) != size || !file.flush()) {
            throw FileSystemError("Cannot write playback file", path);
        }
        file.close();
    });
}

}  // namespace

// The caller's say on whether a playback is still wanted. It is a latch: after one false answer or
// one exception the callback is not asked again. Without a callback the answer is yes.
struct ScopedAacAudioOutput::Purpose {
    std::function<bool()> callback;
    bool retired = false;

    bool current() {
        if (retired) return false;
        bool answer = false;
        try {
            answer = callback ? callback() : true;
        } catch (...) {
            qCWarning(lcAacOutput) << "playback purpose failed:" << describeException(std::current_exception()).c_str();
        }
        // The second test covers a callback that came back into this method and retired the
        // purpose while its own outer call was still running.
        if (!answer || retired) {
            retired = true;
            return false;
        }
        return true;
    }
};

// State of one playback, shared by its steps, the player notices and the time limit. The results
// start unsettled, and whichever settles first wakes the waiting steps.
struct ScopedAacAudioOutput::Playback {
    Bytes bytes;
    std::chrono::microseconds maximum{0};
    std::uint64_t generation = 0;
    Purpose purpose;
    bool disposeAfter = false;
    std::function<void()> onPlaying;
    // Settled by the decoder stop once the player has stopped or failed to, not at the moment a
    // stop is asked for. The time limit settles it too, since it uses the same decoder stop.
    SharedResult<void> stopRequest;
    // True only from just before play until the time limit or the final steps; start notices
    // outside that span are ignored.
    bool playing = false;
    bool fired = false;
    bool sawPlaying = false;
    SharedResult<void> failure;
    SharedResult<void> timeout;
    SharedResult<void> played;
    std::unique_ptr<Timer> timer;
    std::shared_ptr<AudioPlayer> player;
    std::vector<QMetaObject::Connection> events;
    // Empty until a load has begun, which tells the final steps whether there is one to wait for.
    std::optional<SharedResult<void>> load;
    // The error that ended the steps, held back so that the final steps can run before it is
    // passed on.
    std::exception_ptr ended;
};

ScopedAacAudioOutput::ScopedAacAudioOutput(std::shared_ptr<AudioPlayerFactory> players, TimerFactory& timers,
                                           AudioDirectory directory)
    : m_players(std::move(players)), m_timers(timers), m_directory(std::move(directory)) {}

ScopedAacAudioOutput::~ScopedAacAudioOutput() {}

// Rounds up by adding the rate minus one before dividing. For two minutes and 3136 samples at
// 44100 Hz that is 5295136 samples, or 120071111.1 microseconds, which becomes 120071112. The rate
// must be above zero.
std::chrono::microseconds ScopedAacAudioOutput::bitchatMaximum(std::int64_t sampleRate) {
    const auto samples = bitchat::BitchatVoiceClip::maximumRawSamples(sampleRate);
    return std::chrono::microseconds((samples * 1'000'000 + sampleRate - 1) / sampleRate);
}

// A recorded player failure blocks the output only while that player is still held. Once the
// player has been dropped, the next playback can make a new one.
bool ScopedAacAudioOutput::available() const { return !m_closed && !m_cleanupFailed && !(m_playerFailure && m_player); }

SharedResult<void> ScopedAacAudioOutput::playTalkie(const LocalAacClip& clip) {
    const auto view = clip.bytes();
    return start(Bytes(view.begin(), view.end()), kTalkieMaximum, {}, false, {});
}

SharedResult<void> ScopedAacAudioOutput::playBitchat(const bitchat::BitchatVoiceClip& clip,
                                                     std::function<bool()> isCurrent, std::function<void()> onPlaying) {
    const auto view = clip.bytes();
    return start(Bytes(view.begin(), view.end()), bitchatMaximum(clip.sampleRate()), std::move(isCurrent), true,
                 std::move(onPlaying));
}

SharedResult<void> ScopedAacAudioOutput::start(Bytes bytes, std::chrono::microseconds maximum,
                                               std::function<bool()> isCurrent, bool disposeAfter,
                                               std::function<void()> onPlaying) {
    if (!available()) return SharedResult<void>::failed(UnsupportedError(kUnavailable));
    // Starts are not queued. The output stays owned until the final steps of the last playback are
    // over, and also while any stop or close is pending.
    if (m_active || m_stopping || m_stoppingPlayer || m_closing) return SharedResult<void>::failed(StateError(kOwned));
    auto playback = std::make_shared<Playback>();
    playback->bytes = std::move(bytes);
    playback->maximum = maximum;
    playback->purpose.callback = std::move(isCurrent);
    playback->disposeAfter = disposeAfter;
    playback->onPlaying = std::move(onPlaying);
    // A failure left by a dropped player must not reach this playback. The final steps rethrow
    // whatever is recorded, even if this playback ends before it has a player.
    m_playerFailure = nullptr;
    playback->generation = ++m_generation;
    SharedResult<void> done;
    m_active = done;
    // Shared with the playback, so the decoder stop can wake the steps without knowing the
    // playback itself.
    m_stopRequest = playback->stopRequest;
    m_tasks.start(
        [this, playback, done]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await play(playback);
            } catch (...) {
                // The error is carried out of the handler because a coroutine cannot await inside
                // a catch block; the same pattern recurs wherever work follows a failure.
                error = std::current_exception();
            }
            if (error) {
                done.fail(error);
            } else {
                done.complete();
            }
            // Clears only its own entries, so a late task cannot release a claim that belongs to
            // another playback.
            if (m_active && m_active->sameAs(done)) m_active.reset();
            if (m_stopRequest && m_stopRequest->sameAs(playback->stopRequest)) m_stopRequest.reset();
        },
        "aac playback");
    return done;
}

// The generation is compared first, so the caller's callback is not asked on behalf of a playback
// that is already stale.
bool ScopedAacAudioOutput::isCurrent(std::uint64_t generation, Purpose& purpose) const {
    if (m_closed || generation != m_generation) return false;
    if (!purpose.current()) return false;
    // The purpose's callback may have stopped or closed the output.
    return !m_closed && generation == m_generation;
}

// The final steps run after every ending of the steps: normal, stale or failed. They also decide
// which error the caller receives.
QCoro::Task<void> ScopedAacAudioOutput::play(std::shared_ptr<Playback> playback) {
    try {
        co_await steps(playback);
    } catch (...) {
        playback->ended = std::current_exception();
    }
    co_await finalSteps(playback);
}

// Prepares the file, loads it and plays it. Returning early is a normal ending, so a playback
// whose scope is over gives no error, and the cleaning up is left to the final steps.
QCoro::Task<void> ScopedAacAudioOutput::steps(std::shared_ptr<Playback> playback) {
    const auto check = [this, &playback] { return isCurrent(playback->generation, playback->purpose); };
    if (!check()) co_return;
    const std::string directory = co_await m_directory();
    if (!check()) co_return;
    preparePrivateDirectory(directory);
    if (!check()) co_return;
    const std::string path = directory + "/playback_" + hexEncode(crypto::randomBytes(18)) + ".m4a";
    // Recorded before the file exists, so a write that fails halfway still leaves a name for the
    // cleanup to remove.
    m_temporaryFiles.insert(path);
    co_await writePlaybackFile(path, std::make_shared<const Bytes>(std::move(playback->bytes)));
    if (!check()) co_return;
    if (!m_player) m_player = std::shared_ptr<AudioPlayer>(m_players->createAudioPlayer());
    if (!check()) co_return;
    // A local copy keeps the player alive across the waits below, even if a failed stop drops the
    // member meanwhile.
    const auto player = m_player;
    playback->player = player;

    // The playback holds the player and the player's connections hold these callbacks. A strong
    // pointer here would close that circle and keep both alive.
    std::weak_ptr<Playback> weak = playback;
    const auto notice = [this, weak] {
        if (auto current = weak.lock()) startNotice(current);
    };
    playback->events.push_back(QObject::connect(player.get(), &AudioPlayer::stateChanged, player.get(), notice));
    playback->events.push_back(QObject::connect(player.get(), &AudioPlayer::positionChanged, player.get(), notice));
    playback->events.push_back(
        QObject::connect(player.get(), &AudioPlayer::playbackFailed, player.get(), [weak](const QString& text) {
            if (auto current = weak.lock())
                current->failure.fail(std::make_exception_ptr(StateError(text.toStdString())));
        }));
    // The end of playing: the player stopped after it had played, or the
    // clip completed.
    const auto watchEnd = [weak, raw = player.get()] {
        auto current = weak.lock();
        if (!current) return;
        const auto state = raw->state();
        // Needed because a player is also not playing before it starts. Idle, playing, stopped
        // ends the clip at the third state and not at the first.
        if (state.playing) current->sawPlaying = true;
        if (state.processing == PlayerProcessing::completed || (current->sawPlaying && !state.playing)) {
            current->played.complete();
        }
    };

    SharedResult<void> load =
        SharedResult<void>::fromTask(player->setUrl(QUrl::fromLocalFile(QString::fromStdString(path))));
    playback->load = load;
    m_loading = load;
    // A failure or a stop also ends this wait, so the steps are not tied to a load that hangs. The
    // final steps wait for the load itself.
    std::vector<SharedResult<void>> loadWait{load, playback->failure, playback->stopRequest};
    co_await firstOf(std::move(loadWait));

    if (!check() || playback->stopRequest.isFinished()) co_return;
    // Rounded up to whole milliseconds so the limit does not fall short of the maximum: 120071112
    // microseconds become 120072 ms.
    playback->timer = m_timers.createSingleShot(std::chrono::ceil<std::chrono::milliseconds>(playback->maximum));
    QObject::connect(playback->timer.get(), &Timer::fired, playback->timer.get(), [this, weak] {
        if (auto current = weak.lock()) m_tasks.start([this, current] { return timeLimit(current); }, "aac time limit");
    });
    playback->timer->start();
    if (!check() || playback->stopRequest.isFinished()) co_return;
    // Set before play is called, so that signals raised during the call already count as a start.
    playback->playing = true;
    playback->events.push_back(QObject::connect(player.get(), &AudioPlayer::stateChanged, player.get(), watchEnd));
    co_await player->play();
    // Looks once more by hand, in case the player reached its end without a state signal after the
    // call.
    watchEnd();
    std::vector<SharedResult<void>> playWait{playback->played, playback->failure, playback->timeout,
                                             playback->stopRequest};
    co_await firstOf(std::move(playWait));
    // A short clip can play to its end before the player reports a position
    // past zero (it throttles its position updates on a busy machine): a
    // clip seen playing that completed did start.
    if (playback->played.isFinished() && playback->sawPlaying && !playback->fired && playback->onPlaying &&
        !playback->failure.isFinished() && !playback->stopRequest.isFinished() && check()) {
        playback->fired = true;
        try {
            playback->onPlaying();
        } catch (...) {
            playback->failure.fail(std::current_exception());
        }
    }
}

// Reports the start once, on the first state or position signal that shows a player running past
// position zero. Signals that come too early are dropped, and a later one tries again.
void ScopedAacAudioOutput::startNotice(const std::shared_ptr<Playback>& playback) {
    if (!playback->onPlaying || !playback->playing || playback->fired || playback->stopRequest.isFinished()) return;
    if (!isCurrent(playback->generation, playback->purpose)) return;
    // Asked after the scope check, because the caller's callback may have led to the player being
    // dropped.
    if (!playback->player || m_player != playback->player) return;
    const auto state = playback->player->state();
    if (!state.playing || playback->player->position() <= std::chrono::milliseconds(0)) return;
    if (state.processing != PlayerProcessing::ready && state.processing != PlayerProcessing::completed) return;
    // Set before the call, so a signal raised from inside the callback cannot report the start a
    // second time.
    playback->fired = true;
    try {
        playback->onPlaying();
    } catch (...) {
        playback->failure.fail(std::current_exception());
    }
}

// Ends a playback at its maximum time. The decoder stops first and the timeout settles afterwards,
// so a clean stop counts as a normal ending and a failed one passes on its error.
QCoro::Task<void> ScopedAacAudioOutput::timeLimit(std::shared_ptr<Playback> playback) {
    playback->playing = false;
    std::exception_ptr error;
    try {
        co_await stopDecoder();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) {
        playback->timeout.fail(error);
    } else {
        playback->timeout.complete();
    }
}

// Takes the playback apart in a fixed order. The file may go only when the player has stopped and
// its load has settled, since until then the player may still be reading.
QCoro::Task<void> ScopedAacAudioOutput::finalSteps(std::shared_ptr<Playback> playback) {
    playback->playing = false;
    if (playback->timer) playback->timer->stop();
    try {
        co_await stopDecoder();
    } catch (...) {
        // Recorded as the player failure, which ends the playback below.
    }
    // A failed player that is still held might never settle its load, so waiting for it could
    // block the playback for good.
    if (!m_playerFailure || !m_player) {
        if (playback->load) {
            const auto load = *playback->load;
            try {
                co_await load;
            } catch (...) {
                // A load that failed already ended the playback.
            }
            if (m_loading && m_loading->sameAs(load)) m_loading.reset();
        }
    }
    // Disposes only the player this playback used, and only if the output still holds it.
    if (playback->disposeAfter && !m_playerFailure && playback->player && m_player == playback->player) {
        disposePlayer(playback->player);
    }
    // A player that is kept outlives this playback, and without this it would gather dead
    // connections with each clip.
    for (const auto& connection : playback->events) QObject::disconnect(connection);
    playback->events.clear();
    // Settles whatever did not happen, so nothing attached to these results is left waiting.
    playback->played.complete();
    playback->timeout.complete();
    playback->failure.complete();
    cleanup();
    // A player failure takes precedence over the error that ended the steps, because it concerns
    // the output as a whole.
    if (m_playerFailure) std::rethrow_exception(m_playerFailure);
    if (playback->ended) std::rethrow_exception(playback->ended);
}

// Drops the player even if disposing fails, and keeps the first failure recorded. The decoder stop
// differs: there a player that cannot be disposed stays held.
void ScopedAacAudioOutput::disposePlayer(const std::shared_ptr<AudioPlayer>& player) {
    try {
        player->dispose();
    } catch (...) {
        if (!m_playerFailure) m_playerFailure = std::current_exception();
    }
    if (m_player == player) m_player.reset();
}

// Callers that arrive during a stop share its result, so the player gets one stop call at a time.
// The player and the request are taken now, before any wait can change the members.
SharedResult<void> ScopedAacAudioOutput::stopDecoder() {
    if (m_stoppingPlayer) return *m_stoppingPlayer;
    SharedResult<void> result;
    m_stoppingPlayer = result;
    auto player = m_player;
    auto request = m_stopRequest;
    m_tasks.start(
        [this, player, request, result]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await stopDecoderNow(player, request);
            } catch (...) {
                error = std::current_exception();
            }
            // Cleared before the result settles, so a waiter that resumes finds no stop pending
            // and can ask for a new one.
            if (m_stoppingPlayer && m_stoppingPlayer->sameAs(result)) m_stoppingPlayer.reset();
            if (error) {
                result.fail(error);
            } else {
                result.complete();
            }
        },
        "aac player stop");
    return result;
}

QCoro::Task<void> ScopedAacAudioOutput::stopDecoderNow(std::shared_ptr<AudioPlayer> player,
                                                       std::optional<SharedResult<void>> request) {
    // With no player there is nothing to stop, but the request is still completed to wake steps
    // that wait on it.
    if (!player) {
        if (request) request->complete();
        co_return;
    }
    std::exception_ptr failure;
    try {
        co_await player->stop();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        m_playerFailure = nullptr;
        if (request) request->complete();
        co_return;
    }
    // Keeps an earlier failure if there is one; a failed dispose below replaces it.
    if (!m_playerFailure) m_playerFailure = failure;
    // A player that cannot stop is dropped; the next playback makes a new
    // one. One that cannot be disposed either stays, and keeps the output
    // unavailable.
    if (m_player == player) {
        try {
            player->dispose();
            m_player.reset();
        } catch (...) {
            m_playerFailure = std::current_exception();
        }
    }
    const auto recorded = m_playerFailure;
    if (request) request->fail(recorded);
    std::rethrow_exception(recorded);
}

// The generation moves on even when a stop is already pending. A playback of generation 4 is stale
// as soon as the counter reads 5, before the player has reacted.
SharedResult<void> ScopedAacAudioOutput::stop() {
    ++m_generation;
    if (m_stopping) return *m_stopping;
    SharedResult<void> result;
    m_stopping = result;
    m_tasks.start(
        [this, result]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await stopNow();
            } catch (...) {
                error = std::current_exception();
            }
            if (m_stopping && m_stopping->sameAs(result)) m_stopping.reset();
            if (error) {
                result.fail(error);
            } else {
                result.complete();
            }
        },
        "aac output stop");
    return result;
}

// Stops the player, which wakes the active playback, then waits for that playback to finish its
// own final steps. Each stage runs even if the one before failed, and the last error is the one
// reported.
QCoro::Task<void> ScopedAacAudioOutput::stopNow() {
    std::exception_ptr error;
    try {
        co_await stopDecoder();
    } catch (...) {
        error = std::current_exception();
    }
    if (m_active) {
        const auto active = *m_active;
        try {
            co_await active;
        } catch (...) {
            error = std::current_exception();
        }
    }
    if (!m_playerFailure || !m_player) co_await awaitLoading();
    try {
        cleanup();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

SharedResult<void> ScopedAacAudioOutput::close() {
    // Never set back, so from here on every scope check fails and no new playback can start.
    m_closed = true;
    if (m_closing) return *m_closing;
    SharedResult<void> result;
    m_closing = result;
    m_tasks.start(
        [this, result]() -> QCoro::Task<void> {
            std::exception_ptr error;
            try {
                co_await closeNow();
            } catch (...) {
                error = std::current_exception();
            }
            if (m_closing && m_closing->sameAs(result)) m_closing.reset();
            if (error) {
                result.fail(error);
            } else {
                result.complete();
            }
        },
        "aac output close");
    return result;
}

// Disposes the player even when the stop failed, then waits for the load and removes the files.
QCoro::Task<void> ScopedAacAudioOutput::closeNow() {
    std::exception_ptr error;
    try {
        co_await stop();
    } catch (...) {
        error = std::current_exception();
    }
    if (m_player) {
        const auto player = m_player;
        try {
            player->dispose();
        } catch (...) {
            error = std::current_exception();
        }
        // Released even if disposing threw; a failed player still held would make the cleanup
        // below skip its files.
        if (m_player == player) m_player.reset();
    }
    co_await awaitLoading();
    try {
        cleanup();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

// Waits on a copy, because the playback may clear the member during the wait. The comparison at
// the end keeps a newer load untouched.
QCoro::Task<void> ScopedAacAudioOutput::awaitLoading() {
    if (!m_loading) co_return;
    const auto loading = *m_loading;
    try {
        co_await loading;
    } catch (...) {
        // The playback that loaded it reported the failure.
    }
    if (m_loading && m_loading->sameAs(loading)) m_loading.reset();
}

void ScopedAacAudioOutput::cleanup() {
    // A failed player that is still held may still read its file.
    if (m_playerFailure && m_player) return;
    // Iterates over a copy, because each removed name is erased from the set inside the loop.
    const auto files = m_temporaryFiles;
    for (const auto& file : files) {
        std::error_code error;
        // Looks at the entry itself and not at a link's target, so a dangling link is removed as
        // well. A file that is already gone is simply forgotten.
        const auto status = std::filesystem::symlink_status(file, error);
        if (!error && std::filesystem::exists(status)) {
            if (!std::filesystem::remove(file, error) || error) {
                // The name stays in the set, so a later stop or close tries again. Until a cleanup
                // succeeds, the flag keeps the output unavailable.
                m_cleanupFailed = true;
                throw FileSystemError("Cannot remove playback file", file, error.value());
            }
        }
        m_temporaryFiles.erase(file);
    }
    m_cleanupFailed = false;
}

}  // namespace ulvox
