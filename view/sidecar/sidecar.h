// What a user defined on a measurement file (features by point numbers,
// names, nominals, tolerances, the part frame), kept beside it as
// FILE.kdxf.json.  QtCore only, so that the fuzzer links the codec alone.
//
// A file that cannot be read whole, or one a later version wrote, is
// refused and left as it is: the caller must not write over it unless the
// user says so.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace kdx::view::sidecar {

// The format written; files with a higher one are refused.
constexpr int kVersion = 1;
constexpr const char *kFormat = "kordavex-view features";
constexpr const char *kSuffix = ".kdxf.json";
// Larger files are refused unread.
constexpr std::size_t kMaxBytes = 16u << 20;

struct Feature {
    std::string name;
    std::string kind;   // "line", "plane", "circle", "sphere", "cylinder", "cone", "point"
    std::string points; // fitted: point numbers, "20-35,40"
    std::string construct; // constructed: "line-plane", "plane-plane", "midpoint"
    std::string from_a, from_b;
    std::optional<double> nominal;
    std::optional<double> minus, plus; // both or neither
    bool operator==(const Feature &) const = default;
};

struct Nominal {
    std::string name;
    double x = 0, y = 0, z = 0;
    bool operator==(const Nominal &) const = default;
};

struct Alignment {
    std::string method = "none"; // "none", "3-2-1", "best-fit"
    std::string primary, secondary, secondary_to, origin;
    bool flip_z = false, flip_x = false;
    std::string nominals_file;
    std::vector<Nominal> nominals;
    bool operator==(const Alignment &) const = default;
};

struct Data {
    std::vector<Feature> features;
    Alignment alignment;
    bool part_frame = false; // shown in the part frame
    bool operator==(const Data &) const = default;
};

QByteArray encode(const Data &d);
// False, with why in plain words, for anything but a whole sidecar of
// version kVersion or older.
bool decode(const QByteArray &bytes, Data &out, QString &why);

// FILE.kdxf.json beside the measurement file.
QString path_for(const QString &measurement_file);

enum class Load { Absent, Read, Refused };
// Absent: there is none; Refused: why says why, the file stays untouched.
Load load(const QString &path, Data &out, QString &why);
// Replaces the sidecar whole (a failed write leaves the old one); with
// keep_backup the old bytes stay as PATH.bak.
bool save(const QString &path, const Data &d, bool keep_backup, QString &why);

} // namespace kdx::view::sidecar
