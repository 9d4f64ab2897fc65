// Writes the seed corpus of every target (or of the targets named) from the system's own
// writers: write_seeds DIR [TARGET...] makes DIR/<target>/seed-<n> files.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/qvl_exception.h"
#include "fuzz/readers.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s DIR [TARGET...]\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path root = argv[1];
    int written = 0;
    for (const auto& target : qvl::fuzz::FuzzTargets()) {
        bool wanted = argc == 2;
        for (int i = 2; i < argc; ++i)
            wanted = wanted || target.Name == std::string(argv[i]);
        if (!wanted) continue;
        const fs::path dir = root / target.Name;
        fs::create_directories(dir);
        int n = 0;
        for (const auto& seed : target.Seeds()) {
            std::ofstream out(dir / ("seed-" + std::to_string(n++)), std::ios::binary);
            out.write(reinterpret_cast<const char*>(seed.data()),
                      static_cast<std::streamsize>(seed.size()));
        }
        written += n;
    }
    std::printf("%d seeds written\n", written);
    return 0;
}
