/*
 * Forwards routes, dialogs and messages to the attached root, and answers whether content is in
 * front of the user from records that callers set and clear. An answer joins the content flag and
 * a matching view record with a mounted root and a resumed life cycle, while the geometry test for
 * text uses just the flag and the registered occluders. Records are keyed by owner pointer, so a
 * departing page cannot wipe its successor's. State is changed before the signals go out, so slots
 * read the new values.
 */
#include "ulvoxen_app/kernel/app_ui.h"

#include <algorithm>
#include <cmath>

#include <QCoroTask>
#include <QPointer>

#include "ulvoxen_app/kernel/app_services.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/l10n/locale_resolution.h"

namespace ulvox {

ErrorTexts ErrorTexts::of(const AppLocalizations& texts) {
    return ErrorTexts{
        .error = texts.error().toStdString(),
        .errorConnection = texts.error_connection().toStdString(),
        .errorBluetooth = texts.error_bluetooth().toStdString(),
        .errorPermission = texts.error_permission().toStdString(),
        .errorDatabase = texts.error_database().toStdString(),
        .errorEncryption = texts.error_encryption().toStdString(),
    };
}

// Needed beside isEmpty(): a comparison with NaN is false, so a rectangle with a NaN edge can pass
// as non-empty.
bool ScreenRect::isFinite() const {
    return std::isfinite(left) && std::isfinite(top) && std::isfinite(right) && std::isfinite(bottom);
}

// A null life cycle selects the process-wide one. The pointer is not owned and must outlive this
// object.
AppUi::AppUi(AppLifecycleBinding* lifecycle, QObject* parent)
    : QObject(parent),
      m_lifecycle(lifecycle != nullptr ? lifecycle : &AppLifecycleBinding::instance()),
      m_visibilityGeneration(std::make_shared<const int>(0)) {}

AppUi::~AppUi() = default;

bool AppUi::rootMounted() const { return m_root != nullptr && m_root->isMounted(); }

// Overriding this changes what theme() and locale() answer, but not foregroundWithNavigator(),
// which asks rootMounted() directly.
bool AppUi::hasContext() const { return rootMounted(); }

// The stored theme survives an unmount and is given again once a root is mounted.
AppUiTheme AppUi::theme() const { return hasContext() ? m_theme : AppUiTheme{}; }

void AppUi::setTheme(const AppUiTheme& theme) { m_theme = theme; }

std::optional<LocaleCode> AppUi::locale() const { return hasContext() ? m_locale : std::nullopt; }

void AppUi::setLocale(std::optional<LocaleCode> locale) { m_locale = std::move(locale); }

ErrorTexts AppUi::errorTexts() const { return ErrorTexts::of(systemLocalizations(locale())); }

std::optional<SharedResult<QVariant>> AppUi::open(const QUrl& page, const QVariantMap& properties) {
    if (m_root == nullptr) return std::nullopt;
    return m_root->openPage(page, properties);
}

std::optional<SharedResult<QVariant>> AppUi::openDialog(const QUrl& dialog, const QVariantMap& properties) {
    if (m_root == nullptr) return std::nullopt;
    return m_root->openDialog(dialog, properties);
}

// The parameters are taken by value because the coroutine may outlive the caller's arguments. An
// empty optional means that no dialog was pushed; a closed dialog gives a filled one, even if its
// QVariant is invalid.
QCoro::Task<std::optional<QVariant>> AppUiRoot::showDialog(QUrl dialog, QVariantMap properties) {
    const std::optional<SharedResult<QVariant>> route = openDialog(dialog, properties);
    if (!route) co_return std::nullopt;
    const SharedResult<QVariant> closed = *route;
    std::optional<QVariant> result = co_await closed;
    co_return result;
}

QCoro::Task<std::optional<QVariant>> AppUi::showDialog(QUrl dialog, QVariantMap properties) {
    // Held by the wait: the root may be replaced while the dialog is open.
    const std::shared_ptr<AppUiRoot> root = m_root;
    if (root == nullptr) co_return std::nullopt;
    // The call is virtual, so a root that ends the wait early on unmounting does so here too, and
    // its exception passes through the co_await.
    auto showing = root->showDialog(std::move(dialog), std::move(properties));
    std::optional<QVariant> result = co_await showing;
    co_return result;
}

void AppUi::message(const std::string& title, const std::string& text, std::optional<std::uint32_t> backgroundColor,
                    std::optional<std::uint32_t> colorText) {
    // An absent colour becomes an invalid QVariant, which keeps it distinct from the valid value
    // 0, fully transparent black.
    const auto colour = [](std::optional<std::uint32_t> value) {
        return value ? QVariant::fromValue(static_cast<quint32>(*value)) : QVariant();
    };
    if (m_root == nullptr) return;
    m_root->showMessage(QString::fromStdString(title), QString::fromStdString(text), colour(backgroundColor),
                        colour(colorText));
}

void AppUi::setContentVisibility(bool visible) {
    if (visible == m_contentVisible) return;
    // Dropping the old token expires the weak reference in each guard captured so far. A guard
    // taken before hiding therefore stays false after the content is shown again.
    if (!visible) m_visibilityGeneration = std::make_shared<const int>(0);
    m_contentVisible = visible;
    Q_EMIT contentVisibleChanged(visible);
    bumpRevision();
}

AppUi::Guard AppUi::captureVisibleContent() const {
    // A guard captured while hidden is false for good, even if the content appears later.
    if (!m_contentVisible) return [] { return false; };
    std::weak_ptr<const int> generation = m_visibilityGeneration;
    // The guard may outlive this object: it holds only weak references.
    return [generation, self = QPointer<const AppUi>(this)] {
        if (self.isNull() || !self->m_contentVisible) return false;
        const auto current = generation.lock();
        return current != nullptr && current == self->m_visibilityGeneration;
    };
}

// Counts changes of the content flag and of the occluder list. An occluder that merely moves
// behind its registered callback does not raise the number.
void AppUi::bumpRevision() {
    ++m_visibilityRevision;
    Q_EMIT visibilityRevisionChanged(m_visibilityRevision);
}

bool AppUi::foregroundWithNavigator() const { return rootMounted() && m_lifecycle->isResumed(); }

// The last writer wins, whoever held the record before.
void AppUi::setGroupView(const UiOwner& owner, std::optional<QString> groupId, bool shown) {
    m_groupOwner = owner;
    m_groupId = std::move(groupId);
    m_groupShown = shown;
}

void AppUi::clearGroupView(const UiOwner& owner) {
    // If page B has set its view before page A clears, A no longer matches and B's record stays. A
    // null owner is refused, as it would otherwise equal the reset one.
    if (!owner || owner != m_groupOwner) return;
    m_groupOwner.reset();
    m_groupId.reset();
    m_groupShown = false;
}

bool AppUi::isGroupVisible(const QString& groupId) const {
    return m_contentVisible && m_groupShown && m_groupId == groupId && foregroundWithNavigator();
}

void AppUi::setBitchatView(const UiOwner& owner, BitchatView view) {
    m_bitchatOwner = owner;
    m_bitchatView = std::move(view);
    Q_EMIT bitchatViewChanged();
}

void AppUi::clearBitchatView(const UiOwner& owner) {
    if (!owner || owner != m_bitchatOwner) return;
    m_bitchatOwner.reset();
    m_bitchatView.reset();
    Q_EMIT bitchatViewChanged();
}

bool AppUi::isBitchatVisible(const QString& owner, const QString& persona, const QString& noise) const {
    if (!m_contentVisible || !m_bitchatView) return false;
    const BitchatView& view = *m_bitchatView;
    if (view.owner != owner || view.persona != persona || view.noise != noise) return false;
    // Asked after the cheap comparisons; a view without this callback counts as not current, since
    // calling an empty std::function throws.
    if (!view.isCurrent || !view.isCurrent()) return false;
    return foregroundWithNavigator();
}

void AppUi::addBitchatOcclusion(const UiOwner& owner, RectCallback rect) {
    const auto it = std::find_if(m_occlusions.begin(), m_occlusions.end(),
                                 [&](const auto& entry) { return entry.first == owner; });
    if (it != m_occlusions.end()) {
        // An owner has one entry, so registering again replaces its callback in place.
        it->second = std::move(rect);
    } else {
        m_occlusions.emplace_back(owner, std::move(rect));
    }
    bumpRevision();
}

void AppUi::removeBitchatOcclusion(const UiOwner& owner) {
    const auto it = std::find_if(m_occlusions.begin(), m_occlusions.end(),
                                 [&](const auto& entry) { return entry.first == owner; });
    if (it == m_occlusions.end()) return;
    m_occlusions.erase(it);
    bumpRevision();
}

// True when some part of the rectangle remains uncovered, not necessarily all of it. Each occluder
// is subtracted in turn from the pieces the earlier ones left.
bool AppUi::isBitchatTextUncovered(const ScreenRect& rect) const {
    if (!m_contentVisible) return false;
    if (rect.isEmpty() || !rect.isFinite()) return false;
    std::vector<ScreenRect> uncovered{rect};
    // A copy: a callback may change the occlusions.
    const auto occlusions = m_occlusions;
    for (const auto& [owner, callback] : occlusions) {
        std::optional<ScreenRect> occluder;
        try {
            occluder = callback();
        } catch (...) {
            // A failing owner counts as covering everything.
            return false;
        }
        // No rectangle, or an empty one, covers nothing. This comes before the finiteness test,
        // which treats a non-empty rectangle with an unbounded or NaN edge as covering everything.
        if (!occluder || occluder->isEmpty()) continue;
        if (!occluder->isFinite()) return false;
        std::vector<ScreenRect> next;
        for (const auto& r : uncovered) {
            const ScreenRect i{std::max(r.left, occluder->left), std::max(r.top, occluder->top),
                               std::min(r.right, occluder->right), std::min(r.bottom, occluder->bottom)};
            // Rectangles that merely touch also land here: a piece ending at 40 and an occluder
            // starting at 40 leave the piece whole.
            if (i.isEmpty()) {
                next.push_back(r);
                continue;
            }
            // The top and bottom bands take the full width and the side bands just the height of
            // the overlap, so the pieces never overlap. Text (0, 0, 100, 20) under an occluder
            // (40, 0, 60, 20) leaves (0, 0, 40, 20) and (60, 0, 100, 20); the other two bands have
            // no height.
            for (const ScreenRect& band : {ScreenRect{r.left, r.top, r.right, i.top},
                                           ScreenRect{r.left, i.bottom, r.right, r.bottom},
                                           ScreenRect{r.left, i.top, i.left, i.bottom},
                                           ScreenRect{i.right, i.top, r.right, i.bottom}}) {
                if (!band.isEmpty()) next.push_back(band);
            }
        }
        if (next.empty()) return false;
        uncovered = std::move(next);
    }
    return true;
}

void AppUi::requestPeople() {
    // A counter rather than a flag, so that a repeated request is again a change to observers.
    ++m_peopleRequests;
    Q_EMIT peopleRequestsChanged(m_peopleRequests);
}

AppLocalizations graphTexts(AppServices& services) {
    std::optional<LocaleCode> locale;
    // A graph without a registered AppUi and one whose root is not mounted both pass an empty
    // locale on.
    if (services.contains<AppUi>()) locale = services.read<AppUi>()->locale();
    return systemLocalizations(locale);
}

}  // namespace ulvox
