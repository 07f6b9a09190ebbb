#include "NotifyUser.h"

#include <string>

#include "Error.h"
#include "Hooks.h"
#include "TCPClient.h"

void notify_user(const char* message) {
  try {
    TCPClient client;
    std::string host = "localhost";
    std::string port = "7001";
    client.Open(host, port);
    client.Add("Status de impressão");
    client.Add(message);
    client.Add("printer-error");
    client.End();
    client.Save();
  } catch (Error* error) {
    Kolvane::Report(error);
  }
}
