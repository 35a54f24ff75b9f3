/*
 * Checks how RotatingFile spreads a byte stream over a live log and numbered older files, using
 * real files on disk. Tests get a fresh temporary directory, seed it where needed, write through
 * RotatingFile and then compare names, contents, sizes or permission bits. The two optional
 * constructor arguments act as the size limit in bytes and the count of numbered files to keep, so
 * small values make rotation easy to trace by hand. Number 1 is the newest rotated file, so
 * reading from the highest number down to 1 and then the live file gives the bytes in written
 * order.
 */
#include "utils/rotating_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

namespace orvanta {
namespace {

namespace fs = std::filesystem;

class RotatingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvanta-rotate-XXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and
    // dir_ can only be set afterwards.
    ASSERT_TRUE(::mkdtemp(tmpl));
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path live() const { return dir_ / "stdout.log"; }
  fs::path numbered(int n) const { return dir_ / ("stdout.log." + std::to_string(n)); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void put(const fs::path& p, const std::string& content) {
    std::ofstream(p, std::ios::binary) << content;
  }
  // Every file in the directory with its content.
  std::map<std::string, std::string> files() const {
    // Keyed by name, so comparisons don't depend on directory iteration order, and an unexpected
    // extra file fails them too.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out[e.path().filename()] = read(e.path());
    return out;
  }
  static void write_ok(RotatingFile& f, std::string_view bytes) {
    auto r = f.write(bytes);
    // A failed ASSERT returns only from this helper; the calling test is marked as failed but
    // keeps running.
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }

  fs::path dir_;
};

TEST_F(RotatingFileTest, SplitsExactlyAtTheDefaultLimit) {
  // 10,485,758 bytes on disk, then the line "abcd" as the log pump writes it: text, then "\n".
  put(live(), "");
  // Extending with truncate fills the file with zero bytes, leaving room for exactly two more:
  // "ab" completes the old file, and "cd" plus the newline make the new one 3 bytes long.
  ASSERT_EQ(::truncate(live().c_str(), 10'485'758), 0);
  RotatingFile f(live());
  EXPECT_EQ(f.size(), 10'485'758u);
  write_ok(f, "abcd");
  write_ok(f, "\n");
  EXPECT_EQ(fs::file_size(numbered(1)), 10'485'760u);
  std::ifstream old(numbered(1), std::ios::binary);
  old.seekg(10'485'758);
  std::string tail(2, '\0');
  old.read(tail.data(), 2);
  EXPECT_EQ(tail, "ab");
  EXPECT_EQ(read(live()), "cd\n");
  EXPECT_EQ(f.size(), 3u);
  EXPECT_FALSE(fs::exists(numbered(2)));
}

TEST_F(RotatingFileTest, SplitWrites) {
  struct Case {
    std::string name;
    std::string existing;
    std::vector<std::string> writes;
    std::map<std::string, std::string> expected;
  };
  // The limit is 4 bytes. With "xyz" on disk one byte still fits, so "ab" is split into "xyza" and
  // "b". The 7-byte file is rotated whole, so a numbered file can exceed the limit if it was found
  // that way.
  const Case cases[] = {
      {"filled to the limit, rotated only by the next non-empty write", "",
       {"abcd", "", "e"},
       {{"stdout.log.1", "abcd"}, {"stdout.log", "e"}}},
      {"exactly full stays", "", {"ab", "cd"}, {{"stdout.log", "abcd"}}},
      {"one write across several rotations", "", {"abcdefghijk"},
       {{"stdout.log.2", "abcd"}, {"stdout.log.1", "efgh"}, {"stdout.log", "ijk"}}},
      {"existing size counts", "xyz", {"ab"}, {{"stdout.log.1", "xyza"}, {"stdout.log", "b"}}},
      {"a file found over the limit is rotated before anything is added", "0123456", {"ab"},
       {{"stdout.log.1", "0123456"}, {"stdout.log", "ab"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case, so leftovers of the previous case must be cleared
    // here.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    if (!c.existing.empty()) put(live(), c.existing);
    RotatingFile f(live(), 4, 5);
    for (const auto& w : c.writes) write_ok(f, w);
    EXPECT_EQ(files(), c.expected);
  }
}

TEST_F(RotatingFileTest, NumberingAndDeletionOfTheOldest) {
  put(live(), "live");
  for (int n = 1; n <= 5; ++n) put(numbered(n), "old" + std::to_string(n));
  RotatingFile f(live(), 4, 5);
  // The live file already holds 4 of 4 bytes, so this single byte forces a rotation: each number
  // moves up by one and "old5" drops out.
  write_ok(f, "x");
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"stdout.log", "x"},
                                                          {"stdout.log.1", "live"},
                                                          {"stdout.log.2", "old1"},
                                                          {"stdout.log.3", "old2"},
                                                          {"stdout.log.4", "old3"},
                                                          {"stdout.log.5", "old4"}}));
}

TEST_F(RotatingFileTest, GapStopsTheShiftAndStrangersAreLeftAlone) {
  put(numbered(1), "one");
  put(numbered(9), "nine");
  put(dir_ / "stdout.log.old", "keep");
  put(dir_ / "stdout.log.01", "keep");
  put(dir_ / "stderr.log.1", "other stream");
  // Each two-byte write fills the live file, so each write after the first causes exactly one
  // rotation.
  RotatingFile f(live(), 2, 5);
  write_ok(f, "aa");
  write_ok(f, "bb");  // one rotation: numbers 1, 2 and 9
  auto after = files();
  EXPECT_EQ(after["stdout.log.1"], "aa");
  EXPECT_EQ(after["stdout.log.2"], "one");
  EXPECT_EQ(after["stdout.log.9"], "nine");
  // The live file, numbers 1, 2 and 9, and the three unrelated names.
  EXPECT_EQ(after.size(), 7u);

  write_ok(f, "cc");  // numbers 1, 2, 3, 9
  write_ok(f, "dd");  // numbers 1, 2, 3, 4, 9: five numbered files, 9 is still among them
  EXPECT_TRUE(fs::exists(numbered(9)));
  write_ok(f, "ee");  // 1..5 exist now, so 9 goes
  EXPECT_FALSE(fs::exists(numbered(9)));
  EXPECT_EQ(read(numbered(5)), "one");
  EXPECT_EQ(read(numbered(1)), "dd");
  EXPECT_EQ(read(dir_ / "stdout.log.old"), "keep");
  EXPECT_EQ(read(dir_ / "stdout.log.01"), "keep");
  EXPECT_EQ(read(dir_ / "stderr.log.1"), "other stream");
}

TEST_F(RotatingFileTest, NeverOverTheLimitAndNothingLost) {
  // The fixed seed gives the same chunks on every run.
  std::mt19937 rng(7);
  std::string all;
  // At most 100 chunks of 39 bytes, 3,900 in total, need fewer than 250 files, so the count of
  // 1000 keeps deletion out of this test.
  RotatingFile f(live(), 16, 1000);
  for (int i = 0; i < 100; ++i) {
    // Lengths run from 0 to 39, covering empty writes and writes that cross several 16-byte files.
    std::string chunk(rng() % 40, 'a' + static_cast<char>(i % 26));
    all += chunk;
    write_ok(f, chunk);
    ASSERT_LE(fs::file_size(live()), 16u);
  }
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path() != live()) {
      ASSERT_EQ(fs::file_size(e.path()), 16u) << e.path();
    }
  }
  std::string joined;
  std::size_t count = std::distance(fs::directory_iterator(dir_), fs::directory_iterator{});
  // The count includes the live file, so count - 1 is the highest number, which holds the oldest
  // bytes.
  for (std::size_t n = count - 1; n >= 1; --n) joined += read(numbered(static_cast<int>(n)));
  joined += read(live());
  EXPECT_EQ(joined, all);
}

TEST_F(RotatingFileTest, ReopenAppendsAndContinuesNumbering) {
  {
    RotatingFile f(live(), 4, 5);
    // Leaves "abcd" in number 1 and "ef" live. The inner scope destroys this writer before the
    // next one opens the same path.
    write_ok(f, "abcdef");
  }
  RotatingFile again(live(), 4, 5);
  EXPECT_EQ(again.size(), 2u);
  write_ok(again, "gh");
  write_ok(again, "ij");
  EXPECT_EQ(files(), (std::map<std::string, std::string>{
                         {"stdout.log", "ij"}, {"stdout.log.1", "efgh"}, {"stdout.log.2", "abcd"}}));
}

TEST_F(RotatingFileTest, PrivateFilesAndCreatedDirectories) {
  const fs::path nested = dir_ / "services" / "web" / "stdout.log";
  RotatingFile f(nested, 4, 5);
  EXPECT_TRUE(fs::exists(nested));  // created by the open, before any write
  // Six bytes against a limit of 4 force a rotation, so the mode of a rotated file can be checked
  // as well.
  write_ok(f, "abcdef");
  auto mode = [](const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir_ / "services"), 0700u);
  EXPECT_EQ(mode(dir_ / "services" / "web"), 0700u);
  EXPECT_EQ(mode(nested), 0600u);
  EXPECT_EQ(mode(dir_ / "services" / "web" / "stdout.log.1"), 0600u);

  put(live(), "old");
  ::chmod(live().c_str(), 0644);
  // Opening an existing file narrows its mode from 0644 to 0600 and keeps its content.
  RotatingFile existing(live());
  EXPECT_EQ(mode(live()), 0600u);
  EXPECT_EQ(read(live()), "old");
}

TEST_F(RotatingFileTest, FailedDeletionFailsTheWrite) {
  put(live(), "live");
  for (int n = 1; n <= 5; ++n) put(numbered(n), "old");
  fs::create_directories(numbered(6) / "blocker");  // a numbered entry that cannot be unlinked
  RotatingFile f(live(), 4, 5);
  auto r = f.write("x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), OrchestratorError::Kind::Io);
  // Unlinking a directory on Linux fails with EISDIR, which is error 21.
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  // The rotation itself happened; the writer goes on with its new live file.
  EXPECT_EQ(read(numbered(1)), "live");
  write_ok(f, "y");
  // Only "y" is present: the "x" from the failed write was not added to the new live file.
  EXPECT_EQ(read(live()), "y");
}

TEST_F(RotatingFileTest, LiveFileRemovedBehindItsBack) {
  RotatingFile f(live(), 4, 5);
  write_ok(f, "ab");
  fs::remove_all(dir_);
  // The open descriptor still accepts two bytes after the unlink. The rotation then has no live
  // file to rename and must recreate the directory, so no number 1 appears.
  write_ok(f, "cdef");  // "cd" goes to the removed file; the rest to a new one
  EXPECT_EQ(files(), (std::map<std::string, std::string>{{"stdout.log", "ef"}}));
}

}  // namespace
}  // namespace orvanta
