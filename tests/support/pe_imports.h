// The libraries a Windows program (a PE image) names in its import table, the ones the system
// loads before the program's first line runs, read from the image's bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test {

namespace pe_detail {

/// The little-endian unsigned integer of `size` bytes at `at` in `image`; none past its end.
inline std::optional<std::uint32_t> read_le(std::string_view image, std::size_t at,
                                            std::size_t size) {
    if (at > image.size() || image.size() - at < size) return std::nullopt;
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i)
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(image[at + i])) << (8 * i);
    return value;
}

}  // namespace pe_detail

/// The names of the libraries in the import table of the PE image `image` (PE32 or PE32+), in
/// the table's order; none when the bytes are no PE image or the table runs outside them. A
/// delay-import table is not read: its libraries are loaded only when the program calls them.
inline std::optional<std::vector<std::string>> pe_imported_libraries(std::string_view image) {
    using pe_detail::read_le;
    // Offsets and sizes of the PE/COFF format.
    constexpr std::size_t DOS_PE_OFFSET = 0x3c;
    constexpr std::size_t COFF_HEADER_SIZE = 20;
    constexpr std::size_t SECTION_HEADER_SIZE = 40;
    constexpr std::size_t IMPORT_DESCRIPTOR_SIZE = 20;
    constexpr std::uint32_t PE32_MAGIC = 0x10b;
    constexpr std::uint32_t PE32_PLUS_MAGIC = 0x20b;
    constexpr std::size_t IMPORT_DIRECTORY = 1;
    constexpr std::size_t MAX_NAME = 256;

    if (!image.starts_with("MZ")) return std::nullopt;
    const auto pe = read_le(image, DOS_PE_OFFSET, 4);
    if (!pe || image.substr(*pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
    const std::size_t coff = *pe + 4;
    const auto sections = read_le(image, coff + 2, 2);
    const auto optional_size = read_le(image, coff + 16, 2);
    const std::size_t optional = coff + COFF_HEADER_SIZE;
    const auto magic = read_le(image, optional, 2);
    if (!sections || !optional_size || !magic) return std::nullopt;
    std::size_t directories = 0;
    if (*magic == PE32_PLUS_MAGIC)
        directories = optional + 112;
    else if (*magic == PE32_MAGIC)
        directories = optional + 96;
    else
        return std::nullopt;
    const auto directory_count = read_le(image, directories - 4, 4);
    if (!directory_count || *directory_count <= IMPORT_DIRECTORY) return std::vector<std::string>{};
    const auto import_rva = read_le(image, directories + IMPORT_DIRECTORY * 8, 4);
    if (!import_rva) return std::nullopt;
    if (*import_rva == 0) return std::vector<std::string>{};

    // The file offset of a relative virtual address: through the section holding it.
    const std::size_t section_table = optional + *optional_size;
    const auto offset_of = [&](std::uint32_t rva) -> std::optional<std::size_t> {
        for (std::uint32_t i = 0; i < *sections; ++i) {
            const std::size_t header = section_table + i * SECTION_HEADER_SIZE;
            const auto virtual_size = read_le(image, header + 8, 4);
            const auto address = read_le(image, header + 12, 4);
            const auto raw_size = read_le(image, header + 16, 4);
            const auto raw = read_le(image, header + 20, 4);
            if (!virtual_size || !address || !raw_size || !raw) return std::nullopt;
            const std::uint32_t size = std::max(*virtual_size, *raw_size);
            if (rva >= *address && rva - *address < size && rva - *address < *raw_size)
                return std::size_t(*raw) + (rva - *address);
        }
        return std::nullopt;
    };

    const auto table = offset_of(*import_rva);
    if (!table) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t at = *table;; at += IMPORT_DESCRIPTOR_SIZE) {
        const auto lookup = read_le(image, at, 4);
        const auto name_rva = read_le(image, at + 12, 4);
        const auto thunks = read_le(image, at + 16, 4);
        if (!lookup || !name_rva || !thunks) return std::nullopt;
        // The table ends with a descriptor of zeros.
        if (*lookup == 0 && *name_rva == 0 && *thunks == 0) return names;
        const auto name = offset_of(*name_rva);
        if (!name) return std::nullopt;
        const std::string_view rest = image.substr(*name, MAX_NAME);
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        names.emplace_back(rest.substr(0, end));
    }
}

}  // namespace tarnwick::test
