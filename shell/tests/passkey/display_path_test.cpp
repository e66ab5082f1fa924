/*
 * Checks that a path with any bytes in its name can be shown in a message. displayPath is first
 * tried directly on valid and broken UTF-8; then a damaged store under a Latin-1 directory name is
 * inspected, and its failure is followed through storeFailureError and errorReply into the JSON
 * reply.
 */
#include "passkey/core/authenticator.hpp"
#include "passkey/core/display_path.hpp"
#include "passkey/core/key_store.hpp"
#include "passkey/core/reply_json.hpp"
#include "test_support.hpp"

#include <cerrno>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>

namespace tavro::passkey {
namespace {

using testing::cheapCost;
using testing::TemporaryDirectory;

// The length is passed explicitly, so GLib checks the whole string and also refuses a zero byte
// inside it.
bool isUtf8(const std::string& text)
{
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

TEST(DisplayPath, NamesAreUtf8WhateverBytesThePathHolds)
{
    struct Row {
        const char* name;
        std::string path;
        std::string shown;
    };
    // e9 alone is Latin-1, and e2 82 is the start of a three-byte character whose last byte is
    // missing. Both are invalid UTF-8 and must show the replacement character, ef bf bd.
    const Row rows[] = {
        { "plain", "/home/ana/.local/share", "/home/ana/.local/share" },
        { "UTF-8 kept as it is", "/home/B\xc3\xbcro", "/home/B\xc3\xbcro" },
        { "Latin-1 byte", "/home/caf\xe9/data", "/home/caf\xef\xbf\xbd/data" },
        { "cut character", "/home/x\xe2\x82", "/home/x\xef\xbf\xbd" },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Any value that displayPath would not set by itself serves here. It must survive the
        // call, so that a message can name the path first and read the error afterwards.
        errno = ENOSPC;
        std::string shown = displayPath(row.path);
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_TRUE(isUtf8(shown));
        EXPECT_EQ(shown.substr(0, 6), "/home/");
        // For a broken path only the presence of a replacement character is required, since one
        // cut character may be replaced once or once per byte.
        if (row.shown.find("\xef\xbf\xbd") == std::string::npos)
            EXPECT_EQ(shown, row.shown);
        else
            EXPECT_NE(shown.find("\xef\xbf\xbd"), std::string::npos) << shown;
    }
}

// A damaged store under a home directory whose name is not UTF-8: the
// message names the store readably and the page's reply is valid UTF-8.
TEST(DisplayPath, AStoreErrorUnderANonUtf8HomeReachesThePageReadably)
{
    TemporaryDirectory directory;
    auto home = directory.path() / "caf\xe9";
    std::filesystem::create_directories(home);
    auto path = home / "passkeys.store";
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the store reads it.
    std::ofstream(path, std::ios::binary) << "not a store";
    KeyStore store(path, cheapCost());
    auto inspected = store.inspect();
    ASSERT_TRUE(std::holds_alternative<StoreFailure>(inspected));
    std::string reply = errorReply(5, storeFailureError(std::get<StoreFailure>(inspected)));
    EXPECT_TRUE(isUtf8(reply)) << reply;
    EXPECT_NE(reply.find("caf\xef\xbf\xbd"), std::string::npos) << reply;
    EXPECT_NE(reply.find("is damaged"), std::string::npos) << reply;
}

}
}
