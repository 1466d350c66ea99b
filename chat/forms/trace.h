#pragma once
// A debugging aid: with QUILLO_TRACE set in the environment, quillo writes what it shows
// (history lines, caption changes, boxes, dialogs) to stderr, one UTF-8 line each, so that
// scripts and tests can follow a window without reading the screen.
#include <QString>

bool trace_on();
// Writes "<kind> <text>"; line breaks inside text are written as "\n".
void trace(const char* kind, const QString& text);
