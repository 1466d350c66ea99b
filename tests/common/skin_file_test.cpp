/*
 * Pins down the text format of skin files and how they are saved, through skin_file_read and
 * skin_file_write. Many read tests change one line of default_text using with_line, read the
 * result over marked_skin and compare with default_skin, so a field that still holds its marker
 * was not set by the read. The write tests look at the bytes in the file, at refused names, and at
 * what happens to permissions, links and folders that cannot be written.
 */
#include "common/skin_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTemporaryDir>
#include <climits>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>

#include "common/cp932.h"
#include "tests/support/child_process.h"
#include "tests/support/file_bytes.h"

namespace {

// The header of a default skin, as the file holds it (names in CP932).
const char* const kDefaultHeader =
    "1\n1\nback.bmp\n0,0\n486,290\n"
    "1\n1\n1\n1\n1\n"
    "3,185\n90,220\n175,220\n260,220\n345,220\n"
    "送信.bmp\n終了.bmp\nカラー.bmp\nSkin.bmp\nIP.bmp\n"
    "送信01.bmp\n終了01.bmp\nカラー01.bmp\nSkin01.bmp\nIP01.bmp\n"
    "1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n"
    "0,168\n0,152\n0,136\n0,120\n0,104\n0,88\n0,72\n0,56\n0,40\n0,24\n"
    "88,192\n";

// GoogleTest builds a new fixture for each test, so every test starts with an empty folder of its
// own and file names may repeat between tests.
class SkinFile : public ::testing::Test {
  protected:
    std::string path(const char* name) const { return dir_.filePath(name).toStdString(); }

    std::string default_text() {
        std::string text = to_cp932(kDefaultHeader).value();
        for (int i = 0; i < kRegionRows; ++i) text += "1,0,0,0,0,0,3\n";
        return text;
    }
    // A skin whose every field differs from the defaults, to see which fields a read sets.
    static K_Skin marked_skin() {
        K_Skin s;
        s.win_mode = s.cg_on = 7;
        s.cg_file = "old";
        s.cg_px = s.cg_py = s.size_x = s.size_y = -9;
        s.btn_on.fill(7);
        s.btn_pos.fill({-9, -9});
        s.btn_cg.fill("old");
        s.msg_on.fill(7);
        s.msg_pos.fill({-9, -9});
        s.msgin_pos = {-9, -9};
        s.rgn_tbl.fill({-9, -9, -9, -9, -9, -9, -9});
        return s;
    }

    QTemporaryDir dir_;
};

TEST_F(SkinFile, DefaultSkinIsWrittenExactlyAndReadsBackTheSame) {
    std::string file = path("def.qsk");
    ASSERT_EQ(skin_file_write(file, default_skin()), SkinWrite::Ok);
    std::string text = read_file(file);
    EXPECT_EQ(text, default_text());
    // Every line ends in a line feed, the last row included: 46 for the header and one per row.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 46 + kRegionRows);
    EXPECT_EQ(text.find('\r'), std::string::npos);

    // Read over the markers, not over a default skin, so that a field the reader skips makes the
    // comparison fail.
    K_Skin read = marked_skin();
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read, default_skin());

    std::string again = path("again.qsk");
    ASSERT_EQ(skin_file_write(again, read), SkinWrite::Ok);
    EXPECT_EQ(read_file(again), text);
}

TEST_F(SkinFile, ButtonPicturesAreReleasedFirstInTheFile) {
    K_Skin s = default_skin();
    for (int k = 0; k < kButtons; ++k) {
        s.btn_up(k) = "up" + std::to_string(k + 1);
        s.btn_down(k) = "down" + std::to_string(k + 1);
    }
    std::string file = path("order.qsk");
    ASSERT_EQ(skin_file_write(file, s), SkinWrite::Ok);
    std::istringstream lines(read_file(file));
    std::vector<std::string> l(1);  // l[n] is line n
    for (std::string line; std::getline(lines, line);) l.push_back(line);
    EXPECT_EQ(l[16], "up1");
    EXPECT_EQ(l[17], "up2");
    EXPECT_EQ(l[20], "up5");
    EXPECT_EQ(l[21], "down1");
    EXPECT_EQ(l[25], "down5");

    K_Skin read;
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read.btn_cg, s.btn_cg);
}

TEST_F(SkinFile, MissingFileOrAFolderLeavesTheSkinAlone) {
    K_Skin s = marked_skin();
    EXPECT_FALSE(skin_file_read(path("none.qsk"), s));
    // Linux lets a folder be opened for reading and fails only when its bytes are read, so this is
    // a different case from a missing file.
    EXPECT_FALSE(skin_file_read(dir_.path().toStdString(), s));
    EXPECT_EQ(s, marked_skin());
}

// Replaces line n (1-based) of text.
std::string with_line(std::string text, int n, const std::string& line) {
    std::size_t start = 0;
    // Stepping over n - 1 line feeds leaves start at line n. The text must have that many lines:
    // at the end find gives npos, and npos + 1 wraps to 0, back to the first line.
    for (int i = 1; i < n; ++i) start = text.find('\n', start) + 1;
    std::size_t end = text.find('\n', start);
    // The line feed at end is kept, so later lines keep their numbers unless the new text brings
    // line feeds of its own.
    return text.replace(start, end - start, line);
}

TEST_F(SkinFile, LineEndsAndBlanksDoNotMatter) {
    std::string text = default_text();
    std::string loose;
    for (char c : text) loose += c == '\n' ? std::string("  \r\n") : std::string(1, c);
    // The line feed inside this text also adds a line holding only a carriage return, between the
    // first and second button positions. Such an empty line must be skipped.
    loose = with_line(loose, 11, "\t 3, 185  \r\n\r");  // blanks after the comma are fine
    std::string file = path("crlf.qsk");
    // Two empty lines before the first value must be skipped as well.
    write_file(file, "\r\n\n" + loose);
    K_Skin read = marked_skin();
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read, default_skin());

    text.pop_back();  // no line feed after the last row
    write_file(file, text);
    read = marked_skin();
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read, default_skin());
}

TEST_F(SkinFile, AShortFileLeavesTheRestAsItWas) {
    std::string header = to_cp932(kDefaultHeader).value();
    std::string file = path("short.qsk");
    write_file(file, header + "0,5,6,7,8,1,4\n1,2");
    K_Skin read = marked_skin();
    ASSERT_TRUE(skin_file_read(file, read));
    K_Skin want = default_skin();
    // No row after the first two is in the file, so the expected table starts from the markers.
    want.rgn_tbl = marked_skin().rgn_tbl;
    want.rgn_tbl[0] = {0, 5, 6, 7, 8, 1, 4};
    // The file ends inside row 1, without a line feed. Its two numbers are stored and the other
    // five fields keep -9.
    want.rgn_tbl[1].hidden = 1;
    want.rgn_tbl[1].sx = 2;
    EXPECT_EQ(read, want);
}

TEST_F(SkinFile, FlagsKeepTheirLowEightBitsAndNumbersAreKeptAsWritten) {
    std::string text = default_text();
    text = with_line(text, 1, "2");
    text = with_line(text, 2, "300");
    text = with_line(text, 6, "-1");
    text = with_line(text, 4, "+7,-0");
    text = with_line(text, 47, "0,-20,-30,-40,-50,1,4");
    text = with_line(text, 48, "0,100,90,10,5,9,-7");  // crossed corners, odd shape and mode
    text = with_line(text, 49, "2147483647,-2147483648,007,0,0,0,3");
    std::string file = path("values.qsk");
    write_file(file, text);
    K_Skin read;
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read.win_mode, 2);
    // 300 is 256 + 44, so 44 is stored, and 44 is what the file holds after writing back.
    EXPECT_EQ(read.cg_on, 300 & 0xFF);
    // The low eight bits of -1 are all set, which gives 255.
    EXPECT_EQ(read.btn_on[0], 255);
    EXPECT_EQ(read.cg_px, 7);
    EXPECT_EQ(read.cg_py, 0);
    EXPECT_EQ(read.rgn_tbl[0], (RegionRow{0, -20, -30, -40, -50, 1, 4}));
    EXPECT_EQ(read.rgn_tbl[1], (RegionRow{0, 100, 90, 10, 5, 9, -7}));
    EXPECT_EQ(read.rgn_tbl[2], (RegionRow{INT32_MAX, INT32_MIN, 7, 0, 0, 0, 3}));
    EXPECT_EQ(read.rgn_tbl[3], (RegionRow{1, 0, 0, 0, 0, 0, 3}));

    // Written back, the rows are the same; the flags are written as their stored bytes.
    ASSERT_EQ(skin_file_write(file, read), SkinWrite::Ok);
    std::string again = read_file(file);
    EXPECT_EQ(again.substr(0, 6), "2\n44\nb");
    // The value is kept but not its spelling: 007 comes back as 7.
    EXPECT_NE(again.find("\n0,-20,-30,-40,-50,1,4\n0,100,90,10,5,9,-7\n"
                         "2147483647,-2147483648,7,0,0,0,3\n1,0,0,0,0,0,3\n"),
              std::string::npos);
}

TEST_F(SkinFile, ADamagedValueSpoilsWhatFollowsUntilANameTakesIt) {
    std::string file = path("damaged.qsk");
    const K_Skin marked = marked_skin();

    // A letter in a region row: the values before it are stored, then every later number
    // stops at the same letter, so all later rows keep their old values.
    write_file(file, with_line(default_text(), 57, "1,0,a,0,0,0,3"));
    K_Skin read = marked;
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read.rgn_tbl[9], (RegionRow{1, 0, 0, 0, 0, 0, 3}));
    EXPECT_EQ(read.rgn_tbl[10], (RegionRow{1, 0, -9, -9, -9, -9, -9}));
    EXPECT_EQ(read.rgn_tbl[11], marked.rgn_tbl[11]);
    EXPECT_EQ(read.rgn_tbl[4999], marked.rgn_tbl[4999]);

    // A missing comma in line 5: size_x is stored, size_y is not; the numbers after it stop
    // at ";290" until line 16, a name, takes it; then each name takes one line too early.
    write_file(file, with_line(default_text(), 5, "486;290"));
    read = marked;
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read.size_x, 486);
    EXPECT_EQ(read.size_y, -9);
    EXPECT_EQ(read.btn_on, marked.btn_on);
    EXPECT_EQ(read.btn_pos, marked.btn_pos);
    EXPECT_EQ(read.btn_up(0), ";290");
    EXPECT_EQ(read.btn_up(1), "1");          // line 6
    EXPECT_EQ(read.btn_down(4), "260,220");  // line 14
}

TEST_F(SkinFile, ANumberPast32BitsSpoilsOnlyTheRestOfItsLine) {
    // The values before the wide number are stored, the rest of its line keeps the old ones,
    // and every later line reads as written.
    std::string file = path("wide.qsk");
    const K_Skin m = marked_skin();
    struct Case {
        int line;
        const char* text;
        std::function<void(K_Skin&)> expect;  // the default skin, changed where old values stay
    } cases[] = {
        {47, "1,99999999999,2,3,4,5,6",
         [&](K_Skin& e) { e.rgn_tbl[0] = {1, -9, -9, -9, -9, -9, -9}; }},
        {47, "0,-2147483649,2,3,4,5,6",
         [&](K_Skin& e) { e.rgn_tbl[0] = {0, -9, -9, -9, -9, -9, -9}; }},
        {47, "2147483648", [&](K_Skin& e) { e.rgn_tbl[0] = m.rgn_tbl[0]; }},
        {5, "486,99999999999999999999999999", [&](K_Skin& e) { e.size_y = m.size_y; }},
        {5, "99999999999,290", [&](K_Skin& e) { e.size_x = m.size_x, e.size_y = m.size_y; }},
        {4, "4294967296,0\r", [&](K_Skin& e) { e.cg_px = m.cg_px, e.cg_py = m.cg_py; }},
        {1, "256000000000", [&](K_Skin& e) { e.win_mode = m.win_mode; }},
    };
    // A number that is too wide is dropped, not cut to its low bits. 4294967296 is 2^32 and would
    // be cut to 0, which is also the default of cg_px; only the marker -9 tells the two apart.
    // Flags follow the same rule: 300 fits in 32 bits and is reduced to a byte, 256000000000 does
    // not fit and win_mode stays 7.
    for (const Case& c : cases) {
        write_file(file, with_line(default_text(), c.line, c.text));
        K_Skin read = m;
        ASSERT_TRUE(skin_file_read(file, read));
        K_Skin expected = default_skin();
        c.expect(expected);
        EXPECT_EQ(read, expected) << c.text;
    }
}

TEST_F(SkinFile, ALongNameKeeps255BytesAndTheNextFieldStartsAfterIt) {
    std::string file = path("long.qsk");
    struct Case {
        std::size_t length;
    } cases[] = {{255}, {300}, {10 * 1024 * 1024}};
    for (const Case& c : cases) {
        std::string text = default_text();
        write_file(file, with_line(text, 3, std::string(c.length, 'A')));
        K_Skin read = marked_skin();
        ASSERT_TRUE(skin_file_read(file, read));
        EXPECT_EQ(read.cg_file, std::string(255, 'A')) << c.length;
        read.cg_file = "back.bmp";
        EXPECT_EQ(read, default_skin()) << c.length;
    }
}

TEST_F(SkinFile, AnyBytesReadWithoutHarm) {
    // The fixed seed makes every run read the same files, so a failure can be repeated.
    std::mt19937 rng(12345);
    const std::string alphabet = "0123456789,,,---+  \n\n\r\tab\x95\x5C\x82";
    std::string file = path("noise.qsk");
    for (int round = 0; round < 40; ++round) {
        std::string bytes(std::uniform_int_distribution<int>(0, 200000)(rng), '\0');
        for (char& b : bytes) {
            // Odd rounds use bytes of any value. Even rounds draw from characters the format is
            // made of, plus a few letters and CP932 bytes, so that more of the input gets past the
            // first number.
            b = round % 2 ? static_cast<char>(rng()) : alphabet[rng() % alphabet.size()];
        }
        write_file(file, bytes);
        K_Skin read = default_skin();
        // True says only that the file could be read, not that its content made sense.
        ASSERT_TRUE(skin_file_read(file, read));
        EXPECT_LE(read.cg_file.size(), kNameMax);
        for (const std::string& name : read.btn_cg) EXPECT_LE(name.size(), kNameMax);
    }
}

TEST_F(SkinFile, WritesNamePartsOnly) {
    K_Skin s = default_skin();
    s.cg_file = "D:\\pics\\back.bmp";
    // Taking that 5C for a backslash would cut the name down to ".bmp".
    s.btn_down(4) = "/home/u/skin/\x83\x5C.bmp";  // "ソ.bmp", its trail byte is 5C
    std::string file = path("names.qsk");
    ASSERT_EQ(skin_file_write(file, s), SkinWrite::Ok);
    K_Skin read;
    ASSERT_TRUE(skin_file_read(file, read));
    EXPECT_EQ(read.cg_file, "back.bmp");
    EXPECT_EQ(read.btn_down(4), "\x83\x5C.bmp");
}

TEST_F(SkinFile, ABadNameIsRefusedAndTheOldFileKept) {
    std::string file = path("keep.qsk");
    write_file(file, "old content");
    ::chmod(file.c_str(), 0640);
    // Refused are names that are empty, also once the folder part is cut off, names holding a
    // blank, tab, carriage return or zero byte, and names over 255 bytes.
    struct Case {
        int field;  // -1: cg_file, else btn_cg index
        std::string name;
        const char* label;
    } cases[] = {
        {-1, "", "cg_file"},
        {-1, "D:\\pics\\", "cg_file"},
        {3, "a b.bmp", "btn_cg[3]"},
        {9, "a\tb", "btn_cg[9]"},
        {0, "a\r", "btn_cg[0]"},
        {5, std::string(256, 'n'), "btn_cg[5]"},
        {5, std::string("a\0b", 3), "btn_cg[5]"},
    };
    for (const Case& c : cases) {
        // A fresh skin each time leaves a single bad name, so the reported label can only come
        // from that field.
        K_Skin s = default_skin();
        (c.field < 0 ? s.cg_file : s.btn_cg[c.field]) = c.name;
        std::string bad;
        EXPECT_EQ(skin_file_write(file, s, &bad), SkinWrite::BadName) << c.label;
        EXPECT_EQ(bad, c.label);
        EXPECT_EQ(read_file(file), "old content");
    }

    // A good write replaces the file whole, keeps its permissions and leaves nothing beside it.
    K_Skin s = default_skin();
    // The longest name accepted, in the same field where 256 bytes were refused above.
    s.btn_cg[5] = std::string(255, 'n');
    ASSERT_EQ(skin_file_write(file, s), SkinWrite::Ok);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path().toStdString()),
                            std::filesystem::directory_iterator()),
              1);

    // A folder that does not exist is not created.
    EXPECT_EQ(skin_file_write(path("no/such/folder.qsk"), s), SkinWrite::CannotOpen);
}

// Runs skin_file_write as a user without root's right to write anywhere: as root (CI), in a
// child that has become nobody; otherwise in this process.
SkinWrite write_unprivileged(const std::string& file, const K_Skin& skin) {
    if (::geteuid() != 0) return skin_file_write(file, skin);
    // The result comes back as the child's exit code. 100 stands for a failed change of user and
    // 128 upwards for a signal, so the values of SkinWrite must stay below 100.
    const int code = run_forked([&] {
        // The group has to change first: once the user is no longer root, setgid to another group
        // is refused.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 100;
        return static_cast<int>(skin_file_write(file, skin));
    });
    EXPECT_TRUE(code < 128 && code != 100) << "could not become nobody";
    return static_cast<SkinWrite>(code);
}

// Counts what lies directly in the folder, links included. The tests use it to notice a temporary
// file left behind.
std::size_t entries(const std::string& folder) {
    return std::size_t(std::distance(std::filesystem::directory_iterator(folder),
                                     std::filesystem::directory_iterator()));
}

TEST_F(SkinFile, SavingThroughALinkWritesTheFileItLeadsToAndKeepsTheLink) {
    std::filesystem::create_directories(path("real"));
    std::filesystem::create_directories(path("links"));
    const std::string real = path("real/skin.qsk");
    write_file(real, "old content");
    ::chmod(real.c_str(), 0640);
    // A relative link, an absolute one, and a link to a link.
    ASSERT_EQ(::symlink("../real/skin.qsk", path("links/rel.qsk").c_str()), 0);
    ASSERT_EQ(::symlink(real.c_str(), path("links/abs.qsk").c_str()), 0);
    // A relative target is resolved from the folder that holds the link, so chain.qsk leads to
    // links/rel.qsk and from there to real/skin.qsk.
    ASSERT_EQ(::symlink("rel.qsk", path("links/chain.qsk").c_str()), 0);
    K_Skin s = default_skin();
    for (const char* link : {"links/rel.qsk", "links/abs.qsk", "links/chain.qsk"}) {
        // A new size in each round, so that reading the real file shows this write and not the one
        // before.
        s.size_x += 1;
        ASSERT_EQ(skin_file_write(path(link), s), SkinWrite::Ok) << link;
        struct stat st {};
        // lstat looks at the link itself, whereas stat further down follows a path to its file. A
        // save that put a regular file in the link's place would fail here.
        ASSERT_EQ(::lstat(path(link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
        K_Skin read;
        ASSERT_TRUE(skin_file_read(real, read));
        EXPECT_EQ(read, s) << link;
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);
        EXPECT_EQ(entries(path("real")), 1u);
        EXPECT_EQ(entries(path("links")), 3u);
    }

    // A link to a file not made yet: the file is made where the link points.
    ASSERT_EQ(::symlink("../real/new.qsk", path("links/dangling.qsk").c_str()), 0);
    ASSERT_EQ(skin_file_write(path("links/dangling.qsk"), s), SkinWrite::Ok);
    K_Skin read;
    ASSERT_TRUE(skin_file_read(path("real/new.qsk"), read));
    EXPECT_EQ(read, s);
}

TEST_F(SkinFile, AWritableFileInAFolderThatIsNotIsOverwrittenInPlace) {
    ::chmod(dir_.path().toLocal8Bit().constData(), 0755);  // nobody must reach the folder
    // Mode 0555 on the folder forbids creating, renaming or deleting entries in it, so a file
    // there can only be changed by writing into it. The write permission is given back after the
    // saves; without it a user other than root could not delete the folder's files at the end.
    const std::string folder = path("shared");
    std::filesystem::create_directories(folder);
    const std::string open_file = path("shared/open.qsk");
    const std::string locked_file = path("shared/locked.qsk");
    // A default skin has 5000 rows of 14 bytes and a short header, about 70 KB in all.
    const std::string old(200000, 'x');  // longer than a skin: the rest must be cut off
    write_file(open_file, old);
    write_file(locked_file, old);
    ::chmod(open_file.c_str(), 0666);
    ::chmod(locked_file.c_str(), 0444);
    ::chmod(folder.c_str(), 0555);

    K_Skin s = default_skin();
    s.size_x = 777;
    // Only the file's own mode counts here: 0666 lets the write through and 0444 does not. A new
    // file would need write permission on the folder.
    EXPECT_EQ(write_unprivileged(open_file, s), SkinWrite::Ok);
    EXPECT_EQ(write_unprivileged(locked_file, s), SkinWrite::CannotOpen);
    EXPECT_EQ(write_unprivileged(path("shared/new.qsk"), s), SkinWrite::CannotOpen);
    ::chmod(folder.c_str(), 0755);

    K_Skin read;
    ASSERT_TRUE(skin_file_read(open_file, read));
    EXPECT_EQ(read, s);
    ASSERT_EQ(skin_file_write(path("plain.qsk"), s), SkinWrite::Ok);
    // Being equal to a newly made file, byte for byte, proves that nothing of the 200000 old bytes
    // is left after the last row.
    EXPECT_EQ(read_file(open_file), read_file(path("plain.qsk")));
    EXPECT_EQ(read_file(locked_file), old);
    // Still just open.qsk and locked.qsk: the refused save made no new.qsk, and no temporary file
    // stayed.
    EXPECT_EQ(entries(folder), 2u);
}

}  // namespace
