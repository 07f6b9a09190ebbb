// Device URIs of queues behind the backend: which ones name a printer whose
// backend can be run, and which stop the queue.
#include "DeviceUri.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "TempDir.h"

namespace {

class DeviceUriTest : public testing::Test {
 protected:
  void SetUp() override {
    mkdir((dir / "backend").c_str(), 0755);
    for (const char* name : {"socket", "ipp", "usb", "a+b.c-d"}) {
      WriteFile(dir / (std::string("backend/") + name), "#!/bin/true\n");
      chmod((dir / (std::string("backend/") + name)).c_str(), 0755);
    }
    WriteFile(dir / "backend/notexec", "");
    chmod((dir / "backend/notexec").c_str(), 0644);
    mkdir((dir / "backend/folder").c_str(), 0755);
    WriteFile(dir / "kolvane", "");
    chmod((dir / "kolvane").c_str(), 0755);
  }
  TempDir dir;
};

TEST_F(DeviceUriTest, AnInnerUriNamesTheBackendToRun) {
  struct Case {
    const char* uri;
    const char* inner;
    const char* scheme;
  };
  const Case cases[] = {
      {"kolvane:socket://10.0.0.5:9100", "socket://10.0.0.5:9100", "socket"},
      {"kolvane:ipp://printer.local/ipp/print", "ipp://printer.local/ipp/print", "ipp"},
      {"kolvane:usb://HP/LaserJet?serial=1", "usb://HP/LaserJet?serial=1", "usb"},
      {"kolvane:a+b.c-d:x", "a+b.c-d:x", "a+b.c-d"},
  };
  for (const Case& c : cases) {
    DeviceUri uri;
    std::string error;
    ASSERT_TRUE(uri.Parse(c.uri, dir.path(), error)) << c.uri << ": " << error;
    EXPECT_EQ(c.inner, uri.inner);
    EXPECT_EQ(c.scheme, uri.scheme);
    EXPECT_EQ(dir / (std::string("backend/") + c.scheme), uri.backendPath);
  }
}

TEST_F(DeviceUriTest, AUriWithoutARunnablePrinterBackendIsRefusedWithAReason) {
  struct Case {
    const char* uri;
    const char* says;
  };
  const Case cases[] = {
      {"kolvane:", "não diz qual é a impressora"},
      {"kolvane", "não começa com"},
      {"socket://10.0.0.5:9100", "não começa com"},
      {"kolvane:socket", "não diz qual é a impressora"},
      {"kolvane:nosuch://x", "Não há programa de saída"},
      {"kolvane:notexec://x", "Não há programa de saída"},
      {"kolvane:folder://x", "Não há programa de saída"},
      {"kolvane:kolvane:socket://x", "esquema inválido"},
      {"kolvane:../kolvane://x", "esquema inválido"},
      {"kolvane:a/b://x", "esquema inválido"},
      {"kolvane:1ipp://x", "esquema inválido"},
      {"kolvane::x", "esquema inválido"},
  };
  for (const Case& c : cases) {
    DeviceUri uri;
    std::string error;
    EXPECT_FALSE(uri.Parse(c.uri, dir.path(), error)) << c.uri;
    EXPECT_NE(std::string::npos, error.find(c.says)) << c.uri << ": " << error;
  }
}

// What may be shown of a URI: everything but its user information.
TEST(DeviceUriShownTest, UserInformationIsLeftOut) {
  struct Case {
    const char* uri;
    const char* shown;
  };
  const Case cases[] = {
      {"ipp://user:secret@host/ipp/print", "ipp://host/ipp/print"},
      {"smb://DOMAIN;user:p@ss@server/share", "smb://server/share"},
      {"ipps://user@host:631", "ipps://host:631"},
      {"socket://10.0.0.5:9100", "socket://10.0.0.5:9100"},
      {"lpd://host/queue?contimeout=30&user=x@y", "lpd://host/queue?contimeout=30&user=x@y"},
      {"usb://HP/LaserJet?serial=1", "usb://HP/LaserJet?serial=1"},
      {"a+b.c-d:x", "a+b.c-d:x"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.shown, DeviceUri::WithoutUserInfo(c.uri)) << c.uri;
}

TEST_F(DeviceUriTest, ErrorsShowNoCredentials) {
  DeviceUri uri;
  std::string error;
  EXPECT_FALSE(uri.Parse("kolvane:nosuch://user:s3cret@host/x", dir.path(), error));
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(std::string::npos, error.find("s3cret")) << error;
  EXPECT_FALSE(uri.Parse("kolvane:b@d://user:s3cret@host/x", dir.path(), error));
  EXPECT_EQ(std::string::npos, error.find("s3cret")) << error;
}

}  // namespace
