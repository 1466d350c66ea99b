// The Debian packages as a user gets them: built from this build by CPack, checked by lintian,
// unpacked into a folder of their own (nothing is installed on the machine) and run from
// there, read-only, by an unprivileged user under a private X server, started as the menu
// entry starts it. A chatpeer from the second package keeps it company.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>

#include "common/k_skin.h"
#include "common/skin_file.h"
#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"
#include "tests/support/harness.h"
#include "tests/support/peer_process.h"

namespace fs = std::filesystem;
using namespace harness;

namespace {

constexpr uid_t kNobody = 65534;

// Runs a shell command; its output goes to the test's log.
int shell(const std::string& command) {
    std::cout << "$ " << command << std::endl;
    ChildProcess child({"/bin/sh", "-c", command});
    return child.wait_exit(std::chrono::minutes(4)).value_or(-1);
}

// The command line of a menu entry (its Exec= key).
std::string menu_command(const fs::path& desktop_file) {
    std::ifstream in(desktop_file);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Exec=", 0) == 0) return line.substr(5);
    return "";
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(Package, InstalledCopyChatsAndKeepsItsSettingsInTheConfigFolder) {
    const fs::path dir = temp_folder("package");
    const fs::path debs = dir / "debs", root = dir / "root", home = dir / "home";

    // Built and checked.
    ASSERT_EQ(shell("cpack --config " BUILD_DIR "/CPackConfig.cmake -B " + debs.string() + " >" +
                    (dir / "cpack.log").string() + " 2>&1"),
              0)
        << read_file(dir / "cpack.log");
    const fs::path quillo_deb = debs / "quillo_" QUILLO_VERSION "_amd64.deb";
    const fs::path peer_deb = debs / "quillo-chatpeer_" QUILLO_VERSION "_amd64.deb";
    ASSERT_TRUE(fs::exists(quillo_deb) && fs::exists(peer_deb));
    EXPECT_EQ(shell("lintian --fail-on error " + quillo_deb.string() + " " + peer_deb.string()), 0);

    const std::string files = output_of("dpkg-deb -c " + quillo_deb.string());
    for (const char* f :
         {"./usr/bin/quillo", "./usr/bin/QuilloSkinCreate", "./usr/bin/addrpeek",
          "./usr/share/quillo/skin/def/def.qsk", "./usr/share/quillo/skin/round/round.qsk",
          "./usr/share/applications/quillo.desktop",
          "./usr/share/applications/quilloskincreate.desktop",
          "./usr/share/icons/hicolor/48x48/apps/quillo.png", "./usr/share/doc/quillo/copyright"})
        EXPECT_TRUE(contains(files, std::string(f) + "\n")) << f;
    EXPECT_FALSE(contains(files, "chatpeer"));
    EXPECT_FALSE(contains(files, ".det"));  // nobody's settings travel with it
    EXPECT_TRUE(contains(output_of("dpkg-deb -c " + peer_deb.string()), "./usr/bin/chatpeer\n"));
    const std::string depends = output_of("dpkg-deb -f " + quillo_deb.string() + " Depends");
    for (const char* d :
         {"libqt6widgets6", "qt6-qpa-plugins", "fonts-ipafont-gothic", "libsodium23"})
        EXPECT_TRUE(contains(depends, d)) << depends;

    // Unpacked, and read-only for the user who runs it.
    ASSERT_EQ(
        shell("dpkg-deb -x " + quillo_deb.string() + " " + root.string() + " && dpkg-deb -x " +
              peer_deb.string() + " " + root.string() + " && chmod -R a-w " + root.string()),
        0);
    const fs::path bin = root / "usr/bin";
    const fs::path round_skin = root / "usr/share/quillo/skin/round/round.qsk";
    fs::create_directories(home);

    XServer x;
    const std::string port = std::to_string(30000 + getpid() % 20000);
    Quillo q(x, dir / "q", port);
    std::vector<std::string> as_user = {"env", "HOME=" + home.string(),
                                        "XDG_CONFIG_HOME=" + (home / "config").string()};
    if (geteuid() == 0) {
        // Root may write anywhere: the user of a package is somebody else.
        for (const fs::path& p : {home, q.runtime()})
            ASSERT_EQ(chown(p.c_str(), kNobody, kNobody), 0);
        as_user.insert(as_user.begin(),
                       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    }
    fs::permissions(q.cwd(),
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);  // a menu start must never need it
    q.run_in(as_user);
    // Started as the menu entry starts it.
    std::istringstream exec(menu_command(root / "usr/share/applications/quillo.desktop"));
    std::string program;
    exec >> program;
    std::vector<std::string> args;
    for (std::string a; exec >> a;) args.push_back(a);
    ASSERT_EQ(program, "quillo");
    q.run_program(bin / program, args);

    PeerProcess carol({(bin / "chatpeer").string(), "--name", "carol", "--create"},
                      {.env = {"QUILLO_DISCOVERY_PORT=" + port}});
    ASSERT_TRUE(carol.wait_line([](const std::string& l) { return l.rfind("ready ", 0) == 0; }));

    // The setup screen, a chat with the peer, a skin and a colour chosen.
    q.start();
    q.setup("alice");
    q.join(round_skin.string());
    EXPECT_NE(q.wait_line("skin ").find("skin region "), std::string::npos);
    EXPECT_TRUE(carol.wait_exact(kPrefix + " 2/ 50　HOST"));
    q.say("hello from the package");
    EXPECT_TRUE(carol.wait_exact("line [0] alice >hello from the package"));
    carol.write_line("welcome");
    q.wait_line("line 0 #000000 carol >welcome");

    K_Skin skin{};
    ASSERT_TRUE(skin_file_read(round_skin.string(), skin));
    q.click(skin.btn_pos[2].x + 5, skin.btn_pos[2].y + 5);  // the colour button
    const std::string menu = q.wait_line("menu ");
    const std::string wid = menu.substr(5, menu.find(' ', 5) - 5);
    wait_viewable(x, wid);
    xdo(x, "windowfocus " + wid);
    xdo(x, "key Down Down Down Down Down Down Down Down Down Down Down Down Down Down Return");
    q.say("in red");
    EXPECT_TRUE(carol.wait_exact("line [13] alice >in red"));
    screenshot(x, shot_dir(dir) / "package-chat.png");
    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);

    const fs::path settings = home / "config/quillo";
    EXPECT_EQ(read_file(settings / "color.det"), "13\n");
    EXPECT_EQ(read_file(settings / "skin_l.det"), round_skin.string());
    EXPECT_EQ(read_file(settings / "name.det"), "alice\n");

    // The next start from the menu finds all three again: the name is the one the setup
    // screen shows, left as it is.
    q.start();
    q.setup(std::nullopt);
    q.join();  // cancelling keeps the remembered skin
    EXPECT_NE(q.wait_line("skin ").find("skin region "), std::string::npos);
    EXPECT_EQ(q.wait_line("line "), "line 13 #ff0000 alice　さん、いらっしゃい♪");
    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);
    carol.close_stdin();
    carol.wait_exit();

    shell("chmod -R u+w " + root.string());
    fs::remove_all(dir);
}

}  // namespace
