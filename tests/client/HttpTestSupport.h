#ifndef QUORLIN_TEST_CLIENT_HTTPTESTSUPPORT_H
#define QUORLIN_TEST_CLIENT_HTTPTESTSUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TQAttributeValue.h"
#include "client/http/CurlTestSeam.h"
#include "client/http/TQHttpRequest.h"
#include "fixtures/LocalHttpServer.h"
#include "fixtures/TempDir.h"
#include "foundation/LogTestSupport.h"
#include "foundation/TQCoreLog.h"
#include "tqstl"

// What the HTTP tests share: a local server, a logger writing into a
// temporary directory with a recording callback, and the process-wide HTTP
// settings put back after each test.
namespace quorlin::test {

using Lines = TQVector<std::string>;
using Params = TQMap<std::string, TQAttributeValue>;

inline std::size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        logger = TQCoreLog::getInstance();
        logger->setLogPath(logDir.path());
        logger->addLogCallback(&callback);
    }
    void TearDown() override {
        curl::testing::clearInjectedCode();
        TQHttpRequest::setCaFile("");
        TQCoreLog::releaseInstance();
    }

    // Every line logged so far, as the callback received it.
    std::vector<std::string> logLines() {
        EXPECT_TRUE(logger->flush(kWaitLimit));
        return callback.lines.snapshot();
    }
    // Every log line and the text of every file in the log directory.
    std::string allLogText() {
        std::string text;
        for (const std::string& line : logLines()) text += line + "\n";
        for (const std::string& name : directoryNames(logDir.path())) text += readFile(logDir.file(name));
        return text;
    }

    TempDir logDir;
    TempDir dir;
    LineRecorder callback;
    TQCoreLog* logger = nullptr;
    LocalHttpServer server;
};

}  // namespace quorlin::test

#endif
