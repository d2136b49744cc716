#pragma once

// Marks along the start-up path, for bench/startup_trace.py. With QUILLMAR_START_TRACE naming a
// file, each mark appends "MONOTONIC-SECONDS PID HEAP-KIB STEP" to it (HEAP-KIB: what the process
// has allocated and not freed); without it a mark costs one
// predictable branch. The benchmark reads the file after the page has loaded and lines the marks
// up with its own processes' start times.

namespace quillmar::StartTrace {

bool enabled();
void mark(const char* step);

} // namespace quillmar::StartTrace
