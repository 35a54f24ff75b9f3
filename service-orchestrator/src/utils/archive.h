// Service artifacts: naming the archive file after its source, and unpacking zip, tar and
// gzip-compressed tar archives (on libarchive) into a directory.
//
// Promises of `extract_archive`:
// - The archive is unpacked into a temporary directory beside the target, which is renamed into
//   place only when every entry succeeded: a half-done extraction never exists under the target's
//   name, and a failure leaves the target as it was (absent, normally).
// - Nothing lands outside the target. Tar: leading "/" and "." components are dropped, entries
//   with a ".." component are skipped. Zip: an absolute name or a ".." component fails the
//   extraction. Links whose target leaves the directory are treated like ".." entries of their
//   format; hard links must name a regular file unpacked earlier; nothing is ever written through
//   a symbolic link unpacked earlier (that fails the extraction).
// - Set-uid, set-gid and sticky bits are cleared; devices, FIFOs and sockets are skipped; the
//   number of entries and the total unpacked size are capped. Modification times are kept.
// - Zip entries may be stored, deflated, bzip2, LZMA, xz or Zstandard compressed; data is checked
//   against the entry's CRC-32. A zip entry's file type is taken from its stored Unix attributes.
// Failures are texts: "Failed to create extraction directory: ", "Failed to open archive: ",
// "Unsupported archive format: <file name>", "Failed to extract tar.gz: ",
// "Failed to extract tar: ", "Failed to open zip: ", "Failed to extract zip: " + the cause.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "error.h"

namespace orvanta {

enum class ArchiveKind { TarGz, Tar, Zip };

// By the end of the file name, case-sensitively: ".tar.gz" and ".tgz", ".tar", ".zip".
std::optional<ArchiveKind> archive_kind_for(std::string_view file_name);

// The name the archive of `source` is stored and judged under.
// - An http or https URL: the last segment of its path, percent-decoded, without query or
//   fragment ("https://host/dl/site.tar.gz?v=1" gives "site.tar.gz"), so signed and versioned
//   links keep their kind.
// - Anything else: the text after the last "/" (all of it without one), unchanged.
// "archive.tar.gz" when that text is empty. A name that would not be one file of the artifact
// directory once decoded (".", "..", holding "/" or NUL) is refused with a message.
Result<std::filesystem::path, std::string> archive_file_name(std::string_view source);

// Where the archive of `source` lies: an absolute local path names the archive itself, which is
// used where it lies; any other source gives `artifact_dir` / archive_file_name(source).
Result<std::filesystem::path, std::string> archive_path_for(const std::filesystem::path& artifact_dir,
                                                            std::string_view source);

// Whether the source is a local path (absolute) rather than a URL.
bool is_local_source(std::string_view source);

struct ExtractLimits {
  std::uint64_t max_total_bytes = std::uint64_t{8} * 1024 * 1024 * 1024;
  std::uint64_t max_entries = 500'000;
};

// Unpacks `archive` into `extracted_dir` (created with its parents). An existing
// `extracted_dir` is replaced as a whole once the new contents are complete.
// A stop request ends the unpacking between entries ("the extraction was cancelled").
Result<void, std::string> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& extracted_dir,
                                          const ExtractLimits& limits = {}, std::stop_token stop = {});

}  // namespace orvanta
