/*
 * Backs two pieces of translation UI: the sheet that picks a conversation's automatic source
 * language, and the card that installs or sends a language pack. showConversationTranslation
 * pushes the sheet, waits for its route to close and turns the result into a record; in between,
 * the sheet's controller stores the tapped tag and asks for closing. Both controllers share a
 * small Live record with their coroutines and null its owner pointer on destruction, so a
 * coroutine that resumes late can tell the controller is gone. Saves and transfers also recheck
 * that their screen is still current before they report an outcome.
 */
#include "ulvoxen_app/screens/bubbles/translation_views.h"

#include <QCoroTask>
#include <QPointer>
#include <QUrl>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/translation_languages.h"
#include "ulvoxen_app/utils/attachment_labels.h"

namespace ulvox {

TranslationSourceChoicesModel::TranslationSourceChoicesModel(QObject* parent) : QAbstractListModel(parent) {}

// The locale has to be stored before refilter runs, because the filter is given it. A query typed
// earlier is kept and applied to the new list.
void TranslationSourceChoicesModel::setChoices(QStringList offered, std::optional<QString> selected,
                                               LocaleCode locale) {
    m_offered = std::move(offered);
    m_selected = std::move(selected);
    m_locale = std::move(locale);
    refilter();
}

void TranslationSourceChoicesModel::setQuery(const QString& text) {
    // Normalising first makes " Fr " and "fr" the same query, so the second one returns below
    // without a signal or a model reset. The property then reads back as "fr", not as it was
    // typed.
    const QString query = text.trimmed().toLower();
    if (query == m_query) return;
    m_query = query;
    // Sent before the rows are rebuilt, so a directly connected handler still sees the previous
    // listedTags.
    Q_EMIT queryChanged();
    refilter();
}

void TranslationSourceChoicesModel::refilter() {
    // The rows may change only between the begin and end calls; views drop their old indexes
    // there, and a filter can change many rows at once.
    beginResetModel();
    m_listed = filterTranslationSources(m_offered, m_query, m_locale);
    endResetModel();
}

int TranslationSourceChoicesModel::rowCount(const QModelIndex& parent) const {
    // The list is flat, so a valid parent, which is one of the rows, has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_listed.size());
}

QVariant TranslationSourceChoicesModel::data(const QModelIndex& index, int role) const {
    // An index kept from a longer list can lie past the end of a shorter one, and at() below
    // requires a row that exists.
    if (!index.isValid() || index.row() >= m_listed.size()) return {};
    const QString& tag = m_listed.at(index.row());
    switch (role) {
    case TagRole:
        return tag;
    case Qt::DisplayRole:
    case NameRole:
        return translationLanguageName(tag, m_locale);
    case SelectedRole:
        // The comparison is exact and case-sensitive, and without a selection it is false for each
        // row.
        return m_selected && *m_selected == tag;
    default:
        return {};
    }
}

QHash<int, QByteArray> TranslationSourceChoicesModel::roleNames() const {
    // This replaces the base class's names, so QML reaches a row through these three;
    // Qt::DisplayRole is still answered for C++ callers.
    return {{TagRole, "tag"}, {NameRole, "name"}, {SelectedRole, "selected"}};
}

ConversationTranslationSheetController::ConversationTranslationSheetController(AppServices& services, Inputs inputs,
                                                                               AppLocalizations texts,
                                                                               QObject* parent)
    : QObject(parent),
      m_texts(std::move(texts)),
      m_inputs(std::move(inputs)),
      m_runtime(services.read<TranslationRuntime>()),
      m_preferences(services.read<TranslationPreferences>()),
      m_ui(services.contains<AppUi>() ? services.read<AppUi>() : nullptr),
      m_live(std::make_shared<Live>(Live{this})) {
    // Worked out once per sheet: a catalogue that changes while the sheet is open does not alter
    // the offered list.
    m_offered = translationSourcesTo(m_runtime->catalogue(), m_inputs.locale);
    // The automatic source wins over the last manual one. With automatic "de" and manual "fr",
    // "de" is marked; with "fr" alone, "fr" is marked but showSwitch stays false, because it looks
    // at the automatic source only.
    if (m_inputs.automaticSource) {
        m_selected = QString::fromStdString(*m_inputs.automaticSource);
    } else if (auto manual = m_preferences->lastManualSource(m_inputs.conversation)) {
        m_selected = QString::fromStdString(*manual);
    }
    m_choices.setChoices(m_offered, m_selected, m_inputs.locale);
    // The question may be answered after the sheet has gone, so the task holds the runtime
    // strongly and the controller only through the weak Live record.
    const std::weak_ptr<Live> live = m_live;
    const auto runtime = m_runtime;
    m_tasks.start(
        [live, runtime]() -> QCoro::Task<void> {
            bool answer = false;
            // An exception leaves the answer false, so the sheet ends with its unavailable text
            // instead of staying at "not known yet".
            try {
                auto asking = runtime->isAvailable();
                answer = co_await asking;
            } catch (const std::exception& error) {
                qDebug("The translation engine did not answer: %s", error.what());
            }
            const auto current = live.lock();
            if (!current || !current->owner) co_return;
            current->owner->m_availability = answer;
            Q_EMIT current->owner->changed();
        },
        "translation sheet availability");
}

// The body runs before the members are destroyed, so a coroutine that holds the Live record at
// that moment already reads a null owner.
ConversationTranslationSheetController::~ConversationTranslationSheetController() { m_live->owner = nullptr; }

bool ConversationTranslationSheetController::showChoices() const {
    return m_availability.value_or(false) && !m_offered.isEmpty();
}

QString ConversationTranslationSheetController::unavailableText() const {
    // Nothing is said while the answer is still unknown. After it, a working engine with no
    // offered language gives the language text, and an engine that is not available gives the
    // general one.
    if (!m_availability || showChoices()) return {};
    return *m_availability ? m_texts.translationLanguageUnavailable() : m_texts.translationUnavailable();
}

QVariantMap ConversationTranslationSheetController::texts() const {
    return {{QStringLiteral("always"), m_texts.translationAlways()},
            {QStringLiteral("heading"), m_texts.translationChooseSource()},
            {QStringLiteral("search"), m_texts.searchConversations()}};
}

void ConversationTranslationSheetController::save(const QString& tag) {
    std::optional<QString> source;
    // An empty tag becomes an empty optional, which runSave stores as no automatic source.
    if (!tag.isEmpty()) source = tag;
    m_tasks.start(
        [this, source]() -> QCoro::Task<void> {
            auto saving = runSave(source);
            co_await saving;
        },
        "conversation translation save");
}

QCoro::Task<void> ConversationTranslationSheetController::runSave(std::optional<QString> source) {
    const std::weak_ptr<Live> live = m_live;
    const Check sheet = m_inputs.sheetCurrent;
    // Without AppUi the guard is constantly true, and the sheet check and the owner decide alone.
    const AppUi::Guard visible = m_ui ? m_ui->captureVisibleContent() : AppUi::Guard([] { return true; });
    // The owner is tested first, so the other checks are skipped once the controller is gone. The
    // same check goes to setAutomaticSource and is used again after the wait.
    const Check isCurrent = [live, sheet, visible]() {
        const auto current = live.lock();
        return current && current->owner && (!sheet || sheet()) && visible();
    };
    // One save at a time: a second tap during the first returns here with no signal and no error.
    if (m_saving || !isCurrent()) co_return;
    m_saving = true;
    m_failed = false;
    Q_EMIT changed();
    // The local pointer keeps the service alive across the wait even if the controller and its own
    // pointer are destroyed.
    const auto preferences = m_preferences;
    bool saved = false;
    try {
        std::optional<std::string> tag;
        if (source) tag = source->toStdString();
        auto storing = preferences->setAutomaticSource(m_inputs.conversation, tag, isCurrent);
        co_await storing;
        saved = true;
    } catch (const std::exception& error) {
        qDebug("The conversation's translation was not saved: %s", error.what());
    }
    // No member may be read between the wait and this test, since the controller can have been
    // destroyed meanwhile.
    const auto current = live.lock();
    if (!current || !current->owner) co_return;
    const bool stillCurrent = isCurrent();
    // A save that finishes after the content was hidden gives neither a result nor an error, even
    // if the tag was stored.
    if (stillCurrent && saved) {
        m_result = QVariantMap{{QStringLiteral("source"), source.value_or(QString())}};
    } else if (stillCurrent) {
        m_failed = true;
    }
    // If the sheet's route is no longer current, the saving flag stays set and a later save
    // returns at once.
    if (!sheet || sheet()) {
        m_saving = false;
        Q_EMIT changed();
    }
    // Last on purpose: a handler may close the sheet and destroy this controller, so no member is
    // used after the signal.
    if (stillCurrent && saved) Q_EMIT closeRequested(*m_result);
}

QCoro::Task<std::optional<QVariantMap>> showConversationTranslation(AppServices& services,
                                                                    TranslationConversationKey conversation,
                                                                    std::optional<std::string> automaticSource) {
    const auto ui = services.read<AppUi>();
    if (!ui->root()) co_return std::nullopt;
    Navigator& navigator = screensRootOf(*ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    // The check in the inputs is needed before push has given an id, so both share this slot.
    // Until it is filled sheetCurrent answers false, and a save is refused.
    auto route = std::make_shared<std::optional<std::uint64_t>>();
    ConversationTranslationSheetController::Inputs inputs;
    inputs.conversation = std::move(conversation);
    inputs.automaticSource = std::move(automaticSource);
    inputs.locale = ui->locale().value_or(LocaleCode::parse(u"en"));
    inputs.sheetCurrent = [guarded, route] { return guarded && *route && guarded->isCurrent(**route); };
    auto controller =
        std::make_unique<ConversationTranslationSheetController>(services, std::move(inputs), graphTexts(services));
    const auto pushed =
        navigator.push(RouteKind::bottomSheet, QUrl(QString::fromLatin1(kConversationTranslationPopupUrl)),
                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return std::nullopt;
    *route = pushed->id;
    // The controller goes with its sheet.
    auto closing = navigator.routeClosed(*pushed, controller);
    // A dismissed sheet gives a value without a "source" key, which ends as nothing. A record with
    // "source" set to "" has the key, so switching off is still told apart from dismissing.
    const QVariant result = co_await closing;
    const QVariantMap record = result.toMap();
    if (!record.contains(QStringLiteral("source"))) co_return std::nullopt;
    co_return std::optional<QVariantMap>(record);
}

QCoro::Task<std::optional<std::string>> readConversationTranslation(AppServices& services,
                                                                    TranslationConversationKey conversation) {
    // Asked before read, because reading a service that is not registered throws.
    if (!services.contains<TranslationPreferences>()) co_return std::nullopt;
    const auto preferences = services.read<TranslationPreferences>();
    try {
        auto reading = preferences->automaticSource(conversation);
        co_return co_await reading;
    } catch (const std::exception& error) {
        qDebug("A conversation's translation could not be read: %s", error.what());
    }
    co_return std::nullopt;
}

TranslationTransferCardController::TranslationTransferCardController(AppServices& services, Inputs inputs,
                                                                     AppLocalizations texts, QObject* parent)
    : QObject(parent),
      m_texts(std::move(texts)),
      m_services(&services),
      m_inputs(std::move(inputs)),
      m_transfers(services.contains<TranslationTransfers>() ? services.read<TranslationTransfers>() : nullptr),
      m_ui(services.contains<AppUi>() ? services.read<AppUi>() : nullptr),
      m_live(std::make_shared<Live>(Live{this})) {
    if (services.contains<TranslationRuntime>()) {
        // Looked up once. A pack installed through this card later shows as done through m_done,
        // not through this flag.
        m_installed = services.read<TranslationRuntime>()->contains(m_inputs.pack);
    }
}

TranslationTransferCardController::~TranslationTransferCardController() { m_live->owner = nullptr; }

// A received pack is shown in either case; a request to send one is shown only if the pack was
// installed here when the card was made.
bool TranslationTransferCardController::visible() const { return !m_inputs.share || m_installed; }

QString TranslationTransferCardController::pairLine() const {
    if (m_inputs.share) return {};
    return translationLanguageName(QString::fromStdString(m_inputs.pack.direction.source), m_inputs.locale) +
           QStringLiteral(" → ") +
           translationLanguageName(QString::fromStdString(m_inputs.pack.direction.target), m_inputs.locale);
}

QString TranslationTransferCardController::sizeText() const { return attachmentSizeLabel(m_inputs.pack.data.bytes(), m_texts); }

QString TranslationTransferCardController::doneText() const {
    // For a received pack that was already installed, done() is true from the start, so the text
    // stands without a tap.
    if (!done()) return {};
    return m_inputs.share ? m_texts.success() : m_texts.translationInstalled();
}

QString TranslationTransferCardController::buttonText() const {
    if (done()) return {};
    return m_inputs.share ? m_texts.translationSendSize(sizeText()) : m_texts.translationInstall();
}

void TranslationTransferCardController::act() {
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto acting = runAct();
            co_await acting;
        },
        "translation pack transfer");
}

QCoro::Task<void> TranslationTransferCardController::runAct() {
    // A tap counts only while no transfer runs, none has finished and the card is shown.
    if (m_busy || done() || !visible()) co_return;
    const std::weak_ptr<Live> live = m_live;
    const std::string uniqueId = m_inputs.message.uniqueId;
    const TranslationPack pack = m_inputs.pack;
    AppServices* const services = m_services;
    const Check route = m_inputs.routeCurrent;
    const AppUi::Guard visibleContent = m_ui ? m_ui->captureVisibleContent() : AppUi::Guard([] { return true; });
    // Compares the card's inputs with copies taken at the tap, so an outcome is applied only to
    // the message and pack it belongs to. The transfer service gets the same check.
    const Check isCurrent = [live, uniqueId, pack, services, route, visibleContent]() {
        const auto current = live.lock();
        auto* self = current ? current->owner : nullptr;
        if (!self || (route && !route()) || !visibleContent()) return false;
        return self->m_inputs.message.uniqueId == uniqueId && self->m_inputs.pack == pack &&
               self->m_services == services;
    };
    if (!isCurrent()) co_return;
    m_busy = true;
    m_error.reset();
    Q_EMIT changed();
    const auto transfers = m_transfers;
    std::exception_ptr failure;
    try {
        // Thrown inside the try so that an absent service takes the same path as a failed transfer
        // and ends in an error text.
        if (!transfers) throw StateError("Translation transfers unavailable");
        if (m_inputs.share) {
            auto sharing = transfers->share(pack, m_inputs.message.fromDisplayName, isCurrent,
                                            m_inputs.message.fromDeviceId, m_inputs.message);
            const bool admitted = co_await sharing;
            // A share that returns false raised no exception of its own; turning it into one keeps
            // the card from being marked as done.
            if (!admitted) throw StateError("Language request not admitted");
        } else {
            auto installing = transfers->install(m_inputs.message, isCurrent);
            co_await installing;
        }
    } catch (...) {
        // The exception is kept, not handled here, because the owner must be checked before an
        // error text can be set.
        failure = std::current_exception();
    }
    const auto current = live.lock();
    if (!current || !current->owner) co_return;
    // When the card is no longer current the outcome is dropped without a text, but busy is still
    // cleared below, so the card can be tapped again.
    if (isCurrent()) {
        if (!failure) {
            m_done = true;
        } else {
            // Rethrowing sorts the failure by type, and handlers are tried in order, so the
            // specific types stand before std::exception. Withdrawn work sets no error: the card
            // simply returns to its button.
            try {
                std::rethrow_exception(failure);
            } catch (const TranslationDataMismatch&) {
                m_error = m_texts.translationPackMismatch();
            } catch (const TranslationWorkWithdrawn&) {
            } catch (const std::exception& error) {
                qDebug("A language pack was not transferred: %s", error.what());
                m_error = m_texts.error_generic();
            }
        }
    }
    m_busy = false;
    Q_EMIT changed();
}

}  // namespace ulvox
