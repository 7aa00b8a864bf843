// The points against a model in the window: the model read on a worker,
// points coloured and listed by deviation, bad models refused without a
// change, and the model remembered beside the measurement.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QDockWidget>
#include <QDoubleSpinBox>
#include <QFile>
#include <QPushButton>
#include <QTableWidget>
#include <cmath>

#include "DeviationsPanel.h"
#include "FaceFrameDialog.h"
#include "FeaturesPanel.h"
#include "Inspection.h"
#include "ViewWindow.h"
#include "kdxtest/scratch.h"
#include "kdxtest/setup_file.h"
#include "sidecar.h"
#include "testpart.h"

using namespace kdx::view;
using kdx::test::Scratch;
using kdx::test::write_text;

namespace {

// The members are built in the order declared, so dir has to come first: the three paths are made
// from it. Line i + 1 of points.txt is samples[i], and the tests use that to get from a measured
// point back to the deviation it was made with.
struct Part {
    Scratch dir;
    std::string step = dir.file("part.step");
    std::string stl = dir.file("part.stl");
    std::string points = dir.file("points.txt");
    std::vector<kdx::inspect::test::Sample> samples = kdx::inspect::test::sample_test_part(600);
    Part() {
        const std::string err = kdx::inspect::test::write_test_part(step, stl, 0.05);
        EXPECT_EQ(err, "");
        std::string text;
        for (const auto &s : samples) {
            // Six decimals round each coordinate by at most 5e-7, which moves a point by at most
            // 8.7e-7 in space. That is what lets a test ask for deviations within 1e-6.
            const Eigen::Vector3d p = s.measured();
            text += QString::asprintf("%.6f %.6f %.6f\n", p.x(), p.y(), p.z()).toStdString();
        }
        write_text(points, text);
    }
};

// prompts is declared before w because w is built on it, and members are destroyed in reverse
// order, so the window is gone before the prompts it was given.
struct Window {
    ScriptedViewPrompts prompts;
    ViewWindow w{prompts};
    Window() {
        w.resize(1400, 800);
        w.show();
    }
    // The path is queued before the action is triggered, so that it is there when the file prompt
    // is answered. After waitIdle() the outcome can be read: a new model in inspection(), or a
    // message in prompts.errors.
    void openModel(const std::string &path) {
        prompts.files.push_back(QString::fromStdString(path));
        w.openModelAction()->trigger();
        // Read on a worker: the window goes on at once.
        EXPECT_TRUE(w.inspection().loading());
        w.inspection().waitIdle();
    }
};

// Lower-case hex of the whole file's hash, made here without the sidecar code so that the two can
// be compared.
QString sha256(const std::string &path) {
    QFile f(QString::fromStdString(path));
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
}

} // namespace

TEST(InspectView, ColoursAndListsThePointsByDeviationWithoutCallingAPassItCannotDecide) {
    Part part;
    Window win;
    win.w.openFile(QString::fromStdString(part.points));
    win.openModel(part.step);
    Inspection &ins = win.w.inspection();
    ASSERT_TRUE(ins.hasModel()) << win.prompts.errors.join("; ").toStdString();
    EXPECT_TRUE(win.prompts.errors.isEmpty()) << win.prompts.errors.join("; ").toStdString();
    EXPECT_TRUE(win.w.deviationsDock()->isVisible());
    // Must stop the test when it fails, as the loop below indexes samples by d.index.
    ASSERT_EQ(ins.deviations().points.size(), part.samples.size());
    // Each deviation as made, on the exact surfaces.
    double worst_error = 0;
    for (const auto &d : ins.deviations().points)
        worst_error = std::max(worst_error, std::fabs(d.deviation - part.samples[d.index].deviation));
    EXPECT_LT(worst_error, 1e-6);

    // The worst point first: on the 0.2 mm bump, red above the ±0.1 mm.
    DeviationsPanel *panel = win.w.deviationsPanel();
    ASSERT_GT(panel->worstTable()->rowCount(), 0);
    // summary().worst holds indices into deviations().points, not document entries; its front is
    // the point shown in row 0 of the table.
    const auto &worst = ins.deviations().points[panel->summary().worst.front()];
    EXPECT_NEAR(worst.deviation, 0.2, 1e-3);
    EXPECT_EQ(ins.colourOf(worst.deviation), Inspection::aboveColour());
    EXPECT_GT(panel->faceTable()->rowCount(), 1);
    // Without a setup the points have no uncertainty: nothing passes.
    EXPECT_EQ(panel->summary().pass, 0u);
    // Points well inside the tolerance count as undecided too, so the count equals the whole
    // sample and not just the points near a limit.
    EXPECT_EQ(panel->summary().undecided, part.samples.size());
    EXPECT_EQ(panel->worstTable()->item(0, 4)->text(), "cannot decide");

    // Clicking the worst point selects it and says what it is.
    emit panel->worstTable()->cellClicked(0, 0);
    // The document numbers points in its own way, so the deviation is turned into an entry with
    // entryOf() before comparing.
    EXPECT_EQ(win.w.document().selection(), std::vector<int>{ins.entryOf(worst)});
    EXPECT_TRUE(win.w.selectionText().contains("Deviation +0.2")) << win.w.selectionText().toStdString();
    EXPECT_TRUE(win.w.selectionText().contains("cannot decide")) << win.w.selectionText().toStdString();

    // A narrower tolerance colours more points outside.
    panel->tolerance()->setValue(0.01);
    ins.waitIdle();
    EXPECT_EQ(ins.colourOf(0.02), Inspection::aboveColour());
    EXPECT_EQ(ins.colourOf(-0.02), Inspection::belowColour());
    EXPECT_EQ(ins.colourOf(0.005), Inspection::insideColour());
}

// A good model is loaded first, so that each refusal has a path and a deviation count it could
// wrongly replace.
TEST(InspectView, ABadModelIsRefusedWithItsReasonAndNothingElseChanges) {
    Part part;
    Window win;
    win.w.openFile(QString::fromStdString(part.points));
    win.openModel(part.stl);
    Inspection &ins = win.w.inspection();
    ASSERT_TRUE(ins.hasModel());
    const QString path = ins.modelPath();
    const std::size_t n = ins.deviations().points.size();

    // Three ways to fail: a file with no bytes, plain words under a STEP name, and an STL text
    // that ends inside its first facet.
    const struct {
        const char *name, *bytes;
    } bad[] = {{"empty.stl", ""}, {"words.step", "this is no model at all\n"}, {"cut.stl", "solid x\nfacet normal 0 0 1\n"}};
    for (const auto &b : bad) {
        // Cleared for each file, so that the count of one below belongs to this file and not to
        // the one before.
        win.prompts.errors.clear();
        const std::string file = part.dir.file(b.name);
        write_text(file, b.bytes);
        win.openModel(file);
        ASSERT_EQ(win.prompts.errors.size(), 1) << b.name;
        EXPECT_TRUE(win.prompts.errors[0].contains(b.name)) << win.prompts.errors[0].toStdString();
        EXPECT_TRUE(win.prompts.errors[0].contains("The model shown stays")) << win.prompts.errors[0].toStdString();
        EXPECT_EQ(ins.modelPath(), path);
        EXPECT_EQ(ins.deviations().points.size(), n);
    }

    // Cancelled: no message box, and nothing changes either.
    win.prompts.errors.clear();
    // Calls the inspection directly because Window::openModel() would wait for the load to end,
    // leaving nothing to cancel. cut.stl was written by the loop above and gives an error when
    // read through, so an empty error list shows that the cancelled load did not report.
    ins.openModel(QString::fromStdString(part.dir.file("cut.stl")));
    ins.cancelLoad();
    ins.waitIdle();
    EXPECT_TRUE(win.prompts.errors.isEmpty());
    EXPECT_EQ(ins.modelPath(), path);
}

// Three windows open the same points file one after the other: the first leaves a model and a pose
// behind, the second must find them, the third must reject the pose. Each of the first two has its
// own scope, so it is destroyed before the next step looks at the files.
TEST(InspectView, RemembersTheModelAndItsPoseAndNamesAModelThatChangedSince) {
    Part part;
    {
        Window win;
        win.w.openFile(QString::fromStdString(part.points));
        win.openModel(part.stl);
        DeviationsPanel *panel = win.w.deviationsPanel();
        panel->tolerance()->setValue(0.15);
        // QAbstractSpinBox sends editingFinished on Enter or loss of focus, not on setValue(), so
        // the end of the user's typing is played by hand.
        emit panel->tolerance()->editingFinished();
        // The entry is found by its enum value, which keeps the test independent of the order and
        // wording of the list.
        panel->alignStart()->setCurrentIndex(panel->alignStart()->findData(int(Inspection::Start::Identity)));
        panel->alignButton()->click();
        win.w.inspection().waitIdle();
        EXPECT_TRUE(win.prompts.errors.isEmpty()) << win.prompts.errors.join("; ").toStdString();
        EXPECT_TRUE(win.w.inspection().alignmentText().contains("residual RMS"));
    }
    kdx::features::sidecar::Data d;
    std::string why;
    ASSERT_EQ(kdx::features::sidecar::load(kdx::features::sidecar::path_for(part.points), d, why),
              kdx::features::sidecar::Load::Read)
        << why;
    // Stops here when no model was stored, since the lines below dereference it.
    ASSERT_TRUE(d.model);
    EXPECT_EQ(QString::fromStdString(d.model->sha256), sha256(part.stl));
    // Compared exactly: 0.15 has to come through the spin box and the file without changing in the
    // last bit.
    EXPECT_EQ(d.model->tolerance, 0.15);
    EXPECT_EQ(d.model->method, "best-fit");

    {
        // The same model: read again with its pose and tolerance.
        Window win;
        // Opens the points alone and no model. Whatever inspection() holds after waitIdle() was
        // brought back from what the first window left.
        win.w.openFile(QString::fromStdString(part.points));
        win.w.inspection().waitIdle();
        EXPECT_TRUE(win.prompts.errors.isEmpty()) << win.prompts.errors.join("; ").toStdString();
        EXPECT_TRUE(win.w.inspection().hasModel());
        EXPECT_TRUE(win.w.inspection().alignmentText().startsWith("Pose kept"));
        EXPECT_EQ(win.w.inspection().tolerance(), 0.15);
    }

    // Another model under the same name: named, and its pose not used.
    ASSERT_EQ(kdx::inspect::test::write_test_part("", part.stl, 0.01), "");
    Window win;
    win.w.openFile(QString::fromStdString(part.points));
    win.w.inspection().waitIdle();
    ASSERT_EQ(win.prompts.errors.size(), 1);
    EXPECT_TRUE(win.prompts.errors[0].contains("has changed")) << win.prompts.errors[0].toStdString();
    EXPECT_FALSE(win.w.inspection().alignmentText().startsWith("Pose kept"));
    // The stored pose is dropped altogether: the rotation is back at identity, not at the best fit
    // of the first window.
    EXPECT_TRUE(win.w.inspection().pose().rotation.isIdentity());
}

// Features fitted to points on one face take their nominal from the model
// once the points are aligned to it, and are judged without anything typed;
// points across two faces take none and say why; what is typed wins.
TEST(InspectView, FeaturesOnAFaceTakeTheirNominalAndVerdictFromTheModel) {
    Scratch dir;
    const std::string step = dir.file("part.step"), points = dir.file("part.txt");
    ASSERT_EQ(kdx::inspect::test::write_test_part(step, "", 0), "");
    // The setup lies in the same directory as the points. With it the points have an uncertainty,
    // and the bore can reach "pass"; the first test has no setup and gets "cannot decide".
    kdx::test::write_setup_file(dir.file("kordavex.cfg"));
    // In the working volume, turned; the bore 0.05 mm larger in radius.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const auto samples = kdx::inspect::test::sample_test_part(600);
    std::string text;
    std::vector<int> bore, top_and_front;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        // A turn of 0.35 rad, about 20°, and a shift of over a metre. The points are therefore
        // nowhere near the model until they are aligned.
        const Eigen::Vector3d p = R * samples[i].measured() + Eigen::Vector3d(950, 520, 650);
        text += QString::asprintf("%.6f %.6f %.6f\n", p.x(), p.y(), p.z()).toStdString();
        // The sample index doubles as the document entry, because the points are written in sample
        // order, one to a line.
        if (samples[i].where == "bore") bore.push_back(int(i));
        if (samples[i].where == "top" || samples[i].where == "front") top_and_front.push_back(int(i));
    }
    write_text(points, text);

    Window win;
    win.w.openFile(QString::fromStdString(points));
    Measurement &m = win.w.measurement();
    win.w.document().setSelection(bore);
    // fitSelection() works on the current selection, so each selection is set just before its fit.
    // The order of the fits gives the rows used below: 0 is the cylinder, 1 the plane.
    ASSERT_TRUE(m.fitSelection(kdx::features::Kind::Cylinder));
    win.w.document().setSelection(top_and_front);
    ASSERT_TRUE(m.fitSelection(kdx::features::Kind::Plane));
    auto cell = [&](int row, int col, int role = Qt::DisplayRole) {
        return win.w.featuresPanel()->model()->index(row, col).data(role).toString();
    };
    // Nominals and verdicts depend on both the fits and the alignment, so both are waited for
    // before any cell is read.
    auto settle = [&] {
        m.settle();
        win.w.inspection().waitIdle();
    };

    win.openModel(step);
    settle();
    // Not aligned yet: no nominal, and why.
    EXPECT_EQ(cell(0, FeatureTableModel::Nominal), "");
    EXPECT_TRUE(cell(0, FeatureTableModel::Nominal, Qt::ToolTipRole).contains("not aligned"));

    DeviationsPanel *panel = win.w.deviationsPanel();
    // Auto has to find the pose from the points alone; no rough pose or pairs are given.
    panel->alignStart()->setCurrentIndex(panel->alignStart()->findData(int(Inspection::Start::Auto)));
    panel->alignButton()->click();
    settle();
    ASSERT_TRUE(win.prompts.errors.isEmpty()) << win.prompts.errors.join("; ").toStdString();

    // The bore: 20 from its face, the model's ±0.1 on the surface is ±0.2
    // on the diameter, and 20.1 measured passes.
    const Measured &cyl = m.features().items()[0];
    // cyl.model is the nominal taken from a face. When there is none, no_model_nominal holds the
    // reason, printed here on failure.
    ASSERT_TRUE(cyl.model) << cyl.no_model_nominal;
    EXPECT_TRUE(cell(0, FeatureTableModel::Nominal).startsWith("20.0000 (face ")) << cell(0, FeatureTableModel::Nominal).toStdString();
    const QString from = cell(0, FeatureTableModel::Nominal, Qt::ToolTipRole);
    EXPECT_TRUE(from.contains("From the model, face") && from.contains("its axis passes through")) << from.toStdString();
    EXPECT_EQ(cell(0, FeatureTableModel::Tol), "±0.2000 (model)");
    // The bore is measured at radius 10.05 against 10, so the diameter is 20.1 against 20: +0.1,
    // inside ±0.2. The sign is that of the size, larger being positive.
    EXPECT_TRUE(cell(0, FeatureTableModel::Deviation).startsWith("+0.100")) << cell(0, FeatureTableModel::Deviation).toStdString();
    EXPECT_TRUE(cell(0, FeatureTableModel::Deviation).endsWith("(diameter)"));
    EXPECT_EQ(cell(0, FeatureTableModel::Verdict), "pass") << cell(0, FeatureTableModel::Verdict, Qt::ToolTipRole).toStdString();
    // The report and the exports judge it alike.
    const auto named = win.w.namedFeatures();
    // Both features are handed on, including the plane that has no nominal.
    ASSERT_EQ(named.size(), 2u);
    EXPECT_STREQ(kdx::features::verdict_text(kdx::features::judge(named[0])), "pass");

    // Top and front together: none, and why.
    EXPECT_EQ(cell(1, FeatureTableModel::Nominal), "");
    EXPECT_TRUE(cell(1, FeatureTableModel::Nominal, Qt::ToolTipRole).contains("more than one face"))
        << cell(1, FeatureTableModel::Nominal, Qt::ToolTipRole).toStdString();
    // Without a nominal the verdict stays empty; it is neither a pass nor a fail.
    EXPECT_EQ(cell(1, FeatureTableModel::Verdict), "");

    // A nominal typed wins, and is said to.
    ASSERT_TRUE(m.setNominal(0, "20.3"));
    settle();
    EXPECT_EQ(cell(0, FeatureTableModel::Nominal), "20.3");
    EXPECT_TRUE(cell(0, FeatureTableModel::Nominal, Qt::ToolTipRole).contains("typed is judged instead"));
    // Only a nominal was typed, no tolerance with it. The verdict goes empty and does not keep the
    // earlier pass, which was against the model's 20.
    EXPECT_EQ(cell(0, FeatureTableModel::Verdict), "");
}

namespace {

constexpr double kPi = 3.14159265358979323846;

// The test part turned and raised into the working volume (model = pose of
// the measured), with rings of points round the bore and the boss at
// given heights after the sampled ones.
struct PlacedPart {
    Scratch dir;
    std::string step = dir.file("part.step"), points = dir.file("part.txt");
    // Takes a measured point to the model, the same direction as Inspection::pose(), so the two
    // can be compared directly.
    kdx::inspect::Pose truth;
    std::vector<kdx::inspect::test::Sample> samples = kdx::inspect::test::sample_test_part(600, 0, 0);
    // Indices into samples, usable as a document selection since the points file keeps that order.
    std::vector<int> top, bore_low, bore_high, boss;
    // With setup false no setup file is written, for tests that do not need the points'
    // uncertainty.
    explicit PlacedPart(bool setup) {
        EXPECT_EQ(kdx::inspect::test::write_test_part(step, "", 0), "");
        if (setup) kdx::test::write_setup_file(dir.file("kordavex.cfg"));
        const Eigen::Matrix3d R = Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Eigen::Vector3d t(950, 520, 650);
        truth.rotation = R.transpose();
        // The points are written as p = R x + t, so the way back is x = Rᵀ p − Rᵀ t; the second
        // term is this translation.
        truth.translation = -R.transpose() * t;
        for (std::size_t i = 0; i < samples.size(); ++i)
            if (samples[i].where == "top" || samples[i].where == "bump") top.push_back(int(i));
        using namespace kdx::inspect::test;
        // Sixteen points 22.5° apart, starting at 6.75°. The normal points out of the material:
        // towards the axis in the bore, away from it on the boss.
        auto ring = [&](double x, double y, double r, double z, bool bore, std::vector<int> &into) {
            for (int k = 0; k < 16; ++k) {
                const double a = 2 * kPi * (k + 0.3) / 16;
                const Eigen::Vector3d radial(std::cos(a), std::sin(a), 0);
                // The size before the push is the index the new sample will get, so this line must
                // come before the push below.
                into.push_back(int(samples.size()));
                // The name "ring" keeps these points out of searches by face name, such as the one
                // for "boss" in the point pairs test.
                samples.push_back({Eigen::Vector3d(x, y, z) + r * radial, bore ? Eigen::Vector3d(-radial) : radial, 0, "ring"});
            }
        };
        // The two bore rings share one axis at heights 20 and 32. Their centres differ only along
        // it, which a later test uses as a choice that cannot work.
        ring(kBoreX, kBoreY, kBoreR, 20, true, bore_low);
        ring(kBoreX, kBoreY, kBoreR, 32, true, bore_high);
        ring(kBossX, kBossY, kBossR, 48, false, boss);
        std::string text;
        for (const auto &s : samples) {
            const Eigen::Vector3d p = R * s.measured() + t;
            text += QString::asprintf("%.6f %.6f %.6f\n", p.x(), p.y(), p.z()).toStdString();
        }
        write_text(points, text);
    }
    // The largest distance between where two poses put the part's points.
    double offset(const kdx::inspect::Pose &p) const {
        double most = 0;
        for (const auto &s : samples) {
            // Undoes truth to get the point as measured, then p takes it to the model again. For p
            // equal to truth the distance is zero; for an identity pose it is more than a metre.
            const Eigen::Vector3d x = truth.rotation.transpose() * (s.nominal - truth.translation);
            most = std::max(most, (p.apply(x) - s.nominal).norm());
        }
        return most;
    }
};

// The click may ask for a file or a dialog at once, so a test queues the answers in prompts before
// calling this, and waits for the result afterwards.
void chooseAlignment(DeviationsPanel *panel, Inspection::Start s) {
    panel->alignStart()->setCurrentIndex(panel->alignStart()->findData(int(s)));
    panel->alignButton()->click();
}

} // namespace

// A plane, two centres and a centre on faces of the model, their faces
// found with a rough pose: the 3-2-1 on those faces puts the part where it
// is, and says how well.
TEST(InspectView, TheThreeTwoOneOnTheModelsFacesAlignsThePart) {
    PlacedPart part(true);
    Window win;
    win.w.openFile(QString::fromStdString(part.points));
    Measurement &m = win.w.measurement();
    // The order fixes the item numbers used further down: 0 the top plane, 1 the lower bore
    // circle, 2 the boss, 3 the upper bore circle.
    for (const auto &[pts, kind] : {std::pair{&part.top, kdx::features::Kind::Plane}, std::pair{&part.bore_low, kdx::features::Kind::Circle},
                                    std::pair{&part.boss, kdx::features::Kind::Circle}, std::pair{&part.bore_high, kdx::features::Kind::Circle}}) {
        win.w.document().setSelection(*pts);
        ASSERT_TRUE(m.fitSelection(kind));
    }
    auto settle = [&] {
        m.settle();
        win.w.inspection().waitIdle();
    };
    win.openModel(part.step);
    settle();
    Inspection &ins = win.w.inspection();
    DeviationsPanel *panel = win.w.deviationsPanel();

    // Not aligned: no feature has a face yet, and the window says what to do.
    chooseAlignment(panel, Inspection::Start::Faces);
    // No dialog answer has been queued at this point: the refusal is expected before the user is
    // asked to choose any faces.
    ASSERT_EQ(win.prompts.errors.size(), 1);
    EXPECT_TRUE(win.prompts.errors[0].contains("No feature has a nominal from the model")) << win.prompts.errors[0].toStdString();
    win.prompts.errors.clear();

    // Roughly aligned: 0.1° and a few tenths of a mm off.
    kdx::inspect::Pose rough = part.truth;
    const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.1 * kPi / 180, Eigen::Vector3d(1, -2, 1).normalized()).toRotationMatrix();
    // The turn is applied after truth, so it is about the model's origin: 0.1° moves a point 100
    // mm away by at most 0.17 mm. The shift adds 0.3 mm, close enough for each feature to find its
    // face.
    rough.rotation = turn * rough.rotation;
    rough.translation = turn * rough.translation + Eigen::Vector3d(0.2, 0.1, -0.2);
    ins.setPose(rough, "kept");
    settle();
    // Makes sure there is an error to remove; otherwise the 1e-4 asked for after the alignment
    // would prove nothing.
    ASSERT_GT(part.offset(ins.pose()), 0.1);
    const auto &items = m.features().items();
    ASSERT_EQ(items.size(), 4u);
    for (const Measured &x : items) ASSERT_TRUE(x.model) << x.def.name << ": " << x.no_model_nominal;
    auto name = [&](int i) { return QString::fromStdString(items[std::size_t(i)].def.name); };

    QStringList listed;
    // Runs while the dialog is open, inside chooseAlignment(). The cast to a reference throws if
    // some other dialog appears, and returning true accepts the choices.
    win.prompts.dialogs.push_back([&](QDialog &d) {
        auto &f = dynamic_cast<FaceFrameDialog &>(d);
        // Planes for the primary, centres for the origin.
        EXPECT_EQ(f.primary()->count(), 1);
        EXPECT_EQ(f.origin()->count(), 3);
        for (int i = 0; i < f.secondary()->count(); ++i) listed << f.secondary()->itemText(i);
        // The direction within the plane runs from the lower bore centre to the boss, two centres
        // well apart sideways; the upper bore centre then sets the origin.
        f.secondary()->setCurrentIndex(f.secondary()->findData(name(1)));
        f.secondaryTo()->setCurrentIndex(f.secondaryTo()->findData(name(2)));
        f.origin()->setCurrentIndex(f.origin()->findData(name(3)));
        return true;
    });
    chooseAlignment(panel, Inspection::Start::Faces);
    settle();
    ASSERT_TRUE(win.prompts.errors.isEmpty()) << win.prompts.errors.join("; ").toStdString();
    // Also shows that the dialog was opened at all, as listed is filled nowhere else.
    ASSERT_EQ(listed.size(), 3);
    EXPECT_TRUE(listed[0].contains("model face")) << listed[0].toStdString();
    EXPECT_LT(part.offset(ins.pose()), 1e-4);
    EXPECT_EQ(ins.alignmentMethod(), "3-2-1 faces");
    // With the setup the features' uncertainty is known, and so is the pose's.
    EXPECT_TRUE(ins.poseCovariance().has_value());
    EXPECT_TRUE(ins.alignmentText().contains("3-2-1 on the model's faces") && ins.alignmentText().contains("±"))
        << ins.alignmentText().toStdString();

    // A choice the faces cannot set up: refused, and the pose stays.
    const kdx::inspect::Pose before = ins.pose();
    win.prompts.dialogs.push_back([&](QDialog &d) {
        auto &f = dynamic_cast<FaceFrameDialog &>(d);
        f.secondary()->setCurrentIndex(f.secondary()->findData(name(1)));
        // The line between these two centres runs along the bore's axis, square to the top plane.
        // Laid into that plane it shrinks to a point and leaves the turn about the normal open.
        f.secondaryTo()->setCurrentIndex(f.secondaryTo()->findData(name(3))); // the same bore higher up
        f.origin()->setCurrentIndex(f.origin()->findData(name(2)));
        // Ticked on purpose: the refusal must also keep the best fit from running, or the pose
        // would move all the same.
        f.thenBestFit()->setChecked(true);
        return true;
    });
    chooseAlignment(panel, Inspection::Start::Faces);
    settle();
    ASSERT_EQ(win.prompts.errors.size(), 1);
    EXPECT_TRUE(win.prompts.errors[0].contains("fix no direction") && win.prompts.errors[0].contains("The pose stays"))
        << win.prompts.errors[0].toStdString();
    EXPECT_TRUE(ins.pose().rotation.isApprox(before.rotation) && ins.pose().translation.isApprox(before.translation));
}

// Point pairs from a file: the numbers are the points' lines.
TEST(InspectView, PointPairsFromAFileAlignThePartAndABadFileIsNamed) {
    PlacedPart part(false);
    Window win;
    win.w.openFile(QString::fromStdString(part.points));
    win.openModel(part.step);
    Inspection &ins = win.w.inspection();
    // The starting pose is still identity and the part is over a metre away, so the pairs have to
    // do the whole alignment.
    ASSERT_GT(part.offset(ins.pose()), 100);
    std::string pairs;
    // The model points are moved off by 2.2 to 2.7 mm, like points picked by hand. The pairs alone
    // therefore cannot give the exact pose.
    const Eigen::Vector3d offs[] = {{2, -1, 0}, {-1.5, 2, 1}, {1, 1, -2}, {0, -2, 1.5}};
    int k = 0;
    // Takes the first sample on each of four faces and then breaks. k moves on once per face
    // found, so there must be no more names here than entries in offs.
    for (const char *where : {"top", "left", "front", "boss"})
        for (std::size_t i = 0; i < part.samples.size(); ++i)
            if (part.samples[i].where == where) {
                const Eigen::Vector3d p = part.samples[i].nominal + offs[k++];
                // i + 1 because the number is the point's line in the points file, counted from
                // one.
                pairs += QString::asprintf("%zu %.3f %.3f %.3f\n", i + 1, p.x(), p.y(), p.z()).toStdString();
                break;
            }
    const std::string file = part.dir.file("pairs.txt"), bad = part.dir.file("bad.txt");
    write_text(file, pairs);
    write_text(bad, pairs + "99999 1 2 3\n");

    DeviationsPanel *panel = win.w.deviationsPanel();
    win.prompts.files.push_back(QString::fromStdString(bad));
    chooseAlignment(panel, Inspection::Start::Pairs);
    ins.waitIdle();
    ASSERT_EQ(win.prompts.errors.size(), 1);
    EXPECT_TRUE(win.prompts.errors[0].contains("bad.txt, line 5") && win.prompts.errors[0].contains("holds no point"))
        << win.prompts.errors[0].toStdString();
    // The four good lines before the bad one are not used either: the file is refused whole.
    EXPECT_TRUE(ins.pose().rotation.isIdentity());

    win.prompts.errors.clear();
    win.prompts.files.push_back(QString::fromStdString(file));
    chooseAlignment(panel, Inspection::Start::Pairs);
    ins.waitIdle();
    ASSERT_TRUE(win.prompts.errors.isEmpty()) << win.prompts.errors.join("; ").toStdString();
    // Far below the 2 mm by which the pairs are off, so they served as a start and the fit to all
    // the points gave the final pose.
    EXPECT_LT(part.offset(ins.pose()), 1e-4);
    // The method names the final step; that it began from pairs is told in the alignment text.
    EXPECT_EQ(ins.alignmentMethod(), "best-fit");
    EXPECT_TRUE(ins.alignmentText().startsWith("Best fit from point pairs: residual RMS")) << ins.alignmentText().toStdString();
}
