/*
 * Keeps one translation controller per message of a conversation, together with the source
 * language chosen for that conversation. Rows ask for their slot by message id during a pass, and
 * the end of the pass drops the slots nobody asked for. The source is read from storage or picked
 * on a sheet by coroutines that check a liveness token and a generation before they apply it. All
 * access to services goes through a port, whose implementation over the service graph stands at
 * the end with the sheets it opens.
 */
#include "ulvoxen_app/screens/bubbles/conversation_translation_slots.h"

#include <exception>
#include <utility>

#include <QCoroTask>
#include <QDebug>
#include <QUrl>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/bubbles/translation_views.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {

ConversationTranslationSlots::ConversationTranslationSlots(TranslationConversationKey conversation,
                                                           std::shared_ptr<ConversationTranslationPort> port,
                                                           std::function<void()> changed,
                                                           TranslationSlotChanges slotChanges)
    : m_conversation(std::move(conversation)),
      m_port(std::move(port)),
      m_changed(std::move(changed)),
      m_slotChanges(slotChanges) {}

ConversationTranslationSlots::~ConversationTranslationSlots() {
    // The token goes before the tasks are cancelled, so a coroutine that still resumes finds it
    // expired and leaves the members alone.
    m_alive.reset();
    m_tasks.cancel();
}

MessageTranslationController* ConversationTranslationSlots::slotFor(const std::string& id, const QString& text,
                                                                    bool onDemand, Check mayTranslate) {
    // Capturing by reference and moving out is sound because the other overload calls the factory
    // at most once, and before it returns.
    return slotFor(id, text, onDemand, [&mayTranslate] { return std::move(mayTranslate); });
}

// Finds or makes the slot for a message and returns a pointer the slot map still owns. Null means
// no runtime or no controller from the port. makeCheck runs only when inputs are set, so a row
// with unchanged text, source and kind costs no new check and keeps the one it was given before.
MessageTranslationController* ConversationTranslationSlots::slotFor(const std::string& id, const QString& text,
                                                                    bool onDemand,
                                                                    const std::function<Check()>& makeCheck) {
    if (!hasRuntime()) return nullptr;
    Slot& slot = m_slots[id];
    // Marks the slot as used in this pass, which is what saves it from endPass().
    slot.pass = m_pass;
    const bool made = !slot.controller;
    if (made) {
        slot.controller = m_port->makeSlot();
        if (slot.controller && m_changed && m_slotChanges == TranslationSlotChanges::followed) {
            // The callback is copied, so the connection does not depend on this object, and with
            // the controller as context it ends with the controller.
            QObject::connect(slot.controller.get(), &MessageTranslationController::changed, slot.controller.get(),
                             [changed = m_changed] { changed(); });
        }
    }
    if (!slot.controller) {
        // The empty entry must go, since operator[] has already added it; the next call then asks
        // the port again.
        m_slots.erase(id);
        return nullptr;
    }
    // The same text, source and kind keep the slot's state (a translation
    // shown, a source chosen by hand).
    if (made || slot.text != text || slot.source != m_source || slot.onDemand != onDemand) {
        slot.text = text;
        slot.source = m_source;
        slot.onDemand = onDemand;
        MessageTranslationController::Inputs inputs;
        inputs.text = text;
        inputs.conversation = m_conversation;
        inputs.automaticSource = m_source;
        inputs.safety = onDemand;
        if (makeCheck) inputs.mayTranslate = makeCheck();
        slot.controller->setInputs(std::move(inputs));
    }
    return slot.controller.get();
}

// Looks up without marking the slot as used, so this call alone does not keep it past endPass().
// Gives null for an unknown id.
MessageTranslationController* ConversationTranslationSlots::existing(const std::string& id) const {
    const auto found = m_slots.find(id);
    return found != m_slots.end() ? found->second.controller.get() : nullptr;
}

// Removes the slots whose mark differs from the present pass: with m_pass at 5, a slot last asked
// for at 4 goes and one asked for at 5 stays.
void ConversationTranslationSlots::endPass() {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->second.pass == m_pass) {
            ++it;
            continue;
        }
        // The row that shows it may still read it this turn.
        if (it->second.controller) {
            // The controller lives on until the event loop deletes it, and in that time it must
            // not call back into the changed handler. Releasing it from the unique pointer keeps
            // the erase below from deleting it at once.
            QObject::disconnect(it->second.controller.get(), nullptr, nullptr, nullptr);
            it->second.controller.release()->deleteLater();
        }
        it = m_slots.erase(it);
    }
}

void ConversationTranslationSlots::load() {
    if (!hasPreferences()) return;
    m_tasks.start([this] { return loadSteps(); }, "Conversation translation source");
}

QCoro::Task<void> ConversationTranslationSlots::loadSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    // Only remembered here, while changeSteps() raises it: a stored source that arrives after the
    // user has opened the sheet is dropped and cannot replace the user's choice.
    const std::uint64_t generation = m_generation;
    // The port's coroutine runs on the port's own members, so this copy keeps the port alive if
    // the slots go during the wait.
    const std::shared_ptr<ConversationTranslationPort> port = m_port;
    std::optional<std::string> stored;
    try {
        auto reading = port->readSource();
        stored = co_await reading;
    } catch (const std::exception& error) {
        // Without the stored choice the texts are simply not translated by themselves.
        qDebug("A conversation's translation source was not read: %s", error.what());
        co_return;
    }
    // An unchanged source ends here too, which spares the rows a needless refresh.
    if (alive.expired() || generation != m_generation || stored == m_source) co_return;
    apply(std::move(stored));
}

void ConversationTranslationSlots::change() {
    if (!hasPreferences()) return;
    m_tasks.start([this] { return changeSteps(); }, "Conversation translation sheet");
}

QCoro::Task<void> ConversationTranslationSlots::changeSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    // Raising the number also outdates a sheet opened earlier, so only the latest one can set the
    // source.
    const std::uint64_t generation = ++m_generation;
    const std::shared_ptr<ConversationTranslationPort> port = m_port;
    // The outer optional is empty when the sheet was left without a choice; the inner one is empty
    // when the choice is to have no source.
    std::optional<std::optional<std::string>> chosen;
    try {
        auto changing = port->changeSource(m_source);
        chosen = co_await changing;
    } catch (const std::exception& error) {
        qWarning("A conversation's translation sheet failed: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_generation || !chosen || *chosen == m_source) co_return;
    apply(std::move(*chosen));
}

// Existing controllers are not touched here. Each gets the new source when slotFor() is next
// called for its row and sees that the slot's source differs.
void ConversationTranslationSlots::apply(std::optional<std::string> source) {
    m_source = std::move(source);
    if (m_changed) m_changed();
}

// ---- the binding ----

namespace {

inline constexpr const char* kSourcePopupUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/TranslationSourcePopup.qml";

}  // namespace

// Shows the sheet and completes with the chosen tag, or with nothing when there is no UI, the push
// is refused or the sheet closes without a result. The locked pointer stays in the coroutine's
// frame, so the UI lasts as long as the sheet.
QCoro::Task<std::optional<QString>> chooseTranslationSourceSheet(std::weak_ptr<AppUi> ui, AppLocalizations texts,
                                                                 QStringList offered, std::optional<QString> selected) {
    const auto held = ui.lock();
    if (!held || !held->root()) co_return std::nullopt;
    Navigator& navigator = screensRootOf(*held).navigator();
    auto choices = std::make_unique<TranslationSourceChoicesModel>();
    choices->setChoices(std::move(offered), std::move(selected), held->locale().value_or(LocaleCode::parse(u"en")));
    const QVariantMap labels{{QStringLiteral("heading"), texts.translationChooseSource()},
                             {QStringLiteral("search"), texts.searchConversations()}};
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kSourcePopupUrl)),
                                       {{QStringLiteral("choices"), QVariant::fromValue<QObject*>(choices.get())},
                                        {QStringLiteral("texts"), labels}});
    if (!pushed) co_return std::nullopt;
    // The model goes with its sheet.
    auto closing = navigator.routeClosed(*pushed, choices);
    const QVariant result = co_await closing;
    const QString tag = result.toString();
    // A route closed without a value gives an invalid variant, which reads as an empty string.
    if (tag.isEmpty()) co_return std::nullopt;
    co_return tag;
}

// Turns the sheet's record into the nested result changeSteps() expects. No record means dismissed
// and gives an empty outer optional; a source of "de" gives "de"; a missing or empty source gives
// a filled outer optional with nothing inside, which clears the source.
QCoro::Task<std::optional<std::optional<std::string>>> changeConversationTranslationSource(
    AppServices& services, TranslationConversationKey conversation, std::optional<std::string> present) {
    auto showing = showConversationTranslation(services, std::move(conversation), std::move(present));
    const auto record = co_await showing;
    if (!record) co_return std::nullopt;
    const QString source = record->value(QStringLiteral("source")).toString();
    std::optional<std::string> chosen;
    if (!source.isEmpty()) chosen = source.toStdString();
    co_return std::optional<std::optional<std::string>>(std::move(chosen));
}

namespace {

// Serves the port from the service graph. The UI is held weakly and may be absent, in which case
// slots fall back to English and the source sheet returns nothing.
class RegistryConversationTranslation final : public ConversationTranslationPort {
public:
    RegistryConversationTranslation(AppServices& services, TranslationConversationKey conversation,
                                    std::function<bool()> routeCurrent)
        : m_services(&services),
          m_ui(services.contains<AppUi>() ? services.read<AppUi>() : nullptr),
          m_texts(graphTexts(services)),
          m_conversation(std::move(conversation)),
          m_routeCurrent(std::move(routeCurrent)) {}

    bool hasRuntime() const override { return m_services->contains<TranslationRuntime>(); }
    bool hasPreferences() const override { return m_services->contains<TranslationPreferences>(); }

    std::unique_ptr<MessageTranslationController> makeSlot() override {
        auto slot = std::make_unique<MessageTranslationController>(m_texts);
        MessageTranslationController::Options options;
        const auto ui = m_ui.lock();
        // Read once, when the slot is made; the options carry this value from then on.
        options.locale = ui && ui->locale() ? *ui->locale() : LocaleCode::parse(u"en");
        options.routeCurrent = m_routeCurrent;
        // Captures the weak UI and a copy of the texts rather than this, so a controller awaiting
        // deletion can outlast the port.
        options.chooseSource = [weakUi = m_ui, texts = m_texts](QStringList offered, std::optional<QString> selected) {
            return chooseTranslationSourceSheet(weakUi, texts, std::move(offered), std::move(selected));
        };
        slot->attach(*m_services, std::move(options));
        return slot;
    }

    // Being a coroutine, it uses this object after it has suspended, so the caller must hold the
    // port until it completes, as loadSteps() does.
    QCoro::Task<std::optional<std::string>> readSource() override {
        AppServices* services = m_services;
        auto reading = readConversationTranslation(*services, m_conversation);
        co_return co_await reading;
    }

    QCoro::Task<std::optional<std::optional<std::string>>> changeSource(std::optional<std::string> present) override {
        return changeConversationTranslationSource(*m_services, m_conversation, std::move(present));
    }

private:
    // The graph outlives its screens.
    AppServices* m_services;
    std::weak_ptr<AppUi> m_ui;
    AppLocalizations m_texts;
    TranslationConversationKey m_conversation;
    std::function<bool()> m_routeCurrent;
};

}  // namespace

// Returned as a shared pointer because the slots' coroutines keep their own reference to the port
// while they wait.
std::shared_ptr<ConversationTranslationPort> registryConversationTranslation(AppServices& services,
                                                                             TranslationConversationKey conversation,
                                                                             std::function<bool()> routeCurrent) {
    return std::make_shared<RegistryConversationTranslation>(services, std::move(conversation),
                                                             std::move(routeCurrent));
}

}  // namespace ulvox
