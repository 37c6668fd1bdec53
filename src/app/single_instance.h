// One running copy per user session. The first start holds a lock and listens on a local socket
// in the session's private runtime directory; a later start connects, asks the running copy to
// show its window and ends, also when that copy is too busy to answer (it holds the lock). A
// socket file left behind by a crashed copy is removed before listening. Without a private runtime
// directory the app runs unguarded and writes nothing.
#pragma once

#include <sys/types.h>
#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace zl::app {

// The one request a later start sends, and the running copy's answer (one line each).
inline constexpr std::string_view kShowRequest = "show";
inline constexpr std::string_view kShowAnswer = "ok";

struct InstancePaths {
  QString dir;     // private to the user (owned by them, no access for group or others)
  QString socket;  // the server's socket file in `dir`
  QString lock;    // held while one start decides whether it is the first
};

// True when `path` is a real directory (not a link) owned by `uid` that neither group nor others
// may enter.
bool isPrivateDir(const QString& path, uid_t uid);

// Where the socket of application `appId` lives for user `uid`: the session's runtime directory.
// Fails when there is none, when it belongs to someone else or is open to others, or when the
// socket path would be too long for a local socket address; nothing is created.
orv::Result<InstancePaths> instancePaths(std::string_view appId, const QString& runtimeDir, uid_t uid);

// Connects to a running copy at `socket` and asks it to show its window. Ok once the copy
// answered; an error when nothing listens there (or it did not answer within `timeout`).
orv::Error requestShow(const QString& socket, std::chrono::milliseconds timeout);

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Role {
    first,      // this process listens; later starts reach it
    second,     // another copy runs and was asked to show its window: end this process
    unguarded,  // neither worked (see error()); run without the guard
  };

  explicit SingleInstance(InstancePaths paths, QObject* parent = nullptr);
  ~SingleInstance() override;

  // Decides this process's role. Waits at most about `timeout` for a running copy to answer.
  Role claim(std::chrono::milliseconds timeout);
  const QString& error() const { return error_; }
  const InstancePaths& paths() const { return paths_; }
  bool listening() const { return server_.isListening(); }

 signals:
  // A later start asked for the window (emitted before it gets its answer).
  void showRequested();

 private:
  void onNewConnection();

  InstancePaths paths_;
  std::unique_ptr<QLockFile> lock_;  // held while this copy is the first
  QLocalServer server_;
  QString error_;
};

}  // namespace zl::app
