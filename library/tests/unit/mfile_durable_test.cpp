// The measurement file as a place for hand work: every point reaches the
// disk before the call returns, and opening never blocks.
#include <csignal>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kdxtest/fake_card.h"
#include "geometry.h"
#include "mfile.h"
#include "kdxtest/scratch.h"

namespace {

// Each fdatasync the library issues: the file and its size at that moment.
struct Sync {
    int fd;
    off_t size;
};
std::mutex g_sync_mu;
std::vector<Sync> g_syncs;

} // namespace

// Stands in for the C library's fdatasync in this test program (the library's
// units are linked in statically), records the call and passes it on.
extern "C" int fdatasync(int fd) {
    using Fn = int (*)(int);
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "fdatasync"));
    struct stat sb {};
    const off_t size = fstat(fd, &sb) == 0 ? sb.st_size : -1;
    {
        std::lock_guard<std::mutex> lock(g_sync_mu);
        g_syncs.push_back({fd, size});
    }
    return real != nullptr ? real(fd) : 0;
}

namespace {

std::vector<Sync> syncs() {
    std::lock_guard<std::mutex> lock(g_sync_mu);
    return g_syncs;
}
void clear_syncs() {
    std::lock_guard<std::mutex> lock(g_sync_mu);
    g_syncs.clear();
}

off_t size_of(const char *path) {
    struct stat sb {};
    return stat(path, &sb) == 0 ? sb.st_size : -1;
}

struct DurableFile : ::testing::Test, kdx::test::LibraryOnFakeCard {

    void SetUp() override {
        kdx::set_base_distances(st, 1000, 1000, 1000);
        for (int i = 0; i < 3; ++i) st.Scale[i] = 1.0;
        for (int c = 1; c <= 3; ++c) bus.set_count(768, c, 1000);
        clear_syncs();
    }
    void TearDown() override { kdx::close_mfile(st); }
    void take() { kdx::take_measurement(st, io, &point, &counts); }

    // Runs `open_it` on a thread; if it has not returned within 10 s it is
    // stuck in open() on `fifo`, and a reader is opened to set it free, so
    // that the test fails instead of hanging.
    int32_t open_without_hanging(const char *fifo, const std::function<int32_t()> &open_it) {
        auto result = std::async(std::launch::async, open_it);
        if (result.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return result.get();
        const int rescue = ::open(fifo, O_RDONLY | O_NONBLOCK);
        const int32_t rc = result.get();
        if (rescue >= 0) ::close(rescue);
        ADD_FAILURE() << "create_mfile blocked on a FIFO without a reader";
        return rc;
    }
};

TEST_F(DurableFile, EveryLineAndTheCloseAreSyncedToTheDisk) {
    ASSERT_EQ(kdx::create_mfile(st, "points.txt"), 0);
    const int fd = fileno(st.MeasurementFile);
    for (int n = 1; n <= 3; ++n) {
        if (n == 2) bus.set_count(768, 1, 5000); // no point: "illegal" is synced alike
        else bus.set_count(768, 1, 1000);
        take();
        const off_t written = size_of("points.txt");
        const std::vector<Sync> s = syncs();
        ASSERT_EQ(s.size(), static_cast<std::size_t>(n)) << "line " << n << " was not synced";
        EXPECT_EQ(s.back().fd, fd);
        // The sync came after the whole line had reached the file.
        EXPECT_EQ(s.back().size, written);
    }
    kdx::close_mfile(st);
    const std::vector<Sync> s = syncs();
    ASSERT_EQ(s.size(), 4u) << "close_mfile did not sync";
    EXPECT_EQ(s.back().fd, fd);
    EXPECT_EQ(s.back().size, size_of("points.txt"));
}

TEST_F(DurableFile, FifoWithoutAReaderIsRefusedAtOnce) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const int32_t rc = open_without_hanging("fifo", [this] { return kdx::create_mfile(st, "fifo"); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(st.MeasurementFile, nullptr);
    // Nothing open: no line goes anywhere.  (Were the FIFO open after all,
    // its rescue reader is gone: a write would raise SIGPIPE.)
    std::signal(SIGPIPE, SIG_IGN);
    take();
    std::signal(SIGPIPE, SIG_DFL);
}

TEST_F(DurableFile, FifoWithAReaderReceivesEveryLine) {
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    const int reader = ::open("fifo", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(open_without_hanging("fifo", [this] { return kdx::create_mfile(st, "fifo"); }), 0);
    take();
    take();
    kdx::close_mfile(st);
    char buf[256] = {};
    const ssize_t n = ::read(reader, buf, sizeof buf - 1);
    ::close(reader);
    ASSERT_GT(n, 0);
    char expected[kdx::kPointLineSize];
    const std::string line(expected, kdx::format_point_line(point, expected));
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), line + line);
}

} // namespace
