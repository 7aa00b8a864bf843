// What the kernel-counter backend says, and the commands it offers.
#include "counter_advice.h"

#include <cerrno>
#include <cstring>

namespace kdx::counter {

namespace {

const char *const kPermissionFix =
    "install packaging/udev/70-kordavex-counter.rules in /etc/udev/rules.d, which gives the counter "
    "attributes to the group 'counter', then 'sudo groupadd -f -r counter && sudo usermod -aG counter $USER' "
    "and log in again (README, Real hardware)";

const char *const kWideTimers =
    "this counter is too narrow for a cord: wire the encoder to an STM32 timer with a 32-bit counter instead, "
    "TIM2 or TIM5 (TIM23 and TIM24 on STM32H7 too), through stm32-timer-cnt, and set that count's ceiling to "
    "4294967295";

} // namespace

std::string channel_line(int channel, const std::string &text) {
    return "counter channel " + std::to_string(channel) + ": " + text;
}

std::string fault_text(const std::string &count_file, const FaultReport &r) {
    std::string why;
    switch (r.fault) {
    case Fault::None: return {};
    case Fault::Missing: why = count_file + " does not exist"; break;
    case Fault::NoPermission: why = "no permission to read " + count_file + ": " + kPermissionFix; break;
    case Fault::NotRegular: why = count_file + " is not a regular file"; break;
    case Fault::CannotOpen: why = "cannot open " + count_file + ": " + std::strerror(r.err); break;
    case Fault::CannotRead:
        why = "cannot read " + count_file + ": " + std::strerror(r.err) + (r.err == ENODEV ? " (device gone)" : "");
        break;
    case Fault::NotANumber: why = count_file + " gives " + shown(r.text) + ", not a count"; break;
    }
    return why + "; the channel reads 16777215 until it can be read again";
}

std::string back_text(const std::string &count_file) {
    return count_file + " reads again (if the device was reset, zero the counters again)";
}

std::vector<Advice> settings_advice(const std::string &dir, const Settings &s) {
    std::vector<Advice> out;
    // No setting makes a 16-bit counter do: that alone is said.
    const std::string narrow = sixteen_bit_reason(s);
    if (!narrow.empty()) {
        out.push_back({Rule::Width,
                       dir + " is " + narrow +
                           ": it wraps at 65535, so a cord that goes back past its zero reads 65535 counts long, "
                           "and the driver refuses a ceiling above 65535",
                       kWideTimers});
        return out;
    }
    const std::string enable = dir + "/enable";
    // Some drivers take these only while the count is disabled.
    const auto while_disabled = [&](const std::string &line) {
        return s.has_enable && s.enabled ? tee("0", enable) + " && " + line + " && " + tee("1", enable) : line;
    };

    if (!s.function.empty() && !is_quadrature(s.function)) {
        const std::string best = best_quadrature(s.function_available);
        const std::string path = dir + "/function";
        std::string fix;
        if (best.empty() && !s.function_available.empty()) {
            fix = "this count has no quadrature mode; wire the encoder to one that has";
        } else {
            fix = tee(best.empty() ? "quadrature x4" : best, path);
            if (s.driver == "stm32-lptimer-counter") fix = while_disabled(fix);
        }
        out.push_back({Rule::Function,
                       path + " is " + shown(s.function) +
                           ", not a quadrature mode: the count cannot follow a cord that goes back",
                       fix});
    }

    if (!s.ceiling.empty()) {
        uint64_t ceiling = 0;
        const bool number = parse_count(s.ceiling.c_str(), s.ceiling.size(), ceiling);
        // 2^k - 1 with k >= 24: the count wraps where the 24-bit register
        // model's arithmetic expects it.
        const bool fits = number && ceiling >= 0xFFFFFFu && (ceiling & (ceiling + 1)) == 0;
        if (!fits) {
            const std::string path = dir + "/ceiling";
            out.push_back({Rule::Ceiling,
                           path + " is " + shown(s.ceiling) +
                               ", not 2^k - 1 with k >= 24: the count does not wrap like a 24-bit counter and "
                               "positions across its wrap come out wrong",
                           // In a limited count mode the ceiling is the limit; normal mode wraps.
                           !s.count_mode.empty() && s.count_mode != "normal"
                               ? tee("normal", dir + "/count_mode")
                               : while_disabled(tee("16777215", path)) +
                                     " (a driver that refuses it has a counter narrower than 24 bits, which "
                                     "cannot be used)"});
        }
    }

    if (s.has_enable && !s.enabled)
        out.push_back({Rule::Enable, enable + " is 0: the count is disabled and stands still", tee("1", enable)});
    return out;
}

std::string advice_text(const Advice &a) { return a.what + "; fix: " + a.fix; }

std::string settings_fit_text(const std::string &count_dir) {
    return count_dir + " is set up now: enabled, quadrature, and wrapping like a 24-bit counter";
}

std::string skip_reason(const Settings &s) {
    if (!can_count_quadrature(s)) return "no quadrature mode (function_available: " + shown(s.function_available) + ")";
    const std::string narrow = sixteen_bit_reason(s);
    if (!narrow.empty()) return narrow;
    return {};
}

std::string bad_env_text(const std::string &env) {
    return "KORDAVEX_COUNTER=" + shown(env) +
           " names no usable counts: give one counter device (its count0, count1 and count2 are used), "
           "a folder of counter devices, or three count directories separated by ':'";
}

std::string ambiguous_env_text(const std::string &env) {
    return "KORDAVEX_COUNTER=" + shown(env) +
           " splits into three count directories in more than one way; name one counter device instead";
}

std::string one_count_env_text(const std::string &env) {
    return "KORDAVEX_COUNTER=" + shown(env) + " names one count; give three count directories separated by ':'";
}

std::string no_devices_dir_text(const std::string &root) {
    return "no kernel counters: " + root +
           " does not exist (it needs Linux 5.2 or later and a counter driver loaded); "
           "or name the counts in KORDAVEX_COUNTER";
}

std::string nothing_usable_text(const std::string &root, const std::string &found) {
    return "no usable kernel counters under " + root + " (" + (found.empty() ? "no devices" : found) +
           "): it takes one device with three quadrature counts or three devices with one each; "
           "or name the counts in KORDAVEX_COUNTER";
}

} // namespace kdx::counter
