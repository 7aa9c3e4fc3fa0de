// One article of the guide as its screen shows it: the title, the health
// notice for a medical article, the byline, the date line, the licence, the
// paragraphs and the source section, each text with the writing direction
// of its first strong character. An identifier the catalogue no longer
// holds leaves only the unavailable text.
#pragma once

#include <memory>

#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "ulvoxen_app/guide/survival_guide_catalogue.h"
#include "ulvoxen_app/l10n/app_localizations.h"

namespace ulvox {

// The date at midnight UTC after the skeleton "yMMMd" of the locale.
QString guideDateText(const QString& localeName, const SurvivalGuideDate& date);

class SurvivalGuideArticleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made in C++ by the survival guide")
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)
    Q_PROPERTY(bool available READ available CONSTANT)
    Q_PROPERTY(bool medical READ medical CONSTANT)
    Q_PROPERTY(QString notice READ notice NOTIFY noticeChanged)
    // Each {text, rightToLeft}: title, byline, dateLine, license.
    Q_PROPERTY(QVariantMap lines READ lines CONSTANT)
    // {text, rightToLeft} per paragraph.
    Q_PROPERTY(QVariantList paragraphs READ paragraphs CONSTANT)
    // {text, rightToLeft, heading} per line of the source section.
    Q_PROPERTY(QVariantList sourceLines READ sourceLines CONSTANT)
public:
    SurvivalGuideArticleController(std::shared_ptr<const SurvivalGuideCatalogue> catalogue, const QString& articleId,
                                   bool medical, AppLocalizations texts, QObject* parent = nullptr);

    QVariantMap texts() const { return m_textMap; }
    bool available() const { return m_article != nullptr; }
    bool medical() const { return m_medical; }
    QString notice() const { return m_notice; }
    QVariantMap lines() const { return m_lines; }
    QVariantList paragraphs() const { return m_paragraphs; }
    QVariantList sourceLines() const { return m_sourceLines; }

Q_SIGNALS:
    void noticeChanged();
    void closeRequested();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::shared_ptr<const SurvivalGuideCatalogue> m_catalogue;
    SurvivalGuideArticlePtr m_article;
    bool m_medical;
    AppLocalizations m_texts;
    QVariantMap m_textMap;
    QString m_notice;
    QVariantMap m_lines;
    QVariantList m_paragraphs;
    QVariantList m_sourceLines;
};

}  // namespace ulvox
