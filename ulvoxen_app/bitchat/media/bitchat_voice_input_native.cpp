/*
 * Records through the leased microphone, reads the recording into memory, has it prepared as a
 * voice note and deletes the file. Each public operation runs as an owned task whose shared result
 * sits in a slot until it ends. Start and finish are refused according to those slots, the purpose
 * and the recorded failure; cancel and close are not. Cancel retires the purpose at once and waits
 * for a running start or finish to end, and close is a cancel followed by closing the lease.
 */
#include "ulvoxen_app/bitchat/media/bitchat_voice_input_native.h"

#include <filesystem>
#include <fstream>
#include <utility>

#include <QCoroTask>

#include "ulvoxen_app/files/attachments/attachment_source.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/errors/app_errors.h"
#include "ulvoxen_app/media/audio/audio_recording_service.h"
#include "ulvoxen_app/media/media_optimization_service.h"

namespace ulvox::bitchat {

// The caller's purpose, latched; a question asked from inside its own
// callback retires it.
class LeasedBitchatVoiceInput::CapturePurpose {
public:
    explicit CapturePurpose(std::function<bool()> isCurrent) : m_isCurrent(std::move(isCurrent)) {}

    void retire() { m_retired = true; }
    // A yes needs the callback to answer true with nothing retiring the purpose meanwhile. If the
    // callback asks current() again, the inner call finds m_evaluating set, retires the purpose
    // and answers false, and the outer call then answers false too.
    bool current() {
        if (m_retired || m_evaluating) {
            m_retired = true;
            return false;
        }
        m_evaluating = true;
        bool answer = false;
        try {
            answer = m_isCurrent ? m_isCurrent() : true;
        } catch (...) {
            answer = false;
        }
        m_evaluating = false;
        if (answer && !m_retired) return true;
        m_retired = true;
        return false;
    }

private:
    std::function<bool()> m_isCurrent;
    bool m_retired = false;
    bool m_evaluating = false;
};

LeasedBitchatVoiceInput::LeasedBitchatVoiceInput(std::shared_ptr<AudioRecordingLease> lease,
                                                 BitchatMediaOptimizer optimizer, std::string fileName)
    : m_lease(std::move(lease)), m_optimizer(std::move(optimizer)), m_fileName(std::move(fileName)) {}

// m_tasks is the last member declared and so the first destroyed, while the slots its tasks refer
// to still exist.
LeasedBitchatVoiceInput::~LeasedBitchatVoiceInput() = default;

// Runs body as a task owned by m_tasks and puts its result in slot, where later callers can join
// it or see that it is running. The task keeps a reference to slot, so slot must be a member and
// not a local.
template <typename T, typename Body>
SharedResult<T> LeasedBitchatVoiceInput::own(std::optional<SharedResult<T>>& slot, Body body, const char* label) {
    SharedResult<T> result;
    slot = result;
    m_tasks.start(
        [this, &slot, result, body = std::move(body)]() mutable -> QCoro::Task<void> {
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
            // The first failure is kept and the slot emptied before the result is settled, so
            // whoever wakes on the result already sees the new state and can call again.
            if (error && !m_failure) m_failure = error;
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

SharedResult<bool> LeasedBitchatVoiceInput::start(std::function<bool()> isCurrent) {
    if (m_closed || m_purpose || m_starting || m_finishing || m_cancelling || m_failure || !m_temporaryFiles.empty()) {
        return SharedResult<bool>::completed(false);
    }
    auto purpose = std::make_shared<CapturePurpose>(std::move(isCurrent));
    m_purpose = purpose;
    return own<bool>(m_starting, [this, purpose] { return startNow(purpose); }, "bitchat voice start");
}

QCoro::Task<bool> LeasedBitchatVoiceInput::startNow(std::shared_ptr<CapturePurpose> purpose) {
    AudioRecordingLease::PurposeCheck check = [purpose]() -> std::optional<bool> { return purpose->current(); };
    const auto starting = m_lease->start(std::move(check));
    const bool started = co_await starting;
    if (started && purpose->current()) co_return true;
    purpose->retire();
    const auto cancelling = m_lease->cancel();
    co_await cancelling;
    // With the purpose gone, a start that answered false can be tried again without a cancel; an
    // exception above skips this line and leaves the purpose in place.
    if (m_purpose == purpose) m_purpose.reset();
    co_return false;
}

SharedResult<BitchatVoiceInput::Prepared> LeasedBitchatVoiceInput::finish(std::function<bool()> isCurrent) {
    if (m_closed || !m_purpose || m_starting || m_cancelling || m_failure) {
        return SharedResult<Prepared>::completed(Prepared{});
    }
    // A second finish joins the running one, and its own callback is not asked.
    if (m_finishing) return *m_finishing;
    // Both purposes must hold. The prepared note keeps this check, so a cancel or close after the
    // finish also ends the note it returned.
    auto finishing = std::make_shared<CapturePurpose>(
        [capture = m_purpose, isCurrent = std::move(isCurrent)] { return capture->current() && isCurrent(); });
    return own<Prepared>(m_finishing, [this, finishing] { return finishNow(finishing); }, "bitchat voice finish");
}

QCoro::Task<BitchatVoiceInput::Prepared> LeasedBitchatVoiceInput::finishNow(std::shared_ptr<CapturePurpose> purpose) {
    const auto stopping = m_lease->stop();
    const auto file = co_await stopping;
    if (!file) co_return Prepared{};
    // Noted before anything below can throw, so that cleanup finds the file, now or in a later
    // cancel.
    m_temporaryFiles.insert(*file);
    std::exception_ptr failure;
    Prepared prepared;
    bool retired = false;
    try {
        if (!purpose->current()) {
            retired = true;
        } else {
            std::error_code error;
            const auto length = std::filesystem::file_size(*file, error);
            if (error || length < 1 || length > static_cast<std::uintmax_t>(PreparedBitchatFile::kMaxVoiceBytes)) {
                throw AudioPreparationException();
            }
            // One read of at most one byte more than allowed, on an open
            // file whose length is asked again, shows a file that changed.
            Bytes bytes(static_cast<std::size_t>(PreparedBitchatFile::kMaxVoiceBytes) + 1);
            std::size_t read = 0;
            std::uintmax_t openLength = 0;
            {
                std::ifstream in(*file, std::ios::binary);
                if (!in) throw AudioPreparationException();
                in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                read = static_cast<std::size_t>(in.gcount());
                // Asking for one byte above the limit normally runs into the end of the file,
                // which sets the fail state, and the seek would fail until that is cleared. For a
                // recording of 300,000 bytes, read and openLength must both come to 300,000.
                in.clear();
                in.seekg(0, std::ios::end);
                openLength = static_cast<std::uintmax_t>(in.tellg());
            }
            if (read != length || openLength != length) throw AudioPreparationException();
            bytes.resize(read);
            if (!purpose->current()) {
                retired = true;
            } else {
                auto source = std::make_shared<const NamedMemoryFile>(std::move(bytes), m_fileName);
                std::function<bool()> check = [purpose] { return purpose->current(); };
                auto preparing =
                    PreparedBitchatVoice::prepare(std::move(check), m_fileName, m_optimizer, std::move(source));
                try {
                    prepared = co_await preparing;
                } catch (const BitchatVoicePreparationRetired&) {
                    // A retirement while the purpose still holds is a failure; otherwise the
                    // finish ends quietly with a null note.
                    if (purpose->current()) throw;
                    retired = true;
                }
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs for success, failure and a lapsed purpose alike. If the recording cannot be deleted,
    // the finish fails and the prepared note is dropped, but an earlier error is the one reported.
    try {
        cleanup();
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (retired) co_return Prepared{};
    co_return prepared;
}

SharedResult<void> LeasedBitchatVoiceInput::cancel() {
    // Retiring comes before joining a running cancel and takes effect without waiting for any
    // task.
    if (m_purpose) m_purpose->retire();
    if (m_cancelling) return *m_cancelling;
    return own<void>(m_cancelling, [this] { return cancelNow(); }, "bitchat voice cancel");
}

QCoro::Task<void> LeasedBitchatVoiceInput::cancelNow() {
    std::exception_ptr error;
    try {
        const auto cancelling = m_lease->cancel();
        co_await cancelling;
    } catch (...) {
        error = std::current_exception();
    }
    if (m_starting) {
        // A copy, because the start empties m_starting when it ends, while this task still waits
        // on the result.
        const auto starting = *m_starting;
        try {
            co_await starting;
        } catch (...) {
            // The start's failure was recorded when it ended.
        }
    }
    if (m_finishing) {
        const auto finishing = *m_finishing;
        try {
            co_await finishing;
        } catch (...) {
            // As above.
        }
    }
    // A running start or finish has ended by now, so files that a failed finish left behind can be
    // tried again.
    try {
        cleanup();
    } catch (...) {
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
    // Reached only on success: after an error the retired purpose and the failure stay, and start
    // keeps refusing.
    m_purpose.reset();
    m_failure = nullptr;
}

SharedResult<void> LeasedBitchatVoiceInput::close() {
    m_closed = true;
    if (m_purpose) m_purpose->retire();
    // m_closing is empty again once a close has ended, so a further close, for example after a
    // failure, runs the steps anew.
    if (m_closing) return *m_closing;
    return own<void>(m_closing, [this] { return closeNow(); }, "bitchat voice close");
}

QCoro::Task<void> LeasedBitchatVoiceInput::closeNow() {
    std::exception_ptr error;
    try {
        const auto cancelling = cancel();
        co_await cancelling;
    } catch (...) {
        error = std::current_exception();
    }
    // The microphone goes back even when the cancel failed.
    try {
        const auto closing = m_lease->close();
        co_await closing;
    } catch (...) {
        error = std::current_exception();
    }
    if (error) std::rethrow_exception(error);
}

void LeasedBitchatVoiceInput::cleanup() {
    // Iterates over a copy, since each deleted file leaves the set.
    const auto files = m_temporaryFiles;
    for (const auto& file : files) {
        std::error_code error;
        const auto status = std::filesystem::symlink_status(file, error);
        // symlink_status looks at a link itself, so a link is deleted and not its target. A file
        // already gone counts as deleted; a failed removal throws and keeps this file and the ones
        // after it in the set.
        if (!error && std::filesystem::exists(status) && (!std::filesystem::remove(file, error) || error)) {
            throw FileSystemError("Cannot remove voice recording", file, error.value());
        }
        m_temporaryFiles.erase(file);
    }
}

std::unique_ptr<LeasedBitchatVoiceInput> createBitchatVoiceInput(AppServices& services, std::string fileName) {
    const auto optimization = services.read<MediaOptimizationService>();
    auto lease = services.read<AudioRecordingService>()->acquireLease();
    if (!lease) return nullptr;
    return std::make_unique<LeasedBitchatVoiceInput>(std::move(lease), bitchatMediaOptimizer(*optimization),
                                                     std::move(fileName));
}

}  // namespace ulvox::bitchat
