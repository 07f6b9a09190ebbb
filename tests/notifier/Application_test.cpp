#include "Application.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

#include "Error.h"

namespace {

// The notifier has no Application object: the hook works through the class.
TEST(ApplicationTest, OnErrorWritesTheMessageAndALineFeedToStandardError) {
  ASSERT_EQ(nullptr, Application::pThis);
  std::ostringstream captured;
  std::streambuf* original = std::cerr.rdbuf(captured.rdbuf());
  // Deleted by OnError; a leak or a second delete fails the sanitizer builds.
  Application::OnError(new Error("Falha ao abrir a porta 7001"));
  std::cerr.rdbuf(original);
  EXPECT_EQ("Falha ao abrir a porta 7001\n", captured.str());
}

}  // namespace
