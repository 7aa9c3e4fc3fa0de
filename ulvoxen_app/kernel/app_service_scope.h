// How screens reach the registry of the graph they belong to.
// AppServiceScope is the dependency scope of one mounted screen tree: it
// provides nothing until the mounted graph overrides it, and
// appServicesProvider, the scope's one provider of AppServices, fails until
// then. AppServiceContext holds the accessors a screen element uses.
#pragma once

#include <memory>

namespace ulvox {

class AppServices;
class AppUi;

inline constexpr const char* kNoAppServicesProvided = "No application services were provided";

class AppServiceScope {
public:
    AppServiceScope();
    explicit AppServiceScope(std::shared_ptr<AppServices> services);
    ~AppServiceScope();

    // Overrides appServicesProvider with a graph's registry; null goes back
    // to the default.
    void provide(std::shared_ptr<AppServices> services);
    const std::shared_ptr<AppServices>& provided() const { return m_services; }

private:
    std::shared_ptr<AppServices> m_services;
};

// The registry the scope provides; StateError kNoAppServicesProvided when the
// scope was never given one.
AppServices& appServicesProvider(const AppServiceScope& scope);

class AppServiceContext {
public:
    explicit AppServiceContext(const AppServiceScope& scope) : m_scope(scope) {}

    // The registry, read through appServicesProvider.
    AppServices& services() const;
    // The AppUi registered in that registry.
    std::shared_ptr<AppUi> ui() const;

private:
    const AppServiceScope& m_scope;
};

}  // namespace ulvox
