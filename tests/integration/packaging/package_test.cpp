// The Debian package of this build tree, built with cpack and unpacked with `dpkg -x` into a
// throw-away root by the test fixture, checked there: control fields and dependencies, the exact payload, the
// icons against the brand art, launcher entry and metainfo through their validators, lintian,
// and the extracted binary started on its own X server until its window is mapped and painted,
// then closed the way a window manager closes it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QImage>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ui/kit/pure/brand_pixels.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kAppId = ZL_APP_ID;
const std::string kVersion = ZL_PACKAGE_VERSION;  // the build's version, or <project>~dev
const std::vector<int> kIconSizes = {32, 64, 128, 256, 512};

// A file that cannot be opened gives an empty string, not an exception, so a missing file shows up
// as a failed content check in the caller.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Result {
  int code = -1;    // -1: killed by a signal or timed out
  std::string out;  // stdout and stderr together
};

// A child process with its output in a file; `env` entries replace or add variables.
class Child {
 public:
  // The parent returns right after the fork and does not learn here whether the program could be
  // started; that shows later as exit code 127 and a line in the log.
  Child(const std::vector<std::string>& argv, const fs::path& log, const std::map<std::string, std::string>& env = {}) {
    log_ = log;
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      const int null = open("/dev/null", O_RDONLY);
      if (null >= 0) dup2(null, 0);
      // The environment is changed before execvp because execvp searches the PATH set here. That
      // is how a bare program name can resolve to the unpacked binary.
      for (const auto& [k, v] : env) {
        // An empty value removes the variable rather than setting it to nothing; the window test
        // clears the session bus and Wayland variables this way.
        if (v.empty()) {
          unsetenv(k.c_str());
        } else {
          setenv(k.c_str(), v.c_str(), 1);
        }
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // stderr already points at the log, so this message ends up in Result::out. _exit skips the
      // exit handlers and the stdio buffers copied from the test process.
      std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
      _exit(127);
    }
  }
  ~Child() {
    // Once status_ is set the child has been reaped and its pid may belong to another process, so
    // it must not be signalled any more.
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Not a plain getter: it reaps the child if it has ended and stores its exit status.
  bool running() {
    Poll();
    return !status_;
  }
  // Waits up to `limit`; kills the child when it runs longer.
  Result Wait(std::chrono::seconds limit) {
    // The loop looks at the child every 20 ms, so a quick command returns soon after it ends
    // instead of using up the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    // Still no status means the deadline passed. After SIGKILL the blocking waitpid collects the
    // child so that no zombie stays behind, and -1 is recorded in place of an exit code.
    if (!status_) {
      kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = -1;
    }
    return {*status_, ReadFile(log_)};
  }
  void Signal(int sig) const { kill(pid_, sig); }
  std::string Output() const { return ReadFile(log_); }

 private:
  void Poll() {
    // A child can be reaped once only, so a known status is final and waitpid is not called again.
    if (status_ || pid_ <= 0) return;
    int st = 0;
    // With WNOHANG a running child gives 0 and leaves status_ empty. An exit with 3 stores 3, and
    // death by a signal stores -1.
    if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  pid_t pid_ = -1;
  fs::path log_;
  std::optional<int> status_;
};

// Runs a command to its end; its output goes through a file in `dir`.
Result RunCommand(const std::vector<std::string>& argv, const fs::path& dir, std::chrono::seconds limit = 300s,
                  const std::map<std::string, std::string>& env = {}) {
  // The counter gives each command its own log, cmd1.log, cmd2.log and so on, so the output of
  // earlier commands stays in the scratch directory until the suite is torn down.
  static int n = 0;
  Child c(argv, dir / ("cmd" + std::to_string(++n) + ".log"), env);
  return c.Wait(limit);
}

// Only the end is trimmed. Inner line breaks survive, which the check for an extended description
// relies on.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// key=value lines of a launcher entry's [Desktop Entry] group.
std::map<std::string, std::string> DesktopKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    const auto eq = line.find('=');
    // The split is at the first '=', so a value may contain further ones. A translated key such as
    // Name[de] is stored under that full text and does not replace Name.
    if (eq != std::string::npos && line[0] != '#' && line[0] != '[') keys[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return keys;
}

// The package built once for all tests of the suite.
class PackageTest : public ::testing::Test {
 protected:
  // Problems are stored in setupError_ instead of being asserted here; SetUp then fails each test
  // with that text.
  static void SetUpTestSuite() {
    // The package and its unpacked root come from the CTest fixture (unpack.cmake).
    const fs::path unpacked = ZL_UNPACKED_DIR;
    root_ = unpacked / "root";
    if (fs::is_directory(unpacked / "deb")) {
      for (const auto& e : fs::directory_iterator(unpacked / "deb")) {
        if (e.path().extension() == ".deb") debs_.push_back(e.path());
      }
    }
    // Exactly one package must be there: the tests use debs_[0], which would be missing with none
    // and ambiguous with several.
    if (debs_.size() != 1 || !fs::is_directory(root_)) {
      setupError_ = "no unpacked package under " + unpacked.string() + " (run through ctest: fixture packaging.unpack)";
      return;
    }
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zl-package-test-XXXXXX";
    const char* made = mkdtemp(tmpl);
    if (made == nullptr) {
      setupError_ = "mkdtemp failed";
      return;
    }
    dir_ = made;
  }
  static void TearDownTestSuite() {
    // The overload with an error code does not throw, so a leftover that cannot be removed does
    // not turn into a test failure.
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  // A fatal failure in SetUp keeps the test body from running, so the bodies may use debs_[0] and
  // dir_ without checking them.
  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  static std::string Field(const std::string& name) {
    // Asked for a single field, dpkg-deb prints its value without the name, so the result can be
    // compared directly.
    return Trim(RunCommand({"dpkg-deb", "-f", debs_[0].string(), name}, dir_).out);
  }
  static fs::path Usr(const std::string& rel) { return root_ / "usr" / rel; }

  static inline fs::path dir_;  // scratch space: logs, home of the started program
  static inline fs::path root_;
  static inline std::vector<fs::path> debs_;
  static inline std::string setupError_;
};

TEST_F(PackageTest, FileNameAndControlFields) {
  const std::string arch = Trim(RunCommand({"dpkg", "--print-architecture"}, dir_).out);
  EXPECT_EQ(debs_[0].filename().string(), "zephlane_" + kVersion + "_" + arch + ".deb");
  EXPECT_EQ(Field("Package"), "zephlane");
  EXPECT_EQ(Field("Version"), kVersion);
  EXPECT_EQ(Field("Architecture"), arch);
  EXPECT_EQ(Field("Section"), "net");
  // rfind with position 0 can match at the start only, which makes this a prefix test.
  EXPECT_EQ(Field("Homepage").rfind("https://", 0), 0u) << Field("Homepage");
  EXPECT_NE(Field("Maintainer").find('@'), std::string::npos) << Field("Maintainer");
  const std::string description = Field("Description");
  // The first line is the short synopsis and the extended text follows on further lines, so a
  // value without a line break has no extended part.
  EXPECT_NE(description.find('\n'), std::string::npos) << "no extended description: " << description;
}

TEST_F(PackageTest, DependsComeFromTheLinkedLibraries) {
  const std::string depends = Field("Depends");
  // Libraries the program links (found by dpkg-shlibdeps) and the trusted roots it checks against.
  for (const char* pkg : {"libc6", "libstdc++6", "libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6svg6", "libssl3",
                          "libcurl4", "ca-certificates"}) {
    // This is a substring search, so a longer package name such as libssl3t64 satisfies libssl3 as
    // well.
    EXPECT_NE(depends.find(pkg), std::string::npos) << pkg << " missing from Depends: " << depends;
  }
  // shlibdeps writes versioned entries, e.g. "libc6 (>= 2.34)".
  EXPECT_NE(depends.find("libc6 (>= "), std::string::npos) << depends;
}

TEST_F(PackageTest, PayloadIsTheAppAlone) {
  // The whole map is compared with the one read from disk, so an extra file, a missing file and a
  // wrong mode each fail. A newly installed file has to be added here.
  std::map<std::string, fs::perms> want = {
      {"usr/bin/zephlane", fs::perms(0755)},
      {"usr/share/applications/" + kAppId + ".desktop", fs::perms(0644)},
      {"usr/share/metainfo/" + kAppId + ".metainfo.xml", fs::perms(0644)},
      {"usr/share/man/man1/zephlane.1.gz", fs::perms(0644)},
      {"usr/share/doc/zephlane/copyright", fs::perms(0644)},
      {"usr/share/doc/zephlane/changelog.gz", fs::perms(0644)},
  };
  for (int s : kIconSizes) {
    const std::string n = std::to_string(s);
    want["usr/share/icons/hicolor/" + n + "x" + n + "/apps/" + kAppId + ".png"] = fs::perms(0644);
  }
  std::map<std::string, fs::perms> got;
  for (const auto& e : fs::recursive_directory_iterator(root_)) {
    if (e.is_directory()) {
      EXPECT_EQ(e.status().permissions(), fs::perms(0755)) << e.path();
    } else {
      // symlink_status looks at the entry itself, so a symbolic link in place of a file shows the
      // link's own mode and does not match. The mask keeps the set-user-id and sticky bits, so
      // those count as differences too.
      got[fs::relative(e.path(), root_).string()] = e.symlink_status().permissions() & fs::perms::mask;
    }
  }
  EXPECT_EQ(got, want);
  // Stripped: no section of debugging information is left.
  const std::string sections = RunCommand({"objdump", "-h", Usr("bin/zephlane").string()}, dir_).out;
  EXPECT_EQ(sections.find(".debug_info"), std::string::npos);
}

class PackageIconTest : public PackageTest, public ::testing::WithParamInterface<int> {};

TEST_P(PackageIconTest, IsTheLogoRenderedAtThatSize) {
  const int size = GetParam();
  const std::string n = std::to_string(size);
  const fs::path file = Usr("share/icons/hicolor/" + n + "x" + n + "/apps/" + kAppId + ".png");
  QImage img(QString::fromStdString(file.string()), "PNG");
  ASSERT_FALSE(img.isNull()) << file;
  ASSERT_EQ(img.width(), size);
  ASSERT_EQ(img.height(), size);
  // This must come before the conversion below, because every ARGB32 image has an alpha channel.
  ASSERT_TRUE(img.hasAlphaChannel());
  // ARGB32 is not premultiplied, so the colour values of half-transparent pixels are compared
  // without rounding.
  img = img.convertToFormat(QImage::Format_ARGB32);
  // Differences are counted and reported once; at 512 pixels a check per pixel could print 262144
  // failures.
  int differing = 0;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const zl::kit::Color c = zl::kit::logoPixel(x, y, size, size);
      const QRgb p = img.pixel(x, y);
      // The match is exact, with no tolerance, and covers the colour stored under fully
      // transparent pixels. A change to logoPixel therefore needs the installed icons rendered
      // again.
      if (qRed(p) != c.r || qGreen(p) != c.g || qBlue(p) != c.b || qAlpha(p) != c.a) ++differing;
    }
  }
  EXPECT_EQ(differing, 0) << "pixels differing from the logo mark at " << size;
  // The mark sits on a rounded square: clear corners, solid middle.
  EXPECT_EQ(qAlpha(img.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(img.pixel(size - 1, size - 1)), 0);
  // At size 32 the pixels looked at are (0,0), (31,31) and (16,16).
  EXPECT_EQ(qAlpha(img.pixel(size / 2, size / 2)), 255);
}

// The lambda names the cases px32, px64 and so on, since a test name may hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sizes, PackageIconTest, ::testing::ValuesIn(kIconSizes),
                         [](const ::testing::TestParamInfo<int>& p) { return "px" + std::to_string(p.param); });

TEST_F(PackageTest, LauncherEntryAndMetainfoAgreeWithThePayload) {
  // Keys are read with at(), which throws when one is missing, so an absent key fails the test
  // instead of passing as empty text.
  const auto keys = DesktopKeys(ReadFile(Usr("share/applications/" + kAppId + ".desktop")));
  EXPECT_EQ(keys.at("Type"), "Application");
  EXPECT_EQ(keys.at("Name"), "Zephlane");
  EXPECT_FALSE(keys.at("Comment").empty());
  EXPECT_EQ(keys.at("Categories"), "Network;Utility;");
  // The Exec value is used as a file name, so it has to be the bare program name; an argument or a
  // field code such as %u after it would fail here.
  EXPECT_TRUE(fs::exists(Usr("bin/" + keys.at("Exec")))) << keys.at("Exec");
  EXPECT_EQ(keys.at("Icon"), kAppId);
  for (int s : kIconSizes) {
    const std::string n = std::to_string(s);
    EXPECT_TRUE(fs::exists(Usr("share/icons/hicolor/" + n + "x" + n + "/apps/" + keys.at("Icon") + ".png"))) << s;
  }

  const std::string meta = ReadFile(Usr("share/metainfo/" + kAppId + ".metainfo.xml"));
  // The quote after the version closes the attribute, so 1.2 does not match a release 1.2.1.
  for (const std::string& piece :
       {"<id>" + kAppId + "</id>", "<launchable type=\"desktop-id\">" + kAppId + ".desktop</launchable>",
        "<release version=\"" + kVersion + "\"", std::string("<content_rating"), std::string("<project_license>"),
        std::string("<metadata_license>")}) {
    EXPECT_NE(meta.find(piece), std::string::npos) << piece;
  }
  const auto cap = meta.find("<caption>");
  ASSERT_NE(cap, std::string::npos);
  // The tag is 9 characters long. With cap at 100 the text starts at 109 and the closing tag must
  // lie beyond 119, so the caption needs at least 11 bytes.
  EXPECT_GT(meta.find("</caption>"), cap + std::strlen("<caption>") + 10) << "screenshot caption too short";

  // The Debian changelog's latest entry is the project's release.
  const std::string changelog = RunCommand({"gzip", "-dc", Usr("share/doc/zephlane/changelog.gz").string()}, dir_).out;
  // This compares with the project version, not kVersion, because the package version of a
  // development build carries a ~dev suffix.
  EXPECT_EQ(changelog.rfind(std::string("zephlane (") + ZL_PROJECT_VERSION + ") ", 0), 0u) << changelog;
}

TEST_F(PackageTest, ValidatorsAcceptTheInstalledFiles) {
  const Result desktop =
      RunCommand({"desktop-file-validate", Usr("share/applications/" + kAppId + ".desktop").string()}, dir_);
  EXPECT_EQ(desktop.code, 0) << desktop.out;
  EXPECT_EQ(desktop.out.find("error"), std::string::npos) << desktop.out;
  // With --no-net the validator does not fetch the addresses named in the file, so the result does
  // not depend on a network connection.
  const Result meta = RunCommand(
      {"appstreamcli", "validate", "--no-net", Usr("share/metainfo/" + kAppId + ".metainfo.xml").string()}, dir_);
  EXPECT_EQ(meta.code, 0) << meta.out;
}

TEST_F(PackageTest, LintianReportsNoErrors) {
  // A display limit of 0 lifts lintian's cap on repeated tags, so the list is complete. The
  // verdict comes from the "E: " lines and not from the exit code; other tags are only printed.
  const Result lint = RunCommand({"lintian", "--tag-display-limit", "0", debs_[0].string()}, dir_, 600s);
  std::istringstream in(lint.out);
  std::string line;
  std::vector<std::string> errors;
  while (std::getline(in, line)) {
    if (line.rfind("E: ", 0) == 0) errors.push_back(line);
  }
  EXPECT_TRUE(errors.empty()) << lint.out;
  std::cout << "lintian:\n" << lint.out << std::endl;
}

// --- The extracted program on an X server of its own.

// Xvfb on a free display number (it picks one and reports it).
class XServer {
 public:
  explicit XServer(const fs::path& log) {
    int fds[2];
    // A plain pipe has no close-on-exec flag, so its write end survives execlp and Xvfb can report
    // the display number through it. The constructor waits for that number, and display() stays
    // empty on failure.
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      const std::string fdText = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fdText.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must give up its copy of the write end; otherwise an Xvfb that dies early would
    // not show as end of file, and the loop below would sit out its 60 seconds.
    close(fds[1]);
    std::string text;
    pollfd p{fds[0], POLLIN, 0};
    // The number may arrive in pieces, so reading goes on until the line break. The pieces "9" and
    // "9\n" become ":99".
    while (text.find('\n') == std::string::npos && poll(&p, 1, 60000) > 0) {
      char buf[32];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    if (text.find('\n') != std::string::npos) display_ = ":" + Trim(text);
  }
  ~XServer() {
    if (pid_ > 0) {
      // SIGTERM, unlike SIGKILL, lets the server remove its lock file and socket, so the display
      // number becomes free again.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

struct XcbDeleter {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
// xcb allocates replies with malloc, so they have to go back through free and not delete.
template <typename T>
struct FreeDeleter {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter<T>>;

// The 0 passed as only_if_exists creates the atom when nobody has used the name yet, so
// XCB_ATOM_NONE means that the request failed, not that the name is unknown.
xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  Reply<xcb_intern_atom_reply_t> r(
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
}

// The property's raw bytes (empty when missing).
std::string Property(xcb_connection_t* c, xcb_window_t w, xcb_atom_t prop, xcb_atom_t type) {
  // The length is counted in 4-byte units, so 1 << 24 allows 64 MiB and the property arrives in
  // one reply. A property of another type than the one asked for comes back with an empty value.
  Reply<xcb_get_property_reply_t> r(
      xcb_get_property_reply(c, xcb_get_property(c, 0, w, prop, type, 0, 1u << 24), nullptr));
  if (!r) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                     static_cast<size_t>(xcb_get_property_value_length(r.get())));
}

// The mapped top-level windows whose _NET_WM_PID is `pid`.
std::vector<xcb_window_t> MappedWindowsOf(xcb_connection_t* c, xcb_window_t root, pid_t pid) {
  const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
  std::vector<xcb_window_t> found;
  // Only direct children of the root are looked at. That is enough here because no window manager
  // runs on this server that would put the window inside a frame.
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr));
  if (!tree) return found;
  const xcb_window_t* kids = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    Reply<xcb_get_window_attributes_reply_t> attr(
        xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, kids[i]), nullptr));
    // The window may vanish between the two requests, which leaves attr null. Menus and tooltips
    // set override_redirect and must not count as the main window.
    if (!attr || attr->map_state != XCB_MAP_STATE_VIEWABLE || attr->override_redirect) continue;
    const std::string p = Property(c, kids[i], pidAtom, XCB_ATOM_CARDINAL);
    uint32_t v = 0;
    // A window without the property leaves v at 0, which is no program's pid and so does not
    // match.
    if (p.size() == 4) std::memcpy(&v, p.data(), 4);
    if (v == static_cast<uint32_t>(pid)) found.push_back(kids[i]);
  }
  return found;
}

// Number of distinct colours in the window's picture (1 while it is still blank).
size_t DistinctColours(xcb_connection_t* c, xcb_window_t w, int width, int height) {
  Reply<xcb_get_image_reply_t> img(
      xcb_get_image_reply(c,
                          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, static_cast<uint16_t>(width),
                                        static_cast<uint16_t>(height), ~0u),
                          nullptr));
  // The request fails when, for example, the window is no longer viewable. The caller takes 0 as
  // not painted yet and tries again.
  if (!img) return 0;
  const auto* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(img.get()));
  const size_t n = static_cast<size_t>(xcb_get_image_data_length(img.get())) / 4;
  std::set<uint32_t> colours;
  // The top byte of a 24-bit pixel is padding and is masked off so it cannot pass for another
  // colour. Counting stops at 1000, far above the 16 the test asks for.
  for (size_t i = 0; i < n && colours.size() < 1000; ++i) colours.insert(px[i] & 0xffffffu);
  return colours.size();
}

TEST_F(PackageTest, ExtractedProgramShowsItsWindowAndQuitsWhenClosed) {
  // The order of declaration matters: x, conn and app are destroyed in reverse, so the program and
  // the connection are gone before the server is stopped.
  XServer x(dir_ / "xvfb.log");
  ASSERT_FALSE(x.display().empty()) << ReadFile(dir_ / "xvfb.log");
  int screenNo = 0;
  std::unique_ptr<xcb_connection_t, XcbDeleter> conn(xcb_connect(x.display().c_str(), &screenNo));
  ASSERT_EQ(xcb_connection_has_error(conn.get()), 0);
  xcb_connection_t* c = conn.get();
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;

  // A home, runtime and temporary directory of its own; the data dirs of the extracted root first.
  const fs::path home = dir_ / "home", run = dir_ / "run", tmp = dir_ / "tmp";
  for (const auto& d : {home, run, tmp}) fs::create_directories(d);
  // A runtime directory must be accessible to its owner alone; Qt complains about wider
  // permissions.
  fs::permissions(run, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  Child app({"zephlane"}, dir_ / "app.log",
            {{"PATH", Usr("bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
             {"DISPLAY", x.display()},
             {"QT_QPA_PLATFORM", "xcb"},
             {"HOME", home.string()},
             {"XDG_RUNTIME_DIR", run.string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"XDG_CACHE_HOME", (home / ".cache").string()},
             {"XDG_DATA_DIRS", Usr("share").string() + ":/usr/local/share:/usr/share"},
             {"TMPDIR", tmp.string()},
             {"DBUS_SESSION_BUS_ADDRESS", ""},
             {"WAYLAND_DISPLAY", ""}});

  // Wait for the window to be mapped and painted.
  xcb_window_t win = XCB_WINDOW_NONE;
  int width = 0, height = 0;
  size_t colours = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // An early exit of the program ends the wait at once, so a crash is reported with its output and
  // not after two minutes.
  while (std::chrono::steady_clock::now() < deadline && app.running()) {
    const auto wins = MappedWindowsOf(c, root, app.pid());
    if (wins.size() == 1) {
      // win is kept even while the window is blank, which lets the checks below tell "no window"
      // from "the window stayed blank".
      win = wins[0];
      Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, xcb_get_geometry(c, win), nullptr));
      if (g) {
        width = g->width;
        height = g->height;
        colours = DistinctColours(c, win, width, height);
        if (colours >= 16) break;
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(win, XCB_WINDOW_NONE) << "no window; app output:\n" << app.Output();
  std::cout << "window " << width << "x" << height << " on " << x.display() << ", " << colours << " colours\n";
  EXPECT_GE(colours, 16u) << "the window stayed blank";
  EXPECT_GE(width, 900);
  EXPECT_GE(height, 600);
  // Looked up again after painting, to catch a second top-level window that appeared in the
  // meantime.
  EXPECT_EQ(MappedWindowsOf(c, root, app.pid()).size(), 1u);

  const std::string title = Property(c, win, Atom(c, "_NET_WM_NAME"), Atom(c, "UTF8_STRING"));
  EXPECT_EQ(title, "Zephlane");
  // WM_CLASS is "instance\0class\0"; the class matches the launcher entry's StartupWMClass.
  const std::string wmClass = Property(c, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
  // The NUL on either side ties the match to the whole class string, not a part of it. The
  // explicit length 1 is needed because "\0" taken as a C string would be empty.
  EXPECT_NE(wmClass.find(std::string("\0", 1) + kAppId + std::string("\0", 1)), std::string::npos) << wmClass;
  const auto keys = DesktopKeys(ReadFile(Usr("share/applications/" + kAppId + ".desktop")));
  EXPECT_EQ(keys.at("StartupWMClass"), kAppId);
  // The window carries the application icon (width, height, pixels...).
  const std::string icon = Property(c, win, Atom(c, "_NET_WM_ICON"), XCB_ATOM_CARDINAL);
  // Width and height take 8 bytes and a 16x16 picture takes 1024, so at least 1032 bytes are
  // needed.
  EXPECT_GE(icon.size(), 8u + 16u * 16u * 4u);

  // Close it as a window manager does: WM_DELETE_WINDOW.
  xcb_client_message_event_t ev{};
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = win;
  ev.type = Atom(c, "WM_PROTOCOLS");
  ev.data.data32[0] = Atom(c, "WM_DELETE_WINDOW");
  ev.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the X server delivers the event to the client that created the
  // window, which is the program under test.
  xcb_send_event(c, 0, win, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
  // xcb buffers requests, so without the flush the event would stay here while Wait runs into its
  // limit.
  xcb_flush(c);
  const Result done = app.Wait(120s);
  // A program that ignores the close request is killed by Wait and gives -1, so 0 shows that it
  // quit by itself.
  EXPECT_EQ(done.code, 0) << done.out;
}

}  // namespace
