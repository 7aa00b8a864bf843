// The library's own restore and measure (read_parameter, measure) over the
// fake card, behind a header of the seam's types only: for tests of rooms
// that link the seam and must show their points are the library's.
#pragma once

#include <cstdint>
#include <memory>

#include "kordavex.h"

namespace kdx::test {

class LibraryUnderTest {
public:
    LibraryUnderTest();
    ~LibraryUnderTest();
    LibraryUnderTest(const LibraryUnderTest &) = delete;
    LibraryUnderTest &operator=(const LibraryUnderTest &) = delete;

    // read_parameter on kordavex.cfg in the working folder: 0 or -1.
    int32_t read_parameter(ParameterBlock &out);
    double bar_length() const;
    int32_t card_address() const;
    // The card's counters show `counts`; measure: 0, or the failure code.
    int32_t measure(const CountTriple &counts, Vector3 &point);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace kdx::test
