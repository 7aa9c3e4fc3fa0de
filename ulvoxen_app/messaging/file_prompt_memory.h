// FilePromptMemory: what the private message service remembers about the
// prompts of outgoing files (the gesture deadlines within which a user's tap
// may still open a fast lane, and the network prompts already shown) and
// the one retry timer that waits for the earliest fast-lane retry of a file.
// Closing the service forgets the prompts and stops the timer.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace ulvox {

class Timer;

class FilePromptMemory {
public:
    FilePromptMemory();
    ~FilePromptMemory();
    FilePromptMemory(const FilePromptMemory&) = delete;
    FilePromptMemory& operator=(const FilePromptMemory&) = delete;

    // Until when (protocol time) a user's gesture for the file counts.
    void rememberGesture(const std::string& uniqueId, std::chrono::milliseconds deadline);
    std::optional<std::chrono::milliseconds> gestureDeadline(const std::string& uniqueId) const;
    // The network prompt shown for the file.
    void rememberNetworkPrompt(const std::string& uniqueId, std::string prompt);
    std::optional<std::string> networkPrompt(const std::string& uniqueId) const;
    void forgetPrompts();

    // The armed retry timer and the time it fires at.
    void armRetry(std::unique_ptr<Timer> timer, std::chrono::milliseconds at);
    std::optional<std::chrono::milliseconds> retryAt() const { return m_fileRetryAt; }
    void cancelRetry();

private:
    std::map<std::string, std::chrono::milliseconds> m_gestureDeadlines;
    std::map<std::string, std::string> m_networkPrompts;
    std::unique_ptr<Timer> m_fileRetryTimer;
    std::optional<std::chrono::milliseconds> m_fileRetryAt;
};

}  // namespace ulvox
