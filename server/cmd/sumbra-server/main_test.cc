#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/base/text.h"
#include "server/cmd/sumbra-server/config.h"
#include "tests/support/testutil.h"

namespace sumbra::server {
namespace {

using testutil::RunCommand;

std::string Binary() { return testutil::BuildDir() + "/server/cmd/sumbra-server/sumbra-server"; }

TEST(EnvTest, FallsBackToEarlierName) {
  struct Case {
    const char* sumbra;
    const char* dravik;
    std::string want;
  } cases[] = {
      {"", "/old", "/old"},
      {nullptr, "/old", "/old"},
      {"/new", "/old", "/new"},
      {nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    if (c.sumbra) {
      setenv("SUMBRA_DATA", c.sumbra, 1);
    } else {
      unsetenv("SUMBRA_DATA");
    }
    if (c.dravik) {
      setenv("DRAVIK_DATA", c.dravik, 1);
    } else {
      unsetenv("DRAVIK_DATA");
    }
    EXPECT_EQ(Env("SUMBRA_DATA"), c.want);
  }
  unsetenv("SUMBRA_DATA");
  unsetenv("DRAVIK_DATA");
}

TEST(ParseFlagsTest, EnvironmentAndFlags) {
  setenv("DRAVIK_DATA", "/twin", 1);
  setenv("SUMBRA_BONJOUR", "OFF", 1);
  unsetenv("SUMBRA_ADDR");
  Config c = ParseFlags({});
  EXPECT_EQ(c.dataDir, "/twin");
  EXPECT_EQ(c.addr, ":7744");
  EXPECT_TRUE(c.announce);  // only exactly "off" switches it off
  setenv("SUMBRA_BONJOUR", "off", 1);
  EXPECT_FALSE(ParseFlags({}).announce);
  EXPECT_TRUE(ParseFlags({"-bonjour"}).announce);
  EXPECT_EQ(ParseFlags({"-data", "/flag"}).dataDir, "/flag");
  unsetenv("DRAVIK_DATA");
  unsetenv("SUMBRA_BONJOUR");
}

TEST(ParseFlagsTest, OnlineServicesFromTheEnvironment) {
  for (const OnlineVariable& v : kOnlineVariables) unsetenv(v.name);
  unsetenv("SUMBRA_ONLINE");
  Config plain = ParseFlags({});
  EXPECT_EQ(plain.online.tmdbAPI, PublicOnlineServices().tmdbAPI);
  EXPECT_TRUE(plain.online.tmdbAPI.starts_with("https://"));
  EXPECT_EQ(plain.online.openSubtitlesKey, "");  // no key is built in

  setenv("SUMBRA_TMDB_API", "http://127.0.0.1:8080/tmdb/", 1);
  setenv("SUMBRA_SUBDL_DOWNLOAD", "http://127.0.0.1:8081", 1);
  setenv("SUMBRA_OPENSUBTITLES_KEY", "dummy-key/", 1);
  Config c = ParseFlags({});
  EXPECT_EQ(c.online.tmdbAPI, "http://127.0.0.1:8080/tmdb");
  EXPECT_EQ(c.online.subdlDownload, "http://127.0.0.1:8081");
  EXPECT_EQ(c.online.openSubtitlesKey, "dummy-key/");
  EXPECT_EQ(c.online.omdbAPI, PublicOnlineServices().omdbAPI);
  // Off: no service but the ones named.
  setenv("SUMBRA_ONLINE", "off", 1);
  Config off = ParseFlags({});
  EXPECT_EQ(off.online.tmdbAPI, "http://127.0.0.1:8080/tmdb");
  EXPECT_EQ(off.online.omdbAPI, "");
  EXPECT_EQ(off.online.wikipediaAPI, "");
  for (const OnlineVariable& v : kOnlineVariables) unsetenv(v.name);
  setenv("SUMBRA_ONLINE", "off", 1);  // as the suite runs
}

TEST(ProgramTest, ExitCodesAndUsage) {
  struct Case {
    std::string args;
    int code;
    std::string in_output;
  } cases[] = {
      {"-h", 0, "lire un jeton d'administration local sur l'entrée standard"},
      {"-help", 0, "-addr string\n    \tadresse d'écoute (default \":7744\")"},
      {"-nope", 2, "flag provided but not defined: -nope"},
      {"frobnicate", 1,
       "sumbra-server : commande inconnue : frobnicate (install, uninstall, start, stop)"},
      {"''", 1, "commande inconnue :  (install"},
      // The opened services are checked before anything starts.
      {"SUMBRA_LOCAL_SERVICES=127.0.0.1:8000", 2,
       "sumbra-server : SUMBRA_LOCAL_SERVICES : service local « 127.0.0.1:8000 » : boucle locale, "
       "lien local et multidiffusion restent refusés"},
      {"SUMBRA_LOCAL_SERVICES=nas:8000", 2, "service local « nas:8000 » : adresse IP et port"},
  };
  for (const auto& c : cases) {
    // "NAME=value" words go to the environment.
    std::string env, args;
    for (const std::string& w : Split(c.args, " ")) {
      (w.find('=') != std::string::npos && w.starts_with("SUMBRA_") ? env : args) += w + " ";
    }
    auto r = RunCommand("env " + env + testutil::ShellQuote(Binary()) + " " + args + " 2>&1");
    EXPECT_EQ(r.exit_code, c.code) << c.args;
    EXPECT_NE(r.out.find(c.in_output), std::string::npos) << c.args << ": " << r.out;
  }
}

TEST(ProgramTest, ShortLocalTokenStopsBeforeStart) {
  testutil::TempDir dir;
  std::string cmd = "printf '%31s\\n' | tr ' ' x | " + testutil::ShellQuote(Binary()) +
                    " -local-token-stdin -bonjour=false -addr 127.0.0.1:0 -data " +
                    testutil::ShellQuote(dir / "data") + " 2>&1";
  auto r = RunCommand(cmd);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("jeton local absent ou trop court sur l'entrée standard"), std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace sumbra::server
