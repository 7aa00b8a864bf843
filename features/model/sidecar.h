// What a user defined on a measurement file (features by point numbers,
// names, nominals, tolerances, the part frame), kept beside it as
// FILE.kdxf.json: a JSON codec over the feature model itself, Qt-free, so
// that the fuzzer links it alone.
//
// A file that cannot be read whole, or one a later version wrote, is
// refused and left as it is: the caller must not write over it unless the
// user says so.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "featureset.h"

namespace kdx::features::sidecar {

// The format written; files with a higher one are refused.
constexpr int kVersion = 1;
constexpr const char *kFormat = "kordavex-view features";
constexpr const char *kSuffix = ".kdxf.json";
// Larger files are refused unread.
constexpr std::size_t kMaxBytes = 16u << 20;

// The part's model the points were inspected against: where it was, what
// it held (SHA-256 of the file), the pose found (a measured point x lies at
// rotation * x + translation in the model's frame), the tolerance and the
// probe tip's radius.  A model whose checksum differs is another model.
struct ModelRef {
    std::string path;
    std::string sha256; // hex
    std::string method; // how the pose was found: "none", "best-fit", "auto", ...
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1}; // rows
    std::array<double, 3> translation{};
    double tolerance = 0; // mm, +-
    double tip_radius = 0;
    bool operator==(const ModelRef &) const = default;
};

struct Data {
    std::vector<FeatureDef> features;
    AlignmentDef alignment;
    bool part_frame = false; // shown in the part frame
    std::optional<ModelRef> model;
    bool operator==(const Data &) const = default;
};

std::string encode(const Data &d);
// False, with why in plain words, for anything but a whole sidecar of
// version kVersion or older whose definitions the model takes.
bool decode(std::string_view bytes, Data &out, std::string &why);

// FILE.kdxf.json beside the measurement file.
std::string path_for(const std::string &measurement_file);

enum class Load { Absent, Read, Refused };
// Absent: there is none; Refused: why says why, the file stays untouched.
Load load(const std::string &path, Data &out, std::string &why);
// Replaces the sidecar whole (a failed write leaves the old one); with
// keep_backup the old bytes stay as PATH.bak.  Without a model in `d`, the
// one the file names stays: the features and the model are kept by
// different parts of the program.
bool save(const std::string &path, const Data &d, bool keep_backup, std::string &why);
// Sets (or, with none, removes) the model in the sidecar, keeping the
// rest; refuses, as load does, a file it cannot read whole.
bool save_model(const std::string &path, const std::optional<ModelRef> &m, std::string &why);

} // namespace kdx::features::sidecar
