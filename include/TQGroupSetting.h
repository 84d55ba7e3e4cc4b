/*
 * Holds a group's join style and member limit, with a getter and setter for each, as a copyable
 * TQBaseObject.
 */
#ifndef QUORLIN_TQGROUPSETTING_H
#define QUORLIN_TQGROUPSETTING_H

#include <cstdint>

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

// How a group is joined and how many members it may hold.
class QUORLIN_API TQGroupSetting : public TQBaseObject {
public:
    enum TQGroupStyle {
        PRIVATE_OWNER_INVITE = 0,
        PRIVATE_MEMBER_INVITE = 1,
        PUBLIC_JOIN_APPROVAL = 2,
        PUBLIC_JOIN_OPEN = 3
    };

    // Defaults to the owner-invite style with at most 200 members.
    TQGroupSetting(TQGroupStyle style = PRIVATE_OWNER_INVITE, int maxUserCount = 200);
    TQGroupSetting(const TQGroupSetting& other);
    TQGroupSetting& operator=(const TQGroupSetting& other);
    ~TQGroupSetting() override;

    TQGroupStyle style() const;
    void setStyle(TQGroupStyle style);
    int maxUserCount() const;
    void setMaxUserCount(int maxUserCount);

private:
    // The style is stored as a plain 32-bit integer, not as the enum type.
    std::int32_t mStyle;
    std::int32_t mMaxUserCount;
};

}  // namespace quorlin

#endif
