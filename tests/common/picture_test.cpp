/*
 * Checks the Picture widget: it takes the size of the bitmap it loads, keeps the old one when a
 * load throws PictureError, and turns mouse events into signals. The tests load real BMP files
 * that the fixture writes to a temporary folder.
 */
#include "common/qt/picture.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

class PictureTest : public ::testing::Test {
  protected:
    // Saves a one-colour bitmap and returns its full path. A failed save is reported here, not
    // only as a later load error.
    QString bmp(const char* name, QSize size, QColor color) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        QString file = dir_.filePath(name);
        EXPECT_TRUE(image.save(file, "BMP"));
        return file;
    }
    QTemporaryDir dir_;
};

TEST_F(PictureTest, LoadsABitmapAndTakesItsSize) {
    Picture picture;
    picture.load(bmp("送信.bmp", {37, 21}, Qt::red));
    EXPECT_EQ(picture.size(), QSize(37, 21));
    // The last pixel of a 37 x 21 picture is (36, 20), so the pixmap must reach its far corner.
    EXPECT_EQ(picture.pixmap().toImage().pixelColor(36, 20), QColor(Qt::red));
}

TEST_F(PictureTest, AFileThatIsNoPictureIsNamedAndTheOldPictureKept) {
    Picture picture;
    picture.load(bmp("a.bmp", {10, 12}, Qt::blue));
    QString text = dir_.filePath("text.bmp");
    std::ofstream(text.toStdString()) << "not a picture";
    for (const QString& file : {dir_.filePath("missing.bmp"), text}) {
        try {
            picture.load(file);
            ADD_FAILURE() << "no error for " << file.toStdString();
        } catch (const PictureError& e) {
            EXPECT_EQ(std::string(e.what()), "画像を読み込めません: " + file.toStdString());
        }
        // The failed load must change neither size nor pixels: still the blue 10 x 12 picture.
        EXPECT_EQ(picture.size(), QSize(10, 12));
        EXPECT_EQ(picture.pixmap().toImage().pixelColor(0, 0), QColor(Qt::blue));
    }
}

TEST_F(PictureTest, ReportsEveryMouseButtonButOnlyTheLeftOneClicks) {
    Picture picture;
    picture.load(bmp("b.bmp", {40, 30}, Qt::green));
    std::vector<std::string> events;
    QObject::connect(&picture, &Picture::pressed, [&](QMouseEvent*) { events.push_back("down"); });
    QObject::connect(&picture, &Picture::released, [&](QMouseEvent*) { events.push_back("up"); });
    QObject::connect(&picture, &Picture::clicked, [&] { events.push_back("click"); });
    QObject::connect(&picture, &Picture::moved, [&](QMouseEvent* e) {
        events.push_back("move " + std::to_string(e->position().toPoint().x()));
    });

    for (Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
        QTest::mousePress(&picture, other, {}, {5, 5});
        QTest::mouseRelease(&picture, other, {}, {6, 5});
    }
    QTest::mousePress(&picture, Qt::LeftButton, {}, {5, 5});
    QTest::mouseRelease(&picture, Qt::LeftButton, {}, {6, 5});
    QTest::mousePress(&picture, Qt::LeftButton, {}, {5, 5});
    QTest::mouseMove(&picture, {7, 5});
    QTest::mouseRelease(&picture, Qt::LeftButton, {}, {100, 5});  // released outside: no click
    // A left release inside gives "click" before "up". The last release, at x = 100, lies outside
    // the 40-pixel width and gives "up" alone.
    EXPECT_EQ(events, (std::vector<std::string>{"down", "up", "down", "up", "down", "click", "up",
                                                "down", "move 7", "up"}));
}
