/*
 * Checks the command line parser, which yields either Options with the config path and the
 * remaining arguments or an OptionsError with a message, and also the usage text. The caller hands
 * in the default path, DEF in the parser tests.
 */
#include <gtest/gtest.h>

#include "config/options.h"

using config::Options;
using config::OptionsError;

// A lone dash is an ordinary argument and stays in rest, while a double dash ends the options and
// is dropped. An empty value after the equals sign counts as given, so it replaces the default.
TEST(Options, ParsesConfigAndStopsAtFirstNonOption) {
    struct Case {
        std::vector<std::string> args;
        std::string config;
        std::vector<std::string> rest;
    } cases[] = {
        {{}, "DEF", {}},
        {{"debug"}, "DEF", {"debug"}},
        {{"-config", "/etc/x.ini"}, "/etc/x.ini", {}},
        {{"-config=/etc/x.ini", "v"}, "/etc/x.ini", {"v"}},
        {{"--config", "a b.ini", "install"}, "a b.ini", {"install"}},
        {{"--config=", "v"}, "", {"v"}},
        {{"v", "-config", "x"}, "DEF", {"v", "-config", "x"}},
        {{"-", "v"}, "DEF", {"-", "v"}},
        {{"--", "-config"}, "DEF", {"-config"}},
    };
    for (auto& c : cases) {
        auto r = config::ParseOptions(c.args, "DEF");
        ASSERT_TRUE(std::holds_alternative<Options>(r));
        auto& o = std::get<Options>(r);
        EXPECT_EQ(o.config, c.config);
        EXPECT_EQ(o.rest, c.rest);
    }
}

// Names are case-sensitive, and one or two leading dashes are accepted but not three.
TEST(Options, RejectsUnknownAndIncompleteOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-x"}, "flag provided but not defined: -x"},
        {{"-Config", "a"}, "flag provided but not defined: -Config"},
        {{"-config"}, "flag needs an argument: -config"},
        {{"---config", "a"}, "bad flag syntax: ---config"},
    };
    for (auto& c : cases) {
        auto r = config::ParseOptions(c.args, "DEF");
        ASSERT_TRUE(std::holds_alternative<OptionsError>(r)) << c.message;
        EXPECT_EQ(std::get<OptionsError>(r).message, c.message);
    }
}

// Looks for pieces of the text, so the layout may change, but the default path has to appear in
// double quotes.
TEST(Options, UsageNamesTheOptionAndItsHelp) {
    auto u = config::Usage("halden-client-service", "/opt/h/setting.ini");
    EXPECT_NE(u.find("-config string"), std::string::npos);
    EXPECT_NE(u.find("set storage config file."), std::string::npos);
    EXPECT_NE(u.find("\"/opt/h/setting.ini\""), std::string::npos);
}
