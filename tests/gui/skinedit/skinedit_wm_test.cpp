// The editor's preview under a window manager (openbox), its outer geometry read from X: framed
// again at the skin's outer size, with its outer top-left corner kept, whatever came before.
#include <QRadioButton>
#include <QTest>
#include <sstream>

#include "tests/support/editor_fixture.h"
#include "tests/support/harness.h"

extern const harness::XServer* private_display;

namespace {

std::string rect_text(const harness::Rect& r) {
    std::ostringstream out;
    out << r.x << "," << r.y << " " << r.w << "x" << r.h;
    return out.str();
}

harness::Rect outer(QWidget& w) {
    return harness::outer_geometry(*private_display, static_cast<unsigned long>(w.winId()));
}

// Waits, the events going on, until the window's outer geometry is `want`; the last one seen.
std::string wait_outer(QWidget& w, const std::string& want) {
    std::string seen;
    (void)QTest::qWaitFor(
        [&] {
            seen = rect_text(outer(w));
            return seen == want;
        },
        20000);
    return seen;
}

using PreviewFrame = EditorTest;

// A region test that shows nothing (a new skin's rows are all hidden), then a window-mode test.
TEST_F(PreviewFrame, FramedAgainAfterARegionTestThatShowedNothing) {
    preview->Form2_Create();
    preview->move(300, 200);
    preview->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(preview.get(), 20000));
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return outer(*preview).w == 486 && outer(*preview).h == 290; }, 20000));
    const harness::Rect first = outer(*preview);
    ASSERT_EQ(rect_text(first).substr(rect_text(first).find(' ')), " 486x290");

    form->N1Click();
    get<QRadioButton>("RadioButton2")->click();
    form->Button1Click();
    QTest::qWait(500);
    get<QRadioButton>("RadioButton1")->click();
    form->Button1Click();
    EXPECT_EQ(wait_outer(*preview, rect_text(first)), rect_text(first));
    EXPECT_LT(harness::geometry(*private_display, static_cast<unsigned long>(preview->winId())).h,
              290);  // really framed
}

}  // namespace
