// One copy per user session: where the socket lives, the guard in one process (a later start
// made from another thread), and the real zephlane executable started twice.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QProcess>
#include <QSignalSpy>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "app/shell.h"
#include "app/single_instance.h"
#include "support/devservice/harness.h"
#include "support/gui/window.h"

namespace zl::app {
namespace {

using guitest::waitUntil;
using namespace std::chrono_literals;

QString q(const std::string& s) { return QString::fromStdString(s); }

// A directory for one test with the given mode.
QString makeDir(const QString& path, mode_t mode) {
  EXPECT_EQ(::mkdir(QFile::encodeName(path).constData(), mode), 0) << path.toStdString();
  EXPECT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0);
  return path;
}

mode_t modeOf(const QString& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &st), 0);
  return st.st_mode & 07777;
}

// Leaves a socket file behind the way a crashed process does: bound, never unlinked, closed.
void leaveStaleSocket(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray native = QFile::encodeName(path);
  std::memcpy(addr.sun_path, native.constData(), static_cast<size_t>(native.size()));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_TRUE(QFile::exists(path));
}

TEST(InstancePaths, OnlyThePrivateRuntimeDirectory) {
  dev::test::TempDir tmp;
  const QString root = q(tmp.path());
  const uid_t me = geteuid();
  const QString privateRun = makeDir(root + "/run-private", 0700);
  const QString openRun = makeDir(root + "/run-open", 0755);
  const QString link = root + "/run-link";
  ASSERT_EQ(::symlink(QFile::encodeName(privateRun).constData(), QFile::encodeName(link).constData()), 0);

  struct Case {
    const char* name;
    QString runtimeDir;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"private runtime directory", privateRun, true},
      {"runtime directory open to others", openRun, false},
      {"no runtime directory", QString(), false},
      {"runtime directory missing", root + "/nowhere", false},
      {"runtime directory is a link to a private directory", link, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = instancePaths("io.example.app", c.runtimeDir, me);
    if (!c.ok) {
      EXPECT_FALSE(p.ok());
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Text();
    EXPECT_EQ(p->dir, privateRun);
    EXPECT_EQ(p->socket, privateRun + "/io.example.app.instance");
    EXPECT_EQ(p->lock, privateRun + "/io.example.app.instance.lock");
  }
  // Asking creates nothing: not the missing directory, nothing beside the others.
  EXPECT_FALSE(QFile::exists(root + "/nowhere"));
  EXPECT_EQ(QDir(root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size(), 3);
  EXPECT_TRUE(QDir(privateRun).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System));
  EXPECT_EQ(modeOf(openRun), 0755u);
  // Someone else's directory is never private to us, even with the right mode.
  EXPECT_FALSE(isPrivateDir(privateRun, me + 1));
  // A socket path a local address cannot hold.
  const QString deep = makeDir(root + "/" + QString(90, 'd'), 0700);
  EXPECT_FALSE(instancePaths("io.example.app", deep, me).ok());
}

class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    auto p = instancePaths("io.example.guard", q(tmp.path()), geteuid());
    ASSERT_TRUE(p.ok()) << p.error().Text();
    paths = p.value();
  }
  // Asks from another thread, as a second process would, while this one serves events.
  orv::Error askFromOutside(std::chrono::milliseconds timeout = 10s) {
    auto f = std::async(std::launch::async, [this, timeout] { return requestShow(paths.socket, timeout); });
    EXPECT_TRUE(waitUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 60s));
    return f.get();
  }

  dev::test::TempDir tmp;
  InstancePaths paths;
};

TEST_F(GuardTest, ALaterStartReachesTheFirstWhichShowsItsOneWindow) {
  // The sign-in screen asks the service nothing: an origin where nothing listens will do.
  ShellOptions o;
  o.build = {.serviceOrigin = "https://127.0.0.1:9",
             .appVersion = "1.5.1",
             .tunnelDomain = "localhost",
             .supportEmail = "s@example.test"};
  Shell shell(std::move(o));
  SingleInstance first(paths);
  ASSERT_EQ(first.claim(5s), SingleInstance::Role::first) << first.error().toStdString();
  QObject::connect(&first, &SingleInstance::showRequested, [&shell] { shell.showWindow(); });
  shell.start();
  shell.window().showMinimized();
  guitest::settle();
  QSignalSpy asked(&first, &SingleInstance::showRequested);

  EXPECT_FALSE(askFromOutside());
  EXPECT_EQ(asked.count(), 1);
  EXPECT_TRUE(shell.window().isVisible());
  EXPECT_FALSE(shell.window().windowState() & Qt::WindowMinimized);
  int shown = 0;
  for (QWidget* w : QApplication::topLevelWidgets()) shown += w->isVisible() && w->isWindow() ? 1 : 0;
  EXPECT_EQ(shown, 1);

  // A later start in the same session is answered as well; nothing new is created.
  EXPECT_FALSE(askFromOutside());
  EXPECT_EQ(asked.count(), 2);
}

TEST_F(GuardTest, NothingListeningAndStaleFilesDoNotBlockTheFirstStart) {
  // Nobody there: the request fails at once.
  EXPECT_TRUE(requestShow(paths.socket, 5s));
  leaveStaleSocket(paths.socket);
  EXPECT_TRUE(requestShow(paths.socket, 5s));
  {
    SingleInstance first(paths);
    ASSERT_EQ(first.claim(5s), SingleInstance::Role::first) << first.error().toStdString();
    EXPECT_TRUE(first.listening());
    EXPECT_FALSE(askFromOutside());
    // The socket is for this user only.
    EXPECT_EQ(modeOf(paths.socket) & 077, 0u);
    // A second guard in the same session finds the first (asked from another thread so that
    // this one can answer).
    auto second = std::async(std::launch::async, [this] {
      SingleInstance other(paths);
      return other.claim(10s);
    });
    ASSERT_TRUE(waitUntil([&] { return second.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(second.get(), SingleInstance::Role::second);
  }
  // Closed in order: the file is gone and the next start is first again.
  EXPECT_FALSE(QFile::exists(paths.socket));
  SingleInstance again(paths);
  EXPECT_EQ(again.claim(5s), SingleInstance::Role::first);
}

TEST_F(GuardTest, ALaterStartWhileTheFirstIsBusyLeavesTheFirstBe) {
  SingleInstance first(paths);
  ASSERT_EQ(first.claim(5s), SingleInstance::Role::first) << first.error().toStdString();
  QSignalSpy asked(&first, &SingleInstance::showRequested);
  // This thread serves no events while the later start runs, as the first copy's GUI thread does
  // while it signs out on closing.
  auto later = std::async(std::launch::async, [this] {
    SingleInstance other(paths);
    const SingleInstance::Role role = other.claim(500ms);
    return std::make_pair(role, other.listening());
  });
  const auto [role, listening] = later.get();
  EXPECT_EQ(role, SingleInstance::Role::second);
  EXPECT_FALSE(listening);
  // The first copy's socket is where it was, and the first still answers once it serves again.
  EXPECT_TRUE(QFile::exists(paths.socket));
  EXPECT_TRUE(first.listening());
  EXPECT_FALSE(askFromOutside());
  EXPECT_GE(asked.count(), 1);
}

TEST_F(GuardTest, GarbageAndUnknownRequestsAreDroppedWithoutShowing) {
  SingleInstance first(paths);
  ASSERT_EQ(first.claim(5s), SingleInstance::Role::first);
  QSignalSpy asked(&first, &SingleInstance::showRequested);
  for (const QByteArray& junk : {QByteArray("quit\n"), QByteArray(200, 'x'), QByteArray("sho")}) {
    SCOPED_TRACE(junk.left(10).toStdString());
    auto f = std::async(std::launch::async, [&] {
      QLocalSocket s;
      s.connectToServer(paths.socket);
      if (!s.waitForConnected(10000)) return QByteArray("not connected");
      s.write(junk);
      s.flush();
      s.waitForBytesWritten(10000);
      // An unfinished line is cut off by the client; the others get the server's hang-up.
      if (!junk.endsWith('\n') && junk.size() < 64) {
        s.disconnectFromServer();
        return QByteArray();
      }
      QByteArray got;
      while (s.state() == QLocalSocket::ConnectedState && s.waitForReadyRead(10000)) got += s.readAll();
      return got;
    });
    ASSERT_TRUE(waitUntil([&] { return f.wait_for(0s) == std::future_status::ready; }, 60s));
    EXPECT_EQ(f.get(), QByteArray());
  }
  guitest::pumpFor(100ms);
  EXPECT_EQ(asked.count(), 0);
  EXPECT_FALSE(askFromOutside());
  EXPECT_EQ(asked.count(), 1);
}

// The real executable, twice, in a session of its own.
class TwoStarts : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(tmp.path().c_str(), 0700);
    env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("XDG_RUNTIME_DIR", q(tmp.path()));
    env.insert("HOME", q(tmp.path()));
    env.remove("QT_SCALE_FACTOR");
    socket = q(tmp.path()) + "/" + ZL_APP_ID + ".instance";
  }
  void TearDown() override {
    for (QProcess* p : {&first, &second}) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(30000);
      }
    }
  }
  void start(QProcess& p) {
    p.setProcessEnvironment(env);
    p.start(ZL_APP_EXE, {});
    ASSERT_TRUE(p.waitForStarted(30000)) << p.errorString().toStdString();
  }
  // The first copy is up once its socket answers.
  bool listening(std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      QLocalSocket s;
      s.connectToServer(socket);
      if (s.waitForConnected(1000)) return true;
      if (first.state() == QProcess::NotRunning) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  bool firstSaid(const std::string& text, std::chrono::milliseconds within) {
    std::string seen;
    return waitUntil(
        [&] {
          first.waitForReadyRead(50);
          seen += first.readAllStandardError().toStdString();
          return seen.find(text) != std::string::npos;
        },
        within);
  }

  dev::test::TempDir tmp;
  QProcessEnvironment env;
  QString socket;
  QProcess first, second;
};

TEST_F(TwoStarts, TheSecondShowsTheFirstsWindowAndExitsWithZero) {
  start(first);
  ASSERT_TRUE(listening(60s)) << first.readAllStandardError().toStdString();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const auto t0 = std::chrono::steady_clock::now();
    start(second);
    ASSERT_TRUE(second.waitForFinished(60000));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0) << second.readAllStandardError().toStdString();
    std::printf("second start ended after %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(firstSaid("[instance] another start asked for the window", 30s));
    EXPECT_EQ(first.state(), QProcess::Running);
  }
}

TEST_F(TwoStarts, WithoutARuntimeDirectoryBothRunUnguardedAndWriteNothingElsewhere) {
  const QString temp = q(tmp.path()) + "/tmp";
  ASSERT_EQ(::mkdir(QFile::encodeName(temp).constData(), 0700), 0);
  env.remove("XDG_RUNTIME_DIR");
  env.insert("TMPDIR", temp);
  start(first);
  EXPECT_TRUE(firstSaid("running without the one-copy guard", 60s));
  EXPECT_EQ(first.state(), QProcess::Running);
  // No directory of the guard's own in the temporary directory (nor the socket anywhere).
  for (const QString& entry : QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
    EXPECT_FALSE(entry.startsWith(ZL_APP_ID)) << entry.toStdString();
  }
  EXPECT_FALSE(QFile::exists(socket));
}

TEST_F(TwoStarts, ASocketLeftByACrashDoesNotBlockTheNextStart) {
  leaveStaleSocket(socket);
  start(first);
  ASSERT_TRUE(listening(60s)) << first.readAllStandardError().toStdString();
  // Killed outright: its socket file stays behind.
  first.kill();
  ASSERT_TRUE(first.waitForFinished(30000));
  ASSERT_TRUE(QFile::exists(socket));
  start(first);
  ASSERT_TRUE(listening(60s)) << first.readAllStandardError().toStdString();
  start(second);
  ASSERT_TRUE(second.waitForFinished(60000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_TRUE(firstSaid("[instance] another start asked for the window", 30s));
  EXPECT_EQ(first.state(), QProcess::Running);
}

}  // namespace
}  // namespace zl::app
