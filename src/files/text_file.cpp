// Whole-file UTF-8 reads, the UTF-8 test and repair they use, and the backward line reader.
#include "files/text_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "command-core/config.h"
#include "platform/file.h"

namespace tarnwick {
namespace {

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";

/// Length of the well-formed character at `i`, or 0 when none starts there; `bad` is then
/// set to the length of the maximal invalid subpart (at least one byte).
std::size_t char_length_at(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;  // overlong
        if (b0 == 0xED) hi = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;  // overlong
        if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 0; k < need; ++k) {
        const std::size_t j = i + 1 + k;
        const auto b = j < s.size() ? static_cast<unsigned char>(s[j]) : 0;
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (j >= s.size() || b < min || b > max) {
            bad = j - i;
            return 0;
        }
    }
    return need + 1;
}

}  // namespace

namespace {

/// The end of the well-formed run that starts at `i`: ASCII is skipped eight bytes at a time.
/// `bad` holds the length of the invalid subpart found at the returned index, if any.
std::size_t valid_run_end(std::string_view s, std::size_t i, std::size_t& bad) {
    bad = 0;
    while (i < s.size()) {
        if (i + 8 <= s.size()) {
            std::uint64_t word;
            std::memcpy(&word, s.data() + i, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const std::size_t len = char_length_at(s, i, bad);
        if (len == 0) return i;
        i += len;
    }
    return i;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    return valid_run_end(bytes, 0, bad) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t end = valid_run_end(bytes, i, bad);
        out.append(bytes.substr(i, end - i));
        if (end == bytes.size()) break;
        out += REPLACEMENT_UTF8;
        i = end + bad;
    }
    return out;
}

std::size_t utf8_incomplete_tail(std::string_view bytes) {
    // The longest character takes four bytes, so a cut one starts in the last three.
    const std::size_t from = bytes.size() > 3 ? bytes.size() - 3 : 0;
    for (std::size_t i = from; i < bytes.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0xC2 || b0 > 0xF4) continue;  // no lead byte
        std::size_t bad = 0;
        // Cut, not broken: every byte up to the end fits, and the end came first.
        if (char_length_at(bytes, i, bad) == 0 && i + bad == bytes.size()) return bad;
    }
    return 0;
}

Result<std::string> read_utf8_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return text;
    if (!is_valid_utf8(*text)) {
        return fail("stream did not contain valid UTF-8", ErrorKind::InvalidInput);
    }
    return text;
}

Result<std::string> read_utf8_file_lossy(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return text;
    if (is_valid_utf8(*text)) return text;
    return utf8_lossy(*text);
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end == std::string_view::npos) {
            text = {};
        } else {
            text.remove_prefix(end + 1);
            if (line.ends_with('\r')) line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    return lines;
}

namespace {

/// UTF-8 checked piece by piece: a character cut between two pieces is completed from the
/// next one.
class Utf8Stream {
  public:
    void feed(std::string_view bytes) {
        while (!cut_.empty() && !bytes.empty()) {
            cut_ += bytes.front();
            bytes.remove_prefix(1);
            if (is_valid_utf8(cut_)) {
                cut_.clear();
            } else if (utf8_incomplete_tail(cut_) != cut_.size()) {
                valid_ = false;
                cut_.clear();
            }
        }
        const std::size_t tail = utf8_incomplete_tail(bytes);
        if (!is_valid_utf8(bytes.substr(0, bytes.size() - tail))) valid_ = false;
        cut_.append(bytes.substr(bytes.size() - tail));
    }

    /// Whether everything fed was valid, no character left unfinished.
    bool valid() const { return valid_ && cut_.empty(); }

  private:
    std::string cut_;
    bool valid_ = true;
};

}  // namespace

class LineScanner::Utf8Check : public Utf8Stream {};

LineScanner::LineScanner(platform::File& file, std::uint64_t length, std::size_t max_line,
                         bool check_utf8)
    : file_(&file),
      length_(length),
      max_line_(max_line),
      utf8_(check_utf8 ? std::make_unique<Utf8Check>() : nullptr) {}

LineScanner::~LineScanner() = default;
LineScanner::LineScanner(LineScanner&&) noexcept = default;

bool LineScanner::fits(std::size_t more) {
    if (!overlong_ && partial_.size() + more > max_line_) {
        overlong_ = true;
        partial_.clear();
    }
    return !overlong_;
}

Result<std::optional<ScannedLine>> LineScanner::next() {
    constexpr std::size_t BLOCK = 65536;
    if (std::exchange(clear_partial_, false)) partial_.clear();
    for (;;) {
        if (pos_ == filled_) {
            const std::uint64_t offset = block_start_ + filled_;
            if (at_end_ || offset >= length_) {
                // The piece after the last line feed is a line when it is not empty, and keeps
                // a carriage return it ends with.
                at_end_ = true;
                if (final_taken_ || overlong_ || partial_.empty()) return std::optional<ScannedLine>{};
                final_taken_ = clear_partial_ = true;
                return std::optional<ScannedLine>{ScannedLine{partial_, partial_start_}};
            }
            block_.resize(BLOCK);
            const std::size_t want =
                static_cast<std::size_t>(std::min<std::uint64_t>(BLOCK, length_ - offset));
            auto got = file_->read_at(offset, block_.data(), want);
            if (!got) return fail(got.error());
            block_start_ = offset;
            pos_ = 0;
            filled_ = *got;
            // A file cut short meanwhile: its vanished end holds no lines.
            if (*got == 0) at_end_ = true;
            if (utf8_) utf8_->feed(std::string_view(block_.data(), filled_));
            continue;
        }
        const std::string_view rest(block_.data() + pos_, filled_ - pos_);
        const std::uint64_t rest_start = block_start_ + pos_;
        const std::size_t feed = rest.find('\n');
        if (feed == std::string_view::npos) {
            if (fits(rest.size())) {
                if (partial_.empty()) partial_start_ = rest_start;
                partial_.append(rest);
            }
            pos_ = filled_;
            continue;
        }
        pos_ += feed + 1;
        std::string_view line = rest.substr(0, feed);
        const bool whole = fits(line.size());
        overlong_ = false;
        if (!whole) continue;
        ScannedLine out{line, rest_start};
        if (!partial_.empty()) {
            partial_.append(line);
            out = {partial_, partial_start_};
            clear_partial_ = true;
        }
        if (out.text.ends_with('\r')) out.text.remove_suffix(1);
        return std::optional<ScannedLine>{out};
    }
}

void LineScanner::seek(std::uint64_t offset) {
    partial_.clear();
    overlong_ = false;
    clear_partial_ = final_taken_ = at_end_ = false;
    // Within the block in hand nothing needs reading again.
    if (offset >= block_start_ && offset < block_start_ + filled_) {
        pos_ = static_cast<std::size_t>(offset - block_start_);
        return;
    }
    block_start_ = offset;
    filled_ = pos_ = 0;
}

bool LineScanner::valid_utf8() const {
    return !utf8_ || utf8_->valid();
}

Result<LineScan> scan_lines(platform::File& file, std::uint64_t length, std::size_t max_line,
                            bool check_utf8, const std::function<bool(std::string_view)>& visit) {
    LineScanner lines(file, length, max_line, check_utf8);
    for (;;) {
        auto line = lines.next();
        if (!line) return fail(line.error());
        // Stopped early, the check covers the bytes read so far.
        if (!*line || !visit((*line)->text)) return LineScan{lines.valid_utf8()};
    }
}

Result<void> for_each_line_from_end(const std::filesystem::path& path,
                                    const std::function<bool(std::string_view)>& visit) {
    // A line feed never lies inside a character or an invalid subpart, so repairing each line
    // on its own gives the same text as repairing the whole file.
    constexpr std::uint64_t BLOCK = 65536;
    auto file = platform::File::open_regular_read(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());

    // The piece after the file's last line feed is a line only when it is not empty, and it
    // keeps a carriage return it ends with; every other line ends at a line feed.
    bool final_piece = true;
    std::string repaired;
    auto emit = [&](std::string_view line) {
        const bool last = std::exchange(final_piece, false);
        if (last && line.empty()) return true;
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (is_valid_utf8(line)) return visit(line);
        repaired = utf8_lossy(line);
        return visit(repaired);
    };

    std::string block;
    std::string carry;  // the start of the file's bytes not yet visited, up to a line's end
    std::uint64_t offset = *size;
    while (offset > 0) {
        const std::uint64_t n = std::min(BLOCK, offset);
        offset -= n;
        block.resize(n);
        std::size_t got = 0;
        while (got < n) {
            auto r = file->read_at(offset + got, block.data() + got, n - got);
            if (!r) return fail(r.error());
            if (*r == 0) break;
            got += *r;
        }
        // A file cut short meanwhile: its vanished end holds no lines.
        block.resize(got);
        std::string_view rest(block);
        for (std::size_t feed; (feed = rest.rfind('\n')) != std::string_view::npos;) {
            bool more;
            if (carry.empty()) {
                more = emit(rest.substr(feed + 1));
            } else {
                carry.insert(0, rest.substr(feed + 1));
                more = emit(carry);
                carry.clear();
            }
            if (!more) return {};
            rest = rest.substr(0, feed);
        }
        carry.insert(0, rest);
    }
    if (*size > 0) (void)emit(carry);
    return {};
}

}  // namespace tarnwick
