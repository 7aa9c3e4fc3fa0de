// The translation side of the public area: one automatic source for the
// whole area conversation (id "area", kind area), read once when the page
// opens and set from the page's "Always translate" sheet, and one
// translation controller per shown post of another author while a
// translation runtime exists, made on first use and dropped with the card.
//
// ConversationTranslationPort is what a conversation screen needs of the
// offline translation: nothing in it names the area, so another
// conversation can bind it over its own reference.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QString>

#include "ulvox_async/task_owner.h"

namespace ulvox {

class AppServices;
class MessageTranslationController;

class ConversationTranslationPort {
public:
    virtual ~ConversationTranslationPort() = default;
    // A translation runtime is registered: others' texts get a slot.
    virtual bool hasRuntime() const = 0;
    // The preferences are registered: the conversation's automatic source
    // can be read and chosen.
    virtual bool hasPreferences() const = 0;
    // A translation controller bound to the registry, for one text; null
    // when none can be made.
    virtual std::unique_ptr<MessageTranslationController> makeSlot() = 0;
    // The conversation's stored automatic source; none when there is none.
    virtual QCoro::Task<std::optional<std::string>> readSource() = 0;
    // The sheet that sets the automatic source, given the present one: the
    // source it saved (none: switched off), or nothing when dismissed.
    virtual QCoro::Task<std::optional<std::optional<std::string>>> changeSource(std::optional<std::string> present) = 0;
};

// The conversation reference the area's slots and sheet use.
inline constexpr const char* kAreaTranslationId = "area";

class AreaTranslationSlots {
public:
    using Check = std::function<bool()>;
    // `changed` runs when the automatic source changed or a slot changed
    // what it offers.
    AreaTranslationSlots(std::shared_ptr<ConversationTranslationPort> port, std::function<void()> changed);
    ~AreaTranslationSlots();
    AreaTranslationSlots(const AreaTranslationSlots&) = delete;
    AreaTranslationSlots& operator=(const AreaTranslationSlots&) = delete;

    bool hasRuntime() const { return m_port && m_port->hasRuntime(); }
    bool hasPreferences() const { return m_port && m_port->hasPreferences(); }
    const std::optional<std::string>& source() const { return m_source; }

    // A pass over the shown posts: the slots asked for during it are kept,
    // the others dropped by endPass.
    void beginPass() { ++m_pass; }
    void endPass();
    // The post's slot, made on first use; null without a runtime. Alerts
    // and SOS posts (`onDemand`) are translated only when asked.
    MessageTranslationController* slotFor(const std::string& id, const QString& text, bool onDemand,
                                          Check mayTranslate);
    MessageTranslationController* existing(const std::string& id) const;
    // Reads the stored source once; applied only when no change from the
    // sheet came in between and it differs.
    void load();
    // Opens the sheet; its answer applies only when it is the last change.
    void change();

private:
    struct Slot {
        std::unique_ptr<MessageTranslationController> controller;
        QString text;
        std::optional<std::string> source;
        bool onDemand = false;
        std::uint64_t pass = 0;
    };
    QCoro::Task<void> loadSteps();
    QCoro::Task<void> changeSteps();
    void apply(std::optional<std::string> source);

    std::shared_ptr<ConversationTranslationPort> m_port;
    std::function<void()> m_changed;
    std::optional<std::string> m_source;
    std::uint64_t m_generation = 0;
    std::uint64_t m_pass = 0;
    std::map<std::string, Slot> m_slots;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// The area's port over the registry: the runtime and the preferences when
// registered, each slot attached with the interface's locale and the source
// choice over the current screen.
std::shared_ptr<ConversationTranslationPort> registryAreaTranslation(AppServices& services);

}  // namespace ulvox
