// The translation side of one conversation screen: its automatic source
// (read once when the screen opens, set or switched off from the "Always
// translate" sheet, where a change from the sheet voids a read still
// running) and one translation controller per shown text of another author
// while a translation runtime exists, made on first use and dropped with
// the row. The group conversation and the public area each keep one over
// their own conversation reference.
//
// ConversationTranslationPort is what such a screen needs of the offline
// translation; registryConversationTranslation binds it to the registry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <QCoroFwd>
#include <QString>
#include <QStringList>

#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/translation/translation_preferences.h"

namespace ulvox {

class AppServices;
class AppUi;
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

// Whether a slot's own changes (a language pack found, a route lost) reach
// the screen: they do where the screen's menu offers what the slot can do.
enum class TranslationSlotChanges { ignored, followed };

class ConversationTranslationSlots {
public:
    using Check = std::function<bool()>;
    // `changed` runs when the automatic source changed, and when a slot
    // changed what it offers if `slotChanges` follows them.
    ConversationTranslationSlots(TranslationConversationKey conversation,
                                 std::shared_ptr<ConversationTranslationPort> port, std::function<void()> changed,
                                 TranslationSlotChanges slotChanges = TranslationSlotChanges::ignored);
    ~ConversationTranslationSlots();
    ConversationTranslationSlots(const ConversationTranslationSlots&) = delete;
    ConversationTranslationSlots& operator=(const ConversationTranslationSlots&) = delete;

    bool hasRuntime() const { return m_port && m_port->hasRuntime(); }
    bool hasPreferences() const { return m_port && m_port->hasPreferences(); }
    const std::optional<std::string>& source() const { return m_source; }
    std::uint64_t generation() const { return m_generation; }

    // A pass over the shown rows: the slots asked for during it are kept,
    // the others dropped by endPass.
    void beginPass() { ++m_pass; }
    void endPass();
    // The row's slot, made on first use; null without a runtime. Alerts and
    // SOS texts (`onDemand`) are translated only when asked; `mayTranslate`
    // holds while the text may still be translated.
    MessageTranslationController* slotFor(const std::string& id, const QString& text, bool onDemand,
                                          Check mayTranslate);
    // The same, with the check made only when the slot takes new inputs
    // (made, or another text, source or kind).
    MessageTranslationController* slotFor(const std::string& id, const QString& text, bool onDemand,
                                          const std::function<Check()>& makeCheck);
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

    TranslationConversationKey m_conversation;
    std::shared_ptr<ConversationTranslationPort> m_port;
    std::function<void()> m_changed;
    TranslationSlotChanges m_slotChanges;
    std::optional<std::string> m_source;
    std::uint64_t m_generation = 0;
    std::uint64_t m_pass = 0;
    std::map<std::string, Slot> m_slots;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

// The choice of a text's original language as a sheet over the current
// screen: the tapped tag, or nothing when dismissed or when no screen is
// mounted.
QCoro::Task<std::optional<QString>> chooseTranslationSourceSheet(std::weak_ptr<AppUi> ui, AppLocalizations texts,
                                                                 QStringList offered, std::optional<QString> selected);
// The conversation's "Always translate" sheet: the source it saved (none:
// switched off), or nothing when dismissed.
QCoro::Task<std::optional<std::optional<std::string>>> changeConversationTranslationSource(
    AppServices& services, TranslationConversationKey conversation, std::optional<std::string> present);

// The port over the registry for one conversation: the runtime and the
// preferences when registered, each slot attached with the interface's
// locale, `routeCurrent` (none: always current) and the source choice over
// the current screen, the stored source and its sheet under `conversation`.
std::shared_ptr<ConversationTranslationPort> registryConversationTranslation(
    AppServices& services, TranslationConversationKey conversation, std::function<bool()> routeCurrent = {});

}  // namespace ulvox
