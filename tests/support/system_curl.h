// Whether the system's curl can be started here. Wine has no curl.exe (a
// real Windows has one in System32), so under Wine the tests that talk to a
// fake server through curl are skipped; the Linux build runs every one of
// them, and there a missing curl is a failure, not a skip.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/curl_post.h"

namespace qm::test_support {

inline bool curl_starts() {
#ifdef _WIN32
    static const bool starts = [] {
        platform::CurlPost probe;
        probe.protocols = std::string(platform::kHttpOrHttps);
        probe.max_time_seconds = 2;
        probe.url = "http://127.0.0.1:9/";
        return platform::curl_post(probe).has_value();
    }();
    return starts;
#else
    return true;
#endif
}

}  // namespace qm::test_support

#define QM_SKIP_WITHOUT_CURL()                                                                  \
    if (!::qm::test_support::curl_starts())                                                     \
    GTEST_SKIP() << "curl cannot be started here (Wine has no curl.exe); the Linux build runs " \
                    "this through real curl"
