// Draws the skins that ship with quillo and writes their skin files:
//   skingen <skin folder>   ->   <skin folder>/def/ and <skin folder>/round/
// def is the default skin (window mode, 486 x 290); round is a frameless skin whose outline
// is a rounded body with a porthole. Every picture is a 24-bit BMP.
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <string_view>

#include "common/cp932.h"
#include "common/k_skin.h"
#include "common/qt/program_icon.h"
#include "common/skin_file.h"

namespace {

namespace fs = std::filesystem;

// The button captions drawn on the pictures, in button order.
const char* const kCaptions[kButtons] = {"送信", "終了", "カラー", "スキン", "IP"};

struct Palette {
    QColor face_top, face_bottom;  // released button
    QColor edge;
    QColor text;
};

// `g` shading from `start` to `end`.
template <typename Gradient>
Gradient shaded(Gradient g, const QColor& start, const QColor& end) {
    g.setColorAt(0, start);
    g.setColorAt(1, end);
    return g;
}

QFont caption_font(int pixels) {
    QFont f("IPAPGothic");
    f.setPixelSize(pixels);
    f.setBold(true);
    f.setStyleStrategy(QFont::PreferAntialias);
    return f;
}

// A button picture: the background it lies on, with a rounded face and its caption. The
// pressed picture is darker, lit from below, with an inner shadow and the caption 1 px down
// and right, so it looks pushed in.
QImage button(const QImage& back, QRect where, const QString& caption, bool pressed,
              const Palette& pal, qreal radius) {
    QImage img = back.copy(where);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF face = QRectF(0.5, 0.5, where.width() - 1, where.height() - 1);
    const QColor top = pressed ? pal.face_bottom.darker(135) : pal.face_top;
    const QColor bottom = pressed ? pal.face_bottom.darker(112) : pal.face_bottom;
    p.setPen(QPen(pal.edge, 1));
    p.setBrush(shaded(QLinearGradient(0, 0, 0, where.height()), top, bottom));
    p.drawRoundedRect(face, radius, radius);
    p.setClipPath([&] {
        QPainterPath path;
        path.addRoundedRect(face.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
        return path;
    }());
    if (!pressed) {
        // A glint along the top edge.
        p.setPen(QPen(QColor(255, 255, 255, 150), 1));
        p.drawLine(QPointF(radius, 1.5), QPointF(where.width() - radius, 1.5));
    } else {
        // The inner shadow of a face pushed into the panel.
        p.setPen(QPen(QColor(0, 0, 0, 90), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(face.adjusted(1, 1, 2, 2), radius, radius);
    }
    p.setClipping(false);
    p.setFont(caption_font(where.height() >= 26 ? 14 : 13));
    const QRectF text_box =
        QRectF(0, 0, where.width(), where.height()).translated(pressed ? 1 : 0, pressed ? 1 : 0);
    if (!pressed) {
        p.setPen(QColor(255, 255, 255, 120));  // an engraved look: light under the text
        p.drawText(text_box.translated(0, 1), Qt::AlignCenter, caption);
    }
    p.setPen(pressed ? pal.text.lighter(130) : pal.text);
    p.drawText(text_box, Qt::AlignCenter, caption);
    return img;
}

bool save(const QImage& img, const fs::path& file) {
    // 24-bit BMP: Qt writes every image deeper than 8 bits as 24-bit.
    if (!img.convertToFormat(QImage::Format_RGB32)
             .save(QString::fromStdString(file.string()), "BMP")) {
        std::fprintf(stderr, "skingen: cannot write %s\n", file.string().c_str());
        return false;
    }
    return true;
}

// Writes the skin file and its eleven pictures: back is the background, button k lies on it
// at the skin's button position with the given size.
bool write_skin(const fs::path& folder, const std::string& qsk, const K_Skin& skin,
                const QImage& back, QSize button_size, const Palette& pal, qreal radius) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    bool ok = save(back, folder / from_cp932(skin.cg_file));
    for (int k = 0; k < kButtons; ++k) {
        const QRect where(QPoint(skin.btn_pos[k].x - skin.cg_px, skin.btn_pos[k].y - skin.cg_py),
                          button_size);
        const QString caption = QString::fromUtf8(kCaptions[k]);
        ok = save(button(back, where, caption, false, pal, radius),
                  folder / from_cp932(skin.btn_up(k))) &&
             ok;
        ok = save(button(back, where, caption, true, pal, radius),
                  folder / from_cp932(skin.btn_down(k))) &&
             ok;
    }
    std::string bad;
    if (skin_file_write((folder / qsk).string(), skin, &bad) != SkinWrite::Ok) {
        std::fprintf(stderr, "skingen: cannot write %s %s\n", (folder / qsk).string().c_str(),
                     bad.c_str());
        ok = false;
    }
    return ok;
}

// Faint rules under the history lines, so the eye follows a line across.
void rule_lines(QPainter& p, int x0, int x1, int first_y, QColor colour) {
    p.setPen(QPen(colour, 1));
    for (int k = 0; k < kHistoryLines; ++k) {
        const int y = first_y + 16 * k + 15;
        p.drawLine(x0, y, x1, y);
    }
}

// The default skin: a soft blue window with a title band, a light notebook panel behind
// the ten history lines, a slot for the input line and a row of buttons.
bool default_skin_files(const fs::path& folder) {
    const K_Skin skin = default_skin();
    QImage back(skin.size_x, skin.size_y, QImage::Format_RGB32);
    QPainter p(&back);
    p.setRenderHint(QPainter::Antialiasing);

    p.fillRect(back.rect(), shaded(QLinearGradient(0, 0, 0, skin.size_y), QColor(0x7d, 0x9c, 0xd0),
                                   QColor(0x3b, 0x5b, 0x96)));

    // Title band.
    p.fillRect(
        QRect(0, 0, skin.size_x, 22),
        shaded(QLinearGradient(0, 0, 0, 22), QColor(0x2a, 0x44, 0x78), QColor(0x3d, 0x5e, 0x9a)));
    p.setPen(QColor(0xe8, 0xf0, 0xff));
    p.setFont(caption_font(13));
    p.drawText(QRect(10, 0, 300, 22), Qt::AlignVCenter | Qt::AlignLeft, "quillo chat");
    // The version mark sits in the band too: the skin's size is the outer size, and in window
    // mode the frame takes its height from the bottom of what the background shows.
    p.setPen(QColor(0xdc, 0xe7, 0xfa));
    p.setFont(caption_font(11));
    p.drawText(QRect(0, 0, skin.size_x - 12, 22), Qt::AlignVCenter | Qt::AlignRight, "quillo 1.2");

    // History panel: lines at y 24 (oldest) to 168 (newest), each 16 px high.
    p.fillRect(QRect(0, 22, skin.size_x, 162), QColor(0xf6, 0xf8, 0xfc));
    rule_lines(p, 0, skin.size_x, 24, QColor(0xe3, 0xe9, 0xf4));
    p.setPen(QColor(0x9a, 0xae, 0xd0));
    p.drawLine(0, 22, skin.size_x, 22);
    p.drawLine(0, 183, skin.size_x, 183);

    // Input slot around the line edit at (88, 192).
    p.setPen(QPen(QColor(0x24, 0x3a, 0x66), 1));
    p.setBrush(QColor(0x2e, 0x49, 0x7e));
    p.drawRoundedRect(QRectF(85.5, 189.5, 399, 26), 4, 4);

    // A thin separator above the button row.
    p.setPen(QColor(0xa9, 0xbf, 0xe3));
    p.drawLine(8, 216, skin.size_x - 8, 216);

    // Footer: a soft glow rising from the bottom edge, mere decoration where a frame may
    // cover it.
    const QRadialGradient glow(QPointF(skin.size_x / 2.0, skin.size_y + 30), skin.size_x * 0.6);
    p.fillRect(QRect(0, 252, skin.size_x, skin.size_y - 252),
               shaded(glow, QColor(0xb8, 0xcf, 0xf5, 110), QColor(0xb8, 0xcf, 0xf5, 0)));
    p.setPen(QColor(0x9d, 0xb6, 0xe0, 150));
    p.drawLine(8, 256, skin.size_x - 8, 256);
    p.end();

    const Palette pal{QColor(0xfb, 0xfc, 0xff), QColor(0xc9, 0xd6, 0xee), QColor(0x27, 0x3f, 0x6e),
                      QColor(0x1c, 0x2c, 0x4e)};
    return write_skin(folder, "def.qsk", skin, back, QSize(80, 28), pal, 7);
}

// The round skin: a frameless teal body with rounded corners, a porthole ring at the top
// left with a lens floating in it, and pill buttons.
K_Skin round_skin() {
    K_Skin s = default_skin();
    s.win_mode = 0;
    s.size_x = 520;
    s.size_y = 340;
    s.btn_pos = {{{434, 252}, {85, 294}, {175, 294}, {265, 294}, {355, 294}}};
    for (int k = 0; k < kHistoryLines; ++k) s.msg_pos[k] = {32, 224 - 16 * k};
    s.msgin_pos = {32, 256};
    int i = 0;
    auto row = [&](int sx, int sy, int ex, int ey, int shape, int mode) {
        s.rgn_tbl[i++] = RegionRow{0, sx, sy, ex, ey, shape, mode};
    };
    // Body: two crossing rectangles and four corner circles of radius 40.
    row(40, 40, 480, 340, 0, kOr);
    row(0, 80, 520, 300, 0, kOr);
    row(0, 40, 80, 120, 1, kOr);
    row(440, 40, 520, 120, 1, kOr);
    row(0, 260, 80, 340, 1, kOr);
    row(440, 260, 520, 340, 1, kOr);
    // The porthole: a disc standing out above the body, its middle cut away, and a lens
    // floating in the hole.
    row(14, 0, 106, 92, 1, kOr);
    row(32, 18, 88, 74, 1, kDiff);
    row(46, 32, 74, 60, 1, kXor);
    // Three vents cut into the lower right corner, beside the buttons.
    for (int k = 0; k < 3; ++k) row(452, 297 + 9 * k, 496, 301 + 9 * k, 0, kDiff);
    return s;
}

bool round_skin_files(const fs::path& folder) {
    const K_Skin skin = round_skin();
    QImage back(skin.size_x, skin.size_y, QImage::Format_RGB32);
    back.fill(QColor(0x1b, 0x3d, 0x48));
    QPainter p(&back);
    p.setRenderHint(QPainter::Antialiasing);

    // Body shading, the rim a shade lighter so the cut edge reads as a bevel.
    p.setPen(QPen(QColor(0x7f, 0xc8, 0xc9), 3));
    p.setBrush(shaded(QLinearGradient(0, 40, 0, skin.size_y), QColor(0x2f, 0x7f, 0x8c),
                      QColor(0x1d, 0x4f, 0x5c)));
    p.drawRoundedRect(QRectF(1.5, 41.5, skin.size_x - 3, skin.size_y - 43), 39, 39);

    // Porthole ring: brass with a darker inner rim.
    p.setPen(QPen(QColor(0x6b, 0x4a, 0x17), 2));
    p.setBrush(shaded(QRadialGradient(QPointF(50, 36), 60), QColor(0xf3, 0xd9, 0x8b),
                      QColor(0xa8, 0x78, 0x2c)));
    p.drawEllipse(QRectF(15, 1, 90, 90));
    p.setPen(QPen(QColor(0x6b, 0x4a, 0x17), 3));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(32.5, 18.5, 55, 55));
    for (int k = 0; k < 8; ++k) {  // rivets
        const double a = k * std::numbers::pi / 4;
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x7a, 0x55, 0x1c));
        p.drawEllipse(QPointF(60 + 38 * std::cos(a), 46 + 38 * std::sin(a)), 2.5, 2.5);
    }
    // The lens in the middle of the hole.
    p.setPen(QPen(QColor(0x1d, 0x5e, 0x75), 1.5));
    p.setBrush(shaded(QRadialGradient(QPointF(55, 41), 18), QColor(0xe8, 0xfb, 0xff),
                      QColor(0x3a, 0x9f, 0xc0)));
    p.drawEllipse(QRectF(46, 32, 28, 28));

    // Title beside the porthole.
    p.setPen(QColor(0xe6, 0xfa, 0xf7));
    p.setFont(caption_font(18));
    p.drawText(QRect(116, 44, 300, 28), Qt::AlignVCenter | Qt::AlignLeft, "quillo");
    p.setFont(caption_font(11));
    p.setPen(QColor(0xa9, 0xdc, 0xd8));
    p.drawText(QRect(186, 48, 300, 24), Qt::AlignVCenter | Qt::AlignLeft, "round");

    // History panel behind lines at y 80 (oldest) to 224 (newest).
    p.setPen(QPen(QColor(0x12, 0x3a, 0x44), 1));
    p.setBrush(QColor(0xf1, 0xfa, 0xf8));
    p.drawRoundedRect(QRectF(22.5, 75.5, 475, 170), 10, 10);
    rule_lines(p, 30, 490, 80, QColor(0xd8, 0xec, 0xe8));

    // Input slot around the line edit at (32, 256), and the send button beside it.
    p.setPen(QPen(QColor(0x12, 0x3a, 0x44), 1));
    p.setBrush(QColor(0x17, 0x45, 0x50));
    p.drawRoundedRect(QRectF(27.5, 251.5, 402, 29), 6, 6);

    // Vent rims (the vents themselves are cut out of the outline).
    p.setPen(QPen(QColor(0x7f, 0xc8, 0xc9), 1.5));
    p.setBrush(Qt::NoBrush);
    for (int k = 0; k < 3; ++k) p.drawRoundedRect(QRectF(451, 296 + 9 * k, 46, 6), 3, 3);
    p.end();

    const Palette pal{QColor(0xf4, 0xfb, 0xf3), QColor(0xb9, 0xdc, 0xcf), QColor(0x10, 0x3c, 0x40),
                      QColor(0x0f, 0x33, 0x38)};
    return write_skin(folder, "round.qsk", skin, back, QSize(80, 28), pal, 14);
}

// The menu entries' icons in the hicolor theme's layout, at the sizes desktops ask for.
bool menu_icons(const fs::path& theme) {
    bool ok = true;
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const std::string px = std::to_string(size);
        const fs::path apps = theme / (px + "x" + px) / "apps";
        fs::create_directories(apps);
        ok = draw_program_icon(ProgramIcon::chat, size)
                 .save(QString::fromStdString((apps / "quillo.png").string())) &&
             ok;
        ok = draw_program_icon(ProgramIcon::skin_editor, size)
                 .save(QString::fromStdString((apps / "quilloskincreate.png").string())) &&
             ok;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 3 && std::string_view(argv[1]) == "--icons") return menu_icons(argv[2]) ? 0 : 1;
    if (argc != 2) {
        std::fprintf(stderr,
                     "usage: skingen <skin folder> | skingen --icons <icon theme folder>\n");
        return 2;
    }
    const fs::path root = argv[1];
    const bool ok = default_skin_files(root / "def") && round_skin_files(root / "round");
    return ok ? 0 : 1;
}
