/*
 * Prepares everything the article page displays once, in the constructor, as maps and lists that
 * the page only reads. The one value that changes later is the health notice of a medical article,
 * which is composed again when the platform reports new locales. An article that is not found ends
 * the constructor early, with the fixed texts filled and the rest empty.
 */
#include "ulvoxen_app/screens/guide/survival_guide_article_controller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QTimeZone>

#include "ulvoxen_app/l10n/fallback_formatting.h"
#include "ulvoxen_app/l10n/locale_lookup.h"
#include "ulvoxen_app/screens/guide/survival_guide_controller.h"

namespace ulvox {

namespace {

// The direction is worked out for each text by itself, so a title and its publisher can run in
// opposite directions on one page.
QVariantMap line(const QString& text, bool heading = false) {
    return {{QStringLiteral("text"), text},
            {QStringLiteral("rightToLeft"), guideTextStartsRightToLeft(text)},
            {QStringLiteral("heading"), heading}};
}

}  // namespace

// Built as midnight UTC, so the device's own zone has no part in which day is meant. For "en", 5
// March 2024 reads "Mar 5, 2024"; when the formatter has no answer, the date's own text form is
// used.
QString guideDateText(const QString& localeName, const SurvivalGuideDate& date) {
    const QDateTime midnight(QDate(date.year, date.month, date.day), QTime(0, 0), QTimeZone::utc());
    return formatDateSkeleton(LocaleCode::parse(localeName), u"yMMMd", midnight).value_or(date.toString());
}

SurvivalGuideArticleController::SurvivalGuideArticleController(std::shared_ptr<const SurvivalGuideCatalogue> catalogue,
                                                               const QString& articleId, bool medical,
                                                               AppLocalizations texts, QObject* parent)
    : QObject(parent), m_catalogue(std::move(catalogue)), m_medical(medical), m_texts(std::move(texts)) {
    m_textMap = {{QStringLiteral("title"), m_texts.guideTitle()},
                 {QStringLiteral("unavailable"), m_texts.guideUnavailable()},
                 {QStringLiteral("unavailableRightToLeft"), guideTextStartsRightToLeft(m_texts.guideUnavailable())},
                 {QStringLiteral("sourceAndLicense"), m_texts.guideSourceAndLicense()},
                 {QStringLiteral("back"), QCoreApplication::translate("QPlatformTheme", "Back")}};
    // A null catalogue and an unknown identifier end the same way: the article stays null and the
    // page is told it is unavailable.
    if (m_catalogue) {
        const auto found = m_catalogue->byId().find(articleId);
        if (found != m_catalogue->byId().end()) m_article = found->second;
    }
    if (!m_article) return;
    const SurvivalGuideArticle& article = *m_article;
    // The source is dereferenced without a check, so an article in the catalogue must carry one.
    const SurvivalGuideSource& source = *article.source;
    const QString locale = m_texts.localeName();
    // The publication date is preferred and the review date stands in when there is none. The
    // source section below lists the review date in either case.
    const QString dateLine = source.published ? m_texts.guidePublishedOn(guideDateText(locale, *source.published))
                                              : m_texts.guideReviewedOn(guideDateText(locale, source.reviewed));
    m_lines = {{QStringLiteral("title"), line(article.title)},
               {QStringLiteral("byline"),
                line(article.editorialSummary ? article.license.attribution : source.publisher)},
               {QStringLiteral("dateLine"), line(dateLine)},
               {QStringLiteral("license"), line(article.license.name)}};
    // Only an empty line separates paragraphs; a single line break stays inside its paragraph.
    // "a", four line breaks and "b" give two paragraphs, because the empty part between them is
    // skipped.
    for (const QString& paragraph : article.text.split(QStringLiteral("\n\n"), Qt::SkipEmptyParts)) {
        m_paragraphs.append(line(paragraph));
    }
    m_sourceLines.append(line(source.title));
    m_sourceLines.append(line(source.publisher));
    m_sourceLines.append(line(source.url.toString()));
    m_sourceLines.append(line(m_texts.guideEdition(source.edition)));
    if (source.published) m_sourceLines.append(line(m_texts.guidePublishedOn(guideDateText(locale, *source.published))));
    m_sourceLines.append(line(m_texts.guideReviewedOn(guideDateText(locale, source.reviewed))));
    // The one source line marked as a heading; it begins the licence part of the section.
    m_sourceLines.append(line(article.license.name, true));
    m_sourceLines.append(line(article.license.attribution));
    m_sourceLines.append(line(article.license.notice));
    if (article.license.terms) m_sourceLines.append(line(article.license.terms->toString()));
    // Other articles keep an empty notice and install no filter. Qt drops the filter by itself
    // when this object is destroyed.
    if (m_medical) {
        m_notice = currentGuideHealthNotice(m_texts);
        if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    }
}

bool SurvivalGuideArticleController::eventFilter(QObject* watched, QEvent* event) {
    // A filter on the application object sees the events of other objects too, so the target is
    // compared as well as the type.
    if (event->type() == QEvent::LocaleChange && watched == QCoreApplication::instance()) {
        const QString notice = currentGuideHealthNotice(m_texts);
        // A locale change that leads to the same wording sends no signal. The event is passed on
        // in either case.
        if (notice != m_notice) {
            m_notice = notice;
            Q_EMIT noticeChanged();
        }
    }
    return QObject::eventFilter(watched, event);
}

}  // namespace ulvox
