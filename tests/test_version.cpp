// The usage banner names the version as users have always seen it
// ("BRESK v0.2 (...)") and is kept as it is; the project version in
// CMakeLists.txt is the one every package takes. They must agree on major and
// minor, so that a change to one without the other fails here.
#include "run_program.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#ifndef BRESK_PROJECT_VERSION
#error "BRESK_PROJECT_VERSION (the project version) must be defined by the build"
#endif

namespace {

TEST(Version, UsageBannerAgreesWithTheProjectVersion)
{
    const run_result result = run_bresk({});
    ASSERT_EQ(result.exit_status, 0) << result.err;
    const std::string first_line = result.out.substr(0, result.out.find('\n'));
    std::smatch banner;
    ASSERT_TRUE(std::regex_match(first_line, banner, std::regex(R"(BRESK v([0-9]+)\.([0-9]+) \(.*\))")))
        << "the usage text's first line is not a version banner: " << first_line;

    const std::string project = BRESK_PROJECT_VERSION;
    std::smatch version;
    ASSERT_TRUE(std::regex_match(project, version, std::regex(R"(([0-9]+)\.([0-9]+)(\.[0-9]+)*)")))
        << "the project version is not MAJOR.MINOR[.PATCH]: " << project;

    EXPECT_EQ(banner[1].str() + "." + banner[2].str(), version[1].str() + "." + version[2].str())
        << "the usage banner (" << first_line << ") and the project version (" << project
        << ", project() in CMakeLists.txt) disagree: change both together";
}

}  // namespace
