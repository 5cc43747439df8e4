// The HTTP client against real servers (nginx, Python's http.server) on
// 127.0.0.1: documents byte for byte, keep-alive, chunked and coded bodies,
// answers cut short or malformed, and the blocking form with its timeout.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/protocols/httpcli.h"
#include "platform/messages.h"
#include "tests/net/protocols/httpcli_testutil.h"
#include "tests/net/protocols/memstream.h"
#include "tests/peers/ftppeers.h"
#include "tests/peers/httpclipeers.h"
#include "tests/peers/sslfixture.h"
#include "tests/support/testsupport.h"

using namespace yux::net;
using yux::test::MemStream;

namespace {

std::string Url(int port, const std::string& path, const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

class NginxFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (yux::test::FindProgram("nginx").empty()) return;
    nginx_ = new yux::test::NginxPeer;
    if (!nginx_->Start("gzip on; gzip_min_length 1; gzip_types text/plain;")) {
      delete nginx_;
      nginx_ = nullptr;
      return;
    }
    for (int size : kSizes) {
      yux::test::WriteFile(nginx_->Www() / ("f" + std::to_string(size) + ".bin"),
                           yux::test::PatternBytes(size));
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
  }
  void SetUp() override {
    YUX_REQUIRE_PROGRAM("nginx");
    ASSERT_NE(nginx_, nullptr) << "nginx did not start";
  }
  static constexpr int kSizes[] = {0, 1, 8191, 8192, 8193, 3 * 1024 * 1024};
  static yux::test::NginxPeer* nginx_;
};
yux::test::NginxPeer* NginxFiles::nginx_ = nullptr;

TEST_F(NginxFiles, GetAndHeadByteForBytePlainAndHttps) {
  for (const char* scheme : {"http", "https"}) {
    int port = std::string(scheme) == "http" ? nginx_->Port : nginx_->SslPort;
    for (int size : kSizes) {
      SCOPED_TRACE(std::string(scheme) + " " + std::to_string(size));
      std::string path = "/f" + std::to_string(size) + ".bin";
      THttpCli cli;
      MemStream body;
      cli.ResponseBody = &body;
      cli.URL = Url(port, path, scheme);
      ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET)) << cli.ResponseReason;
      EXPECT_EQ(cli.ResponseStatus, 200);
      EXPECT_EQ(cli.ResponseLength, size);
      EXPECT_TRUE(body.data() == yux::test::PatternBytes(size)) << body.data().size();
      EXPECT_EQ(cli.DocumentName, "f" + std::to_string(size) + ".bin");

      MemStream headBody;
      cli.ResponseBody = &headBody;
      ASSERT_NO_THROW(cli.RunRequestBlocking(httpHEAD));
      EXPECT_EQ(cli.ResponseStatus, 200);
      EXPECT_EQ(cli.ResponseLength, size);
      EXPECT_EQ(headBody.data(), "");
    }
  }
}

TEST_F(NginxFiles, RangeRequestAndTheContentRangeOfItsAnswer) {
  THttpCli cli;
  MemStream body;
  cli.ResponseBody = &body;
  cli.URL = Url(nginx_->Port, "/f8193.bin");
  cli.ContentRangeBegin = "10";
  cli.ContentRangeEnd = "19";
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET));
  EXPECT_EQ(cli.ResponseStatus, 206);
  EXPECT_EQ(body.data(), yux::test::PatternBytes(8193).substr(10, 10));
  EXPECT_EQ(cli.ContentRangeBegin, "10");
  EXPECT_EQ(cli.ContentRangeEnd, "19");
  EXPECT_EQ(cli.AcceptRanges(), "");  // nginx names it only in full answers
}

TEST_F(NginxFiles, ContentCodingSendsNoAcceptEncodingAndGetsTheTextUncompressed) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a compressible text\n";
  yux::test::WriteFile(nginx_->Www() / "text.txt", text);
  THttpCli cli;
  cli.SetOptions({httpoEnableContentCoding});
  // Only the system's two codings: other tests of this program register
  // codings of their own in the process-wide list.
  const auto& items = cli.ContentCodingHnd().Items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string coding = items[i].Class->Coding;
    if (coding != "identity" && coding != "*") cli.ContentCodingHnd().SetItemEnabled(i, false);
  }
  MemStream body;
  cli.ResponseBody = &body;
  std::vector<std::string> sent;
  cli.OnCommand = [&](THttpCli*, std::string& line) { sent.push_back(line); };
  cli.URL = Url(nginx_->Port, "/text.txt");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET));
  for (const auto& line : sent) EXPECT_EQ(line.find("Accept-Encoding"), std::string::npos) << line;
  EXPECT_EQ(cli.ResponseContentEncoding, "");
  EXPECT_TRUE(body.data() == text);
}

TEST_F(NginxFiles, TwoRequestsShareOneKeptAliveConnection) {
  yux::test::WriteFile(nginx_->Www() / "a.txt", "first");
  yux::test::WriteFile(nginx_->Www() / "b.txt", "second");
  THttpCli cli;
  cli.SetRequestVer("1.1");
  MemStream body;
  cli.ResponseBody = &body;
  cli.URL = Url(nginx_->Port, "/a.txt");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET));
  EXPECT_FALSE(cli.CloseRequested);
  cli.URL = Url(nginx_->Port, "/b.txt");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET));
  EXPECT_EQ(body.data(), "firstsecond");
  // nginx writes the log line after the answer went out.
  std::string log;
  yux::platform::WaitPumping(
      [&] {
        log = nginx_->AccessLog();
        return !yux::test::LogLineWith(log, "GET /b.txt").empty();
      },
      5000, 20);
  std::string a = yux::test::LogLineWith(log, "GET /a.txt");
  std::string b = yux::test::LogLineWith(log, "GET /b.txt");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_EQ(a.substr(0, a.find(' ')), b.substr(0, b.find(' '))) << log;
  EXPECT_EQ(b.substr(b.find(' ') + 1, 2), "2 ") << log;  // the connection's second request
}

TEST_F(NginxFiles, BusyClientRefusesASecondRequest) {
  THttpCli cli;
  cli.URL = Url(nginx_->Port, "/f8192.bin");
  int done = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest, int e) { done = e; };
  cli.StartRequest(httpGET);
  try {
    cli.StartRequest(httpGET);
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 1);
  }
  ASSERT_TRUE(yux::platform::WaitPumping([&] { return done >= 0; }, 10000, 5));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(cli.ResponseStatus, 200);
}

// ---------------------------------------------------------------------------
// The scripted server

class PythonServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (yux::test::FindProgram("python3").empty()) return;
    py_ = new yux::test::PythonHttpPeer;
    if (!py_->Start()) {
      delete py_;
      py_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete py_;
    py_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(py_, nullptr) << "the Python server did not start"; }
  static yux::test::PythonHttpPeer* py_;
};
yux::test::PythonHttpPeer* PythonServer::py_ = nullptr;

TEST_F(PythonServer, PostEchoesBodiesWithExactLengthAndHostLines) {
  for (int size : {0, 10, 1024 * 1024}) {
    SCOPED_TRACE(size);
    std::string sent = yux::test::PatternBytes(size);
    MemStream request(sent);
    MemStream answer;
    THttpCli cli;
    cli.RequestBody = &request;
    cli.ResponseBody = &answer;
    cli.URL = Url(py_->Port, "/echo");
    ASSERT_NO_THROW(cli.Post()) << cli.ResponseReason;
    std::string got = answer.data();
    std::size_t split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string headers = got.substr(0, split + 2);
    EXPECT_NE(headers.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"),
              std::string::npos)
        << headers;
    EXPECT_NE(headers.find("Host: 127.0.0.1:" + std::to_string(py_->Port) + "\r\n"),
              std::string::npos)
        << headers;
    EXPECT_NE(headers.find("Content-Type: application/x-www-form-urlencoded\r\n"),
              std::string::npos);
    EXPECT_TRUE(got.substr(split + 4) == sent);
  }
}

TEST_F(PythonServer, ChunkedBodyDecodesByteForByte) {
  for (int size : {0, 1, 5000, 300000}) {
    SCOPED_TRACE(size);
    THttpCli cli;
    MemStream body;
    cli.ResponseBody = &body;
    cli.URL = Url(py_->Port, "/chunked?n=" + std::to_string(size));
    ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET)) << cli.ResponseReason;
    EXPECT_EQ(cli.ResponseTransferEncoding, "chunked");
    EXPECT_TRUE(body.data() == yux::test::PatternBytes(size)) << body.data().size();
  }
}

TEST_F(PythonServer, InterimContinueIsSkipped) {
  THttpCli cli;
  cli.SetRequestVer("1.1");
  MemStream body;
  cli.ResponseBody = &body;
  cli.URL = Url(py_->Port, "/continue");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET));
  EXPECT_EQ(cli.ResponseStatus, 200);
  EXPECT_EQ(body.data(), "after continue");
}

TEST_F(PythonServer, ShortOrDamagedBodiesEndInAnError) {
  struct Case {
    const char* path;
    int code;
  } cases[] = {{"/short", httperrBodyIncomplete},
               {"/chunk-cut", httperrBodyIncomplete},
               {"/chunk-bad", httperrBadChunk},
               {"/endless-header", httperrHeaderTooLarge},
               {"/huge-header", httperrHeaderTooLarge}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Blocking: raises.
    THttpCli cli;
    MemStream body;
    cli.ResponseBody = &body;
    cli.URL = Url(py_->Port, c.path);
    try {
      cli.RunRequestBlocking(httpGET);
      ADD_FAILURE() << "no exception";
    } catch (const EHttpException& e) {
      EXPECT_EQ(e.ErrorCode, c.code) << e.what();
    }
    // Asynchronous: the done event carries the error.
    THttpCli async;
    async.URL = cli.URL;
    int done = -1;
    async.OnRequestDone = [&](THttpCli*, THttpRequest, int e) { done = e; };
    async.StartRequest(httpGET);
    ASSERT_TRUE(yux::platform::WaitPumping([&] { return done >= 0; }, 10000, 5));
    EXPECT_EQ(done, c.code) << async.ResponseReason;
  }
}

TEST_F(PythonServer, DocumentWithoutHeader) {
  THttpCli cli;
  MemStream body;
  cli.ResponseBody = &body;
  cli.URL = Url(py_->Port, "/noheader");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET)) << cli.ResponseReason;
  EXPECT_EQ(body.data(), "<HTML><BODY>no header</BODY></HTML>\n");
  EXPECT_EQ(cli.ResponseContentType, "text/html");
  EXPECT_EQ(cli.DocumentName, "noheader.htm");
}

TEST_F(PythonServer, AbortEndsTheRunningRequest) {
  THttpCli cli;
  std::vector<std::pair<THttpRequest, int>> done;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest rq, int e) { done.push_back({rq, e}); };
  // Idle: a direct "OK".
  cli.Abort();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0], std::make_pair(httpABORT, 0));
  EXPECT_EQ(cli.ResponseStatus, 200);
  cli.URL = Url(py_->Port, "/silent");
  cli.StartRequest(httpGET);
  ASSERT_TRUE(yux::platform::WaitPumping([&] { return cli.State() == httpWaitingHeader; }, 5000, 5));
  cli.Abort();
  EXPECT_EQ(cli.State(), httpReady);
  ASSERT_TRUE(yux::platform::WaitPumping([&] { return done.size() == 2; }, 5000, 5));
  EXPECT_EQ(done[1], std::make_pair(httpGET, 3));
  EXPECT_EQ(cli.ResponseStatus, 404);
  EXPECT_EQ(cli.ResponseReason, "Connection aborted on request");
}

TEST_F(PythonServer, ClientFreedInsideItsOwnRequestDone) {
  for (bool deferred : {false, true}) {
    SCOPED_TRACE(deferred ? "ReleaseDeferred" : "delete");
    auto* cli = new THttpCli;
    bool done = false;
    cli->SetRequestVer("1.1");  // the connection stays open: the socket goes with the client
    cli->URL = Url(py_->Port, "/headers");
    cli->OnRequestDone = [&, deferred](THttpCli* c, THttpRequest, int) {
      done = true;
      if (deferred)
        c->ReleaseDeferred();
      else
        delete c;
    };
    cli->StartRequest(httpGET);
    ASSERT_TRUE(yux::platform::WaitPumping([&] { return done; }, 5000, 5));
    yux::platform::ProcessMessagesFor(50);
  }
}

TEST_F(PythonServer, CloseRequestEndsAKeptConnection) {
  THttpCli cli;
  cli.SetRequestVer("1.1");
  cli.URL = Url(py_->Port, "/headers");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET));
  ASSERT_EQ(cli.CtrlSocket().State(), wsConnected);
  int done = -1;
  cli.OnRequestDone = [&](THttpCli*, THttpRequest rq, int e) {
    EXPECT_EQ(rq, httpCLOSE);
    done = e;
  };
  cli.StartRequest(httpCLOSE);
  ASSERT_TRUE(yux::platform::WaitPumping([&] { return done >= 0; }, 5000, 5));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(cli.State(), httpReady);
  EXPECT_EQ(cli.CtrlSocket().State(), wsClosed);
}

TEST_F(PythonServer, SilentServerMakesTheBlockingRequestTimeOut) {
  THttpCli cli;
  cli.Timeout = 2;
  cli.URL = Url(py_->Port, "/silent");
  DWORD before = yux::platform::GetTickCount();
  try {
    cli.RunRequestBlocking(httpGET);
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_STREQ(e.what(), "Request aborted on timeout");
    EXPECT_EQ(e.ErrorCode, httperrCustomTimeOut);
  }
  DWORD took = yux::platform::GetTickCount() - before;
  EXPECT_GE(took, 2000u);
  EXPECT_LT(took, 8000u);
  EXPECT_EQ(cli.State(), httpReady);
}

TEST(HttpCli, ErrorsBeforeAnyAnswer) {
  // Nothing listens on the port: the connect fails.
  THttpCli cli;
  cli.URL = Url(yux::test::FreeLoopbackPort(), "/");
  try {
    cli.RunRequestBlocking(httpGET);
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(cli.ResponseStatus, 404);
    EXPECT_NE(cli.RequestDoneError, 0);
  }
  // An unknown protocol.
  cli.URL = "gopher://127.0.0.1/x";
  try {
    cli.RunRequestBlocking(httpGET);
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 501);
    EXPECT_STREQ(e.what(), "Protocol \"gopher\" not implemented");
  }
  // Nothing to post; a version that does not exist.
  try {
    cli.Post();
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 2);
  }
  try {
    cli.SetRequestVer("2.0");
    ADD_FAILURE() << "no exception";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, 5);
    EXPECT_STREQ(e.what(), "Insupported HTTP version");
  }
}

TEST(HttpCli, RequestThroughAProxyCarriesTheWholeUrlAndTheHostWithoutPort80) {
  std::string request;
  yux::test::ScriptedServer proxy([&](int fd, int) {
    request = yux::test::ReadHeaders(fd);
    std::string body = request.substr(0, request.find("\r\n"));
    request += yux::test::ReadExactly(fd, 10);
    yux::test::WriteAll(fd, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body);
  });
  THttpCli cli;
  cli.Proxy = "127.0.0.1";
  cli.ProxyPort = std::to_string(proxy.Port());
  MemStream post("0123456789");
  MemStream answer;
  cli.RequestBody = &post;
  cli.ResponseBody = &answer;
  cli.URL = "http://www.example.invalid/path/doc?q=1";
  ASSERT_NO_THROW(cli.Post()) << cli.ResponseReason;
  EXPECT_EQ(answer.data(), "POST http://www.example.invalid/path/doc?q=1 HTTP/1.0");
  EXPECT_NE(request.find("\r\nHost: www.example.invalid\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nContent-Length: 10\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nUser-Agent: Mozilla/4.0 (compatible; YUX)\r\n"), std::string::npos);
  EXPECT_EQ(request.substr(request.size() - 14), "\r\n\r\n0123456789");
}

TEST(HttpCli, RequestHeaderLinesInTheirOrder) {
  std::string request;
  yux::test::ScriptedServer server([&](int fd, int) {
    request = yux::test::ReadHeaders(fd);
    request += yux::test::ReadExactly(fd, 4);
    yux::test::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  THttpCli cli;
  cli.URL = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.Port()) + "/p?x=1";
  cli.Sender = "me@example.invalid";
  cli.Accept = "text/*";
  cli.Reference = "http://ref.example.invalid/";
  cli.Connection = "Keep-Alive";
  cli.AcceptLanguage = "en";
  cli.ContentTypePost = "text/plain";
  cli.Agent = "agent/1";
  cli.NoCache = true;
  cli.ProxyConnection = "keep-alive";
  cli.ModifiedSince = 25569.0 + 784111777.0 / 86400.0;  // 1994-11-06 08:49:37 UTC
  cli.ServerAuth = httpAuthBasic;
  cli.Cookie = "a=b";
  cli.ContentRangeBegin = "5";
  cli.ContentRangeEnd = "9";
  MemStream post("body");
  cli.RequestBody = &post;
  cli.OnCommand = [](THttpCli*, std::string& line) {
    if (line.rfind("Cookie:", 0) == 0) line += "; c=d";
  };
  cli.OnBeforeHeaderSend = [](THttpCli*, const std::string& method, std::vector<std::string>& h) {
    EXPECT_EQ(method, "POST");
    h.push_back("X-Extra: 1");
  };
  ASSERT_NO_THROW(cli.Post()) << cli.ResponseReason;
  const std::string port = std::to_string(server.Port());
  EXPECT_EQ(request,
            "POST /p?x=1 HTTP/1.0\r\n"
            "From: me@example.invalid\r\n"
            "Accept: text/*\r\n"
            "Referer: http://ref.example.invalid/\r\n"
            "Connection: Keep-Alive\r\n"
            "Accept-Language: en\r\n"
            "Content-Type: text/plain\r\n"
            "User-Agent: agent/1\r\n"
            "Host: 127.0.0.1:" + port + "\r\n"
            "Pragma: no-cache\r\n"
            "Proxy-Connection: keep-alive\r\n"
            "Content-Length: 4\r\n"
            "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Authorization: Basic YWxpY2U6czNjcmV0\r\n"
            "Cookie: a=b; c=d\r\n"
            "Range: bytes=5-9\r\n"
            "X-Extra: 1\r\n"
            "\r\n"
            "body");
  EXPECT_EQ(cli.ContentRangeBegin, "");  // used up by the request
  EXPECT_EQ(cli.DocumentName, "p");
}

}  // namespace

// A body delimited by the end of a TLS connection counts only when the
// server ended TLS with its close-notify; a stream cut without it may have
// lost its tail and ends in an error.
TEST(HttpCli, TlsBodyDelimitedByCloseNeedsTheCloseNotify) {
  YUX_REQUIRE_PROGRAM("/usr/bin/python3");
  const yux::test::TestPki& pki = yux::test::TestPki::Get();
  ASSERT_TRUE(pki.Ok());
  yux::test::TempDir tmp;
  const std::string script = (tmp / "cut.py").string();
  yux::test::WriteFile(script, R"(import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
ls = socket.socket()
ls.bind(("127.0.0.1", 0))
ls.listen(1)
print("PORT", ls.getsockname()[1], flush=True)
conn, _ = ls.accept()
conn.settimeout(10)
t = ctx.wrap_socket(conn, server_side=True)
data = b""
while b"\r\n\r\n" not in data:
    data += t.recv(1000)
t.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbody without length")
if sys.argv[3] == "notify":
    t.unwrap().close()
else:
    # Python closes the socket without the close-notify.
    t.close()
print("DONE", flush=True)
)");
  for (const char* mode : {"notify", "cut"}) {
    SCOPED_TRACE(mode);
    yux::test::PipedPeer py;
    const int port = yux::test::StartPythonTlsServer(py, script, {mode});
    ASSERT_NE(port, 0) << py.Output();
    THttpCli cli;
    MemStream body;
    cli.ResponseBody = &body;
    cli.URL = Url(port, "/doc", "https");
    int done = -1;
    cli.OnRequestDone = [&](THttpCli*, THttpRequest, int e) { done = e; };
    cli.StartRequest(httpGET);
    ASSERT_TRUE(yux::platform::WaitPumping([&] { return done >= 0; }, 20000, 5));
    if (std::string(mode) == "notify") {
      EXPECT_EQ(done, 0) << cli.ResponseReason;
      EXPECT_EQ(body.data(), "body without length");
    } else {
      EXPECT_EQ(done, httperrBodyIncomplete) << cli.ResponseReason;
    }
  }
}

// However the server frames an endless or oversized body, the request ends
// at the body bound with an error that names it.
TEST(HttpCli, BodiesEndAtTheirBound) {
  struct Case {
    const char* name;
    std::string header;
    std::string block;
  };
  const std::string chunk = "10000\r\n" + std::string(0x10000, 'c') + "\r\n";
  const Case cases[] = {
      {"delimited by the close", "HTTP/1.0 200 OK\r\n\r\n", std::string(65536, 'a')},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk},
      {"announced length", "HTTP/1.1 200 OK\r\nContent-Length: 1000000000\r\n\r\n",
       std::string(65536, 'l')},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    yux::test::ScriptedServer server([&](int fd, int) {
      yux::test::ReadHeaders(fd);
      yux::test::WriteAll(fd, k.header);
      yux::test::SendUntilRefused(fd, k.block, 4096);  // up to 256 MB
    });
    THttpCli cli;
    MemStream body;
    cli.ResponseBody = &body;
    cli.MaxBodySize = 100000;
    cli.URL = Url(server.Port(), "/endless");
    try {
      cli.RunRequestBlocking(httpGET);
      ADD_FAILURE() << "no error";
    } catch (const EHttpException& e) {
      EXPECT_EQ(e.ErrorCode, httperrBodyTooLarge);
    }
    EXPECT_EQ(cli.ResponseReason, "HTTP body larger than 100000 bytes: request ended");
    EXPECT_LE(body.data().size(), 100000u);
  }
  // A body of exactly the bound is whole.
  yux::test::ScriptedServer server([&](int fd, int) {
    yux::test::ReadHeaders(fd);
    yux::test::WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\n" + std::string(100000, 'e'));
  });
  THttpCli cli;
  MemStream body;
  cli.ResponseBody = &body;
  cli.MaxBodySize = 100000;
  cli.URL = Url(server.Port(), "/exact");
  ASSERT_NO_THROW(cli.RunRequestBlocking(httpGET)) << cli.ResponseReason;
  EXPECT_EQ(body.data().size(), 100000u);
}

// A server that keeps a blocking request busy with a trickle never trips
// the silence timeout: the bound on the whole request ends it.
TEST(HttpCli, BlockingRequestEndsAtItsTotalTime) {
  yux::test::ScriptedServer server([&](int fd, int) {
    yux::test::ReadHeaders(fd);
    yux::test::WriteAll(fd, "HTTP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < 40; ++i) {  // 4 s, longer than the bound
      yux::test::WriteAll(fd, "x");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  THttpCli cli;
  MemStream body;
  cli.ResponseBody = &body;
  cli.Timeout = 30;
  cli.TotalTimeout = 2;
  cli.URL = Url(server.Port(), "/trickle");
  const auto t0 = std::chrono::steady_clock::now();
  try {
    cli.RunRequestBlocking(httpGET);
    ADD_FAILURE() << "no error";
  } catch (const EHttpException& e) {
    EXPECT_EQ(e.ErrorCode, httperrCustomTimeOut);
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::seconds(8));
  EXPECT_EQ(cli.ResponseReason, "Request aborted: it took longer than 2 seconds");
}
