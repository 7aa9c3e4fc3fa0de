/*
 * Turns the poll form's raw fields into one state and the voters' bit masks into per-option
 * figures. Everything here is computed afresh from the arguments and nothing is kept between
 * calls. The form's text is trimmed first, then the poll is built, then the size check, the send
 * flag and the notice follow from it in that order.
 */
#include "ulvoxen_app/screens/conversation/group_poll_rules.h"

#include "ulvox_protocol/social_profile.h"
#include "ulvox_transport/groups/group_polls.h"

namespace ulvox {

bool GroupEnginePollFitness::pollFits(const std::string& question, const GroupPoll& poll) const {
    return groupPollFits(question, poll);
}

// Blank options are dropped before the poll is built, so "A", " ", "B" gives a poll of two. An
// empty poll optional means the options were refused.
GroupPollFormState groupPollFormState(const GroupPollFormInputs& inputs, const GroupPollFitness* fitness) {
    GroupPollFormState state;
    state.question = inputs.question.trimmed().toStdString();
    std::vector<std::string> options;
    for (const QString& option : inputs.options) {
        const QString trimmed = option.trimmed();
        if (!trimmed.isEmpty()) options.push_back(trimmed.toStdString());
    }
    state.poll = GroupPoll::create(options, inputs.multiple);
    state.questionAcceptable = GroupPoll::acceptsQuestion(state.question);
    // The first two conditions guard the dereference of the poll and keep an incomplete form from
    // being called too large.
    state.tooLarge = state.questionAcceptable && state.poll && fitness && !fitness->pollFits(state.question, *state.poll);
    state.usable = inputs.available && !inputs.left;
    state.sendEnabled =
        state.poll && state.questionAcceptable && state.usable && !state.tooLarge && !inputs.sending;
    // The first match wins. A failed send outranks the size and completeness notices but leaves
    // sending enabled, so the user can try again.
    if (!state.usable) {
        state.notice = GroupPollNotice::unavailable;
    } else if (inputs.failed) {
        state.notice = GroupPollNotice::failed;
    } else if (state.tooLarge) {
        state.notice = GroupPollNotice::shorten;
    } else if (!state.questionAcceptable || !state.poll) {
        state.notice = GroupPollNotice::required;
    }
    return state;
}

bool groupPollFieldFits(const QString& text, std::size_t maxClusters) {
    return countGraphemeClusters(text.toStdString()) <= maxClusters;
}

QString groupPollClip(const QString& text, std::size_t maxClusters) {
    // The clusters point into this string, so it must outlive them.
    const std::string utf8 = text.toStdString();
    const auto clusters = graphemeClusters(utf8);
    if (clusters.size() <= maxClusters) return text;
    const auto& last = clusters[maxClusters - 1];
    // The byte just past the last kept cluster: a one-byte cluster followed by a two-byte one ends
    // at 1 + 2 = 3.
    const std::size_t end = static_cast<std::size_t>(last.data() - utf8.data()) + last.size();
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(end));
}

// Bit i of a mask stands for option i. With me=0b1, ana=0b1, bo=0b100 and three options, the
// counts are 2, 0, 1 and "me" has the first selected.
std::vector<GroupPollChoice> groupPollChoices(std::size_t options,
                                              const std::map<std::string, std::uint64_t>& votes,
                                              const std::string& localMember) {
    std::vector<GroupPollChoice> choices(options);
    const auto own = votes.find(localMember);
    const std::uint64_t ownMask = own == votes.end() ? 0 : own->second;
    for (std::size_t i = 0; i < options; ++i) {
        // Shifting a 64-bit value by 64 or more is undefined, so later options keep their
        // defaults.
        if (i > 63) break;
        const std::uint64_t bit = std::uint64_t{1} << i;
        choices[i].selected = (ownMask & bit) != 0;
        for (const auto& [voter, mask] : votes) {
            if ((mask & bit) != 0) ++choices[i].count;
        }
    }
    return choices;
}

}  // namespace ulvox
