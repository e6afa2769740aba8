// A second program writing settings: `settings-writer <prefix> <count>` writes the keys
// <prefix>0 .. <prefix><count-1>, one write each, into the profile that USERPROFILE names.
#include <cstdlib>
#include <string>

#include "core/settings/settings.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string prefix = argv[1];
    int count = std::atoi(argv[2]);
    for (int i = 0; i < count; ++i)
        if (!kl::settings::write({{prefix + std::to_string(i), i}})) return 1;
    return 0;
}
