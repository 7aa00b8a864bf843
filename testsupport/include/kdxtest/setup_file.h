// The setup file of the tests: a workshop setup as the library saves it,
// built and stored through the seam's record code.
#pragma once

#include <string>

#include "kdxseam/record.h"
#include "kdxtest/scratch.h"

namespace kdx::test {

// Bases about 2 m apart, 696.73 mm bar over 27869 counts, 30 mm top cords,
// the card at 0x300.  The bar length holds a byte 0x0A: stored as 0D 0A.
inline ParameterRecord workshop_record() {
    ParameterRecord r;
    BaseTriangle b;
    base_from_distances(2000.01435286519, 1999.96435250637, 1999.96435250637, b);
    store_base(b, r);
    for (int c = 0; c < 3; ++c) {
        r.t[c] = 30;
        r.scale[c] = 696.73 / 27869;
    }
    r.card_address = 768;
    r.bar_length = 696.73;
    return r;
}

// Writes `r` in its stored form, the last `cut` bytes left off.
inline void write_setup_file(const std::string &path, const ParameterRecord &r = workshop_record(),
                             std::size_t cut = 0) {
    const std::string stored = stored_record(r);
    write_text(path, stored.substr(0, stored.size() - cut));
}

} // namespace kdx::test
