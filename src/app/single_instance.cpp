#include "app/single_instance.h"

#include <sys/stat.h>
#include <sys/un.h>

#include <QByteArray>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <string>

namespace zl::app {
namespace {

// Longest socket path a local socket address holds (without the terminating NUL).
constexpr qsizetype kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;
// A request line longer than this is not ours: the connection is dropped.
constexpr qint64 kMaxRequestLine = 64;

std::string str(const QString& s) { return s.toStdString(); }

int msLeft(std::chrono::steady_clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

bool isPrivateDir(const QString& path, uid_t uid) {
  if (path.isEmpty()) return false;
  struct stat st {};
  if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

orv::Result<InstancePaths> instancePaths(std::string_view appId, const QString& runtimeDir, uid_t uid) {
  // Only the session's own runtime directory: nothing is created anywhere else.
  if (runtimeDir.isEmpty()) return orv::errorf("the session has no runtime directory (XDG_RUNTIME_DIR is not set)");
  if (!isPrivateDir(runtimeDir, uid)) {
    return orv::errorf("the runtime directory {} is not a directory private to this user", str(runtimeDir));
  }
  const QString id = QString::fromUtf8(appId.data(), static_cast<qsizetype>(appId.size()));
  const QString dir = runtimeDir;
  InstancePaths p;
  p.dir = dir;
  p.socket = dir + QStringLiteral("/%1.instance").arg(id);
  p.lock = p.socket + QStringLiteral(".lock");
  if (QFile::encodeName(p.socket).size() > kMaxSocketPath) {
    return orv::errorf("socket path {} is longer than {} bytes", str(p.socket), kMaxSocketPath);
  }
  return p;
}

orv::Error requestShow(const QString& socket, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  QLocalSocket s;
  s.connectToServer(socket);
  if (!s.waitForConnected(msLeft(until))) return orv::errorf("no running copy: {}", str(s.errorString()));
  s.write(QByteArray(kShowRequest.data(), static_cast<qsizetype>(kShowRequest.size())) + '\n');
  s.flush();
  QByteArray answer;
  while (!answer.contains('\n')) {
    if (!s.waitForReadyRead(msLeft(until))) return orv::errorf("the running copy did not answer");
    answer += s.readAll();
    if (answer.size() > kMaxRequestLine) break;
  }
  if (answer.trimmed() != QByteArray(kShowAnswer.data(), static_cast<qsizetype>(kShowAnswer.size()))) {
    return orv::errorf("unexpected answer from the running copy");
  }
  s.disconnectFromServer();
  return {};
}

SingleInstance::SingleInstance(InstancePaths paths, QObject* parent) : QObject(parent), paths_(std::move(paths)) {
  connect(&server_, &QLocalServer::newConnection, this, &SingleInstance::onNewConnection);
}

SingleInstance::~SingleInstance() {
  // Closing the server removes its socket file; the lock goes after it, so that a start in between
  // still finds this copy.
  server_.close();
  lock_.reset();
}

SingleInstance::Role SingleInstance::claim(std::chrono::milliseconds timeout) {
  // The first copy holds the lock for as long as it runs. A later start thereby tells a copy that
  // is alive but not answering (busy signing out while its window closes, say) from files that a
  // crashed copy left behind: the lock of a copy that is gone is taken over.
  auto lock = std::make_unique<QLockFile>(paths_.lock);
  lock->setStaleLockTime(0);
  if (!lock->tryLock(0)) {
    if (lock->error() != QLockFile::LockFailedError) {
      error_ = QStringLiteral("lock %1: %2")
                   .arg(paths_.lock, lock->error() == QLockFile::PermissionError ? QStringLiteral("permission denied")
                                                                                 : QStringLiteral("unknown error"));
      // Without the lock nothing here is touched: a copy that answers is asked, else run unguarded.
      return requestShow(paths_.socket, timeout) ? Role::unguarded : Role::second;
    }
    if (!requestShow(paths_.socket, timeout)) return Role::second;
    // Alive but not answering: it may be on its way out, or still starting. Once it is gone this
    // start is the first; while it runs it stays the one, and its socket stays where it is.
    if (!lock->tryLock(static_cast<int>(timeout.count()))) {
      if (!requestShow(paths_.socket, timeout)) return Role::second;
      error_ = QStringLiteral("a running copy did not answer; leaving it be");
      return Role::second;
    }
  }
  // The lock is ours, so no other copy runs.
  if (!requestShow(paths_.socket, timeout)) return Role::second;
  // Nothing answers: a file left here belongs to a copy that is gone.
  QLocalServer::removeServer(paths_.socket);
  server_.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_.listen(paths_.socket)) {
    error_ = QStringLiteral("listen on %1: %2").arg(paths_.socket, server_.errorString());
    return Role::unguarded;
  }
  lock_ = std::move(lock);
  return Role::first;
}

void SingleInstance::onNewConnection() {
  while (QLocalSocket* s = server_.nextPendingConnection()) {
    connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    connect(s, &QLocalSocket::readyRead, this, [this, s] {
      if (!s->canReadLine()) {
        if (s->bytesAvailable() > kMaxRequestLine) s->abort();
        return;
      }
      const QByteArray line = s->readLine(kMaxRequestLine).trimmed();
      if (line == QByteArray(kShowRequest.data(), static_cast<qsizetype>(kShowRequest.size()))) {
        emit showRequested();
        s->write(QByteArray(kShowAnswer.data(), static_cast<qsizetype>(kShowAnswer.size())) + '\n');
        s->flush();
      }
      s->disconnectFromServer();
    });
  }
}

}  // namespace zl::app
