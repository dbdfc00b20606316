// Program entry: the packaged smoke check when asked for exactly, the window otherwise.
#include <cstring>
#include <iostream>

#include "tovrin/diagnostics/packaged_smoke.h"
#include "util/errors.h"
#include "vlm/ops/threads.h"

#ifdef TOVRIN_HAVE_QT
#include "qt_probe.h"
#endif
#if defined(TOVRIN_HAVE_GUI) && __has_include("gui/desktop.h")
#include "gui/desktop.h"
#define TOVRIN_HAVE_DESKTOP 1
#endif

int main(int argc, char** argv) {
  tovrin::vlm::wait_for_work_passively(argv);
  // Decided before any window code runs, so that a component that fails to load ends up
  // in the report instead of stopping the program with an error on screen.
  if (argc == 3 && std::strcmp(argv[1], "--packaged-smoke-check") == 0) {
#ifdef TOVRIN_HAVE_QT
    return tovrin::run_packaged_smoke_check(argv[2], tovrin_app::load_widget_toolkit);
#else
    return tovrin::run_packaged_smoke_check(argv[2]);
#endif
  }
#ifdef TOVRIN_HAVE_DESKTOP
  try {
    tovrin::run_desktop(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "Tovrin could not start: " << tovrin::describe_error(error) << "\n";
    return 1;
  }
  return 0;
#else
  std::cout << "Tovrin: the window is not built into this program.\n";
  return 0;
#endif
}
