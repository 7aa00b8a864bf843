// Which three kernel counts stand in for the card's three counters.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include "counter.h"
#include "counter_advice.h"
#include "counter_sysfs.h"

namespace kdx {

namespace {

using namespace counter;

int not_hidden(const dirent *e) { return e->d_name[0] != '.'; }

// "count" and decimal digits: a Count's folder in a counter device.
int count_name(const dirent *e) {
    if (std::strncmp(e->d_name, "count", 5) != 0 || e->d_name[5] == '\0') return 0;
    for (const char *p = e->d_name + 5; *p != '\0'; ++p)
        if (*p < '0' || *p > '9') return 0;
    return 1;
}

// Names in `dir` that pass `filter` and are folders, in version order
// (counter2 before counter10); `opened` false when `dir` cannot be read.
std::vector<std::string> folders(const std::string &dir, int (*filter)(const dirent *), bool *opened = nullptr) {
    std::vector<std::string> out;
    dirent **list = nullptr;
    const int n = scandir(dir.c_str(), &list, filter, versionsort);
    if (opened != nullptr) *opened = n >= 0;
    if (n < 0) return out;
    for (int i = 0; i < n; ++i) {
        const std::string name = list[i]->d_name;
        std::free(list[i]);
        if (is_dir(dir + "/" + name)) out.push_back(name);
    }
    std::free(list);
    return out;
}

std::vector<std::string> counts_of(const std::string &device) { return folders(device, count_name); }

// "counter3 (name of the device)" for messages.
std::string device_label(const std::string &root, const std::string &device) {
    const std::string name = read_small_file(root + "/" + device + "/name");
    return name.empty() ? device : device + " (" + name + ")";
}

// Looks under `root` as under /sys/bus/counter/devices.
CounterChoice discover(const std::string &root) {
    CounterChoice r;
    bool opened = false;
    const auto devices = folders(root, not_hidden, &opened);
    if (!opened) {
        r.error = no_devices_dir_text(root);
        return r;
    }
    // Per device, its counts that can follow a quadrature encoder.
    std::vector<std::string> three_or_more, single;
    std::string found;
    for (const std::string &d : devices) {
        const std::string dev = root + "/" + d;
        const auto counts = counts_of(dev);
        std::vector<std::string> usable;
        for (const std::string &c : counts) {
            const std::string why = skip_reason(read_settings(dev + "/" + c));
            if (why.empty()) usable.push_back(dev + "/" + c);
            else r.skipped.push_back(device_label(root, d) + " " + c + ": " + why);
        }
        if (usable.size() >= 3) three_or_more.push_back(d);
        if (counts.size() == 1 && usable.size() == 1) single.push_back(usable[0]);
        found += (found.empty() ? "" : ", ") + d + ": " + std::to_string(counts.size()) +
                 (counts.size() == 1 ? " count" : " counts");
    }
    if (three_or_more.size() == 1) {
        const std::string dev = root + "/" + three_or_more[0];
        for (const std::string &c : counts_of(dev)) {
            if (r.counts.size() == 3) break;
            if (skip_reason(read_settings(dev + "/" + c)).empty()) r.counts.push_back(dev + "/" + c);
        }
    } else if (three_or_more.empty() && single.size() >= 3) {
        r.counts.assign(single.begin(), single.begin() + 3);
    } else {
        r.error = nothing_usable_text(root, found);
    }
    return r;
}

} // namespace

CounterChoice choose_counts(const char *env, const std::string &devices_dir) {
    if (env == nullptr || *env == '\0') return discover(trim_slashes(devices_dir));

    CounterChoice r;
    const std::string value = env;
    // A device path may hold ':' itself (PCI and STM32 devices do), so a
    // value that names a folder is that folder.
    const std::string whole = trim_slashes(value);
    if (is_dir(whole)) {
        if (!counts_of(whole).empty()) {
            for (int y = 0; y < 3; ++y) r.counts.push_back(whole + "/count" + std::to_string(y));
        } else if (struct stat sb {}; lstat((whole + "/count").c_str(), &sb) == 0) {
            r.error = one_count_env_text(value);
        } else {
            r = discover(whole);
        }
        return r;
    }

    // Three count folders separated by ':'.  Of the ways to split the value
    // at two of its colons, the one whose three parts are all folders.
    std::vector<size_t> colons;
    for (size_t i = 0; i < value.size(); ++i)
        if (value[i] == ':') colons.push_back(i);
    std::vector<std::vector<std::string>> fits;
    for (size_t a = 0; a < colons.size(); ++a)
        for (size_t b = a + 1; b < colons.size(); ++b) {
            std::vector<std::string> parts{trim_slashes(value.substr(0, colons[a])),
                                           trim_slashes(value.substr(colons[a] + 1, colons[b] - colons[a] - 1)),
                                           trim_slashes(value.substr(colons[b] + 1))};
            bool all = true;
            for (const auto &p : parts) all = all && !p.empty() && is_dir(p);
            if (all) fits.push_back(std::move(parts));
        }
    if (fits.size() == 1) {
        r.counts = fits[0];
        return r;
    }
    if (fits.size() > 1) {
        r.error = ambiguous_env_text(value);
        return r;
    }
    // None there (yet): the plain reading, so that each channel says which
    // of its files is missing.
    if (colons.empty()) {
        for (int y = 0; y < 3; ++y) r.counts.push_back(whole + "/count" + std::to_string(y));
    } else if (colons.size() == 2 && colons[0] > 0 && colons[1] > colons[0] + 1 && colons[1] + 1 < value.size()) {
        r.counts = {trim_slashes(value.substr(0, colons[0])),
                    trim_slashes(value.substr(colons[0] + 1, colons[1] - colons[0] - 1)),
                    trim_slashes(value.substr(colons[1] + 1))};
    } else {
        r.error = bad_env_text(value);
    }
    return r;
}

} // namespace kdx
