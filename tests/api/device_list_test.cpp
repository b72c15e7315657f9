// Display names of the listed boards.
#include "device_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "board_server.h"
#include "device_directory.h"
#include "driver_protocol.h"

namespace {

namespace fs = std::filesystem;

TEST(DeviceList, DisplayNameIsTheFriendlyNameElseTheDescriptionElseThePathCut) {
    // mkdtemp fills in the XXXXXX of tmpl itself and returns it.
    char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
    const fs::path root = ::mkdtemp(tmpl);
    vq9sim::Board a, b, c;
    // One board for each step of the display-name rule: both names, only a description, and no
    // names.
    vq9sim::BoardServer server(root.string(), {{&a, 1, "friendly", "described"},
                                               {&b, 2, std::nullopt, "described"},
                                               {&c, 3, std::nullopt, std::nullopt}});
    std::string error;
    ASSERT_TRUE(server.Start(&error)) << error;

    // A socket path cannot be longer than about 100 bytes, but an existing
    // socket can be moved into a deeper directory: give board 2 a path of
    // more than 255 characters.
    const fs::path deep = root / std::string(120, 'd') / std::string(120, 'e');
    // The class directory keeps its name under the deep root, so enumeration through
    // kDeviceDirVariable finds it there.
    const fs::path classDir = deep / fs::path(server.ClassDirectory()).filename();
    fs::create_directories(classDir);
    for (const char* name : {"board0", "board0.info", "board1", "board1.info", "board2"}) {
        fs::rename(fs::path(server.ClassDirectory()) / name, classDir / name);
    }
    ::setenv(vq9platform::kDeviceDirVariable, deep.c_str(), 1);

    DeviceList* list = DeviceList::Instance();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->EnumerateDevices(drvreq::kInterfaceClass), 3u);
    EXPECT_EQ(list->Entry(0).displayName, "friendly");
    EXPECT_EQ(list->Entry(1).displayName, "described");
    const std::string path = (classDir / "board2").string();
    EXPECT_EQ(list->Entry(2).path, path);
    // With 240 characters of nested directory names alone, the path is sure to exceed 255, so the
    // display name must be its first 255 characters.
    ASSERT_GT(path.size(), 255u);
    EXPECT_EQ(list->Entry(2).displayName, path.substr(0, 255));
    // The singleton is destroyed before the environment and the directory it listed go away.
    DeviceList::Destroy();

    ::unsetenv(vq9platform::kDeviceDirVariable);
    server.Stop();
    fs::remove_all(root);
}

}  // namespace
