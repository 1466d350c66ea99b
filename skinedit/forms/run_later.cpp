/*
 * Queues fn for context's thread; destroying context first drops the call.
 */
#include "skinedit/forms/run_later.h"

void run_later(QObject* context, std::function<void()> fn) {
    QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}
