// What long work shows while it runs, and the cores it may run on.
#pragma once

namespace study {

enum class Variant;

// One progress line on stderr, "what: controller", rewritten in place, when `on`.
void show_progress(bool on, const char* what, Variant v);
// Clears the progress line, when `on`.
void clear_progress(bool on);

// The cores this process may run on (its CPU affinity where the system has one), at least 1.
[[nodiscard]] unsigned available_cores();

}  // namespace study
