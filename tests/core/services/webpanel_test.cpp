// The web control panel of a real yux, asked by curl, raw sockets and
// headless Chromium: credentials on every request, the pages, commands
// that run presets and abort runs, the log settings, refusals of large
// bodies and foreign origins, a forced reboot, the document folder's
// traversal probes, a port in use and empty credentials; and the panel
// under attack: forged and sandboxed origins, header tricks, long paths,
// password guessing, clients that trickle their requests in, and a flood
// under a low descriptor limit.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/services/webpanel.h"
#include "core/store/folders.h"
#include "core/store/options.h"
#include "core/store/presets.h"
#include "net/socket/netresolve.h"
#include "tests/core/yux_process.h"
#include "tests/peers/httppeers.h"
#include "tests/peers/peers.h"
#include "tests/support/testsupport.h"
// After the network suite's headers, whose Winsock names these define as
// macros.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace yux;
namespace fs = std::filesystem;

namespace {

constexpr char kLogin[] = "admin";
constexpr char kPassword[] = "s3cret pass";
constexpr char kHostile[] = "Tom & <script>alert(1)";

struct Reply {
  int status = 0;
  std::string headers, body, err;
};

Reply Parse(const std::string& raw) {
  Reply r;
  // curl -i prints every answer's head (a 100 Continue too): take the last.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = raw.find("\r\n\r\n", start);
    if (end == std::string::npos) break;
    r.headers = raw.substr(start, end - start);
    r.body = raw.substr(end + 4);
    if (r.headers.rfind("HTTP/", 0) == 0) r.status = std::atoi(r.headers.c_str() + r.headers.find(' ') + 1);
    if (r.status != 100) break;
    start = end + 4;
  }
  return r;
}

Reply Curl(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "30"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  const auto run = test::RunProgram(argv, {}, 60000);
  Reply r = Parse(run.out);
  r.err = run.err;
  return r;
}

std::string Url(int port, const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }

// Raw bytes to the panel, the whole answer back.  With `halfClose` the
// sending side is shut once the request is out; without it the answer
// must end the connection by itself.
std::string Raw(int port, const std::string& request, bool halfClose = true) {
  const int fd = test::ConnectLoopback(port);
  if (fd < 0) return {};
  test::WriteAll(fd, request);
  if (halfClose) shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  timeval tv{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

void MakePreset(const fs::path& settings, const std::string& name, const fs::path& source, const fs::path& dest) {
  const std::string saved = PresetsFolder;
  PresetsFolder = (settings / "presets").string();
  fs::create_directories(PresetsFolder);
  tarcopt preset;
  SetPresetDefaults(preset);
  preset.nam = "Daily";
  preset.dtf.clear();
  preset.vol = "None";
  preset.ctf = true;
  preset.dir = dest.string();
  ASSERT_TRUE(SavePreset(name, preset));
  ASSERT_TRUE(WritePresetList(name, ".inc", {source.string()}));
  ASSERT_TRUE(WritePresetList(name, ".exc", {}));
  PresetsFolder = saved;
}

void WriteOptions(const fs::path& settings, int port, const std::string& login, const std::string& password,
                  const std::string& archiver = {}) {
  const std::string saved = SettingsFolder;
  SettingsFolder = settings.string();
  topt o;
  SetOptionDefaults(o);
  o.rae = true;
  o.rap = std::to_string(port);
  o.rlo = login;
  o.rpa = password;
  if (!archiver.empty()) o.pwi = archiver;
  SaveOptions(o);
  SettingsFolder = saved;
}

// `done` is asked once per turn and its yes is kept: asking it again
// could do again what it does (a request) and get another answer.
bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  for (;;) {
    if (done()) return true;
    if (t.elapsed() >= ms) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
}

class WebPanelProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    world.UseSettingsFolder();
    port = test::FreeLoopbackPort();
    source = world.settings / "source";
    dest = world.settings / "dest";
    fs::create_directories(source);
    test::WriteFile(source / "notes.txt", "Notes to keep.\n");
  }
  std::vector<std::string> Auth() const { return {"-u", std::string(kLogin) + ":" + kPassword}; }
  std::string Log() const { return world.Log(); }

  test::YuxWorld world;
  int port = 0;
  fs::path source, dest;
};

}  // namespace

// The port a yux of these tests listens on lies below the range outgoing
// connections take their ports from: no client connection of this test or
// of another running beside it can hold it before yux binds it.
TEST(FreeLoopbackPort, LiesBelowTheOutgoingPorts) {
  const int outgoing = test::OutgoingPortRange().first;
  for (int i = 0; i < 20; ++i) {
    const int port = test::FreeLoopbackPort();
    EXPECT_LT(port, outgoing);
    EXPECT_GE(port, 1024);
  }
}

TEST_F(WebPanelProgram, CredentialsPagesCommandsAndRefusals) {
  YUX_REQUIRE_PROGRAM("curl");
  MakePreset(world.settings.path(), "Daily", source, dest);
  MakePreset(world.settings.path(), kHostile, source, dest);
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  // The document folder, with the settings beside it and a link out.
  fs::create_directories(world.settings / "wwwroot" / "sub");
  test::WriteFile(world.settings / "wwwroot" / "index.htm", "hello from the document folder");
  fs::create_directory_symlink(world.settings.path(), world.settings / "wwwroot" / "out");
  // A stand-in systemctl first on PATH records a forced reboot.
  test::TempDir bin;
  test::WriteFile(bin / "systemctl", "#!/bin/sh\necho \"$@\" >> \"" + (bin / "calls").string() + "\"\n");
  chmod((bin / "systemctl").c_str(), 0755);
  const std::string oldPath = std::getenv("PATH");
  setenv("PATH", (bin.str() + ":" + oldPath).c_str(), 1);
  test::RunningYux yux(world);
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  EXPECT_NE(Log().find("HTTP - Starting remote access on port " + std::to_string(port) + "."), std::string::npos);
  // The address lines follow the start line; wait for them too.
  EXPECT_TRUE(test::WaitForText(world.settings / "yux.log",
                                "HTTP - Available as http://127.0.0.1:" + std::to_string(port) + "/"))
      << Log();

  // No credentials, wrong ones: 401 with the fixed realm; a guessing peer
  // leaves one line.  (Two wrong ones: a third would hold the right
  // password back for a while.)
  Reply r = Curl({Url(port, "/")});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"YUX\""), std::string::npos) << r.headers;
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Curl({"-u", "admin:guess", Url(port, "/log.htm")}).status, 401);
  EXPECT_EQ(test::CountOf(Log(), "HTTP - Authorization failed (127.0.0.1"), 1) << Log();
  EXPECT_EQ(test::CountOf(Log(), "HTTP - Authorization failed (127.0.0.1, 1 failure). [!]"), 1) << Log();

  // Every page with the right ones.
  const std::pair<const char*, const char*> pages[] = {
      {"/", "YUX remote control"},         {"/CP.htm", "frameset"},
      {"/command.htm", "/cgi-bin/command"}, {"/log.htm", "Yux log file."},
      {"/rarlog.htm", "YUX WinRAR error log file"}, {"/schedule.htm", "YUX schedule and available presets"}};
  for (const auto& [path, text] : pages) {
    SCOPED_TRACE(path);
    r = Curl({"-u", std::string(kLogin) + ":" + kPassword, Url(port, path)});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(text), std::string::npos);
    EXPECT_NE(r.headers.find("charset=utf-8"), std::string::npos);
  }
  r = Curl({"-u", std::string(kLogin) + ":" + kPassword, Url(port, "/schedule.htm")});
  EXPECT_NE(r.body.find("Tom &amp; &lt;script&gt;alert(1)"), std::string::npos);
  EXPECT_EQ(r.body.find("<script"), std::string::npos);
  r = Curl({"-u", std::string(kLogin) + ":" + kPassword, Url(port, "/index.htm")});
  EXPECT_EQ(r.body, "hello from the document folder");
  // HEAD and documents of the folder need credentials too.
  EXPECT_EQ(Curl({"-I", Url(port, "/index.htm")}).status, 401);
  EXPECT_EQ(Curl({Url(port, "/index.htm")}).status, 401);

  // A POST without credentials schedules nothing.
  r = Curl({"--data", "Command=Daily", Url(port, "/cgi-bin/command")});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Log().find("Received command"), std::string::npos);
  // With them, a preset name runs the preset.
  auto post = [&](const std::string& data, std::vector<std::string> more = {}) {
    std::vector<std::string> args = Auth();
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {"--data", data, Url(port, "/cgi-bin/command")});
    return Curl(args);
  };
  r = post("Command=Daily");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Your command has been sent."), std::string::npos);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "Daily: Done.", 30000)) << Log();
  EXPECT_TRUE(fs::exists(dest / "Daily.rar"));
  EXPECT_NE(Log().find("HTTP - Received command: \"Daily\"."), std::string::npos);
  // A command text the panel logs comes back escaped on the log page.
  post("Command=%3Cscript%3Ealert(2)%3C%2Fscript%3E");
  r = Curl({"-u", std::string(kLogin) + ":" + kPassword, Url(port, "/log.htm")});
  EXPECT_NE(r.body.find("&lt;script&gt;alert(2)"), std::string::npos);
  EXPECT_EQ(r.body.find("<script"), std::string::npos);

  // Lines and Refresh outside their ranges take 40 and "10".
  struct Setup {
    std::string lines, refresh, wantLines, wantRefresh;
  };
  const Setup setups[] = {{"-5", "x", "40", "10"},   {"0", "0", "40", "0"},   {"99999", "99999", "40", "10"},
                          {"12", "30", "12", "30"}};
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.lines + "/" + s.refresh);
    std::vector<std::string> args = Auth();
    args.insert(args.end(), {"--data", "Lines=" + s.lines + "&Refresh=" + s.refresh, Url(port, "/cgi-bin/logsetup")});
    r = Curl(args);
    EXPECT_NE(r.body.find("Your params have been updated."), std::string::npos);
    r = Curl({"-u", std::string(kLogin) + ":" + kPassword, Url(port, "/command.htm")});
    EXPECT_NE(r.body.find("name=\"Lines\" maxlength=\"5\" value=\"" + s.wantLines + "\""), std::string::npos);
    EXPECT_NE(r.body.find("name=\"Refresh\" maxlength=\"5\" value=\"" + s.wantRefresh + "\""), std::string::npos);
  }

  // A body announced as 10 MB is refused before it is read.
  {
    const std::string request = "POST /cgi-bin/command HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nAuthorization: Basic YWRtaW46czNjcmV0IHBhc3M=\r\nContent-Type: "
                                "application/x-www-form-urlencoded\r\nContent-Length: 10485760\r\n\r\nCommand=Daily";
    // On a heavily loaded machine the connection has been seen to end
    // without the answer (noted for the server's refusals); a second
    // connection must then get it.
    std::string answer;
    for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) answer = Raw(port, request, false);
    EXPECT_NE(answer.find("HTTP/1.1 413 "), std::string::npos) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: Close"), std::string::npos) << answer.substr(0, 300);
  }
  r = post("Command=Daily", {"-H", "Origin: http://evil.example:8080"});
  EXPECT_EQ(r.status, 403) << r.err;
  r = post("Command=Daily", {"-H", "Referer: http://127.0.0.2:" + std::to_string(port) + "/command.htm"});
  EXPECT_EQ(r.status, 403) << r.err;
  r = post("Command=Nothing", {"-H", "Origin: http://127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(r.status, 200);

  // Traversal probes never answer a byte of the settings.
  const std::string secret = test::ReadFile(world.settings / "yux.opt").substr(0, 40);
  ASSERT_FALSE(secret.empty());
  for (const char* probe : {"/../yux.opt", "/%2e%2e/yux.opt", "/..%2fyux.opt", "/out/yux.opt", "/sub/../../yux.opt"}) {
    SCOPED_TRACE(probe);
    r = Curl({"--path-as-is", "-u", std::string(kLogin) + ":" + kPassword, Url(port, probe)});
    EXPECT_EQ(r.body.find(secret), std::string::npos);
    EXPECT_NE(r.status, 200);
  }
  const std::string auth = "Authorization: Basic " + std::string("YWRtaW46czNjcmV0IHBhc3M=") + "\r\n";
  for (const char* probe : {"/..\\yux.opt", "/..%5cyux.opt", "/index.htm%00.png", "/%2e%2e%5cyux.opt"}) {
    SCOPED_TRACE(probe);
    const std::string answer = Raw(port, std::string("GET ") + probe + " HTTP/1.0\r\n" + auth + "\r\n");
    EXPECT_EQ(answer.find(secret), std::string::npos);
    EXPECT_EQ(answer.find(" 200 "), std::string::npos) << answer.substr(0, 80);
  }

  // A forced reboot: a page first, then the power action, once.
  r = post("Command=/forcereboot");
  EXPECT_EQ(r.status, 200);
  ASSERT_TRUE(WaitFor([&] { return fs::exists(bin / "calls"); })) << Log();
  WaitFor([] { return false; }, 1000);
  EXPECT_EQ(test::CountOf(test::ReadFile(bin / "calls"), "reboot"), 1) << test::ReadFile(bin / "calls");
  EXPECT_NE(Log().find("HTTP - Force Reboot request, trying to reboot immediately. (127.0.0.1)"), std::string::npos);
}

TEST_F(WebPanelProgram, AbortPostedDuringASlowRun) {
  YUX_REQUIRE_PROGRAM("curl");
  // An archiver that takes its time.
  test::TempDir bin;
  test::WriteFile(bin / "slow", "#!/bin/sh\nsleep 60\n");
  chmod((bin / "slow").c_str(), 0755);
  MakePreset(world.settings.path(), "Daily", source, dest);
  WriteOptions(world.settings.path(), port, kLogin, kPassword, (bin / "slow").string());
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  Curl({"-u", std::string(kLogin) + ":" + kPassword, "--data", "Command=Daily", Url(port, "/cgi-bin/command")});
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "Daily: Called by the scheduler.", 30000)) << Log();
  // The run pumps messages while the archiver works: the panel answers.
  Reply r = Curl({"-u", std::string(kLogin) + ":" + kPassword, "--data", "Command=/ABORT", Url(port, "/cgi-bin/command")});
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(test::WaitForText(world.settings / "yux.log", "Aborted. [!]", 30000)) << Log();
  EXPECT_NE(Log().find("HTTP - Abort request, trying to abort immediately."), std::string::npos);
}

TEST_F(WebPanelProgram, APortInUseAndEmptyCredentials) {
  // Something else holds the port.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  {
    test::RunningYux yux(world);
    ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "YUX is ready now.")) << yux.Err();
    EXPECT_NE(Log().find("HTTP - Unable to start server. [!]"), std::string::npos);
    EXPECT_NE(Log().find("HTTP - Port " + std::to_string(port) + " is already used by another application. [!]"),
              std::string::npos)
        << Log();
  }
  close(fd);

  // Without a password nothing listens.
  fs::remove(world.settings / "yux.log");
  WriteOptions(world.settings.path(), port, kLogin, "");
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "YUX is ready now.")) << yux.Err();
  EXPECT_NE(Log().find("needs a login and a password; it was not started. [!]"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("HTTP - Started."), std::string::npos);
  EXPECT_TRUE(Raw(port, "GET / HTTP/1.0\r\n\r\n").empty());
}

TEST_F(WebPanelProgram, ChromiumShowsHostileNamesAsText) {
  YUX_REQUIRE_PROGRAM("chromium");
  MakePreset(world.settings.path(), kHostile, source, dest);
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  // A hostile command text lands in the log the panel shows.
  const Reply posted = Curl({"-u", std::string(kLogin) + ":" + kPassword, "--data",
                             "Command=%3Cscript%3Ealert(3)%3C%2Fscript%3E", Url(port, "/cgi-bin/command")});
  ASSERT_EQ(posted.status, 200);
  const std::string base = "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(port);
  auto chromium = [&](const std::vector<std::string>& more) {
    test::TempDir profile;
    std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--user-data-dir=" + profile.str()};
    argv.insert(argv.end(), more.begin(), more.end());
    return test::RunProgram(argv, {}, 90000);
  };
  for (const char* page : {"/log.htm", "/schedule.htm"}) {
    SCOPED_TRACE(page);
    const auto r = chromium({"--dump-dom", base + page});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out.find("<script"), std::string::npos);
    if (std::string(page) == "/schedule.htm") EXPECT_NE(r.out.find("Tom &amp; &lt;script&gt;alert(1)"), std::string::npos);
    if (std::string(page) == "/log.htm") EXPECT_NE(r.out.find("&lt;script&gt;alert(3)"), std::string::npos);
  }
}

TEST_F(WebPanelProgram, ChromiumScreenshotsOfTheControlPanelAndTheSchedule) {
  YUX_REQUIRE_PROGRAM("chromium");
  MakePreset(world.settings.path(), "Daily", source, dest);
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string base = "http://admin:s3cret%20pass@127.0.0.1:" + std::to_string(port);
  auto chromium = [&](const std::vector<std::string>& more) {
    test::TempDir profile;
    std::vector<std::string> argv = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                                     "--disable-background-networking", "--user-data-dir=" + profile.str()};
    argv.insert(argv.end(), more.begin(), more.end());
    return test::RunProgram(argv, {}, 90000);
  };
  const fs::path screens = test::BuildDir() / "screens";
  fs::create_directories(screens);
  for (const auto& [page, file] : {std::pair{"/cp.htm", "web_panel_control.png"}, std::pair{"/schedule.htm", "web_panel_schedule.png"}}) {
    const fs::path shot = screens / file;
    fs::remove(shot);
    const auto r = chromium({"--screenshot=" + shot.string(), "--window-size=1024,768", base + page});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(fs::exists(shot));
  }
}

namespace {

constexpr char kBasic[] = "Authorization: Basic YWRtaW46czNjcmV0IHBhc3M=\r\n";      // admin:s3cret pass
constexpr char kWrongBasic[] = "Authorization: Basic YWRtaW46Z3Vlc3M=\r\n";         // admin:guess

// An answer read from a raw connection, with how long it took and whether
// the panel ended the connection after it.
struct Timed {
  std::string data;
  bool closed = false;
  double seconds = 0;
};

// Reads until the panel closes the connection or `ms` pass.
Timed ReadUntilClosed(int fd, const QElapsedTimer& since, int ms = 30000) {
  Timed t;
  char buf[4096];
  while (since.elapsed() < ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) {
      t.closed = true;
      break;
    }
    t.data.append(buf, size_t(n));
  }
  t.seconds = double(since.elapsed()) / 1000.0;
  return t;
}

// One request and its answer, from the loopback address `from` when given.
Timed Exchange(int port, const std::string& request, const char* from = nullptr) {
  QElapsedTimer since;
  since.start();
  const int fd = test::ConnectLoopback(port, from);
  if (fd < 0) return {};
  test::WriteAll(fd, request);
  Timed t = ReadUntilClosed(fd, since);
  close(fd);
  return t;
}

int StatusOf(const std::string& answer) {
  return answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

// Clients that send their request a byte a second, each on a socket of
// its own, from a thread of their own; counts those the panel ended.
// `oneByOne`: each connects once the one before it is through, so that
// none waits for the small listen queue to take it (the kernel retries a
// dropped connect only after seconds, which on a loaded machine can
// outlast the panel's request deadline for the first ones).  `from`: the
// loopback addresses they come from, in turn (empty: 127.0.0.1).
class TrickleFlood {
 public:
  TrickleFlood(int port, int count, bool oneByOne = false, std::vector<std::string> from = {})
      : thread_([this, port, count, oneByOne, from = std::move(from)] { Run(port, count, oneByOne, from); }) {}
  ~TrickleFlood() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int Ended() const { return ended_; }
  int TooBusy() const { return tooBusy_; }

 private:
  void Run(int port, int count, bool oneByOne, const std::vector<std::string>& from) {
    // A header that never ends: only the panel's own limits end it.
    const std::string head = "GET /log.htm HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    struct Conn {
      int fd = -1;
      size_t sent = 0;
      bool ended = false;
      std::string got;
    };
    std::vector<Conn> conns(static_cast<size_t>(count));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < conns.size(); ++i) {
      Conn& c = conns[i];
      c.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      if (!from.empty()) {
        sockaddr_in b{};
        b.sin_family = AF_INET;
        inet_pton(AF_INET, from[i % from.size()].c_str(), &b.sin_addr);
        bind(c.fd, reinterpret_cast<sockaddr*>(&b), sizeof b);
      }
      connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // completes in the background
      if (oneByOne) {
        pollfd p{c.fd, POLLOUT, 0};
        for (int waited = 0; waited < 30000 && !stop_ && poll(&p, 1, 100) == 0; waited += 100) {
        }
      }
    }
    while (!stop_) {
      for (Conn& c : conns) {
        if (c.ended) continue;
        char buf[512];
        const ssize_t n = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) c.got.append(buf, size_t(n));
        const bool gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN);
        const char byte = c.sent < head.size() ? head[c.sent] : 'a';
        if (!gone) {
          const ssize_t k = send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          if (k == 1) ++c.sent;
          if (k < 0 && (errno == EPIPE || errno == ECONNRESET)) c.ended = true;
        }
        if (gone) c.ended = true;
        if (c.ended) {
          ++ended_;
          if (c.got.find(" 503 ") != std::string::npos) ++tooBusy_;
        }
      }
      for (int i = 0; i < 10 && !stop_; ++i) QThread::msleep(100);
    }
    for (Conn& c : conns) close(c.fd);
  }

  std::atomic<bool> stop_{false};
  std::atomic<int> ended_{0}, tooBusy_{0};
  std::thread thread_;
};

int OpenDescriptors(qint64 pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

bool SanitizerReport(const std::string& err) {
  return err.find("AddressSanitizer") != std::string::npos || err.find("runtime error:") != std::string::npos ||
         err.find("LeakSanitizer") != std::string::npos;
}

}  // namespace

TEST_F(WebPanelProgram, ForeignOriginsHeaderTricksLongPathsAndHead) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string self = "http://127.0.0.1:" + std::to_string(port);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";

  // A posted command runs only when the post can be this panel's own form.
  struct Row {
    const char* name;
    std::string lines;
    int status;
  };
  const std::vector<Row> rows = {
      {"neither header (a script)", "", 200},
      {"this origin", "Origin: " + self + "\r\n", 200},
      {"this referer", "Referer: " + self + "/command.htm\r\n", 200},
      {"origin null", "Origin: null\r\n", 403},
      {"origin null and this referer", "Origin: null\r\nReferer: " + self + "/command.htm\r\n", 403},
      {"foreign origin", "Origin: http://evil.example\r\n", 403},
      {"foreign origin, same host, other port", "Origin: http://127.0.0.1:1\r\n", 403},
      {"foreign referer", "Referer: http://evil.example/x.htm\r\n", 403},
      {"two origins, this one first", "Origin: " + self + "\r\nOrigin: http://evil.example\r\n", 403},
      {"two origins, foreign first", "Origin: http://evil.example\r\nOrigin: " + self + "\r\n", 403},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string body = "Command=Probe" + std::to_string(i);
    const Timed t = Exchange(port, "POST /cgi-bin/command HTTP/1.1\r\n" + host + kBasic + rows[i].lines +
                                       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_EQ(StatusOf(t.data), rows[i].status) << t.data.substr(0, 200);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const std::string line = "HTTP - Received command: \"Probe" + std::to_string(i) + "\".";
    if (rows[i].status == 200) {
      EXPECT_TRUE(test::WaitForText(world.settings / "yux.log", line)) << Log();
    } else {
      EXPECT_EQ(Log().find(line), std::string::npos);
    }
  }

  // A blank between a header's name and its colon is refused, whatever
  // the name: a proxy may read it as the header this one is not.
  {
    const std::string body = "Command=Smuggled";
    const Timed t = Exchange(port, "POST /cgi-bin/command HTTP/1.1\r\n" + host + kBasic +
                                       "Transfer-Encoding : chunked\r\nContent-Length: " + std::to_string(body.size()) +
                                       "\r\n\r\n" + body);
    EXPECT_EQ(StatusOf(t.data), 400) << t.data.substr(0, 200);
    EXPECT_TRUE(t.closed);
    EXPECT_EQ(StatusOf(Exchange(port, "GET /command.htm HTTP/1.0\r\n" + host + "Authorization : Basic x\r\n\r\n").data),
              400);
  }

  // Long paths: too long to be a file's (404), too long to be read (414).
  struct PathRow {
    const char* name;
    std::string path;
    int status;
  };
  std::string deep;
  while (deep.size() < 4000) deep += "/" + std::string(99, 'd');
  const std::vector<PathRow> paths = {
      {"one name of 300 bytes", "/" + std::string(300, 'n'), 404},
      {"4000 bytes in short names", deep, 404},
      {"5000 bytes", "/" + std::string(4999, 'l'), 414},
  };
  for (const PathRow& r : paths) {
    SCOPED_TRACE(r.name);
    const Timed t = Exchange(port, "GET " + r.path + " HTTP/1.1\r\n" + host + kBasic + "Connection: close\r\n\r\n");
    EXPECT_EQ(StatusOf(t.data), r.status) << t.data.substr(0, 200);
  }

  // HEAD answers as GET does, without the body.
  const Timed get = Exchange(port, "GET /command.htm HTTP/1.1\r\n" + host + kBasic + "Connection: close\r\n\r\n");
  const Timed head = Exchange(port, "HEAD /command.htm HTTP/1.1\r\n" + host + kBasic + "Connection: close\r\n\r\n");
  ASSERT_EQ(StatusOf(get.data), 200);
  EXPECT_EQ(StatusOf(head.data), 200) << head.data.substr(0, 200);
  const size_t getBody = get.data.find("\r\n\r\n") + 4;
  EXPECT_NE(head.data.find("Content-Length: " + std::to_string(get.data.size() - getBody) + "\r\n"), std::string::npos)
      << head.data;
  EXPECT_EQ(head.data.size(), head.data.find("\r\n\r\n") + 4) << "HEAD answered with a body";
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}

// The guessing penalty on its own, with a clock of the test's: free
// failures, the penalty doubling up to a minute, requests refused
// unchecked while it runs, one check when it has run out, other addresses
// untouched, forgetting after a quiet day, and the table's bound.
TEST(LoginPenalty, DoublesUpToAMinuteRefusesUncheckedAndForgets) {
  std::int64_t now = 5000;
  TLoginPenalty penalty([&] { return now; });
  int checks = 0;
  auto wrong = [&] {
    ++checks;
    return false;
  };
  auto right = [&] {
    ++checks;
    return true;
  };
  const std::string guesser = "10.0.0.1", other = "10.0.0.2";
  for (int i = 1; i <= kFreeLoginFailures; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(penalty.PenaltyLeftMs(guesser), 0);
    EXPECT_EQ(penalty.Check(guesser, wrong), TLoginPenalty::lpWrong);
  }
  EXPECT_EQ(checks, kFreeLoginFailures);
  // Each penalty: the right password refused unchecked until its last
  // millisecond, another address admitted meanwhile; then one check, whose
  // failure starts the next penalty.
  for (const std::int64_t ms : {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}) {
    SCOPED_TRACE(ms);
    ASSERT_EQ(penalty.PenaltyLeftMs(guesser), ms);
    now += ms - 1;
    checks = 0;
    EXPECT_EQ(penalty.Check(guesser, right), TLoginPenalty::lpRefused);
    EXPECT_EQ(penalty.Check(guesser, right), TLoginPenalty::lpRefused);
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(penalty.Check(other, right), TLoginPenalty::lpAdmitted);
    EXPECT_EQ(checks, 1);
    now += 1;
    EXPECT_EQ(penalty.Check(guesser, wrong), TLoginPenalty::lpWrong);
    EXPECT_EQ(checks, 2);
  }
  // The right password, once a check is due, clears the address: its next
  // failures are free again.
  now += 60000 - 1;
  EXPECT_EQ(penalty.Check(guesser, right), TLoginPenalty::lpRefused);  // keeps it remembered
  now += 1;
  EXPECT_EQ(penalty.Check(guesser, right), TLoginPenalty::lpAdmitted);
  EXPECT_EQ(penalty.Check(guesser, wrong), TLoginPenalty::lpWrong);
  EXPECT_EQ(penalty.PenaltyLeftMs(guesser), 0);

  // A day without a failure forgets an address, penalty and all.
  EXPECT_EQ(penalty.Check(guesser, wrong), TLoginPenalty::lpWrong);
  EXPECT_EQ(penalty.Check(guesser, wrong), TLoginPenalty::lpWrong);
  EXPECT_EQ(penalty.PenaltyLeftMs(guesser), 1000);
  now += kForgetLoginAddressMs - 1;
  EXPECT_EQ(penalty.Addresses(), 1u);
  now += 1;
  EXPECT_EQ(penalty.PenaltyLeftMs(guesser), 0);
  EXPECT_EQ(penalty.Addresses(), 0u);
  for (int i = 1; i < kFreeLoginFailures; ++i) EXPECT_EQ(penalty.Check(guesser, wrong), TLoginPenalty::lpWrong);
  EXPECT_EQ(penalty.PenaltyLeftMs(guesser), 0);

  // However many addresses guess, the table stays bounded.
  for (std::size_t i = 0; i < kMaxLoginAddresses + 10; ++i) penalty.Check("10.1." + std::to_string(i), wrong);
  EXPECT_EQ(penalty.Addresses(), kMaxLoginAddresses);
}

// Guessing from one address, sequential and over parallel connections:
// after the free failures the address is penalised, and while the penalty
// runs even the right password is refused; another address is served
// meanwhile, and once the penalty has run out the right password opens
// the panel.
TEST_F(WebPanelProgram, GuessesPenaliseTheirAddressAndEndTheirConnection) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string wrong = "GET /log.htm HTTP/1.1\r\n" + host + kWrongBasic + "\r\n";
  const std::string right = "GET /log.htm HTTP/1.1\r\n" + host + kBasic + "\r\n";
  const std::string rightOnce = "GET /command.htm HTTP/1.1\r\n" + host + kBasic + "Connection: close\r\n\r\n";

  // A wrong password ends its connection: the right one behind it on the
  // same connection is never looked at.
  Timed t = Exchange(port, wrong + right);
  EXPECT_EQ(StatusOf(t.data), 401);
  EXPECT_TRUE(t.closed);
  EXPECT_EQ(test::CountOf(t.data, "HTTP/1.1 "), 1) << t.data;
  // Two more free failures; the third starts a penalty of a second, which
  // the next failure after it doubles, and the one after that again.
  // Each wait is only a lower bound: the penalty must have run out.
  for (int failure = 2; failure <= 4; ++failure) {
    SCOPED_TRACE(failure);
    if (failure == 4) WaitFor([] { return false; }, 1200);
    t = Exchange(port, wrong);
    EXPECT_EQ(StatusOf(t.data), 401);
    EXPECT_TRUE(t.closed);
  }
  WaitFor([] { return false; }, 2200);

  // Penalised for 4 s: six connections opened beforehand (fewer than the
  // address's places) bring the right password the moment the penalty has
  // begun, while 14 more guessers open connection after connection with
  // wrong ones.  None gets in: each is refused (401) or, beyond the
  // address's places, turned away (503).
  std::vector<int> early;
  for (int k = 0; k < 6; ++k) {
    early.push_back(test::ConnectLoopback(port));
    ASSERT_GE(early.back(), 0);
  }
  t = Exchange(port, wrong);
  EXPECT_EQ(StatusOf(t.data), 401);
  // Every address of the loopback network is the same client: the right
  // password from another one waits out the penalty too.
  EXPECT_EQ(StatusOf(Exchange(port, rightOnce, "127.0.0.2").data), 401);
  std::atomic<int> admitted{0}, refused{0}, busy{0}, other{0};
  auto tally = [&](const Timed& g) {
    const int status = StatusOf(g.data);
    ++(status == 200 ? admitted : status == 401 ? refused : status == 503 ? busy : other);
  };
  std::vector<std::thread> guessers;
  for (const int fd : early)
    guessers.emplace_back([&, fd] {
      QElapsedTimer since;
      since.start();
      test::WriteAll(fd, rightOnce);
      tally(ReadUntilClosed(fd, since));
      close(fd);
    });
  for (int k = 0; k < 14; ++k)
    guessers.emplace_back([&] {
      for (int i = 0; i < 7; ++i) tally(Exchange(port, wrong));
    });
  for (std::thread& g : guessers) g.join();
  EXPECT_EQ(admitted, 0);
  EXPECT_EQ(other, 0);
  EXPECT_GE(refused, 6);
  EXPECT_EQ(refused + busy, 6 + 14 * 7);
  // Another address is not slowed: one of the machine's own outside the
  // loopback network (the connection still goes over the loopback
  // interface).
  for (const std::string& a : net::LocalIPv4Addresses()) {
    if (LoginClientOf(a) == a) {
      EXPECT_EQ(StatusOf(Exchange(port, rightOnce, a.c_str()).data), 200) << a;
      break;
    }
  }
  // The admin gets in once the penalty has run out.
  EXPECT_TRUE(WaitFor([&] { return StatusOf(Exchange(port, rightOnce).data) == 200; }, 90000)) << Log();

  // The log: one line at the first failure, and the whole count (the
  // admin's refused tries among them) when the right password came
  // through.
  const std::string line = "HTTP - Authorization failed (127.0.0.1, ";
  EXPECT_TRUE(WaitFor([&] { return test::CountOf(Log(), line) == 2; })) << Log();
  EXPECT_EQ(test::CountOf(Log(), line + "1 failure). [!]"), 1) << Log();
  const std::string log = Log();
  EXPECT_GE(std::atoi(log.c_str() + log.rfind(line) + line.size()), 5 + refused) << log;
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}

// Wrong passwords from many addresses of the loopback network are one
// client's: one line in the log (and in the error mail), not one per
// address.
TEST_F(WebPanelProgram, LoopbackAddressesGuessAsOneClientInTheLog) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string wrong = "GET /log.htm HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                            kWrongBasic + "\r\n";
  for (int i = 2; i < 22; ++i) {
    const std::string from = "127.0.0." + std::to_string(i);
    EXPECT_EQ(StatusOf(Exchange(port, wrong, from.c_str()).data), 401) << from;
  }
  EXPECT_EQ(test::CountOf(Log(), "HTTP - Authorization failed ("), 1) << Log();
  EXPECT_EQ(test::CountOf(Log(), "HTTP - Authorization failed (127.0.0.2, 1 failure). [!]"), 1) << Log();
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}

// Bursts of connections that close together, each followed by requests
// of the kinds the panel answers at once: every request gets its whole
// answer (header and the body its length promises) and then the end of
// the connection, round after round.
TEST_F(WebPanelProgram, EveryRequestIsAnsweredWholeBetweenBurstsOfClosingConnections) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Ask {
    const char* name;
    std::string request;
    int status;
    bool body;
  };
  const Ask asks[] = {
      {"no credentials", "GET /log.htm HTTP/1.0\r\n" + host + "\r\n", 401, true},
      {"a page", "GET /command.htm HTTP/1.1\r\n" + host + kBasic + "Connection: close\r\n\r\n", 200, true},
      {"HEAD", "HEAD /schedule.htm HTTP/1.0\r\n" + host + kBasic + "\r\n", 200, false},
      {"not found", "GET /nothere.htm HTTP/1.1\r\n" + host + kBasic + "Connection: close\r\n\r\n", 404, true},
  };
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int failures = 0;
  for (int round = 0; round < 200 && failures < 3; ++round) {
    // A burst within the listen queue, some with half a request, closed
    // all at once.
    int burst[5];
    for (int& fd : burst) {
      fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    for (int i = 0; i < 5; ++i) {
      pollfd p{burst[i], POLLOUT, 0};
      poll(&p, 1, 5000);
      if (i % 2 == 0) send(burst[i], "GET /log.htm HTTP/1.1\r\nHo", 25, MSG_NOSIGNAL);
    }
    for (int fd : burst) close(fd);
    for (const Ask& ask : asks) {
      const Timed t = Exchange(port, ask.request);
      const size_t end = t.data.find("\r\n\r\n");
      const size_t length = t.data.find("Content-Length: ");
      const long promised = length == std::string::npos ? -1 : std::atol(t.data.c_str() + length + 16);
      const size_t got = end == std::string::npos ? 0 : t.data.size() - end - 4;
      // A header-only answer ends its connection at once too: the answer
      // is done well before the keep-alive time.
      const bool whole = StatusOf(t.data) == ask.status && end != std::string::npos && promised >= 0 &&
                         got == (ask.body ? size_t(promised) : 0) && t.closed && t.seconds < 8;
      if (!whole) {
        ++failures;
        ADD_FAILURE() << "round " << round << ", " << ask.name << " (" << t.seconds << " s): " << t.data.substr(0, 400);
      }
    }
  }
  EXPECT_EQ(yux.proc().state(), QProcess::Running);
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}

TEST_F(WebPanelProgram, SlowClientsAreDroppedAndLimited) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string right = "GET /command.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kBasic) +
                            "Connection: close\r\n\r\n";
  constexpr int kSlow = 60;  // more than the panel serves at once
  QElapsedTimer since;
  since.start();
  // From ten addresses, fewer from each than one address may hold.
  std::vector<std::string> from;
  for (int i = 2; i < 12; ++i) from.push_back("127.0.0." + std::to_string(i));
  TrickleFlood flood(port, kSlow, true, from);
  // Those beyond the limit are told at once that the panel is busy...
  ASSERT_TRUE(WaitFor([&] { return flood.TooBusy() >= kSlow - kPanelMaxClients; }, 60000)) << flood.TooBusy();
  EXPECT_EQ(StatusOf(Exchange(port, right).data), 503);
  // ...and the others, still sending, are dropped once their request is
  // overdue.
  ASSERT_TRUE(WaitFor([&] { return flood.Ended() == kSlow; }, 90000)) << flood.Ended();
  EXPECT_GE(since.elapsed(), qint64(kPanelRequestTimeoutSec) * 1000);
  EXPECT_EQ(StatusOf(Exchange(port, right).data), 200);
  flood.Stop();
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}

// One address that opens 60 connections, each holding half a request,
// gets only its few places (the others are told at once that the panel is
// busy); the admin from another address is served meanwhile.
TEST_F(WebPanelProgram, OneAddressHoldsOnlyAFewOfThePlaces) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const std::string right = "GET /command.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kBasic) +
                            "Connection: close\r\n\r\n";
  constexpr int kHeld = 60;
  TrickleFlood flood(port, kHeld, true, {"127.0.0.2"});
  EXPECT_TRUE(WaitFor([&] { return flood.TooBusy() >= kHeld - kPanelMaxClientsPerAddress; }, 30000))
      << flood.TooBusy();
  const Timed t = Exchange(port, right);
  EXPECT_EQ(StatusOf(t.data), 200) << t.data.substr(0, 200);
  EXPECT_EQ(flood.Ended(), kHeld - kPanelMaxClientsPerAddress);
  flood.Stop();
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}

TEST_F(WebPanelProgram, AFloodUnderALowDescriptorLimitLeavesThePanelListening) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  const qint64 pid = yux.proc().processId();
  const std::string right = "GET /command.htm HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kBasic) +
                            "Connection: close\r\n\r\n";
  ASSERT_EQ(StatusOf(Exchange(port, right).data), 200);
  // Room for a few connections only, well below the panel's client limit,
  // so that accepting runs out of descriptors.
  const int open = OpenDescriptors(pid);
  ASSERT_GT(open, 0);
  rlimit low{rlim_t(open + 20), rlim_t(open + 20)}, old{};
  ASSERT_EQ(prlimit(pid_t(pid), RLIMIT_NOFILE, &low, &old), 0) << strerror(errno);
  {
    TrickleFlood flood(port, 300);
    EXPECT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Unable to accept a connection: ", 60000))
        << Log();
    WaitFor([] { return false; }, 3000);
    flood.Stop();
  }
  // Once the flood is gone the panel answers again, with the same limit.
  Timed t;
  EXPECT_TRUE(WaitFor([&] { return StatusOf((t = Exchange(port, right)).data) == 200; }, 60000)) << t.data;
  EXPECT_NE(Log().find("Too many open files"), std::string::npos) << Log();
  EXPECT_EQ(yux.proc().state(), QProcess::Running);
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}


// Clients that hang up while documents of the folder go out straight from
// their files (10 MB and 100 KB): the program carries on and serves the
// next client whole.
TEST_F(WebPanelProgram, DownloadsCutByTheirClientsLeaveTheProgramRunning) {
  WriteOptions(world.settings.path(), port, kLogin, kPassword);
  const fs::path root = world.settings / "wwwroot";
  fs::create_directories(root);
  const std::string small(100 << 10, 's');
  test::WriteFile(root / "big.bin", std::string(10 << 20, 'b'));
  test::WriteFile(root / "small.bin", small);
  test::RunningYux yux(world);
  ASSERT_TRUE(test::WaitForText(world.settings / "yux.log", "HTTP - Started.")) << world.Log() << yux.Err();
  auto request = [&](const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + kBasic + "Connection: close\r\n\r\n";
  };
  // Over and over, two at once: a client that closes once its request is
  // out (the answer meets the closed connection after its first bytes),
  // then one that reads the first bytes of its answer and closes with the
  // rest unread (a reset).  The second one's answer also paces the loop.
  std::atomic<int> cut{0};
  std::vector<std::thread> clients;
  for (int k = 0; k < 2; ++k)
    clients.emplace_back([&, k] {
      for (int i = 0; i < 40; ++i) {
        const bool big = (i + k) % 2 != 0;
        const int early = test::ConnectLoopback(port);
        if (early < 0) return;  // nothing listens any more
        test::WriteAll(early, request(big ? "/big.bin" : "/small.bin"));
        close(early);
        const int fd = test::ConnectLoopback(port);
        if (fd < 0) return;
        test::WriteAll(fd, request(big ? "/small.bin" : "/big.bin"));
        timeval tv{20, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[16384];
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n <= 0) return;
        ++cut;
      }
    });
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(cut, 2 * 40);
  ASSERT_FALSE(yux.proc().waitForFinished(200))
      << "exit status " << yux.proc().exitStatus() << ", code " << yux.proc().exitCode() << "\n"
      << yux.Err();
  const Timed t = Exchange(port, request("/small.bin"));
  EXPECT_EQ(StatusOf(t.data), 200);
  EXPECT_TRUE(t.data.size() > small.size() && t.data.compare(t.data.size() - small.size(), small.size(), small) == 0)
      << t.data.substr(0, 200);
  EXPECT_FALSE(SanitizerReport(yux.Err())) << yux.Err();
}
