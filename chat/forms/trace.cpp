/*
 * Writes one flushed stderr line per call, gated by an environment variable that is looked up
 * once, at the first call.
 */
#include "chat/forms/trace.h"

#include <cstdio>
#include <cstdlib>

bool trace_on() {
    static const bool on = std::getenv("QUILLO_TRACE") != nullptr;
    return on;
}

void trace(const char* kind, const QString& text) {
    if (!trace_on()) return;
    QString one_line = text;
    one_line.replace(QLatin1Char('\n'), QLatin1String("\\n"));
    std::fprintf(stderr, "%s %s\n", kind, one_line.toUtf8().constData());
    std::fflush(stderr);
}
