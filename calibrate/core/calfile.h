// The calibration file kept beside the record (kordavex.cfg.cal.json), its
// covariance in force and the derivative that carries it to a point: the
// points' own (setupmodel.h, setupcov.h), since every program that states a
// point's uncertainty reads them.  The calibration writes the file.
#pragma once

#include "calibration.h"
#include "setupcov.h"

namespace kdx::cal {

using points::CalFile;
using points::calfile_applies;
using points::calfile_path;
using points::decode_calfile;
using points::encode_calfile;
using points::point_parameter_jacobian;
using points::SetupCovariance;
using points::setup_covariance;
using points::sha256_hex;
using points::write_calfile;

} // namespace kdx::cal
