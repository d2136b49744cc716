#pragma once

// The process entry beside main: the command line (GApplication parses it; only what is not
// parsed here reaches the instance) and the application's run.

namespace quillmar {

// Runs the application and returns its exit status.
int runQuillmar(int argc, char** argv);

} // namespace quillmar
