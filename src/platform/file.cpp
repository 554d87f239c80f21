// The platform-neutral part of file access: whole writes built on single write calls, and the
// names of staged replacement files.
#include "platform/file.h"

#include <array>

#include <fmt/format.h>

#include "platform/random.h"

namespace tarnwick::platform {

namespace {

// Longest file name the systems take (bytes on POSIX, UTF-16 units on Windows).
constexpr std::size_t MAX_NAME_UNITS = 255;
constexpr std::size_t RANDOM_BYTES = 8;

}  // namespace

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(*n);
    }
    return {};
}

std::filesystem::path staged_file_path(const std::filesystem::path& target, std::string_view suffix,
                                       std::string_view random_hex) {
    const std::filesystem::path tail(fmt::format("{}-{}", suffix, random_hex));
    auto name = target.filename().native();
    const std::size_t room = MAX_NAME_UNITS - std::min(MAX_NAME_UNITS, tail.native().size());
    if (name.size() > room) name.resize(room);
    return target.parent_path() / std::filesystem::path(name + tail.native());
}

Result<std::filesystem::path> fresh_staged_file_path(const std::filesystem::path& target,
                                                     std::string_view suffix) {
    std::array<unsigned char, RANDOM_BYTES> random{};
    if (auto r = random_bytes(random); !r) return fail(r.error());
    std::string hex;
    for (unsigned char byte : random) hex += fmt::format("{:02x}", byte);
    return staged_file_path(target, suffix, hex);
}

}  // namespace tarnwick::platform
