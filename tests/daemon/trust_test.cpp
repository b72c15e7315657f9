// Trust both ways between the daemon and the library: the daemon serves only
// from a directory that is its user's alone and never follows a link planted
// there; the library looks only in such directories and talks only to a
// server of its own user or root (played through the peer-credential seam).
#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "board.h"
#include "board_server.h"
#include "device_directory.h"
#include "driver_protocol.h"
#include "platform.h"
#include "server_credentials.h"

namespace fs = std::filesystem;
namespace pf = vq9platform;

namespace {

// User id given to the device directory only in the root-only case below; it just has to differ
// from the test's own.
constexpr uid_t kOtherUser = 65534;

// Each test gets a fresh private directory under /tmp, and dir is only a path inside it that SetUp
// does not create, so each test builds it in the shape it checks. TearDown clears the directory
// variable and the peer-credential seam so later tests see the defaults.
class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array, not a
        // literal.
        char tmpl[] = "/tmp/vq9drv-test-XXXXXX";
        base = ::mkdtemp(tmpl);
        dir = base / "dev";
    }
    void TearDown() override {
        ::unsetenv(pf::kDeviceDirVariable);
        pf::SetPeerUserReader(nullptr);
        fs::remove_all(base);
    }

    bool StartServer(std::string* error) {
        // Assigning a new server replaces any earlier one, so a test can start again after Stop.
        // The server serves one default board from dir, and Start reports in error why it refused.
        server = std::make_unique<vq9sim::BoardServer>(
            dir.string(), std::vector<vq9sim::ServedBoard>{vq9sim::DefaultServedBoard(&board, 0)});
        return server->Start(error);
    }

    fs::path ClassDir() const { return dir / pf::ClassDirectoryName(drvreq::kInterfaceClass); }

    fs::path base, dir;
    vq9sim::Board board;
    std::unique_ptr<vq9sim::BoardServer> server;
};

TEST_F(Trust, DaemonRefusesADirectoryThatIsNotItsUsersAlone) {
    const fs::path good = base / "good";
    // good is a proper private directory, so in the link case the refusal can only come from dir
    // being a link.
    fs::create_directory(good);
    ::chmod(good.c_str(), 0700);
    struct Case {
        const char* what;
        std::function<void()> make;
    };
    std::vector<Case> cases = {
        {"writable by others",
         [&] {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0777);
         }},
        {"writable by its group",
         [&] {
             fs::create_directory(dir);
             ::chmod(dir.c_str(), 0770);
         }},
        {"a link", [&] { fs::create_directory_symlink(good, dir); }},
        {"a class directory writable by others",
         [&] {
             // dir itself is private here and only the class directory one level down is open, so
             // the check must reach below the top.
             fs::create_directories(ClassDir());
             ::chmod(dir.c_str(), 0700);
             ::chmod(ClassDir().c_str(), 0777);
         }},
    };
    // Handing dir to another user needs root, so this case is added only then.
    if (::geteuid() == 0) {
        cases.push_back({"another user's", [&] {
                             fs::create_directory(dir);
                             ::chmod(dir.c_str(), 0700);
                             ASSERT_EQ(::chown(dir.c_str(), kOtherUser, kOtherUser), 0);
                         }});
    }
    for (const Case& c : cases) {
        fs::remove_all(dir);
        c.make();
        std::string error;
        EXPECT_FALSE(StartServer(&error)) << c.what;
        EXPECT_NE(error.find("cannot write"), std::string::npos) << c.what << ": " << error;
        // good stays empty, so the refusal came before anything was created through a link to it.
        EXPECT_TRUE(fs::is_empty(good)) << c.what;
    }
}

TEST_F(Trust, DaemonReplacesALinkPlantedForItsFilesAndLeavesItsTargetAlone) {
    fs::create_directories(ClassDir());
    ::chmod(dir.c_str(), 0700);
    const fs::path victim = base / "victim";
    std::ofstream(victim) << "precious";
    fs::create_symlink(victim, ClassDir() / "board0.info");

    std::string error;
    ASSERT_TRUE(StartServer(&error)) << error;
    std::stringstream text;
    text << std::ifstream(victim).rdbuf();
    EXPECT_EQ(text.str(), "precious");
    // symlink_status does not follow links, so this shows the link itself was replaced by a
    // regular file instead of being written through.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ClassDir() / "board0.info")));
    struct stat st;
    ASSERT_EQ(::lstat((ClassDir() / "board0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    server->Stop();

    // A link in place of a socket is not the daemon's to remove.
    fs::create_directories(ClassDir());
    // After Stop the socket path is free. A link there must make Start fail and leave its target
    // in place.
    fs::create_symlink(victim, ClassDir() / "board0");
    EXPECT_FALSE(StartServer(&error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_TRUE(fs::exists(victim));
}

TEST_F(Trust, LibraryLooksOnlyInDirectoriesOfItsUserOrRoot) {
    std::string error;
    ASSERT_TRUE(StartServer(&error)) << error;
    ::setenv(pf::kDeviceDirVariable, dir.c_str(), 1);
    std::vector<pf::DeviceInterface> found;
    ASSERT_TRUE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found));
    ASSERT_EQ(found.size(), 1u);

    // An info file that is a link is not read.
    fs::remove(ClassDir() / "board0.info");
    const fs::path planted = base / "planted";
    std::ofstream(planted) << "FriendlyName=not this board\n";
    fs::create_symlink(planted, ClassDir() / "board0.info");
    // The board is still found through its socket; only the linked info file is ignored, so
    // friendlyName stays empty.
    ASSERT_TRUE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].friendlyName, std::nullopt);

    struct Case {
        const char* what;
        fs::path chmodded;
        mode_t mode;
    };
    // Each case opens one level and restores 0700 afterwards, so only that level is open while it
    // is checked.
    for (const Case& c : {Case{"device directory writable by others", dir, 0777},
                          Case{"class directory writable by its group", ClassDir(), 0770}}) {
        ::chmod(c.chmodded.c_str(), c.mode);
        // Zeroing errno first shows that the EPERM came from this enumeration.
        errno = 0;
        EXPECT_FALSE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found)) << c.what;
        EXPECT_EQ(errno, EPERM) << c.what;
        // A refused enumeration leaves found empty instead of holding the earlier result.
        EXPECT_TRUE(found.empty());
        ::chmod(c.chmodded.c_str(), 0700);
    }
    const fs::path link = base / "link";
    // The directory is private but reached through a link, and that is refused too.
    fs::create_directory_symlink(dir, link);
    ::setenv(pf::kDeviceDirVariable, link.c_str(), 1);
    EXPECT_FALSE(pf::EnumerateInterfaces(drvreq::kInterfaceClass, &found));
    server->Stop();
}

// FakePeer reports this uid for any socket and always succeeds, so each case below chooses the
// server's apparent user by setting it.
uid_t fakedPeer = 0;
bool FakePeer(int, uid_t* uid) {
    *uid = fakedPeer;
    return true;
}

TEST_F(Trust, LibraryOpensOnlyBoardsServedByItsUserOrRoot) {
    std::string error;
    ASSERT_TRUE(StartServer(&error)) << error;
    pf::SetPeerUserReader(FakePeer);
    struct Case {
        uid_t server;
        bool opens;
    };
    for (const Case& c :
         {Case{::geteuid(), true}, Case{0, true}, Case{::geteuid() + 4242, false}}) {
        fakedPeer = c.server;
        errno = 0;
        const pf::DeviceHandle device = pf::OpenDevice(server->BoardPath(0));
        EXPECT_EQ(device != pf::kInvalidDevice, c.opens) << c.server;
        if (!c.opens) {
            EXPECT_EQ(errno, EACCES);
        }
        pf::CloseDevice(device);
    }
}

}  // namespace
