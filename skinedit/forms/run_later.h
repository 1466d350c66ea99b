#pragma once
// Runs a handler from the event loop instead of inside the control's own event, so an error
// it throws reaches the application's error box with no control left half-way.
#include <QObject>
#include <functional>

void run_later(QObject* context, std::function<void()> fn);
