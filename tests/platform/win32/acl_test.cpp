// Access hardening through `icacls`.
#include "platform/acl.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

TEST(HardenFileAccess, IcaclsRefusingAPathIsReported) {
    TARNWICK_SKIP_UNDER_WINE("wine's icacls accepts any path and changes nothing");
    test::TempDir dir;
    auto r = harden_file_access(dir / "no-such-file.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "icacls rejected");
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
}

}  // namespace
}  // namespace tarnwick::platform
