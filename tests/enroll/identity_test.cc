// The identity file: load, save, its layout and its edge cases.
#include "enroll/identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "enroll/failure.h"
#include "support/temp_dir.h"

namespace qv::enroll {
namespace {

// Saves identities into a temporary folder and loads them back, checking exact bytes, file modes
// and failure texts. The failure text is state shared with the code under test, so the fixture
// clears it before each test. modeOf uses lstat, so it describes a link itself and not its target.
// Its -1 for a path it cannot stat is how the tests show that no temporary file stays behind.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

std::string failureText() { return std::string(lastFailure().value_or("<none>")); }

// Sets every optional field, and ends creds with a newline, quotes, a tab, a backslash and byte
// 0x01 so that saving has to use each kind of JSON escape.
Identity sample() {
  Identity id;
  id.hollet_url = "https://hollet.example:8443";
  id.principal = "ann";
  id.creds = "-----BEGIN NATS USER JWT-----\nabc.def.ghi\n------END NATS USER JWT------\n\"q\"\t\\\x01";
  id.nats_url = "nats://n1:4222";
  id.grammar_hash = "848d9fc8";
  id.js_domain = "hub";
  id.clock_offset = -42;
  return id;
}

class IdentityFile : public ::testing::Test {
 protected:
  void SetUp() override { clearLastFailure(); }
  testing::TempDir dir_;
  // Must follow dir_, since its initializer calls dir_.file() and members are initialized in
  // declaration order.
  std::string path_ = dir_.file("client.identity");
};

TEST_F(IdentityFile, SaveWritesTheExactLayoutWithMode0600) {
  ASSERT_TRUE(save(path_, sample()));
  std::string text = testing::readFile(path_);
  EXPECT_EQ(text,
            R"({"version":1,"hollet_url":"https://hollet.example:8443","principal":"ann",)"
            R"("creds":"-----BEGIN NATS USER JWT-----\nabc.def.ghi\n------END NATS USER JWT------\n\"q\"\t\\\u0001",)"
            R"("nats_url":"nats://n1:4222","grammar_hash":"848d9fc8","js_domain":"hub","clock_offset":-42})");
  // The line breaks inside creds are stored as the two characters \n, and the file has no newline
  // at its end.
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(modeOf(path_ + ".tmp"), -1);

  auto loaded = load(path_);
  // The outer test says that loading did not fail, the inner one that an identity was found.
  ASSERT_TRUE(loaded && *loaded);
  const Identity& id = **loaded;
  Identity want = sample();
  EXPECT_EQ(id.hollet_url, want.hollet_url);
  EXPECT_EQ(id.principal, want.principal);
  EXPECT_EQ(id.creds, want.creds);
  EXPECT_EQ(id.nats_url, want.nats_url);
  EXPECT_EQ(id.grammar_hash, want.grammar_hash);
  EXPECT_EQ(id.js_domain, want.js_domain);
  EXPECT_EQ(id.clock_offset, -42);
}

TEST_F(IdentityFile, OptionalFieldsAndReadingRules) {
  Identity id;
  id.creds = "c";
  id.nats_url = "";  // present but empty: written, read back as absent
  ASSERT_TRUE(save(path_, id));
  // An empty nats_url is written because it is set, while the unset grammar_hash and js_domain are
  // left out entirely.
  EXPECT_EQ(testing::readFile(path_),
            R"({"version":1,"hollet_url":"","principal":"","creds":"c","nats_url":"","clock_offset":0})");
  auto back = load(path_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->hollet_url, "");
  EXPECT_EQ((*back)->principal, "");
  EXPECT_FALSE((*back)->nats_url);
  EXPECT_FALSE((*back)->grammar_hash);
  EXPECT_FALSE((*back)->js_domain);

  // Only an integer that fits int64_t counts as an offset. 2.0, "5" and 99999999999999999999,
  // which is above 9223372036854775807, all become 0 without failing the load. An unknown key such
  // as "other" is ignored.
  const struct {
    const char* text;
    int64_t offset;
  } offsets[] = {
      {R"({"creds":"x","clock_offset":2.0})", 0},
      {R"({"creds":"x","clock_offset":"5"})", 0},
      {R"({"creds":"x","clock_offset":99999999999999999999})", 0},
      {R"({"creds":"x","clock_offset":-7,"other":[1]})", -7},
  };
  for (const auto& c : offsets) {
    testing::writeFile(path_, c.text);
    auto r = load(path_);
    ASSERT_TRUE(r && *r) << c.text;
    EXPECT_EQ((*r)->clock_offset, c.offset) << c.text;
  }
}

TEST_F(IdentityFile, LoadFailures) {
  // A missing file is no error: load succeeds with no identity and sets no failure text.
  auto missing = load(dir_.file("none.identity"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(lastFailure());

  // A directory can be opened for reading but not read, so this reaches "cannot read", while a
  // path below a regular file already fails at the open.
  auto directory = load(dir_.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), EnrollError::EnrollFailed);
  EXPECT_EQ(failureText(), "identity: cannot read " + dir_.path());

  testing::writeFile(path_, "{}");
  auto not_a_dir = load(path_ + "/x");
  ASSERT_FALSE(not_a_dir);
  EXPECT_EQ(failureText(), "identity: cannot open " + path_ + "/x (NotDir)");

  // creds must be a non-empty string in a top-level object. An empty file fails earlier, as text
  // that is not JSON.
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"not json", " is not JSON"},         {"", " is not JSON"},
      {R"({"creds":""})", " has no creds"}, {R"({"creds":5})", " has no creds"},
      {R"(["creds"])", " has no creds"},    {R"({"principal":"ann"})", " has no creds"},
  };
  for (const auto& c : cases) {
    testing::writeFile(path_, c.text);
    auto r = load(path_);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(failureText(), "identity: " + path_ + c.failure) << c.text;
  }
}

TEST_F(IdentityFile, SizeLimitIsOneMebibyte) {
  std::string doc = R"({"creds":"x"})";
  // Spaces after the document are valid JSON, so only the size matters: 13 bytes of text plus
  // 1048563 spaces make exactly 1048576, the largest size accepted.
  testing::writeFile(path_, doc + std::string(1048576 - doc.size(), ' '));
  auto exact = load(path_);
  ASSERT_TRUE(exact && *exact) << failureText();

  testing::writeFile(path_, doc + std::string(1048577 - doc.size(), ' '));
  auto over = load(path_);
  ASSERT_FALSE(over);
  EXPECT_EQ(failureText(), "identity: " + path_ + " is not an identity file (over 1 MiB)");
}

TEST_F(IdentityFile, SaveIntoMissingFolderLeavesNothing) {
  std::string path = dir_.file("absent/client.identity");
  auto r = save(path, sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(failureText(), "identity: cannot write " + path + " (FileNotFound)");
  // save must not create the parent folder.
  EXPECT_EQ(modeOf(dir_.file("absent")), -1);
}

TEST_F(IdentityFile, StaleOrPlantedTemporaryFileIsReplaced) {
  // A stale temporary file with a loose mode.
  testing::writeFile(path_ + ".tmp", "stale");
  ::chmod((path_ + ".tmp").c_str(), 0644);
  ASSERT_TRUE(save(path_, sample()));
  // The stale file had mode 0644, which must not carry over to the saved identity.
  EXPECT_EQ(modeOf(path_), 0600);
  EXPECT_EQ(modeOf(path_ + ".tmp"), -1);

  // A link planted at the temporary path must not be written through.
  std::string victim = dir_.file("victim");
  testing::writeFile(victim, "untouched");
  ::chmod(victim.c_str(), 0644);
  // This link can only be created because the save above left nothing at the temporary path.
  ASSERT_EQ(::symlink(victim.c_str(), (path_ + ".tmp").c_str()), 0);
  ASSERT_TRUE(save(path_, sample()));
  // Writing through the link would have replaced this text, and setting the mode through it would
  // have changed the 0644 checked next.
  EXPECT_EQ(testing::readFile(victim), "untouched");
  EXPECT_EQ(modeOf(victim), 0644);
  EXPECT_EQ(modeOf(path_), 0600);
  auto back = load(path_);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->creds, sample().creds);
}

TEST_F(IdentityFile, RenameFailureKeepsTheOldFile) {
  // A directory at the target path makes the rename fail.
  std::string path = dir_.file("taken");
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  testing::writeFile(path + "/inside", "x");
  auto r = save(path, sample());
  ASSERT_FALSE(r);
  EXPECT_EQ(failureText(), "identity: cannot rename into " + path);
  // The temporary file is already written when the rename fails, so save has to remove it itself.
  EXPECT_EQ(modeOf(path + ".tmp"), -1);
  EXPECT_EQ(testing::readFile(path + "/inside"), "x");
}

}  // namespace
}  // namespace qv::enroll
