// GroupTranslationSlots: the translation side of one group conversation.
// It holds the group's automatic translation source (read once when the
// screen opens; set or switched off from the menu's sheet, where a user
// change voids a read still running) and one translation controller per
// shown message of another member while a translation runtime exists, made
// on first use and dropped with the message. The binding to the registry
// (the runtime, the preferences, the source sheets) is
// groupTranslationSlotPorts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QPointer>
#include <QString>

#include "ulvox_async/task_owner.h"
#include "ulvox_protocol/groups/private_group.h"

namespace ulvox {

class AppServices;
class AppUi;
class MessageTranslationController;

struct GroupTranslationSlotPorts {
    using Check = std::function<bool()>;
    // A translation runtime is registered: others' messages get a slot.
    std::function<bool()> runtime;
    // A translation controller bound to the registry, for one message.
    std::function<std::unique_ptr<MessageTranslationController>()> makeSlot;
    // Holds while the message may still be translated (the group, its
    // epoch, the author and the post unchanged).
    std::function<Check(std::shared_ptr<const PrivateGroup> group, GroupEntryMap message)> availability;
    // The group's stored automatic source; none when there is none.
    std::function<QCoro::Task<std::optional<std::string>>()> readSource;
    // The sheet that sets the automatic source, given the present one: the
    // source it saved (none: switched off), or nothing when dismissed.
    std::function<QCoro::Task<std::optional<std::optional<std::string>>>(std::optional<std::string> present)>
        changeSource;
};

class GroupTranslationSlots {
public:
    // `changed` runs when the automatic source changed.
    GroupTranslationSlots(std::string groupId, GroupTranslationSlotPorts ports, std::function<void()> changed);
    ~GroupTranslationSlots();
    GroupTranslationSlots(const GroupTranslationSlots&) = delete;
    GroupTranslationSlots& operator=(const GroupTranslationSlots&) = delete;

    bool hasRuntime() const { return m_ports.runtime && m_ports.runtime(); }
    const std::optional<std::string>& source() const { return m_source; }
    std::uint64_t generation() const { return m_generation; }

    // A pass over the shown messages: the slots asked for by slotFor during
    // it are kept, the others (messages no longer shown, or no longer
    // translatable) are dropped by endPass.
    void beginPass() { ++m_pass; }
    void endPass();
    // The message's slot, made on first use, with the text, the source and
    // whether it is an SOS; null without a runtime or a slot factory.
    MessageTranslationController* slotFor(const std::shared_ptr<const PrivateGroup>& group, const GroupEntryMap& message,
                                          const std::string& id, const QString& text, bool sos);
    MessageTranslationController* existing(const std::string& id) const;
    // Reads the stored source once; applied only when no user change came
    // in between and it differs.
    void load();
    // Opens the source sheet; its answer is applied only when it is the
    // last change asked for.
    void change();

private:
    struct Slot {
        std::unique_ptr<MessageTranslationController> controller;
        QString text;
        std::optional<std::string> source;
        bool sos = false;
        std::uint64_t pass = 0;
    };

    QCoro::Task<void> loadSteps();
    QCoro::Task<void> changeSteps();
    void apply(std::optional<std::string> source);

    std::string m_groupId;
    GroupTranslationSlotPorts m_ports;
    std::function<void()> m_changed;
    std::optional<std::string> m_source;
    std::uint64_t m_generation = 0;
    std::uint64_t m_pass = 0;
    std::map<std::string, Slot> m_slots;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// The slots' ports over the registry: the runtime and preferences when
// registered, each slot attached to the registry with the interface's
// locale, `routeCurrent` and the source choice over the current screen,
// and the availability of the message as the group engine holds it.
GroupTranslationSlotPorts groupTranslationSlotPorts(AppServices& services, std::string groupId,
                                                    std::function<bool()> routeCurrent);

}  // namespace ulvox
