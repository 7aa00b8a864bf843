// read_encoders_ through the loaded library on the card over kernel counters
// (KORDAVEX_CARD=counter), reading the rig's stand-in counter tree on tmpfs:
// one pread of a count file per channel.
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <sys/vfs.h>
#include <unistd.h>

#include "CounterTree.h"
#include "encodercard.h"

namespace {

constexpr long kTmpfsMagic = 0x01021994;

struct CounterLibrary : EncoderCard {
    std::filesystem::path dir;
    kdx::CounterTree tree;
    bool on_tmpfs = false;

    static CounterLibrary &get() {
        static CounterLibrary lib;
        return lib;
    }
    ~CounterLibrary() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

private:
    CounterLibrary() {
        // sysfs lives in memory; so does tmpfs, unlike a disk-backed /tmp.
        std::string base = "/tmp";
        if (access("/dev/shm", W_OK) == 0) base = "/dev/shm";
        std::string tmpl = base + "/kdx-bench-counter-XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir = tmpl;
        struct statfs fs {};
        on_tmpfs = statfs(dir.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
        std::filesystem::current_path(dir);
        if (!tree.open((dir / "tree").string())) throw std::runtime_error(tree.error());
        setenv("KORDAVEX_CARD", "counter", 1);
        setenv("KORDAVEX_COUNTER", tree.device_path().c_str(), 1);
        const kdx::BindResult bound = kdx::bind_encoder_card(*this, {KDX_LIBRARY_PATH}, false);
        if (!bound.ok) throw std::runtime_error(bound.error);
    }
};

void BM_read_encoders_counter(benchmark::State &state) {
    CounterLibrary &lib = CounterLibrary::get();
    lib.tree.set_positions(1000, 1000, 1000);
    lib.configure_encoders("768", "696.73");
    lib.tree.set_positions(4000, 4100, 3900);
    CountTriple c{};
    for (auto _ : state) {
        lib.read_encoders_(&c);
        benchmark::DoNotOptimize(c);
    }
    state.SetLabel(lib.on_tmpfs ? "tmpfs" : "not on tmpfs");
    if (c.c[0] != 3000 || c.c[1] != 3100 || c.c[2] != 2900) state.SkipWithError("unexpected count");
}
BENCHMARK(BM_read_encoders_counter);

} // namespace
