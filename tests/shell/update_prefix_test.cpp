// The page's update check and the download arm trust the same addresses:
// both take them from the one build setting of the maker's web host, the
// page through its build.js.
#include <gtest/gtest.h>

#include <string>

#include "common/build_config.h"
#include "shell/update.h"
#include "web/assets.h"

TEST(UpdatePrefixAgreement, PageAndDownloadArmTrustTheSamePrefix) {
    auto bytes = qm::web::find_asset("build.js");
    ASSERT_TRUE(bytes.has_value());
    const std::string page(bytes->begin(), bytes->end());
    const std::string prefix(qm::kTrustedUpdatePrefix);

    EXPECT_EQ(prefix, "https://" + std::string(qm::kMakerHost) + "/");
    EXPECT_NE(page.find("TRUSTED_UPDATE_PREFIX = '" + prefix + "';"), std::string::npos) << page;
    EXPECT_NE(page.find("DESKTOP_MANIFEST = '" + prefix + "quelmora/desktop/latest.json';"), std::string::npos)
        << page;
    EXPECT_EQ(qm::shell::default_update_config("vault.json").trusted_prefix, prefix);
}
