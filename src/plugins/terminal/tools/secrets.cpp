// The stored secrets: credential store, secrets file and the session manager's lookup.
#include "plugins/terminal/tools/secrets.h"

#include <exception>
#include <mutex>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <spdlog/spdlog.h>

#include "files/atomic.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "life/test_hooks.h"
#include "platform/file.h"
#include "tools/terminal/targets.h"

namespace tarnwick::terminal {

namespace fs = std::filesystem;

namespace {

/// The secrets lock: one for every store of the process, so two file stores never lose each
/// other's entries.
std::mutex& secrets_lock() {
    // A function-local static is created on first use, and the language makes that creation
    // thread-safe. The mutex is not recursive: a function that holds it must call read and
    // replace_locked, which do not lock, and never another member that locks.
    static std::mutex mu;
    return mu;
}

CommandError keychain(std::string text) {
    return CommandError::Keychain{std::move(text)};
}

// Used both when the data cannot be encrypted and when the file's access rights cannot be
// tightened. In either case the secrets are not saved, in preference to writing them without
// protection.
CommandError refusing_unprotected(std::string_view cause) {
    return keychain(fmt::format("refusing to persist secrets unprotected ({})", cause));
}

// The failure of a change the secrets file could not record, logged as it is returned.
CommandError not_written(CommandError error) {
    // Returns the error it was given, so a caller can log and fail in one expression. The log
    // holds the error text only, not the secrets.
    component_logger("terminal")
        ->error("[tarnwick-agent] stored secrets NOT changed: {}", error.to_string());
    return error;
}

/// The whole file as bytes.
Result<std::string> read_bytes(const fs::path& path) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    // The size is taken once and the buffer made to fit, so bytes appended after that moment are
    // not read.
    std::string bytes(static_cast<std::size_t>(*size), '\0');
    std::size_t done = 0;
    // One read may return fewer bytes than asked for, so the loop continues at the offset reached.
    // If a file of 100 bytes shrinks to 60 meanwhile, the next read gives 0, the loop stops and
    // the resize below drops the 40 unfilled bytes.
    while (done < bytes.size()) {
        auto n = file->read_at(done, bytes.data() + done, bytes.size() - done);
        if (!n) return fail(n.error());
        if (*n == 0) break;
        done += *n;
    }
    bytes.resize(done);
    return bytes;
}

/// Whether a credential-store failure is only "no entry".
bool is_no_entry(const Error& error) {
    return error.kind == ErrorKind::NotFound;
}

}  // namespace

/// The file's entries and, when it exists but could not be used, why.
struct SecretsStore::Snapshot {
    // When `unusable` is set this map is empty. A missing file leaves both empty, which makes it
    // an ordinary empty store and not a damaged one.
    SecretsMap secrets;
    std::optional<std::string> unusable;
};

// Gives the one spelling under which new secrets are stored, built from the parsed parts. User
// bob, host h and port 22 give "ssh:bob@h:22", so different ways to write a target that parse
// alike share one secret.
std::string normalize_secret_target(std::string_view target) {
    const SshTarget parsed = parse_ssh_target(target);
    return fmt::format("ssh:{}@{}:{}", parsed.user, parsed.host, parsed.port);
}

// Lists other spellings under which a secret may be stored: the target exactly as given and, if it
// ends in ":22", also without the port. "bob@h:22" gives "ssh:bob@h:22" and "ssh:bob@h". The first
// may equal the normalized key, which costs only a repeated lookup or delete.
std::vector<std::string> legacy_secret_keys(std::string_view target) {
    std::vector<std::string> keys{fmt::format("ssh:{}", target)};
    if (target.size() >= 3 && target.ends_with(":22"))
        keys.push_back(fmt::format("ssh:{}", target.substr(0, target.size() - 3)));
    return keys;
}

// Forms the credential for a key without touching any store. The password is left empty; only
// store_secret fills it, while reading and deleting need just the target name.
std::expected<platform::GenericCredential, CommandError> keychain_entry(std::string_view key) {
    std::string target_name = fmt::format("{}.{}", key, KEYCHAIN_SERVICE);
    // The limit applies to the whole name, with the dot and service name included. An overlong
    // name is an error and is not shortened, since two long targets could then end up as the same
    // entry.
    if (target_name.size() > KEYCHAIN_MAX_TARGET_NAME)
        return std::unexpected(keychain("create entry: target name too long"));
    return platform::GenericCredential{
        .target_name = std::move(target_name),
        .user_name = std::string(key),
        .comment = fmt::format("{} password of {}", KEYCHAIN_SERVICE, key),
        .password = {},
    };
}

namespace {

/// The credential store of a test build told to fail: it holds nothing and refuses every
/// write, as a store that cannot be written does.
class RefusingCredentialStore final : public platform::CredentialStore {
  public:
    // Answers NotFound so that a lookup goes on to the secrets file, as it would with an empty
    // store.
    Result<std::string> read_password(std::string_view) override {
        return fail("no entry", ErrorKind::NotFound);
    }
    Result<void> write_password(const platform::GenericCredential&) override {
        // Any failed write makes store_secret turn to the secrets file, which is the path this
        // class lets a test reach.
        return fail("credential store refused the write (test hook)");
    }
    // NotFound counts as already deleted in delete_secret, so deletion still works on the file
    // alone.
    Result<void> delete_password(std::string_view) override {
        return fail("no entry", ErrorKind::NotFound);
    }
};

}  // namespace

SecretsStore::SecretsStore(fs::path data_dir,
                           std::shared_ptr<platform::CredentialStore> credentials,
                           platform::ProtectionPaths protection)
    : file_(std::move(data_dir) / SECRETS_FILE_NAME),
      credentials_(std::move(credentials)),
      protection_(std::move(protection)) {}

SecretsStore SecretsStore::in_data_dir(const fs::path& data_dir) {
    auto protection = platform::protection_paths(data_dir);
    std::shared_ptr<platform::CredentialStore> credentials;
    // The hook replaces only the credential store. The protection paths are real in both branches,
    // so the secrets file is sealed as usual.
    if (test_hook_enabled(TEST_HOOK_FAIL_CREDENTIAL_STORE))
        credentials = std::make_shared<RefusingCredentialStore>();
    else
        credentials = platform::system_credential_store(protection);
    // `protection` may be moved only here, after system_credential_store has used it. The new
    // store needs it as well, to seal and open the secrets file.
    return SecretsStore(data_dir, std::move(credentials), std::move(protection));
}

Result<std::string> SecretsStore::read_credential(std::string_view key) const {
    auto entry = keychain_entry(key);
    if (!entry) return fail(entry.error().to_error());
    // The store pointer may be null. That is a failure like any other, which lookup_secret answers
    // by going on to the file.
    if (!credentials_) return fail("no credential store");
    return credentials_->read_password(entry->target_name);
}

// Searches in a fixed order: the credential store under the normalized key, then under the legacy
// spellings, then the secrets file. The first password found wins, so an entry in the credential
// store hides one in the file.
std::optional<std::string> SecretsStore::lookup_secret(std::string_view target) const {
    const std::string key = normalize_secret_target(target);
    // An entry that cannot be formed for the secret key skips the older spellings too.
    if (keychain_entry(key)) {
        // Any failure moves the search on, not only "no entry", so a credential store that cannot
        // be read does not keep the file's secret from being found.
        if (auto password = read_credential(key)) return std::move(*password);
        for (const auto& legacy : legacy_secret_keys(target))
            if (auto password = read_credential(legacy)) return std::move(*password);
    }
    return file_secret_get(target);
}

std::expected<void, CommandError> SecretsStore::store_secret(std::string_view target,
                                                             std::string_view password) const {
    // The file is the fallback for three cases: a name too long for the credential store, no store
    // at all, and a refused write. After a successful write the file is not touched.
    if (auto entry = keychain_entry(normalize_secret_target(target)); entry && credentials_) {
        entry->password = std::string(password);
        const bool written = credentials_->write_password(*entry).has_value();
        // Wipes this copy of the password whether or not the write succeeded. OPENSSL_cleanse is
        // used because a compiler may drop an ordinary memset on memory that is not read again.
        OPENSSL_cleanse(entry->password.data(), entry->password.size());
        if (written) return {};
    }
    return file_secret_set(target, password);
}

std::expected<void, CommandError> SecretsStore::delete_secret(std::string_view target) const {
    const std::string key = normalize_secret_target(target);
    auto entry = keychain_entry(key);
    // A name that cannot be formed was never written to the credential store by store_secret, so
    // only the file is left to clean.
    if (!entry) return file_secret_delete(target);

    // Remembers a failed removal without stopping, so the other spellings and the file are still
    // cleaned. A later failure replaces an earlier one, and the error text names just the last.
    std::optional<std::string> survivor;
    auto remove = [&](const platform::GenericCredential& credential) -> std::optional<Error> {
        if (!credentials_) return Error("no credential store");
        auto removed = credentials_->delete_password(credential.target_name);
        // An absent entry is the wanted end state, so "no entry" counts as success. This makes
        // deleting twice harmless.
        if (removed || is_no_entry(removed.error())) return std::nullopt;
        return removed.error();
    };
    if (auto failure = remove(*entry)) survivor = fmt::format("normalized: {}", failure->message);
    for (const auto& legacy : legacy_secret_keys(target)) {
        auto legacy_entry = keychain_entry(legacy);
        if (!legacy_entry) continue;
        if (auto failure = remove(*legacy_entry))
            survivor = fmt::format("legacy: {}", failure->message);
    }
    // A failure to clean the file is returned ahead of a surviving keychain entry. Success is
    // answered only when neither remains to report.
    if (auto cleaned = file_secret_delete(target); !cleaned) return cleaned;
    if (survivor)
        return std::unexpected(keychain(fmt::format(
            "keychain entry survives delete ({}) \u2014 password NOT fully removed", *survivor)));
    return {};
}

std::optional<std::string> SecretsStore::file_secret_get(std::string_view target) const {
    const SecretsMap secrets = load_secrets_file();
    // The normalized key comes first because file_secret_set writes under it. An older spelling
    // left in the file therefore cannot override a newer password.
    std::vector<std::string> keys{normalize_secret_target(target)};
    for (auto& legacy : legacy_secret_keys(target)) keys.push_back(std::move(legacy));
    for (const auto& key : keys) {
        const auto found = secrets.find(key);
        if (found == secrets.end()) continue;
        // The first key present decides. If its value is not text the result is "none", and the
        // remaining spellings are not tried.
        if (found->second.is_string()) return found->second.get<std::string>();
        return std::nullopt;
    }
    return std::nullopt;
}

std::expected<void, CommandError> SecretsStore::file_secret_set(std::string_view target,
                                                                std::string_view password) const {
    // Held over reading, changing and writing as one step. Without that, two calls could read the
    // same map and the later write would drop the earlier one's entry.
    std::lock_guard lock(secrets_lock());
    auto [secrets, unusable] = read();
    secrets.insert_or_assign(normalize_secret_target(target), std::string(password));
    // Passes on why the old file was unusable, if it was, so that replace_locked moves that file
    // aside before writing the new one.
    return replace_locked(unusable, secrets);
}

std::expected<void, CommandError> SecretsStore::file_secret_delete(std::string_view target) const {
    std::lock_guard lock(secrets_lock());
    auto [secrets, unusable] = read();
    // erase returns how many entries went, 0 or 1 for each key. The sum over all spellings tells
    // whether the file has to be written at all.
    std::size_t removed = secrets.erase(normalize_secret_target(target));
    for (const auto& legacy : legacy_secret_keys(target)) removed += secrets.erase(legacy);
    // With nothing erased the file is left as it is, so deleting an unknown target neither creates
    // nor rewrites it.
    if (removed == 0) return {};
    return replace_locked(unusable, secrets);
}

// Takes no lock itself, because the changing members call it while holding the lock. It does not
// throw on bad content but reports it in `unusable`, which lets the caller choose between treating
// it as empty and setting the file aside.
SecretsStore::Snapshot SecretsStore::read() const {
    Snapshot snapshot;
    auto bytes = read_bytes(file_);
    if (!bytes) {
        // A file that does not exist is the normal start and gives no reason. Any other read
        // failure is noted, so that a later write does not overwrite a file that is there but
        // could not be read.
        if (bytes.error().kind != ErrorKind::NotFound) snapshot.unusable = bytes.error().message;
        return snapshot;
    }
    std::string plain;
    // The prefix tells sealed content from plain. A file without it is taken as JSON text
    // directly, and the next write through replace_locked seals it.
    if (bytes->starts_with(DPAPI_PREFIX)) {
        auto opened = dpapi_unprotect(*bytes);
        if (!opened) {
            snapshot.unusable = fmt::format("cannot be opened: {}", opened.error().message);
            return snapshot;
        }
        plain = std::move(*opened);
    } else {
        plain = std::move(*bytes);
    }
    // With exceptions turned off, a syntax error gives a discarded value, which is tested below.
    // An empty file takes this way too and counts as "not JSON".
    auto parsed = nlohmann::json::parse(plain, nullptr, /*allow_exceptions=*/false);
    // The plain text is wiped as soon as it is parsed, before any of the branches below, so bad
    // content is wiped as well.
    OPENSSL_cleanse(plain.data(), plain.size());
    if (parsed.is_discarded()) {
        snapshot.unusable = "not JSON";
    } else if (!parsed.is_object()) {
        snapshot.unusable = "not a JSON object";
    } else {
        // The map keeps the values as JSON, so an entry that is not text survives a rewrite of the
        // file. file_secret_get checks the type when the entry is used.
        snapshot.secrets = parsed.get<SecretsMap>();
    }
    return snapshot;
}

SecretsMap SecretsStore::load_secrets_file() const {
    // Drops the reason, so to a caller an unusable file looks the same as an empty one.
    return read().secrets;
}

// Replaces the whole content with the given map. The old file is read only to learn whether it is
// usable and must be moved aside; its entries are not merged in.
std::expected<void, CommandError> SecretsStore::write_secrets_file(
    const SecretsMap& secrets) const {
    std::lock_guard lock(secrets_lock());
    return replace_locked(read().unusable, secrets);
}

// The caller must hold the secrets lock. The order matters: seal first, then move an unusable file
// aside, then write. If sealing fails, the existing file has not been touched.
std::expected<void, CommandError> SecretsStore::replace_locked(
    const std::optional<std::string>& unusable, const SecretsMap& secrets) const {
    std::string plain;
    try {
        plain = compact_json(nlohmann::json(secrets));
    } catch (const std::exception&) {
        plain = "{}";
    }
    auto sealed = dpapi_protect(plain);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!sealed) return std::unexpected(not_written(refusing_unprotected(sealed.error().message)));

    if (unusable) {
        // The new content holds none of the unusable file's entries: keep it for the operator
        // instead of overwriting it.
        fs::path bad = file_;
        // path's += appends to the file name without a separator, so the kept file lies next to
        // the original. It is moved with a replacing rename, so one kept from an earlier time
        // gives way to it.
        bad += SECRETS_BAD_SUFFIX;
        // If the move fails nothing is written, since the write would destroy the very content
        // this step is meant to keep.
        if (auto moved = platform::rename_replace(file_, bad); !moved)
            return std::unexpected(not_written(keychain(rename_error(bad, moved.error()).message)));
        component_logger("terminal")
            ->warn("[tarnwick-agent] stored secrets: {} was unusable ({}); moved it aside to {}",
                   file_.string(), *unusable, bad.string());
    }
    if (auto written = atomic_write(file_, AclHardening::Required, *sealed); !written) {
        // Failing to restrict access to the file is reported as a refusal to store unprotected,
        // apart from ordinary write errors such as a full disk.
        if (written.error().code == HARDENING_FAILURE)
            return std::unexpected(not_written(refusing_unprotected(written.error().message)));
        return std::unexpected(not_written(keychain(written.error().message)));
    }
    return {};
}

// Puts DPAPI_PREFIX in front of the sealed bytes. read looks for that mark, so the prefix must
// stay the same here, there and in dpapi_unprotect, or existing files would be taken for plain
// text.
Result<std::string> SecretsStore::dpapi_protect(std::string_view plain) const {
    auto blob = platform::protect_data(protection_, plain);
    if (!blob) return fail(blob.error());
    std::string bytes(DPAPI_PREFIX);
    bytes += *blob;
    return bytes;
}

Result<std::string> SecretsStore::dpapi_unprotect(std::string_view bytes) const {
    // read tests the prefix before calling, but the check is repeated so that the cut below never
    // removes real data from content that lacks it.
    if (!bytes.starts_with(DPAPI_PREFIX)) return fail("missing protection prefix");
    return platform::unprotect_data(protection_, bytes.substr(DPAPI_PREFIX.size()));
}

// The returned function shares ownership of the store, so it stays usable after the caller has let
// go of its own pointer. Each call runs the full lookup again and so sees secrets stored or
// deleted in the meantime.
SecretLookup secret_lookup(std::shared_ptr<const SecretsStore> store) {
    return [store = std::move(store)](std::string_view target) {
        return store->lookup_secret(target);
    };
}

}  // namespace tarnwick::terminal
