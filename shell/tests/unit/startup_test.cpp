// Start-up failures that happen before any window: the context builder's
// failure report and status 101.

#include <gtest/gtest.h>

#include "main/startup.hpp"
#include "test_stores.hpp"

namespace tavro {
namespace {

TEST(StartupTest, AFailingContextBuilderEndsWithItsReportAndStatus101)
{
    const std::vector<std::uint8_t> pixels(4, 0xFF);
    const EmbeddedTables tables{testing::fixtureSiteAssets(), WindowIconPixels{1, 1, pixels}};

    ::testing::internal::CaptureStderr();
    int status = runShell(tables, BuildSettings{"finance.tavro.example", false, "0.1.0"});
    auto printed = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(status, 101);
    EXPECT_EQ(printed, "thread 'generated context creation' failed: invalid finance server origin: "
                       "finance.tavro.example: it has no scheme: write http:// or https:// before the host\n"
                       "the generated application context failed during its creation\n");
}

} // namespace
} // namespace tavro
