// The guide screen's state: the guide language chosen once from the
// application's language, the core loaded from the host, the one index
// opened for it (after the previous close has finished), and the search
// that runs on every change of the field. A generation counter and the
// index's identity decide whether an answer is still wanted, so only the
// last query's answer ever shows, whatever order the answers arrive in.
#pragma once

#include <memory>
#include <optional>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvox_async/shared_result.h"
#include "ulvox_async/task_owner.h"
#include "ulvoxen_app/l10n/app_localizations.h"
#include "ulvoxen_app/screens/guide/survival_guide_host.h"

namespace ulvox {

// Whether the text's first strong character is right to left (Arabic,
// Hebrew): such a text is laid out and aligned right to left.
bool guideTextStartsRightToLeft(const QString& text);

// "fr" or "en": the guide language for an application locale name.
QString guideLanguageFor(const QString& localeName);

// The health notice for the first preferred locale of the process-wide
// source (PreferredLocaleSource).
QString currentGuideHealthNotice(const AppLocalizations& texts);

class SurvivalGuideController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by showSurvivalGuide")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    Q_PROPERTY(QString language READ language NOTIFY changed)
    Q_PROPERTY(bool loadFailed READ loadFailed NOTIFY changed)
    Q_PROPERTY(QString query READ query NOTIFY changed)
    Q_PROPERTY(bool showClear READ showClear NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(bool searchUnavailable READ searchUnavailable NOTIFY changed)
    Q_PROPERTY(bool showingResults READ showingResults NOTIFY changed)
    Q_PROPERTY(bool noMatches READ noMatches NOTIFY changed)
    // {kind: "heading" | "article", id, title, rightToLeft} in order.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY changed)
public:
    SurvivalGuideController(std::shared_ptr<SurvivalGuideHost> host, AppLocalizations texts, QObject* parent = nullptr);
    ~SurvivalGuideController() override;

    QVariantMap texts() const { return m_textMap; }
    QString notice() const { return m_notice; }
    QString language() const { return m_language; }
    bool loadFailed() const { return m_started && !m_core; }
    QString query() const { return m_query; }
    bool showClear() const { return !m_query.isEmpty(); }
    bool opening() const { return m_opening; }
    bool searchUnavailable() const { return m_searchUnavailable; }
    bool showingResults() const { return m_results.has_value(); }
    bool noMatches() const { return m_results && m_results->empty(); }
    QVariantList rows() const;
    std::uint64_t generation() const { return m_generation; }
    bool hasIndex() const { return m_index != nullptr; }

    // The screen took its place: choose the language, load the core.
    Q_INVOKABLE void start();
    Q_INVOKABLE void setQuery(const QString& text);
    Q_INVOKABLE void clearQuery();
    Q_INVOKABLE void chooseLanguage(const QString& code);
    Q_INVOKABLE void retryLoad();
    Q_INVOKABLE void retrySearch();
    Q_INVOKABLE void openArticle(const QString& id);
    // The platform's preferred locales changed.
    void refreshNotice();

Q_SIGNALS:
    void changed();
    void noticeChanged();
    void closeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void loadCore();
    void openIndex();
    void search();
    static QCoro::Task<void> openIndexSteps(SurvivalGuideController* self, std::weak_ptr<const int> alive,
                                            std::shared_ptr<const SurvivalGuideCore> core,
                                            std::optional<SharedResult<void>> previousClose);
    static QCoro::Task<void> searchSteps(SurvivalGuideController* self, std::weak_ptr<const int> alive,
                                         std::shared_ptr<SurvivalGuideIndex> index, std::uint64_t generation,
                                         QString query, QString language);
    void dropIndex(const std::shared_ptr<SurvivalGuideIndex>& index);

    std::shared_ptr<SurvivalGuideHost> m_host;
    AppLocalizations m_texts;
    QVariantMap m_textMap;
    QString m_notice;
    QString m_language;
    QString m_query;
    bool m_started = false;
    std::shared_ptr<const SurvivalGuideCore> m_core;
    std::shared_ptr<SurvivalGuideIndex> m_index;
    std::optional<SurvivalGuideIndex::Results> m_results;
    std::optional<SharedResult<void>> m_lastClose;
    bool m_opening = false;
    bool m_searchUnavailable = false;
    std::uint64_t m_generation = 0;
    std::shared_ptr<const int> m_alive = std::make_shared<const int>(0);
    TaskOwner m_tasks;
};

}  // namespace ulvox
