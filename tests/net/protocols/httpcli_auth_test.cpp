// The HTTP client's relocations, authentication (Basic, Digest, NTLM) and
// proxies (HTTP with CONNECT, SOCKS) against real servers on 127.0.0.1.
#include <gtest/gtest.h>

#include <string>

#include "net/protocols/httpcli.h"
#include "platform/messages.h"
#include "tests/net/protocols/httpcli_testutil.h"
#include "tests/net/protocols/memstream.h"
#include "tests/peers/httpclipeers.h"

using namespace yux::net;
using yux::test::MemStream;

namespace {

std::string Url(int port, const std::string& path, const std::string& scheme = "http",
                const std::string& host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(port) + path;
}

// Runs a blocking GET; the EHttpException's code, or 0.
int Get(THttpCli& cli, const std::string& url, MemStream& body) {
  cli.URL = url;
  cli.ResponseBody = &body;
  try {
    cli.RunRequestBlocking(httpGET);
  } catch (const EHttpException& e) {
    return e.ErrorCode;
  }
  return 0;
}

class NginxServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (yux::test::FindProgram("nginx").empty()) return;
    nginx_ = new yux::test::NginxPeer;
    const std::string dir = nginx_->Dir().str();
    yux::test::WriteFile(nginx_->Dir() / "htpasswd", "alice:{PLAIN}s3cret\n");
    // A chain of relocations in every form: relative, absolute path,
    // "//host" and http to https.
    std::string chain =
        "absolute_redirect off;\n"
        "location = /c0 { return 302 c1; }\n"
        "location = /c1 { return 302 c2; }\n"
        "location = /c2 { return 302 /c3; }\n"
        "location = /c3 { return 302 //127.0.0.1:{PORT}/c4; }\n"
        "location = /c4 { return 302 https://127.0.0.1:{SSLPORT}/c5; }\n"
        "location = /c5 { return 302 /final.txt; }\n"
        "location /basic/ { auth_basic \"yux\"; auth_basic_user_file " + dir + "/htpasswd; }\n";
    if (!nginx_->Start(chain)) {
      delete nginx_;
      nginx_ = nullptr;
      return;
    }
    yux::test::WriteFile(nginx_->Www() / "final.txt", "the end of the chain");
    std::filesystem::create_directories(nginx_->Www() / "basic");
    yux::test::WriteFile(nginx_->Www() / "basic" / "doc.txt", "behind basic");
    yux::test::WriteFile(nginx_->Www() / "plain.txt", "plain document");
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    YUX_REQUIRE_PROGRAM("nginx");
    ASSERT_NE(nginx_, nullptr) << "nginx did not start";
  }
  static yux::test::NginxPeer* nginx_;
};
yux::test::NginxPeer* NginxServer::nginx_ = nullptr;

TEST_F(NginxServer, FiveRelocationsAreFollowedTheSixthIsAnError) {
  THttpCli cli;
  MemStream body;
  std::vector<std::string> urls;
  cli.OnLocationChange = [&](THttpCli* c) { urls.push_back(c->URL); };
  ASSERT_EQ(Get(cli, Url(nginx_->Port, "/c1"), body), 0) << cli.ResponseReason;
  EXPECT_EQ(cli.ResponseStatus, 200);
  EXPECT_EQ(body.data(), "the end of the chain");
  EXPECT_EQ(cli.LocationChangeCurCount, 5);
  EXPECT_EQ(urls, (std::vector<std::string>{
                      Url(nginx_->Port, "/c2"), Url(nginx_->Port, "/c3"),
                      Url(nginx_->Port, "/c4"), Url(nginx_->SslPort, "/c5", "https"),
                      Url(nginx_->SslPort, "/final.txt", "https")}));

  MemStream more;
  EXPECT_EQ(Get(cli, Url(nginx_->Port, "/c0"), more), httperrTooManyRelocations);
  EXPECT_EQ(cli.ResponseReason, "Too many relocations");
  EXPECT_EQ(cli.LocationChangeCurCount, 6);

  // A POST that is relocated with 302 fetches the new place with GET.
  MemStream post("data");
  MemStream answer;
  THttpCli poster;
  poster.RequestBody = &post;
  poster.ResponseBody = &answer;
  poster.URL = Url(nginx_->SslPort, "/c5", "https");
  ASSERT_NO_THROW(poster.Post()) << poster.ResponseReason;
  EXPECT_EQ(poster.RequestType(), httpGET);
  EXPECT_EQ(answer.data(), "the end of the chain");

  // Allowed by the application, the chain goes on.
  MemStream allowed;
  cli.OnLocationChangeExceeded = [](THttpCli*, int, bool& allowMore) { allowMore = true; };
  EXPECT_EQ(Get(cli, Url(nginx_->Port, "/c0"), allowed), 0);
  EXPECT_EQ(allowed.data(), "the end of the chain");
}

TEST_F(NginxServer, BasicAuthenticationRightAndWrongPassword) {
  THttpCli cli;
  MemStream body;
  cli.Username = "alice";
  cli.Password = "s3cret";
  ASSERT_EQ(Get(cli, Url(nginx_->Port, "/basic/doc.txt"), body), 0) << cli.ResponseReason;
  EXPECT_EQ(body.data(), "behind basic");

  THttpCli wrong;
  MemStream page;
  wrong.Username = "alice";
  wrong.Password = "wrong";
  EXPECT_EQ(Get(wrong, Url(nginx_->Port, "/basic/doc.txt"), page), 401);
  // Without credentials: 401 as well.
  THttpCli none;
  MemStream page2;
  EXPECT_EQ(Get(none, Url(nginx_->Port, "/basic/doc.txt"), page2), 401);
}

TEST_F(NginxServer, HttpsSendsTheServerNameOfTheUrl) {
  THttpCli cli;
  MemStream body;
  ASSERT_EQ(Get(cli, Url(nginx_->SslPort, "/plain.txt?sni", "https", "localhost"), body), 0)
      << cli.ResponseReason;
  EXPECT_EQ(body.data(), "plain document");
  std::string line;
  yux::platform::WaitPumping(
      [&] {
        line = yux::test::LogLineWith(nginx_->AccessLog(), "/plain.txt?sni");
        return !line.empty();
      },
      5000, 20);
  EXPECT_NE(line.find("\"localhost\""), std::string::npos) << line;
}

TEST(HttpCliAuth, LighttpdDigestRightAndWrongPassword) {
  YUX_REQUIRE_PROGRAM("lighttpd");
  yux::test::LighttpdDigestPeer peer;
  ASSERT_TRUE(peer.Start("bob", "digest-pw"));
  yux::test::WriteFile(peer.Www() / "doc.txt", "behind digest");
  THttpCli cli;
  MemStream body;
  cli.Username = "bob";
  cli.Password = "digest-pw";
  ASSERT_EQ(Get(cli, Url(peer.Port, "/doc.txt"), body), 0) << cli.ResponseReason;
  EXPECT_EQ(body.data(), "behind digest");
  // The challenge is kept: with Digest chosen, the next request answers it
  // at once.
  cli.ServerAuth = httpAuthDigest;
  MemStream again;
  int answers = 0;
  cli.OnHeaderEnd = [&](THttpCli*) { ++answers; };
  ASSERT_EQ(Get(cli, Url(peer.Port, "/doc.txt"), again), 0) << cli.ResponseReason;
  EXPECT_EQ(again.data(), "behind digest");
  EXPECT_EQ(answers, 1);

  THttpCli wrong;
  MemStream page;
  wrong.Username = "bob";
  wrong.Password = "wrong";
  EXPECT_EQ(Get(wrong, Url(peer.Port, "/doc.txt"), page), 401);
}

// ---------------------------------------------------------------------------

class PythonServerAuth : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.Start());
    ASSERT_TRUE(b_.Start());
  }
  yux::test::PythonHttpPeer a_, b_;
};

TEST_F(PythonServerAuth, PostSurvivesA307WithItsBody) {
  std::string sent = yux::test::PatternBytes(20000);
  MemStream request(sent);
  MemStream answer;
  THttpCli cli;
  cli.RequestBody = &request;
  cli.ResponseBody = &answer;
  cli.URL = Url(a_.Port, "/r307");
  ASSERT_NO_THROW(cli.Post()) << cli.ResponseReason;
  EXPECT_EQ(cli.LocationChangeCurCount, 1);
  EXPECT_EQ(cli.RequestType(), httpPOST);
  std::string got = answer.data();
  std::size_t split = got.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << got.substr(0, 200);
  EXPECT_NE(got.find("Content-Length: 20000\r\n"), std::string::npos);
  EXPECT_TRUE(got.substr(split + 4) == sent);
}

TEST_F(PythonServerAuth, RelocationToAnotherPortDropsTheCredentials) {
  THttpCli cli;
  MemStream body;
  cli.Username = "alice";
  cli.Password = "s3cret";
  std::string target = Url(b_.Port, "/headers");
  ASSERT_EQ(Get(cli, Url(a_.Port, "/relocate?to=" + target), body), 0) << cli.ResponseReason;
  EXPECT_EQ(cli.URL, target);
  EXPECT_NE(body.data().find("Host: 127.0.0.1:" + std::to_string(b_.Port)), std::string::npos)
      << body.data();
  EXPECT_EQ(body.data().find("Authorization"), std::string::npos) << body.data();

  // Credentials in the URL belong to its host as well.
  THttpCli inUrl;
  MemStream body2;
  std::string withCreds = "http://alice:s3cret@127.0.0.1:" + std::to_string(a_.Port) +
                          "/relocate?to=" + target;
  ASSERT_EQ(Get(inUrl, withCreds, body2), 0) << inUrl.ResponseReason;
  EXPECT_EQ(body2.data().find("Authorization"), std::string::npos) << body2.data();
}

TEST_F(PythonServerAuth, NtlmExchangeCheckedByTheServer) {
  for (const char* version : {"1.0", "1.1"}) {
    SCOPED_TRACE(version);
    THttpCli cli;
    cli.SetRequestVer(version);
    MemStream body;
    cli.Username = "alice";
    cli.Password = "s3cret";
    std::vector<std::string> sent;
    cli.OnCommand = [&](THttpCli*, std::string& line) { sent.push_back(line); };
    ASSERT_EQ(Get(cli, Url(a_.Port, "/ntlm"), body), 0) << cli.ResponseReason << body.data();
    EXPECT_EQ(body.data(), "ntlm ok");
    int ntlmLines = 0;
    for (const auto& l : sent) ntlmLines += l.rfind("Authorization: NTLM ", 0) == 0;
    EXPECT_EQ(ntlmLines, 2);
    if (std::string(version) == "1.0")
      EXPECT_NE(std::find(sent.begin(), sent.end(), "Connection: Keep-alive"), sent.end());
  }
  THttpCli wrong;
  MemStream page;
  wrong.Username = "alice";
  wrong.Password = "nope";
  EXPECT_EQ(Get(wrong, Url(a_.Port, "/ntlm"), page), 403);
}

TEST_F(PythonServerAuth, NtlmToAProxy) {
  // The Python server plays the proxy: it sees the whole URL and answers
  // 407 with Proxy-Authenticate.
  THttpCli cli;
  MemStream body;
  cli.Proxy = "127.0.0.1:" + std::to_string(a_.Port);
  cli.ProxyUsername = "alice";
  cli.ProxyPassword = "s3cret";
  std::vector<std::string> sent;
  cli.OnCommand = [&](THttpCli*, std::string& line) { sent.push_back(line); };
  ASSERT_EQ(Get(cli, "http://www.example.invalid/proxy-ntlm", body), 0)
      << cli.ResponseReason << body.data();
  EXPECT_EQ(body.data(), "ntlm ok");
  int ntlmLines = 0;
  for (const auto& l : sent) ntlmLines += l.rfind("Proxy-Authorization: NTLM ", 0) == 0;
  EXPECT_EQ(ntlmLines, 2);
  EXPECT_NE(std::find(sent.begin(), sent.end(), "Proxy-Connection: Keep-alive"), sent.end());

  THttpCli wrong;
  MemStream page;
  wrong.Proxy = cli.Proxy;
  EXPECT_EQ(Get(wrong, "http://www.example.invalid/proxy-ntlm", page), 407);
}

// ---------------------------------------------------------------------------
// Proxies

class Proxies : public NginxServer {};

TEST_F(Proxies, TinyproxyBasicGetAndConnect) {
  YUX_REQUIRE_PROGRAM("tinyproxy");
  yux::test::TempDir conf;
  yux::test::PeerProcess proxy;
  int port = 0;
  ASSERT_TRUE(yux::test::StartTinyproxy(proxy, port, conf, "carol", "proxy-pw", nginx_->SslPort));
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    THttpCli cli;
    MemStream body;
    cli.Proxy = "127.0.0.1";
    cli.ProxyPort = std::to_string(port);
    cli.ProxyUsername = "carol";
    cli.ProxyPassword = "proxy-pw";
    std::vector<std::string> sent;
    cli.OnCommand = [&](THttpCli*, std::string& line) { sent.push_back(line); };
    int p = std::string(scheme) == "http" ? nginx_->Port : nginx_->SslPort;
    ASSERT_EQ(Get(cli, Url(p, "/plain.txt", scheme), body), 0) << cli.ResponseReason;
    EXPECT_EQ(body.data(), "plain document");
    ASSERT_FALSE(sent.empty());
    if (std::string(scheme) == "http")
      EXPECT_EQ(sent[0], "GET " + Url(p, "/plain.txt") + " HTTP/1.0");
    else
      EXPECT_EQ(sent[0], "CONNECT 127.0.0.1:" + std::to_string(p) + " HTTP/1.0");

    // Without credentials the proxy's 407 is raised.  With wrong ones this
    // tinyproxy answers 401 (and a WWW-Authenticate line of its own): raised
    // as well, never taken for a result.
    THttpCli none;
    MemStream page;
    none.Proxy = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(Get(none, Url(p, "/plain.txt", scheme), page), 407);
    THttpCli wrong;
    MemStream page2;
    wrong.Proxy = "127.0.0.1:" + std::to_string(port);
    wrong.ProxyUsername = "carol";
    wrong.ProxyPassword = "wrong";
    int code = Get(wrong, Url(p, "/plain.txt", scheme), page2);
    EXPECT_TRUE(code == 407 || code == 401) << code;
  }
}

TEST_F(Proxies, SquidDigestProxyAuthentication) {
  YUX_REQUIRE_PROGRAM("squid");
  yux::test::SquidDigestPeer squid;
  ASSERT_TRUE(squid.Start("dave", "squid-pw")) << squid.CacheLog();
  THttpCli cli;
  MemStream body;
  cli.Proxy = "127.0.0.1";
  cli.ProxyPort = std::to_string(squid.Port);
  cli.ProxyUsername = "dave";
  cli.ProxyPassword = "squid-pw";
  std::vector<std::string> sent;
  cli.OnCommand = [&](THttpCli*, std::string& line) { sent.push_back(line); };
  ASSERT_EQ(Get(cli, Url(nginx_->Port, "/plain.txt"), body), 0) << cli.ResponseReason;
  EXPECT_EQ(body.data(), "plain document");
  bool digest = false;
  for (const auto& l : sent) digest |= l.rfind("Proxy-Authorization: Digest ", 0) == 0;
  EXPECT_TRUE(digest);

  THttpCli wrong;
  MemStream page;
  wrong.Proxy = "127.0.0.1";
  wrong.ProxyPort = std::to_string(squid.Port);
  wrong.ProxyUsername = "dave";
  wrong.ProxyPassword = "wrong";
  EXPECT_EQ(Get(wrong, Url(nginx_->Port, "/plain.txt"), page), 407);
}

TEST_F(Proxies, DanteSocks5ToNginx) {
  YUX_REQUIRE_PROGRAM("danted");
  yux::test::TempDir conf;
  yux::test::PeerProcess dante;
  int port = 0;
  ASSERT_TRUE(yux::test::StartDante(dante, port, conf));
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    THttpCli cli;
    MemStream body;
    cli.SocksServer = "127.0.0.1";
    cli.SocksPort = std::to_string(port);
    cli.SocksLevel = "5";
    int socksConnected = -1;
    cli.OnSocksConnected = [&](THttpCli*, WORD e) { socksConnected = e; };
    int p = std::string(scheme) == "http" ? nginx_->Port : nginx_->SslPort;
    ASSERT_EQ(Get(cli, Url(p, "/plain.txt", scheme), body), 0) << cli.ResponseReason;
    EXPECT_EQ(body.data(), "plain document");
    EXPECT_EQ(socksConnected, 0);
  }
}

}  // namespace
