#pragma once

#include <filesystem>
#include <gtest/gtest.h>
#include <stdlib.h>

namespace tavro::testing {

// A fresh directory under /tmp for each test, removed afterwards.
class ScratchDirectoryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tavro-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    std::filesystem::path m_dir;
};

} // namespace tavro::testing
