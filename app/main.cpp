/*
 * Hands the arguments to run_overlay_renderer and returns its exit status.
 */
#include "app/overlay_renderer.h"

int main(int argc, char** argv) {
    return ovr::run_overlay_renderer(argc, argv);
}
