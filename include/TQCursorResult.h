#ifndef QUORLIN_TQCURSORRESULT_H
#define QUORLIN_TQCURSORRESULT_H

#include <memory>
#include <string>
#include <vector>

#include "QuorlinExport.h"
#include "TQBaseObject.h"

namespace quorlin {

// One page of a paged listing and the cursor that asks for the next one
// (empty when there is none). Copies share the items.
class QUORLIN_API TQCursorResult : public TQBaseObject {
public:
    TQCursorResult(const std::vector<std::shared_ptr<TQBaseObject>>& result,
                   const std::string& nextPageCursor);
    TQCursorResult(const TQCursorResult& other);
    TQCursorResult& operator=(const TQCursorResult& other);
    ~TQCursorResult() override;

    const std::vector<std::shared_ptr<TQBaseObject>>& result() const;
    const std::string& nextPageCursor() const;

private:
    std::vector<std::shared_ptr<TQBaseObject>> mResult;
    std::string mNextPageCursor;
};

}  // namespace quorlin

#endif
