// The automatic worker reads the encoders while the UI thread measures,
// saves and restores; the library has no locks, so this must be race-free.
#include <atomic>
#include <thread>

#include "kdx_dl.h"

namespace {

using kdx::test::Kordavex;

TEST(Concurrency, ReadEncodersOnAWorkerWhileTheUiThreadMeasuresSavesAndRestores) {
    Kordavex &k = Kordavex::get();
    k.link.set_positions(0, 0, 0);
    k.configure_encoders("768", "696.73");
    for (int c = 1; c <= 3; ++c) {
        k.link.set_position(c, 10000);
        k.calibrate_encoder(c);
        k.link.set_position(c, 0);
    }
    k.link.set_positions(14353, 14353, 14353);
    Vector3 d{};
    k.cord_length(&d);
    k.link.set_positions(0, 0, 0);
    k.init_top_cords("800", "800", "800");
    ASSERT_EQ(k.create_mfile("run.txt"), 0);

    std::atomic<bool> stop{false};
    std::atomic<long> reads{0};
    std::thread worker([&] {
        while (!stop.load()) {
            CountTriple c{};
            k.read_encoders_(&c);
            reads.fetch_add(1);
        }
    });
    ParameterBlock pb{};
    for (int i = 0; i < 200; ++i) {
        k.link.set_positions(3000 + i, 3100, 2900);
        Vector3 p{};
        CountTriple c{};
        k.take_measurement(&p, &c);
        if (i % 50 == 0) {
            k.init_top_cords("800", "800", "800");
            EXPECT_EQ(k.read_parameter(&pb), 0);
        }
    }
    while (reads.load() < 100) std::this_thread::yield();
    stop = true;
    worker.join();
    k.close_mfile();
    EXPECT_EQ(pb.p[3], 800.0);
}

} // namespace
