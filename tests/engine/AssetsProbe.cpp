// Prints the assets folder the program would read; AssetsDirTest runs copies of it from the
// places an app may be started from.
#include <iostream>

#include "engine/Layout.hpp"

int main() {
    std::cout << valskarn::engine::DefaultAssetsDir().string() << '\n';
}
