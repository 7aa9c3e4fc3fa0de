#include "ulvoxen_app/screens/groups/group_translation_slots.h"

#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <QDateTime>
#include <QDebug>
#include <QUrl>

#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/contact_book/contacts/blacklist_service.h"
#include "ulvoxen_app/contact_book/contacts/community_policy_service.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/message_translation_controller.h"
#include "ulvoxen_app/screens/bubbles/translation_views.h"
#include "ulvoxen_app/screens/groups/group_bubble_translation.h"
#include "ulvoxen_app/screens/groups/group_chat_rules.h"
#include "ulvoxen_app/translation/translation_preferences.h"
#include "ulvoxen_app/translation/translation_runtime.h"
#include "ulvoxen_app/translation/translation_transfers.h"
#include "ulvoxen_app/transport_service/core/transport_groups.h"
#include "ulvoxen_app/transport_service/feature/transport_group_entries.h"
#include "ulvoxen_app/transport_service/ports/group_screens_ports.h"
#include "ulvox_transport/groups/private_group_engine.h"

namespace ulvox {

GroupTranslationSlots::GroupTranslationSlots(std::string groupId, GroupTranslationSlotPorts ports,
                                             std::function<void()> changed)
    : m_groupId(std::move(groupId)), m_ports(std::move(ports)), m_changed(std::move(changed)) {}

GroupTranslationSlots::~GroupTranslationSlots() {
    m_alive.reset();
    m_tasks.cancel();
}

MessageTranslationController* GroupTranslationSlots::slotFor(const std::shared_ptr<const PrivateGroup>& group,
                                                             const GroupEntryMap& message, const std::string& id,
                                                             const QString& text, bool sos) {
    if (!hasRuntime() || !m_ports.makeSlot || !message) return nullptr;
    Slot& slot = m_slots[id];
    slot.pass = m_pass;
    const bool made = !slot.controller;
    if (made) slot.controller = m_ports.makeSlot();
    if (!slot.controller) {
        m_slots.erase(id);
        return nullptr;
    }
    // The same text, source and kind keep the slot's state (a translation
    // shown, a source chosen by hand).
    if (made || slot.text != text || slot.source != m_source || slot.sos != sos) {
        slot.text = text;
        slot.source = m_source;
        slot.sos = sos;
        MessageTranslationController::Inputs inputs;
        inputs.text = text;
        inputs.conversation = TranslationConversationKey{m_groupId, TranslationConversationKind::group};
        inputs.automaticSource = m_source;
        inputs.safety = sos;
        if (m_ports.availability) inputs.mayTranslate = m_ports.availability(group, message);
        slot.controller->setInputs(std::move(inputs));
    }
    return slot.controller.get();
}

MessageTranslationController* GroupTranslationSlots::existing(const std::string& id) const {
    const auto found = m_slots.find(id);
    return found != m_slots.end() ? found->second.controller.get() : nullptr;
}

void GroupTranslationSlots::endPass() {
    for (auto it = m_slots.begin(); it != m_slots.end();) {
        if (it->second.pass == m_pass) {
            ++it;
            continue;
        }
        // The delegate that shows it may still read it this turn.
        if (it->second.controller) it->second.controller.release()->deleteLater();
        it = m_slots.erase(it);
    }
}

void GroupTranslationSlots::load() {
    if (!m_ports.readSource) return;
    m_tasks.start([this] { return loadSteps(); }, "Group translation source");
}

QCoro::Task<void> GroupTranslationSlots::loadSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = m_generation;
    const auto read = m_ports.readSource;
    std::optional<std::string> stored;
    try {
        auto reading = read();
        stored = co_await reading;
    } catch (const std::exception& error) {
        // Without the stored choice the texts are simply not translated by themselves.
        qDebug("A group's translation source was not read: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_generation || stored == m_source) co_return;
    apply(std::move(stored));
}

void GroupTranslationSlots::change() {
    if (!m_ports.changeSource) return;
    m_tasks.start([this] { return changeSteps(); }, "Group translation sheet");
}

QCoro::Task<void> GroupTranslationSlots::changeSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    const std::uint64_t generation = ++m_generation;
    const auto change = m_ports.changeSource;
    std::optional<std::optional<std::string>> chosen;
    try {
        auto changing = change(m_source);
        chosen = co_await changing;
    } catch (const std::exception& error) {
        qWarning("A group's translation sheet failed: %s", error.what());
        co_return;
    }
    if (alive.expired() || generation != m_generation || !chosen || *chosen == m_source) co_return;
    apply(std::move(*chosen));
}

void GroupTranslationSlots::apply(std::optional<std::string> source) {
    m_source = std::move(source);
    if (m_changed) m_changed();
}

// ---- the binding ----

namespace {

inline constexpr const char* kSourcePopupUrl = "qrc:/qt-project.org/imports/Ulvoxen/Bubbles/TranslationSourcePopup.qml";

// The choice of a text's original language over the current screen: the
// tapped tag, or nothing when dismissed or when no screen is mounted.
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

QCoro::Task<std::optional<std::string>> readSourceOn(AppServices* services, std::string groupId) {
    auto reading = readConversationTranslation(
        *services, TranslationConversationKey{std::move(groupId), TranslationConversationKind::group});
    co_return co_await reading;
}

QCoro::Task<std::optional<std::optional<std::string>>> changeSourceOn(AppServices* services, std::string groupId,
                                                                      std::optional<std::string> present) {
    auto showing = showConversationTranslation(
        *services, TranslationConversationKey{std::move(groupId), TranslationConversationKind::group},
        std::move(present));
    const auto record = co_await showing;
    if (!record) co_return std::nullopt;
    const QString source = record->value(QStringLiteral("source")).toString();
    std::optional<std::string> chosen;
    if (!source.isEmpty()) chosen = source.toStdString();
    co_return std::optional<std::optional<std::string>>(std::move(chosen));
}

}  // namespace

GroupTranslationSlotPorts groupTranslationSlotPorts(AppServices& services, std::string groupId,
                                                    std::function<bool()> routeCurrent) {
    GroupTranslationSlotPorts ports;
    AppServices* graph = &services;
    ports.runtime = [graph] { return graph->contains<TranslationRuntime>(); };
    const std::weak_ptr<AppUi> weakUi = services.contains<AppUi>() ? services.read<AppUi>() : nullptr;
    const AppLocalizations texts = graphTexts(services);
    ports.makeSlot = [graph, weakUi, texts, routeCurrent]() -> std::unique_ptr<MessageTranslationController> {
        auto slot = std::make_unique<MessageTranslationController>(texts);
        MessageTranslationController::Options options;
        const auto ui = weakUi.lock();
        options.locale = ui && ui->locale() ? *ui->locale() : LocaleCode::parse(u"en");
        options.routeCurrent = routeCurrent;
        options.chooseSource = [weakUi, texts](QStringList offered, std::optional<QString> selected) {
            return chooseSourceOn(weakUi, texts, std::move(offered), std::move(selected));
        };
        slot->attach(*graph, std::move(options));
        return slot;
    };
    const std::weak_ptr<GroupScreensTransport> weak =
        services.contains<GroupScreensTransport>() ? services.read<GroupScreensTransport>() : nullptr;
    const std::weak_ptr<CommunityPolicyService> weakPolicy =
        services.contains<CommunityPolicyService>() ? services.read<CommunityPolicyService>() : nullptr;
    const std::weak_ptr<BlacklistService> weakList =
        services.contains<BlacklistService>() ? services.read<BlacklistService>() : nullptr;
    ports.availability = [weak, weakPolicy, weakList](std::shared_ptr<const PrivateGroup> group,
                                                      GroupEntryMap message) {
        GroupTranslationPorts test;
        test.groups = [weak] {
            const auto service = weak.lock();
            return service ? service->groupState().groups() : std::vector<GroupRecord>{};
        };
        test.groupPermitted = [weak](const PrivateGroup& held) {
            const auto service = weak.lock();
            return service && service->groupEntries().groupPermitted(held);
        };
        test.blacklisted = [weakList](const std::string& author) {
            const auto list = weakList.lock();
            return list && list->isBlacklisted(author);
        };
        test.nowMs = [weak] {
            const auto service = weak.lock();
            const std::shared_ptr<PrivateGroupEngine> engine =
                service ? service->groupState().sharedEngine() : nullptr;
            if (!engine || !engine->inputs().now) return QDateTime::currentMSecsSinceEpoch();
            return static_cast<qint64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           engine->inputs().now().time_since_epoch())
                                           .count());
        };
        test.showsGroupMessage = [weakPolicy](const PrivateGroup&, const ValueMap& shown) {
            const auto policy = weakPolicy.lock();
            return !policy || policy->showsGroupMessage(groupText(shown, "id"), groupText(shown, "author"));
        };
        return groupBubbleTranslationAvailability(std::move(test), std::move(group), std::move(message));
    };
    ports.readSource = [graph, groupId] { return readSourceOn(graph, groupId); };
    if (services.contains<TranslationPreferences>()) {
        ports.changeSource = [graph, groupId](std::optional<std::string> present) {
            return changeSourceOn(graph, groupId, std::move(present));
        };
    }
    return ports;
}

}  // namespace ulvox
