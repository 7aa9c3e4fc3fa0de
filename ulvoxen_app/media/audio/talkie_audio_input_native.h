// LeasedTalkieAudioInput: the talkie rooms' microphone. It holds one
// exclusive lease of the recording service for its whole life, records one
// push-to-talk clip at a time as AAC into the recording folder, and yields
// it as an inspected clip of at most 262,144 bytes held in memory: every
// recorded file is removed before a finish ends, whatever its outcome. A
// start and a cancel raise a generation, so a finish that a cancel or a
// close overtook removes its file and yields nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <QCoroFwd>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/media/ports/audio_ports.h"

namespace ulvox {

class AppServices;
class AudioRecordingLease;

class LeasedTalkieAudioInput final : public TalkieAudioInput {
public:
    static constexpr std::int64_t kMaxClipBytes = 262144;
    static constexpr const char* kOverBudget = "Talkie clip exceeds Bluetooth budget";
    static constexpr const char* kChanged = "Clip changed";

    explicit LeasedTalkieAudioInput(std::shared_ptr<AudioRecordingLease> microphone);
    ~LeasedTalkieAudioInput() override;

    SharedResult<bool> start() override;
    // Errors: "Talkie clip exceeds Bluetooth budget" for an empty or longer
    // file, "Clip changed" when its length changed while read, the AAC
    // inspection's and the lease's own.
    SharedResult<std::optional<LocalAacClip>> finish() override;
    SharedResult<void> cancel() override;
    SharedResult<void> close() override;

    bool closed() const { return m_closed; }
    std::size_t pendingFiles() const { return m_temporaryFiles.size(); }

private:
    QCoro::Task<std::optional<LocalAacClip>> finishNow(std::uint64_t generation);
    QCoro::Task<void> cancelNow();
    QCoro::Task<void> closeNow();
    void cleanup();

    std::shared_ptr<AudioRecordingLease> m_microphone;
    std::set<std::string> m_temporaryFiles;
    std::optional<SharedResult<std::optional<LocalAacClip>>> m_finishing;
    std::optional<SharedResult<void>> m_cancelling;
    std::optional<SharedResult<void>> m_closing;
    bool m_closed = false;
    std::uint64_t m_generation = 0;
    TaskOwner m_tasks;
};

// An input over the given lease, or over a new lease of the registry's
// recording service; none when the microphone is not free.
std::unique_ptr<LeasedTalkieAudioInput> createTalkieAudioInput(
    AppServices& services, std::shared_ptr<AudioRecordingLease> microphone = nullptr);

}  // namespace ulvox
