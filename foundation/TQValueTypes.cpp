/*
 * Defines the out-of-line members of three value types: the root object's virtual destructor, a
 * page of cursor results with the cursor for the next page, and a group's style and user limit.
 * Each type only holds its values, and its copies and accessors do nothing beyond the defaulted or
 * one-line code here.
 */
#include "TQBaseObject.h"
#include "TQCursorResult.h"
#include "TQGroupSetting.h"

namespace quorlin {

TQBaseObject::~TQBaseObject() = default;

TQCursorResult::TQCursorResult(const std::vector<std::shared_ptr<TQBaseObject>>& result,
                               const std::string& nextPageCursor)
    : mResult(result), mNextPageCursor(nextPageCursor) {}

// The defaulted copy copies the vector of shared pointers, so both results point at the same
// objects instead of duplicating them.
TQCursorResult::TQCursorResult(const TQCursorResult& other) = default;

TQCursorResult& TQCursorResult::operator=(const TQCursorResult& other) = default;

TQCursorResult::~TQCursorResult() = default;

// Returned by reference, so the vector is valid only while this result lives.
const std::vector<std::shared_ptr<TQBaseObject>>& TQCursorResult::result() const {
    return mResult;
}

const std::string& TQCursorResult::nextPageCursor() const {
    return mNextPageCursor;
}

TQGroupSetting::TQGroupSetting(TQGroupStyle style, int maxUserCount)
    : mStyle(style), mMaxUserCount(maxUserCount) {}

TQGroupSetting::TQGroupSetting(const TQGroupSetting& other) = default;

TQGroupSetting& TQGroupSetting::operator=(const TQGroupSetting& other) = default;

TQGroupSetting::~TQGroupSetting() = default;

TQGroupSetting::TQGroupStyle TQGroupSetting::style() const {
    return static_cast<TQGroupStyle>(mStyle);
}

void TQGroupSetting::setStyle(TQGroupStyle style) {
    mStyle = style;
}

int TQGroupSetting::maxUserCount() const {
    return mMaxUserCount;
}

// Stored as given, with no range check.
void TQGroupSetting::setMaxUserCount(int maxUserCount) {
    mMaxUserCount = maxUserCount;
}

}  // namespace quorlin
