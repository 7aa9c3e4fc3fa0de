// The poll form's and the poll card's rules: what the form's fields make
// (the question, the poll, which notice line shows, whether send is enabled)
// and what the card counts from the voters' bit masks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "ulvox_protocol/groups/group_poll.h"

namespace ulvox {

// The group engine's size check of a poll post, asked by the form while
// the user types; the group conversation binds the engine to it.
class GroupPollFitness {
public:
    virtual ~GroupPollFitness() = default;
    // False when the question is above 2048 UTF-8 bytes or the encoded post
    // body above 8164 bytes.
    virtual bool pollFits(const std::string& question, const GroupPoll& poll) const = 0;
};

// The engine's own check, which the group conversation hands to its form.
class GroupEnginePollFitness final : public GroupPollFitness {
public:
    bool pollFits(const std::string& question, const GroupPoll& poll) const override;
};

struct GroupPollLimits {
    static constexpr int kStartOptions = 2;
    static constexpr int kMaxOptions = 10;
    static constexpr int kMinOptions = 2;
};

enum class GroupPollNotice : std::uint8_t { none, unavailable, failed, shorten, required };

struct GroupPollFormInputs {
    QString question;
    std::vector<QString> options;
    bool multiple = false;
    bool available = true;
    bool left = false;
    bool failed = false;
    bool sending = false;
};

struct GroupPollFormState {
    std::string question;
    std::optional<GroupPoll> poll;
    bool questionAcceptable = false;
    bool tooLarge = false;
    bool usable = false;
    bool sendEnabled = false;
    GroupPollNotice notice = GroupPollNotice::none;
};

// Without a fitness check every poll fits.
GroupPollFormState groupPollFormState(const GroupPollFormInputs& inputs, const GroupPollFitness* fitness);

// An option field's length in grapheme clusters, the question's likewise:
// the fields refuse input beyond 100 and 255.
bool groupPollFieldFits(const QString& text, std::size_t maxClusters);
// The longest prefix of whole grapheme clusters that fits.
QString groupPollClip(const QString& text, std::size_t maxClusters);

struct GroupPollChoice {
    bool selected = false;
    std::int64_t count = 0;
};
// For each option: whether the local member chose it and how many voters did.
std::vector<GroupPollChoice> groupPollChoices(std::size_t options,
                                              const std::map<std::string, std::uint64_t>& votes,
                                              const std::string& localMember);

}  // namespace ulvox
