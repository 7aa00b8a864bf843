#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <stdio.h>

#include "encodercard.h"

namespace {

bool all_bound(const EncoderCard &c) {
    return c.read_encoders_ && c.configure_encoders && c.reset_encoders_ && c.calibrate_encoder && c.cord_length &&
           c.measure && c.init_top_cords && c.read_parameter && c.create_mfile && c.close_mfile &&
           c.take_measurement;
}

TEST(EncoderCard, CandidatesAreBesideTheProgramThenLib) {
    EXPECT_EQ(kdx::library_candidates("/opt/kdx/bin/kordavexinterface"),
              (std::vector<std::string>{"/opt/kdx/bin/libkordavex.so", "/opt/kdx/bin/../lib/libkordavex.so"}));
    EXPECT_TRUE(kdx::library_candidates("").empty());
}

TEST(EncoderCard, ProgramPathIsThisProcess) {
    const std::string self = kdx::program_path();
    ASSERT_FALSE(self.empty());
    EXPECT_EQ(std::filesystem::path(self).filename(), "app_encodercard_test");
}

TEST(EncoderCard, BindsTheBuiltLibraryBesideTheProgram) {
    // The tests are built into the same directory as the library; another
    // working directory must not matter.
    std::filesystem::current_path("/");
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(std::filesystem::canonical(r.path), std::filesystem::canonical(KDX_LIBRARY_PATH));
    EXPECT_TRUE(all_bound(card));
}

TEST(EncoderCard, MissingLibraryNamesEveryPlaceLookedIn) {
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {"/nonexistent/a/libkordavex.so", "/nonexistent/b/libkordavex.so"}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("libkordavex.so"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("/nonexistent/a/libkordavex.so: No such file or directory"), std::string::npos) << r.error;
    EXPECT_NE(r.error.find("/nonexistent/b/libkordavex.so"), std::string::npos) << r.error;
    EXPECT_EQ(card.measure, nullptr);
}

TEST(EncoderCard, SystemPathIsTriedLastAndNamed) {
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {"/nonexistent/libkordavex.so"}, true);
    // Not installed on the build machine.
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.error.find("the system library path"), std::string::npos) << r.error;
}

TEST(EncoderCard, NotALibraryIsReported) {
    const auto dir = std::filesystem::temp_directory_path() / ("kdx-bind-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto bogus = dir / "libkordavex.so";
    FILE *f = fopen(bogus.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("not a shared object\n", f);
    fclose(f);
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {bogus.string()}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find(bogus.string()), std::string::npos) << r.error;
    std::filesystem::remove_all(dir);
}

TEST(EncoderCard, MissingNamesAreListed) {
    // The C library loads fine but has none of the eleven names.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void *>(&fopen), &info), 0);
    EncoderCard card;
    const auto r = kdx::bind_encoder_card(card, {info.dli_fname}, false);
    EXPECT_FALSE(r.ok);
    for (const char *name : {"read_encoders_", "configure_encoders", "take_measurement", "close_mfile"})
        EXPECT_NE(r.error.find(name), std::string::npos) << r.error;
    EXPECT_NE(r.error.find(info.dli_fname), std::string::npos) << r.error;
    EXPECT_FALSE(all_bound(card));
    EXPECT_EQ(card.read_encoders_, nullptr);
}

} // namespace
