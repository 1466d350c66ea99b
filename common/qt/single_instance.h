#pragma once
// A per-user single-instance lock by name ("Quillo", "Ferrix"). The system frees it when the
// process dies, however it dies.
#include <string>

// True when this process now holds the lock; false when another process of the same user
// holds it. The lock is held until the process ends.
bool acquire_single_instance(const std::string& name);
