// The pinned cloudflared download, its digest checks, the provisioning commands and the
// origin certificate copy.
#include "remote/tunnel_cloudflared.h"

#include <openssl/evp.h>
#include <spdlog/logger.h>

#include <array>
#include <memory>
#include <system_error>

#include "files/atomic.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "http/client.h"
#include "life/test_hooks.h"
#include "platform/cloudflared.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/shell.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Gets a cloudflared binary whose SHA-256 equals the pin onto disk, runs its provisioning commands
// and reads their output. ensure_cloudflared drives the first part: it hashes a copy already
// present and, when that is missing or wrong, walks the candidate URLs through fetch_candidate and
// hands the first good payload to verify_and_write_cloudflared, which hashes it again before
// writing. Failures travel as Result values whose text is logged or returned. sha256_hex answers
// an empty string on failure, which digest_matches refuses. A separate path works out the
// credential folders and copies the origin certificate with its JSON files.
constexpr std::size_t SHA256_HEX_LENGTH = 64;
constexpr std::size_t UUID_LENGTH = 36;
// 65,536 bytes per read, so hashing a file takes the same memory whatever the file's size.
constexpr std::size_t HASH_READ_CHUNK = 1 << 16;
constexpr std::string_view CLIENT_BUILD_FAILED = "cloudflared download client build failed";

std::shared_ptr<spdlog::logger> log() {
    return component_logger("tunnel");
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char ascii_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Lets the unique_ptr free the OpenSSL context on every return path, the early failures in
// file_sha256_hex included.
struct DigestFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Null stands for both failures, a context that could not be allocated and a digest that would not
// initialise, so callers need one check before they feed in data.
DigestContext new_sha256() {
    DigestContext ctx(EVP_MD_CTX_new());
    if (ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) ctx.reset();
    return ctx;
}

// OpenSSL reports the real length, 32 bytes for SHA-256, so only that part of the larger buffer
// becomes text, 64 characters. The context takes no more data after this without a new init.
std::string finish_hex(EVP_MD_CTX* ctx) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx, digest.data(), &length) != 1) return {};
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), length));
}

// One candidate: the payload when every check passed, else the error text.
Result<std::string> fetch_candidate(const std::string& url, const CloudflaredSource& source) {
    http_client::Request request;
    request.url = url;
    request.timeout = CLOUDFLARED_DOWNLOAD_TIMEOUT;
    // The public release host answers with a redirect to its file store.
    request.follow_redirects = true;
    auto response = http_client::perform(request);
    // A client that cannot be set up is told apart by the code "client". ensure_cloudflared looks
    // for that code and gives up at once instead of trying the next URL.
    if (!response && response.error().kind == http_client::ErrorKind::Init) {
        return fail(Error(std::string(CLIENT_BUILD_FAILED), ErrorKind::Other, "client"));
    }
    if (!response) return fail("request failed: " + response.error().message);
    // Only 400 and above is refused by status; any other unexpected answer still has to pass the
    // size and digest checks below.
    if (response->status >= 400) {
        return fail("bad status: " + std::to_string(response->status) + " " + response->reason);
    }
    const std::string& payload = response->body;
    // The floor itself is refused: 1,000,000 bytes fail and 1,000,001 go on to the digest check. A
    // short error page sent with a good status is thus reported as too small, not as a mismatch.
    if (payload.size() <= CLOUDFLARED_SIZE_FLOOR) {
        return fail("unexpected small payload (" + std::to_string(payload.size()) + " bytes)");
    }
    const std::string digest = sha256_hex(payload);
    if (!digest_matches(digest, source.pinned_sha256)) {
        log()->error(
            "[tarnwick-agent] provision_tunnel: cloudflared sha256 MISMATCH from {} (want pinned "
            "{} {}, got {}) — refusing unverifiable binary (no write, no spawn)",
            url, CLOUDFLARED_VERSION, source.pinned_sha256, digest);
        return fail("sha256 mismatch — refusing unverifiable binary");
    }
    // The body is a member of a local, so without the explicit move the whole binary would be
    // copied into the result. The reference `payload` must not be used after this.
    return std::move(response->body);
}

// The environment value `name` as UTF-8 text, when set.
std::optional<std::string> process_env(std::string_view name) {
    for (auto& var : platform::process_environment()) {
        // Equal lengths come first because the loop below indexes both names with one counter.
        // Case folding covers ASCII letters only, and only where the platform ignores case in
        // names.
        bool same = var.name.size() == name.size();
        for (std::size_t i = 0; same && i < name.size(); ++i) {
            same = platform::ENV_NAMES_IGNORE_CASE
                       ? ascii_lower(var.name[i]) == ascii_lower(name[i])
                       : var.name[i] == name[i];
        }
        if (same) return std::move(var.value);
    }
    return std::nullopt;
}

// Splits at the platform's PATH separator and drops empty entries. With ':' as separator, "a::b"
// gives "a" (0 to 1), nothing for the empty span at 2, then "b" (3 to 4). An empty list gives no
// folders.
std::vector<fs::path> split_folder_list(std::string_view list) {
    std::vector<fs::path> out;
    std::size_t start = 0;
    // The last entry sets start to size + 1, which is what ends the loop; a separator at the very
    // end leaves start equal to size for one more, empty round.
    while (start <= list.size()) {
        std::size_t end = list.find(platform::PATH_LIST_SEPARATOR, start);
        if (end == std::string_view::npos) end = list.size();
        if (end > start) out.emplace_back(std::string(list.substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// The error code overload keeps a folder that cannot be examined from throwing; such a path reads
// as absent.
bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

/// Copies one file of a profile's credentials into the agent's own profile: only as the
/// platform lets the agent adopt it (a regular file of the system or the profile's account, no
/// link followed), into a private file of a fresh name put in place. A refusal is logged.
bool adopt_credentials_file(const fs::path& from, const fs::path& to) {
    auto content = platform::read_certificate_source_file(from);
    if (!content) {
        log()->warn("[tarnwick-agent] provision_tunnel: not copied: {}", content.error().text());
        return false;
    }
    // False covers a refused source and a failed write alike; for cert.pem the caller then moves
    // on to the next source folder.
    return atomic_write_fresh(to, *content).has_value();
}

}  // namespace

CloudflaredSource default_cloudflared_source() {
    CloudflaredSource source{public_cloudflared_url(), std::string(CLOUDFLARED_PINNED_SHA256)};
    // The two overrides are independent: a test that replaces only the URL still has its download
    // checked against the build's pin.
    if (auto url = test_hook_env("TARNWICK_TEST_CLOUDFLARED_URL")) source.release_url = *url;
    if (auto pin = test_hook_env("TARNWICK_TEST_CLOUDFLARED_SHA256")) source.pinned_sha256 = *pin;
    return source;
}

std::string public_cloudflared_url() {
    return std::string(CLOUDFLARED_RELEASE_BASE) + std::string(CLOUDFLARED_VERSION) + "/" +
           std::string(platform::CLOUDFLARED_RELEASE_ASSET);
}

// The mirror path begins with its own '/', so trailing ones are removed first: "host//" becomes
// "host" and then "host/tarnwick-agent/cloudflared", plus the executable suffix.
std::string cloudflared_mirror_url(std::string_view download_url) {
    while (!download_url.empty() && download_url.back() == '/') download_url.remove_suffix(1);
    return std::string(download_url) + std::string(CLOUDFLARED_MIRROR_PATH) +
           std::string(platform::EXE_SUFFIX);
}

std::vector<std::string> cloudflared_candidates(const CloudflaredSource& source,
                                                const std::optional<std::string>& download_url) {
    std::vector<std::string> out{source.release_url};
    if (download_url && !is_blank(*download_url)) {
        // Trimming has to precede the building of the URL: a space after the last '/' would
        // otherwise hide that slash from the stripping in cloudflared_mirror_url.
        out.push_back(cloudflared_mirror_url(trim_unicode(*download_url)));
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading each byte as unsigned keeps the table index in 0 to 15; a negative char would shift
    // to a negative index. The byte 0xAB gives DIGITS[10] and DIGITS[11], "ab".
    for (unsigned char b : bytes) {
        out.push_back(DIGITS[b >> 4]);
        out.push_back(DIGITS[b & 0x0f]);
    }
    return out;
}

// Answers an empty string when OpenSSL fails. That is never a valid digest text, and
// digest_matches rejects it by its length.
std::string sha256_hex(std::string_view bytes) {
    auto ctx = new_sha256();
    if (!ctx || EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) != 1) return {};
    return finish_hex(ctx.get());
}

Result<std::string> file_sha256_hex(const fs::path& path) {
    // A regular file only, opened without waiting: what lies at the path is not ours to trust.
    auto in = platform::File::open_regular_read(path);
    if (!in) return fail("cannot open " + path.string() + ": " + in.error().text());
    auto ctx = new_sha256();
    if (!ctx) return fail("SHA-256 is not available");
    std::string buffer(HASH_READ_CHUNK, '\0');
    // The offset advances by what was really read, so short reads are fine and only a read of zero
    // bytes ends the loop. With full reads, 100,000 bytes come as 65,536, then 34,464, then 0.
    for (std::uint64_t offset = 0;;) {
        auto got = in->read_at(offset, buffer.data(), buffer.size());
        if (!got) return fail("cannot read " + path.string());
        if (*got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), *got) != 1) return fail("SHA-256 failed");
        offset += *got;
    }
    // A failure in this last step arrives as a successful Result holding an empty string, so
    // callers must compare it through digest_matches and not take success alone as proof of a
    // digest.
    return finish_hex(ctx.get());
}

bool digest_matches(std::string_view computed, std::string_view pinned) {
    // Both lengths are checked before any indexing. This also makes an empty pin or an empty
    // computed digest a mismatch, so two empty strings do not count as equal.
    if (pinned.size() != SHA256_HEX_LENGTH || computed.size() != SHA256_HEX_LENGTH) return false;
    for (std::size_t i = 0; i < pinned.size(); ++i) {
        // Testing only the pin for hexadecimal digits is enough, since the computed character must
        // equal it. "AB" in the pin matches "ab" in the computed text.
        if (!is_hex(pinned[i]) || ascii_lower(pinned[i]) != ascii_lower(computed[i])) return false;
    }
    return true;
}

// The digest check stands before any change to the disk, so a refused payload creates no folder
// and leaves an existing target as it was. It does not rely on the caller having checked the
// payload already.
Result<void> verify_and_write_cloudflared(const fs::path& target, std::string_view payload,
                                          std::string_view pinned) {
    if (!digest_matches(sha256_hex(payload), pinned)) {
        log()->error(
            "[tarnwick-agent] provision_tunnel: refusing to write {} — integrity check failed "
            "(no write performed)",
            target.string());
        return fail("cloudflared integrity check failed — refusing unverifiable binary");
    }
    if (target.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail("parent dir create failed: " + ec.message());
    }
    auto written = atomic_write_with_dirs(target, payload);
    // Runs only after a successful write, and its result takes the place of the write's, so one
    // test below reports either failure.
    if (written) written = platform::make_executable(target);
    if (auto& r = written; !r) {
        return fail("cloudflared download write failed: " + r.error().message);
    }
    return {};
}

// Returns the reason without logging it, because ensure_cloudflared and
// verify_installed_cloudflared each put it into a message of their own.
Result<void> check_cloudflared_digest(const fs::path& target, std::string_view pinned) {
    auto digest = file_sha256_hex(target);
    if (!digest) return fail("unreadable: " + digest.error().message);
    if (!digest_matches(*digest, pinned)) {
        return fail("want " + std::string(pinned) + ", got " + *digest);
    }
    return {};
}

// Three outcomes leave early: an unpinned source, decided by presence alone; a present copy with
// the right digest; and a client that cannot be built. The rest goes through the candidates, and a
// new file is written only after one has passed.
Result<void> ensure_cloudflared(const fs::path& target,
                                const std::optional<std::string>& download_url,
                                const CloudflaredSource& source) {
    std::error_code ec;
    // symlink_status does not follow a link, so a dangling link counts as present. A status that
    // cannot be read counts as missing, because `ec` is tested after the call has set it.
    const bool present = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
    if (!source.pinned()) {
        // Nothing can verify a download: an installed copy is used as it is, none is fetched.
        if (present) {
            if (first_notice("cloudflared unverified " + target.string())) {
                log()->warn(
                    "[tarnwick-agent] provision_tunnel: using {} as installed, unverified — this "
                    "build pins no cloudflared digest (TARNWICK_CLOUDFLARED_SHA256)",
                    target.string());
            }
            return {};
        }
        if (first_notice("cloudflared no pin")) {
            log()->warn(
                "[tarnwick-agent] provision_tunnel: this build pins no cloudflared digest "
                "(TARNWICK_CLOUDFLARED_SHA256), so cloudflared is never downloaded — install it "
                "at {}",
                target.string());
        }
        return fail("cloudflared is not installed at " + target.string() +
                    " and this build pins no cloudflared digest to verify a download against");
    }
    if (present) {
        // A copy that cannot be read takes the same way as one with the wrong digest: it is logged
        // and the download below replaces it.
        auto checked = check_cloudflared_digest(target, source.pinned_sha256);
        if (checked) return {};
        log()->error(
            "[tarnwick-agent] provision_tunnel: {} does not match the pinned cloudflared {} ({}) "
            "— it is not run and is replaced by the verified download",
            target.string(), CLOUDFLARED_VERSION, checked.error().message);
    }
    log()->info("[tarnwick-agent] provision_tunnel: downloading pinned cloudflared {}",
                CLOUDFLARED_VERSION);
    std::string last_error;
    std::optional<std::string> payload;
    // The first candidate to pass ends the loop. Each failure is logged as it happens, while
    // last_error keeps only the latest for the returned text; as the release URL is always in the
    // list, that text is set whenever no payload was found.
    for (const auto& url : cloudflared_candidates(source, download_url)) {
        auto got = fetch_candidate(url, source);
        if (got) {
            payload = std::move(*got);
            break;
        }
        // No request can be made at all: no candidate will do better.
        if (got.error().code == "client") return fail(got.error().message);
        log()->warn("[tarnwick-agent] provision_tunnel: cloudflared candidate failed ({}): {}", url,
                    got.error().message);
        last_error = url + ": " + got.error().message;
    }
    if (!payload) return fail("cloudflared download failed (" + last_error + ")");
    if (auto r = verify_and_write_cloudflared(target, *payload, source.pinned_sha256); !r) {
        return r;
    }
    log()->info("[tarnwick-agent] provision_tunnel: cloudflared {} verified (sha256 ok, {} bytes)",
                CLOUDFLARED_VERSION, payload->size());
    return {};
}

std::vector<std::string> cloudflared_login_args(const std::string& api_token) {
    return {"tunnel", "login", "--token", api_token};
}

std::vector<std::string> cloudflared_list_args() {
    return {"tunnel", "list"};
}

std::vector<std::string> cloudflared_create_args(const std::string& tunnel_name) {
    return {"tunnel", "create", tunnel_name};
}

std::vector<std::string> cloudflared_route_args(const std::string& tunnel_name,
                                                const std::string& hostname) {
    return {"tunnel", "route", "dns", tunnel_name, hostname};
}

// --config is an option of `tunnel` and so stands before the `run` subcommand.
std::vector<std::string> cloudflared_run_args(const fs::path& tunnel_file) {
    return {"tunnel", "--config", tunnel_file.string(), "run"};
}

CloudflaredRun run_cloudflared(const fs::path& program, const std::vector<std::string>& args) {
    platform::SpawnOptions options;
    options.program = program.string();
    options.road = platform::ProgramRoad::Agent;
    options.args = args;
    // With no input attached, a command that asks a question reads end of file instead of waiting
    // for an answer nobody can give.
    options.stdin_mode = platform::StdioMode::Null;
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    auto run = platform::run_capture(std::move(options), CLOUDFLARED_COMMAND_WAIT);
    CloudflaredRun out;
    // A program that did not start leaves the defaults, started false and exit code -1, so
    // success() is false and both streams are empty.
    if (!run) return out;
    out.started = true;
    out.exit_code = run->exit_code;
    out.out = utf8_lossy(run->output);
    out.err = utf8_lossy(run->error_output);
    return out;
}

// Slides a window of 36 bytes over the text and takes the first that fits, so a UUID is found
// inside other words: in "id=" followed by a UUID the match begins at 3.
std::optional<std::string> find_uuid(std::string_view text) {
    if (text.size() < UUID_LENGTH) return std::nullopt;
    for (std::size_t at = 0; at + UUID_LENGTH <= text.size(); ++at) {
        bool ok = true;
        for (std::size_t i = 0; ok && i < UUID_LENGTH; ++i) {
            const char c = text[at + i];
            // The groups of 8, 4, 4, 4 and 12 digits put the dashes at 8, 13, 18 and 23; every
            // other position must be a hexadecimal digit.
            ok = (i == 8 || i == 13 || i == 18 || i == 23) ? c == '-' : is_hex(c);
        }
        if (ok) return std::string(text.substr(at, UUID_LENGTH));
    }
    return std::nullopt;
}

std::optional<std::string> tunnel_id_from_list(std::string_view list_output,
                                               std::string_view tunnel_name) {
    for (std::string_view line : split_lines(list_output)) {
        std::vector<std::string_view> columns;
        std::size_t i = 0;
        // Only the first two columns are cut out, so whatever follows the name cannot affect the
        // match. Trailing blanks give an empty span, which is not stored.
        while (i < line.size() && columns.size() < 2) {
            while (i < line.size() && std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            std::size_t start = i;
            while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
            if (i > start) columns.push_back(line.substr(start, i - start));
        }
        // The name must match in full: looking for "web" passes over a row named "web-2". Lines
        // with fewer than two columns are skipped.
        if (columns.size() < 2 || columns[1] != tunnel_name) continue;
        // A row with the right name but no UUID does not end the search. A heading such as "ID
        // NAME" is passed over this way even for a tunnel called "NAME".
        if (auto id = find_uuid(columns[0])) return id;
    }
    return std::nullopt;
}

// Each stream has its own limit, so a long standard output cannot push the error text out of the
// message.
std::string create_diagnostics(const CloudflaredRun& create) {
    return "create_out=" + clip_utf8(create.out, CREATE_DIAGNOSTICS_MAX_BYTES) +
           " create_err=" + clip_utf8(create.err, CREATE_DIAGNOSTICS_MAX_BYTES);
}

std::optional<std::string> user_profile_dir() {
    auto value = process_env(platform::HOME_DIR_ENV);
    // Text that is not valid UTF-8 is treated as if the variable were unset.
    if (!value || !is_valid_utf8(*value)) return std::nullopt;
    return value;
}

CertificateFolders default_certificate_folders() {
    CertificateFolders folders;
    if (auto home = user_profile_dir()) folders.destination = fs::path(*home) / ".cloudflared";
    folders.sources = platform::origin_certificate_source_folders();
    if (auto dest = test_hook_env("TARNWICK_TEST_CLOUDFLARED_CERT_DEST")) {
        folders.destination = *dest;
    }
    if (auto sources = test_hook_env("TARNWICK_TEST_CLOUDFLARED_CERT_SOURCES")) {
        // The override replaces the platform's list instead of adding to it, so a test does not
        // search real profiles.
        folders.sources = split_folder_list(*sources);
    }
    return folders;
}

void copy_origin_certificate(const CertificateFolders& folders) {
    const fs::path dest_cert = folders.destination / "cert.pem";
    // An existing certificate ends the copy before any source is looked at, so it is not
    // overwritten and no JSON files are added beside it.
    if (exists_quietly(dest_cert)) return;
    for (const auto& source : folders.sources) {
        if (!exists_quietly(source / "cert.pem")) continue;
        std::error_code ec;
        fs::create_directories(folders.destination, ec);
        // The certificate goes first and decides the source. If it is refused, none of this
        // folder's JSON files are copied, which keeps credentials of different profiles from being
        // mixed.
        if (!adopt_credentials_file(source / "cert.pem", dest_cert)) continue;
        // The error code forms keep an unreadable folder from throwing; an error simply ends the
        // listing, and the certificate already copied stays.
        for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!name.ends_with(".json") || !exists_quietly(it->path())) continue;
            (void)adopt_credentials_file(it->path(), folders.destination / name);
        }
        log()->info("[tarnwick-agent] provision_tunnel: copied cloudflared credentials from {}",
                    source.string());
        return;
    }
    // Reached when no source gave a certificate, whether it was absent or not adopted. The folders
    // are listed so that the warning shows where the search went.
    std::string searched;
    for (const auto& source : folders.sources) {
        if (!searched.empty()) searched += ", ";
        searched += source.string();
    }
    log()->warn(
        "[tarnwick-agent] provision_tunnel: no cert.pem in any system profile ({}) — "
        "`cloudflared tunnel create` will fail with 'Cannot determine default origin certificate "
        "path'; run `tarnwick tunnel login` first",
        searched);
}

}  // namespace tarnwick
