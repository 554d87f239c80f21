// Atomic file replacement, its temporary files private from their creation, and the
// access-control step of a file written elsewhere.
#include "files/atomic.h"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "files/json_text.h"
#include "files/logging.h"
#include "platform/acl.h"
#include "platform/file.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {
// Both the capacity reserved for each writer's buffer and the fill level beyond which it is
// flushed, whatever is being written, not only session logs.
constexpr std::size_t SESSION_LOG_BUFFER = 8192;

// Deletion errors land in `ec` and are dropped: the caller is a destructor, which has no way to
// report them.
void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}
}  // namespace

// `+=` on a path adds text without a separator, so "a/b.json" becomes "a/b.json.tmp" in the same
// folder, which keeps the later rename within one directory.
fs::path atomic_temp_path(const fs::path& target) {
    fs::path tmp = target;
    tmp += ".tmp";
    return tmp;
}

Error write_error(const fs::path& path, const Error& error) {
    return error.with_text("write " + path.string() + ": " + error.message);
}

Error rename_error(const fs::path& path, const Error& error) {
    return error.with_text("rename to " + path.string() + ": " + error.message);
}

Result<void> harden_acl(const fs::path& path) {
    return platform::harden_file_access(path);
}

namespace {

// The temporary file of one write. A hardened write's is private from its creation
// (File::create_private): it is never hardened after its content is in it.
Result<platform::File> create_temp(const fs::path& temp, AclHardening mode) {
    if (mode != AclHardening::None) {
        auto file = platform::File::create_private(temp);
        if (file) return file;
        // Only NOT_PRIVATE allows a choice by mode; another failure, such as a missing folder,
        // ends the write under BestEffort too.
        if (file.error().code != platform::NOT_PRIVATE)
            return fail(write_error(temp, file.error()));
        if (mode == AclHardening::Required) {
            Error e = write_error(temp, file.error());
            // The code is replaced after the text is built, so that callers can tell a refused
            // restriction from an ordinary write failure.
            e.code = std::string(HARDENING_FAILURE);
            return fail(std::move(e));
        }
        component_logger("atomic")->debug(
            "[tarnwick-agent] atomic: ACL hardening unavailable for {}: {}", temp.string(),
            file.error().message);
    }
    // Made anew, never opened where it stands: a link or FIFO left at the temporary name is
    // removed as itself, not written through.
    auto file = platform::File::create_fresh(temp);
    if (!file) return fail(write_error(temp, file.error()));
    return file;
}

}  // namespace

struct AtomicFileWriter::Impl {
    fs::path target;
    fs::path temp;
    platform::File file;
    std::string buffer;
    bool done = false;

    Result<void> flush_buffer() {
        if (buffer.empty()) return {};
        auto r = file.write_all(buffer);
        // The buffer is emptied whether or not the write succeeded, so the bytes are not tried
        // again: a caller gives up the writer at the first error, as replace_with does.
        buffer.clear();
        if (!r) return fail(write_error(temp, r.error()));
        return {};
    }
};

AtomicFileWriter::AtomicFileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AtomicFileWriter::AtomicFileWriter(AtomicFileWriter&&) noexcept = default;

AtomicFileWriter::~AtomicFileWriter() {
    // `impl_` is null in a writer that was moved from, so only the last holder cleans up. The file
    // is closed first because Windows can refuse to delete an open one.
    if (impl_ && !impl_->done) {
        impl_->file.close();
        remove_quietly(impl_->temp);
    }
}

Result<AtomicFileWriter> AtomicFileWriter::begin(const fs::path& target, AclHardening mode) {
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    impl->temp = atomic_temp_path(target);
    auto file = create_temp(impl->temp, mode);
    if (!file) return fail(file.error());
    impl->file = std::move(*file);
    impl->buffer.reserve(SESSION_LOG_BUFFER);
    return AtomicFileWriter(std::move(impl));
}

Result<AtomicFileWriter> AtomicFileWriter::begin_fresh(const fs::path& target) {
    auto temp = platform::fresh_staged_file_path(target, ".tmp");
    if (!temp) return fail(write_error(target, temp.error()));
    auto impl = std::make_unique<Impl>();
    impl->target = target;
    impl->temp = std::move(*temp);
    // The fresh name holds nothing to remove: anything there is another's and stays.
    auto file = platform::File::create_new_private(impl->temp);
    // At this point only a bare Impl exists, and destroying that removes nothing. The cleanup
    // belongs to AtomicFileWriter, so a file already standing at this name survives the failure.
    if (!file) return fail(write_error(impl->temp, file.error()));
    impl->file = std::move(*file);
    impl->buffer.reserve(SESSION_LOG_BUFFER);
    return AtomicFileWriter(std::move(impl));
}

Result<void> AtomicFileWriter::write(std::string_view bytes) {
    // With 8000 bytes buffered, 192 more fit exactly and are appended, while 193 cause a flush
    // first. The flush also comes before a direct write, which keeps the bytes in order.
    if (impl_->buffer.size() + bytes.size() > SESSION_LOG_BUFFER) {
        if (auto r = impl_->flush_buffer(); !r) return r;
        // A piece this large would gain nothing from being copied, so after the flush it goes
        // straight to the file: 9000 bytes arriving on an empty buffer never enter it.
        if (bytes.size() >= SESSION_LOG_BUFFER) {
            if (auto r = impl_->file.write_all(bytes); !r) {
                return fail(write_error(impl_->temp, r.error()));
            }
            return {};
        }
    }
    impl_->buffer.append(bytes);
    return {};
}

// Must come before commit(), which closes the file. Buffered bytes need no flush here, as only the
// file's permissions change.
Result<void> AtomicFileWriter::make_executable() {
    if (auto r = impl_->file.make_executable(); !r)
        return fail(write_error(impl_->temp, r.error()));
    return {};
}

// The order matters: the buffer reaches the file, sync puts it on disk, and only then does the
// rename expose it, so a crash cannot leave the target's name on unwritten content. Closing
// precedes the rename because Windows can refuse to move an open file. `done` is set last, so a
// failure at an earlier step still has the destructor remove the temporary file. The writer takes
// no more content afterwards.
Result<void> AtomicFileWriter::commit() {
    Impl& s = *impl_;
    if (auto r = s.flush_buffer(); !r) return r;
    if (auto r = s.file.sync(); !r) return fail(write_error(s.temp, r.error()));
    s.file.close();
    if (auto r = platform::rename_replace(s.temp, s.target); !r) {
        return fail(rename_error(s.target, r.error()));
    }
    s.done = true;
    return {};
}

namespace {
// Runs the streaming writer over `produce`; any failure leaves the target untouched and the
// temporary file removed (by the writer's destructor).
template <class Produce>
Result<void> replace_with(const fs::path& target, AclHardening mode, Produce&& produce) {
    auto writer = AtomicFileWriter::begin(target, mode);
    if (!writer) return fail(writer.error());
    if (auto r = produce(*writer); !r) return r;
    return writer->commit();
}
}  // namespace

Result<void> atomic_write(const fs::path& target, AclHardening mode, std::string_view bytes) {
    return replace_with(target, mode, [&](AtomicFileWriter& w) { return w.write(bytes); });
}

namespace {
Result<void> create_parent_folders(const fs::path& target) {
    fs::path parent = target.parent_path();
    // A bare file name such as "a.json" has an empty parent, and create_directories would report
    // an error for that, so the current folder is taken as present.
    if (!parent.empty() && parent != ".") {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return fail(Error::from_error_code(ec));
    }
    return {};
}
}  // namespace

Result<void> atomic_write_with_dirs(const fs::path& target, std::string_view bytes) {
    if (auto made = create_parent_folders(target); !made) return made;
    return atomic_write(target, AclHardening::BestEffort, bytes);
}

Result<void> atomic_write_private(const fs::path& target, std::string_view bytes) {
    if (auto made = create_parent_folders(target); !made) return made;
    return atomic_write(target, AclHardening::Required, bytes);
}

// Expects the target's folder to exist. There is no hardening mode to choose: the file is created
// private or the write fails, with the error's own code rather than HARDENING_FAILURE.
Result<void> atomic_write_fresh(const fs::path& target, std::string_view bytes) {
    auto writer = AtomicFileWriter::begin_fresh(target);
    if (!writer) return fail(writer.error());
    if (auto r = writer->write(bytes); !r) return r;
    return writer->commit();
}

Result<void> atomic_write_session_log(const fs::path& target, AclHardening mode,
                                      std::string_view header,
                                      const std::vector<std::string>& lines) {
    // Small lines gather into few writes: after a 100-byte header and 161 lines of 50 bytes the
    // buffer holds 8150, and the next line would make 8200, so it flushes first.
    return replace_with(target, mode, [&](AtomicFileWriter& w) -> Result<void> {
        if (auto r = w.write(header); !r) return r;
        for (const auto& line : lines) {
            if (auto r = w.write(line); !r) return r;
        }
        return {};
    });
}

Result<void> atomic_write_known_hosts(const fs::path& target, AclHardening mode,
                                      const std::map<std::string, std::string>& known_hosts) {
    std::string text;
    try {
        // A map converts to a JSON object even when empty, so the file holds an object in each
        // case. An exception while building the text is not passed on: the write proceeds with an
        // empty object.
        text = compact_json(nlohmann::json(known_hosts));
    } catch (const std::exception&) {
        text = "{}";
    }
    return atomic_write(target, mode, text);
}

}  // namespace tarnwick
