/*
 * Plays a synthesized sound from a temporary file and takes both player and file away again. A
 * start and a close may overlap: the start runs as an owned task kept in m_openTask, while the
 * close sets m_closed, disposes the player and waits for that task before it removes the folder.
 * checkWanted ties the two together: it throws at the next step of the start once m_closed is set
 * or the caller's check says no.
 */
#include "ulvoxen_app/monitor/local_baby_monitor_sound_output.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDir>
#include <QTemporaryDir>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/platform/background_work.h"
#include "ulvoxen_app/monitor/baby_monitor_sound.h"
#include "ulvoxen_app/monitor/recordings/platform_recording_preview_output.h"

namespace ulvox {

namespace {
constexpr const char* kSoundRemainsOwned = "Local monitor sound remains owned";
constexpr const char* kSoundRetired = "Local monitor sound retired";
constexpr const char* kSoundUnavailable = "Local monitor sound unavailable";
constexpr const char* kSoundEnded = "Local monitor sound ended";

void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing before the test flushes the buffered bytes, so one test covers a failed open, a
    // failed write and a disk found full at the flush.
    out.close();
    if (!out) throw StateError("Local monitor sound file unavailable");
}
}  // namespace

LocalBabyMonitorSoundOutput::PlayerFactory LocalBabyMonitorSoundOutput::platformPlayers(AudioPlayerFactory& players,
                                                                                        TimerFactory& timers) {
    // Both references are captured, not copied, so the players and the timers must outlive the
    // returned factory.
    return [&players, &timers]() -> std::unique_ptr<RecordingPreviewOutput> {
        PlatformRecordingPreviewOutput::Options options;
        options.repeat = true;
        options.localVolume = kVolume;
        return std::make_unique<PlatformRecordingPreviewOutput>(players, timers, std::move(options));
    };
}

LocalBabyMonitorSoundOutput::LocalBabyMonitorSoundOutput(PlayerFactory createPlayer, AudioDirectory directory)
    : m_createPlayer(std::move(createPlayer)), m_directory(std::move(directory)) {
    if (!m_directory) m_directory = [] { return audioRecordingDirectory(); };
}

LocalBabyMonitorSoundOutput::~LocalBabyMonitorSoundOutput() {
    // A sound never closed still leaves no file behind.
    if (m_tempDirectory) {
        // The error_code overload reports file errors instead of throwing them, since an exception
        // leaving a destructor ends the process.
        std::error_code ignored;
        std::filesystem::remove_all(*m_tempDirectory, ignored);
    }
}

void LocalBabyMonitorSoundOutput::checkWanted(const std::function<bool()>& wanted) const {
    if (m_closed || (wanted && !wanted())) throw StateError(kSoundRetired);
}

QCoro::Task<void> LocalBabyMonitorSoundOutput::start(BabyMonitorSoundSelection selection, std::function<bool()> wanted,
                                                     Failure failed, std::function<void()> started) {
    // m_openTask is not reset after a start, so a failed start uses the object up as well.
    if (m_openTask || m_closed) throw StateError(kSoundRemainsOwned);
    auto opening = m_tasks.run(
        [this, selection, wanted = std::move(wanted), failed = std::move(failed), started = std::move(started)] {
            return openOrRetire(selection, wanted, failed, started);
        },
        "calming sound start");
    m_openTask = opening;
    co_await opening;
}

QCoro::Task<void> LocalBabyMonitorSoundOutput::openOrRetire(BabyMonitorSoundSelection selection,
                                                            std::function<bool()> wanted, Failure failed,
                                                            std::function<void()> started) {
    try {
        co_await open(selection, wanted, std::move(failed), std::move(started));
    } catch (...) {
        // A step the close cut short (the player's own "retired") is the
        // retirement of the sound, whatever the step said.
        checkWanted(wanted);
        throw;
    }
}

QCoro::Task<void> LocalBabyMonitorSoundOutput::open(BabyMonitorSoundSelection selection, std::function<bool()> wanted,
                                                    Failure failed, std::function<void()> started) {
    checkWanted(wanted);
    const std::string base = co_await m_directory();
    checkWanted(wanted);
    std::filesystem::create_directories(base);
    QTemporaryDir folder(QDir(QString::fromStdString(base)).filePath(QString::fromLatin1(kFolderPrefix) +
                                                                      QStringLiteral("XXXXXX")));
    if (!folder.isValid()) throw StateError("Local monitor sound folder unavailable");
    // The close removes it, also after a failed start.
    folder.setAutoRemove(false);
    // Recorded before the file is written, so whatever fails from here on, release() or the
    // destructor knows which folder to remove.
    m_tempDirectory = folder.path().toStdString();
    const std::string path = (std::filesystem::path(*m_tempDirectory) / kFileName).string();
    const auto sound = selection.sound;
    // The worker gets its own copy of the sound and does not touch this object; the check after
    // the wait catches a close that came meanwhile.
    const auto bytes =
        co_await runInBackgroundFor("calming sound synthesis", [sound] { return synthesizeBabyMonitorSound(sound); });
    checkWanted(wanted);
    writeFile(path, bytes);
    checkWanted(wanted);
    m_player = m_createPlayer();
    if (!m_player) throw StateError(kSoundUnavailable);
    RecordingPreviewOutput* player = m_player.get();
    const auto duration = co_await player->setFilePath(path);
    checkWanted(wanted);
    // A missing, zero or negative duration means there is nothing to play.
    if (!duration || *duration < std::chrono::microseconds(1)) throw StateError(kSoundUnavailable);
    // Holds copies of wanted and failed, because the connections below outlive this coroutine and
    // its parameters. A report that comes after the close, or when the sound is no longer wanted,
    // is dropped.
    auto report = [this, wanted, failed](std::exception_ptr error) {
        if (!m_closed && (!wanted || wanted()) && failed) failed(std::move(error));
    };
    connect(player, &RecordingPreviewOutput::playbackFailed, this,
            [report](const QString& message) { report(std::make_exception_ptr(StateError(message.toStdString()))); });
    connect(player, &RecordingPreviewOutput::playerStateChanged, this, [report](bool, PlayerProcessing processing) {
        if (processing == PlayerProcessing::completed) report(std::make_exception_ptr(StateError(kSoundEnded)));
    });
    if (started) started();
    checkWanted(wanted);
    co_await player->play();
    checkWanted(wanted);
}

QCoro::Task<void> LocalBabyMonitorSoundOutput::close() {
    // Set before anything is awaited, so a start in progress fails at its next check instead of
    // going on to play.
    m_closed = true;
    auto closing = m_close.run([this] { return release(); });
    co_await closing;
}

QCoro::Task<void> LocalBabyMonitorSoundOutput::release() {
    if (m_closeFinished) co_return;
    RecordingPreviewOutput* first = m_player.get();
    if (first) {
        disconnect(first, nullptr, this, nullptr);
        // Disposed before the start is awaited, since the start may itself be waiting for this
        // player to load or play.
        co_await first->dispose();
    }
    if (m_openTask) {
        try {
            co_await *m_openTask;
        } catch (...) {
            // The start gives up on the close; its error is the starter's.
        }
    }
    if (m_player) {
        disconnect(m_player.get(), nullptr, this, nullptr);
        if (m_player.get() != first) co_await m_player->dispose();
    }
    m_player.reset();
    if (m_tempDirectory) {
        std::error_code failed;
        std::filesystem::remove_all(*m_tempDirectory, failed);
        // The path is kept on failure, so another release() or the destructor can try the removal
        // again. A folder already gone is no error.
        if (failed) throw StateError("Local monitor sound folder remains");
        m_tempDirectory.reset();
    }
    // Reached only when the steps above succeeded; after a throw, a further run of release() goes
    // through them again.
    m_closeFinished = true;
}

}  // namespace ulvox
