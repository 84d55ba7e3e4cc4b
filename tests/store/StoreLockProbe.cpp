// Another client of a user's store, as a process of its own: opens the
// store of <user> in <work folder> and writes one line saying what the open
// came to: "open", "refused" (in use) or "failed". After "open" it holds the
// store until its standard input ends, then closes it. Exit status 0 after
// "open", 1 after "refused", 2 otherwise.
#include <cstdio>
#include <memory>

#include "foundation/TQCoreLog.h"
#include "foundation/TQPathUtil.h"
#include "store/TQDatabase.h"

int main(int argc, char** argv) {
    using namespace quorlin;
    if (argc != 3) return 2;
    TQCoreLog::getInstance()->setLogPath(argv[1]);
    int status = 2;
    {
        TQDatabase database(std::make_shared<TQPathUtil>(argv[1], "", ""));
        switch (database.open(argv[2])) {
        case TQDatabase::OpenResult::Opened:
            std::puts("open");
            std::fflush(stdout);
            while (std::getchar() != EOF) {
            }
            status = 0;
            break;
        case TQDatabase::OpenResult::InUse:
            std::puts("refused");
            status = 1;
            break;
        default:
            std::puts("failed");
            break;
        }
    }
    TQCoreLog::releaseInstance();
    return status;
}
