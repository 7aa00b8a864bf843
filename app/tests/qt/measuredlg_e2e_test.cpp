// Automatic measurement in real time with the built library, its emulated
// card and encoders moved through the rig link.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "RigLink.h"
#include "Unit2.h"
#include "stepped_clock.h"

namespace {

namespace fs = std::filesystem;

// One library load per process, over this process's own rig link and
// working directory; both are set before the load.
struct Library {
    EncoderCard card;
    fs::path dir;
    kdx::RigLink link;

    static Library &get() {
        static Library l;
        return l;
    }

private:
    template <typename F> static void bind(void *h, F &fn, const char *name) {
        fn = reinterpret_cast<F>(dlsym(h, name));
        if (fn == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    }
    Library() {
        dir = fs::temp_directory_path() / ("kdx-measuredlg-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::current_path(dir);
        const std::string link_path = (dir / "rig-link").string();
        setenv("KORDAVEX_RIG", link_path.c_str(), 1);
        unsetenv("KORDAVEX_CARD");
        if (link.open(link_path) != kdx::RigLink::Status::Ok) throw std::runtime_error("cannot open the rig link");
        void *h = dlopen(KDX_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) throw std::runtime_error(dlerror());
        bind(h, card.read_encoders_, "read_encoders_");
        bind(h, card.configure_encoders, "configure_encoders");
        bind(h, card.reset_encoders_, "reset_encoders_");
        bind(h, card.calibrate_encoder, "calibrate_encoder");
        bind(h, card.cord_length, "cord_length");
        bind(h, card.measure, "measure");
        bind(h, card.init_top_cords, "init_top_cords");
        bind(h, card.read_parameter, "read_parameter");
        bind(h, card.create_mfile, "create_mfile");
        bind(h, card.close_mfile, "close_mfile");
        bind(h, card.take_measurement, "take_measurement");
    }
};

std::vector<std::string> read_lines(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t e; (e = all.find("\r\n", start)) != std::string::npos; start = e + 2)
        lines.push_back(all.substr(start, e - start));
    EXPECT_EQ(start, all.size()) << "every line ends with CR LF";
    return lines;
}

TEST(MeasureDialogEndToEnd, ProbeMovedToTwoPointsRecordsTwoLines) {
    Library &lib = Library::get();
    const EncoderCard &k = lib.card;
    kdx::RigLink &rig = lib.link;

    // Setup: 0.1 mm per count, an equilateral base triangle of 1000 mm, top
    // cords of 800 mm.
    rig.set_positions(1000, 2000, 3000);
    k.configure_encoders("768", "1000");
    for (int c = 1; c <= 3; ++c) {
        rig.set_position(c, rig.position(c) + 10000);
        k.calibrate_encoder(c);
        rig.set_position(c, rig.position(c) - 10000);
    }
    rig.set_positions(1000 + 10000, 2000 + 10000, 3000 + 10000);
    Vector3 d{};
    k.cord_length(&d);
    ASSERT_DOUBLE_EQ(d.v[0], 1000.0);
    rig.set_positions(1000, 2000, 3000);
    k.init_top_cords("800", "800", "800");

    const fs::path file = lib.dir / "points.txt";
    ASSERT_EQ(k.create_mfile(file.string().c_str()), 0);
    // The worker's polls on a stepped clock: the library, its card and the
    // rig link are real, but no outcome waits on wall-clock time, however
    // loaded the machine.
    kdx::test::SteppedTime time;
    auto owned = std::make_unique<Tmeasuredlg>(k, nullptr, std::make_unique<kdx::test::SteppedClock>(time));
    Tmeasuredlg &dlg = *owned;
    dlg.show();
    QTest::mouseClick(dlg.start_measurements, Qt::LeftButton);
    EXPECT_FALSE(dlg.start_measurements->isEnabled());
    time.step(0); // the worker holds its reference and sits in its first poll

    // All three cords at 1000 mm, then at 1100 mm: x and y stay, z grows.
    struct Point {
        int32_t extension_counts;
        double x, y, z;
    } points[] = {{2000, 500, 288.675135, 816.496581}, {3000, 500, 288.675135, 936.304794}};
    int n = 0;
    for (const Point &p : points) {
        rig.set_positions(1000 + p.extension_counts, 2000 + p.extension_counts, 3000 + p.extension_counts);
        ++n;
        // Seen at the next poll, then eight still rest polls, then recorded;
        // the worker then holds its new reference and sits in its next poll.
        time.step(1 + 8);
        ASSERT_EQ(dlg.MeasurementCount, n) << "point " << n;
        EXPECT_EQ(dlg.number->text(), QString::number(n));
        EXPECT_NEAR(dlg.zvalue->text().toDouble(), p.z, 1e-6);
    }
    // Destroyed with the worker running and the file open, as at program end.
    owned.reset();
    k.close_mfile();

    const std::vector<std::string> lines = read_lines(file);
    ASSERT_EQ(lines.size(), 2u);
    for (size_t i = 0; i < lines.size(); ++i) {
        double x = 0, y = 0, z = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), "%lf %lf %lf", &x, &y, &z), 3) << lines[i];
        EXPECT_NEAR(x, points[i].x, 1e-6);
        EXPECT_NEAR(y, points[i].y, 1e-6);
        EXPECT_NEAR(z, points[i].z, 1e-6);
    }
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(lib.dir);
}

} // namespace
