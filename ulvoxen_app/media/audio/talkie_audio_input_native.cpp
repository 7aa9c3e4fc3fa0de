/*
 * Turns what a leased microphone recorded into an inspected clip in memory, and keeps finish,
 * cancel and close each as a single flight that later callers join. A finish stops the recorder,
 * reads the file within the size limit, inspects it and deletes it. A cancel raises the
 * generation, so a finish already under way drops its clip, and waits for that finish before it
 * cleans up. A close refuses further starts and finishes, runs a cancel and then closes the lease.
 */
#include "ulvoxen_app/media/audio/talkie_audio_input_native.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include <QCoroTask>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"

namespace ulvox {
namespace {

// Runs `body` as the single flight kept in `slot`, which is cleared when it
// ends, before its result settles.
template <typename T, typename Body>
SharedResult<T> ownFlight(TaskOwner& tasks, std::optional<SharedResult<T>>& slot, Body body, const char* label) {
    SharedResult<T> result;
    // The slot is filled before the task starts, so a body that ends without suspending still
    // finds its own flight to clear.
    slot = result;
    tasks.start(
        [&slot, result, body = std::move(body)]() mutable -> QCoro::Task<void> {
            std::exception_ptr error;
            std::optional<typename SharedResult<T>::Stored> value;
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await body();
                    value.emplace();
                } else {
                    value.emplace(co_await body());
                }
            } catch (...) {
                error = std::current_exception();
            }
            // Clearing comes before settling so that a waiter resumed by the result can begin a
            // new flight instead of joining this ended one.
            if (slot && slot->sameAs(result)) slot.reset();
            if (error) {
                result.fail(error);
            } else if constexpr (std::is_void_v<T>) {
                result.complete();
            } else {
                result.complete(std::move(*value));
            }
        },
        label);
    return result;
}

}  // namespace

LeasedTalkieAudioInput::LeasedTalkieAudioInput(std::shared_ptr<AudioRecordingLease> microphone)
    : m_microphone(std::move(microphone)) {}

LeasedTalkieAudioInput::~LeasedTalkieAudioInput() = default;

SharedResult<bool> LeasedTalkieAudioInput::start() {
    if (m_closed || m_finishing || m_cancelling) return SharedResult<bool>::completed(false);
    ++m_generation;
    return m_microphone->start();
}

SharedResult<std::optional<LocalAacClip>> LeasedTalkieAudioInput::finish() {
    using Clip = std::optional<LocalAacClip>;
    if (m_closed) return SharedResult<Clip>::completed(Clip{});
    if (m_finishing) return *m_finishing;
    // The generation is taken at the call. If it is 3 here and a cancel makes it 4, finishNow()
    // sees the mismatch and yields no clip.
    const auto generation = m_generation;
    return ownFlight<Clip>(
        m_tasks, m_finishing, [this, generation] { return finishNow(generation); }, "talkie input finish");
}

QCoro::Task<std::optional<LocalAacClip>> LeasedTalkieAudioInput::finishNow(std::uint64_t generation) {
    const auto stopping = m_microphone->stop();
    const auto file = co_await stopping;
    if (!file) co_return std::nullopt;
    // Recorded before any check, so cleanup() finds the file on each path below, and a file that
    // could not be removed stays listed for a later cleanup.
    m_temporaryFiles.insert(*file);
    const auto current = [this, generation] { return !m_closed && generation == m_generation; };
    if (!current()) {
        cleanup();
        co_return std::nullopt;
    }
    std::exception_ptr failure;
    std::optional<LocalAacClip> clip;
    try {
        std::error_code error;
        const auto length = std::filesystem::file_size(*file, error);
        if (error) throw FileSystemError("Cannot read talkie clip", *file, error.value());
        if (length < 1 || length > static_cast<std::uintmax_t>(kMaxClipBytes)) throw FormatError(kOverBudget);
        // One byte more than the limit, 262,145, lets the read notice growth: a file measured at
        // 262,144 that has grown since reads as 262,145 and is refused as changed.
        Bytes bytes(static_cast<std::size_t>(kMaxClipBytes) + 1);
        std::size_t read = 0;
        {
            // The stream lives in its own block so that the file is closed before cleanup()
            // removes it.
            std::ifstream in(*file, std::ios::binary);
            if (!in) throw FileSystemError("Cannot read talkie clip", *file);
            in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            read = static_cast<std::size_t>(in.gcount());
        }
        if (read != length) throw FormatError(kChanged);
        bytes.resize(read);
        if (current()) clip = LocalAacClip::inspect(bytes);
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        cleanup();
    } catch (...) {
        // A failure to read or inspect outranks a failure to remove.
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    co_return clip;
}

SharedResult<void> LeasedTalkieAudioInput::cancel() {
    // Raised before joining a cancel under way, so a repeated call also overtakes a finish.
    ++m_generation;
    if (m_cancelling) return *m_cancelling;
    return ownFlight<void>(m_tasks, m_cancelling, [this] { return cancelNow(); }, "talkie input cancel");
}

QCoro::Task<void> LeasedTalkieAudioInput::cancelNow() {
    std::exception_ptr error;
    try {
        const auto cancelling = m_microphone->cancel();
        co_await cancelling;
    } catch (...) {
        error = std::current_exception();
    }
    if (m_finishing) {
        // Copied because the flight empties m_finishing as it ends. Its failure replaces one from
        // the lease.
        const auto finishing = *m_finishing;
        try {
            co_await finishing;
        } catch (...) {
            error = std::current_exception();
        }
    }
    try {
        cleanup();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

SharedResult<void> LeasedTalkieAudioInput::close() {
    if (m_closing) return *m_closing;
    return ownFlight<void>(m_tasks, m_closing, [this] { return closeNow(); }, "talkie input close");
}

QCoro::Task<void> LeasedTalkieAudioInput::closeNow() {
    m_closed = true;
    std::exception_ptr error;
    try {
        // Goes through cancel() to join one already running. A failure does not keep the lease
        // from being closed.
        const auto cancelling = cancel();
        co_await cancelling;
    } catch (...) {
        error = std::current_exception();
    }
    try {
        const auto closing = m_microphone->close();
        co_await closing;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

void LeasedTalkieAudioInput::cleanup() {
    // Walks a copy because the loop erases from the set. The first failed removal stops it,
    // leaving that file and the later ones listed.
    const auto files = m_temporaryFiles;
    for (const auto& file : files) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(file, error);
        if (!error && std::filesystem::exists(status) && (!std::filesystem::remove(file, error) || error)) {
            throw FileSystemError("Cannot remove talkie clip", file, error.value());
        }
        m_temporaryFiles.erase(file);
    }
}

std::unique_ptr<LeasedTalkieAudioInput> createTalkieAudioInput(AppServices& services,
                                                               std::shared_ptr<AudioRecordingLease> microphone) {
    if (!microphone) {
        const auto recording = services.read<AudioRecordingService>();
        if (recording) microphone = recording->acquireLease();
    }
    if (!microphone) return nullptr;
    return std::make_unique<LeasedTalkieAudioInput>(std::move(microphone));
}

}  // namespace ulvox
