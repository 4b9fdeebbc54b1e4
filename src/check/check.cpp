#include "check/check.hpp"

#include <charconv>
#include <cstdlib>

#include "check/stderr.hpp"

namespace check {

void fail(std::string_view what, std::source_location where) noexcept {
  {
    diag::StderrLock lock;
    diag::StderrWriter& out = diag::stderrWriter();
    // Lending writes out the bytes of a message in progress first, then the diagnostic
    // follows, usually in one write.
    char buffer[256];
    out.lend(buffer);
    char line[16];
    const auto [end, ec] = std::to_chars(line, line + sizeof line, where.line());
    out.write("fatal: ");
    out.write(what);
    out.write(" at ");
    out.write(where.file_name());
    out.write(":");
    out.write(std::string_view(line, ec == std::errc{} ? static_cast<std::size_t>(end - line) : 0));
    out.write(" in ");
    out.write(where.function_name());
    out.write("\n");
    out.finish();
  }
  std::abort();
}

}  // namespace check
