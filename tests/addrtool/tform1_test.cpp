/*
 * Drives the TForm1 window and reads the result back from Edit1. The form gets its interfaces
 * through the callback in FormFixture, which returns the current links, so a change to links shows
 * at the next tick and not before. Tests mostly call Timer1Timer directly to avoid waiting; one
 * leaves the ticking to the real timer.
 */
#include "addrtool/forms/tform1.h"

#include <gtest/gtest.h>
#include <net/if.h>

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

namespace {

constexpr unsigned ppp_up = IFF_POINTOPOINT | IFF_UP | IFF_RUNNING;

// The window over interfaces the test sets, counting how often they are read.
struct FormFixture : ::testing::Test {
    LinkSnapshot links;
    int reads = 0;
    // The callback uses links and reads, so form is declared after them: they exist before it is
    // built and outlive it.
    TForm1 form{[this] {
        ++reads;
        return links;
    }};

    QString shown() const { return form.Edit1->text(); }
};

TEST_F(FormFixture, IsLaidOutAsTheSmallToolWindow) {
    EXPECT_EQ(form.windowTitle(), "Wirelook");
    EXPECT_EQ(form.pos(), QPoint(472, 290));
    EXPECT_EQ(form.size(), QSize(136, 105));
    const Qt::WindowFlags flags = form.windowFlags();
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & (Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint));
    EXPECT_EQ(form.Edit1->geometry(), QRect(5, 8, 121, 20));
    EXPECT_FALSE(form.Edit1->isReadOnly());
    EXPECT_EQ(form.Button1->geometry(), QRect(24, 40, 75, 25));
    EXPECT_EQ(form.Button1->text(), "OK");
    EXPECT_EQ(form.font().pixelSize(), 12);
    EXPECT_EQ(form.Timer1->interval(), 1000);
    EXPECT_TRUE(form.Timer1->isActive());
    EXPECT_EQ(shown(), "検索中");
    EXPECT_EQ(reads, 0);  // nothing is looked up before the first tick
}

TEST_F(FormFixture, EveryTickFollowsTheLinkAfresh) {
    links = {{"ppp0", ppp_up, std::array<std::uint8_t, 4>{10, 64, 0, 2}}};
    form.Timer1Timer();
    EXPECT_EQ(shown(), "10.64.0.2");

    // The link stays up and point-to-point; losing IFF_RUNNING alone is enough to turn the address
    // into the failure text.
    links[0].flags &= ~unsigned(IFF_RUNNING);  // carrier lost
    form.Timer1Timer();
    EXPECT_EQ(shown(), "Get失敗！検索中");
    form.Timer1Timer();
    EXPECT_EQ(shown(), "Get失敗！検索中");

    links[0] = {"ppp0", ppp_up, std::array<std::uint8_t, 4>{10, 64, 7, 1}};  // redialled
    form.Timer1Timer();
    EXPECT_EQ(shown(), "10.64.7.1");
    // Four ticks made four reads, the failed ones included, so no earlier result is reused.
    EXPECT_EQ(reads, 4);
    EXPECT_TRUE(form.Timer1->isActive());  // an address does not stop the refresh
}

TEST_F(FormFixture, TheTimerTicksOnItsOwn) {
    links = {{"tun0", ppp_up, std::array<std::uint8_t, 4>{192, 0, 2, 1}}};
    form.show();
    // qWaitFor runs the event loop, without which the timer could not fire. The first tick is due
    // after one second; the rest of the ten leaves room for a slow machine.
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown() == "192.0.2.1"; }, 10000));
}

TEST_F(FormFixture, TypedTextIsReplacedAtTheNextTick) {
    form.show();
    QTest::keyClicks(form.Edit1, "abc");
    EXPECT_EQ(shown(), "検索中abc");
    form.Timer1Timer();
    EXPECT_EQ(shown(), "Get失敗！検索中");
    QTest::keyClicks(form.Edit1, "9");
    // links is empty throughout this test, so this tick writes the same failure text again and
    // wipes the typed 9.
    form.Timer1Timer();
    EXPECT_EQ(shown(), "Get失敗！検索中");
}

TEST_F(FormFixture, OkClosesTheWindow) {
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    QTest::mouseClick(form.Button1, Qt::LeftButton);
    EXPECT_FALSE(form.isVisible());
}

}  // namespace
