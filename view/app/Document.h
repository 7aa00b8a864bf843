// What every part of the window shows: the points, the selection (in the
// order it was made) and the uncertainty thresholds.
#pragma once

#include <QObject>
#include <vector>

#include "pointset.h"
#include "procfd.h"

namespace kdx::view {

// The point model's vocabulary, as the window speaks it.
using kdx::points::BadLine;
using kdx::points::Entry;
using kdx::points::Feed;
using kdx::points::FileFollower;
using kdx::points::FollowUpdate;
using kdx::points::Grade;
using kdx::points::PointSet;
using kdx::points::Quality;
using kdx::points::Setup;
using kdx::points::Thresholds;
using kdx::points::Vec3;
using kdx::points::Verdict;
using kdx::points::WrittenFile;
using kdx::points::angle_deg;
using kdx::points::assess;
using kdx::points::distance;
using kdx::points::distance_u95;
using kdx::points::explain;
using kdx::points::feed;
using kdx::points::find_setup;
using kdx::points::find_written_file;
using kdx::points::grade;
using kdx::points::load_setup;

class Document : public QObject {
    Q_OBJECT
public:
    PointSet set;
    Thresholds thresholds;

    const std::vector<int> &selection() const { return selection_; }
    bool isSelected(int entry) const;
    void setSelection(std::vector<int> entries);
    void toggle(int entry);
    void clearSelection() { setSelection({}); }

    void setThresholds(const Thresholds &t);
    // After set.add: rows [first, end) are new.
    void notifyAppended(int first);
    // After set.clear or a new setup.
    void notifyReset();

    // Text for the selection: a point, a distance or an angle.
    QString selectionSummary() const;

signals:
    void appended(int first, int end);
    void reset();
    void selectionChanged();
    void gradesChanged();

private:
    std::vector<int> selection_;
    std::vector<char> selected_; // per entry, for painting
};

QString formatMm(double v, int decimals = 3);

} // namespace kdx::view
