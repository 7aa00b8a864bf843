// Scan capture end to end: the built library and its emulated card, the rig
// moving the probe along a path in real time, the measurement dialog
// scanning into a durable file.
#include <Eigen/Dense>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>
#include <cmath>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

#include "Unit2.h"
#include "operator_sequence_support.h"
#include "prompts.h"
#include "quality.h"
#include "setup.h"
#include "setup_support.h"

namespace {

namespace fs = std::filesystem;
using kdx::test::RealLibrary;
using kdx::test::RealTimeRig;
using kdx::test::spin_until;

// A rig whose base distances and scales are whole numbers of counts, so
// that the library's setup is exact and every error left is the encoders'
// half count: bases (0, 0, 0), (2000, 0, 0), (1000, 1050, 0) (1450 mm from
// both others), 0.025 mm per count, top cords 30 mm.  Its frame is the
// measuring frame.
kdx::rig::RigParams exact_rig() {
    kdx::rig::RigParams p;
    p.base = {{{0, 0, 0}, {2000, 0, 0}, {1000, 1050, 0}}};
    p.scale = {0.025, 0.025, 0.025};
    p.top_cord = {30, 30, 30};
    return p;
}

// Sets the library up for exact_rig() through the rig link, as the
// operator's sequence would with perfect captures.
void set_up_library(RealLibrary &lib) {
    const EncoderCard &k = lib.card;
    lib.link.set_positions(0, 0, 0);
    k.configure_encoders("768", "1000");
    for (int c = 1; c <= 3; ++c) {
        lib.link.set_position(c, 40000); // 1000 mm
        k.calibrate_encoder(c);
        lib.link.set_position(c, 0);
    }
    lib.link.set_positions(80000, 58000, 58000); // 2000, 1450, 1450 mm
    Vector3 d{};
    k.cord_length(&d);
    lib.link.set_positions(0, 0, 0);
    k.init_top_cords("30", "30", "30"); // also writes kordavex.cfg here
}

struct Point {
    bool legal;
    double x, y, z;
};

// Every line of the file, which must end in CR LF and be "x y z" or "illegal".
std::vector<Point> read_points(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string all = ss.str();
    std::vector<Point> out;
    size_t start = 0;
    for (size_t e; (e = all.find("\r\n", start)) != std::string::npos; start = e + 2) {
        const std::string line = all.substr(start, e - start);
        Point p{line != "illegal", 0, 0, 0};
        if (p.legal) {
            char rest = 0;
            EXPECT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf%c", &p.x, &p.y, &p.z, &rest), 3) << "a cut line: " << line;
        }
        out.push_back(p);
    }
    EXPECT_EQ(start, all.size()) << "the file ends in the middle of a line";
    return out;
}

// A circle through 3-D points: the plane by SVD, then the circle in it,
// algebraic first (Kasa), then Gauss-Newton on the distances to the circle.
// The radius's standard uncertainty comes from the residuals.
struct CircleFit {
    Eigen::Vector3d centre;
    double radius = 0, u_radius = 0, rms = 0;
};

CircleFit fit_circle(const std::vector<Eigen::Vector3d> &pts) {
    const Eigen::Index n = static_cast<Eigen::Index>(pts.size());
    Eigen::MatrixXd m(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) m.row(i) = pts[static_cast<size_t>(i)].transpose();
    const Eigen::Vector3d mean = m.colwise().mean();
    const Eigen::MatrixXd c = m.rowwise() - mean.transpose();
    const Eigen::JacobiSVD<Eigen::MatrixXd> svd(c, Eigen::ComputeThinV);
    const Eigen::Vector3d e1 = svd.matrixV().col(0), e2 = svd.matrixV().col(1);
    Eigen::MatrixXd uv(n, 2);
    uv.col(0) = c * e1;
    uv.col(1) = c * e2;

    Eigen::MatrixXd a(n, 3);
    Eigen::VectorXd b(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        a(i, 0) = 2 * uv(i, 0);
        a(i, 1) = 2 * uv(i, 1);
        a(i, 2) = 1;
        b(i) = uv.row(i).squaredNorm();
    }
    const Eigen::Vector3d s = a.colPivHouseholderQr().solve(b);
    Eigen::Vector3d q(s(0), s(1), std::sqrt(s(2) + s(0) * s(0) + s(1) * s(1))); // u0, v0, r
    Eigen::MatrixXd j(n, 3);
    Eigen::VectorXd r(n);
    for (int it = 0; it < 20; ++it) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const double du = uv(i, 0) - q(0), dv = uv(i, 1) - q(1), d = std::hypot(du, dv);
            r(i) = d - q(2);
            j(i, 0) = -du / d;
            j(i, 1) = -dv / d;
            j(i, 2) = -1;
        }
        const Eigen::Vector3d step = (j.transpose() * j).ldlt().solve(-j.transpose() * r);
        q += step;
        if (step.norm() < 1e-12) break;
    }
    CircleFit f;
    f.centre = mean + q(0) * e1 + q(1) * e2;
    f.radius = q(2);
    const double s2 = r.squaredNorm() / static_cast<double>(n - 3);
    f.u_radius = std::sqrt(s2 * (j.transpose() * j).inverse()(2, 2));
    f.rms = std::sqrt(r.squaredNorm() / static_cast<double>(n));
    return f;
}

// The rig on a virtual clock that the scan's own sleeps move on: each sleep
// sets the clock and writes the encoders of that moment to the link.  The
// library, its card, the dialog and both threads are the real ones; only
// the time is virtual, so the machine's load cannot make a point late.
struct VirtualRig {
    explicit VirtualRig(kdx::RigLink &l) : link(l) {}
    std::mutex mu;
    std::condition_variable cv;
    kdx::RigLink &link;
    kdx::rig::ManualClock clock;
    kdx::rig::RigModel model{clock};
    double now = 0;   // ms, finer than the model's clock
    double limit = 0; // a sleep past this parks until the scan is stopped
    bool parked = false;

    void write_locked() {
        const auto n = model.positions();
        link.set_positions(n[0], n[1], n[2]);
    }
    void advance_locked(double t) {
        now = std::max(now, t);
        clock.set(static_cast<int64_t>(std::floor(now)));
        write_locked();
    }
    bool is_parked() {
        std::lock_guard<std::mutex> l(mu);
        return parked;
    }
};

class VirtualRigTimer final : public kdx::WorkerClock {
public:
    explicit VirtualRigTimer(VirtualRig &r) : r_(r) {}
    double now_ms() override {
        std::lock_guard<std::mutex> l(r_.mu);
        return r_.now;
    }
    void sleep_until(double t) override {
        std::unique_lock<std::mutex> l(r_.mu);
        if (interrupted_) return;
        if (t > r_.limit) {
            r_.parked = true;
            r_.cv.wait(l, [&] { return interrupted_; });
            return;
        }
        r_.advance_locked(t);
    }
    void interrupt() override {
        std::lock_guard<std::mutex> l(r_.mu);
        interrupted_ = true;
        r_.cv.notify_all();
    }

private:
    VirtualRig &r_;
    bool interrupted_ = false;
};

class ScanEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        lib = &RealLibrary::get();
        dir = kdx::test::fresh_workdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        set_up_library(*lib);
        rig = std::make_unique<RealTimeRig>(lib->link);
        rig->apply([](kdx::rig::RigModel &m) {
            m.set_params(exact_rig());
            m.set_mode(kdx::rig::Mode::Probe);
            m.place_probe(circle.start());
        });
        ASSERT_TRUE(spin_until([&] { return rig->at_rest(); }, 60000));
        file = dir / "scan.txt";
        ASSERT_EQ(lib->card.create_mfile(file.string().c_str()), 0);
        dlg = std::make_unique<Tmeasuredlg>(lib->card);
        dlg->setPrompts(&prompts);
        dlg->show();
    }
    void TearDown() override {
        dlg.reset();
        lib->card.close_mfile();
        rig.reset();
    }
    // Serves the dialog until the rig's motion is over.
    void run_path(const kdx::rig::Path &p, double speed) {
        int64_t ms = 0;
        rig->apply([&](kdx::rig::RigModel &m) { ms = m.start_path(p, speed); });
        ASSERT_TRUE(spin_until([&] { return rig->at_rest(); }, static_cast<int>(ms) + 60000));
    }

    // 50 mm about (1000, 500, 400), horizontal: 314 mm round.
    static inline const kdx::rig::Path circle{kdx::rig::Path::Kind::Circle, {1000, 500, 400}, {}, 50, 1, 0};

    RealLibrary *lib = nullptr;
    fs::path dir, file;
    std::unique_ptr<RealTimeRig> rig;
    kdx::ui::ScriptedPrompts prompts;
    std::unique_ptr<Tmeasuredlg> dlg;
};

// The rig in virtual time, set up for exact_rig() with the probe resting at
// `at`; scans of the dialog are paced by it.
class ScanVirtualTime : public ::testing::Test {
protected:
    void SetUp() override {
        lib = &RealLibrary::get();
        dir = kdx::test::fresh_workdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
        set_up_library(*lib);
        vr = std::make_unique<VirtualRig>(lib->link);
        {
            std::lock_guard<std::mutex> l(vr->mu);
            vr->model.set_params(exact_rig());
            vr->model.set_mode(kdx::rig::Mode::Probe);
            vr->model.place_probe(kCircle.start());
            vr->advance_locked(kdx::rig::kModeChangeMs);
        }
        file = dir / "scan.txt";
        ASSERT_EQ(lib->card.create_mfile(file.string().c_str()), 0);
        dlg = std::make_unique<Tmeasuredlg>(lib->card);
        dlg->setPrompts(&prompts);
        dlg->setScanTimerFactory([this] { return std::make_unique<VirtualRigTimer>(*vr); });
        dlg->show();
    }
    void TearDown() override {
        dlg.reset();
        lib->card.close_mfile();
    }
    // Starts the path and the scan at the virtual now; the scan runs until
    // `after` ms past the path's end, then is stopped with the button.
    void scan_along(const kdx::rig::Path &p, double speed, double after) {
        {
            std::lock_guard<std::mutex> l(vr->mu);
            const int64_t ms = vr->model.start_path(p, speed);
            vr->limit = vr->now + static_cast<double>(ms) + after;
        }
        QTest::mouseClick(dlg->scan, Qt::LeftButton);
        EXPECT_EQ(dlg->scan->text(), "Stop scan");
        ASSERT_TRUE(spin_until([&] { return vr->is_parked(); }, 60000));
        QTest::mouseClick(dlg->scan, Qt::LeftButton);
        EXPECT_EQ(dlg->scan->text(), "Start scan");
        lib->card.close_mfile();
    }

    // 50 mm about (1000, 500, 400), horizontal: 314 mm round.
    static inline const kdx::rig::Path kCircle{kdx::rig::Path::Kind::Circle, {1000, 500, 400}, {}, 50, 1, 0};

    RealLibrary *lib = nullptr;
    fs::path dir, file;
    std::unique_ptr<VirtualRig> vr;
    kdx::ui::ScriptedPrompts prompts;
    std::unique_ptr<Tmeasuredlg> dlg;
};

TEST_F(ScanVirtualTime, ByDistanceRoundA50mmCircleAt20mmPerSecond) {
    dlg->setScanSettings({kdx::ScanMode::Distance, 2.0, 100});
    scan_along(kCircle, 20.0, 1000); // and a second at rest: nothing more

    const std::vector<Point> pts = read_points(file);
    // The start, then one every 2 mm of 314.16 mm.
    EXPECT_NEAR(static_cast<double>(pts.size()), 157.0, 2.0);
    EXPECT_EQ(dlg->scanned->text(), QString("Scanned: %1").arg(pts.size()));
    EXPECT_EQ(dlg->number->text(), QString::number(pts.size()));

    // Each point on the true circle within its 95% radius.
    const kdx::points::Setup setup = kdx::points::load_setup("kordavex.cfg");
    ASSERT_TRUE(setup.ok) << setup.why;
    // The error left is the encoders' half count on each cord; here it
    // lies mostly along z, a sum of three uniform errors, which a 95%
    // radius leaves outside about one time in twenty, and never beyond
    // 1.53 times (the sum's end against its normal 95% point).
    std::vector<Eigen::Vector3d> fit_points;
    double worst = 0;
    int outside = 0;
    for (const Point &p : pts) {
        ASSERT_TRUE(p.legal);
        const double off = std::hypot(std::hypot(p.x - 1000, p.y - 500) - 50, p.z - 400);
        const kdx::points::Quality q = kdx::points::assess(setup, kdx::points::Vec3{p.x, p.y, p.z});
        ASSERT_TRUE(q.known);
        EXPECT_LE(off, 1.55 * q.radius95) << p.x << " " << p.y << " " << p.z;
        if (off > q.radius95) ++outside;
        worst = std::max(worst, off / q.radius95);
        fit_points.emplace_back(p.x, p.y, p.z);
    }
    // One in twenty expected; more than one in ten would say the radius
    // is too small.
    EXPECT_LE(outside, static_cast<int>(pts.size()) / 10);
    // Spaced by the step: the crossing is caught within the virtual clock's
    // millisecond (0.02 mm) and each end's half count.
    for (size_t i = 1; i < fit_points.size(); ++i) {
        const double d = (fit_points[i] - fit_points[i - 1]).norm();
        EXPECT_GE(d, 2.0 - 0.05) << i;
        EXPECT_LE(d, 2.0 + 0.07) << i;
    }
    const CircleFit f = fit_circle(fit_points);
    std::printf("scan: %zu points, %d outside their 95%% radius, worst off/u95 %.2f, radius %.5f mm, u %.5f mm, "
                "rms %.4f mm\n",
                pts.size(), outside, worst, f.radius, f.u_radius, f.rms);
    // Within its expanded uncertainty (k = 2).
    EXPECT_NEAR(f.radius, 50.0, 2 * f.u_radius);
    EXPECT_NEAR(f.centre.x(), 1000.0, 0.01);
    EXPECT_NEAR(f.centre.y(), 500.0, 0.01);
    EXPECT_NEAR(f.centre.z(), 400.0, 0.01);
}

TEST_F(ScanVirtualTime, ByTimeEvery100msWhileMovingAndNoneAtRest) {
    dlg->setScanSettings({kdx::ScanMode::Time, 2.0, 100});
    // 40 mm along x at 20 mm/s: 2 s, a point every 100 ms, 2 mm apart;
    // then 1 s at rest.
    const kdx::rig::Vec3 a = kCircle.start();
    scan_along({kdx::rig::Path::Kind::Line, a, a + kdx::rig::Vec3{40, 0, 0}}, 20.0, 1000);

    const std::vector<Point> pts = read_points(file);
    ASSERT_EQ(pts.size(), 20u);
    // t ms apart (+-1 poll: 2 mm +- 0.2 mm at 20 mm/s), and the last as
    // the motion ended: none at rest.
    for (size_t i = 1; i < pts.size(); ++i) EXPECT_NEAR(pts[i].x - pts[i - 1].x, 2.0, 0.2) << i;
    EXPECT_NEAR(pts.back().x, a.x + 40, 0.01);
}

// Closing the dialog and ending the program during a scan: the scan stops
// at once, nothing is written afterwards, and every line is whole.
TEST_F(ScanEndToEnd, CloseAndEndDuringAScanLeaveWholeLines) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "close" : "end");
        dlg->setScanSettings({kdx::ScanMode::Time, 2.0, kdx::kScanMinIntervalMs});
        // 16 s round: still moving when the tenth line is in, however slow the machine.
        rig->apply([](kdx::rig::RigModel &m) { m.start_path(circle, 20.0); });
        dlg->show();
        QTest::mouseClick(dlg->scan, Qt::LeftButton);
        ASSERT_TRUE(spin_until([&] { return dlg->scanned->text().section(' ', 1).toInt() >= 10; }, 60000));
        if (round == 0) {
            dlg->close();
            EXPECT_FALSE(dlg->ScanThread);
            EXPECT_EQ(dlg->scan->text(), "Start scan");
        } else {
            dlg.reset(); // as at the program's end: FormDestroy
        }
        const size_t at_stop = read_points(file).size();
        QTest::qWait(200);
        EXPECT_EQ(read_points(file).size(), at_stop);
        EXPECT_GE(at_stop, 10u);
        if (round == 0) {
            lib->card.close_mfile();
            ASSERT_EQ(lib->card.create_mfile(file.string().c_str()), 0);
        }
    }
}

// The operator program killed outright during a scan (no chance to finish
// anything): each line went to the file in one write, so every line there
// is whole.  The test runs itself as the child.
TEST(ScanKilled, EveryLineIsWhole) {
    const QByteArray child_file = qgetenv("KDX_SCAN_CHILD_FILE");
    if (!child_file.isEmpty()) {
        // The child: scan at the cap until killed.
        RealLibrary &lib = RealLibrary::get();
        kdx::test::fresh_workdir("child");
        set_up_library(lib);
        RealTimeRig rig(lib.link);
        const kdx::rig::Path round{kdx::rig::Path::Kind::Circle, {1000, 500, 400}, {}, 50, 100, 0};
        rig.apply([&](kdx::rig::RigModel &m) {
            m.set_params(exact_rig());
            m.set_mode(kdx::rig::Mode::Probe);
            m.place_probe(round.start());
        });
        ASSERT_TRUE(spin_until([&] { return rig.at_rest(); }, 60000));
        rig.apply([&](kdx::rig::RigModel &m) { m.start_path(round, 500.0); });
        ASSERT_EQ(lib.card.create_mfile(child_file.constData()), 0);
        kdx::ui::ScriptedPrompts prompts;
        Tmeasuredlg dlg(lib.card);
        dlg.setPrompts(&prompts);
        dlg.setScanSettings({kdx::ScanMode::Time, 2.0, kdx::kScanMinIntervalMs});
        dlg.show();
        dlg.StartScan();
        spin_until([] { return false; }, 60000);
        return;
    }
    const fs::path dir = kdx::test::fresh_workdir("ScanKilled");
    const fs::path file = dir / "killed.txt";
    for (int sig : {SIGKILL, SIGTERM}) {
        SCOPED_TRACE(sig);
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("KDX_SCAN_CHILD_FILE", QString::fromStdString(file.string()));
        p.setProcessEnvironment(env);
        p.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=ScanKilled.EveryLineIsWhole"});
        ASSERT_TRUE(p.waitForStarted(5000));
        // Killed in the middle of its run, well after its first lines.
        ASSERT_TRUE(spin_until([&] { return fs::exists(file) && fs::file_size(file) > 40 * 30; }, 60000));
        const auto child = static_cast<pid_t>(p.processId());
        ::kill(child, sig);
        ASSERT_TRUE(p.waitForFinished(60000));
        // What the killed child could not clean up: its own working folder.
        fs::remove_all(fs::temp_directory_path() / ("kdx-app-" + std::to_string(child)));
        EXPECT_EQ(p.exitStatus(), QProcess::CrashExit);
        const std::vector<Point> pts = read_points(file);
        EXPECT_GE(pts.size(), 30u);
        fs::remove(file);
    }
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(dir);
    std::error_code ec;
    fs::remove(dir.parent_path(), ec); // only if empty: another test's library may own it
}

} // namespace
