#include "ulvoxen_app/screens/area/area_translation_slots.h"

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
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"

namespace ulvox {

namespace {

TranslationConversationKey areaKey() {
    return TranslationConversationKey{kAreaTranslationId, TranslationConversationKind::area};
}

}  // namespace

AreaTranslationSlots::AreaTranslationSlots(std::shared_ptr<ConversationTranslationPort> port,
                                           std::function<void()> changed)
    : m_port(std::move(port)), m_changed(std::move(changed)) {}

AreaTranslationSlots::~AreaTranslationSlots() {
    m_alive.reset();
    m_tasks.cancel();
}

MessageTranslationController* AreaTranslationSlots::slotFor(const std::string& id, const QString& text, bool onDemand,
                                                            Check mayTranslate) {
    if (!hasRuntime()) return nullptr;
    Slot& slot = m_slots[id];
    slot.pass = m_pass;
    const bool made = !slot.controller;
    if (made) {
        slot.controller = m_port->makeSlot();
        if (slot.controller && m_changed) {
            // What the menu offers follows the slot (a language pack found,
            // a route lost).
            QObject::connect(slot.controller.get(), &MessageTranslationController::changed, slot.controller.get(),
                             [changed = m_changed] { changed(); });
        }
    }
    if (!slot.controller) {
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
        inputs.conversation = areaKey();
        inputs.automaticSource = m_source;
        inputs.safety = onDemand;
        inputs.mayTranslate = std::move(mayTranslate);
        slot.controller->setInputs(std::move(inputs));
    }
    return slot.controller.get();
}

MessageTranslationController* AreaTranslationSlots::existing(const std::string& id) const {
    const auto found = m_slots.find(id);
    return found != m_slots.end() ? found->second.controller.get() : nullptr;
}

void AreaTranslationSlots::endPass() {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->second.pass == m_pass) {
            ++it;
            continue;
        }
        // The card that shows it may still read it this turn.
        if (it->second.controller) {
            QObject::disconnect(it->second.controller.get(), nullptr, nullptr, nullptr);
            it->second.controller.release()->deleteLater();
        }
        it = m_slots.erase(it);
    }
}

void AreaTranslationSlots::load() {
    if (!hasPreferences()) return;
    m_tasks.start([this] { return loadSteps(); }, "Area translation source");
}

QCoro::Task<void> AreaTranslationSlots::loadSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_generation;
    const std::shared_ptr<ConversationTranslationPort> port = m_port;
    std::optional<std::string> stored;
    try {
        auto reading = port->readSource();
        stored = co_await reading;
    } catch (const std::exception& error) {
        // Without the stored choice the posts are simply not translated by themselves.
        qDebug("The area's translation source was not read: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_generation || stored == m_source) co_return;
    apply(std::move(stored));
}

void AreaTranslationSlots::change() {
    if (!hasPreferences()) return;
    m_tasks.start([this] { return changeSteps(); }, "Area translation sheet");
}

QCoro::Task<void> AreaTranslationSlots::changeSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = ++m_generation;
    const std::shared_ptr<ConversationTranslationPort> port = m_port;
    std::optional<std::optional<std::string>> chosen;
    try {
        auto changing = port->changeSource(m_source);
        chosen = co_await changing;
    } catch (const std::exception& error) {
        qWarning("The area's translation sheet failed: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_generation || !chosen || *chosen == m_source) co_return;
    apply(std::move(*chosen));
}

void AreaTranslationSlots::apply(std::optional<std::string> source) {
    m_source = std::move(source);
    if (m_changed) m_changed();
}

// ---- the binding ----

namespace {

inline constexpr const char* kSourcePopupUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/TranslationSourcePopup.qml";

QCoro::Task<std::optional<QString>> chooseSourceOn(std::weak_ptr<AppUi> weakUi, AppLocalizations texts,
                                                   QStringList offered, std::optional<QString> selected) {
    const auto ui = weakUi.lock();
    if (!ui || !ui->root()) co_return std::nullopt;
    Navigator& navigator = screensRootOf(*ui).navigator();
    auto choices = std::make_unique<TranslationSourceChoicesModel>();
    choices->setChoices(std::move(offered), std::move(selected), ui->locale().value_or(LocaleCode::parse(u"en")));
    const QVariantMap labels{{QStringLiteral("heading"), texts.translationChooseSource()},
                             {QStringLiteral("search"), texts.searchConversations()}};
    const auto pushed = navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kSourcePopupUrl)),
                                       {{QStringLiteral("choices"), QVariant::fromValue<QObject*>(choices.get())},
                                        {QStringLiteral("texts"), labels}});
    if (!pushed) co_return std::nullopt;
    auto closing = navigator.routeClosed(*pushed, choices);
    const QVariant result = co_await closing;
    const QString tag = result.toString();
    if (tag.isEmpty()) co_return std::nullopt;
    co_return tag;
}

class RegistryAreaTranslation final : public ConversationTranslationPort {
public:
    explicit RegistryAreaTranslation(AppServices& services)
        : m_services(&services),
          m_ui(services.contains<AppUi>() ? services.read<AppUi>() : nullptr),
          m_texts(graphTexts(services)) {}

    bool hasRuntime() const override { return m_services->contains<TranslationRuntime>(); }
    bool hasPreferences() const override { return m_services->contains<TranslationPreferences>(); }

    std::unique_ptr<MessageTranslationController> makeSlot() override {
        auto slot = std::make_unique<MessageTranslationController>(m_texts);
        MessageTranslationController::Options options;
        const auto ui = m_ui.lock();
        options.locale = ui && ui->locale() ? *ui->locale() : LocaleCode::parse(u"en");
        options.chooseSource = [weakUi = m_ui, texts = m_texts](QStringList offered, std::optional<QString> selected) {
            return chooseSourceOn(weakUi, texts, std::move(offered), std::move(selected));
        };
        slot->attach(*m_services, std::move(options));
        return slot;
    }

    QCoro::Task<std::optional<std::string>> readSource() override {
        AppServices* services = m_services;
        auto reading = readConversationTranslation(*services, areaKey());
        co_return co_await reading;
    }

    QCoro::Task<std::optional<std::optional<std::string>>> changeSource(std::optional<std::string> present) override {
        AppServices* services = m_services;
        auto showing = showConversationTranslation(*services, areaKey(), std::move(present));
        const auto record = co_await showing;
        if (!record) co_return std::nullopt;
        const QString source = record->value(QStringLiteral("source")).toString();
        std::optional<std::string> chosen;
        if (!source.isEmpty()) chosen = source.toStdString();
        co_return std::optional<std::optional<std::string>>(std::move(chosen));
    }

private:
    // The graph outlives its screens.
    AppServices* m_services;
    std::weak_ptr<AppUi> m_ui;
    AppLocalizations m_texts;
};

}  // namespace

std::shared_ptr<ConversationTranslationPort> registryAreaTranslation(AppServices& services) {
    return std::make_shared<RegistryAreaTranslation>(services);
}

}  // namespace ulvox
