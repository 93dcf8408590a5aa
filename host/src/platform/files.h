// The file seam: every file and directory operation of the host goes through here, so that
// the rest of the program sees one error type and one set of durability rules.
//
// Errors carry a kind (what callers branch on) and a text (what they show). The text of an
// operating-system failure is the system's message for the code with trailing white space
// removed, then " (os error N)", e.g. "No such file or directory (os error 2)".
//
// Each call opens what it needs and closes it before returning; no handle outlives a call.
// On Windows a path whose last component Windows would open as a device (CON, nul.txt, COM1,
// ...) names an ordinary file in its directory, as on POSIX.
// The calls that write (append_line, create_new, write_file, replace_file) flush the data to
// disk before they return success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qmh::platform {

enum class FileErrorKind {
  NotFound,          // no such file or directory
  PermissionDenied,  // access or permission refused
  AlreadyExists,     // create_new on an existing path
  InvalidData,       // read_text of bytes that are not UTF-8
  Other,             // every other failure
};

struct FileError {
  FileErrorKind kind = FileErrorKind::Other;
  std::string text;
};

// Permission bits for a file the host creates (the umask still applies). Windows has no such
// bits: a mode that gives the group and others nothing (0600) makes the new file the user's
// alone (a protected DACL that grants the process token's user all access and nobody else
// any); with any other mode the file takes its access from its directory.
using FileMode = unsigned;

template <class T>
using FileResult = std::expected<T, FileError>;

// The error for an OS error code (errno on POSIX, GetLastError() on Windows), kind and text
// as described above.
FileError os_error(int code);

// The text of read_text's failure for bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Reads the whole file.
FileResult<std::string> read_bytes(const std::filesystem::path& path);

// Reads the whole file and checks that it is UTF-8; InvalidData with kNotUtf8 when not.
FileResult<std::string> read_text(const std::filesystem::path& path);

// The size of the file (following symbolic links).
FileResult<std::uint64_t> file_size(const std::filesystem::path& path);

// A file opened for reading in pieces, shared with other openers as every file here is (they
// may write, rename or delete it meanwhile); closed when destroyed.
class ReadFile {
 public:
  static FileResult<ReadFile> open(const std::filesystem::path& path);
  ReadFile(ReadFile&& other) noexcept;
  ReadFile& operator=(ReadFile&& other) noexcept;
  ReadFile(const ReadFile&) = delete;
  ReadFile& operator=(const ReadFile&) = delete;
  ~ReadFile();

  // The file's size now.
  FileResult<std::uint64_t> size() const;
  // Reads the bytes from `offset` on into `buf`: how many, fewer than buf.size() only where
  // the file ends.
  FileResult<std::size_t> read_at(std::uint64_t offset, std::span<char> buf) const;

 private:
  explicit ReadFile(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_;  // a descriptor, or a HANDLE on Windows; -1 when none
};

// Appends `line` and "\n" at the end of the file in one write, creating the file when it is
// missing (never truncating it), flushes it to disk and closes it. `line` should hold no
// "\n" of its own. When the write fails part-way, the part written is cut off again, so
// the file never ends in a partial line that a later append would run into.
FileResult<void> append_line(const std::filesystem::path& path, std::string_view line);

// Makes sure the file exists, creating it empty when missing; an existing file is left as
// it is.
FileResult<void> create_if_missing(const std::filesystem::path& path);

// Creates the file, which must not exist yet (AlreadyExists otherwise), with permission bits
// `mode` (the process umask still applies), writes `bytes`, flushes to disk.
FileResult<void> create_new(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode = 0666);

// Creates or truncates the file and writes `bytes`, flushes to disk. A new file gets `mode`
// (umask applies); an existing file keeps its permission bits.
FileResult<void> write_file(const std::filesystem::path& path, std::string_view bytes,
                            FileMode mode = 0666);

// Replaces the content of `target` atomically: writes `bytes` to temp_path_for(target) with
// `mode` (umask applies), flushes it to disk, renames it over `target`, then flushes the
// directory. After a crash or a failure `target` holds either its old or its new content,
// never a mix; a temporary file may be left behind and is overwritten by the next call.
// Callers must not replace one target from two places at once.
FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                              FileMode mode = 0666);

// What receives the bytes of a replacement, a piece at a time.
using ByteSink = std::function<FileResult<void>(std::string_view)>;

// replace_file with the new content given in pieces: `fill` hands them to the sink in order.
// An error from `fill` (its own or the sink's) ends the call with that error and leaves
// `target` as it was.
FileResult<void> replace_file_by(const std::filesystem::path& target,
                                 const std::function<FileResult<void>(const ByteSink&)>& fill,
                                 FileMode mode = 0666);

// The temporary file that replace_file uses for `target`: beside it, named like it with the
// extension (from the last ".") replaced by ".tmp", so "<x>.jsonl" has "<x>.tmp", never
// longer than the target's own name. A name without a "." or ending in ".tmp" gets ".tmp"
// added instead.
std::filesystem::path temp_path_for(const std::filesystem::path& target);

// Creates the directory and any missing parents; an existing directory is fine (and keeps
// its permission bits), an existing non-directory is AlreadyExists. The directories made are
// the owner's alone: 0700 whatever the umask on POSIX; on Windows a protected DACL that grants
// the user all access and nobody else any, inherited by what is made inside them.
FileResult<void> create_dirs(const std::filesystem::path& path);

// What list_dir does with an entry it cannot read: one the system fails to give while it
// lists the directory, or one whose name is not valid Unicode.
enum class UnreadableEntry {
  fail,  // a failing entry fails the whole call; a name that is not Unicode is given as below
  skip,  // either is left out and the others are listed
};

// The names of the directory's entries (files, directories, anything), without "." and "..",
// in the order the system lists them. Names are the raw bytes and may not be UTF-8 (on
// Windows: the UTF-16 names as UTF-8, an unpaired surrogate as U+FFFD) unless such names
// are skipped. Failing to open the directory always fails the call.
FileResult<std::vector<std::string>> list_dir(const std::filesystem::path& path,
                                              UnreadableEntry unreadable = UnreadableEntry::fail);

// Gives the file the permission bits 0600 (owner read and write only) unless it has them
// already. Windows: gives it the owner-only DACL of a 0600 file unless its DACL is one in
// effect already (it lets the user read and write, and grants or denies nobody else anything).
FileResult<void> restrict_to_owner(const std::filesystem::path& path);

// Removes a file (not a directory).
FileResult<void> remove_file(const std::filesystem::path& path);

// Whether something exists at `path` (following symbolic links); false also when it cannot
// be examined.
bool path_exists(const std::filesystem::path& path);

// Whether `path` names a directory (following symbolic links).
bool is_dir(const std::filesystem::path& path);

}  // namespace qmh::platform
