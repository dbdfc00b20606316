#pragma once
// Loads the widget toolkit's platform plugin the way the window's start-up would find it,
// without creating a window. Throws tovrin::RuntimeError naming the plugin and the folders
// searched when it cannot be found or loaded.

namespace tovrin_app {

void load_widget_toolkit();

}  // namespace tovrin_app
