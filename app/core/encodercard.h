// The library's eleven functions, bound at start-up.
#pragma once

#include <string>

#include "kordavex.h"

struct EncoderCard {
    void (*read_encoders_)(CountTriple *out) = nullptr;
    void (*configure_encoders)(const char *address, const char *bar_length) = nullptr;
    void (*reset_encoders_)() = nullptr;
    void (*calibrate_encoder)(int32_t channel) = nullptr;       // may throw MeasurementFailure
    void (*cord_length)(Vector3 *out) = nullptr;                // may throw MeasurementFailure
    void (*measure)(Vector3 *point, CountTriple *counts) = nullptr; // may throw MeasurementFailure
    void (*init_top_cords)(const char *t1, const char *t2, const char *t3) = nullptr;
    int32_t (*read_parameter)(ParameterBlock *out) = nullptr;
    int32_t (*create_mfile)(const char *path) = nullptr;
    void (*close_mfile)() = nullptr;
    void (*take_measurement)(Vector3 *point, CountTriple *counts) = nullptr;
};
