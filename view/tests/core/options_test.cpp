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

    o = parse_options({"--follow-pid", "1234"});
    EXPECT_EQ(o.follow_pid, 1234);
    EXPECT_TRUE(parse_options({"--help"}).help);
    EXPECT_TRUE(parse_options({"--version"}).version);
    EXPECT_EQ(parse_options({"--", "-odd-name.txt"}).file, "-odd-name.txt");

    const char *bad[][3] = {
        {"--follow-pid", "12x", nullptr}, {"--follow-pid", "-3", nullptr}, {"--cfg", nullptr, nullptr},
        {"--geometry", "big", nullptr},  {"--frobnicate", nullptr, nullptr}, {"a.txt", "b.txt", nullptr},
        {"a.txt", "--follow-pid", "5"},
    };
    for (const auto &b : bad) {
        std::vector<std::string> args;
        for (const char *a : b)
            if (a) args.push_back(a);
        SCOPED_TRACE(args[0]);
        EXPECT_NE(parse_options(args).error, "");
    }
}
