// What the guide screen reaches beyond itself: the built-in guide core, an
// index over a catalogue, and the navigation that shows an article. Bound
// by showSurvivalGuide to the built-in guide and the application's
// navigator; tests bind their own.
#pragma once

#include <memory>
#include <vector>

#include <QString>

#include "ulvox_async/shared_result.h"
#include "ulvoxen_app/guide/survival_guide_catalogue.h"

namespace ulvox {

// One open full-text index of a catalogue.
class SurvivalGuideIndex {
public:
    using Results = std::vector<SurvivalGuideArticlePtr>;
    virtual ~SurvivalGuideIndex() = default;
    // The articles of that language that match, best first.
    virtual SharedResult<Results> search(const QString& query, const QString& language) = 0;
    virtual SharedResult<void> close() = 0;
};

class SurvivalGuideHost {
public:
    virtual ~SurvivalGuideHost() = default;
    // Parses the guide; throws when it cannot.
    virtual SurvivalGuideCore loadCore() = 0;
    virtual SharedResult<std::shared_ptr<SurvivalGuideIndex>> openIndex(const SurvivalGuideCatalogue& catalogue) = 0;
    // Whether the guide screen is the top screen of the navigation.
    virtual bool guideIsTop() const = 0;
    // Pushes the article screen over the guide.
    virtual void openArticle(std::shared_ptr<const SurvivalGuideCatalogue> catalogue, const QString& articleId,
                             bool medical) = 0;
};

}  // namespace ulvox
