// overlay_renderer: start-up, the top-level handler and the renderer's main loop.
//
// `run_overlay_renderer` is the whole process: the boot parse fixes the log, the start-up lines and
// the library check run, `--self-test` may end it there, and then `renderer_main` (the set-up and
// the loop) runs inside the top-level handler, which turns an escaping error into "FATAL ERROR"
// plus a trace and exit status 1. Main thread only.
#pragma once

#include <string>
#include <vector>

namespace ovr {

// An ordinary request to end the process with a status (help, a rejected command line).
struct ExitRequest {
    int code = 0;
};

// Makes the libraries the renderer needs ready and returns their names for the log line.
// Throws when one cannot be made ready.
std::string ready_libraries();

// The set-up and the main loop. Returns normally when the loop ends; throws ExitRequest for help
// and a rejected command line, and any other error on a fatal failure.
void renderer_main(const std::vector<std::string>& args);

// The process: returns the exit status.
int run_overlay_renderer(int argc, char** argv);

}  // namespace ovr
