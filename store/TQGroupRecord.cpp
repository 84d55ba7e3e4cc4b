// The member bookkeeping of a group's record.
#include "store/TQGroupRecord.h"

#include <algorithm>
#include <limits>

namespace quorlin {

// Without a known list there is nothing to check duplicates against, so every call with raiseCount
// raises the count, even for a name already counted.
void TQGroupRecord::addMember(const std::string& name, bool raiseCount) {
    if (std::vector<std::string>* list = members.get()) {
        if (std::find(list->begin(), list->end(), name) != list->end()) return;
        list->push_back(name);
    }
    if (raiseCount) raiseMemberCount();
}

// A name missing from a known list returns before the count is touched, so a repeated leave event
// lowers it only once.
void TQGroupRecord::removeMember(const std::string& name) {
    if (std::vector<std::string>* list = members.get()) {
        const auto it = std::find(list->begin(), list->end(), name);
        if (it == list->end()) return;
        list->erase(it);
    }
    lowerMemberCount();
}

void TQGroupRecord::raiseMemberCount() {
    if (memberCount < std::numeric_limits<int>::max()) ++memberCount;
}

void TQGroupRecord::lowerMemberCount() {
    if (memberCount > std::numeric_limits<int>::min()) --memberCount;
}

}  // namespace quorlin
