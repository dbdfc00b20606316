// Program entry of the desktop program.
#include <iostream>

int main() {
  std::cout << "Tovrin: the window is not built yet.\n";
  return 0;
}
