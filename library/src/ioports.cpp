// Linux x86 I/O-port driver for the real card.
#include <cerrno>
#include <cstring>
#include <string>

#include "drivers.h"

#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#define KDX_HAVE_PORT_IO 1
#endif

namespace kdx {

SysPorts real_sys_ports() {
#ifdef KDX_HAVE_PORT_IO
    return SysPorts{[](unsigned long from, unsigned long num, int on) { return ::ioperm(from, num, on); },
                    [](uint16_t port) -> uint8_t { return ::inb(port); },
                    [](uint8_t v, uint16_t port) { ::outb(v, port); }};
#else
    return SysPorts{[](unsigned long, unsigned long, int) {
                        errno = ENOSYS;
                        return -1;
                    },
                    [](uint16_t) -> uint8_t { return 0xFF; }, [](uint8_t, uint16_t) {}};
#endif
}

std::string ioperm_refusal_message(int err) {
    std::string msg = "kordavex: no access to I/O ports (ioperm: ";
    msg += std::strerror(err);
    msg += "); ";
    if (err == EPERM)
        msg += "the program lacks CAP_SYS_RAWIO: grant it with 'sudo setcap cap_sys_rawio+ep PROGRAM' "
               "instead of running as root";
    else if (err == ENOSYS)
        msg += "this system has no port I/O: use the emulated card (unset KORDAVEX_CARD)";
    else
        msg += "check the kernel and the program's capabilities";
    msg += "; the card reads as an empty bus";
    return msg;
}

bool IoPortCard::granted() {
    std::call_once(once_, [this] {
        // All ports a 16-bit address can name.
        if (sys_.ioperm(0, 0x10000, 1) == 0) {
            granted_.store(true);
        } else {
            const int err = errno;
            if (diag_ != nullptr) std::fprintf(diag_, "%s\n", ioperm_refusal_message(err).c_str());
        }
    });
    return granted_.load(std::memory_order_relaxed);
}

uint8_t IoPortCard::in(uint16_t port) { return granted() ? sys_.inb(port) : 0xFF; }

void IoPortCard::out(uint16_t port, uint8_t value) {
    if (granted()) sys_.outb(value, port);
}

PortIo IoPortCard::port_io() {
    return PortIo{"ioports",
                  [](void *ctx, uint16_t port) { return static_cast<IoPortCard *>(ctx)->in(port); },
                  [](void *ctx, uint16_t port, uint8_t v) { static_cast<IoPortCard *>(ctx)->out(port, v); },
                  this};
}

DriverKind choose_driver(const char *card_env, std::FILE *diag) {
    if (card_env == nullptr || std::strcmp(card_env, "emulated") == 0) return DriverKind::Emulated;
    if (std::strcmp(card_env, "ioports") == 0) return DriverKind::IoPorts;
    if (std::strcmp(card_env, "counter") == 0) return DriverKind::Counter;
    if (diag != nullptr)
        std::fprintf(diag,
                     "kordavex: KORDAVEX_CARD='%s' is not 'emulated', 'ioports' or 'counter'; using the emulated card\n",
                     card_env);
    return DriverKind::Emulated;
}

} // namespace kdx
