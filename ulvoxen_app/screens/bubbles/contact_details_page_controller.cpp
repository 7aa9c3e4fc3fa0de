/*
 * Loads the user's contact details into one text per field, takes edits, checks them and writes
 * them back. Loading and saving are coroutines that may resume after the controller is gone, so
 * they test a weak liveness token before touching members. A generation counter, raised when the
 * app leaves the resumed state or the route stops being current, marks results that arrive at a
 * page that has moved on. Saving needs the revision a load brought. The functions at the end push
 * the page and tie the controller to its route.
 */
#include "ulvoxen_app/screens/bubbles/contact_details_page_controller.h"

#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QCoroTask>
#include <QPointer>
#include <QStringList>
#include <QUrl>

#include "ulvox_protocol/errors.h"
#include "ulvoxen_app/screens/kit/navigator.h"
#include "ulvoxen_app/screens/kit/screens_root.h"
#include "ulvoxen_app/kernel/app_lifecycle_binding.h"
#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/kernel/app_ui.h"
#include "ulvoxen_app/screens/bubbles/contact_card_fields.h"

namespace ulvox {
namespace {

// Entry i must be the enumerator whose value is i. fields() and save() walk m_editors in this
// order and loadSteps() fills it so, while edit() and text() index it by the enumerator's value; a
// mismatch would put an edit into another field's text.
constexpr std::array<ContactDetailField, ContactDetailsPageController::kFieldCount> kFields{
    ContactDetailField::displayName, ContactDetailField::givenName, ContactDetailField::familyName,
    ContactDetailField::phone,       ContactDetailField::email,     ContactDetailField::organization,
    ContactDetailField::note};

bool isList(ContactDetailField field) { return field == ContactDetailField::phone || field == ContactDetailField::email; }

// Writes one value per line, the form save() splits again. An empty list gives an empty text.
QString detailsJoined(const std::vector<std::string>& values) {
    QStringList lines;
    for (const auto& value : values) lines.push_back(QString::fromStdString(value));
    return lines.join(QLatin1Char('\n'));
}

}  // namespace

ContactDetailsPageController::ContactDetailsPageController(ContactDetailsPageInputs inputs, AppLocalizations texts,
                                                           QObject* parent)
    : QObject(parent), m_inputs(std::move(inputs)), m_texts(std::move(texts)),
      m_alive(std::make_shared<const int>(0)) {
    if (m_inputs.lifecycle) {
        m_lifecycleConnection = connect(m_inputs.lifecycle, &AppLifecycleBinding::stateChanged, this,
                                        [this] { lifecycleChanged(); });
    }
}

ContactDetailsPageController::~ContactDetailsPageController() {
    disconnect(m_lifecycleConnection);
    // Running coroutines hold this token weakly, so once it is dropped their next check fails
    // before they read a member.
    m_alive.reset();
    ++m_generation;
}

// Tells whether the page may act now. What is not set does not block: no route callback counts as
// current, and a lifecycle without a known state counts as resumed. Only a missing or outdated
// profile, a covered route or a known state other than resumed says no.
bool ContactDetailsPageController::current() const {
    if (!m_alive || !m_inputs.profile || !m_inputs.profile->current()) return false;
    if (m_inputs.routeCurrent && !m_inputs.routeCurrent()) return false;
    if (m_inputs.lifecycle) {
        const auto state = m_inputs.lifecycle->state();
        if (state && *state != AppLifecycleState::resumed) return false;
    }
    return true;
}

void ContactDetailsPageController::lifecycleChanged() {
    const auto state = m_inputs.lifecycle ? m_inputs.lifecycle->state() : std::nullopt;
    // Raising the generation makes a load or save already under way stale for good, even if the
    // app is resumed again before it completes.
    if (state != AppLifecycleState::resumed) ++m_generation;
    Q_EMIT changed();
}

void ContactDetailsPageController::routeChanged() {
    const bool now = !m_inputs.routeCurrent || m_inputs.routeCurrent();
    // Only the step from current to not current counts. Repeated calls while the route stays
    // covered, and its return to the front, leave the generation alone.
    if (m_routeWasCurrent && !now) ++m_generation;
    m_routeWasCurrent = now;
}

// Ignores route and lifecycle, unlike current(), so a page that is covered or in the background
// still counts as editing and keeps its texts.
bool ContactDetailsPageController::editing() const {
    return m_revision.has_value() && m_inputs.profile && m_inputs.profile->current();
}

// True once a load has ended without ever bringing a revision, whether it failed or its result was
// dropped as stale.
bool ContactDetailsPageController::retryShown() const {
    return !m_loading && !editing() && m_inputs.profile && m_inputs.profile->current();
}

QVariantList ContactDetailsPageController::fields() const {
    QVariantList rows;
    const std::array<QString, kFieldCount> labels{
        m_texts.contactDetailsDisplayName(), m_texts.contactDetailsGivenName(), m_texts.contactDetailsFamilyName(),
        m_texts.contactDetailsPhones(),      m_texts.contactDetailsEmails(),    m_texts.contactDetailsOrganization(),
        m_texts.note()};
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const auto field = kFields[i];
        // A list field holds up to five values in one editor, so its maxLength is five sizes plus
        // the four line breaks between them: a size of 20 gives 20 * 5 + 4 = 104.
        const int size = static_cast<int>(maxBytes(field));
        const bool list = isList(field);
        const bool multiline = list || field == ContactDetailField::note;
        rows.push_back(QVariantMap{
            {QStringLiteral("key"), contactDetailFieldName(field)},
            {QStringLiteral("label"), labels[i]},
            {QStringLiteral("text"), m_editors[i]},
            {QStringLiteral("invalid"), m_invalid.contains(field)},
            {QStringLiteral("multiline"), multiline},
            {QStringLiteral("maxLength"), list ? size * 5 + 4 : size},
            {QStringLiteral("capitalization"),
             list ? QStringLiteral("none") : field == ContactDetailField::note ? QStringLiteral("sentences")
                                                                              : QStringLiteral("words")},
        });
    }
    return rows;
}

QStringList ContactDetailsPageController::fieldKeys() const {
    QStringList keys;
    for (auto field : kFields) keys.push_back(contactDetailFieldName(field));
    return keys;
}

QVariantMap ContactDetailsPageController::texts() const {
    return {{QStringLiteral("title"), m_texts.myContactDetails()},
            {QStringLiteral("invalid"), m_texts.contactDetailsInvalid()},
            {QStringLiteral("storage"), m_texts.storageUnavailableBody()},
            {QStringLiteral("retry"), m_texts.retryAction()},
            {QStringLiteral("saveFailed"), m_texts.error_database()},
            {QStringLiteral("save"), m_texts.save_changes()},
            {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
}

void ContactDetailsPageController::load() {
    if (!m_alive) return;
    m_tasks.start(
        [this]() -> QCoro::Task<void> {
            auto loading = loadSteps();
            co_await loading;
        },
        "contact details load");
}

QCoro::Task<void> ContactDetailsPageController::loadSteps() {
    const std::weak_ptr<const int> alive = m_alive;
    m_loading = true;
    Q_EMIT changed();
    // Taken before the wait, to be compared with the counter after it.
    const std::uint64_t generation = m_generation;
    try {
        const auto profile = m_inputs.profile;
        if (!profile) throw StateError("Contact details unavailable");
        auto loading = profile->load();
        const LoadedContactDetails loaded = co_await loading;
        // The token comes first because current() and m_generation belong to an object that may be
        // gone. A stale result is dropped whole, so texts and revision always come from the same
        // load.
        if (!alive.expired() && current() && m_generation == generation) {
            const auto& details = loaded.details;
            m_editors = {QString::fromStdString(details.displayName()), QString::fromStdString(details.givenName()),
                         QString::fromStdString(details.familyName()), detailsJoined(details.phones()),
                         detailsJoined(details.emails()), QString::fromStdString(details.organization()),
                         QString::fromStdString(details.note())};
            m_revision = loaded.revision;
            m_invalid.clear();
            m_dirty = false;
        }
    } catch (const std::exception& error) {
        // The editors and any earlier revision stay as they were. After a failed first load there
        // is no revision, so retryShown() turns true below.
        qDebug("The contact details page could not load: %s", error.what());
    }
    if (alive.expired()) co_return;
    m_loading = false;
    Q_EMIT changed();
}

// Unknown names are ignored, and so is typing during a save, so the texts cannot drift from the
// values being written.
void ContactDetailsPageController::edit(const QString& name, const QString& text) {
    const auto field = contactDetailFieldOfName(name);
    if (!field || m_saving) return;
    auto& editor = m_editors[static_cast<std::size_t>(*field)];
    // An editor that only reports back the text it was given must not mark the page as changed.
    if (editor == text) return;
    editor = text;
    m_dirty = true;
    m_invalid.erase(*field);
    Q_EMIT changed();
}

// Normalises the fields into fresh values, then starts the write. The loop goes on past a bad
// field, so one attempt marks all fields that fail; the editors keep the text as typed.
void ContactDetailsPageController::save() {
    if (!current() || m_saving || !m_dirty || !m_revision) return;
    m_invalid.clear();
    ContactDetails::Fields values;
    for (std::size_t i = 0; i < kFieldCount; ++i) {
        const auto field = kFields[i];
        try {
            if (isList(field)) {
                std::vector<std::string> list;
                for (const auto& line : m_editors[i].split(QLatin1Char('\n'))) {
                    if (line.trimmed().isEmpty()) continue;
                    list.push_back(normalize(field, line.toStdString()));
                }
                // Counted after blank lines are dropped, so five numbers with empty lines between
                // them still pass.
                if (list.size() > ContactDetails::kMaxValues) {
                    m_invalid.insert(field);
                    continue;
                }
                (field == ContactDetailField::phone ? values.phones : values.emails) = std::move(list);
                continue;
            }
            std::string value = normalize(field, m_editors[i].toStdString());
            switch (field) {
            case ContactDetailField::displayName: values.displayName = std::move(value); break;
            case ContactDetailField::givenName: values.givenName = std::move(value); break;
            case ContactDetailField::familyName: values.familyName = std::move(value); break;
            case ContactDetailField::organization: values.organization = std::move(value); break;
            case ContactDetailField::note: values.note = std::move(value); break;
            default: break;
            }
        } catch (const FormatError&) {
            m_invalid.insert(field);
        }
    }
    if (!m_invalid.empty()) {
        m_saveFailed = false;
        Q_EMIT changed();
        // The set is ordered by enumerator value, so the lowest failing field is revealed: with
        // phone and note both invalid, that is phone.
        Q_EMIT revealField(contactDetailFieldName(*m_invalid.begin()));
        return;
    }
    ContactDetails details;
    try {
        // The values can still be refused together after each has passed alone. No single field is
        // to blame then, so the general failure is shown instead of a mark.
        details = ContactDetails(values);
    } catch (const FormatError&) {
        m_saveFailed = true;
        Q_EMIT changed();
        return;
    }
    const std::uint64_t generation = m_generation;
    const ContactDetailsRevision revision = *m_revision;
    // Set before the task starts, so a second save() returns at its first check and edit() is
    // closed.
    m_saving = true;
    m_saveFailed = false;
    Q_EMIT changed();
    m_tasks.start(
        [this, details, revision, generation]() -> QCoro::Task<void> {
            auto saving = saveSteps(details, revision, generation);
            co_await saving;
        },
        "contact details save");
}

// Takes its arguments by value, so they live in the coroutine's frame across the wait. The profile
// is not null here because save() has checked current().
QCoro::Task<void> ContactDetailsPageController::saveSteps(ContactDetails details, ContactDetailsRevision revision,
                                                          std::uint64_t generation) {
    const std::weak_ptr<const int> alive = m_alive;
    const auto profile = m_inputs.profile;
    // Handed to the profile together with the revision, so it can ask whether the page still
    // stands behind this write. The weak token lets it be called after the controller is gone.
    auto allowed = [this, alive, generation] { return !alive.expired() && current() && m_generation == generation; };
    try {
        auto saving = profile->save(details, allowed, revision);
        const ContactDetailsRevision saved = co_await saving;
        if (alive.expired()) co_return;
        // The write succeeded but the page was covered or paused meanwhile, so it stays open
        // without a message. It must take over the new revision, or its next save would go out
        // with the old one.
        if (!current() || m_generation != generation) {
            m_revision = saved;
            m_dirty = false;
        } else {
            if (m_inputs.message) m_inputs.message(m_texts.profile_updated());
            m_saving = false;
            Q_EMIT changed();
            // The handler pops the page, which may take the controller with it, so nothing may
            // touch a member after this signal.
            Q_EMIT closeRequested();
            co_return;
        }
    } catch (const std::exception& error) {
        qDebug("The contact details were not saved: %s", error.what());
        // m_dirty stays set, so the user can save the same texts again.
        if (!alive.expired()) m_saveFailed = true;
    }
    if (alive.expired()) co_return;
    m_saving = false;
    Q_EMIT changed();
}

// Ends without showing anything when there is no root, no profile, or the push is refused. The
// controller exists before the push because the page receives it as a property.
QCoro::Task<void> showContactDetailsPage(AppUi& ui, AppLocalizations texts, std::shared_ptr<ContactDetailsProfile> profile) {
    if (!ui.root() || !profile) co_return;
    Navigator& navigator = screensRootOf(ui).navigator();
    const QPointer<Navigator> guarded(&navigator);
    ContactDetailsPageInputs inputs;
    inputs.profile = profile;
    inputs.lifecycle = &ui.lifecycle();
    const QPointer<AppUi> weakUi(&ui);
    inputs.message = [weakUi](const QString& text) {
        if (weakUi) weakUi->message(std::string(), text.toStdString());
    };
    auto controller = std::make_unique<ContactDetailsPageController>(std::move(inputs), std::move(texts));
    const auto pushed = navigator.push(RouteKind::page, QUrl(QString::fromLatin1(kContactDetailsPageUrl)),
                                       {{QStringLiteral("controller"), QVariant::fromValue<QObject*>(controller.get())}});
    if (!pushed) co_return;
    const auto route = pushed->id;
    // The route's id is known only after the push. Until this line the controller has no route
    // callback and takes itself as current.
    controller->setRouteCurrent([guarded, route] { return guarded && guarded->isCurrent(route); });
    QObject::connect(&navigator, &Navigator::coveredChanged, controller.get(),
                     [raw = controller.get(), route](quint64 id, bool) {
                         // The navigator reports every route it covers or uncovers; only this
                         // page's own id concerns the controller.
                         if (id == route) raw->routeChanged();
                     });
    QObject::connect(controller.get(), &ContactDetailsPageController::closeRequested, &navigator,
                     [guarded, route] {
                         if (guarded) guarded->popRoute(route);
                     });
    // Ends at once when the navigator goes from under the page.
    // The controller goes with its page.
    auto closing = navigator.routeClosed(*pushed, controller);
    co_await closing;
}

// Does nothing when the graph lacks the UI or the profile, or when the UI has no root yet. The
// start function holds the profile by shared pointer, so it lasts as long as the page needs it.
void openContactDetails(AppServices& services) {
    if (!services.contains<AppUi>() || !services.contains<ContactDetailsProfile>()) return;
    const auto ui = services.read<AppUi>();
    if (!ui->root()) return;
    // The page reaches its AppUi by reference: the navigator it runs under
    // belongs to that AppUi, so the page's coroutine ends first.
    screensRootOf(*ui).navigator().startScreen(
        [shown = ui.get(), texts = graphTexts(services), profile = services.read<ContactDetailsProfile>()] {
            return showContactDetailsPage(*shown, texts, profile);
        },
        "contact details");
}

}  // namespace ulvox
