// The web control panel of a real yux, asked by curl, raw sockets and
// headless Chromium: credentials on every request, the pages, commands
// that run presets and abort runs, the log settings, refusals of large
// bodies and foreign origins, a forced reboot, the document folder's
// traversal probes, a port in use and empty credentials.
#include <QCoreApplication>
#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "core/folders.h"
#include "core/options.h"
#include "core/presets.h"
#include "tests/core/yux_process.h"
#include "tests/peers/peers.h"
#include "tests/support/testsupport.h"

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
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return {};
  }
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

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  return done();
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
  // leaves one line.
  Reply r = Curl({Url(port, "/")});
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.headers.find("WWW-Authenticate: Basic realm=\"YUX\""), std::string::npos) << r.headers;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Curl({"-u", "admin:guess", Url(port, "/log.htm")}).status, 401);
  EXPECT_EQ(test::CountOf(Log(), "HTTP - Authorization failed (127.0.0.1). [!]"), 1) << Log();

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
