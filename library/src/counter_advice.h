// The words of the kernel-counter backend: what is wrong with a count and
// the lines that fix it.  Pure text from what the channel and discovery
// found; nothing here reads a file or prints.
#pragma once

#include <string>
#include <vector>

#include "counter_sysfs.h"

namespace kdx::counter {

// "counter channel N: " + text, the form of every per-channel line.
std::string channel_line(int channel, const std::string &text);

// A count file that cannot be read, and its return.
std::string fault_text(const std::string &count_file, const FaultReport &r);
std::string back_text(const std::string &count_file);

// One rule a count breaks, what is wrong and the shell lines that fix it.
enum class Rule { Function, Width, Ceiling, Enable };
constexpr int kRules = 4;
struct Advice {
    Rule rule;
    std::string what;
    std::string fix;
};
// Every rule `s` breaks, in the order its fixes must be run: a count is
// enabled last, after what some drivers change only while it is disabled.
std::vector<Advice> settings_advice(const std::string &count_dir, const Settings &s);
// The line for one piece of advice.
std::string advice_text(const Advice &a);
// Said once every rule a count broke is kept again.
std::string settings_fit_text(const std::string &count_dir);

// Why automatic selection passes a count over, or "" when it can be used.
std::string skip_reason(const Settings &s);

// Discovery.
std::string bad_env_text(const std::string &env);
std::string ambiguous_env_text(const std::string &env);
std::string one_count_env_text(const std::string &env);
std::string no_devices_dir_text(const std::string &root);
std::string nothing_usable_text(const std::string &root, const std::string &found);

} // namespace kdx::counter
