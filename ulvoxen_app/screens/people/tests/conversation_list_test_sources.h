// What the conversation list tests read through: a snapshot the test holds
// (and changes between builds), and a wording of each time as its epoch
// milliseconds, which keeps for good.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvoxen_app/screens/people/conversation_list_controller.h"
#include "ulvoxen_app/screens/settings/dates_controller.h"

namespace ulvox::test {

class MillisecondWording final : public DateWording {
public:
    QString getVerboseDateTimeRepresentation(ProtocolTime time, const AppLocalizations&) const override {
        return QString::number(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
    }
    std::optional<std::chrono::milliseconds> verboseWordingKeepsFor(ProtocolTime) const override {
        return std::nullopt;
    }
};

// Reads the held snapshot whole; worded by `dates` once set (none: rows
// show no time).
class HeldConversationSnapshot final : public ConversationListSource {
public:
    explicit HeldConversationSnapshot(const ConversationDisplay& display) : m_display(display) {}

    ConversationDisplay read() override { return m_display; }
    std::optional<ConversationDisplay> readPartners(const std::vector<std::string>&) override { return std::nullopt; }
    std::shared_ptr<const DateWording> wording() const override { return dates; }

    std::shared_ptr<const DateWording> dates;

private:
    const ConversationDisplay& m_display;
};

}  // namespace ulvox::test
