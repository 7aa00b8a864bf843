#include <gtest/gtest.h>

#include "options.h"

using namespace kdx::view;

TEST(Options, AcceptsWhatTheManPageSaysAndNamesWhatIsWrong) {
    Options o = parse_options({"points.txt", "--cfg", "a.cfg", "--geometry=900x700+980-40"});
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.file, "points.txt");
    EXPECT_EQ(o.cfg, "a.cfg");
    EXPECT_TRUE(o.has_geometry);
    EXPECT_EQ(o.width, 900);
    EXPECT_EQ(o.x, 980);
    EXPECT_EQ(o.y, -40);

    o = parse_options({"--follow-pid", "1234", "--calibrate-plan", "plan.txt", "--bar", "750.25", "--bar-u", "0.02"});
    EXPECT_EQ(o.calibrate_plan, "plan.txt");
    EXPECT_EQ(o.bar, 750.25);
    EXPECT_EQ(o.bar_u, 0.02);
    EXPECT_EQ(o.follow_pid, 1234);
    EXPECT_TRUE(parse_options({"--help"}).help);
    EXPECT_TRUE(parse_options({"--version"}).version);
    EXPECT_EQ(parse_options({"--", "-odd-name.txt"}).file, "-odd-name.txt");

    const char *bad[][3] = {
        {"--follow-pid", "12x", nullptr}, {"--follow-pid", "-3", nullptr}, {"--cfg", nullptr, nullptr},
        {"--geometry", "big", nullptr},  {"--frobnicate", nullptr, nullptr}, {"a.txt", "b.txt", nullptr},
        {"a.txt", "--follow-pid", "5"},
        {"--bar", "696.73", nullptr},  {"--calibrate-plan", "p", "--bar"}, {"--calibrate-plan", nullptr, nullptr},
        {"--bar-u", "0.02", nullptr},  {"--calibrate-plan", "p", "--bar-u"},
    };
    for (const char *mm : {"0", "-5", "1e999", "7,5", "abc", "nan"})
        for (const char *opt : {"--bar", "--bar-u"})
            EXPECT_NE(parse_options({"--calibrate-plan", "p", opt, mm}).error, "") << opt << " " << mm;
    for (const auto &b : bad) {
        std::vector<std::string> args;
        for (const char *a : b)
            if (a) args.push_back(a);
        SCOPED_TRACE(args[0]);
        EXPECT_NE(parse_options(args).error, "");
    }
}
