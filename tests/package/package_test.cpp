// The Debian packages as Debian would build them and a user gets them: built through debian/
// in a copy of the source tree (the tree itself stays clean), checked as a Debian maintainer
// checks them, built again from another folder to the same bytes, then unpacked into a
// folder of their own (nothing is installed on the machine) and run from there, read-only, by
// root and by an unprivileged user under a private X server, started as the menu entry
// starts it. Nothing they write may land outside the users' homes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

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
    return child.wait_exit(std::chrono::minutes(10)).value_or(-1);
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

bool have(const char* tool) {
    return shell(std::string("command -v ") + tool + " >/dev/null") == 0;
}

// The .debs that dpkg-buildpackage makes from a copy of the source tree in `folder`, by name.
std::map<std::string, fs::path> build_debs(const fs::path& folder) {
    const fs::path src = folder / "quillo";
    fs::create_directories(src);
    // What a fresh clone holds: no build folders, no earlier package build.
    EXPECT_EQ(shell("tar -C " SOURCE_DIR " --exclude=./.git --exclude='./build*' "
                    "--exclude='./obj-*' --exclude=./.cache --exclude=./debian/.debhelper "
                    "--exclude=./debian/tmp --exclude=./debian/quillo --exclude=./debian/files "
                    "--exclude=./debian/quillo-chatpeer -cf - . | tar -C " +
                    src.string() + " -xf -"),
              0);
    const fs::path log = folder / "build.log";
    const int built = shell("cd " + src.string() +
                            " && DEB_BUILD_OPTIONS=parallel=8 dpkg-buildpackage -us -uc -b >" +
                            log.string() + " 2>&1");
    EXPECT_EQ(built, 0) << read_file(log);
    std::map<std::string, fs::path> debs;
    for (const auto& f : fs::directory_iterator(folder))
        if (f.path().extension() == ".deb") debs[f.path().filename().string()] = f.path();
    return debs;
}

const std::string kVersion =
    output_of("dpkg-parsechangelog -l " SOURCE_DIR "/debian/changelog -S Version | tr -d '\\n'");
const std::string kQuilloDeb = "quillo_" + kVersion + "_amd64.deb";
const std::string kPeerDeb = "quillo-chatpeer_" + kVersion + "_amd64.deb";

bool tools_missing() {
    for (const char* t : {"dpkg-buildpackage", "dh", "lintian", "hardening-check", "appstreamcli",
                          "desktop-file-validate"})
        if (!have(t)) return true;
    return false;
}

// Every file below root with its size and modification time, to see that nothing changed.
std::string tree(const fs::path& root) {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        lstat(e.path().c_str(), &st);
        all += e.path().string() + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + "\n";
    }
    return all;
}

TEST(Package, DebianBuildsTheSamePackagesFromAnyFolderAndTheyPassItsChecks) {
    if (tools_missing())
        GTEST_SKIP() << "needs debhelper, lintian, devscripts, appstream, "
                        "desktop-file-utils (scripts/setup --test)";
    const fs::path dir = temp_folder("package-build");
    const auto debs = build_debs(dir / "one");
    ASSERT_TRUE(debs.count(kQuilloDeb) && debs.count(kPeerDeb)) << kVersion;

    EXPECT_EQ(shell("lintian -I --pedantic --fail-on warning " + (dir / "one").string() +
                    "/quillo_" + kVersion + "_amd64.changes"),
              0);

    // Unpacked, the files as installed.
    const fs::path root = dir / "root";
    for (const auto& [name, deb] : debs)
        ASSERT_EQ(shell("dpkg-deb -x " + deb.string() + " " + root.string()), 0);
    const std::string files = output_of("dpkg-deb -c " + debs.at(kQuilloDeb).string());
    for (const char* f :
         {"./usr/bin/quillo", "./usr/bin/QuilloSkinCreate", "./usr/bin/addrpeek",
          "./usr/share/quillo/skin/def/def.qsk", "./usr/share/quillo/skin/round/round.qsk",
          "./usr/share/applications/org.quillo.quillo.desktop",
          "./usr/share/applications/org.quillo.quilloskincreate.desktop",
          "./usr/share/metainfo/org.quillo.quillo.metainfo.xml",
          "./usr/share/metainfo/org.quillo.quilloskincreate.metainfo.xml",
          "./usr/share/icons/hicolor/48x48/apps/quillo.png", "./usr/share/doc/quillo/copyright",
          "./usr/share/man/man1/quillo.1.gz"})
        EXPECT_TRUE(contains(files, std::string(f) + "\n")) << f;
    EXPECT_FALSE(contains(files, "chatpeer"));
    EXPECT_FALSE(contains(files, ".det"));  // nobody's settings travel with it
    EXPECT_TRUE(
        contains(output_of("dpkg-deb -c " + debs.at(kPeerDeb).string()), "./usr/bin/chatpeer\n"));
    const std::string depends =
        output_of("dpkg-deb -f " + debs.at(kQuilloDeb).string() + " Depends");
    for (const char* d : {"libqt6widgets6", "libqt6gui6", "fonts-ipafont-gothic", "libsodium23"})
        EXPECT_TRUE(contains(depends, d)) << depends;
    EXPECT_TRUE(contains(read_file(root / "usr/share/doc/quillo/copyright"), "License: Expat"));

    for (const char* id : {"org.quillo.quillo", "org.quillo.quilloskincreate"}) {
        SCOPED_TRACE(id);
        const fs::path metainfo = root / "usr/share/metainfo" / (std::string(id) + ".metainfo.xml");
        EXPECT_EQ(shell("appstreamcli validate --no-net --pedantic " + metainfo.string()), 0);
        EXPECT_EQ(shell("desktop-file-validate " + (root / "usr/share/applications" / id).string() +
                        ".desktop"),
                  0);
        // The release it names is the package's.
        EXPECT_TRUE(contains(read_file(metainfo), "<release version=\"" + kVersion + "\""));
    }

    // Every program hardened in all five ways, and saying the package's version.
    for (const char* program : {"quillo", "QuilloSkinCreate", "addrpeek", "chatpeer"}) {
        SCOPED_TRACE(program);
        const fs::path bin = root / "usr/bin" / program;
        const std::string report = output_of("hardening-check " + bin.string());
        std::cout << report;
        for (const char* check : {"Position Independent Executable: yes", "Stack protected: yes",
                                  "Fortify Source functions: yes", "Read-only relocations: yes",
                                  "Immediate binding: yes"})
            EXPECT_TRUE(contains(report, check)) << check;
        if (std::string_view(program) != "chatpeer") {
            EXPECT_EQ(output_of(bin.string() + " --version"),
                      std::string(program) + " " + kVersion + "\n");
        }
        const std::string page = output_of("zcat " + (root / "usr/share/man/man1").string() + "/" +
                                           program + ".1.gz | head -1");
        EXPECT_TRUE(contains(page, "\"quillo " + kVersion + "\"")) << page;
    }

    // Built again from another folder, of another length: the same bytes.
    const auto again = build_debs(dir / "a-second-folder-elsewhere");
    ASSERT_EQ(again.size(), debs.size());
    for (const auto& [name, deb] : debs) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(again.count(name));
        const auto sum = [](const fs::path& f) { return output_of("sha256sum <" + f.string()); };
        std::cout << sum(deb) << sum(again.at(name));
        EXPECT_EQ(sum(deb), sum(again.at(name)));
    }
    fs::remove_all(dir);
}

// The menu command (Exec=) of a desktop entry, split at blanks.
std::vector<std::string> menu_command(const fs::path& desktop_file) {
    std::ifstream in(desktop_file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Exec=", 0) != 0) continue;
        std::istringstream words(line.substr(5));
        std::vector<std::string> argv;
        for (std::string w; words >> w;) argv.push_back(w);
        return argv;
    }
    return {};
}

// The editor of the package as `user` starts it: its first Ctrl+S saves the skin it works on.
void editor_saves_in_the_users_folder(const fs::path& bin, const std::vector<std::string>& user,
                                      const fs::path& home, const fs::path& cwd) {
    XServer x(XServer::Wm::openbox);
    std::vector<std::string> argv = user;
    argv.push_back((bin / "QuilloSkinCreate").string());
    ChildProcess editor(
        argv,
        {.env = {"DISPLAY=" + x.display(), "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY"}, .cwd = cwd});
    const fs::path work = home / ".local/share/quillo/skin/def/def.qsk";
    // The user's own copy of the shipped default skin, pictures and all, is the work file.
    ASSERT_TRUE(wait_until([&] { return fs::exists(work); }));
    EXPECT_TRUE(fs::exists(work.parent_path() / "back.bmp"));
    std::string window;
    ASSERT_TRUE(wait_until([&] {
        window = run(x, "xdotool search --onlyvisible --name '^QuilloSkinCreate$' 2>/dev/null");
        return !window.empty();
    }));
    window = window.substr(0, window.find('\n'));
    wait_viewable(x, window);
    fs::remove(work);
    xdo(x, "windowactivate --sync " + window + " key ctrl+s");
    // The save dialog proposes the work file: taken as it is.
    EXPECT_TRUE(wait_until([&] {
        const std::string active = run(x, "xdotool getactivewindow 2>/dev/null");
        if (!active.empty() && active.substr(0, active.find('\n')) != window)
            xdo(x, "key --window " + active.substr(0, active.find('\n')) + " Return");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return fs::exists(work);
    })) << "the editor saved nothing in "
        << work;
    K_Skin skin{};
    EXPECT_TRUE(skin_file_read(work.string(), skin));
    xdo(x, "windowactivate --sync " + window + " key ctrl+q");
    EXPECT_EQ(editor.wait_exit(kDeadline), 0);
}

TEST(Package, InstalledCopyRunAsRootOrAUserKeepsEverySettingInThatUsersHome) {
    if (tools_missing()) GTEST_SKIP() << "needs debhelper and lintian (scripts/setup --test)";
    const fs::path dir = temp_folder("package");
    const fs::path root = dir / "root";
    const auto debs = build_debs(dir / "debs");
    ASSERT_TRUE(debs.count(kQuilloDeb) && debs.count(kPeerDeb)) << kVersion;

    // Unpacked, and read-only for the user who runs it (root may write there all the same).
    ASSERT_EQ(shell("dpkg-deb -x " + debs.at(kQuilloDeb).string() + " " + root.string() +
                    " && dpkg-deb -x " + debs.at(kPeerDeb).string() + " " + root.string() +
                    " && chmod -R a-w " + root.string()),
              0);
    const std::string installed = tree(root);
    const fs::path bin = root / "usr/bin";
    const fs::path round_skin = root / "usr/share/quillo/skin/round/round.qsk";
    const std::vector<std::string> menu =
        menu_command(root / "usr/share/applications/org.quillo.quillo.desktop");
    ASSERT_FALSE(menu.empty());
    ASSERT_EQ(menu[0], "quillo");

    XServer x;
    const std::string port = std::to_string(30000 + getpid() % 20000);
    const fs::path home = dir / "home", root_home = dir / "root-home";
    fs::create_directories(home);
    fs::create_directories(root_home);
    std::vector<std::string> as_user = {
        "env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "HOME=" + home.string()};
    const std::vector<std::string> as_root = {
        "env", "-u", "XDG_CONFIG_HOME", "-u", "XDG_DATA_HOME", "HOME=" + root_home.string()};
    Quillo q(x, dir / "q", port);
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
    const std::string cwd_before = tree(q.cwd());
    q.run_in(as_user);
    q.run_program(bin / menu[0], {menu.begin() + 1, menu.end()});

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
    const std::string menu_line = q.wait_line("menu ");
    const std::string wid = menu_line.substr(5, menu_line.find(' ', 5) - 5);
    wait_viewable(x, wid);
    xdo(x, "windowfocus " + wid);
    xdo(x, "key Down Down Down Down Down Down Down Down Down Down Down Down Down Down Return");
    q.say("in red");
    EXPECT_TRUE(carol.wait_exact("line [13] alice >in red"));
    screenshot(x, shot_dir(dir) / "package-chat.png");
    close_window(x, q.window());
    EXPECT_EQ(q.wait_exit(), 0);

    const fs::path settings = home / ".config/quillo";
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

    // Root, who could write into the programs' folder, keeps its settings at home too.
    if (geteuid() == 0) {
        ASSERT_EQ(chown(q.runtime().c_str(), 0, 0), 0);
        q.run_in(as_root);
        q.start();
        q.setup("root");
        close_window(x, q.window());
        EXPECT_EQ(q.wait_exit(), 0);
        EXPECT_EQ(read_file(root_home / ".config/quillo/name.det"), "root\n");
        EXPECT_EQ(read_file(root_home / ".config/quillo/color.det"), "0\n");
        editor_saves_in_the_users_folder(bin, as_root, root_home, q.cwd());
    }
    editor_saves_in_the_users_folder(bin, as_user, home, q.cwd());

    // Nothing landed beside the programs, among the skins or in the folder they started in.
    EXPECT_EQ(tree(root), installed);
    EXPECT_EQ(tree(q.cwd()), cwd_before);

    shell("chmod -R u+w " + root.string());
    fs::remove_all(dir);
}

}  // namespace
