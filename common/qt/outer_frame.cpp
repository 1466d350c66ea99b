#include "common/qt/outer_frame.h"

#include <xcb/xcb.h>

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>
#include <QWidget>
#include <QWindow>
#include <algorithm>

namespace {

// How long after the frame is known (or last changed) a placement elsewhere is still taken back.
constexpr std::chrono::seconds kCornerHold{2};

}  // namespace

OuterFrame::OuterFrame(QWidget* window, bool fixed)
    : QObject(window), window_(window), fixed_(fixed) {
    window_->installEventFilter(this);
    QCoreApplication::instance()->installNativeEventFilter(this);
}

OuterFrame::~OuterFrame() { QCoreApplication::instance()->removeNativeEventFilter(this); }

QMargins OuterFrame::frame() const {
    if (window_->windowFlags() & Qt::FramelessWindowHint) return {};
    // Asked of the platform window each time: the widget's own idea of its frame is renewed
    // only when the window moves, so after a change of border style in place it can keep the
    // old frame (none) for good.
    const QWindow* handle = window_->windowHandle();
    return handle ? handle->frameMargins() : QMargins();
}

QPoint OuterFrame::outer_corner() const {
    const QMargins m = frame();
    return window_->geometry().topLeft() - QPoint(m.left(), m.top());
}

void OuterFrame::set_flags(Qt::WindowFlags flags) {
    if (window_->windowFlags() == flags) return;
    corner_ = outer_corner();
    frame_known_at_.reset();
    fitted_.reset();
    if (window_->isVisible() && window_->windowHandle()) {
        // A shown window changes its border in place. Hidden and shown again, it can stay
        // unmapped for good: a window manager that handles the unmap after the new map
        // request drops the request.
        window_->overrideWindowFlags(flags);
        window_->windowHandle()->setFlags(flags);
    } else {
        window_->setWindowFlags(flags);
        window_->move(*corner_);
    }
    fit();
}

void OuterFrame::set_size(QSize outer) {
    outer_ = outer;
    fitted_.reset();
    fit();
}

void OuterFrame::fit() {
    if (!outer_.isValid() && !corner_) return;
    const QMargins m = frame();
    const bool changed = fitted_ != m;
    if (changed && outer_.isValid()) {
        const QSize client(std::max(0, outer_.width() - m.left() - m.right()),
                           std::max(0, outer_.height() - m.top() - m.bottom()));
        if (fixed_) {
            window_->setFixedSize(client);
        } else {
            window_->resize(client);
        }
    }
    fitted_ = m;
    if (changed && outer_.isValid()) keep_on_screen();
    if (corner_) place(m, changed);
}

void OuterFrame::place(const QMargins& m, bool changed) {
    // A frameless window has its final frame at once; a framed one once the window manager
    // reports it (without one, a framed window's frame stays none, and it is placed once).
    const bool frameless = window_->windowFlags() & Qt::FramelessWindowHint;
    const bool known = frameless || m != QMargins();
    if (!known && !changed) return;
    if (known && !frameless) {
        const auto now = std::chrono::steady_clock::now();
        if (changed || !frame_known_at_) {
            frame_known_at_ = now;
        } else if (now - *frame_known_at_ > kCornerHold) {
            // Whatever moves the window now is the user's or the window manager's own doing.
            corner_.reset();
            frame_known_at_.reset();
            return;
        }
    }
    const QPoint at = *corner_ + QPoint(m.left(), m.top());
    if (window_->geometry().topLeft() != at) window_->setGeometry(QRect(at, window_->size()));
    if (frameless) corner_.reset();
}

void OuterFrame::keep_on_screen() {
    // A window that would reach past the screen it is shown on is moved inside it, as far as
    // it fits; its top-left corner stays on the screen whatever its size.
    const QScreen* screen = window_->screen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QPoint corner = corner_ ? *corner_ : outer_corner();
    const QPoint inside(
        std::max(area.left(), std::min(corner.x(), area.right() + 1 - outer_.width())),
        std::max(area.top(), std::min(corner.y(), area.bottom() + 1 - outer_.height())));
    if (inside == corner) return;
    corner_ = inside;
    frame_known_at_.reset();
}

bool OuterFrame::eventFilter(QObject* watched, QEvent* e) {
    if (watched == window_ &&
        (e->type() == QEvent::Move || e->type() == QEvent::Resize || e->type() == QEvent::Show))
        fit();
    return false;
}

bool OuterFrame::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t" || !window_->testAttribute(Qt::WA_WState_Created))
        return false;
    // The frame extents arrive as a property of the window, or with its new place; Qt reads
    // them afresh after such an event, so the fit runs once Qt has handled it.
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    xcb_window_t about = XCB_NONE;
    switch (event->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY:
            about = static_cast<const xcb_property_notify_event_t*>(message)->window;
            break;
        case XCB_CONFIGURE_NOTIFY:
            about = static_cast<const xcb_configure_notify_event_t*>(message)->window;
            break;
        case XCB_REPARENT_NOTIFY:
            about = static_cast<const xcb_reparent_notify_event_t*>(message)->window;
            break;
        default:
            return false;
    }
    if (about == static_cast<xcb_window_t>(window_->winId()))
        QMetaObject::invokeMethod(
            this, [this] { fit(); }, Qt::QueuedConnection);
    return false;
}
