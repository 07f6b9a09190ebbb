#include "Error.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "ErrorAI.h"

namespace {

TEST(ErrorTest, SystemCallErrorComposesFiveLinesForSendFromSocketSave) {
  errno = 32;
  std::unique_ptr<Error> error(new Error(1, "send", "Socket::Save"));
  const std::string expected = std::string(
                                   "Uma função do programa retornou um resultado inesperado.\n"
                                   "Função que provocou o problema:send\n"
                                   "Chamado de:Socket::Save\n"
                                   "Código de erro:32\n"
                                   "Mensagem de erro:") +
                               strerror(32) + "\n";
  EXPECT_EQ(expected, error->message);
  EXPECT_EQ(1, error->type);
  EXPECT_EQ(32, error->code);
}

}  // namespace
