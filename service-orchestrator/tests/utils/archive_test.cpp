/*
 * Builds tar and zip archives on disk, unpacks them with extract_archive and compares the
 * resulting tree or the exact error text. Small builder functions make item lists, which write_tar
 * hands to libarchive and write_zip lays out byte by byte, borrowing command-line compressors
 * through run_filter where needed. ArchiveTest gives each test its own directory tree; its
 * extract() wraps the call under test with a before-and-after snapshot, so tests that go through
 * it also check for stray writes and leftovers. Archives must therefore be in place before
 * extract() runs. The ArchiveNaming tests at the end touch no files and only check how names,
 * kinds and paths are derived from a source string.
 */
#include "utils/archive.h"
#include "support/local.h"

#include <fcntl.h>
#include <locale.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

// Handed to posix_spawnp so that the child gets this process's environment.
extern char** environ;

namespace orvanta {
namespace {
using test::read_file;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Replaces any file already at path. The length comes from the view, so NUL bytes in the data are
// written too; the parent directory must exist beforehand.
void write_file(const fs::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a compressor from the system as a filter: input file in, output file out.
std::string run_filter(const std::vector<std::string>& args, const std::string& input, const fs::path& scratch) {
  // The two names are fixed, so each call overwrites the files of the one before. Calls that share
  // a scratch directory must run one after another.
  const fs::path in = scratch / "filter.in";
  const fs::path out = scratch / "filter.out";
  write_file(in, input);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output are files, not pipes: the parent need not feed and drain the child
  // at the same time, and a large output cannot block it on a full pipe.
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // O_TRUNC matters when calls follow each other: without it a shorter output would keep the tail
  // of the previous one.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which outlive the spawn; the list must end with a
  // null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // Returns an error number instead of setting errno. When it is not zero there is no child, and
  // the wait loop below is skipped.
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(rc, 0) << args[0];
  // With all its bits set, -1 does not read as a normal exit, so a failed spawn or a child still
  // running after 20 seconds fails the final check.
  int status = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 20s; rc == 0 && std::chrono::steady_clock::now() < deadline;) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << args[0];
  // Reached even after a failed expectation, because the checks above are non-fatal; the caller
  // then gets whatever the output file holds.
  return read_file(out);
}

// Tar entries are written with libarchive's writer, which keeps names and link targets exactly
// as given, hostile ones included.
struct TarItem {
  std::string name;
  // One of libarchive's AE_IF* file types. write_tar ignores it when hard is set and writes the
  // entry as a regular file.
  mode_t type = AE_IFREG;
  std::string data;
  std::string link;  // symbolic link target, or hard link target when hard is set
  bool hard = false;
  int perm = 0644;
  // A fixed time, 2020-09-13 in UTC, unless dated() replaces it.
  time_t mtime = 1'600'000'000;
};

TarItem file(std::string name, std::string data, int perm = 0644) {
  TarItem item;
  item.name = std::move(name);
  item.data = std::move(data);
  item.perm = perm;
  return item;
}
TarItem dir(std::string name, int perm = 0755) {
  TarItem item;
  item.name = std::move(name);
  item.type = AE_IFDIR;
  item.perm = perm;
  return item;
}
// unistd.h declares a global function of the same name; unqualified calls in this namespace find
// this one first.
TarItem symlink(std::string name, std::string target) {
  TarItem item;
  item.name = std::move(name);
  item.type = AE_IFLNK;
  item.link = std::move(target);
  item.perm = 0777;
  return item;
}
// The type stays AE_IFREG and data stays empty, so the entry carries only a name and a link
// target, with size 0.
TarItem hardlink(std::string name, std::string target) {
  TarItem item;
  item.name = std::move(name);
  item.link = std::move(target);
  item.hard = true;
  return item;
}
// Takes the item by value so that it can wrap another builder: dated(file(...), t) changes only
// the time.
TarItem dated(TarItem item, time_t mtime) {
  item.mtime = mtime;
  return item;
}
// For types without content, such as FIFOs. For character devices write_tar adds a device number.
TarItem special(std::string name, mode_t type) {
  TarItem item;
  item.name = std::move(name);
  item.type = type;
  return item;
}

// Returns void because the ASSERT macros need it. A fatal failure in here ends only this function;
// the calling test carries on.
void write_tar(const fs::path& path, const std::vector<TarItem>& items, bool gzip) {
  // libarchive's writer needs a UTF-8 locale to store non-ASCII names.
  locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  ASSERT_TRUE(utf8);
  // Changes the locale of the calling thread only. The previous one is kept so that it can be
  // restored once the archive is written.
  locale_t previous = uselocale(utf8);
  archive* a = archive_write_new();
  // This format keeps to plain ustar headers where they suffice and adds pax headers for entries
  // that need them, such as those with non-ASCII names.
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  for (const auto& item : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname_utf8(e, item.name.c_str());
    archive_entry_set_filetype(e, item.hard ? AE_IFREG : item.type);
    archive_entry_set_perm(e, static_cast<mode_t>(item.perm));
    archive_entry_set_mtime(e, item.mtime, 0);
    if (item.hard) {
      archive_entry_set_hardlink_utf8(e, item.link.c_str());
    } else if (item.type == AE_IFLNK) {
      archive_entry_set_symlink_utf8(e, item.link.c_str());
    } else if (item.type == AE_IFCHR) {
      // Major 1, minor 3 is the number of /dev/null on Linux.
      archive_entry_set_rdevmajor(e, 1);
      archive_entry_set_rdevminor(e, 3);
    }
    // The size has to be known before the header is written, since tar stores it there and the
    // writer takes no more data than it announces. Links, directories and special files get 0.
    archive_entry_set_size(e, item.type == AE_IFREG && !item.hard ? static_cast<la_int64_t>(item.data.size()) : 0);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
    if (!item.data.empty()) archive_write_data(a, item.data.data(), item.data.size());
    archive_entry_free(e);
  }
  // Closing writes the end-of-archive blocks and flushes the gzip filter; until then the file is
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
  // Must come before freelocale: a locale object may not be freed while a thread still uses it.
  uselocale(previous);
  freelocale(utf8);
}

// Zip archives are assembled by hand so that every compression method and any name can be used.
struct ZipItem {
  std::string name;
  std::uint16_t method = 0;  // 0 stored, 8 deflate, 12 bzip2, 93 zstd, 95 xz
  // Unpacked content, compressed later by write_zip. For a symbolic link it is the link target.
  std::string data;
  // Full Unix mode including the type bits: 0100644 is a regular file, 040755 a directory, 0120777
  // a symbolic link.
  std::uint32_t mode = 0100644;
  bool wrong_crc = false;
};

// Zip numbers are little-endian: 0x0800 becomes the bytes 00 08.
void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}
// Low half first, so 0x04034b50 becomes 50 4b 03 04, the "PK" signature at the start of a local
// header.
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xffff));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// Returns the packed bytes for one entry. Method 0 falls to the default case and stays as it is,
// as would a method not listed here. Only bzip2 and xz need programs from the system and use
// scratch.
std::string compress(std::uint16_t method, const std::string& data, const fs::path& scratch) {
  switch (method) {
    case 8: {
      z_stream z{};
      // Negative window bits select raw deflate without the zlib header and trailer, which is the
      // form zip entries hold.
      deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
      std::string out(deflateBound(&z, data.size()), '\0');
      z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
      z.avail_in = static_cast<uInt>(data.size());
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      // The buffer has the size deflateBound gave, so a single call with Z_FINISH can take all the
      // input and end the stream; total_out then gives the real length.
      deflate(&z, Z_FINISH);
      out.resize(z.total_out);
      deflateEnd(&z);
      return out;
    }
    case 12: return run_filter({"bzip2", "-c"}, data, scratch);
    case 95: return run_filter({"xz", "-c", "--format=xz"}, data, scratch);
    case 93: {
      std::string out(ZSTD_compressBound(data.size()), '\0');
      // Empty input still yields a frame, so an empty entry has a packed size above 0 and an
      // unpacked size of 0.
      out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 19));
      return out;
    }
    default: return data;
  }
}

// Appends a local header, name and packed data to out for each item, and collects the matching
// directory records in central. The directory and the end record follow once all offsets are
// known.
void write_zip(const fs::path& path, const std::vector<ZipItem>& items, const fs::path& scratch) {
  std::string out;
  std::string central;
  for (const auto& item : items) {
    const std::string packed = compress(item.method, item.data, scratch);
    // Zip checksums cover the unpacked data, so a reader can only verify them after decoding.
    std::uint32_t crc = static_cast<std::uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(item.data.data()),
                                                         static_cast<uInt>(item.data.size())));
    // Flipping one bit is enough. The same altered value goes into both headers, so they agree
    // with each other and only the decoded data contradicts them.
    if (item.wrong_crc) crc ^= 1;
    // Taken before the local header is appended, because the directory record must point at its
    // first byte. The fixed part is 30 bytes: after a stored "ok.txt" holding "ok", the next entry
    // starts at 30 + 6 + 2 = 38.
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint16_t flags = 0x0800;  // names are UTF-8
    put32(out, 0x04034b50);
    put16(out, 63);
    put16(out, flags);
    put16(out, item.method);
    put16(out, 0);
    // DOS date: years since 1980 shifted by 9, month by 5, then the day. (40 << 9) | (1 << 5) | 1
    // = 0x5021.
    put16(out, 0x5021);  // 2020-01-01
    put32(out, crc);
    put32(out, static_cast<std::uint32_t>(packed.size()));
    put32(out, static_cast<std::uint32_t>(item.data.size()));
    put16(out, static_cast<std::uint16_t>(item.name.size()));
    put16(out, 0);
    out += item.name;
    out += packed;

    put32(central, 0x02014b50);
    // The high byte 3 tells readers that the upper half of the external attributes is a Unix mode;
    // links, directories and execute bits in these tests depend on it.
    put16(central, (3 << 8) | 63);  // made by Unix
    put16(central, 63);
    put16(central, flags);
    put16(central, item.method);
    put16(central, 0);
    put16(central, 0x5021);
    put32(central, crc);
    put32(central, static_cast<std::uint32_t>(packed.size()));
    put32(central, static_cast<std::uint32_t>(item.data.size()));
    put16(central, static_cast<std::uint16_t>(item.name.size()));
    put16(central, 0);
    // Comment length, disk number and internal attributes, all zero. The order and width of the
    // fields are fixed by the format, so none may be dropped.
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode fills the upper 16 bits: 0100755 is 0x81ed and is stored as 0x81ed0000.
    put32(central, item.mode << 16);
    put32(central, offset);
    central += item.name;
  }
  // Must be read before central is appended, or it would point past the directory instead of at
  // its start.
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // The entry count appears twice: for this disk and for the whole archive, equal in a single-file
  // zip.
  put16(out, static_cast<std::uint16_t>(items.size()));
  put16(out, static_cast<std::uint16_t>(items.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  write_file(path, out);
}

// A temporary tree: an outside file that must never change, and an artifact directory whose
// "extracted" directory is the target.
class ArchiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run in parallel apart. remove_all clears what an
    // earlier run with the same id may have left.
    dir_ = fs::temp_directory_path() / ("orvanta-ar-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "outside");
    // Creates the parent of the target but not the target itself, so its existence after extract()
    // says something about the extraction.
    fs::create_directories(artifact());
    fs::create_directories(dir_ / "scratch");
    write_file(dir_ / "outside" / "secret.txt", "secret");
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path artifact() const { return dir_ / "cache" / "artifact"; }
  // Three levels below dir_, so a path that climbs out of it by one, two or three ".." still lands
  // in the tree that outside_snapshot() walks.
  fs::path target() const { return artifact() / "extracted"; }

  // Every path under the temporary tree except the target, with file contents.
  std::set<std::string> outside_snapshot() const {
    // A regular file is recorded as "path=content", anything else by its path. Comparing two sets
    // shows added, removed and changed files, but not changes of permissions or times.
    std::set<std::string> seen;
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path() == target() || it->path() == dir_ / "scratch") {
        // Skipping the entry alone would still descend into it; this keeps the walk out of the
        // directory as well. The scratch directory is left out because helper programs write
        // there.
        it.disable_recursion_pending();
        continue;
      }
      std::string line = it->path().lexically_relative(dir_).string();
      if (it->is_regular_file()) {
        line += '=';
        line += read_file(it->path());
      }
      seen.insert(line);
    }
    return seen;
  }

  // Extracts and checks that nothing outside the target changed, and that a failure leaves
  // no target and no staging directory.
  Result<void, std::string> extract(const fs::path& archive, const ExtractLimits& limits = {}) {
    // Taken after the test has written its archive, so a change to the archive itself would also
    // be noticed.
    auto before = outside_snapshot();
    auto result = extract_archive(archive, target(), limits);
    EXPECT_EQ(outside_snapshot(), before) << "extraction changed something outside its target";
    if (!result.ok()) {
      // symlink_status does not follow links, so even a dangling link left at the target counts as
      // existing.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target()))) << "a failed extraction left its target";
    }
    // Runs after success and failure alike: in both cases no staging directory may remain next to
    // the target.
    for (const auto& e : fs::directory_iterator(artifact())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".extracting")) << "staging directory left behind";
    }
    return result;
  }

  fs::path scratch() const { return dir_ / "scratch"; }

  fs::path dir_;
};

TEST_F(ArchiveTest, TarKindsUnpackTreeWithTimesAndLinks) {
  // The list mixes harmless spellings: a leading "./" and a leading "/" are both expected to
  // unpack below the target, as app/data.txt and abs/file.txt.
  const std::vector<TarItem> items = {
      dir("app/"),
      file("app/bin/run", "#!/bin/sh\necho hi\n", 0755),
      dated(file("./app/data.txt", "data"), 1'000'000'000),
      symlink("app/current", "bin/run"),
      hardlink("app/run2", "app/bin/run"),
      file("/abs/file.txt", "rooted"),
  };
  for (const std::string name : {"app.tar.gz", "app.tgz", "app.tar"}) {
    SCOPED_TRACE(name);
    const fs::path archive = artifact() / name;
    write_tar(archive, items, name != "app.tar");
    auto result = extract(archive);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(target() / "app/bin/run"), "#!/bin/sh\necho hi\n");
    EXPECT_TRUE((fs::status(target() / "app/bin/run").permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_EQ(read_file(target() / "app/data.txt"), "data");
    struct stat st;
    ASSERT_EQ(::stat((target() / "app/data.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1'000'000'000);
    EXPECT_EQ(fs::read_symlink(target() / "app/current"), "bin/run");
    // Compares device and inode, so a copy with the same content would not pass for a hard link.
    EXPECT_TRUE(fs::equivalent(target() / "app/run2", target() / "app/bin/run"));
    EXPECT_EQ(read_file(target() / "abs/file.txt"), "rooted");
    // The next round must create the tree afresh; leftovers could otherwise satisfy its checks.
    fs::remove_all(target());
    fs::remove(archive);
  }
}

TEST_F(ArchiveTest, TarEntriesLeavingTheDirectoryAreSkipped) {
  const fs::path archive = artifact() / "app.tar";
  // Entries that leave the target are mixed with ones that stay inside. From sub/, "../.." leaves
  // it while "../ok.txt" does not. "self/.." looks like the target itself when reduced as text,
  // but followed through the link it is the target's parent.
  write_tar(archive,
            {
                file("../evil.txt", "evil"),
                file("a/../../evil2.txt", "evil"),
                file("../outside/secret.txt", "overwritten"),
                file("ok.txt", "ok"),
                symlink("up", "../../outside"),
                symlink("sub/sneaky", "../.."),
                symlink("abs", (dir_ / "outside").string()),
                file("abs/pwned.txt", "inside"),
                symlink("self", "."),
                symlink("via", "self/.."),
                hardlink("hl", "../outside/secret.txt"),
                symlink("sub/inner", "../ok.txt"),
            },
            false);
  auto result = extract(archive);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(target() / "ok.txt"), "ok");
  // The absolute link "abs" has to be dropped first; the later entry abs/pwned.txt then makes a
  // real directory of that name instead of writing into the outside one.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target() / "abs")));
  EXPECT_EQ(read_file(target() / "abs/pwned.txt"), "inside");
  EXPECT_EQ(read_file(target() / "sub/inner"), "ok");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(target() / "self")));
  // Skipped entries do not fail the unpack. This includes "hl", whose relative target leaves the
  // directory; the absolute target in the next hard link test is an error instead.
  for (const char* absent : {"up", "sub/sneaky", "via", "hl", "evil.txt", "evil2.txt"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() / absent))) << absent;
  }
  EXPECT_FALSE(fs::exists(artifact() / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "cache" / "evil2.txt"));
}

TEST_F(ArchiveTest, NothingIsWrittenThroughAnUnpackedLink) {
  // A later entry of the same name replaces the link instead of writing to its target.
  const fs::path replaced = artifact() / "replace.tar";
  write_tar(replaced, {file("victim.txt", "original"), symlink("f", "victim.txt"), file("f", "new")}, false);
  auto ok = extract(replaced);
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target() / "f")));
  EXPECT_EQ(read_file(target() / "f"), "new");
  EXPECT_EQ(read_file(target() / "victim.txt"), "original");
  // extract() expects no target after a failure, so the tree from the successful first half is
  // cleared before the archive that must fail.
  fs::remove_all(target());

  // An entry below a link fails the unpack, even when the link points inside.
  const fs::path through = artifact() / "through.tar";
  // link/x.txt would end up in real/, still inside the target. It is refused all the same.
  write_tar(through, {dir("real/"), symlink("link", "real"), file("link/x.txt", "x")}, false);
  auto failed = extract(through);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "Failed to extract tar: Cannot extract through symlink link/x.txt");
}

TEST_F(ArchiveTest, HardLinksMustNameRegularFilesInside) {
  struct Case {
    std::string label;
    std::vector<TarItem> items;
    std::string error;
  };
  const std::string outside_secret = (dir_ / "outside" / "secret.txt").string();
  // A hard link may name only a regular file that the same archive has already unpacked. "a/l"
  // leads to the regular file x, yet is refused because the name itself is a symbolic link.
  const Case cases[] = {
      {"absolute target outside",
       {hardlink("hl", outside_secret)},
       "Failed to extract tar: hard link 'hl' does not name a regular file unpacked earlier ('" + outside_secret + "')"},
      {"target is a symbolic link",
       {dir("a/"), symlink("a/l", "../x"), file("x", "x"), hardlink("hl", "a/l")},
       "Failed to extract tar: hard link 'hl' does not name a regular file unpacked earlier ('a/l')"},
      {"target missing", {hardlink("hl", "nothing")},
       "Failed to extract tar: hard link 'hl' does not name a regular file unpacked earlier ('nothing')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path archive = artifact() / "links.tar";
    write_tar(archive, c.items, false);
    auto result = extract(archive);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
    // The link count would reveal a second name for the file anywhere on the filesystem, which a
    // comparison of contents cannot show.
    EXPECT_EQ(fs::hard_link_count(outside_secret), 1u);
  }
}

TEST_F(ArchiveTest, SpecialBitsClearedAndSpecialFilesSkipped) {
  const fs::path archive = artifact() / "special.tar.gz";
  // The leading octal digit holds the special bits: 4 set-user-ID, 2 set-group-ID, 1 sticky. The
  // directories cover the latter two.
  write_tar(archive,
            {
                file("suid", "x", 04755),
                dir("sgid/", 02775),
                dir("sticky/", 01777),
                special("pipe", AE_IFIFO),
                special("dev/null", AE_IFCHR),
            },
            true);
  auto result = extract(archive);
  ASSERT_TRUE(result.ok()) << result.error();
  struct stat st;
  ASSERT_EQ(::stat((target() / "suid").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u);
  // Only the special bits are dropped; the ordinary execute bit of 04755 must survive.
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  for (const char* dir : {"sgid", "sticky"}) {
    ASSERT_EQ(::stat((target() / dir).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID | S_ISVTX), 0u) << dir;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "pipe")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target() / "dev/null")));
}

TEST_F(ArchiveTest, ZipCompressionMethods) {
  const std::string zeros(1 << 20, '\0');  // compresses to a few bytes: the case Zstandard decoders trip on
  std::string text;
  // Gives 208,890 bytes, far more than the 32 KiB window of deflate, so the decoders have to
  // handle more than one small block of text.
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  const fs::path archive = artifact() / "app.zip";
  // Covers each method that compress() knows, plus a directory, an executable, a link whose
  // content is its target, and a non-ASCII name.
  write_zip(archive,
            {
                {"stored.txt", 0, "plain"},
                {"dir/", 0, "", 040755},
                {"dir/deflate.txt", 8, text},
                {"dir/bzip2.txt", 12, text},
                {"dir/xz.txt", 95, text},
                {"dir/zstd.bin", 93, zeros},
                {"dir/zstd.txt", 93, text},
                {"dir/empty-zstd", 93, ""},
                {"bin/run", 8, "#!/bin/sh\n", 0100755},
                {"dir/link", 0, "deflate.txt", 0120777},
                {"naïve café.txt", 0, "unicode"},
            },
            scratch());
  auto result = extract(archive);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(target() / "stored.txt"), "plain");
  for (const char* name : {"dir/deflate.txt", "dir/bzip2.txt", "dir/xz.txt", "dir/zstd.txt"}) {
    EXPECT_EQ(read_file(target() / name), text) << name;
  }
  EXPECT_EQ(read_file(target() / "dir/zstd.bin"), zeros);
  // The packed entry is a Zstandard frame that decodes to nothing, so the decoder must accept zero
  // output as a complete result.
  EXPECT_EQ(fs::file_size(target() / "dir/empty-zstd"), 0u);
  EXPECT_TRUE((fs::status(target() / "bin/run").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(fs::read_symlink(target() / "dir/link"), "deflate.txt");
  EXPECT_EQ(read_file(target() / "naïve café.txt"), "unicode");
}

// Python's zipfile writes LZMA entries (method 14) as most zip tools do: the properties header,
// then LZMA data ended by an end-of-stream marker. bsdtar is the reference for what they unpack to.
TEST_F(ArchiveTest, ZipLzmaEntriesUnpackAsBsdtarUnpacksThem) {
  const fs::path archive = artifact() / "lzma.zip";
  const fs::path script = scratch() / "make.py";
  // The archive path arrives as the first argument, so the script writes the zip itself and prints
  // nothing.
  write_file(script, R"(import sys, zipfile
text = "".join("line %d\n" % i for i in range(20000))
with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_LZMA) as z:
    z.writestr("app/run.txt", text)
    z.writestr("app/zeros.bin", bytes(1 << 20))
    z.writestr("app/empty.txt", "")
)");
  // run_filter serves only to run the program, wait for it and check its exit status; the empty
  // input and the returned output do not matter.
  run_filter({"python3", script.string(), archive.string()}, "", scratch());
  // Lies in scratch, which the snapshot skips.
  const fs::path reference = scratch() / "bsdtar";
  fs::create_directories(reference);
  run_filter({"bsdtar", "-xf", archive.string(), "-C", reference.string()}, "", scratch());

  auto result = extract(archive);
  ASSERT_TRUE(result.ok()) << result.error();
  for (const char* name : {"app/run.txt", "app/zeros.bin", "app/empty.txt"}) {
    EXPECT_EQ(read_file(target() / name), read_file(reference / name)) << name;
  }
  // read_file returns an empty string for a missing file, so two missing files would compare equal
  // above. The explicit size rules that out for this entry.
  EXPECT_EQ(fs::file_size(target() / "app/zeros.bin"), std::uintmax_t{1} << 20);
}

TEST_F(ArchiveTest, ZipFifosSocketsAndDevicesAreSkippedAsInTar) {
  const fs::path archive = artifact() / "special.zip";
  // Only the type bits of the mode make these entries special: 0010000 is a FIFO, 0140000 a
  // socket, 0020000 a character device and 0060000 a block device.
  write_zip(archive,
            {
                {"pipe", 0, "", 0010644},
                {"sock", 0, "", 0140644},
                {"dev/null", 0, "", 0020644},
                {"dev/disk", 0, "", 0060644},
                {"kept.txt", 0, "kept"},
            },
            scratch());
  auto result = extract(archive);
  ASSERT_TRUE(result.ok()) << result.error();
  for (const char* name : {"pipe", "sock", "dev/null", "dev/disk"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(target() / name))) << name;
  }
  EXPECT_EQ(read_file(target() / "kept.txt"), "kept");
}

TEST_F(ArchiveTest, StopRequestEndsTheUnpackingAndLeavesNoTarget) {
  const fs::path archive = artifact() / "app.tar.gz";
  write_tar(archive, {file("a.txt", "a"), file("b.txt", "b")}, true);
  std::stop_source stop;
  // Requested before the extraction starts, so the outcome does not depend on timing.
  stop.request_stop();
  // extract() takes no stop token, so this test calls extract_archive directly and repeats the
  // snapshot comparison by hand.
  auto before = outside_snapshot();
  auto result = extract_archive(archive, target(), {}, stop.get_token());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to extract tar.gz: the extraction was cancelled");
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(outside_snapshot(), before);
}

TEST_F(ArchiveTest, ZipEntryWithWrongChecksumFails) {
  const fs::path archive = artifact() / "app.zip";
  ZipItem bad{"zstd.bin", 93, std::string(4096, 'a')};
  bad.wrong_crc = true;
  // The good entry comes first, so the failure strikes after an entry that is fine; extract()
  // checks that no target remains even so.
  write_zip(archive, {{"ok.txt", 0, "ok"}, bad}, scratch());
  auto result = extract(archive);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Failed to extract zip: entry 'zstd.bin': CRC-32 mismatch");
}

TEST_F(ArchiveTest, ZipEntriesLeavingTheDirectoryFailTheExtraction) {
  struct Case {
    ZipItem item;
    std::string error;
  };
  // Unlike in tar, where such entries are skipped, one of them fails the whole zip. "a/../b.txt"
  // would resolve to a place inside the target and is refused nevertheless.
  const Case cases[] = {
      {{"/abs.txt", 0, "x"}, "Failed to extract zip: entry '/abs.txt' has an absolute path"},
      {{"../up.txt", 8, "x"}, "Failed to extract zip: entry '../up.txt' leaves the target directory"},
      {{"a/../b.txt", 0, "x"}, "Failed to extract zip: entry 'a/../b.txt' leaves the target directory"},
      {{"link", 0, "../../outside", 0120777},
       "Failed to extract zip: symbolic link 'link' points outside the target directory ('../../outside')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item.name);
    const fs::path archive = artifact() / "app.zip";
    // The offending entry stands between two good ones, so neither its position at the start nor
    // at the end can decide the result.
    write_zip(archive, {{"first.txt", 0, "first"}, c.item, {"last.txt", 0, "last"}}, scratch());
    auto result = extract(archive);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), c.error);
  }
}

TEST_F(ArchiveTest, FailureTexts) {
  // Suffixes are matched with their case, and a file name is not treated as a URL: "?token=1"
  // remains part of the name and hides the ".zip".
  write_file(artifact() / "app.TAR.GZ", "x");
  write_file(artifact() / "app.zip?token=1", "x");
  write_file(artifact() / "garbage.zip", "this is not a zip archive at all");
  write_file(artifact() / "plain.tar.gz", std::string(1024, 'p'));
  write_file(artifact() / "garbage.tar", std::string(1024, 'g'));
  fs::create_directories(artifact() / "dir.tar.gz");
  write_tar(artifact() / "whole.tar.gz", {file("big.bin", std::string(100000, 'b'))}, true);
  const std::string whole = read_file(artifact() / "whole.tar.gz");
  // Half of a valid gzip file: it opens normally and fails only when the data runs out.
  write_file(artifact() / "cut.tar.gz", whole.substr(0, whole.size() / 2));

  struct Case {
    std::string name;
    std::string error;  // a trailing "*" matches any rest
  };
  // The first two cases fail on opening, the next two on the name, and the rest on the content.
  const Case cases[] = {
      {"missing.tar.gz", "Failed to open archive: No such file or directory (os error 2)"},
      {"dir.tar.gz", "Failed to open archive: Is a directory (os error 21)"},
      {"app.TAR.GZ", "Unsupported archive format: app.TAR.GZ"},
      {"app.zip?token=1", "Unsupported archive format: app.zip?token=1"},
      {"garbage.zip", "Failed to open zip: Not a zip archive"},
      {"plain.tar.gz", "Failed to extract tar.gz: not in gzip format"},
      {"garbage.tar", "Failed to extract tar: *"},
      {"cut.tar.gz", "Failed to extract tar.gz: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = extract(artifact() / c.name);
    ASSERT_FALSE(result.ok());
    if (c.error.ends_with('*')) {
      EXPECT_TRUE(result.error().starts_with(c.error.substr(0, c.error.size() - 1))) << result.error();
      // The pattern is one character longer than its prefix because of the "*", so the message
      // must carry at least two characters of detail after the prefix.
      EXPECT_GT(result.error().size(), c.error.size()) << result.error();
    } else {
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST_F(ArchiveTest, LimitsOnEntriesAndSize) {
  const fs::path many = artifact() / "many.tar";
  write_tar(many, {file("a", "1"), file("b", "2"), file("c", "3"), file("d", "4")}, false);
  // Four entries of one byte stay far below the size limit, so only the entry count can trip.
  auto too_many = extract(many, {.max_total_bytes = 1 << 20, .max_entries = 3});
  ASSERT_FALSE(too_many.ok());
  EXPECT_EQ(too_many.error(), "Failed to extract tar: archive holds more than 3 entries");

  const fs::path big_tar = artifact() / "big.tar.gz";
  // Each file is under 1000 bytes but together they make 1200, so the limit has to be applied to
  // the running total.
  write_tar(big_tar, {file("a", std::string(600, 'a')), file("b", std::string(600, 'b'))}, true);
  auto tar_too_big = extract(big_tar, {.max_total_bytes = 1000, .max_entries = 10});
  ASSERT_FALSE(tar_too_big.ok());
  EXPECT_EQ(tar_too_big.error(), "Failed to extract tar.gz: archive unpacks to more than 1000 bytes");

  // Sizes recorded in a zip are not trusted: the decoded bytes are counted.
  for (std::uint16_t method : {8, 93}) {
    SCOPED_TRACE(method);
    const fs::path big_zip = artifact() / "big.zip";
    // 100,000 zeros pack to far fewer than 1000 bytes with either method, so a limit on the packed
    // size would not trip here.
    write_zip(big_zip, {{"zeros", method, std::string(100000, '\0')}}, scratch());
    auto zip_too_big = extract(big_zip, {.max_total_bytes = 1000, .max_entries = 10});
    ASSERT_FALSE(zip_too_big.ok());
    EXPECT_EQ(zip_too_big.error(), "Failed to extract zip: archive unpacks to more than 1000 bytes");
  }
}

TEST_F(ArchiveTest, ReplacesWhatStandsAtTheTarget) {
  const fs::path archive = artifact() / "app.tar";
  write_tar(archive, {file("new.txt", "new")}, false);

  // The stale file must vanish: the new tree replaces the old directory and is not merged into it.
  fs::create_directories(target());
  write_file(target() / "stale.txt", "stale");
  auto over_dir = extract(archive);
  ASSERT_TRUE(over_dir.ok()) << over_dir.error();
  EXPECT_FALSE(fs::exists(target() / "stale.txt"));
  EXPECT_EQ(read_file(target() / "new.txt"), "new");

  // The target is a directory at this point and has to go before a plain file can take its name.
  fs::remove_all(target());
  write_file(target(), "a file named extracted");
  auto over_file = extract(archive);
  ASSERT_TRUE(over_file.ok()) << over_file.error();
  EXPECT_EQ(read_file(target() / "new.txt"), "new");
}

TEST_F(ArchiveTest, EmptyTarGivesEmptyDirectory) {
  // A tar of zero bytes counts as an archive without entries, not as a failure; the target
  // directory is still created.
  write_file(artifact() / "empty.tar", "");
  auto result = extract(artifact() / "empty.tar");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_TRUE(fs::is_directory(target()));
  EXPECT_TRUE(fs::is_empty(target()));
}

TEST_F(ArchiveTest, UnicodeNamesKeepTheirBytes) {
  const fs::path archive = artifact() / "names.tar.gz";
  write_tar(archive, {file("naïve/café.txt", "pax")}, true);
  // write_tar has already restored the thread's locale, so the extraction does not run under the
  // UTF-8 one set for writing.
  auto result = extract(archive);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(target() / "naïve/café.txt"), "pax");
}

TEST(ArchiveNaming, FileNameKindAndPath) {
  struct Case {
    std::string source;
    std::string name;
    // Empty when the name has no supported suffix; the name itself is still returned.
    std::optional<ArchiveKind> kind;
  };
  // A URL whose path is empty or ends in "/" gets the default name archive.tar.gz. Percent escapes
  // are decoded, while the lone "%" in "100%.zip" stays as it is.
  const Case cases[] = {
      {"https://example.com/releases/app-1.2.tar.gz", "app-1.2.tar.gz", ArchiveKind::TarGz},
      {"https://example.com/app.tgz", "app.tgz", ArchiveKind::TarGz},
      {"https://example.com/app.tar", "app.tar", ArchiveKind::Tar},
      {"https://example.com/app.zip", "app.zip", ArchiveKind::Zip},
      {"https://example.com/downloads/", "archive.tar.gz", ArchiveKind::TarGz},
      {"https://example.com", "archive.tar.gz", ArchiveKind::TarGz},
      // Signed and versioned links: the kind comes from the path alone.
      {"https://example.com/app.zip?token=1", "app.zip", ArchiveKind::Zip},
      {"http://127.0.0.1:8080/a/site.tar.gz?v=1#top", "site.tar.gz", ArchiveKind::TarGz},
      {"HTTPS://example.com/dl/site.tar.gz?X-Amz-Signature=abc/def", "site.tar.gz", ArchiveKind::TarGz},
      {"https://example.com/my%20app.tar.gz", "my app.tar.gz", ArchiveKind::TarGz},
      {"https://example.com/a/../app.tar", "app.tar", ArchiveKind::Tar},
      {"https://example.com/100%.zip", "100%.zip", ArchiveKind::Zip},
      {"https://example.com/APP.ZIP", "APP.ZIP", std::nullopt},
      {"https://example.com/app.tar.bz2", "app.tar.bz2", std::nullopt},
      // Not http(s): the text after the last "/", as it stands.
      {"plain.zip", "plain.zip", ArchiveKind::Zip},
      {"ftp://example.com/app.zip?x=1", "app.zip?x=1", std::nullopt},
  };
  for (const auto& c : cases) {
    auto name = archive_file_name(c.source);
    ASSERT_TRUE(name.ok()) << c.source << ": " << name.error();
    EXPECT_EQ(*name, fs::path(c.name)) << c.source;
    // The kind is asked for the derived name, not the source, so query strings and fragments are
    // already gone for http(s) links.
    EXPECT_EQ(archive_kind_for(c.name), c.kind) << c.source;
  }
  // Turns success and refusal into one string, so an unexpected refusal shows its reason in the
  // failed comparison.
  auto path = [](std::string_view source) {
    auto located = archive_path_for("/cache/svc/abc", source);
    return located.ok() ? located->string() : "refused: " + located.error();
  };
  EXPECT_EQ(path("https://example.com/a/app.zip?sig=1"), "/cache/svc/abc/app.zip");
  // An absolute path is used where it stands, with any "?x" kept. A relative one contributes only
  // its last component, placed in the given directory.
  EXPECT_EQ(path("/srv/artifacts/app.tar.gz"), "/srv/artifacts/app.tar.gz");
  EXPECT_EQ(path("/srv/artifacts/app.tar.gz?x"), "/srv/artifacts/app.tar.gz?x");
  EXPECT_EQ(path("relative/app.tar"), "/cache/svc/abc/app.tar");
}

TEST(ArchiveNaming, DecodedNamesThatLeaveTheDirectoryAreRefused) {
  // Once decoded, these names are "..", ".", names containing "/", or a name with a NUL byte. None
  // can serve as a single file name, although an unescaped "/../" earlier in a URL path is
  // accepted in the test above.
  for (std::string source : {"https://example.com/a/%2e%2e", "https://example.com/a/%2E", "https://example.com/x%2F..%2Fy.tar",
                             "http://example.com/evil%2f..%2f..%2fapp.zip", "https://example.com/a%00.zip"}) {
    auto name = archive_file_name(source);
    ASSERT_FALSE(name.ok()) << source << " gave " << name->string();
    EXPECT_TRUE(name.error().starts_with("Invalid archive file name in source: '")) << name.error();
    // archive_path_for must refuse the same sources, so a caller that skips archive_file_name gets
    // no path either.
    EXPECT_FALSE(archive_path_for("/cache/svc/abc", source).ok()) << source;
  }
}

}  // namespace
}  // namespace orvanta
