// What a Windows program (a PE image) carries for the system that loads it, read from the
// image's bytes: the libraries its import table names, the ones the system loads before the
// program's first line runs, and the resources the system reads of it (its manifest).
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

/// The headers of a PE image (PE32 or PE32+): where its data directories and sections are.
struct PeLayout {
    std::string_view image;
    std::uint32_t sections = 0;
    std::size_t section_table = 0;
    std::size_t directories = 0;
    std::uint32_t directory_count = 0;

    /// The layout of `image`; none when the bytes are no PE image.
    static std::optional<PeLayout> of(std::string_view image) {
        // Offsets and sizes of the PE/COFF format.
        constexpr std::size_t DOS_PE_OFFSET = 0x3c;
        constexpr std::size_t COFF_HEADER_SIZE = 20;
        constexpr std::uint32_t PE32_MAGIC = 0x10b;
        constexpr std::uint32_t PE32_PLUS_MAGIC = 0x20b;

        if (!image.starts_with("MZ")) return std::nullopt;
        const auto pe = read_le(image, DOS_PE_OFFSET, 4);
        if (!pe || image.substr(*pe, 4) != std::string_view("PE\0\0", 4)) return std::nullopt;
        const std::size_t coff = *pe + 4;
        const auto sections = read_le(image, coff + 2, 2);
        const auto optional_size = read_le(image, coff + 16, 2);
        const std::size_t optional = coff + COFF_HEADER_SIZE;
        const auto magic = read_le(image, optional, 2);
        if (!sections || !optional_size || !magic) return std::nullopt;
        PeLayout layout{image, *sections, optional + *optional_size};
        if (*magic == PE32_PLUS_MAGIC)
            layout.directories = optional + 112;
        else if (*magic == PE32_MAGIC)
            layout.directories = optional + 96;
        else
            return std::nullopt;
        const auto count = read_le(image, layout.directories - 4, 4);
        if (!count) return std::nullopt;
        layout.directory_count = *count;
        return layout;
    }

    /// The address of the data directory `index` (0 when the image has none such); none when
    /// it cannot be read.
    std::optional<std::uint32_t> directory(std::size_t index) const {
        if (directory_count <= index) return 0;
        return read_le(image, directories + index * 8, 4);
    }

    /// The file offset of a relative virtual address: through the section holding it.
    std::optional<std::size_t> offset_of(std::uint32_t rva) const {
        constexpr std::size_t SECTION_HEADER_SIZE = 40;
        for (std::uint32_t i = 0; i < sections; ++i) {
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
    }
};

}  // namespace pe_detail

/// The names of the libraries in the import table of the PE image `image` (PE32 or PE32+), in
/// the table's order; none when the bytes are no PE image or the table runs outside them. A
/// delay-import table is not read: its libraries are loaded only when the program calls them.
inline std::optional<std::vector<std::string>> pe_imported_libraries(std::string_view image) {
    using pe_detail::read_le;
    constexpr std::size_t IMPORT_DIRECTORY = 1;
    constexpr std::size_t IMPORT_DESCRIPTOR_SIZE = 20;
    constexpr std::size_t MAX_NAME = 256;

    const auto layout = pe_detail::PeLayout::of(image);
    if (!layout) return std::nullopt;
    const auto import_rva = layout->directory(IMPORT_DIRECTORY);
    if (!import_rva) return std::nullopt;
    if (*import_rva == 0) return std::vector<std::string>{};
    const auto table = layout->offset_of(*import_rva);
    if (!table) return std::nullopt;
    std::vector<std::string> names;
    for (std::size_t at = *table;; at += IMPORT_DESCRIPTOR_SIZE) {
        const auto lookup = read_le(image, at, 4);
        const auto name_rva = read_le(image, at + 12, 4);
        const auto thunks = read_le(image, at + 16, 4);
        if (!lookup || !name_rva || !thunks) return std::nullopt;
        // The table ends with a descriptor of zeros.
        if (*lookup == 0 && *name_rva == 0 && *thunks == 0) return names;
        const auto name = layout->offset_of(*name_rva);
        if (!name) return std::nullopt;
        const std::string_view rest = image.substr(*name, MAX_NAME);
        const auto end = rest.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        names.emplace_back(rest.substr(0, end));
    }
}

/// The resource type of an application manifest (RT_MANIFEST).
inline constexpr std::uint32_t PE_RESOURCE_MANIFEST = 24;

/// The bytes of the resource of type `type` and numeric id `id` in the PE image `image`, in the
/// first language it has; none when the image carries no such resource or is no PE image.
inline std::optional<std::string> pe_resource(std::string_view image, std::uint32_t type,
                                              std::uint32_t id) {
    using pe_detail::read_le;
    constexpr std::size_t RESOURCE_DIRECTORY = 2;
    constexpr std::size_t DIRECTORY_HEADER_SIZE = 16;
    constexpr std::size_t ENTRY_SIZE = 8;
    constexpr std::uint32_t NAMED = 0x80000000u;
    constexpr std::uint32_t SUBDIRECTORY = 0x80000000u;

    const auto layout = pe_detail::PeLayout::of(image);
    if (!layout) return std::nullopt;
    const auto rva = layout->directory(RESOURCE_DIRECTORY);
    if (!rva || *rva == 0) return std::nullopt;
    const auto root = layout->offset_of(*rva);
    if (!root) return std::nullopt;

    // The entry `key` of the directory at `directory` (offsets from the resource tree's root),
    // the first one when `key` is none: what its offset leads to.
    const auto entry = [&](std::size_t directory,
                           std::optional<std::uint32_t> key) -> std::optional<std::uint32_t> {
        const auto named = read_le(image, *root + directory + 12, 2);
        const auto ids = read_le(image, *root + directory + 14, 2);
        if (!named || !ids) return std::nullopt;
        for (std::uint32_t i = 0; i < *named + *ids; ++i) {
            const std::size_t at = *root + directory + DIRECTORY_HEADER_SIZE + i * ENTRY_SIZE;
            const auto name = read_le(image, at, 4);
            const auto offset = read_le(image, at + 4, 4);
            if (!name || !offset) return std::nullopt;
            if (!key || ((*name & NAMED) == 0 && *name == *key)) return *offset;
        }
        return std::nullopt;
    };
    const auto types = entry(0, type);
    if (!types || (*types & SUBDIRECTORY) == 0) return std::nullopt;
    const auto names = entry(*types & ~SUBDIRECTORY, id);
    if (!names || (*names & SUBDIRECTORY) == 0) return std::nullopt;
    const auto language = entry(*names & ~SUBDIRECTORY, std::nullopt);
    if (!language || (*language & SUBDIRECTORY) != 0) return std::nullopt;
    const auto data_rva = read_le(image, *root + *language, 4);
    const auto size = read_le(image, *root + *language + 4, 4);
    if (!data_rva || !size) return std::nullopt;
    const auto data = layout->offset_of(*data_rva);
    if (!data || *data > image.size() || image.size() - *data < *size) return std::nullopt;
    return std::string(image.substr(*data, *size));
}

}  // namespace tarnwick::test
