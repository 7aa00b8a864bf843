// Open CASCADE: STEP and IGES in, faces walked and triangulated, and the
// nearest point of one trimmed face.  Everything of Open CASCADE's stays in
// this file.
#include <BRepAdaptor_Surface.hxx>
#include <BRepBndLib.hxx>
#include <BRepMesh_IncrementalMesh.hxx>
#include <BRepTools.hxx>
#include <BRepTopAdaptor_FClass2d.hxx>
#include <BRep_Tool.hxx>
#include <Bnd_Box.hxx>
#include <ElSLib.hxx>
#include <Geom2d_Curve.hxx>
#include <Geom_Curve.hxx>
#include <Geom_Surface.hxx>
#include <IGESControl_Reader.hxx>
#include <IGESData_GlobalSection.hxx>
#include <IGESData_IGESModel.hxx>
#include <Interface_Static.hxx>
#include <Message.hxx>
#include <Message_Messenger.hxx>
#include <Poly_Triangulation.hxx>
#include <STEPControl_Reader.hxx>
#include <Standard_Failure.hxx>
#include <TColStd_SequenceOfAsciiString.hxx>
#include <TopExp.hxx>
#include <TopExp_Explorer.hxx>
#include <TopTools_IndexedMapOfShape.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Edge.hxx>
#include <TopoDS_Face.hxx>

#include <Eigen/Dense>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <sstream>

#include "model_impl.h"

namespace kdx::inspect::detail {

namespace {

// Turns the bytes of a STEP file, or the path of an IGES file, into triangles plus the exact faces
// behind them, and later answers where on one such face a point has its foot. read_step_or_iges
// reads under a process-wide lock, meshes the shape, and appends to out.faces and geom->faces in
// step, so that one index serves both lists. exact_foot takes such an index: it projects onto the
// untrimmed surface, asks classify_uv, and in doubt the slower classifier, whether the foot lies
// within the face, and turns to the boundary edges if not. Lengths are requested from the readers
// in mm.
Vec3 v3(const gp_Pnt &p) { return {p.X(), p.Y(), p.Z()}; }
Vec3 v3(const gp_Vec &p) { return {p.X(), p.Y(), p.Z()}; }

// `at[k]` is the curve's point at parameter `t[k]`. project_on_edge picks its start among them, so
// the two must stay parallel and hold at least one sample.
struct FaceEdge {
    Handle(Geom_Curve) curve;
    Handle(Geom2d_Curve) pcurve; // on this face, same parameter as the curve
    double first = 0, last = 0;
    std::vector<double> t;   // samples for a start
    std::vector<Vec3> at;
};

// A piece of a face's boundary in its parameters, as a polyline.
struct UvEdge {
    // Encloses `pts`, so that classify_uv can pass over a whole edge without touching its
    // segments.
    Eigen::AlignedBox2d box;
    std::vector<Eigen::Vector2d> pts;
};

// One face with what exact_foot needs worked out in advance. The surface, the edge curves and the
// elementary shapes are already placed by the face's location, so points in the model's frame go
// in as they are.
struct FaceGeom {
    TopoDS_Face face;
    // The boundary as polylines, and how far they may stray from it: a
    // point farther than `band` from every polyline is classified by them.
    std::vector<UvEdge> uv_edges;
    double band = 0;
    Handle(Geom_Surface) surface;
    GeomAbs_SurfaceType kind = GeomAbs_OtherSurface;
    // Of these five only the one that `kind` names is filled; the others keep their defaults and
    // must not be read.
    gp_Pln plane;
    gp_Cylinder cylinder;
    gp_Cone cone;
    gp_Sphere sphere;
    gp_Torus torus;
    bool reversed = false;
    double u0 = 0, u1 = 0, v0 = 0, v1 = 0;        // the face's parameter range
    double su0 = 0, su1 = 0, sv0 = 0, sv1 = 0;    // the surface's own
    bool uperiodic = false, vperiodic = false;
    // Stays 0 in a direction that does not repeat, which wrap takes as "leave the value alone".
    double uperiod = 0, vperiod = 0;
    std::vector<FaceEdge> edges;
};

// Brings a periodic parameter into [lo, lo + period).
double wrap(double x, double lo, double period) {
    if (period <= 0) return x;
    // Rounding down, not towards zero, also serves values below `lo`: with lo 0 and period 6.283,
    // x = 7 gives k = 1 and 0.717, and x = -1 gives k = -1 and 5.283.
    double k = std::floor((x - lo) / period);
    return x - k * period;
}

// The cross product of the two derivatives follows the surface's own sense, so a reversed face
// flips it. Where the derivatives vanish or run parallel, as at a sphere's pole, there is no
// normal to give; the zero vector then makes exact_foot return without `ok`.
Vec3 outward(const FaceGeom &f, double u, double v) {
    gp_Pnt p;
    gp_Vec du, dv;
    f.surface->D1(u, v, p, du, dv);
    Vec3 n = v3(du).cross(v3(dv));
    const double l = n.norm();
    // Put as a negation so that a NaN length ends here too.
    if (!(l > 0)) return Vec3::Zero();
    return (f.reversed ? -1.0 : 1.0) * n / l;
}

// Newton on |S(u,v) - p|^2 from (u, v), within the surface's own range.
void project_on_surface(const FaceGeom &f, const Vec3 &p, double &u, double &v) {
    for (int it = 0; it < 40; ++it) {
        gp_Pnt s;
        gp_Vec su, sv, suu, svv, suv;
        f.surface->D2(u, v, s, su, sv, suu, svv, suv);
        const Vec3 r = v3(s) - p, a = v3(su), b = v3(sv);
        // Half the gradient of the squared distance. It vanishes where `r` is perpendicular to
        // both tangents, which is the condition for a foot; the loop finds the one its start leads
        // to, not necessarily the nearest, so the start matters on free-form surfaces.
        const Eigen::Vector2d g(a.dot(r), b.dot(r));
        Eigen::Matrix2d h;
        h << a.dot(a) + v3(suu).dot(r), a.dot(b) + v3(suv).dot(r), a.dot(b) + v3(suv).dot(r), b.dot(b) + v3(svv).dot(r);
        Eigen::Matrix2d gn;
        gn << a.dot(a), a.dot(b), a.dot(b), b.dot(b);
        // Newton where the full Hessian is positive definite, Gauss-Newton otherwise.
        Eigen::LLT<Eigen::Matrix2d> llt(h);
        Eigen::Vector2d step = llt.info() == Eigen::Success ? Eigen::Vector2d(llt.solve(-g)) : Eigen::Vector2d(gn.ldlt().solve(-g));
        // A singular system can give infinite or NaN steps; u and v then keep their last good
        // values.
        if (!step.allFinite()) break;
        double nu = u + step.x(), nv = v + step.y();
        // Only a direction with ends is clamped. A periodic one may run past its range here, and
        // exact_foot brings it back with wrap.
        if (!f.uperiodic) nu = std::clamp(nu, f.su0, f.su1);
        if (!f.vperiodic) nv = std::clamp(nv, f.sv0, f.sv1);
        // The step's length in space, to first order, taken after clamping: a step held back at a
        // bound counts as no movement and ends the loop.
        const double moved = (a * (nu - u) + b * (nv - v)).norm();
        u = nu;
        v = nv;
        if (moved < 1e-13) break;
    }
}

// Nearest point of an edge's curve to p.
double project_on_edge(const FaceEdge &e, const Vec3 &p, Vec3 &foot, double &t) {
    // The nearest sample is the start. Newton alone could settle on another stretch of a curve
    // that bends back towards the point.
    std::size_t best = 0;
    for (std::size_t i = 1; i < e.at.size(); ++i)
        if ((e.at[i] - p).squaredNorm() < (e.at[best] - p).squaredNorm()) best = i;
    t = e.t[best];
    for (int it = 0; it < 40; ++it) {
        gp_Pnt c;
        gp_Vec d1, d2;
        e.curve->D2(t, c, d1, d2);
        const Vec3 r = v3(c) - p;
        const double g = v3(d1).dot(r);
        double h = v3(d1).squaredNorm() + v3(d2).dot(r);
        // The curvature term can turn h negative where the distance has a maximum nearby. On a
        // circle of radius 10 with p 15 beyond the centre on the far side, h = 100 - 250 = -150,
        // and the step would go uphill; the plain 100 keeps it downhill.
        if (!(h > 0)) h = v3(d1).squaredNorm();
        // A curve whose derivative vanishes gives no direction to move in; the current t stands.
        if (!(h > 0)) break;
        // Clamping to the edge's own range lets an end vertex be the answer when the curve's foot
        // lies past it.
        const double nt = std::clamp(t - g / h, e.first, e.last);
        const double moved = std::fabs(nt - t) * v3(d1).norm();
        t = nt;
        if (moved < 1e-13) break;
    }
    gp_Pnt c = e.curve->Value(t);
    foot = v3(c);
    return (foot - p).norm();
}

// Samples every pcurve of the face's boundary (seams twice, degenerate
// edges too: both close the boundary in the parameters) until the polyline
// lies within a small fraction of the face's parameter range.
void make_uv_boundary(FaceGeom &f) {
    const double size = std::max(f.u1 - f.u0, f.v1 - f.v0);
    // A range of 6.28 by 10 gives size 10 and a target of 1e-4, in parameter units and not in mm.
    // The inner floor keeps the target above zero for a face of no extent.
    const double target = 1e-5 * std::max(size, 1e-12);
    double worst = 0;
    for (TopExp_Explorer ex(f.face, TopAbs_EDGE); ex.More(); ex.Next()) {
        const TopoDS_Edge edge = TopoDS::Edge(ex.Current());
        double a, b;
        const Handle(Geom2d_Curve) c = BRep_Tool::CurveOnSurface(edge, f.face, a, b);
        if (c.IsNull()) continue;
        auto at = [&](double t) {
            const gp_Pnt2d p = c->Value(t);
            return Eigen::Vector2d(p.X(), p.Y());
        };
        UvEdge e;
        double sag = 0;
        // Starts at 8 segments and doubles until the curve's midpoints lie within the target of
        // their chords. The cap at 4096 bounds the work on a wild curve; the sag that is left then
        // goes into `band`.
        for (int n = 8;; n *= 2) {
            e.pts.clear();
            sag = 0;
            for (int k = 0; k <= n; ++k) e.pts.push_back(at(a + (b - a) * k / n));
            for (int k = 0; k < n; ++k)
                sag = std::max(sag, (at(a + (b - a) * (k + 0.5) / n) - 0.5 * (e.pts[k] + e.pts[k + 1])).norm());
            if (sag <= target || n >= 4096) break;
        }
        worst = std::max(worst, sag);
        for (const auto &p : e.pts) e.box.extend(p);
        f.uv_edges.push_back(std::move(e));
    }
    // The worst edge sets the band for the whole face. It is doubled because the sag was measured
    // at midpoints only, and the added term keeps it above zero where straight edges have no sag.
    f.band = 2 * worst + 1e-9 * std::max(size, 1.0);
}

// In, out, or too near the boundary to tell from the polylines (ON).
TopAbs_State classify_uv(const FaceGeom &f, double u, double v) {
    const Eigen::Vector2d q(u, v);
    for (const UvEdge &e : f.uv_edges) {
        if (e.box.exteriorDistance(q) > f.band) continue;
        for (std::size_t k = 0; k + 1 < e.pts.size(); ++k) {
            const Eigen::Vector2d d = e.pts[k + 1] - e.pts[k];
            const double l = d.squaredNorm();
            // A segment of zero length, as between two equal samples, is treated as its start
            // point instead of dividing by zero.
            const double t = l > 0 ? std::clamp((q - e.pts[k]).dot(d) / l, 0.0, 1.0) : 0.0;
            if ((e.pts[k] + t * d - q).norm() <= f.band) return TopAbs_ON;
        }
    }
    // Crossings of the ray towards +u.
    int crossings = 0;
    // Reached only by points farther than the band from every polyline, so that counting against
    // the polylines stands in for counting against the curves. An edge wholly above, below or to
    // the left of the point cannot be crossed.
    for (const UvEdge &e : f.uv_edges) {
        if (v < e.box.min().y() || v > e.box.max().y() || e.box.max().x() < u) continue;
        for (std::size_t k = 0; k + 1 < e.pts.size(); ++k) {
            const Eigen::Vector2d &a = e.pts[k], &b = e.pts[k + 1];
            // Comparing both ends with the same strict `>` counts a shared vertex once. For v = 1
            // and segments from y 0 to 1 and from 1 to 2, only the second counts. Level segments
            // never pass the first test, so the division has no zero below it.
            if ((a.y() > v) != (b.y() > v) && a.x() + (v - a.y()) * (b.x() - a.x()) / (b.y() - a.y()) > u) ++crossings;
        }
    }
    return crossings % 2 ? TopAbs_IN : TopAbs_OUT;
}

FaceType type_of(GeomAbs_SurfaceType t) {
    switch (t) {
    case GeomAbs_Plane: return FaceType::Plane;
    case GeomAbs_Cylinder: return FaceType::Cylinder;
    case GeomAbs_Cone: return FaceType::Cone;
    case GeomAbs_Sphere: return FaceType::Sphere;
    case GeomAbs_Torus: return FaceType::Torus;
    default: return FaceType::FreeForm;
    }
}

// `mm` is the length of one unit in millimetres, and `canonical` the one spelling shown for its
// several names.
struct UnitName {
    const char *name;
    double mm;
    const char *canonical;
};
// Names as STEP's and IGES's readers give them.
constexpr UnitName kUnits[] = {
    {"mm", 1, "mm"},          {"millimetre", 1, "mm"},     {"millimeter", 1, "mm"},  {"inch", 25.4, "inch"},
    {"in", 25.4, "inch"},     {"m", 1000, "m"},            {"metre", 1000, "m"},     {"meter", 1000, "m"},
    {"cm", 10, "cm"},         {"centimetre", 10, "cm"},    {"centimeter", 10, "cm"}, {"ft", 304.8, "ft"},
    {"foot", 304.8, "ft"},    {"feet", 304.8, "ft"},       {"um", 0.001, "um"},      {"micrometre", 0.001, "um"},
    {"micrometer", 0.001, "um"}, {"mil", 0.0254, "mil"},   {"km", 1e6, "km"},        {"kilometre", 1e6, "km"},
    {"mi", 1609344, "mile"},  {"mile", 1609344, "mile"},   {"uin", 2.54e-5, "uin"}};

// Case is ignored: "INCH" finds 25.4 and "inch". The result points into the static table, so
// nobody frees it; null means the name is not listed.
const UnitName *unit_named(std::string name) {
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const UnitName &u : kUnits)
        if (name == u.name) return &u;
    return nullptr;
}

// One lock for the whole process, since the reader's unit setting is global to Open CASCADE and
// not held by a reader object.
std::mutex &occt_mutex() {
    static std::mutex m;
    return m;
}

// Open CASCADE reports on standard output by default, which would mix
// with a program's own output (JSON among it).
void quiet() {
    static std::once_flag once;
    std::call_once(once, [] {
        const Handle(Message_Messenger) &m = Message::DefaultMessenger();
        // A copy of the list: removing printers while walking the messenger's own sequence would
        // change it under the iterator.
        Message_SequenceOfPrinters printers = m->Printers();
        for (auto it = printers.cbegin(); it != printers.cend(); ++it) m->RemovePrinter(*it);
    });
}

// Whitespace before the header is let through. Empty or all-blank input leaves i at the size,
// where compare finds nothing to match and the answer is false.
bool step_framed(const std::string &bytes) {
    std::size_t i = 0;
    while (i < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[i]))) ++i;
    if (bytes.compare(i, 13, "ISO-10303-21;") != 0) return false;
    return true;
}

// Only the last 4096 bytes are searched, so a large file costs no full scan and trailing blank
// lines do no harm. A file of 5000 bytes is searched from 904 on.
bool step_complete(const std::string &bytes) {
    const std::size_t tail = bytes.size() > 4096 ? bytes.size() - 4096 : 0;
    return bytes.find("END-ISO-10303-21;", tail) != std::string::npos;
}

} // namespace

struct ExactGeometry {
    std::vector<FaceGeom> faces;
    std::uint64_t serial = 0; // tells one model's faces from the next at the same address
};

namespace {

// Counting starts at 1 because a thread's own serial in classifier starts at 0, which must match
// no loaded model.
std::atomic<std::uint64_t> next_serial{1};

// Open CASCADE's face classifier keeps a cursor into its sequences while
// it reads them: one classifier per face and thread, kept for the model
// the thread worked on last.
const BRepTopAdaptor_FClass2d &classifier(const ExactGeometry &g, std::size_t face) {
    thread_local std::uint64_t serial = 0;
    thread_local std::vector<std::unique_ptr<BRepTopAdaptor_FClass2d>> mine;
    // A change of model drops this thread's classifiers, and each is built again on its face's
    // first use. A reference returned earlier therefore holds only until the same thread asks
    // about another model.
    if (serial != g.serial) {
        mine.clear();
        mine.resize(g.faces.size());
        serial = g.serial;
    }
    if (!mine[face]) mine[face] = std::make_unique<BRepTopAdaptor_FClass2d>(g.faces[face].face, 1e-9);
    return *mine[face];
}

} // namespace

// An empty string means no error; any other is the message for the user. A cancelled load also
// returns the empty string, so the return value alone does not tell that the model was filled.
std::string read_step_or_iges(const std::string &name, const std::string &bytes, Format format, const LoadOptions &opt,
                              Model::Impl &out, const std::string *path) {
    out.format = format;
    TopoDS_Shape shape;
    std::string unit;
    {
        // Held for the reading and transfer only. Meshing and the walk over the faces work on this
        // call's own shape and run outside it.
        std::lock_guard<std::mutex> lock(occt_mutex());
        quiet();
        try {
            if (format == Format::Step) {
                if (!step_framed(bytes)) return name + ": not a STEP file (no ISO-10303-21 header)";
                if (!step_complete(bytes)) return name + ": damaged or truncated STEP file (no END-ISO-10303-21 at its end)";
                // Lengths in mm, whatever the file's unit.
                Interface_Static::SetCVal("xstep.cascade.unit", "MM");
                STEPControl_Reader reader;
                std::istringstream in(bytes);
                if (reader.ReadStream(name.c_str(), in) != IFSelect_RetDone)
                    return name + ": damaged STEP file (Open CASCADE cannot read its entities)";
                TColStd_SequenceOfAsciiString lengths, angles, solids;
                reader.FileUnits(lengths, angles, solids);
                // The first length unit named stands for the file. It is for display: the shape
                // itself comes out in mm.
                if (!lengths.IsEmpty()) unit = lengths.First().ToCString();
                opt.progress(0.3);
                if (opt.progress.cancelled()) return {};
                if (reader.NbRootsForTransfer() == 0 || reader.TransferRoots() == 0)
                    return name + ": the STEP file holds no shape (damaged, or a file without geometry)";
                shape = reader.OneShape();
            } else {
                Interface_Static::SetCVal("xstep.cascade.unit", "MM");
                // Open CASCADE reads IGES from a path only: the one the
                // file module has just checked.
                if (!path) return name + ": IGES is read from a file only";
                IGESControl_Reader reader;
                if (reader.ReadFile(path->c_str()) != IFSelect_RetDone)
                    return name + ": damaged IGES file (Open CASCADE cannot read it)";
                const IGESData_GlobalSection &g = reader.IGESModel()->GlobalSection();
                if (!g.UnitName().IsNull()) unit = g.UnitName()->ToCString();
                static const char *const kFlags[] = {"", "inch", "mm", "", "ft", "mi", "m", "km", "mil", "um", "cm", "uin"};
                // The unit's name wins, and the flag serves only where no name was given: flag 1
                // gives "inch", which unit_named turns into 25.4 mm. The range test keeps the
                // index within the table.
                if (unit.empty() && g.UnitFlag() >= 1 && g.UnitFlag() <= 11) unit = kFlags[g.UnitFlag()];
                opt.progress(0.3);
                if (opt.progress.cancelled()) return {};
                if (reader.NbRootsForTransfer() == 0 || reader.TransferRoots() == 0)
                    return name + ": the IGES file holds no shape (damaged, or a file without geometry)";
                shape = reader.OneShape();
            }
        } catch (const Standard_Failure &e) {
            return name + ": damaged " + format_name(format) + " file (" + e.GetMessageString() + ")";
        }
    }
    if (shape.IsNull()) return name + ": the file holds no shape";
    const UnitName *known = unit_named(unit);
    if (unit.empty()) {
        out.unit = "mm";
        out.unit_mm = 1;
        out.unit_assumed = true;
        out.notes.push_back("the file names no length unit; taken as mm");
    } else {
        // Open CASCADE has converted what it knows; a name it gives that this
        // table lacks is shown as the file spells it.
        out.unit = known ? known->canonical : unit;
        // 0 marks a unit without a known factor; code that divides or multiplies by it has to test
        // for that.
        out.unit_mm = known ? known->mm : 0;
        out.unit_assumed = false;
        if (!known) out.notes.push_back("the file's length unit '" + unit + "' is converted by Open CASCADE");
    }

    // The map holds a face shared by two solids once, while the same part placed twice gives
    // separate faces. Its indices start at 1.
    TopTools_IndexedMapOfShape faces;
    TopExp::MapShapes(shape, TopAbs_FACE, faces);
    if (faces.Extent() == 0) return name + ": the file holds no surfaces (points, curves or an empty assembly only)";

    Bnd_Box box;
    BRepBndLib::Add(shape, box);
    if (box.IsVoid()) return name + ": the shape has no extent";
    double x0, y0, z0, x1, y1, z1;
    box.Get(x0, y0, z0, x1, y1, z1);
    const double diag = Vec3(x1 - x0, y1 - y0, z1 - z0).norm();
    // Without a given deflection the mesh follows the part's size: a diagonal of 200 mm gives 0.1,
    // one of 5 mm is raised from 0.0025 to 0.005, and one of 2000 mm is lowered from 1 to 0.5.
    double defl = opt.deflection > 0 ? opt.deflection : std::clamp(diag * 5e-4, 0.005, 0.5);
    out.deflection = defl;
    if (opt.progress.cancelled()) return {};
    try {
        // The constructor does the meshing and leaves the triangles in the shape's own faces,
        // where BRep_Tool::Triangulation finds them below. The deflection is absolute, and 0.5 is
        // the angular limit in radians.
        BRepMesh_IncrementalMesh mesher(shape, defl, false, 0.5, true);
    } catch (const Standard_Failure &e) {
        return name + ": the shape cannot be triangulated (" + e.GetMessageString() + ")";
    }
    opt.progress(0.7);

    auto geom = std::make_shared<ExactGeometry>();
    geom->serial = next_serial++;
    std::size_t untriangulated = 0;
    for (int i = 1; i <= faces.Extent(); ++i) {
        const TopoDS_Face face = TopoDS::Face(faces(i));
        FaceGeom f;
        f.face = face;
        f.reversed = face.Orientation() == TopAbs_REVERSED;
        try {
            f.surface = BRep_Tool::Surface(face);
            if (f.surface.IsNull()) continue;
            BRepAdaptor_Surface a(face, false);
            f.kind = a.GetType();
            switch (f.kind) {
            case GeomAbs_Plane: f.plane = a.Plane(); break;
            case GeomAbs_Cylinder: f.cylinder = a.Cylinder(); break;
            case GeomAbs_Cone: f.cone = a.Cone(); break;
            case GeomAbs_Sphere: f.sphere = a.Sphere(); break;
            case GeomAbs_Torus: f.torus = a.Torus(); break;
            default: break;
            }
            BRepTools::UVBounds(face, f.u0, f.u1, f.v0, f.v1);
            f.surface->Bounds(f.su0, f.su1, f.sv0, f.sv1);
            f.uperiodic = f.surface->IsUPeriodic();
            f.vperiodic = f.surface->IsVPeriodic();
            if (f.uperiodic) f.uperiod = f.surface->UPeriod();
            if (f.vperiodic) f.vperiod = f.surface->VPeriod();
            for (TopExp_Explorer ex(face, TopAbs_EDGE); ex.More(); ex.Next()) {
                const TopoDS_Edge edge = TopoDS::Edge(ex.Current());
                // A degenerate edge has no curve in space to project on. make_uv_boundary still
                // takes it, since without it the outline in the parameters would stay open.
                if (BRep_Tool::Degenerated(edge)) continue;
                FaceEdge e;
                e.curve = BRep_Tool::Curve(edge, e.first, e.last);
                if (e.curve.IsNull()) continue;
                double pf, pl;
                e.pcurve = BRep_Tool::CurveOnSurface(edge, face, pf, pl);
                constexpr int kSamples = 24;
                for (int k = 0; k <= kSamples; ++k) {
                    const double t = e.first + (e.last - e.first) * k / kSamples;
                    e.t.push_back(t);
                    e.at.push_back(v3(e.curve->Value(t)));
                }
                f.edges.push_back(std::move(e));
            }
            // Needs the parameter range set by UVBounds above, from which it takes its target and
            // band.
            make_uv_boundary(f);
        } catch (const Standard_Failure &) {
            ++untriangulated;
            continue;
        }
        TopLoc_Location loc;
        const Handle(Poly_Triangulation) &t = BRep_Tool::Triangulation(face, loc);
        // Taken before both lists grow, so fi is this face's index in each. A face that failed
        // above is in neither.
        const std::size_t fi = geom->faces.size();
        Face info;
        // The id keeps the map's numbering and may run ahead of the index: if face 2 of 3 throws,
        // the third has id 3 and index 1.
        info.id = i;
        info.type = type_of(f.kind);
        out.faces.push_back(info);
        geom->faces.push_back(std::move(f));
        if (t.IsNull() || t->NbTriangles() == 0) {
            ++untriangulated;
            continue;
        }
        // Each face brings its own nodes, so a vertex on a shared edge appears once per face. That
        // lets `uv` hold one pair per vertex, on that vertex's face.
        const auto base = static_cast<std::uint32_t>(out.tri.vertices.size());
        // Nodes are stored in the face's local frame; the location moves them to where the exact
        // surface lies.
        const gp_Trsf tr = loc.Transformation();
        for (int n = 1; n <= t->NbNodes(); ++n) {
            out.tri.vertices.push_back(v3(t->Node(n).Transformed(tr)));
            const gp_Pnt2d uv = t->HasUVNodes() ? t->UVNode(n) : gp_Pnt2d(0, 0);
            out.uv.emplace_back(uv.X(), uv.Y());
        }
        for (int n = 1; n <= t->NbTriangles(); ++n) {
            int a, b, c;
            t->Triangle(n).Get(a, b, c);
            // Triangles follow the surface's sense, like the normal in outward; swapping two
            // corners turns those of a reversed face outward as well.
            if (geom->faces[fi].reversed) std::swap(b, c);
            // Node numbers start at 1: with base 100, nodes 1, 2 and 3 become 100, 101 and 102.
            out.tri.triangles.push_back({base + a - 1, base + b - 1, base + c - 1});
            out.tri.face.push_back(static_cast<std::uint32_t>(fi));
        }
    }
    if (untriangulated > 0)
        out.notes.push_back(std::to_string(untriangulated) + " face(s) could not be triangulated; points near them may find another face");
    out.exact = geom;
    return {};
}

// The axis is the surface's own and does not turn with the face's orientation, so for a plane it
// may point into the material. A torus has no case here and gives none.
std::optional<AnalyticSurface> analytic_surface(const ExactGeometry &g, std::size_t face) {
    if (face >= g.faces.size()) return std::nullopt;
    AnalyticSurface s;
    try {
        // The adaptor places the surface where the face lies (an assembly's
        // parts are moved by their locations).
        const BRepAdaptor_Surface a(g.faces[face].face, false);
        switch (a.GetType()) {
        case GeomAbs_Plane: {
            const gp_Pln p = a.Plane();
            s.type = FaceType::Plane;
            s.origin = v3(p.Location());
            s.axis = v3(gp_Vec(p.Axis().Direction()));
            break;
        }
        case GeomAbs_Cylinder: {
            const gp_Cylinder c = a.Cylinder();
            s.type = FaceType::Cylinder;
            s.origin = v3(c.Location());
            s.axis = v3(gp_Vec(c.Axis().Direction()));
            s.radius = c.Radius();
            break;
        }
        case GeomAbs_Cone: {
            // Open CASCADE's angle is signed: the radius grows along its axis
            // when positive.
            const gp_Cone c = a.Cone();
            s.type = FaceType::Cone;
            s.origin = v3(c.Apex());
            // The axis is made to point from the apex to the wide end: a semi-angle of -0.5 about
            // +z becomes 0.5 about -z.
            s.axis = (c.SemiAngle() < 0 ? -1.0 : 1.0) * v3(gp_Vec(c.Axis().Direction()));
            s.half_angle = std::fabs(c.SemiAngle());
            break;
        }
        case GeomAbs_Sphere: {
            const gp_Sphere c = a.Sphere();
            s.type = FaceType::Sphere;
            s.origin = v3(c.Location());
            s.radius = c.Radius();
            break;
        }
        default: return std::nullopt;
        }
    } catch (const Standard_Failure &) {
        return std::nullopt;
    }
    return s;
}

FaceFoot exact_foot(const ExactGeometry &g, std::size_t face, const Vec3 &p, const Eigen::Vector2d &uv_start,
                    bool near_boundary) {
    const FaceGeom &f = g.faces[face];
    FaceFoot out;
    double u = uv_start.x(), v = uv_start.y();
    const gp_Pnt gp(p.x(), p.y(), p.z());
    // The elementary surfaces' own projection is global and exact; Newton
    // then only polishes, and finds the foot on free-form surfaces.
    switch (f.kind) {
    case GeomAbs_Plane: ElSLib::Parameters(f.plane, gp, u, v); break;
    case GeomAbs_Cylinder: ElSLib::Parameters(f.cylinder, gp, u, v); break;
    case GeomAbs_Cone: ElSLib::Parameters(f.cone, gp, u, v); break;
    case GeomAbs_Sphere: ElSLib::Parameters(f.sphere, gp, u, v); break;
    case GeomAbs_Torus: ElSLib::Parameters(f.torus, gp, u, v); break;
    default: break;
    }
    project_on_surface(f, p, u, v);
    // The lower bound sits a hair under the face's range, so that a foot on the seam that rounding
    // puts at u0 - 1e-12 stays there and is not sent a whole period away.
    if (f.uperiodic) u = wrap(u, f.u0 - 1e-9, f.uperiod);
    if (f.vperiodic) v = wrap(v, f.v0 - 1e-9, f.vperiod);
    TopAbs_State st = TopAbs_IN;
    if (near_boundary) {
        st = classify_uv(f, u, v);
        // The polylines cannot decide within their band, so the exact classifier does. It need not
        // shift periodic parameters, as wrap has just done so.
        if (st == TopAbs_ON) st = classifier(g, face).Perform(gp_Pnt2d(u, v), Standard_False);
    }
    if (st == TopAbs_IN || st == TopAbs_ON) {
        out.point = v3(f.surface->Value(u, v));
        out.normal = outward(f, u, v);
    } else {
        // The foot lies outside the trimmed face: the face's nearest point
        // is on its boundary.
        double best = std::numeric_limits<double>::infinity();
        for (const FaceEdge &e : f.edges) {
            Vec3 foot;
            double t;
            const double d = project_on_edge(e, p, foot, t);
            if (d < best) {
                best = d;
                out.point = foot;
                if (!e.pcurve.IsNull()) {
                    // The curve and the pcurve share their parameter, so t from the projection in
                    // space also gives the place on the surface for the normal.
                    const gp_Pnt2d uv = e.pcurve->Value(t);
                    out.normal = outward(f, uv.X(), uv.Y());
                } else {
                    out.normal = outward(f, u, v);
                }
            }
        }
        // No edge with a curve in space: there is no foot to offer, and `ok` stays false.
        if (!std::isfinite(best)) return out;
    }
    if (out.normal.isZero()) return out;
    const Vec3 d = p - out.point;
    // The normal gives only the sign; the size is the full distance, also for a foot on the
    // boundary. With d = (3, 0, 4) and normal (0, 0, 1) the result is +5, not 4.
    out.distance = d.dot(out.normal) >= 0 ? d.norm() : -d.norm();
    out.ok = true;
    return out;
}

} // namespace kdx::inspect::detail
