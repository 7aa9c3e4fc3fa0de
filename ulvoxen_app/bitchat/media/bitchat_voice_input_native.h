// LeasedBitchatVoiceInput: the microphone of the Bitchat voice capture. It
// holds one exclusive lease of the recording service for its whole life and
// turns one recording into a prepared voice note of at most 1,048,576 bytes
// held in memory; every recorded file is removed before a finish ends. A
// capture runs under the caller's purpose, asked after every wait. A
// failure of any operation refuses start and finish until a cancel
// succeeds, and a finished capture keeps its purpose: the next start needs
// a cancel first.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/bitchat/media/prepared_bitchat_media.h"

namespace ulvox {
class AppServices;
class AudioRecordingLease;
}  // namespace ulvox

namespace ulvox::bitchat {

class BitchatVoiceInput {
public:
    using Prepared = std::shared_ptr<PreparedBitchatVoice>;
    virtual ~BitchatVoiceInput() = default;
    virtual SharedResult<bool> start(std::function<bool()> isCurrent) = 0;
    // Null when there was nothing or the purpose ended.
    virtual SharedResult<Prepared> finish(std::function<bool()> isCurrent) = 0;
    virtual SharedResult<void> cancel() = 0;
    virtual SharedResult<void> close() = 0;
};

class LeasedBitchatVoiceInput final : public BitchatVoiceInput {
public:
    LeasedBitchatVoiceInput(std::shared_ptr<AudioRecordingLease> lease, BitchatMediaOptimizer optimizer,
                            std::string fileName);
    ~LeasedBitchatVoiceInput() override;

    SharedResult<bool> start(std::function<bool()> isCurrent) override;
    // AudioPreparationException for a file that is empty, above 1,048,576
    // bytes or changed while read, and the preparation's own errors.
    SharedResult<Prepared> finish(std::function<bool()> isCurrent) override;
    SharedResult<void> cancel() override;
    SharedResult<void> close() override;

    bool failed() const { return m_failure != nullptr; }
    bool closed() const { return m_closed; }

private:
    class CapturePurpose;

    template <typename T, typename Body>
    SharedResult<T> own(std::optional<SharedResult<T>>& slot, Body body, const char* label);
    QCoro::Task<bool> startNow(std::shared_ptr<CapturePurpose> purpose);
    QCoro::Task<Prepared> finishNow(std::shared_ptr<CapturePurpose> purpose);
    QCoro::Task<void> cancelNow();
    QCoro::Task<void> closeNow();
    void cleanup();

    std::shared_ptr<AudioRecordingLease> m_lease;
    BitchatMediaOptimizer m_optimizer;
    std::string m_fileName;
    std::set<std::string> m_temporaryFiles;
    std::shared_ptr<CapturePurpose> m_purpose;
    std::optional<SharedResult<bool>> m_starting;
    std::optional<SharedResult<Prepared>> m_finishing;
    std::optional<SharedResult<void>> m_cancelling;
    std::optional<SharedResult<void>> m_closing;
    std::exception_ptr m_failure;
    bool m_closed = false;
    TaskOwner m_tasks;
};

// An input over the registry's media optimization and a new lease of its
// recording service; none when the microphone is not free.
std::unique_ptr<LeasedBitchatVoiceInput> createBitchatVoiceInput(AppServices& services, std::string fileName);

}  // namespace ulvox::bitchat
