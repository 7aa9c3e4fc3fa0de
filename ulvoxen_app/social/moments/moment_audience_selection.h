// MomentAudienceSelection: the contacts that may receive a moment now and
// the user's picks among them, kept only while they stay eligible; confirm()
// turns the picks into a MomentAudiencePlan, which retires itself (and tells
// its listeners once) as soon as a picked contact stops being eligible. A
// contact is eligible while the sociable policy captured at the start holds,
// its keys and finding access revision are those seen when it was offered,
// the user has conversation consent with it, it is not blocked, and the
// community policy shows its profile.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ulvox_protocol/social/signed_moment.h"
#include "ulvoxen_app/kernel/app_lifecycle.h"

namespace ulvox {

class MomentContactDirectory;
class SociableRuntime;

class MomentAudienceChoice {
public:
    MomentAudienceChoice(std::shared_ptr<const void> generation, MomentAudience audience, std::string name,
                         std::function<bool()> check);

    const std::shared_ptr<const void>& generation() const { return m_generation; }
    const MomentAudience& audience() const { return m_audience; }
    const std::string& name() const { return m_name; }
    // Sticky once false; a failing check counts as false.
    bool current();

private:
    std::shared_ptr<const void> m_generation;
    MomentAudience m_audience;
    std::string m_name;
    std::function<bool()> m_check;
    bool m_retired = false;
};

class MomentAudiencePlan : public AppLifecycle {
    Q_OBJECT
public:
    MomentAudiencePlan(std::function<bool()> owner, std::shared_ptr<SociableRuntime> sociable,
                       std::shared_ptr<MomentContactDirectory> directory,
                       std::vector<std::shared_ptr<MomentAudienceChoice>> choices);
    ~MomentAudiencePlan() override;

    bool current();
    const std::shared_ptr<SociableRuntime>& sociable() const { return m_sociable; }
    const std::vector<std::shared_ptr<MomentAudienceChoice>>& choices() const { return m_choices; }
    QCoro::Task<void> onClose() override;

private:
    void check();

    std::function<bool()> m_owner;
    std::shared_ptr<SociableRuntime> m_sociable;
    std::shared_ptr<MomentContactDirectory> m_directory;
    std::vector<std::shared_ptr<MomentAudienceChoice>> m_choices;
    std::vector<QMetaObject::Connection> m_listeners;
    bool m_retired = false;
};

class MomentAudienceSelection : public AppLifecycle {
    Q_OBJECT
public:
    static constexpr const char* kForeignOwner = "Moment audience requires the installed original owner";

    MomentAudienceSelection(std::shared_ptr<SociableRuntime> sociable,
                            std::shared_ptr<MomentContactDirectory> directory);
    ~MomentAudienceSelection() override;

    bool current();
    // Computed afresh on every call; empty when not current.
    std::vector<std::shared_ptr<MomentAudienceChoice>> candidates();
    bool selected(const MomentAudience& audience) const;
    std::size_t selectedCount() const { return m_selected.size(); }
    std::int64_t revision() const { return m_revision; }
    void toggle(const std::shared_ptr<MomentAudienceChoice>& choice);
    std::shared_ptr<MomentAudiencePlan> confirm();
    QCoro::Task<void> onClose() override;

private:
    bool owner() const;
    void refresh();
    void prune();

    std::shared_ptr<SociableRuntime> m_sociable;
    std::shared_ptr<MomentContactDirectory> m_directory;
    std::function<bool()> m_policy;
    std::vector<std::pair<MomentAudience, std::shared_ptr<MomentAudienceChoice>>> m_selected;
    std::shared_ptr<const void> m_generation;
    std::int64_t m_revision = 0;
    std::vector<QMetaObject::Connection> m_listeners;
    bool m_retired = false;
};

}  // namespace ulvox
