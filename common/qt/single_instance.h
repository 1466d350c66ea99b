#pragma once
// A per-user single-instance lock by name ("Quillo", "Ferrix"). The system frees it when the
// process dies, however it dies. Beside the lock the holder listens on a local socket, so
// that a later start can bring its window to the front before it ends.
#include <string>

class QWidget;

// True when this process now holds the lock. False when another process of the same user
// holds it; that process has then been asked to bring its window to the front. The lock is
// held until the process ends.
bool acquire_single_instance(const std::string& name);

// After acquire_single_instance gave true, on the GUI thread: every later start of the
// program brings window (and a dialog open over it) to the front.
void raise_on_later_starts(QWidget* window);
