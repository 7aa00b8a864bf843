#include "cmdline.h"

namespace kdx::cli {

Parsed parse(const std::vector<std::string> &args, const std::vector<Option> &options) {
    Parsed out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        if (a == "--") {
            out.operands.insert(out.operands.end(), args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        }
        if (a.size() < 2 || a[0] != '-') {
            out.operands.push_back(a);
            continue;
        }
        const std::size_t dashes = a[1] == '-' ? 2 : 1;
        const std::size_t eq = a.find('=');
        const std::string_view name = std::string_view(a).substr(dashes, eq == std::string::npos ? std::string::npos : eq - dashes);
        const std::string spelled = a.substr(0, eq);
        const Option *opt = nullptr;
        for (const Option &o : options)
            if ((!name.empty() && o.name == name) || (dashes == 1 && name.size() == 1 && o.short_name == name[0])) {
                opt = &o;
                break;
            }
        if (!opt) {
            out.error = "unknown option '" + spelled + "'";
            return out;
        }
        std::string value;
        if (opt->takes_value) {
            if (eq != std::string::npos) value = a.substr(eq + 1);
            else if (i + 1 < args.size()) value = args[++i];
            else {
                out.error = spelled + " needs a value";
                return out;
            }
        } else if (eq != std::string::npos) {
            out.error = spelled + " takes no value";
            return out;
        }
        if (opt->take) {
            std::string e = opt->take(value, spelled);
            if (!e.empty()) {
                out.error = std::move(e);
                return out;
            }
        }
    }
    return out;
}

Option flag(std::string_view name, bool &target, char short_name) {
    return {name, false, [&target](const std::string &, const std::string &) {
                target = true;
                return std::string();
            },
            short_name};
}

Option text(std::string_view name, std::string &target) {
    return {name, true, [&target](const std::string &v, const std::string &spelled) {
                if (v.empty()) return spelled + " needs a value";
                target = v;
                return std::string();
            }};
}

} // namespace kdx::cli
