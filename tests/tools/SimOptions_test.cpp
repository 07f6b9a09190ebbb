/*
 * Checks how a command line becomes the simulator's settings: accepted spellings, defaults, help
 * and refusals. Each test passes its arguments through the Parse helper into a fresh SimOptions,
 * then looks at the outcome and the fields. Rules given as options are checked by asking the
 * resulting script what it decides for a message.
 */
#include "SimOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kvsim::SimOptions;
using kvsim::SimPlan;

SimOptions::Outcome Parse(std::vector<const char*> args, SimOptions& options, std::string& error) {
  // Stands in for argv[0], so the cases list only real arguments. `args` is a copy, which leaves
  // the caller's list unchanged.
  args.insert(args.begin(), "kvsimserver");
  return options.Parse(static_cast<int>(args.size()), args.data(), error);
}

TEST(SimOptionsTest, TakesEveryOptionInBothSpellings) {
  SimOptions options;
  std::string error;
  ASSERT_EQ(
      SimOptions::Outcome::kRun,
      Parse({"--ready", "--quiet", "--clock", "--address", "10.77.0.1", "--record=/tmp/r.log", "--message", "Olá\tx", "--first-reg-id",
             "4294967313", "--first-job-id=-5", "--status", "ACC@1=3", "--close=REG@%2", "7400"},
            options, error))
      << error;
  EXPECT_EQ(7400, options.port);
  EXPECT_TRUE(options.ready);
  EXPECT_TRUE(options.quiet);
  EXPECT_TRUE(options.clock);
  EXPECT_EQ("10.77.0.1", options.address);
  EXPECT_EQ("/tmp/r.log", options.record);
  EXPECT_EQ("Olá\tx", options.message);
  // 4294967313 is 2^32 + 17: an identifier cut to 32 bits would come out as 17.
  EXPECT_EQ(4294967313L, options.firstRegistrationId);
  EXPECT_EQ(-5, options.firstJobId);
  EXPECT_EQ(3, options.script.Decide("ACC", 1, 1).status);
  // REG@%2 means every second registration, so number 2 is closed and number 3 gets its normal
  // reply.
  EXPECT_EQ(SimPlan::Action::kClose, options.script.Decide("REG", 2, 2).action);
  EXPECT_EQ(SimPlan::Action::kReply, options.script.Decide("REG", 3, 3).action);
}

TEST(SimOptionsTest, DefaultsServeNormallyToStandardOutput) {
  SimOptions options;
  std::string error;
  ASSERT_EQ(SimOptions::Outcome::kRun, Parse({"0"}, options, error)) << error;
  // Port 0 is a valid value, while -1 and 65536 are refused further down.
  EXPECT_EQ(0, options.port);
  EXPECT_EQ("-", options.record);
  EXPECT_FALSE(options.ready);
  EXPECT_FALSE(options.clock);
  EXPECT_EQ("127.0.0.1", options.address);
  EXPECT_EQ("", options.message);
  EXPECT_EQ(1, options.firstRegistrationId);
  EXPECT_EQ(1, options.firstJobId);
}

TEST(SimOptionsTest, HelpWinsOverTheRest) {
  SimOptions options;
  std::string error;
  EXPECT_EQ(SimOptions::Outcome::kHelp, Parse({"--help"}, options, error));
  // Neither line names a port, which would be an error without --help.
  EXPECT_EQ(SimOptions::Outcome::kHelp, Parse({"--status", "ACC=3", "--help"}, options, error));
}

TEST(SimOptionsTest, RefusesBadCommandLines) {
  // From the fifth case on, each line also carries the valid port 7400, so the fault named beside
  // it is the only reason to refuse it.
  const std::vector<std::vector<const char*>> cases = {
      {},                               // no port
      {"7400", "7401"},                 // two ports
      {"65536"},                        // out of range
      {"-1"},                           // not a port
      {"--bogus", "7400"},              // unknown option
      {"7400", "--record"},             // value missing
      {"--record=", "7400"},            // empty file name
      {"--ready=yes", "7400"},          // flag with a value
      {"--first-job-id", "x", "7400"},  // not a number
      {"--status", "ACC@0=3", "7400"},  // bad rule
      {"--address", "ws01", "7400"},    // not an IPv4 address
      {"--address=::1", "7400"},        // nor is this
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const char* arg : args) shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    SimOptions options;
    std::string error;
    EXPECT_EQ(SimOptions::Outcome::kError, Parse(args, options, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
