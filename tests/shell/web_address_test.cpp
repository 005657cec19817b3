// Which addresses a page may hand to the system browser.
#include <gtest/gtest.h>

#include "platform/window.h"

namespace qm::platform {
namespace {

TEST(WindowWebAddress, OnlyHttpAndHttpsLeaveTheWindow) {
    struct Case {
        const char* uri;
        bool opens;
    };
    const Case cases[] = {
        {"https://example.org/login?a=1&b=2", true},
        {"http://127.0.0.1:8080/", true},
        {"HTTPS://EXAMPLE.ORG", true},
        {"HtTp://x", true},
        {"https://", false},
        {"http://", false},
        {"", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"data:text/html,<b>x</b>", false},
        {"mailto:ann@example.org", false},
        {"ftp://example.org/", false},
        {"httpx://example.org/", false},
        {"https:example.org", false},
        {" https://example.org", false},
        {"-https://example.org", false},
        {"smb://server/share", false},
    };
    for (const Case& c : cases) {
        // The trace names the address, so a failure shows which row of the table broke.
        SCOPED_TRACE(c.uri);
        EXPECT_EQ(is_web_address(c.uri), c.opens);
    }
}

}  // namespace
}  // namespace qm::platform
