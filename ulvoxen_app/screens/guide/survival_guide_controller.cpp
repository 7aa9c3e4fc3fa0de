/*
 * Runs the guide's list screen: it loads the core, opens a search index in the background and
 * offers rows that are either the themed list or the search results. Control goes from start to
 * loadCore, openIndex and search, and a failed step can be retried by itself. The background steps
 * may outlast the controller, so after each wait they first test the alive token and then compare
 * the core, index or generation they began with. State is changed before the signal, so a reader
 * sees the new values.
 */
#include "ulvoxen_app/screens/guide/survival_guide_controller.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLoggingCategory>

#include "ulvoxen_app/guide/emergency_numbers.h"
#include "ulvoxen_app/l10n/composed_texts.h"
#include "ulvoxen_app/l10n/locale_resolution.h"

namespace ulvox {

namespace {

Q_LOGGING_CATEGORY(lcGuide, "ulvoxen.guide")

constexpr SurvivalGuideTheme kThemes[] = {SurvivalGuideTheme::care, SurvivalGuideTheme::supplies,
                                          SurvivalGuideTheme::hazards};

QVariantMap articleRow(const SurvivalGuideArticle& article) {
    return {{QStringLiteral("kind"), QStringLiteral("article")},
            {QStringLiteral("id"), article.id},
            {QStringLiteral("title"), article.title},
            {QStringLiteral("rightToLeft"), guideTextStartsRightToLeft(article.title)}};
}

// Closes an index nobody searches any more; the index lives until its close
// has run, and a failed close is only logged.
void closeDropped(const std::shared_ptr<SurvivalGuideIndex>& index, const SharedResult<void>& closing) {
    // The empty continuation exists for its capture: it holds the index until the close has
    // finished.
    closing.future()
        .then([index] {})
        .onFailed([](const std::exception& error) {
            qCDebug(lcGuide) << "closing the guide index failed:" << error.what();
        });
}

}  // namespace

// The first strong character decides; digits, spaces and punctuation are passed over. "12"
// followed by an Arabic word is right to left, "12 kg" is not, and a text without a strong
// character counts as left to right.
bool guideTextStartsRightToLeft(const QString& text) {
    for (const QChar c : text) {
        switch (c.direction()) {
        case QChar::DirR:
        case QChar::DirAL:
            return true;
        case QChar::DirL:
            return false;
        default:
            break;
        }
    }
    return false;
}

// Cuts the name at the first underscore or hyphen: "fr_CA" and "fr-CA" give "fr", while "de_DE"
// falls back to "en".
QString guideLanguageFor(const QString& localeName) {
    const QString language = localeName.section(u'_', 0, 0).section(u'-', 0, 0);
    return language == u"fr" ? QStringLiteral("fr") : QStringLiteral("en");
}

// The region is read from the platform's preferred locales at each call, while the wording stays
// in the language of the given texts. This is why the notice can change while a screen is open.
QString currentGuideHealthNotice(const AppLocalizations& texts) {
    return guideHealthNotice(texts, emergencyNumbersOf(guideRegion(PreferredLocaleSource::current()->preferredLocales())));
}

SurvivalGuideController::SurvivalGuideController(std::shared_ptr<SurvivalGuideHost> host, AppLocalizations texts, QObject* parent)
    : QObject(parent), m_host(std::move(host)), m_texts(std::move(texts)) {
    m_textMap = {
        {QStringLiteral("title"), m_texts.guideTitle()},
        {QStringLiteral("error"), m_texts.error_generic()},
        {QStringLiteral("retry"), m_texts.retryAction()},
        {QStringLiteral("language"), m_texts.guideLanguage()},
        {QStringLiteral("search"), m_texts.guideSearch()},
        {QStringLiteral("clear"), m_texts.clear()},
        {QStringLiteral("unavailable"), m_texts.guideSearchUnavailable()},
        {QStringLiteral("noMatches"), m_texts.guideNoMatches()},
        {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")},
    };
    m_notice = currentGuideHealthNotice(m_texts);
    // The platform tells the application of new preferred locales so.
    if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
}

SurvivalGuideController::~SurvivalGuideController() {
    // Every running search is dropped, and the index closed.
    ++m_generation;
    // The index is detached from the member before it is closed, and the close continuation keeps
    // it alive after the controller is gone.
    if (const auto index = std::exchange(m_index, nullptr)) closeDropped(index, index->close());
}

bool SurvivalGuideController::eventFilter(QObject* watched, QEvent* event) {
    // The filter also receives events meant for other objects; only the application's own locale
    // change counts.
    if (event->type() == QEvent::LocaleChange && watched == QCoreApplication::instance()) refreshNotice();
    return QObject::eventFilter(watched, event);
}

QVariantList SurvivalGuideController::rows() const {
    QVariantList rows;
    if (!m_core) return rows;
    // An empty result is still a result: a search without matches gives no rows and does not fall
    // back to the themes.
    if (m_results) {
        for (const auto& article : *m_results) rows.append(articleRow(*article));
        return rows;
    }
    const auto articles = m_core->catalogue().inLanguage(m_language);
    for (const SurvivalGuideTheme theme : kThemes) {
        const QString title = theme == SurvivalGuideTheme::care       ? m_texts.guideThemeCare()
                              : theme == SurvivalGuideTheme::supplies ? m_texts.guideThemeSupplies()
                                                                      : m_texts.guideThemeHazards();
        // The heading is added before the articles are looked at, so a theme without an article in
        // this language still shows its heading.
        rows.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("heading")},
                                {QStringLiteral("id"), QString::number(static_cast<int>(theme))},
                                {QStringLiteral("title"), title},
                                {QStringLiteral("rightToLeft"), false}});
        for (const auto& article : articles) {
            const auto found = m_core->themes().find(article->id);
            // An article without an entry in the theme map appears under no heading.
            if (found != m_core->themes().end() && found->second == theme) rows.append(articleRow(*article));
        }
    }
    return rows;
}

void SurvivalGuideController::start() {
    // A second call must not reset the language the user may have chosen since the first.
    if (m_started) return;
    m_started = true;
    m_language = guideLanguageFor(m_texts.localeName());
    loadCore();
}

void SurvivalGuideController::loadCore() {
    try {
        m_core = std::make_shared<const SurvivalGuideCore>(m_host->loadCore());
    } catch (const std::exception& error) {
        qCWarning(lcGuide) << "the survival guide could not be loaded:" << error.what();
        // Without a core the rows are empty and the index is not opened; retryLoad can then try
        // again.
        m_core.reset();
    }
    Q_EMIT changed();
    if (m_core) openIndex();
}

void SurvivalGuideController::retryLoad() {
    // Applies only after a failed first load. A loaded core is not replaced.
    if (!m_started || m_core) return;
    loadCore();
}

void SurvivalGuideController::retrySearch() {
    if (m_core) openIndex();
}

void SurvivalGuideController::openIndex() {
    // One opening at a time, and none while an index is in place, so repeated retries are
    // harmless.
    if (m_opening || m_index || !m_core) return;
    m_opening = true;
    m_searchUnavailable = false;
    Q_EMIT changed();
    // The task takes its own core and the result of the last close. The alive token is held
    // weakly, so the task can notice the controller's end without prolonging it.
    m_tasks.start([this, alive = std::weak_ptr<const int>(m_alive), core = m_core, previous = m_lastClose] {
        return openIndexSteps(this, alive, core, previous);
    }, "guide index");
}

QCoro::Task<void> SurvivalGuideController::openIndexSteps(SurvivalGuideController* self, std::weak_ptr<const int> alive,
                                                          std::shared_ptr<const SurvivalGuideCore> core,
                                                          std::optional<SharedResult<void>> previousClose) {
    // The index dropped earlier has to finish closing before another is opened. If that close
    // failed, the opening still goes ahead.
    if (previousClose) {
        try {
            co_await *previousClose;
        } catch (const std::exception& error) {
            qCDebug(lcGuide) << "the previous guide index did not close:" << error.what();
        }
    }
    // The token is tested first, since self may be read only while it is valid. If the controller
    // lives but its core has changed, the opening flag is cleared; otherwise openIndex would
    // refuse from then on.
    if (alive.expired() || self->m_core != core) {
        if (!alive.expired()) {
            self->m_opening = false;
            Q_EMIT self->changed();
        }
        co_return;
    }
    std::shared_ptr<SurvivalGuideIndex> index;
    bool failed = false;
    try {
        const auto opening = self->m_host->openIndex(core->catalogue());
        index = co_await opening;
    } catch (const std::exception& error) {
        qCWarning(lcGuide) << "the guide index could not be opened:" << error.what();
        failed = true;
    }
    if (alive.expired() || self->m_core != core) {
        // An index that arrives too late has no owner but this coroutine, so it is closed here.
        if (index) closeDropped(index, index->close());
        if (!alive.expired()) {
            self->m_opening = false;
            Q_EMIT self->changed();
        }
        co_return;
    }
    self->m_opening = false;
    // A null index is treated like a failed opening: search is marked unavailable until a retry.
    if (failed || !index) {
        self->m_searchUnavailable = true;
        Q_EMIT self->changed();
        co_return;
    }
    self->m_index = index;
    Q_EMIT self->changed();
    // A query typed while the index opened is answered now.
    self->search();
}

void SurvivalGuideController::setQuery(const QString& text) {
    // Unchanged text keeps the present results and does not disturb a search in progress.
    if (text == m_query) return;
    m_query = text;
    search();
}

void SurvivalGuideController::clearQuery() {
    m_query.clear();
    search();
}

void SurvivalGuideController::chooseLanguage(const QString& code) {
    // Other codes are ignored. For an accepted one the search below runs the query again in the
    // new language; with an empty query it just refreshes the themed list.
    if (code != u"fr" && code != u"en") return;
    m_language = code;
    search();
}

void SurvivalGuideController::search() {
    const QString trimmed = m_query.trimmed();
    // Advanced even when no search follows, so an older search cannot bring its results back after
    // the query was cleared. If "wat" runs as generation 5 and "water" as 6, a late answer to
    // "wat" is discarded because 5 is no longer current.
    const std::uint64_t generation = ++m_generation;
    m_results.reset();
    Q_EMIT changed();
    // Without an index the query is only remembered; openIndexSteps searches again once the index
    // is there.
    if (!m_index || trimmed.isEmpty()) return;
    m_tasks.start([this, alive = std::weak_ptr<const int>(m_alive), index = m_index, generation, trimmed,
                   language = m_language] { return searchSteps(this, alive, index, generation, trimmed, language); },
                  "guide search");
}

QCoro::Task<void> SurvivalGuideController::searchSteps(SurvivalGuideController* self, std::weak_ptr<const int> alive,
                                                       std::shared_ptr<SurvivalGuideIndex> index,
                                                       std::uint64_t generation, QString query, QString language) {
    SurvivalGuideIndex::Results results;
    bool failed = false;
    try {
        const auto searching = index->search(query, language);
        results = co_await searching;
    } catch (const std::exception& error) {
        qCWarning(lcGuide) << "a guide search failed:" << error.what();
        failed = true;
    }
    // Comes before the failure is handled, so an outdated search that failed does not cost the
    // controller its index.
    if (alive.expired() || self->m_index != index || self->m_generation != generation) co_return;
    if (!failed) {
        self->m_results = std::move(results);
        Q_EMIT self->changed();
        co_return;
    }
    // A failure of the current search gives up the whole index, and a retry opens a new one.
    self->dropIndex(index);
}

// The caller must pass its own pointer and not the member, because the member is reset first and
// the index is still needed for closing.
void SurvivalGuideController::dropIndex(const std::shared_ptr<SurvivalGuideIndex>& index) {
    m_index.reset();
    const SharedResult<void> closing = index->close();
    // Kept so that the next opening can wait for this close.
    m_lastClose = closing;
    closeDropped(index, closing);
    m_results.reset();
    m_searchUnavailable = true;
    Q_EMIT changed();
}

void SurvivalGuideController::openArticle(const QString& id) {
    // Refused unless the guide is the top screen, which stops a quick second tap from pushing
    // another article.
    if (!m_core || !m_host->guideIsTop()) return;
    const auto& catalogue = m_core->catalogue();
    if (catalogue.byId().find(id) == catalogue.byId().end()) return;
    const bool medical = m_core->medical().count(id) > 0;
    // This pointer refers to the catalogue but shares ownership of the whole core, so an open
    // article keeps the core alive after the guide has closed.
    m_host->openArticle(std::shared_ptr<const SurvivalGuideCatalogue>(m_core, &catalogue), id, medical);
}

void SurvivalGuideController::refreshNotice() {
    const QString notice = currentGuideHealthNotice(m_texts);
    // Preferred locales can change without altering the notice; the page is told only of a real
    // difference.
    if (notice == m_notice) return;
    m_notice = notice;
    Q_EMIT noticeChanged();
}

}  // namespace ulvox
