/*
 * Builds two solids with Open CASCADE, a block with a bore, a boss and a chamfer and a plate with
 * a grid of holes, and writes them to model files. It also samples points with normals on the
 * block, worked out from the same dimensions without the CAD kernel, so a change to the part's
 * shape has to be made in both places. The writers take one shared lock because they change
 * process-wide library settings, and they return an empty string on success or a message on
 * failure. Sampling touches no shared state and needs no lock.
 */
#include "testpart.h"

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepAlgoAPI_Fuse.hxx>
#include <BRepBuilderAPI_NurbsConvert.hxx>
#include <BRepBuilderAPI_Transform.hxx>
#include <BRepFilletAPI_MakeChamfer.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepPrimAPI_MakeBox.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRep_Tool.hxx>
#include <IGESControl_Controller.hxx>
#include <IGESControl_Writer.hxx>
#include <Interface_Static.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <STEPControl_Writer.hxx>
#include <StlAPI_Writer.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <gp_Ax2.hxx>

#include <cmath>
#include <mutex>
#include <random>

namespace kdx::inspect::test {

namespace {

// A function-local static is built on first use, so the lock is ready even for a caller that runs
// during static initialisation.
std::mutex &writer_mutex() {
    static std::mutex m;
    return m;
}

// The loop walks a copy of the list because removing a printer changes the messenger's own. The
// effect lasts for the whole process, and a second call finds nothing left to remove.
void quiet() {
    const Handle(Message_Messenger) &m = Message::DefaultMessenger();
    Message_SequenceOfPrinters printers = m->Printers();
    for (auto it = printers.cbegin(); it != printers.cend(); ++it) m->RemovePrinter(*it);
}

// Vertices that come out of boolean operations are compared with a tolerance, not for equality.
bool near(const gp_Pnt &p, double x, double y, double z) { return p.Distance(gp_Pnt(x, y, z)) < 1e-6; }

TopoDS_Shape make_part() {
    TopoDS_Shape block = BRepPrimAPI_MakeBox(gp_Pnt(0, 0, 0), gp_Pnt(100, 60, 40)).Shape();
    // The cutter runs from z = -5 to 45, past both faces of the 40 mm block, so no cutter face
    // coincides with a block face.
    TopoDS_Shape bore = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(kBoreX, kBoreY, -5), gp::DZ()), kBoreR, 50).Shape();
    TopoDS_Shape boss = BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(kBossX, kBossY, 40), gp::DZ()), kBossR, kBossTop - 40).Shape();
    TopoDS_Shape s = BRepAlgoAPI_Cut(block, bore).Shape();
    s = BRepAlgoAPI_Fuse(s, boss).Shape();
    BRepFilletAPI_MakeChamfer chamfer(s);
    // The booleans give no fixed order of edges, so the one to chamfer is found by its end points,
    // in either direction. The explorer meets an edge once for each face that uses it, and
    // stopping at the first match keeps it from being added twice.
    for (TopExp_Explorer ex(s, TopAbs_EDGE); ex.More(); ex.Next()) {
        const TopoDS_Edge e = TopoDS::Edge(ex.Current());
        const gp_Pnt a = BRep_Tool::Pnt(TopExp::FirstVertex(e)), b = BRep_Tool::Pnt(TopExp::LastVertex(e));
        if ((near(a, 100, 0, 0) && near(b, 100, 0, 40)) || (near(b, 100, 0, 0) && near(a, 100, 0, 40))) {
            chamfer.Add(5, e);
            break;
        }
    }
    return chamfer.Shape();
}

// The file's coordinates are in `unit`: the shape is scaled to it first.
std::string write_step(const TopoDS_Shape &mm_shape, const std::string &path, const char *unit) {
    TopoDS_Shape shape = mm_shape;
    if (std::string(unit) == "INCH") {
        gp_Trsf scale;
        scale.SetScale(gp_Pnt(0, 0, 0), 1 / 25.4);
        shape = BRepBuilderAPI_Transform(mm_shape, scale, true).Shape();
    }
    STEPControl_Writer w;
    // The writer is constructed first because that registers the STEP parameters; before then
    // there is no such setting to change. It is global, so it is put back to millimetres even when
    // the write fails.
    Interface_Static::SetCVal("write.step.unit", unit);
    const bool ok = w.Transfer(shape, STEPControl_AsIs) == IFSelect_RetDone && w.Write(path.c_str()) == IFSelect_RetDone;
    Interface_Static::SetCVal("write.step.unit", "MM");
    return ok ? "" : "cannot write " + path;
}

} // namespace

// An empty path skips that format. `unit` applies to the STEP file alone: the IGES and STL files
// are in millimetres whatever it says. The first failure ends the call, and files already written
// stay.
std::string write_test_part(const std::string &step, const std::string &stl, double deflection,
                            const std::string &iges, const char *unit, bool nurbs) {
    std::lock_guard<std::mutex> lock(writer_mutex());
    quiet();
    TopoDS_Shape part = make_part();
    // The conversion turns planes and cylinders into B-spline surfaces of the same shape, which
    // gives a part whose faces are all free-form.
    if (nurbs) part = BRepBuilderAPI_NurbsConvert(part, true).Shape();
    if (part.IsNull()) return "the test part could not be made";
    if (!step.empty()) {
        const std::string e = write_step(part, step, unit);
        if (!e.empty()) return e;
    }
    if (!iges.empty()) {
        IGESControl_Controller::Init();
        IGESControl_Writer w("MM", 1);
        w.AddShape(part);
        w.ComputeModel();
        if (!w.Write(iges.c_str())) return "cannot write " + iges;
    }
    if (!stl.empty()) {
        // The STL writer only saves triangles already stored on the shape, so meshing has to come
        // first. The deflection is absolute, in mm, and the angular limit is 0.2 radians.
        BRepMesh_IncrementalMesh mesh(part, deflection, false, 0.2, false);
        StlAPI_Writer w;
        w.ASCIIMode() = false;
        if (!w.Write(part, stl.c_str())) return "cannot write " + stl;
    }
    return {};
}

// With n = 3 the plate is 60 x 60 x 10 mm and its nine holes, 10 mm across, are centred at 10, 30
// and 50 along each side.
std::string write_holed_plate(const std::string &step, int n) {
    std::lock_guard<std::mutex> lock(writer_mutex());
    quiet();
    const double pitch = 20, size = pitch * n;
    TopoDS_Shape s = BRepPrimAPI_MakeBox(gp_Pnt(0, 0, 0), gp_Pnt(size, size, 10)).Shape();
    TopTools_ListOfShape tools;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            tools.Append(BRepPrimAPI_MakeCylinder(gp_Ax2(gp_Pnt(pitch * (i + 0.5), pitch * (j + 0.5), -1), gp::DZ()), 5, 12).Shape());
    // All the cylinders go into one cut, which avoids rebuilding the growing shape n * n times.
    BRepAlgoAPI_Cut cut;
    TopTools_ListOfShape args;
    args.Append(s);
    cut.SetArguments(args);
    cut.SetTools(tools);
    cut.Build();
    if (!cut.IsDone()) return "the plate could not be made";
    return write_step(cut.Shape(), step, "MM");
}

// The seed is fixed, and `bump` and `bore_extra` change only the deviations, so calls with the
// same n give the same nominal points. n is a guide, not an exact count: 400 makes 420 candidates,
// less those rejected on the top and bottom.
std::vector<Sample> sample_test_part(int n, double bump, double bore_extra) {
    std::mt19937 rng(26);
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Sample> out;
    const double pi = std::acos(-1.0);
    auto add = [&](Eigen::Vector3d p, Eigen::Vector3d nrm, const char *where, double dev = 0) {
        out.push_back({p, nrm, dev, where});
    };
    // Roughly by area, at least a few per face; kept 1 mm clear of convex
    // edges and 2 mm of the concave one round the boss (room for a probe's tip).
    const int per = std::max(4, n / 10);
    for (int k = 0; k < 2 * per; ++k) { // top, off the bore, the boss and the chamfer
        Eigen::Vector3d p(1 + 98 * u(rng), 1 + 58 * u(rng), 40);
        // The chamfer meets the top along x - y = 95, so 94 stops short of it. Rejected candidates
        // are not drawn again.
        if (std::hypot(p.x() - kBoreX, p.y() - kBoreY) < kBoreR + 1 || std::hypot(p.x() - kBossX, p.y() - kBossY) < kBossR + 2 ||
            p.x() - p.y() > 94)
            continue;
        // Points in this square are labelled "bump" even when the bump's height is zero, so "top"
        // never covers it.
        const bool in_bump = p.x() >= 5 && p.x() <= 20 && p.y() >= 5 && p.y() <= 20;
        add(p, {0, 0, 1}, in_bump ? "bump" : "top", in_bump ? bump : 0);
    }
    for (int k = 0; k < per; ++k) {
        Eigen::Vector3d p(1 + 98 * u(rng), 1 + 58 * u(rng), 0);
        if (std::hypot(p.x() - kBoreX, p.y() - kBoreY) < kBoreR + 1 || p.x() - p.y() > 94) continue;
        add(p, {0, 0, -1}, "bottom");
    }
    for (int k = 0; k < per; ++k) add({1 + 93 * u(rng), 0, 1 + 38 * u(rng)}, {0, -1, 0}, "front");
    for (int k = 0; k < per; ++k) add({1 + 98 * u(rng), 60, 1 + 38 * u(rng)}, {0, 1, 0}, "back");
    for (int k = 0; k < per; ++k) add({0, 1 + 58 * u(rng), 1 + 38 * u(rng)}, {-1, 0, 0}, "left");
    for (int k = 0; k < per; ++k) add({100, 6 + 53 * u(rng), 1 + 38 * u(rng)}, {1, 0, 0}, "right");
    for (int k = 0; k < per / 2; ++k) { // the chamfer: from (95, 0) to (100, 5)
        // Staying between 0.2 and 0.8 keeps the points from (96, 1) to (99, 4), away from the
        // chamfer's long edges.
        const double s = 0.2 + 0.6 * u(rng);
        add({95 + 5 * s, 5 * s, 1 + 38 * u(rng)}, Eigen::Vector3d(1, -1, 0).normalized(), "chamfer");
    }
    for (int k = 0; k < per; ++k) { // the bore: the material's outside faces the axis
        const double a = 2 * pi * u(rng), z = 1 + 38 * u(rng);
        const Eigen::Vector3d radial(std::cos(a), std::sin(a), 0);
        // The normal points to the axis, so a wider bore is a negative deviation: an extra 0.1
        // moves the wall 0.1 away from the axis.
        add(Eigen::Vector3d(kBoreX, kBoreY, z) + kBoreR * radial, -radial, "bore", -bore_extra);
    }
    for (int k = 0; k < per; ++k) { // the boss's side and top
        const double a = 2 * pi * u(rng), z = 42 + 12 * u(rng);
        const Eigen::Vector3d radial(std::cos(a), std::sin(a), 0);
        add(Eigen::Vector3d(kBossX, kBossY, z) + kBossR * radial, radial, "boss");
        // The square root spreads the points evenly by area: a draw of 0.25 gives half the radius,
        // which encloses a quarter of the disc. Without it they would crowd the centre.
        const double r = (kBossR - 1) * std::sqrt(u(rng)), b = 2 * pi * u(rng);
        add({kBossX + r * std::cos(b), kBossY + r * std::sin(b), kBossTop}, {0, 0, 1}, "boss top");
    }
    return out;
}

} // namespace kdx::inspect::test
