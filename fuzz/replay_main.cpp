// Feeds every file of the checked-in corpus to the fuzz entry points, so
// that a normal build and its sanitizer builds test what fuzzing found.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

int kdx_fuzz_textconv(const uint8_t *data, size_t size);
int kdx_fuzz_paramrecord(const uint8_t *data, size_t size);
int kdx_fuzz_pointline(const uint8_t *data, size_t size);
#ifdef KDX_REPLAY_SIDECAR
int kdx_fuzz_sidecar(const uint8_t *data, size_t size);
#endif

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    struct Target {
        const char *name;
        int (*entry)(const uint8_t *, size_t);
    };
    const Target targets[] = {{"textconv", kdx_fuzz_textconv}, {"paramrecord", kdx_fuzz_paramrecord},
                              {"pointline", kdx_fuzz_pointline},
#ifdef KDX_REPLAY_SIDECAR
                              {"sidecar", kdx_fuzz_sidecar},
#endif
    };
    namespace fs = std::filesystem;
    int status = 0;
    for (const Target &t : targets) {
        const fs::path dir = fs::path(argv[1]) / t.name;
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir, ec))
            if (e.is_regular_file()) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        if (files.empty()) {
            std::fprintf(stderr, "%s: no corpus in %s\n", t.name, dir.c_str());
            status = 1;
            continue;
        }
        for (const fs::path &f : files) {
            std::ifstream in(f, std::ios::binary);
            const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            t.entry(bytes.data(), bytes.size());
        }
        std::printf("%s: %zu inputs replayed\n", t.name, files.size());
    }
    return status;
}
