// A voice note recorded in the conversation screen and now waiting for
// review there: the conversations' controller holds its file, which every
// walkie-talkie entry refuses to open over.
#pragma once

#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <QCoroTask>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/messages/conversation_ports.h"
#include "ulvoxen_app/screens/messages/messages_controller.h"

namespace ulvox::test {

// Hands back the one note it wrote at `path` when stopped.
class NoteRecorder final : public VoiceNoteRecorder {
public:
    explicit NoteRecorder(std::string path) : m_path(std::move(path)) {}
    QCoro::Task<bool> startRecording() override { co_return true; }
    QCoro::Task<std::optional<std::string>> stopRecording() override {
        std::ofstream(m_path) << "aac";
        co_return std::optional<std::string>(m_path);
    }
    void cancelRecording() override {}

private:
    std::string m_path;
};

// Registers the conversations' controller (once) with a stopped note under
// review (the recorder, registered once, writes it at `path`); `run`
// completes a task.
template <typename Run>
std::shared_ptr<MessagesController> voiceNoteUnderReview(AppServices& graph, std::string path, Run&& run) {
    if (!graph.contains<VoiceNoteRecorder>()) {
        graph.registerService<VoiceNoteRecorder>(std::make_shared<NoteRecorder>(std::move(path)));
    }
    auto messages = graph.contains<MessagesController>() ? graph.read<MessagesController>()
                                                         : graph.registerService(std::make_shared<MessagesController>(graph));
    run(messages->stopAndReviewVoiceMessage());
    return messages;
}

}  // namespace ulvox::test
