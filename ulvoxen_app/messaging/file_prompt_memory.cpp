// The remembered file prompts and the file retry timer.
#include "ulvoxen_app/messaging/file_prompt_memory.h"

#include "ulvox_async/timer_factory.h"

namespace ulvox {

// Constructor and destructor are defined here because the header only forward-declares Timer, and
// destroying a unique_ptr to it needs the complete type.
FilePromptMemory::FilePromptMemory() = default;
FilePromptMemory::~FilePromptMemory() = default;

void FilePromptMemory::rememberGesture(const std::string& uniqueId, std::chrono::milliseconds deadline) {
    // A second gesture for the same file replaces the earlier deadline, even with an earlier one.
    m_gestureDeadlines.insert_or_assign(uniqueId, deadline);
}

std::optional<std::chrono::milliseconds> FilePromptMemory::gestureDeadline(const std::string& uniqueId) const {
    const auto found = m_gestureDeadlines.find(uniqueId);
    if (found == m_gestureDeadlines.end()) return std::nullopt;
    return found->second;
}

void FilePromptMemory::rememberNetworkPrompt(const std::string& uniqueId, std::string prompt) {
    m_networkPrompts.insert_or_assign(uniqueId, std::move(prompt));
}

std::optional<std::string> FilePromptMemory::networkPrompt(const std::string& uniqueId) const {
    const auto found = m_networkPrompts.find(uniqueId);
    if (found == m_networkPrompts.end()) return std::nullopt;
    return found->second;
}

void FilePromptMemory::forgetPrompts() {
    // The retry timer is left alone here; cancelRetry() ends it.
    m_gestureDeadlines.clear();
    m_networkPrompts.clear();
}

void FilePromptMemory::armRetry(std::unique_ptr<Timer> timer, std::chrono::milliseconds at) {
    // Assigning destroys any timer armed before, so at most one is held. The time is set before
    // start(), so retryAt() is already right when the timer runs.
    m_fileRetryTimer = std::move(timer);
    m_fileRetryAt = at;
    if (m_fileRetryTimer) m_fileRetryTimer->start();
}

void FilePromptMemory::cancelRetry() {
    if (m_fileRetryTimer) m_fileRetryTimer->stop();
    m_fileRetryTimer.reset();
    m_fileRetryAt.reset();
}

}  // namespace ulvox
