// POSIX data protection and credential store: AES-256-GCM under a random machine key kept in
// an owner-only file, and one sealed file per credential in an owner-only folder.
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "files/json_text.h"
#include "platform/random.h"
#include "platform/temp_folder.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;
constexpr std::size_t READ_CHUNK = 64 * 1024;

/// The machine key, wiped when it goes out of scope.
struct MachineKey {
    std::array<unsigned char, KEY_BYTES> bytes{};
    ~MachineKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    /// Closes now and reports the close's failure.
    Result<void> close() {
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) return fail(Error::from_errno(errno));
        return {};
    }

  private:
    int fd_;
};

Result<std::string> read_all(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    std::string content;
    std::string chunk(READ_CHUNK, '\0');
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        content.append(chunk.data(), static_cast<std::size_t>(n));
    }
    OPENSSL_cleanse(chunk.data(), chunk.size());
    return content;
}

/// Writes `bytes` to a new owner-only file at `path` (which must not exist) and flushes it.
Result<void> write_new_private_file(const fs::path& path, std::string_view bytes) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd.valid()) return fail(Error::from_errno(errno));
    // The mode of open() is filtered by the umask; 0600 is narrower than any umask leaves.
    if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) return fail(Error::from_errno(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(Error::from_errno(errno));
    return fd.close();
}

/// A unique temporary name beside `path`.
Result<fs::path> temp_beside(const fs::path& path) {
    std::array<unsigned char, 8> tag{};
    if (auto drawn = random_bytes(tag); !drawn) return fail(drawn.error());
    std::string suffix = ".tmp.";
    for (unsigned char b : tag) suffix += fmt::format("{:02x}", b);
    fs::path temp = path;
    temp += suffix;
    return temp;
}

Result<void> create_parent(const fs::path& path) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_error_code(ec));
    return {};
}

Result<void> read_key(const fs::path& path, MachineKey& key) {
    auto content = read_all(path);
    if (!content) return fail(content.error());
    const bool fits = content->size() == KEY_BYTES;
    if (fits) std::copy(content->begin(), content->end(), key.bytes.begin());
    OPENSSL_cleanse(content->data(), content->size());
    if (!fits) return fail(fmt::format("machine key {} is not {} bytes", path.string(), KEY_BYTES));
    return {};
}

/// Reads the machine key, creating it when missing. The key appears whole or not at all: it
/// is written to a temporary file and renamed into place without replacing anything, which
/// fails when another process was first, whose key then wins. The key never has a second name,
/// not even for a moment.
Result<void> machine_key(const fs::path& path, MachineKey& key) {
    auto existing = read_key(path, key);
    if (existing || existing.error().kind != ErrorKind::NotFound) return existing;

    if (auto made = create_parent(path); !made) return made;
    if (auto drawn = random_bytes(key.bytes); !drawn) return drawn;
    auto temp = temp_beside(path);
    if (!temp) return fail(temp.error());
    auto written = write_new_private_file(
        *temp, std::string_view(reinterpret_cast<const char*>(key.bytes.data()), KEY_BYTES));
    if (!written) {
        ::unlink(temp->c_str());
        return written;
    }
    if (::renameat2(AT_FDCWD, temp->c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    const int rename_errno = errno;
    ::unlink(temp->c_str());
    if (rename_errno != EEXIST) return fail(Error::from_errno(rename_errno));
    return read_key(path, key);
}

Error crypto_error(std::string_view step) {
    return Error(fmt::format("AES-256-GCM {} failed", step));
}

Result<std::string> seal(const MachineKey& key, std::string_view plain) {
    std::array<unsigned char, NONCE_BYTES> nonce{};
    if (auto drawn = random_bytes(nonce); !drawn) return fail(drawn.error());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(crypto_error("context"));
    std::string blob(NONCE_BYTES + plain.size() + TAG_BYTES, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::copy(nonce.begin(), nonce.end(), out);
    int len = 0;
    int final_len = 0;
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce.data()) !=
            1 ||
        EVP_EncryptUpdate(ctx.get(), out + NONCE_BYTES, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), out + NONCE_BYTES + len, &final_len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES),
                            out + NONCE_BYTES + plain.size()) != 1) {
        return fail(crypto_error("encryption"));
    }
    return blob;
}

Result<std::string> open_sealed(const MachineKey& key, std::string_view blob) {
    if (blob.size() < NONCE_BYTES + TAG_BYTES) return fail("sealed data is too short");
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const std::size_t cipher_size = blob.size() - NONCE_BYTES - TAG_BYTES;
    std::array<unsigned char, TAG_BYTES> tag{};
    std::copy(in + NONCE_BYTES + cipher_size, in + blob.size(), tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail(crypto_error("context"));
    std::string plain(cipher_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int len = 0;
    int final_len = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), in) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, in + NONCE_BYTES, static_cast<int>(cipher_size)) !=
            1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES),
                            tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len, &final_len) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return fail(crypto_error("decryption (wrong key or altered data)"));
    }
    return plain;
}

Error storage_failure(const Error& cause) {
    return cause.with_text(fmt::format("Platform secure storage failure: {}", cause.message));
}

/// Hex SHA-256 of `text`.
Result<std::string> digest_hex(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), md.data(), &size, EVP_sha256(), nullptr) != 1)
        return fail("SHA-256 failed");
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

class FileCredentialStore final : public CredentialStore {
  public:
    explicit FileCredentialStore(ProtectionPaths paths) : paths_(std::move(paths)) {}

    Result<std::string> read_password(std::string_view target_name) override {
        auto file = entry_file(target_name);
        if (!file) return fail(storage_failure(file.error()));
        auto sealed = read_all(*file);
        if (!sealed) {
            if (sealed.error().kind == ErrorKind::NotFound)
                return fail("no credential entry", ErrorKind::NotFound);
            return fail(storage_failure(sealed.error()));
        }
        auto plain = unprotect_data(paths_, *sealed);
        if (!plain) return fail(storage_failure(plain.error()));
        auto entry = nlohmann::json::parse(*plain, nullptr, /*allow_exceptions=*/false);
        OPENSSL_cleanse(plain->data(), plain->size());
        // The digest names the file; the name inside guards against a collision or a swap.
        if (!entry.is_object() || entry.value("target_name", "") != target_name ||
            !entry.contains("password") || !entry["password"].is_string()) {
            return fail(storage_failure(Error("credential entry is malformed")));
        }
        return entry["password"].get<std::string>();
    }

    Result<void> write_password(const GenericCredential& credential) override {
        auto file = entry_file(credential.target_name);
        if (!file) return fail(storage_failure(file.error()));
        if (auto made = create_parent(paths_.credentials); !made)
            return fail(storage_failure(made.error()));
        if (auto folder = ensure_private_folder(paths_.credentials); !folder)
            return fail(storage_failure(folder.error()));
        nlohmann::json entry = {{"comment", credential.comment},
                                {"password", credential.password},
                                {"target_name", credential.target_name},
                                {"user_name", credential.user_name}};
        std::string plain = compact_json(entry);
        auto sealed = protect_data(paths_, plain);
        OPENSSL_cleanse(plain.data(), plain.size());
        if (!sealed) return fail(storage_failure(sealed.error()));
        auto temp = temp_beside(*file);
        if (!temp) return fail(storage_failure(temp.error()));
        if (auto written = write_new_private_file(*temp, *sealed); !written) {
            ::unlink(temp->c_str());
            return fail(storage_failure(written.error()));
        }
        if (::rename(temp->c_str(), file->c_str()) != 0) {
            const int err = errno;
            ::unlink(temp->c_str());
            return fail(storage_failure(Error::from_errno(err)));
        }
        return {};
    }

    Result<void> delete_password(std::string_view target_name) override {
        auto file = entry_file(target_name);
        if (!file) return fail(storage_failure(file.error()));
        if (::unlink(file->c_str()) == 0) return {};
        if (errno == ENOENT) return fail("no credential entry", ErrorKind::NotFound);
        return fail(storage_failure(Error::from_errno(errno)));
    }

  private:
    Result<fs::path> entry_file(std::string_view target_name) const {
        auto name = digest_hex(target_name);
        if (!name) return fail(name.error());
        return paths_.credentials / *name;
    }

    ProtectionPaths paths_;
};

}  // namespace

Result<std::string> protect_data(const ProtectionPaths& paths, std::string_view plain) {
    MachineKey key;
    if (auto got = machine_key(paths.machine_key, key); !got) return fail(got.error());
    return seal(key, plain);
}

Result<std::string> unprotect_data(const ProtectionPaths& paths, std::string_view blob) {
    MachineKey key;
    if (auto got = read_key(paths.machine_key, key); !got) return fail(got.error());
    return open_sealed(key, blob);
}

std::shared_ptr<CredentialStore> system_credential_store(ProtectionPaths paths) {
    return std::make_shared<FileCredentialStore>(std::move(paths));
}

}  // namespace tarnwick::platform
