#ifndef QUORLIN_STORE_TQGROUPRECORD_H
#define QUORLIN_STORE_TQGROUPRECORD_H

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "TQGroupSetting.h"

namespace quorlin {

// What is known of one group or chat room: the fields its table row keeps
// and its exported object shows. A group object holds one under its lock
// (TQGroupPrivate); the database writes rows from it and fills it from them.
struct TQGroupRecord {
    // A setting or list that may not be known yet. Once made, its object
    // stays as long as the holder: a replacement is copied into it and "not
    // known" only hides it, so a pointer handed out never dangles. Copies
    // are deep.
    template <class T>
    class Kept {
    public:
        Kept() = default;
        Kept(const Kept& other) { *this = other; }
        Kept& operator=(const Kept& other) {
            if (this == &other) return *this;
            if (const T* value = other.get())
                assign(*value);
            else
                mKnown = false;
            return *this;
        }

        // Null while not known.
        const T* get() const { return mKnown ? mObject.get() : nullptr; }
        T* get() { return mKnown ? mObject.get() : nullptr; }
        // Replaces the value; null makes it "not known".
        void replace(std::unique_ptr<T> given) {
            if (given)
                assign(*given);
            else
                mKnown = false;
        }
        void assign(const T& value) {
            if (mObject)
                *mObject = value;
            else
                mObject = std::make_unique<T>(value);
            mKnown = true;
        }

    private:
        std::unique_ptr<T> mObject;
        bool mKnown = false;
    };

    std::string subject;      // REST "groupname"
    std::string description;
    std::string owner;
    int memberCount = 0;      // as the service counts (REST "affiliations_count")
    bool isPushEnabled = false;
    bool isMessageBlocked = false;  // REST "shieldgroup"
    Kept<TQGroupSetting> setting;
    Kept<std::vector<std::string>> members;
    Kept<std::vector<std::string>> bans;

    // Join and leave events. addMember: appended when the list is known and
    // lacks the name, the count raised (when raiseCount) unless the name was
    // listed. removeMember: the first occurrence erased and the count
    // lowered when listed; without a known list the count alone is lowered,
    // also below 0.
    void addMember(const std::string& name, bool raiseCount);
    void removeMember(const std::string& name);
    // One member more or fewer in the count, which stays at int's limits: a
    // count read from a reply may sit at either of them.
    void raiseMemberCount();
    void lowerMemberCount();
};

}  // namespace quorlin

#endif
