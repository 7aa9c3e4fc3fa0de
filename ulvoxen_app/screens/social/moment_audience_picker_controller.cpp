/*
 * Translates between the QML page and the picker's state. The page reads one map, rebuilt in full
 * on each read, and calls back with ids and text. Selection, route and life cycle inputs go to the
 * state, while the search mode and query are kept here and only filter what is shown. Either side
 * announces a difference through changed(), which makes QML read the map again.
 */
#include "ulvoxen_app/screens/social/moment_audience_picker_controller.h"

#include <algorithm>
#include <utility>

#include <QCoreApplication>

#include "ulvoxen_app/kernel/app_lifecycle_binding.h"

namespace ulvox {

MomentAudiencePickerController::MomentAudiencePickerController(std::shared_ptr<MomentAudienceOffer> offer,
                                                               AppLocalizations texts, QObject* parent)
    : QObject(parent), m_offer(std::move(offer)), m_texts(std::move(texts)) {
    m_state = std::make_unique<MomentAudiencePickerState>(
        m_offer, [this] { Q_EMIT changed(); }, [this] { Q_EMIT confirmed(); });
    AppLifecycleBinding& binding = AppLifecycleBinding::instance();
    // The binding may have no state to report yet; the page state then keeps its own initial value
    // until the first stateChanged.
    if (const auto state = binding.state()) m_state->setResumed(*state == AppLifecycleState::resumed);
    m_lifecycle = connect(&binding, &AppLifecycleBinding::stateChanged, this, [this](AppLifecycleState state) {
        m_state->setResumed(state == AppLifecycleState::resumed);
    });
}

MomentAudiencePickerController::~MomentAudiencePickerController() {
    // The life cycle handler uses m_state, and QObject would drop the connection only after the
    // members are destroyed. It is therefore cut first, while the state still exists.
    disconnect(m_lifecycle);
    m_state->setMounted(false);
}

QVariantMap MomentAudiencePickerController::view() {
    const std::vector<MomentAudienceItem> all = m_state->items();
    const bool enabled = m_state->enabled();
    // Judged over all items, not the visible rows. With three contacts, one selected, and a query
    // matching the other two, the rows show nothing selected but anySelected stays true and the
    // hint stays empty.
    const bool anySelected =
        std::any_of(all.begin(), all.end(), [](const MomentAudienceItem& item) { return item.selected; });
    QVariantList rows;
    for (const MomentAudienceItem& item : visibleAudienceItems(all, m_searching ? m_query : QString())) {
        rows.append(QVariantMap{{QStringLiteral("id"), QString::fromStdString(item.audience.id)},
                                {QStringLiteral("name"), item.name},
                                {QStringLiteral("selected"), item.selected}});
    }
    // An unavailable mode outranks an empty list. Emptiness is taken before filtering, so a search
    // without matches does not claim that there are no recipients.
    const QString notice = !enabled      ? m_texts.sociableModeUnavailable()
                           : all.empty() ? m_texts.arrivalNoRecipients()
                                         : m_texts.momentLifetimeNotice();
    return {{QStringLiteral("title"), m_searching ? m_texts.searchConversations() : m_texts.momentChooseAudience()},
            {QStringLiteral("backText"), QCoreApplication::translate("QPlatformTheme", "Back")},
            {QStringLiteral("searchText"), m_texts.searchConversations()},
            {QStringLiteral("cancelText"), m_texts.cancel()},
            {QStringLiteral("searching"), m_searching},
            {QStringLiteral("query"), m_query},
            {QStringLiteral("notice"), notice},
            {QStringLiteral("rows"), rows},
            {QStringLiteral("enabled"), enabled},
            {QStringLiteral("anySelected"), anySelected},
            {QStringLiteral("confirmText"), m_texts.confirm()},
            {QStringLiteral("confirmHint"), anySelected ? QString() : m_texts.momentAudienceRequired()},
            {QStringLiteral("contactsText"), m_texts.socialProfileContacts()}};
}

void MomentAudiencePickerController::setRouteCurrent(bool current) { m_state->setRouteCurrent(current); }

void MomentAudiencePickerController::setSearching(bool searching) {
    if (m_searching == searching) return;
    m_searching = searching;
    // Leaving the search clears it.
    if (!searching) m_query.clear();
    Q_EMIT changed();
}

void MomentAudiencePickerController::setQuery(const QString& query) {
    if (m_query == query) return;
    m_query = query;
    Q_EMIT changed();
}

// The id is the one view() put in the row. It is enough to rebuild the audience, since this page
// toggles contacts only.
void MomentAudiencePickerController::toggle(const QString& id) {
    m_state->toggle(MomentAudience{MomentAudience::kContact, id.toStdString(), std::nullopt});
}

void MomentAudiencePickerController::confirm() { m_state->confirm(); }

}  // namespace ulvox
