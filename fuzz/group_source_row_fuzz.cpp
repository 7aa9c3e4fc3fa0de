// Feeds arbitrary text, as a group post row's groupData, to the checks the
// attachment source and the group media files make of the row of this
// device's own attachment. They never fail: a row is bound, or it is not.
// A row they call bound names the reference, the author and the descriptor.
//
// Input: the groupData text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/support/fuzz_support.h"
#include "ulvox_protocol/groups/group_attachment.h"
#include "ulvox_protocol/json.h"
#include "ulvoxen_app/groups/group_source_row.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ulvox;
    static const GroupAttachment attachment(std::string(64, 'a'), std::string("image/png"), "a.png", false, 13'000);
    const std::string groupData(reinterpret_cast<const char*>(data), size);
    const GroupSourceRow row{1, std::string("alice"), std::string("file"), std::string("/attachments/a.png"),
                             13'000, std::string(64, 'a'), groupData};
    const GroupSourceRowCheck check = checkGroupSourceRow(row, "alice:token", "alice", attachment);
    if (check == GroupSourceRowCheck::bound) {
        const ValueMap post = parseJson(groupData).asMap();
        fuzz::require(post.get("id") == Value("alice:token") && post.get("author") == Value("alice"));
    }
    fuzz::require(check != GroupSourceRowCheck::bindingChanged);
    (void)isPostedGesture(row, "alice", "hello", false);
    (void)isPostedGesture(row, "alice", " hello ", true);
    return 0;
}
