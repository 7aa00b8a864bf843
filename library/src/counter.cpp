// The card over kernel counters: the register model (EmulatedCard) fed by
// the sysfs channel (counter_channel.cpp) with the counts chosen by
// discovery (counter_discover.cpp); the words are in counter_advice.cpp.
#include "counter.h"

#include "counter_sysfs.h"

namespace kdx {

CounterCard::CounterCard(std::vector<std::string> count_dirs, std::FILE *diag, CounterSys sys)
    : counters_(std::move(count_dirs), diag, sys), card_(counters_) {}

bool CounterCard::count_port(uint16_t port, int &channel, int &byte) {
    if (port < EmulatedCard::kFactoryAddress || port >= EmulatedCard::kFactoryAddress + EmulatedCard::kWindow)
        return false;
    const unsigned rel = port - EmulatedCard::kFactoryAddress;
    channel = static_cast<int>(rel / 4 + 1);
    byte = static_cast<int>(rel % 4);
    return channel <= 3 && byte != 0;
}

uint8_t CounterCard::in(uint16_t port) {
    int channel = 0, byte = 0;
    if (count_port(port, channel, byte)) {
        // The high byte is read first (card.h): it latches the channel.
        const bool ok = byte == 1 ? counters_.sample(channel) : counters_.sampled(channel);
        if (!ok) return 0xFF;
    }
    return card_.in(port);
}

void CounterCard::out(uint16_t port, uint8_t value) {
    int channel = 0, byte = 0;
    if (count_port(port, channel, byte) && !counters_.sample(channel)) return;
    card_.out(port, value);
}

PortIo CounterCard::port_io() {
    return PortIo{"counter",
                  [](void *ctx, uint16_t port) { return static_cast<CounterCard *>(ctx)->in(port); },
                  [](void *ctx, uint16_t port, uint8_t v) { static_cast<CounterCard *>(ctx)->out(port, v); },
                  this};
}

std::unique_ptr<CounterCard> make_counter_card(const char *env, const std::string &devices_dir, std::FILE *diag,
                                               CounterSys sys) {
    const CounterChoice choice = choose_counts(env, devices_dir);
    if (diag != nullptr) {
        if (choice.counts.empty()) {
            counter::say(diag, choice.error + "; the counter card reads as an empty bus");
        } else {
            std::string line = "counter card over kernel counts:";
            for (size_t i = 0; i < choice.counts.size(); ++i) {
                const std::string &dir = choice.counts[i];
                const std::string device = dir.substr(0, dir.find_last_of('/') == std::string::npos
                                                             ? 0
                                                             : dir.find_last_of('/'));
                std::string names = counter::read_small_file(device + "/name");
                const std::string count_name = counter::read_small_file(dir + "/name");
                if (!count_name.empty()) names += (names.empty() ? "" : ", ") + count_name;
                line += (i == 0 ? " " : "; ") + std::to_string(i + 1) + " = " + dir +
                        (names.empty() ? "" : " (" + names + ")");
            }
            counter::say(diag, line);
        }
        for (const std::string &s : choice.skipped) counter::say(diag, "counter passed over: " + s);
    }
    return std::make_unique<CounterCard>(choice.counts, diag, sys);
}

} // namespace kdx
