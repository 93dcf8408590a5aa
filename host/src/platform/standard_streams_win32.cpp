#include "platform/standard_streams.h"

#include <fcntl.h>

#include <algorithm>

#include "platform/wide_text.h"
#include "platform/win32.h"
#include "text.h"

namespace qmh::platform {
namespace {

// The most UTF-16 units handed to one console call.
constexpr std::size_t kConsoleChunk = 8192;

constexpr wchar_t kCtrlZ = L'\x1A';

// The console behind a C stream; none for a pipe, a file or a missing stream.
HANDLE console_of(std::FILE* stream) {
  const int fd = ::_fileno(stream);
  if (fd < 0) return nullptr;  // a process started without the stream
  HANDLE h = handle_of_descriptor(fd);
  DWORD mode = 0;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

bool is_high_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDBFF; }

}  // namespace

void set_up_standard_streams() {
  ::_setmode(::_fileno(stdin), _O_BINARY);
  ::_setmode(::_fileno(stdout), _O_BINARY);
  ::_setmode(::_fileno(stderr), _O_BINARY);
  std::setvbuf(stderr, nullptr, _IONBF, 0);
}

void write_stream(std::FILE* out, std::string_view bytes) {
  if (bytes.empty()) return;
  HANDLE console = console_of(out);
  if (console == nullptr) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    return;
  }
  std::fflush(out);
  // The lossy decoding is valid UTF-8, so the conversion cannot fail.
  const std::wstring wide = to_wide(text::from_utf8_lossy(bytes)).value_or(std::wstring());
  std::wstring_view rest = wide;
  while (!rest.empty()) {
    std::size_t chunk = std::min(rest.size(), kConsoleChunk);
    if (chunk < rest.size() && is_high_surrogate(rest[chunk - 1])) --chunk;  // keep pairs whole
    DWORD n = 0;
    if (!::WriteConsoleW(console, rest.data(), static_cast<DWORD>(chunk), &n, nullptr) || n == 0)
      return;
    rest.remove_prefix(std::min<std::size_t>(n, rest.size()));
  }
}

std::optional<std::string> read_stream(std::FILE* in) {
  HANDLE console = console_of(in);
  if (console == nullptr) return read_stream_bytes(in);
  std::wstring typed;
  wchar_t buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadConsoleW(console, buf, static_cast<DWORD>(std::size(buf)), &n, nullptr))
      return std::nullopt;
    if (n == 0) break;
    const std::wstring_view got(buf, std::min<std::size_t>(n, std::size(buf)));
    // A Ctrl+Z at the start of a line ends the input; what follows it is not read.
    std::size_t end = got.size();
    for (std::size_t i = 0; i < got.size(); ++i) {
      const bool line_start = i > 0 ? got[i - 1] == L'\n' : typed.empty() || typed.back() == L'\n';
      if (got[i] == kCtrlZ && line_start) {
        end = i;
        break;
      }
    }
    typed.append(got.substr(0, end));
    if (end < got.size()) break;
  }
  return from_wide_exact(typed);
}

}  // namespace qmh::platform
