/*
 * Redirects descriptor 1 into a pipe and turns the bytes read from it into cleaned lines for a
 * callback. Install sets up the pipe and starts a thread that feeds each read to a LineSplitter,
 * which holds an unfinished line until its line feed arrives. The callback therefore runs on the
 * reader thread. Stop restores the descriptor first and joins the thread afterwards, because the
 * reader ends only when the pipe's write ends are closed.
 */
#include "core/logcapture/stdout_hook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace zl {

std::string StripColorEscapes(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  std::size_t i = 0;
  while (i < line.size()) {
    if (line[i] == '\x1b' && i + 1 < line.size() && line[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < line.size() && ((line[j] >= '0' && line[j] <= '9') || line[j] == ';')) ++j;
      // Other sequences stay in the text: for "\x1b[2K" the scan stops at K, and the escape byte
      // is copied like any other.
      if (j < line.size() && line[j] == 'm') {
        i = j + 1;
        continue;
      }
    }
    out.push_back(line[i++]);
  }
  return out;
}

LineSplitter::LineSplitter(EmitFunc emit, std::size_t max_line) : emit_(std::move(emit)), max_line_(max_line) {
  pending_.reserve(kCaptureInitialBuffer);
}

void LineSplitter::Deliver(std::string_view line, bool complete) {
  // A CR at the end of a cut piece is kept, as no line feed is known to follow it.
  if (complete && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string clean = StripColorEscapes(line);
  if (clean.empty()) return;
  if (emit_) emit_(std::move(clean));
}

void LineSplitter::Feed(std::string_view bytes) {
  while (!bytes.empty()) {
    auto nl = bytes.find('\n');
    std::string_view part = nl == std::string_view::npos ? bytes : bytes.substr(0, nl);
    // Cut an overlong line into pieces of at most max_line_ bytes, on a UTF-8
    // character boundary where one is near.
    while (pending_.size() + part.size() > max_line_) {
      // pending_ never exceeds max_line_, so this subtraction cannot wrap.
      std::size_t room = max_line_ - pending_.size();
      std::size_t cut = room;
      auto cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
      // Steps back over continuation bytes: with a limit of 4, "abc" plus a two-byte character is
      // cut at 3, not 4, and the character opens the next piece.
      for (int back = 0; back < 3 && cut > 0 && cut < part.size() && cont(part[cut]); ++back) --cut;
      // With nothing pending, a cut of 0 would make no progress and loop forever, so the character
      // is split instead.
      if (cut == 0 && pending_.empty()) cut = room;
      pending_.append(part.substr(0, cut));
      Deliver(pending_, false);
      pending_.clear();
      part.remove_prefix(cut);
    }
    if (nl == std::string_view::npos) {
      pending_.append(part);
      return;
    }
    // A line that lies wholly within this input skips the copy into pending_.
    if (pending_.empty()) {
      Deliver(part, true);
    } else {
      pending_.append(part);
      Deliver(pending_, true);
      pending_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (!pending_.empty()) Deliver(pending_, true);
  pending_.clear();
}

namespace {

// Owns fd and closes it at the end of the stream.
void ReadLoop(int fd, EmitFunc emit) {
  LineSplitter splitter(std::move(emit));
  std::vector<char> buf(kCaptureInitialBuffer);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      splitter.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;  // end of the pipe or a read error
  }
  splitter.Finish();
  ::close(fd);
}

}  // namespace

std::unique_ptr<StdoutCapture> StdoutCapture::Install(EmitFunc emit) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return nullptr;
  // Text buffered before the capture still goes to the old output.
  std::fflush(stdout);
  auto cap = std::make_unique<StdoutCapture>(Private{});
  // The minimum of 3 keeps the copy clear of the standard descriptors. If copying fails, the
  // capture goes on and Stop falls back to /dev/null.
  cap->saved_stdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  // dup2 clears close-on-exec on descriptor 1, so child processes write into the pipe too.
  if (::dup2(p[1], 1) < 0) {
    ::close(p[0]);
    ::close(p[1]);
    if (cap->saved_stdout_ >= 0) ::close(cap->saved_stdout_);
    return nullptr;
  }
  ::close(p[1]);
  // The program's own prints should arrive line by line, not when a block fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  cap->reader_ = std::thread(ReadLoop, p[0], std::move(emit));
  cap->active_ = true;
  return cap;
}

void StdoutCapture::Stop() {
  if (!active_) return;
  active_ = false;
  // Must come before descriptor 1 is switched back, so that buffered text still reaches the pipe.
  std::fflush(stdout);
  if (saved_stdout_ >= 0) {
    ::dup2(saved_stdout_, 1);  // also closes our write end of the pipe
    ::close(saved_stdout_);
    saved_stdout_ = -1;
  } else {
    // Replacing descriptor 1 also drops this write end; otherwise the join below could wait
    // forever.
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 1);
      ::close(devnull);
    }
  }
  if (reader_.joinable()) reader_.join();
}

void StdoutCapture::Detach() {
  // Destroying a joinable std::thread ends the program, so the thread is released before the
  // object goes away.
  if (reader_.joinable()) reader_.detach();
  if (saved_stdout_ >= 0) ::close(saved_stdout_);
  saved_stdout_ = -1;
  // Makes the destructor's Stop do nothing.
  active_ = false;
}

StdoutCapture::~StdoutCapture() { Stop(); }

void hookStdout(EmitFunc emit) {
  auto cap = StdoutCapture::Install(std::move(emit));
  if (cap) cap->Detach();
}

}  // namespace zl
