#include "verify.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace kdx::cal {

std::vector<PlannedPose> verify_plan(const Params &p, double bar) {
    std::vector<PlannedPose> out;
    const Volume v = working_volume(p);
    if (!(bar > 0) || !(v.x1 > v.x0)) return out;
    const Eigen::Vector3d lo{v.x0, v.y0, v.z0}, hi{v.x1, v.y1, v.z1}, mid = (lo + hi) / 2.0;
    struct Line {
        Eigen::Vector3d from, to;
    };
    const Line lines[7] = {
        {{v.x0, v.y0, v.z0}, {v.x1, v.y1, v.z1}}, {{v.x1, v.y0, v.z0}, {v.x0, v.y1, v.z1}},
        {{v.x0, v.y1, v.z0}, {v.x1, v.y0, v.z1}}, {{v.x1, v.y1, v.z0}, {v.x0, v.y0, v.z1}},
        {{v.x0, mid.y(), mid.z()}, {v.x1, mid.y(), mid.z()}}, {{mid.x(), v.y0, mid.z()}, {mid.x(), v.y1, mid.z()}},
        {{mid.x(), mid.y(), v.z0}, {mid.x(), mid.y(), v.z1}},
    };
    for (const Line &l : lines) {
        const double span = (l.to - l.from).norm();
        if (span < bar) continue;
        const Eigen::Vector3d d = (l.to - l.from) / span;
        for (int k = 0; k < kVerifyPositions; ++k) {
            const double s = (span - bar) * k / (kVerifyPositions - 1);
            // Whole tenths of a millimetre, as an operator sets them out.
            Eigen::Vector3d a = l.from + d * s;
            for (int c = 0; c < 3; ++c) a[c] = std::round(a[c] * 10.0) / 10.0;
            out.push_back({a, a + d * bar});
        }
    }
    return out;
}

namespace {

bool number(std::string_view t, double &v) {
    const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
    return !t.empty() && r.ec == std::errc() && r.ptr == t.data() + t.size() && std::isfinite(v);
}

} // namespace

bool parse_length(std::string_view text, double &out) {
    double v = 0;
    if (!number(text, v) || !(v > 0)) return false;
    out = v;
    return true;
}

bool parse_mpe(std::string_view text, Mpe &out, std::string &why) {
    Mpe m;
    m.text = std::string(text);
    const std::size_t plus = text.find('+');
    bool ok = false;
    if (plus == std::string_view::npos) {
        ok = number(text, m.a) && m.a >= 0;
    } else {
        const std::string_view rest = text.substr(plus + 1);
        ok = number(text.substr(0, plus), m.a) && m.a >= 0 && rest.substr(0, 2) == "L/" &&
             number(rest.substr(2), m.k) && m.k > 0;
    }
    if (!ok || !(m.at(1000.0) > 0)) {
        why = "the maximum permissible error must read \"A+L/K\" or \"A\" (A in mm, L the length in mm, K a number "
              "above 0), got '" + m.text + "'";
        return false;
    }
    out = m;
    return true;
}

LengthTest length_test(const Measurements &m, const ParameterRecord &r, const Matrix9 &cov, double bar,
                       double bar_u95, const Mpe *mpe) {
    LengthTest t;
    const PoseSet ps = make_poses(m, r);
    if (!ps.error.empty()) {
        t.error = ps.error;
        return t;
    }
    t.dropped = ps.dropped;
    t.have_mpe = mpe != nullptr;
    if (mpe) t.mpe = *mpe;
    const Params p = params_of(r);
    const double u_bar = bar_u95 / 2.0;
    bool any_fail = false, all_pass = true;
    for (const Pose &pose : ps.poses) {
        Vector3 a{}, b{};
        LengthResult l;
        l.pose = (pose.first_line + 1) / 2;
        l.nominal = bar;
        Row9 j;
        double var = 0;
        if (!point_from_record(r, pose.a, a) || !point_from_record(r, pose.b, b)) continue;
        const Eigen::Vector3d ea{a.v[0], a.v[1], a.v[2]}, eb{b.v[0], b.v[1], b.v[2]};
        l.measured = (ea - eb).norm();
        l.error = l.measured - bar;
        if (bar_row(p, ea, eb, j, var)) {
            l.u95 = 2.0 * std::sqrt(var + (j * cov * j.transpose())(0, 0) + u_bar * u_bar);
            l.u95_rounding = 2.0 * std::sqrt(var);
        } else {
            l.u95 = NAN; // the model cannot state it: no verdict
            l.u95_rounding = NAN;
        }
        if (mpe) {
            l.mpe = mpe->at(bar);
            l.verdict = features::judge(features::Tolerance::limits(bar, l.mpe, l.mpe), l.measured, l.u95).verdict;
            any_fail = any_fail || l.verdict == features::Verdict::Fail;
            all_pass = all_pass && l.verdict == features::Verdict::Pass;
        }
        t.max_abs_error = std::max(t.max_abs_error, std::fabs(l.error));
        t.lengths.push_back(l);
    }
    if (t.lengths.empty()) {
        t.error = "no pose with two points to measure a length";
        return t;
    }
    t.verdict = any_fail ? features::Verdict::Fail
                         : (all_pass && mpe ? features::Verdict::Pass : features::Verdict::CannotDecide);
    return t;
}

std::string length_test_text(const LengthTest &t) {
    std::string o;
    char buf[300];
    for (const std::string &d : t.dropped) o += "Dropped " + d + ".\n";
    o += "Length test: error E of each length (measured minus nominal) with its 95 % uncertainty U95, mm:\n";
    std::snprintf(buf, sizeof buf, "  %4s  %11s  %11s  %9s  %7s%s\n", "pose", "nominal", "measured", "E", "U95",
                  t.have_mpe ? "      MPE  verdict" : "");
    o += buf;
    for (const LengthResult &l : t.lengths) {
        std::snprintf(buf, sizeof buf, "  %4d  %11.4f  %11.4f  %+9.4f  %7.4f", l.pose, l.nominal, l.measured, l.error,
                      l.u95);
        o += buf;
        if (t.have_mpe) {
            std::snprintf(buf, sizeof buf, "  %7.4f  %s", l.mpe, features::verdict_name(l.verdict));
            o += buf;
        }
        o += "\n";
    }
    std::snprintf(buf, sizeof buf, "Largest |E|: %.4f mm over %zu lengths.\n", t.max_abs_error, t.lengths.size());
    o += buf;
    if (t.have_mpe) {
        std::snprintf(buf, sizeof buf,
                      "Against MPE %s mm: %s (pass only when |E| + U95 <= MPE for every length, fail when "
                      "|E| - U95 > MPE for any).\n",
                      t.mpe.text.c_str(), features::verdict_name(t.verdict));
        o += buf;
    } else {
        o += "No maximum permissible error given (--mpe \"A+L/K\"): no verdict.\n";
    }
    return o;
}

std::string length_test_json(const LengthTest &t) {
    nlohmann::json lengths = nlohmann::json::array();
    for (const LengthResult &l : t.lengths) {
        nlohmann::json j = {{"pose", l.pose},       {"nominal", l.nominal}, {"measured", l.measured},
                            {"error", l.error},     {"u95", std::isfinite(l.u95) ? nlohmann::json(l.u95) : nlohmann::json()},
                            {"verdict", t.have_mpe ? nlohmann::json(features::verdict_name(l.verdict)) : nlohmann::json()}};
        lengths.push_back(j);
    }
    nlohmann::json out = {{"lengths", lengths},
                          {"max_abs_error", t.max_abs_error},
                          {"mpe", t.have_mpe ? nlohmann::json(t.mpe.text) : nlohmann::json()},
                          {"verdict", t.have_mpe ? nlohmann::json(features::verdict_name(t.verdict)) : nlohmann::json()}};
    return out.dump(2) + "\n";
}

} // namespace kdx::cal
