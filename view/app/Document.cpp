#include "Document.h"

#include <algorithm>
#include <cmath>

namespace kdx::view {

QString formatMm(double v, int decimals) {
    if (std::isinf(v)) return QStringLiteral("∞");
    if (std::isnan(v)) return QStringLiteral("—");
    // 'f' formatting of QString::number is locale-independent.
    return QString::number(v, 'f', decimals);
}

bool Document::isSelected(int entry) const {
    return entry >= 0 && static_cast<std::size_t>(entry) < selected_.size() && selected_[entry];
}

void Document::setSelection(std::vector<int> entries) {
    std::vector<int> clean;
    std::vector<char> mark(set.entries().size(), 0);
    for (const int e : entries)
        if (e >= 0 && static_cast<std::size_t>(e) < mark.size() && !mark[e]) {
            mark[e] = 1;
            clean.push_back(e);
        }
    if (clean == selection_) return;
    selection_ = std::move(clean);
    selected_ = std::move(mark);
    emit selectionChanged();
}

void Document::toggle(int entry) {
    std::vector<int> s = selection_;
    const auto it = std::find(s.begin(), s.end(), entry);
    if (it != s.end()) s.erase(it);
    else s.push_back(entry);
    setSelection(std::move(s));
}

void Document::setThresholds(const Thresholds &t) {
    thresholds = t;
    emit gradesChanged();
}

void Document::notifyAppended(int first) {
    selected_.resize(set.entries().size(), 0);
    const int end = static_cast<int>(set.entries().size());
    if (end > first) emit appended(first, end);
}

void Document::notifyReset() {
    selection_.clear();
    selected_.assign(set.entries().size(), 0);
    emit reset();
    emit selectionChanged();
}

QString Document::selectionSummary() const {
    std::vector<const Entry *> pts;
    for (const int i : selection_)
        if (!set.entries()[i].illegal) pts.push_back(&set.entries()[i]);
    auto u = [](const Entry &e) {
        return e.q.known ? tr("±%1 mm (95%)").arg(formatMm(e.q.radius95, 4)) : QString();
    };
    if (selection_.empty()) return tr("Click a point or a row; Ctrl+click a second for a distance, a third for an angle.");
    if (pts.size() != selection_.size()) return tr("A gap (\"illegal\" line) has no position.");
    if (pts.size() == 1) {
        const Entry &e = *pts[0];
        QString t = tr("Point %1: x %2, y %3, z %4 mm %5")
                        .arg(e.number)
                        .arg(formatMm(e.p.x()), formatMm(e.p.y()), formatMm(e.p.z()), u(e));
        const std::string why = explain(e.q);
        if (!why.empty()) t += "\n" + QString::fromStdString(why);
        if (e.q.with_setup) t += "\n" + QString::fromStdString(set.setup().term.statement());
        return t;
    }
    if (pts.size() == 2) {
        const double d = distance(pts[0]->p, pts[1]->p);
        // The setup's share is common to both ends: one correlated term.
        const double ud = distance_u95(set.setup(), pts[0]->p, pts[1]->p);
        QString t = tr("Distance %1 – %2: %3 mm").arg(pts[0]->number).arg(pts[1]->number).arg(formatMm(d, 4));
        if (!std::isnan(ud)) t += tr(" ±%1 mm (95%)").arg(formatMm(ud, 4));
        if (!std::isnan(ud) && set.setup().term.known()) t += "\n" + QString::fromStdString(set.setup().term.statement());
        return t;
    }
    if (pts.size() == 3) {
        const double a = angle_deg(pts[0]->p, pts[1]->p, pts[2]->p);
        return tr("Angle at %2 (%1 – %2 – %3): %4°")
            .arg(pts[0]->number)
            .arg(pts[1]->number)
            .arg(pts[2]->number)
            .arg(std::isnan(a) ? tr("undefined (two points coincide)") : formatMm(a, 3));
    }
    return tr("%1 points selected").arg(pts.size());
}

} // namespace kdx::view
