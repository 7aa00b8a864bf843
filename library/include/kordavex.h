/*
 * kordavex.h - public interface of libkordavex.
 *
 * Three cable encoders ("cords") run from three fixed bases to one probe.
 * The library owns the three-channel 24-bit counter card, the conversion of
 * counts to cord lengths, the base triangle, the trilateration, the binary
 * parameter file "kordavex.cfg" and the text measurement file.
 *
 * Units: lengths and coordinates in millimetres, scales in mm per count.
 * Channels and bases are numbered 1, 2, 3.  All pointers point to storage
 * owned by the caller; the library keeps no reference after returning.
 * Texts are zero-terminated single-byte strings read only during the call.
 */
#ifndef KORDAVEX_H
#define KORDAVEX_H

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#if defined(__GNUC__)
#define KDX_API __attribute__((visibility("default")))
#else
#define KDX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Counts of channels 1, 2, 3: unsigned 24-bit card counts, zero-extended. */
typedef struct CountTriple {
    int32_t c[3];
} CountTriple;

/* A point (x, y, z) or three cord lengths (channels 1, 2, 3), in mm. */
typedef struct Vector3 {
    double v[3];
} Vector3;

/* Result of read_parameter: [0..2] scales (mm/count), [3..5] top cords t1..t3
 * (mm), [6..8] base distances d12, d23, d31 (mm). */
typedef struct ParameterBlock {
    double p[9];
} ParameterBlock;

/* Reads the three current counts. */
KDX_API void read_encoders_(CountTriple *out);
/* Sets the card address and bar length from text, programs the card and
 * zeroes the three counters.  Texts that are not numbers become 0. */
KDX_API void configure_encoders(const char *address, const char *bar_length);
/* Zeroes the three counters. */
KDX_API void reset_encoders_(void);
/* Sets the scale of channel 1..3 from the bar length and its current count.
 * Other channel numbers do nothing.
 * C++ callers: throws MeasurementFailure (code 10) when the count is 0. */
KDX_API void calibrate_encoder(int32_t channel);
/* Returns the three current cord extensions and adopts them as d12, d23, d31.
 * C++ callers: throws MeasurementFailure when they form no triangle (code 9)
 * or d12 is 0 (code 10); the distances are stored all the same. */
KDX_API void cord_length(Vector3 *out);
/* Reads the counts and computes the probe position (z >= 0).
 * C++ callers: throws MeasurementFailure when no point can be computed;
 * x and y may already be written then, z is not. */
KDX_API void measure(Vector3 *point, CountTriple *counts);
/* Sets the top cords from text and saves the parameter file. */
KDX_API void init_top_cords(const char *t1, const char *t2, const char *t3);
/* Restores the saved setup and presets the counters.  0, or -1 when the
 * parameter file cannot be opened or is incomplete (nothing changes then). */
KDX_API int32_t read_parameter(ParameterBlock *out);
/* Creates or truncates the measurement file.  0, or -1 when it cannot be
 * opened. */
KDX_API int32_t create_mfile(const char *path);
/* Closes the measurement file if one is open. */
KDX_API void close_mfile(void);
/* As measure, then appends the point line, or "illegal", to the open
 * measurement file.  Never throws. */
KDX_API void take_measurement(Vector3 *point, CountTriple *counts);

#ifdef __cplusplus
} /* extern "C" */

#include <exception>

/* The one failure of a point computation: code 9 for the square root of a
 * value that is not >= 0, code 10 for a floating-point fault (division by
 * zero, invalid operation, overflow).  Header-only on purpose: a program that
 * binds the library with dlopen still has the type to catch. */
class KDX_API MeasurementFailure : public std::exception {
public:
    static constexpr int32_t kNegativeRoot = 9;
    static constexpr int32_t kFloatingPointFault = 10;

    explicit MeasurementFailure(int32_t code) noexcept : code_(code) {}
    int32_t code() const noexcept { return code_; }
    const char *what() const noexcept override {
        return code_ == kNegativeRoot ? "square root of a negative value"
                                      : "floating-point fault";
    }

private:
    int32_t code_;
};

static_assert(sizeof(CountTriple) == 12, "CountTriple is 3 x int32");
static_assert(sizeof(Vector3) == 24, "Vector3 is 3 x double");
static_assert(sizeof(ParameterBlock) == 72, "ParameterBlock is 9 x double");
#else
_Static_assert(sizeof(CountTriple) == 12, "CountTriple is 3 x int32");
_Static_assert(sizeof(Vector3) == 24, "Vector3 is 3 x double");
_Static_assert(sizeof(ParameterBlock) == 72, "ParameterBlock is 9 x double");
#endif

#endif /* KORDAVEX_H */
