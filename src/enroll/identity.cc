#include "enroll/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "enroll/clock.h"
#include "enroll/secret.h"

namespace qv::enroll {

namespace {

constexpr size_t kReadChunk = 4096;

// Closes a file descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports whether the close succeeded.
  bool close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

// Grows buf to hold at least need bytes. Growing by hand, so that the old
// allocation, which holds secret bytes, is wiped before it is released.
void reserveWiped(std::string& buf, size_t need) {
  if (need <= buf.capacity()) return;
  std::string bigger;
  bigger.reserve(std::max(need, buf.capacity() * 2));
  bigger.assign(buf);
  wipe(buf);
  buf.swap(bigger);
}

std::optional<std::string> optionalString(const json::Value& doc, std::string_view key) {
  auto s = str(doc, key);
  if (!s) return std::nullopt;
  return std::string(*s);
}

Result<std::optional<Identity>, EnrollError> loadInner(const std::string& path, std::string& bytes) {
  const char* p = path.c_str();
  Fd fd(::open(p, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::optional<Identity>();
    fail("identity: cannot open %s (%s)", p, errnoName(errno));
    return unexpected(EnrollError::EnrollFailed);
  }
  for (;;) {
    reserveWiped(bytes, bytes.size() + kReadChunk);
    size_t old = bytes.size();
    bytes.resize(old + kReadChunk);
    ssize_t n = ::read(fd.get(), bytes.data() + old, kReadChunk);
    if (n < 0 && errno == EINTR) {
      bytes.resize(old);
      continue;
    }
    if (n < 0) {
      bytes.resize(old);
      fail("identity: cannot read %s", p);
      return unexpected(EnrollError::EnrollFailed);
    }
    bytes.resize(old + static_cast<size_t>(n));
    if (bytes.size() > kIdentityFileLimit) {
      fail("identity: %s is not an identity file (over 1 MiB)", p);
      return unexpected(EnrollError::EnrollFailed);
    }
    if (n == 0) break;
  }
  auto doc = json::parse(bytes);
  if (!doc) {
    fail("identity: %s is not JSON", p);
    return unexpected(EnrollError::EnrollFailed);
  }
  auto creds = str(*doc, "creds");
  if (!creds) {
    fail("identity: %s has no creds", p);
    return unexpected(EnrollError::EnrollFailed);
  }
  Identity id;
  id.creds.assign(*creds);
  wipe(doc->asObject().find("creds")->asString());
  id.hollet_url = optionalString(*doc, "hollet_url").value_or("");
  id.principal = optionalString(*doc, "principal").value_or("");
  id.nats_url = optionalString(*doc, "nats_url");
  id.grammar_hash = optionalString(*doc, "grammar_hash");
  id.js_domain = optionalString(*doc, "js_domain");
  const json::Value* offset = doc->find("clock_offset");
  id.clock_offset = offset && offset->isInt() ? offset->asInt() : 0;
  return std::optional<Identity>(std::move(id));
}

std::string fileText(const Identity& id) {
  std::string out;
  // Room for the worst-case escaping, so that the text holding the seed is
  // never reallocated and leaves no unwiped copy behind.
  size_t fields = id.hollet_url.size() + id.principal.size() + id.creds.size() + id.nats_url.value_or("").size() +
                  id.grammar_hash.value_or("").size() + id.js_domain.value_or("").size();
  out.reserve(6 * fields + 256);
  out.append("{\"version\":1");
  auto member = [&out](std::string_view key, std::string_view value) {
    out.push_back(',');
    json::writeString(out, key);
    out.push_back(':');
    json::writeString(out, value);
  };
  member("hollet_url", id.hollet_url);
  member("principal", id.principal);
  member("creds", id.creds);
  if (id.nats_url) member("nats_url", *id.nats_url);
  if (id.grammar_hash) member("grammar_hash", *id.grammar_hash);
  if (id.js_domain) member("js_domain", *id.js_domain);
  out.append(",\"clock_offset\":");
  out.append(std::to_string(id.clock_offset));
  out.push_back('}');
  return out;
}

std::string folderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Result<void, EnrollError> saveInner(const std::string& path, const std::string& text) {
  const char* p = path.c_str();
  std::string tmp = path + ".tmp";
  // A stale or planted temporary file may carry a looser mode or be a link
  // elsewhere: remove it and create the file afresh, never through a link.
  // When the removal fails, the exclusive open below reports why.
  (void)::unlink(tmp.c_str());
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) {
    fail("identity: cannot write %s (%s)", p, errnoName(errno));
    return unexpected(EnrollError::EnrollFailed);
  }
  auto abandon = [&](Fd& f) {
    if (f.get() >= 0) f.close();
    ::unlink(tmp.c_str());
    return unexpected(EnrollError::EnrollFailed);
  };
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fail("identity: short write to %s", p);
      return abandon(fd);
    }
    done += static_cast<size_t>(n);
  }
  // A save that is not on disk is not a save: the invite it holds may have
  // been used up already.
  if (::fsync(fd.get()) != 0) {
    fail("identity: cannot sync %s (%s)", p, errnoName(errno));
    return abandon(fd);
  }
  if (!fd.close()) {
    fail("identity: cannot sync %s (%s)", p, errnoName(errno));
    return abandon(fd);
  }
  if (::rename(tmp.c_str(), p) != 0) {
    fail("identity: cannot rename into %s", p);
    return abandon(fd);
  }
  // Make the rename itself durable.
  Fd folder(::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0 || ::fsync(folder.get()) != 0) {
    fail("identity: cannot sync %s (%s)", p, errnoName(errno));
    return unexpected(EnrollError::EnrollFailed);
  }
  return {};
}

}  // namespace

Identity::~Identity() { wipe(creds); }

int64_t Identity::serverNow() const { return localNow() + clock_offset; }

std::optional<std::string_view> str(const json::Value& o, std::string_view key) {
  const json::Value* v = o.find(key);
  if (!v || !v->isString() || v->asString().empty()) return std::nullopt;
  return std::string_view(v->asString());
}

Result<std::optional<Identity>, EnrollError> load(const std::string& path) {
  std::string bytes;
  try {
    auto result = loadInner(path, bytes);
    wipe(bytes);
    return result;
  } catch (const std::bad_alloc&) {
    wipe(bytes);
    return unexpected(EnrollError::OutOfMemory);
  }
}

Result<void, EnrollError> save(const std::string& path, const Identity& id) {
  std::string text;
  try {
    text = fileText(id);
    auto result = saveInner(path, text);
    wipe(text);
    return result;
  } catch (const std::bad_alloc&) {
    wipe(text);
    return unexpected(EnrollError::OutOfMemory);
  }
}

}  // namespace qv::enroll
